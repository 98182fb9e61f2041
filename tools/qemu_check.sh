#!/usr/bin/env bash
# Test the aarch64 wheels on an arm64 CPython run under qemu-user:
#
#   bash tools/qemu_check.sh [WHEEL...]     (or: bash dev.sh qemu)
#
# WHEELs default to $OUT/sievrin-*aarch64.whl (dist/, from
# `ARCH=aarch64 bash dev.sh wheels`), tested against the sdist beside them.
# For each, Debian's arm64 package of that CPython is unpacked into a folder
# (tools/debian_root.sh; 3.9 from bullseye, 3.11 from bookworm, 3.13 to 3.15
# from unstable; kept in $SIEVRIN_ROOTS, ~/.cache/sievrin/roots by default).
# A virtual environment of it gets, from PyPI, the aarch64 wheels of what the
# tests import, and the wheel under test; its bin/python starts qemu-aarch64
# on that interpreter, so that sys.executable, and every child interpreter a
# test starts through it, runs under qemu too.  There:
#   1. the tests of the core, the binding, pickling, the bulk calls and
#      their threads (whose bits are set by this architecture's atomic OR),
#      the files and the sharded filter (tests/test_{core,probe_index,
#      binding,pickle,tools,bulk,threads,file,sharded}*.py of the unpacked
#      sdist, whichever exist; not test_state.py, whose every test starts a child interpreter,
#      ten seconds each under qemu, for the core's loading of a state, which
#      test_pickle.py's states and the fixtures' arrays go through here too);
#   2. the fixtures' arrays, made anew from their values, equal byte for byte
#      to the saved ones (made on x86_64), by tools/fixture_bits.py;
#   3. the sizing sweep, tools/sizing_sweep.py, whose digest must be that of
#      tools/sizing_sweep.expected: its pairs made on this machine, its loop,
#      tools/sizing_loop.c built by zig, run in C under qemu, a slice of
#      SIZING_SLICE pairs a process (SIZING_PAIRS=0 leaves it out).
# One log per wheel in $LOGS (dist/logs/qemu-cp3X.log) and a table at the
# end; the status is non-zero if any wheel failed, or has no arm64 CPython to
# run on in Debian's archive (3.8, 3.10 and 3.12: NO_ROOT_OK=1 lets those pass
# as untested).
#
# Under qemu every interpreter runs ten to thirty times slower, and a test
# that starts a child interpreter takes seconds: what runs where is chosen by
# what can differ.  What the architecture changes (the core's arithmetic,
# the atomic operations, alignment, the compiled probes) is the same for
# every interpreter, and the x86_64 wheels test the interpreters one by one;
# so:
#   - every wheel: the tests of the binding and of pickling (QEMU_QUICK):
#     every method and conversion of the module built for that interpreter,
#     and states made and read on this architecture; and the fixtures'
#     arrays;
#   - one interpreter, QEMU_FULL (3.13, or else the newest here): every test
#     file of step 1, the core's and the bulk calls' among them (the same C
#     under every interpreter; what the interpreters change in them, the
#     x86_64 wheels test one by one);
#   - the sizing sweep (forty processes of 25,000 pairs, about 5 minutes of
#     CPU under qemu), whose numbers come from the core's arithmetic and the
#     log of glibc, none of it the interpreter's: on one interpreter,
#     QEMU_SWEEP (3.13, Debian unstable's glibc; "3.9 3.11 3.13" adds
#     bullseye's and bookworm's).
# Each log says which of these ran there and why.  QEMU_FULL=all runs every
# test file on every wheel, QEMU_SWEEP=all the sweep on every wheel.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=${OUT:-$ROOT/dist}
LOGS=${LOGS:-$OUT/logs}
ROOTS=${SIEVRIN_ROOTS:-${XDG_CACHE_HOME:-$HOME/.cache}/sievrin/roots}
QEMU_QUICK=${QEMU_QUICK:-binding pickle}
QEMU_SWEEP=${QEMU_SWEEP:-3.13}
JOBS=${JOBS:-$(nproc)}
[ "$JOBS" -le 8 ] || JOBS=8
# Each wheel's run under qemu, with a time-out that names it and its log.
QEMU_TIMEOUT=${QEMU_TIMEOUT:-3600}
. tools/steps.sh
mkdir -p "$LOGS"

