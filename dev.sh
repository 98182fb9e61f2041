#!/usr/bin/env bash
# dev.sh demo | test [pytest args] | bench [args] | wheel | wheels [versions] | qemu [wheels]
#        | asan [pytest args] | tsan [pytest args] | fuzz [seconds]
# Installs what sievrin needs (the system package libxxhash-dev, a virtual
# environment in .venv with the module built into it), then runs the demo,
# the test suite or the benchmark.  Each install or build step says what it
# does, and about how large or long, as it starts; each long step has a
# time-out that names it (tools/steps.sh; SIEVRIN_TIMEOUT_SCALE=2 doubles
# them); apt-get waits up to 5 minutes for the dpkg lock (APT_LOCK_WAIT).
set -euo pipefail
cd "$(dirname "$0")"
PYTHON=${PYTHON:-python3}
VENV=${VENV:-.venv}
. tools/steps.sh

system_deps() {
    if command -v pkg-config >/dev/null 2>&1 && pkg-config --exists libxxhash; then
        return
    fi
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        apt_install "xxHash's header, which the build needs" "about 1 MB" libxxhash-dev pkg-config
    else
        echo "sievrin needs the system package libxxhash-dev (and pkg-config): sudo apt-get install libxxhash-dev pkg-config" >&2
        exit 1
    fi
}

# The big-endian check of the test suite (tests/test_big_endian.py) builds
# the core for s390x and runs it under qemu-user; without them it is skipped.
cross_deps() {
    if command -v s390x-linux-gnu-g++ >/dev/null 2>&1 &&
            { command -v qemu-s390x || command -v qemu-s390x-static; } >/dev/null 2>&1; then
        return
    fi
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        apt_install "the big-endian check's cross compiler and emulator" "about 250 MB" \
                --no-install-recommends g++-s390x-linux-gnu qemu-user ||
            echo "dev.sh: could not install them; the big-endian check is skipped" >&2
    else
        echo "the big-endian check is skipped without a cross compiler and qemu: sudo apt-get install g++-s390x-linux-gnu qemu-user" >&2
    fi
}

# The Spark example's test (tests/test_spark_example.py) runs Spark in local
# mode, which needs a Java runtime; without one it is skipped.
java_deps() {
    if command -v java >/dev/null 2>&1; then
        return
    fi
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        apt_install "a Java runtime for the Spark example's test" "about 240 MB" \
                --no-install-recommends default-jre-headless ||
            echo "dev.sh: could not install it; the Spark test is skipped" >&2
    else
        echo "the Spark test is skipped without a Java runtime: sudo apt-get install default-jre-headless" >&2
    fi
}

