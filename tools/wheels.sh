#!/usr/bin/env bash
# One repaired wheel per CPython, each checked by tools/wheel_check.sh (built
# from the one sdist, repaired by auditwheel, installed into a fresh virtual
# environment, the whole suite run against it with no xxHash file visible).
#
# Usage: bash tools/wheels.sh [VERSION...]       (or: bash dev.sh wheels)
# VERSIONs default to 3.8 3.9 3.10 3.11 3.12 3.13; each is found under pyenv
# ($PYENV_ROOT/versions/X.Y.*) or as pythonX.Y on PATH.  The interpreters
# run side by side, at most JOBS at once (default: the number of CPUs, up to
# one per interpreter).  Wheels and the sdist go to $OUT (dist/), one log per
# interpreter to $LOGS (dist/logs/); a table of the results ends the run,
# whose status is non-zero if any interpreter failed or was not found.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
export OUT=${OUT:-$ROOT/dist}
LOGS=${LOGS:-$OUT/logs}
VERSIONS=("$@")
[ ${#VERSIONS[@]} -gt 0 ] || VERSIONS=(3.8 3.9 3.10 3.11 3.12 3.13)
JOBS=${JOBS:-$(nproc)}
[ "$JOBS" -le ${#VERSIONS[@]} ] || JOBS=${#VERSIONS[@]}
mkdir -p "$OUT" "$LOGS"
rm -f "$OUT"/sievrin-*.whl "$OUT"/sievrin-*.tar.gz "$LOGS"/*.log

. tools/find_python.sh

WORK=$(mktemp -d "${TMPDIR:-/tmp}/sievrin-wheels.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export TOOLS_VENV=$WORK/tools
# The tests that take gigabytes of memory take turns across the suites.
export SIEVRIN_MEMORY_LOCK=$WORK/memory.lock
start=$SECONDS
echo "sdist (log: $LOGS/sdist.log)"
bash tools/wheel_check.sh --sdist-only >"$LOGS/sdist.log" 2>&1 ||
    { tail -30 "$LOGS/sdist.log" >&2; echo "wheels: the sdist failed" >&2; exit 1; }
SDIST=$(ls "$OUT"/sievrin-*.tar.gz)
export SDIST

# Each interpreter's compiler runs on two cores at most.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
for v in "${VERSIONS[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do
        wait -n || true
    done
    log=$LOGS/cp$v.log
    if ! py=$(find_python "$v"); then
        echo "no CPython $v found (pyenv install $v, or python$v on PATH)" >"$log"
        echo "$v: not found"
        continue
    fi
    echo "$v: $py (log: $log)"
    (
        s=$SECONDS
        rc=0
        PYTHON=$py bash tools/wheel_check.sh >"$log" 2>&1 || rc=$?
        echo "TIME $((SECONDS - s)) s, status $rc" >>"$log"
    ) &
done
wait

failed=0
printf '\n%-7s %-6s %-7s %-24s %-7s %s\n' CPython result time "manylinux tag" hidden "tests (or the failure)"
for v in "${VERSIONS[@]}"; do
    log=$LOGS/cp$v.log
    result=$(grep -a '^RESULT' "$log" | tail -1 || true)
    time=$(grep -aoE '^TIME [0-9]+' "$log" | tail -1 | cut -d' ' -f2 || true)
    if [ -n "$result" ]; then
        IFS=$'\t' read -r _ version _ tag _ hidden summary <<<"$result"
        printf '%-7s %-6s %-7s %-24s %-7s %s\n' "$version" ok "${time}s" "$tag" "$hidden" "$summary"
    else
        failed=1
        why=$(grep -aE 'FAILED|^no CPython' "$log" | tail -1 | cut -c1-100 || true)
        printf '%-7s %-6s %-7s %-24s %-7s %s\n' "$v" FAILED "${time:-?}s" - - "${why:-see $log}"
    fi
done
held=$(grep -ah '^tag manylinux' "$LOGS"/cp*.log | sort -u || true)
[ -z "$held" ] || printf '\n%s\n' "$held"
printf 'wheels in %s, logs in %s, %d s in all\n' "$OUT" "$LOGS" $((SECONDS - start))
exit $failed