WHEELS=("$@")
if [ ${#WHEELS[@]} = 0 ]; then
    mapfile -t WHEELS < <(ls "$OUT"/sievrin-*aarch64.whl 2>/dev/null || true)
fi
[ ${#WHEELS[@]} -gt 0 ] || { echo "qemu_check: no aarch64 wheel in $OUT" >&2; exit 1; }
SDIST=$(ls "$OUT"/sievrin-*.tar.gz 2>/dev/null | head -1 || true)
[ -n "$SDIST" ] || { echo "qemu_check: no sdist in $OUT" >&2; exit 1; }

if ! QEMU=$(command -v qemu-aarch64 || command -v qemu-aarch64-static); then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        apt_install "the emulator of the aarch64 checks" "about 100 MB" --no-install-recommends qemu-user
        QEMU=$(command -v qemu-aarch64)
    else
        echo "qemu_check: needs qemu-user: sudo apt-get install qemu-user" >&2
        exit 1
    fi
fi

# The suite of Debian's archive that has an arm64 package of CPython X.Y.
debian_suite() {
    case $1 in
        3.9) echo bullseye ;;
        3.11) echo bookworm ;;
        3.13 | 3.14 | 3.15) echo unstable ;;
        *) return 1 ;;
    esac
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/sievrin-qemu.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
python3 -m venv "$WORK/pip"
"$WORK/pip/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
mkdir -p "$WORK/suite"
tar -C "$WORK/suite" --strip-components=1 -xzf "$SDIST"
EXPECT=$(cut -d' ' -f1 tools/sizing_sweep.expected)
# 1000000 pairs, the number its digest is for.  Under qemu-user the arrays
# that bloom_init allocates and frees pair after pair are not all given back
# to the machine (a whole sweep in one process grew past 20 GiB until the
# kernel killed it), so each slice of SIZING_SLICE pairs runs in a process of
# its own and the slices' results are joined for the digest.
SIZING_PAIRS=${SIZING_PAIRS:-1000000}
SIZING_SLICE=${SIZING_SLICE:-25000}
# Debian's newer arm64 builds (3.13 on) sign their return addresses, and
# qemu's default CPU emulates pointer authentication's cipher in software:
# those interpreters ran 15 times slower than 3.11.  A Neoverse N1 has no
# pointer authentication (the signing instructions are the no-op hints that
# such a CPU sees) and no SVE; an interpreter's work ran in 0.78 of the time
# it took on "max,pauth=off".
QEMU_CPU=${QEMU_CPU:-neoverse-n1}
# The interpreter that runs every test file: 3.13 if its wheel is here,
# else the newest.
if [ -z "${QEMU_FULL:-}" ]; then
    QEMU_FULL=$(for w in "${WHEELS[@]}"; do basename "$w" | sed -E 's/.*-cp3([0-9]+)-.*/3.\1/'; done |
                    sort -t. -k2 -n | awk '$0 == "3.13" { found = 1 } { last = $0 } END { print found ? "3.13" : last }')
fi
export QEMU QEMU_CPU ROOTS WORK EXPECT SIZING_PAIRS SIZING_SLICE QEMU_QUICK QEMU_SWEEP QEMU_FULL
if [ "$SIZING_PAIRS" != 0 ]; then
    "$WORK/pip/bin/python" -m pip install -q --disable-pip-version-check "ziglang==0.17.1"
    "$WORK/pip/bin/python" -m ziglang cc -target aarch64-linux-gnu.2.17 -O2 -shared -fPIC \
        -Wall -Wextra -o "$WORK/sizing_loop.so" tools/sizing_loop.c
    python3 tools/sizing_sweep.py --pairs "$SIZING_PAIRS" --write-pairs "$WORK/pairs"
fi

# The sizing sweep in environment $1: the pairs made here, the loop in C
# under qemu, one process a slice, the slices' results joined for the digest.
sweep_sizes() {
    local env=$1 start=0 total digest
    total=$(python3 -c 'import struct, sys; print(struct.unpack("<q", open(sys.argv[1], "rb").read(8))[0])' "$WORK/pairs")
    : >"$env/sizes"
    while [ $start -lt "$total" ]; do
        "$env/bin/python" "$ROOT/tools/sizing_sweep.py" --pairs-file "$WORK/pairs" \
            --loop "$WORK/sizing_loop.so" --slice "$start:$((start + SIZING_SLICE))" \
            --out "$env/slice" >/dev/null || return 1
        cat "$env/slice" >>"$env/sizes"
        start=$((start + SIZING_SLICE))
    done
    digest=$(sha256sum "$env/sizes" | cut -d' ' -f1)
    echo "$total pairs in slices, sha256 $digest"
    if [ "$digest" != "$EXPECT" ]; then
        echo "the sizes differ from those expected ($EXPECT)"
        return 1
    fi
}

# One wheel: prints the last line RESULT<tab>version<tab>summary.
check_one() {
    local wheel=$1 v py suite root env site
    v=$(basename "$wheel" | sed -E 's/.*-cp3([0-9]+)-.*/3.\1/')
    if ! suite=$(debian_suite "$v"); then
        echo "no arm64 CPython $v in Debian's archive"
        printf 'RESULT\t%s\tuntested\tno arm64 CPython %s in Debian\n' "$v" "$v"
        return 3
    fi
    root=$ROOTS/arm64-$suite-python$v
    echo "== arm64 CPython $v from Debian $suite, in $root"
    # (set -e does not hold in a function whose status is tested: each step
    # that the rest needs returns on failure.)
    bash tools/debian_root.sh arm64 "$suite" "$root" "python$v" || return 1
    py=$root/usr/bin/python$v
    env=$WORK/env-$v
    site=$env/lib/python$v/site-packages
    mkdir -p "$env/bin" "$site"
    printf 'home = %s\ninclude-system-site-packages = false\nversion = %s\n' \
        "$root/usr/bin" "$v" >"$env/pyvenv.cfg"
    # -0 gives the interpreter this script's path as argv[0]: it becomes
    # sys.executable, and sys.prefix the environment.
    # SIEVRIN_QEMU_USER=1 tells the tests that need what qemu-user does not
    # emulate (an address-space limit on the guest's mappings).
    printf '#!/bin/sh\nexport SIEVRIN_QEMU_USER=1\nexec "%s" -cpu "%s" -L "%s" -0 "$0" "%s" "$@"\n' \
        "$QEMU" "$QEMU_CPU" "$root" "$py" >"$env/bin/python"
    chmod +x "$env/bin/python"
    ln -s python "$env/bin/python3"
    ln -s python "$env/bin/python$v"
    # pip here judges the environment markers of requirements by its own
    # interpreter, not the target's: what pytest and hypothesis need before
    # 3.11 is named as well.
    echo "== the aarch64 wheels from PyPI, and $(basename "$wheel")"
    "$WORK/pip/bin/python" -m pip install -q --disable-pip-version-check --no-compile \
        --target "$site" --only-binary :all: --implementation cp --python-version "$v" \
        --platform manylinux_2_17_aarch64 --platform manylinux2014_aarch64 \
        --platform manylinux_2_28_aarch64 \
        "$wheel" pytest pytest-xdist xxhash hypothesis typing_extensions exceptiongroup \
        tomli || return 1
    "$env/bin/python" -c '
import platform, sys, sievrin, sievrin_tools
from pathlib import Path
assert platform.machine() == "aarch64", platform.machine()
assert Path(sys.argv[1]).resolve() in Path(sievrin.__file__).resolve().parents, sievrin.__file__
print(sys.version.split()[0], platform.machine(), sievrin.__file__, sievrin.__version__)' "$env" ||
        return 1
    local rc=0 tests=()
    cd "$WORK/suite" || return 1
    local patterns=(core probe_index binding pickle tools bulk threads file sharded) sweep_here=0
    if [ "$QEMU_FULL" = all ] || [ "$QEMU_FULL" = "$v" ]; then
        echo "== every test file of the aarch64 checks runs on $v (QEMU_FULL)"
    else
        read -r -a patterns <<<"$QEMU_QUICK"
        echo "== the quick tests (${patterns[*]}) run on $v; every test file of the aarch64 checks runs on $QEMU_FULL (QEMU_FULL)"
    fi
    if [ "$SIZING_PAIRS" != 0 ] && { [ "$QEMU_SWEEP" = all ] || [[ " $QEMU_SWEEP " == *" $v "* ]]; }; then
        sweep_here=1
    elif [ "$SIZING_PAIRS" != 0 ]; then
        echo "== the sizing sweep (the core's arithmetic and glibc's log, not the interpreter's) runs on ${QEMU_SWEEP// /, } (QEMU_SWEEP), not on $v"
    fi
    for pattern in "${patterns[@]}"; do
        for f in tests/test_"$pattern"*.py; do
            [ -f "$f" ] && tests+=("$f")
        done
    done
    # The sweep and one pytest a file, side by side: under qemu each takes minutes.
    local f pids=() passed=0 failed=0 skipped=0 n sweep
    if [ $sweep_here = 1 ]; then
        sweep_sizes "$env" >"$env/sweep.log" 2>&1 &
        sweep=$!
    fi
    for f in "${tests[@]}"; do
        "$env/bin/python" -m pytest -q -p no:cacheprovider -rs "$f" \
            >"$env/$(basename "$f").log" 2>&1 &
        pids+=($!)
    done
    for n in "${!tests[@]}"; do
        wait "${pids[$n]}" || rc=1
        f=${tests[$n]}
        echo "== $f"
        cat "$env/$(basename "$f").log"
        line=$(grep -aE '^=*.*[0-9]+ (passed|failed)' "$env/$(basename "$f").log" | tail -1)
        passed=$((passed + $(echo "$line" | grep -oE '[0-9]+ passed' | cut -d' ' -f1 || echo 0)))
        failed=$((failed + $(echo "$line" | grep -oE '[0-9]+ failed' | cut -d' ' -f1 || echo 0)))
        skipped=$((skipped + $(echo "$line" | grep -oE '[0-9]+ skipped' | cut -d' ' -f1 || echo 0)))
    done
    echo "== the fixtures' arrays"
    "$env/bin/python" "$ROOT/tools/fixture_bits.py" tests/data || rc=1
    if [ $sweep_here = 1 ]; then
        echo "== the sizing sweep, $SIZING_SLICE pairs a process"
        wait "$sweep" || rc=1
        cat "$env/sweep.log"
    fi
    local what="every file"
    [ "$QEMU_FULL" = all ] || [ "$QEMU_FULL" = "$v" ] || what="the quick ones; every file on $QEMU_FULL"
    [ $sweep_here = 1 ] && what+=", sizing sweep" || what+=", no sizing sweep"
    echo "TESTS $passed passed, $failed failed, $skipped skipped in ${#tests[@]} files ($what)"
    return $rc
}

start=$SECONDS
declare -A LOGOF
for wheel in "${WHEELS[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do
        wait -n || true
    done
    v=$(basename "$wheel" | sed -E 's/.*-cp3([0-9]+)-.*/3.\1/')
    log=$LOGS/qemu-cp$v.log
    LOGOF[$wheel]=$log
    echo "$v: $(basename "$wheel") (log: $log)"
    (
        s=$SECONDS
        rc=0
        export -f check_one debian_suite sweep_sizes with_timeout
        export ROOT
        with_timeout "$QEMU_TIMEOUT" "the $v aarch64 wheel under qemu" "$log" \
            bash -c 'set -uo pipefail; check_one "$1"' _ "$wheel" >"$log" 2>&1 || rc=$?
        echo "TIME $((SECONDS - s)) s, status $rc" >>"$log"
    ) &
done
wait

failed=0
printf '\n%-7s %-9s %-7s %s\n' CPython result time "tests (or the failure)"
for wheel in "${WHEELS[@]}"; do
    log=${LOGOF[$wheel]}
    v=$(basename "$wheel" | sed -E 's/.*-cp3([0-9]+)-.*/3.\1/')
    status=$(grep -aoE '^TIME [0-9]+ s, status [0-9]+' "$log" | tail -1 || true)
    time=$(echo "$status" | cut -d' ' -f2)
    rc=${status##* }
    summary=$(grep -a '^TESTS ' "$log" | tail -1 | cut -d' ' -f2- || true)
    if [ "$rc" = 0 ]; then
        result=ok
    elif [ "$rc" = 3 ]; then
        result=untested
        summary="no arm64 CPython $v in Debian's archive"
        [ "${NO_ROOT_OK:-0}" = 1 ] || failed=1
    else
        result=FAILED
        [ "$rc" != 124 ] || summary="TIMEOUT after $QEMU_TIMEOUT s"
        failed=1
        summary="${summary:-see $log}; $(grep -aE 'FAILED|differ|Error' "$log" | tail -1 | cut -c1-80)"
    fi
    printf '%-7s %-9s %-7s %s\n' "$v" "$result" "${time:-?}s" "$summary"
done
printf 'qemu: %s, logs in %s, %d s in all\n' "$(basename "$QEMU")" "$LOGS" $((SECONDS - start))
exit $failed