# venv WHAT SIZE .[EXTRAS] [pip options]: the environment $VENV, with the
# requirements of EXTRAS (WHAT, about SIZE on the first run), then sievrin
# built from this tree with the pip options, each step announced as it
# starts.  An environment made by another interpreter than $PYTHON is made
# anew.
PIP_INSTALL=(-m pip install -q --disable-pip-version-check)
venv() {
    local what=$1 size=$2 wanted=$3 want extras deps start
    shift 3
    want=$("$PYTHON" -c 'import sys; print(sys.version)')
    if [ -x "$VENV/bin/python" ] &&
            [ "$("$VENV/bin/python" -c 'import sys; print(sys.version)')" != "$want" ]; then
        echo "$VENV was made by another interpreter: making it anew" >&2
        rm -rf "$VENV"
    fi
    if [ ! -x "$VENV/bin/python" ]; then
        echo "making the virtual environment $VENV ($PYTHON)" >&2
        "$PYTHON" -m venv "$VENV"
    fi
    echo "updating pip in $VENV" >&2
    with_timeout 600 "pip install of pip into $VENV" "" \
        "$VENV/bin/python" "${PIP_INSTALL[@]}" --upgrade pip
    # The extras' requirements, from pyproject.toml (by tomllib, or before
    # 3.11 by pip's own copy of tomli).
    extras=
    [[ $wanted != *\[* ]] || { extras=${wanted#*[}; extras=${extras%]}; }
    mapfile -t deps < <("$VENV/bin/python" - "$extras" <<'EOF'
import sys
try:
    import tomllib
except ImportError:
    from pip._vendor import tomli as tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)["project"]
want = list(project.get("dependencies", []))
for extra in filter(None, sys.argv[1].split(",")):
    want += project["optional-dependencies"][extra]
print("\n".join(want))
EOF
)
    if [ ${#deps[@]} -gt 0 ] && [ -n "${deps[0]}" ]; then
        echo "installing into $VENV with pip: $what (${deps[*]}; $size on the first run, a few seconds once there)" >&2
        start=$SECONDS
        with_timeout 1800 "pip install of $what into $VENV" "" \
            "$VENV/bin/python" "${PIP_INSTALL[@]}" "${deps[@]}" || return
        echo "  (done in $((SECONDS - start)) s)" >&2
    fi
    echo "building sievrin from this tree into $VENV (about 30 s on 2 cores)" >&2
    start=$SECONDS
    with_timeout 1200 "building sievrin into $VENV" "" \
        "$VENV/bin/python" "${PIP_INSTALL[@]}" --no-deps --force-reinstall "$@" . || return
    echo "  (done in $((SECONDS - start)) s)" >&2
}

# The arrow extra's Arrow exporters (pyarrow, polars, duckdb, nanoarrow), for
# the tests and examples of Arrow input, and pandas, without which pyspark's
# mapInArrow (the Spark example) refuses to run: from wheels only (never
# built from source), each on its own, so that one without a wheel for this
# interpreter leaves its tests skipped and the rest installed.  Packages
# named as arguments are left out.
arrow_deps() {
    local pkg start
    for pkg in pyarrow polars duckdb nanoarrow pandas; do
        [[ " $* " != *" $pkg "* ]] || continue
        "$VENV/bin/python" -c "import $pkg" 2>/dev/null && continue
        echo "installing into $VENV with pip: $pkg, from a wheel only (for the Arrow tests and examples)" >&2
        start=$SECONDS
        if with_timeout 900 "pip install of $pkg into $VENV" "" \
                "$VENV/bin/python" "${PIP_INSTALL[@]}" --only-binary=:all: "$pkg" >/dev/null 2>&1; then
            echo "  (done in $((SECONDS - start)) s)" >&2
        else
            echo "dev.sh: no wheel of $pkg for this interpreter; its Arrow tests are skipped" >&2
        fi
    done
}

# The suites run on pytest-xdist's workers: one a CPU, up to 8 and one a
# 2 GiB of available memory (the tests that take gigabytes take turns
# through a lock); PYTEST_WORKERS sets the count, and 1 runs the suite in
# one process.  A -n of the caller's own comes after, and wins.
pytest_workers() {
    local n=${PYTEST_WORKERS:-$(nproc)} avail
    if [ -z "${PYTEST_WORKERS:-}" ]; then
        [ "$n" -le 8 ] || n=8
        avail=$(awk '/^MemAvailable:/ { print int($2 / 2097152) }' /proc/meminfo 2>/dev/null || echo 0)
        [ "$avail" -lt 1 ] || [ "$n" -le "$avail" ] || n=$avail
    fi
    [ "$n" -le 1 ] || echo "-n $n"
}

# --- sanitizer and fuzzer builds (README: "Sanitizers and fuzzing") --------
# asan: the module built by g++ with -DSIEVRIN_SANITIZE=ON (AddressSanitizer
# and UBSan), the interpreter started with the runtime preloaded.  Reports go
# to log files that tools/sanitizer_reports.py reads afterwards: every memory error
# or UB report fails the run, and so does every leak whose allocation passes
# through our code; the interpreter's own exit-time leaks are not reported.
# tsan: the module built by g++ with -DSIEVRIN_SANITIZE_THREAD=ON
# (ThreadSanitizer), the tests of the threads, the Arrow columns and the
# mapped filters run with its runtime preloaded; every report whose stack
# passes through our code fails the run (tools/tsan.supp names the others).
# fuzz: the module built by clang with libFuzzer's coverage instrumentation
# and ASan/UBSan, driven by the atheris harness tools/fuzz/fuzz_bloom.py.  The
# runtime is atheris' own ASan+libFuzzer library, which carries UBSan's
# handlers but not those of the function and vptr checks: those are off.
ASAN_VENV=${ASAN_VENV:-.venv-asan}

# The sanitizer and fuzzer runs want an interpreter on which a Python class
# can export a buffer (__buffer__, 3.12 on): the newest CPython found, on
# PATH or under pyenv, unless SAN_PYTHON names one.
. tools/find_python.sh
buffer_python() {
    if [ -n "${SAN_PYTHON:-}" ]; then
        echo "$SAN_PYTHON"
        return
    fi
    local v
    for v in 3.13 3.12; do
        find_python "$v" && return
    done
    echo "dev.sh: no CPython 3.12 or newer found; the sanitizer run uses $PYTHON and skips the __buffer__ cases" >&2
    echo "$PYTHON"
}
FUZZ_VENV=${FUZZ_VENV:-.venv-fuzz}
TSAN_VENV=${TSAN_VENV:-.venv-tsan}

# logs_written DIR: wait until no process carries DIR's log_path in its
# environment, or 60 s: a child can outlive the suite and write its report
# after it (multiprocessing's resource tracker exits after its parent).
# Fails when processes still run then.
logs_written() {
    local waited=0
    while grep -qsF "log_path=$1/" /proc/[0-9]*/environ; do
        if [ $waited -ge 600 ]; then
            echo "dev.sh: processes writing to $1 still run after 60 s" >&2
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}
SAN_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"

clang_deps() {
    if command -v clang++ >/dev/null 2>&1; then
        return
    fi
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        apt_install "the fuzzer build's compiler" "about 230 MB" clang
    else
        echo "the fuzzer build needs clang: sudo apt-get install clang" >&2
        exit 1
    fi
}

# Options for both runs.  exitcode=0 keeps the interpreter's exit-time leaks
# from changing exit statuses (the logs are judged instead); abort_on_error
# still makes every memory error and UB report kill the process.
san_options() {
    local log=$1
    export PYTHONMALLOC=malloc SIEVRIN_SANITIZED=1
    export ASAN_OPTIONS="detect_leaks=1:exitcode=0:abort_on_error=1:allocator_may_return_null=1:check_initialization_order=1:handle_abort=1${log:+:log_path=$log/asan}"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1${log:+:log_path=$log/ubsan}"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
    demo)
        system_deps
        venv "" "" .
        "$VENV/bin/python" examples/demo.py "$@"
        ;;
    test)
        system_deps
        cross_deps
        java_deps
        # pyspark (the spark extra) installs on fewer interpreters than the
        # rest: where it does not, the Spark test is skipped.
        venv "the test packages (pyspark, about 500 MB of it, for the Spark test)" "about 800 MB" ".[test,spark]" || {
            echo "dev.sh: the spark extra did not install; the Spark test is skipped" >&2
            venv "the test packages" "about 330 MB" ".[test]"
        }
        arrow_deps
        # shellcheck disable=SC2046
        with_timeout 3600 "the test suite" "" "$VENV/bin/python" -m pytest $(pytest_workers) "$@"
        ;;
    wheel)
        # Build the sdist and wheel into dist/ and check the wheel in a
        # fresh virtual environment (tools/wheel_check.sh says what).
        system_deps
        PYTHON="$PYTHON" bash tools/wheel_check.sh "$@"
        ;;
    wheels)
        # wheels [3.8 3.9 ...]: manylinux_2_17 wheels for x86_64 and aarch64
        # (ARCHS names fewer) of every CPython from 3.8 to 3.15 (or those
        # named), side by side, each x86_64 one with the suite run against it;
        # a table of the results at the end (tools/wheels.sh says what).
        system_deps
        bash tools/wheels.sh "$@"
        ;;
    qemu)
        # qemu [wheels]: the aarch64 wheels of dist/ (made first, with
        # ARCHS=aarch64 tools/wheels.sh, when there are none) installed into
        # Debian's arm64 CPythons run under qemu-user, the tests of the core,
        # the binding, pickling, the bulk calls and the files run there, the
        # fixtures' arrays and the sizing sweep compared (tools/qemu_check.sh).
        system_deps
        if [ $# = 0 ] && ! ls dist/sievrin-*aarch64.whl >/dev/null 2>&1; then
            ARCHS=aarch64 bash tools/wheels.sh
        fi
        bash tools/qemu_check.sh "$@"
        ;;
    asan)
        # asan [pytest args]: the test suite against the sanitizer build.
        system_deps
        VENV=$ASAN_VENV
        PYTHON=$(buffer_python)
        venv "the test packages" "about 330 MB" ".[test]" -Ccmake.define.SIEVRIN_SANITIZE=ON \
            -Ccmake.define.CMAKE_CXX_COMPILER=g++ -Cinstall.strip=false
        arrow_deps
        logs=$(mktemp -d "${TMPDIR:-/tmp}/sievrin-asan.XXXXXX")
        # Tests that do not hold for this build by design: the symbol-table
        # checks (ASan adds __odr_asan.module_object beside module_object),
        # and stubtest, which starts the interpreter with an environment of
        # its own, without the preloaded runtime the module needs.
        # The benchmark's quick run, whose figures mean nothing here, is
        # left to the plain suite: under the sanitizers its child has been
        # seen to abort at exit after a complete run, with no report.
        # Left to the plain suite as well, since they run no C path that
        # the rest does not: the measurements of the error rate on large
        # filters, the Spark example (its work is the JVM's), the type
        # checks of the examples and documents, and the remainder's
        # exhaustive check (a program of its own, built by the test).
        deselect=(
            --deselect tests/test_rate.py::test_a_large_filter_gives_the_rate_computed_for_it
            --deselect tests/test_rate.py::test_the_default_shards_keep_the_rate_they_are_sized_for
            --deselect tests/test_spark_example.py::test_the_sharded_filter_drops_every_visited_link
            --deselect tests/test_package.py::test_every_example_passes_mypy
            --deselect tests/test_readme.py::test_python_blocks_pass_mypy_strict
            --deselect tests/test_probe_index.py::test_compiled_remainder_is_exact_for_every_x
            --deselect tests/test_bench.py::test_quick_benchmark_writes_its_outputs
            --deselect tests/test_exports.py::test_dynamic_symbol_table_is_exactly_ours
            --deselect tests/test_exports.py::test_nm_agrees
            --deselect tests/test_package.py::test_stubtest_accepts_the_stub
            --deselect tests/test_package.py::test_stubtest_catches_a_stub_that_drifts
        )
        rc=0
        (
            san_options "$logs"
            # (the runtime preloaded into the interpreter alone, not timeout)
            with_timeout 5400 "the test suite under the sanitizers" "" \
                env LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
                "$VENV/bin/python" -m pytest $(pytest_workers) "${deselect[@]}" "$@"
        ) || rc=$?
        logs_written "$logs" || rc=1
        "$VENV/bin/python" tools/sanitizer_reports.py "$logs" || rc=1
        rm -rf "$logs"
        exit $rc
        ;;
    tsan)
        # tsan [pytest args]: the tests of the worker threads, the Arrow
        # columns and the mapped filters against a ThreadSanitizer build.
        system_deps
        VENV=$TSAN_VENV
        PYTHON=$(buffer_python)
        venv "the test packages" "about 330 MB" ".[test]" -Ccmake.define.SIEVRIN_SANITIZE_THREAD=ON \
            -Ccmake.define.CMAKE_CXX_COMPILER=g++ -Cinstall.strip=false
        # polars' library crashes (signal 11) as it loads beside the TSan
        # runtime: its test is skipped here.
        "$VENV/bin/python" -m pip uninstall -q -y polars >/dev/null 2>&1 || true
        arrow_deps polars
        logs=$(mktemp -d "${TMPDIR:-/tmp}/sievrin-tsan.XXXXXX")
        rc=0
        (
            # The interpreter is not instrumented: what TSan sees of it is
            # what its runtime intercepts (the locks, malloc, memcpy), which
            # is enough to order our threads' accesses against the lock's
            # holders.  PYTHONMALLOC=malloc so that a freed object's memory,
            # used again, is known to be new.  Reports go to the logs, read
            # afterwards; tools/tsan.supp names those of other code.
            export PYTHONMALLOC=malloc SIEVRIN_SANITIZED=1
            export TSAN_OPTIONS="log_path=$logs/tsan:exitcode=0:halt_on_error=0:die_after_fork=0:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp"
            tsan_pytest() {
                # shellcheck disable=SC2046
                with_timeout 3600 "the threads' tests under ThreadSanitizer" "" \
                    env LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" \
                    "$VENV/bin/python" -m pytest $(pytest_workers) "$@"
            }
            if [ $# -gt 0 ]; then
                tsan_pytest "$@"
                exit
            fi
            tsan_pytest -q tests/test_threads.py tests/test_arrow.py tests/test_mapped.py || exit
            # A race shows only where the threads met: the tests of Python
            # threads beside a threaded call (run_beside) run again,
            # TSAN_ROUNDS times in all (8).
            again=()
            for _ in $(seq 2 "${TSAN_ROUNDS:-8}"); do
                again+=(tests/test_threads.py)
            done
            [ ${#again[@]} = 0 ] || tsan_pytest -q --keep-duplicates \
                -k "beside or being_written or at_once" "${again[@]}"
        ) || rc=$?
        logs_written "$logs" || rc=1
        "$VENV/bin/python" tools/sanitizer_reports.py "$logs" || rc=1
        rm -rf "$logs"
        exit $rc
        ;;
    fuzz)
        # fuzz [seconds] [libFuzzer flags] [inputs]: a bounded atheris run
        # (60 s by default, 0 for no limit) over the seed corpus tools/fuzz/corpus;
        # new inputs and crash files go to $FUZZ_VENV/work.  Inputs named on
        # the command line are run once instead of the corpus.
        system_deps
        clang_deps
        VENV=$FUZZ_VENV
        PYTHON=$(buffer_python)
        venv "atheris, the fuzzer" "about 10 MB" ".[fuzz]" -Ccmake.define.CMAKE_CXX_COMPILER=clang++ \
            "-Ccmake.define.CMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link $SAN_FLAGS -fno-sanitize=function,vptr" \
            "-Ccmake.define.CMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined" \
            -Cinstall.strip=false
        seconds=60
        if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
            seconds=$1
            shift
        fi
        work=$VENV/work
        runtime="$("$VENV/bin/python" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so"
        # The targets share the time: fuzz_bloom.py (sievrin) and
        # fuzz_tools.py (sievrin_tools) and fuzz_files.py (its file format),
        # one after the other.  With no limit (0), name one:
        # FUZZ_TARGETS=bloom, FUZZ_TARGETS=tools or FUZZ_TARGETS=files.
        read -r -a targets <<<"${FUZZ_TARGETS:-bloom tools files}"
        if [ "$seconds" = 0 ] && [ ${#targets[@]} -gt 1 ]; then
            echo "fuzz: a run without a time limit takes one target: FUZZ_TARGETS=bloom, FUZZ_TARGETS=tools or FUZZ_TARGETS=files" >&2
            exit 2
        fi
        rc=0
        for target in "${targets[@]}"; do
            share=$(( seconds / ${#targets[@]} ))
            [ "$seconds" = 0 ] || [ $share -gt 0 ] || share=1
            corpus=corpus; [ "$target" = bloom ] || corpus=corpus-$target
            mkdir -p "$work/$corpus"
            inputs=("$work/$corpus")
            [ -d "tools/fuzz/$corpus" ] && inputs+=("tools/fuzz/$corpus")
            for arg in "$@"; do
                [[ $arg == -* ]] || inputs=()
            done
            prefix="$work/"; [ "$target" = bloom ] || prefix="$work/$target-"
            log="$work/fuzz-$target.log"
            status=0
            # No leak check at exit: the suite's asan run checks leaks, and
            # here LeakSanitizer's tracer has crashed at exit (signal 11)
            # after a clean run, failing it.
            (
                san_options ""
                export ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0"
                limit=()
                # (libFuzzer stops itself at -max_total_time; this is for a hang)
                [ "$seconds" = 0 ] || limit=(timeout -k 30 $(( share + 600 )))
                exec "${limit[@]}" env LD_PRELOAD="$runtime" \
                    "$VENV/bin/python" "tools/fuzz/fuzz_$target.py" -max_total_time="$share" \
                    -timeout=60 -detect_leaks=0 -print_final_stats=1 \
                    -artifact_prefix="$prefix" "$@" "${inputs[@]}"
            ) >"$log" 2>&1 || status=$?
            echo "== fuzz_$target.py (${share} s)"
            grep -E '^(INFO: Loaded|#[0-9]+.*(INITED|DONE)|Done |stat::|INFO: fuzzed for)' "$log" || true
            if [ $status -ne 0 ]; then
                grep -vE '^(#[0-9]+|\s+NEW_FUNC)' "$log" | tail -n 60
                [ $status != 124 ] || echo "TIMEOUT: fuzz_$target.py ran $((share + 600)) s, past its $share s" >&2
                echo "fuzz: fuzz_$target.py stopped with status $status; full log in $log" >&2
                rc=$status
            fi
            "$VENV/bin/python" tools/sanitizer_reports.py "$log" || rc=1
        done
        exit $rc
        ;;
    bench)
        # bench [bench/bench.py args]: the side-by-side benchmark, in its own
        # environment ($BENCH_VENV, .venv-bench by default) holding sievrin,
        # matplotlib and every peer library that installs; one that does not
        # is reported as skipped with pip's reason.  Writes bench/results/.
        system_deps
        VENV=${BENCH_VENV:-.venv-bench}
        venv "the benchmark's packages" "about 100 MB" ".[bench]"
        log="$VENV/peers-not-installed.tsv"
        : >"$log"
        for peer in rbloom pybloomfiltermmap3 fastbloom-rs pyprobables pybloom-live; do
            if ! out=$("$VENV/bin/python" -m pip install -q --disable-pip-version-check "$peer" 2>&1); then
                reason=$(printf '%s\n' "$out" | grep -v '^WARNING' | grep . | tail -n 1)
                printf '%s\t%s\n' "$peer" "${reason:-pip failed}" >>"$log"
                echo "bench: $peer did not install; it is reported as skipped" >&2
            fi
        done
        arrow_deps   # the arrow part's columns (pyarrow)
        "$VENV/bin/python" bench/bench.py --install-log "$log" "$@"
        ;;
    *)
        echo "usage: bash dev.sh demo | test [pytest args] | wheel | wheels [versions] | qemu [wheels] | asan [pytest args] | tsan [pytest args] | fuzz [seconds] [libFuzzer args] | bench [args]" >&2
        exit 2
        ;;
esac
