#!/usr/bin/env bash
# One repaired manylinux_2_17 wheel per CPython and architecture, each
# checked by tools/wheel_check.sh (built from the one sdist by zig's clang
# against glibc 2.17, repaired by auditwheel; an x86_64 wheel is installed
# into a fresh virtual environment and the whole suite run against it with
# no xxHash file visible; an aarch64 wheel is tested by tools/qemu_check.sh).
#
# Usage: bash tools/wheels.sh [VERSION...]       (or: bash dev.sh wheels)
# VERSIONs default to 3.8 to 3.15; each is found under pyenv
# ($PYENV_ROOT/versions/X.Y.*) or as pythonX.Y on PATH, or else (3.14, 3.15)
# in a folder of Debian unstable's packages (tools/debian_root.sh, kept in
# $SIEVRIN_ROOTS), where its builds and tests run chrooted (tools/in_root.sh).
# ARCHS (default "x86_64 aarch64") names the architectures.  The builds run
# side by side, at most JOBS at once (default: the number of CPUs, up to one
# per build, and at most one per 2 GiB of available memory), each with a
# time-out (WHEEL_TIMEOUT seconds, 2400 by default) that names it and its
# log.  zig's cache ($ZIG_GLOBAL_CACHE_DIR, by default zig's own in
# $XDG_CACHE_HOME or ~/.cache) is warmed for each architecture before the
# builds start (zig_warm in tools/zig_toolchain.sh says why).  Wheels and the sdist go to $OUT (dist/), one log per build to
# $LOGS (dist/logs/cp3.X-ARCH.log); a table of the results ends the run, whose
# status is non-zero if any build failed or its interpreter was not found.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
export OUT=${OUT:-$ROOT/dist}
LOGS=${LOGS:-$OUT/logs}
VERSIONS=("$@")
[ ${#VERSIONS[@]} -gt 0 ] || VERSIONS=(3.8 3.9 3.10 3.11 3.12 3.13 3.14 3.15)
read -r -a ARCHS <<<"${ARCHS:-x86_64 aarch64}"
JOBS=${JOBS:-$(nproc)}
[ "$JOBS" -le $(( ${#VERSIONS[@]} * ${#ARCHS[@]} )) ] || JOBS=$(( ${#VERSIONS[@]} * ${#ARCHS[@]} ))
# Each build and its suite take up to about 2 GiB at once (the tests of more
# take turns through SIEVRIN_MEMORY_LOCK).
avail=$(awk '/^MemAvailable:/ { print int($2 / 2097152) }' /proc/meminfo 2>/dev/null || echo 0)
[ "$avail" -lt 1 ] || [ "$JOBS" -le "$avail" ] || JOBS=$avail
WHEEL_TIMEOUT=${WHEEL_TIMEOUT:-2400}
export ZIG_GLOBAL_CACHE_DIR=${ZIG_GLOBAL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zig}
ROOTS=${SIEVRIN_ROOTS:-${XDG_CACHE_HOME:-$HOME/.cache}/sievrin/roots}
# The interpreters that Debian unstable adds to those of this machine, with
# what building and testing there need (CMake and Ninja from Debian too: the
# aarch64 builds there find none otherwise), and the arm64 headers of both
# (Debian's pyconfig.h includes that of the compiler's target architecture).
DEBIAN_ROOT=$ROOTS/amd64-unstable-python
DEBIAN_PACKAGES=(python3.14 python3.14-dev python3.14-venv python3.15 python3.15-dev
                 python3.15-venv binutils bash dash coreutils grep sed findutils cmake ninja-build
                 libpython3.14-dev:arm64 libpython3.15-dev:arm64)
mkdir -p "$OUT" "$LOGS"
rm -f "$OUT"/sievrin-*.whl "$OUT"/sievrin-*.tar.gz "$LOGS"/*.log

. tools/find_python.sh
. tools/zig_toolchain.sh
. tools/steps.sh

WORK=$(mktemp -d "${TMPDIR:-/tmp}/sievrin-wheels.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export TOOLS_VENV=$WORK/tools
# The tests that take gigabytes of memory take turns across the suites.
# (.ci/run names one for all its suites.)
export SIEVRIN_MEMORY_LOCK=${SIEVRIN_MEMORY_LOCK:-$WORK/memory.lock}
start=$SECONDS
echo "sdist (log: $LOGS/sdist.log)"
with_timeout 1200 "the sdist" "$LOGS/sdist.log" bash tools/wheel_check.sh --sdist-only >"$LOGS/sdist.log" 2>&1 ||
    { tail -30 "$LOGS/sdist.log" >&2; echo "wheels: the sdist failed" >&2; exit 1; }
SDIST=$(ls "$OUT"/sievrin-*.tar.gz)
export SDIST
# The folder of Debian's packages for 3.14 and 3.15, when wanted and not
# there yet: a download, made while zig's cache is warmed below.
debian=
for v in "${VERSIONS[@]}"; do
    if ! find_python "$v" >/dev/null; then
        case " ${DEBIAN_PACKAGES[*]} " in
            *" python$v "*)
                echo "CPython $v from Debian unstable, in $DEBIAN_ROOT (when not there yet: a download of about 100 MB, made while zig's cache is warmed)"
                with_timeout 1800 "unpacking Debian unstable's CPythons" "" \
                    bash tools/debian_root.sh amd64,arm64 unstable "$DEBIAN_ROOT" "${DEBIAN_PACKAGES[@]}" &
                debian=$!
                break ;;
        esac
    fi
done
# zig once (the sdist's check made the tools' environment), and its cache
# warmed for each architecture, before the builds share them.
for arch in "${ARCHS[@]}"; do
    s=$SECONDS
    echo "zig's cache for $arch, in $ZIG_GLOBAL_CACHE_DIR (on an empty cache its C++ runtime is built: about 2 minutes of CPU)"
    zig_toolchain "$TOOLS_VENV" "$arch" >/dev/null
    export -f zig_toolchain zig_warm
    # (one warm-up at a time in a cache that other runs may share)
    mkdir -p "$ZIG_GLOBAL_CACHE_DIR"
    with_timeout 1200 "warming zig's cache for $arch" "" flock "$ZIG_GLOBAL_CACHE_DIR/sievrin-warm.lock" \
        bash -c 'zig_warm "$1" "$2"' _ "$TOOLS_VENV" "$arch" ||
        { echo "wheels: zig could not build for $arch" >&2; exit 1; }
    echo "  (done in $((SECONDS - s)) s)"
done
# (A failed download leaves no folder: those interpreters are then reported
# as not found, and the run fails.)
[ -z "$debian" ] || wait "$debian" || echo "wheels: Debian unstable's CPythons could not be unpacked (see above)" >&2

# Each interpreter's compiler runs on two cores at most.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
for v in "${VERSIONS[@]}"; do
  for arch in "${ARCHS[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do
        wait -n || true
    done
    log=$LOGS/cp$v-$arch.log
    root=
    if ! py=$(find_python "$v"); then
        if [ -x "$DEBIAN_ROOT/usr/bin/python$v" ]; then
            py=/usr/bin/python$v
            root=$DEBIAN_ROOT
        else
            echo "no CPython $v found (pyenv install $v, or python$v on PATH)" >"$log"
            echo "$v $arch: not found"
            continue
        fi
    fi
    echo "$v $arch: $py${root:+ in $root} (log: $log)"
    (
        s=$SECONDS
        rc=0
        PYTHON=$py IN_ROOT=$root ARCH=$arch with_timeout "$WHEEL_TIMEOUT" "the $v $arch wheel" "$log" \
            bash tools/wheel_check.sh >"$log" 2>&1 || rc=$?
        [ $rc != 124 ] || echo "TIMEOUT: the $v $arch wheel ran past $WHEEL_TIMEOUT s and was stopped" >>"$log"
        echo "TIME $((SECONDS - s)) s, status $rc" >>"$log"
    ) &
  done
done
wait

failed=0
printf '\n%-7s %-6s %-7s %-24s %-7s %s\n' CPython result time "manylinux tag" hidden "tests (or the failure)"
for v in "${VERSIONS[@]}"; do
  for arch in "${ARCHS[@]}"; do
    log=$LOGS/cp$v-$arch.log
    result=$(grep -a '^RESULT' "$log" | tail -1 || true)
    time=$(grep -aoE '^TIME [0-9]+' "$log" | tail -1 | cut -d' ' -f2 || true)
    if [ -n "$result" ]; then
        IFS=$'\t' read -r _ version _ tag _ hidden summary <<<"$result"
        printf '%-7s %-6s %-7s %-24s %-7s %s\n' "$version" ok "${time}s" "$tag" "$hidden" "$summary"
    else
        failed=1
        why=$(grep -aE 'FAILED|^no CPython|^TIMEOUT' "$log" | tail -1 | cut -c1-100 || true)
        printf '%-7s %-6s %-7s %-24s %-7s %s\n' "$v" FAILED "${time:-?}s" "$arch" - "${why:-see $log}"
    fi
  done
done
held=$(grep -ah '^tag manylinux' "$LOGS"/cp*.log | sort -u || true)
[ -z "$held" ] || printf '\n%s\n' "$held"
printf 'wheels in %s, logs in %s, %d s in all\n' "$OUT" "$LOGS" $((SECONDS - start))
exit $failed
