#!/usr/bin/env bash
# Build sievrin's sdist and wheel from a clean copy of the tree and prove that
# the wheel stands on its own:
#   1. `python -m build` makes the sdist, then the wheel from the sdist;
#   2. the wheel holds the module, both copies of the stub and the licence;
#   3. the module needs no xxHash library and calls no xxHash symbol;
#   4. it installs into a fresh virtual environment and passes a smoke test
#      there, with the xxHash library hidden from the process where the
#      machine allows it (root and unshare);
#   5. mypy and mypy.stubtest accept the installed stubs.
# The sdist and the wheel are left in dist/.  KEEP=1 keeps the work folder.
#
# Usage: bash tools/wheel_check.sh        (or: bash dev.sh wheel)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PYTHON=${PYTHON:-python3}
PIP_FLAGS=(-q --disable-pip-version-check)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/sievrin-wheel.XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then
    echo "work folder: $WORK"
else
    trap 'rm -rf "$WORK"' EXIT
fi
step() { printf '\n== %s\n' "$*"; }
fail() { echo "wheel check FAILED: $*" >&2; exit 1; }

step "clean copy of the tree"
SRC=$WORK/src
mkdir -p "$SRC"
if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # What a clone would hold, plus files not yet committed but not ignored.
    git -C "$ROOT" ls-files -z --cached --others --exclude-standard |
        tar -C "$ROOT" --null -T - --ignore-failed-read -cf - 2>/dev/null |
        tar -C "$SRC" -xf -
else
    tar -C "$ROOT" --exclude='./.venv*' --exclude=./build --exclude=./dist -cf - . |
        tar -C "$SRC" -xf -
fi
echo "$(find "$SRC" -type f | wc -l) files in $SRC"

step "python -m build (sdist, then the wheel from the sdist)"
"$PYTHON" -m venv "$WORK/build-venv"
"$WORK/build-venv/bin/python" -m pip install "${PIP_FLAGS[@]}" --upgrade pip build
DIST=$WORK/dist
"$WORK/build-venv/bin/python" -m build --outdir "$DIST" "$SRC" > "$WORK/build.log" 2>&1 ||
    { tail -40 "$WORK/build.log" >&2; fail "python -m build"; }
SDIST=$(ls "$DIST"/sievrin-*.tar.gz)
WHEEL=$(ls "$DIST"/sievrin-*.whl)
ls -l "$SDIST" "$WHEEL"

step "contents of the sdist and the wheel"
"$WORK/build-venv/bin/python" - "$SDIST" "$WHEEL" <<'EOF'
import sys, tarfile, zipfile

sdist, wheel = sys.argv[1], sys.argv[2]
with tarfile.open(sdist) as tar:
    names = {n.split("/", 1)[1] for n in tar.getnames() if "/" in n}
need = {"pyproject.toml", "CMakeLists.txt", "bloom.h", "bloom.cpp", "sievrin.cpp",
        "sievrin.pyi", "README.md", "LICENSE"}
missing = need - names
assert not missing, f"sdist lacks {sorted(missing)}"
print(f"sdist: {len(names)} files, {', '.join(sorted(need))} among them")

with zipfile.ZipFile(wheel) as whl:
    names = whl.namelist()
    meta_name = next(n for n in names if n.endswith(".dist-info/METADATA"))
    meta = whl.read(meta_name).decode()
modules = [n for n in names if n.startswith("sievrin.") and n.endswith(".so")]
assert len(modules) == 1 and "/" not in modules[0], f"module: {modules}"
for stub in ("sievrin.pyi", "sievrin-stubs/__init__.pyi"):
    assert stub in names, f"wheel lacks {stub}"
assert any(n.endswith("LICENSE") and ".dist-info/" in n for n in names), "wheel lacks LICENSE"
for field in ("Name: sievrin", "Requires-Python:", "Summary:", "License", "Classifier:",
              "Provides-Extra: test", "Provides-Extra: bench", "Provides-Extra: plot"):
    assert field in meta, f"METADATA lacks {field!r}"
print("wheel:", ", ".join(n for n in names if not n.endswith("RECORD")))
EOF

step "the module needs no xxHash at run time"
unzip -q -o "$WHEEL" -d "$WORK/unpacked"
SO=$(ls "$WORK"/unpacked/sievrin.*.so)
readelf -d "$SO" | grep -E 'NEEDED|SONAME|RPATH|RUNPATH' || true
if readelf -d "$SO" | grep -i 'NEEDED.*xxhash'; then
    fail "the module is linked against an xxHash library"
fi
if nm -D --undefined-only "$SO" | grep -iE '\bXXH'; then
    fail "the module calls xxHash symbols from outside"
fi
if nm -D --defined-only "$SO" | grep -iE '\bXXH'; then
    fail "the module exports xxHash symbols"
fi
for sym in PyInit_sievrin module_object bloom_init bloom_init_size bloom_add bloom_check \
           bloom_load_state bloom_print bloom_free bloom_version; do
    nm -D --defined-only "$SO" | grep -qE " $sym\$" || fail "the module does not export $sym"
done
echo "ldd:"
ldd "$SO" | sed 's/^/    /'
if ldd "$SO" | grep -i xxhash; then
    fail "ldd resolves an xxHash library for the module"
fi
echo "no xxHash library needed; PyInit_sievrin, module_object and the bloom_ functions exported"

step "install into a fresh virtual environment"
VENV=$WORK/venv
"$PYTHON" -m venv "$VENV"
"$VENV/bin/python" -m pip install "${PIP_FLAGS[@]}" --no-index --no-deps "$WHEEL"
"$VENV/bin/python" -m pip show sievrin | sed -n '1,3p'

step "smoke test in the fresh environment"
RUN=$WORK/run
mkdir -p "$RUN"
cat > "$RUN/smoke.py" <<'EOF'
import copy, ctypes, os, pickle, sys
from pathlib import Path

import sievrin

venv = Path(sys.argv[1]).resolve()
where = Path(sievrin.__file__).resolve()
assert venv in where.parents, f"imported {where}, not the installed wheel"

b = sievrin.Bloom(1000, 0.01)
assert not b.check("abc")
assert b.add("abc") is None
assert b.check("abc") and b.check(b"abc")
fn, state = b.__reduce__()
assert fn is sievrin._init_tarnel_load_state
assert state[:6] == (1000, 0.01, 9585, 1199, 7, 9.585058377367446) and state[7] == 1
# The seven bits of "abc": XXH64 with seed 66 compiled in, exactly.
bits = {8 * i + j for i, byte in enumerate(state[6]) for j in range(8) if byte >> j & 1}
assert bits == {8410, 8899, 3912, 8510, 3523, 4012, 8610}, sorted(bits)
for clone in (pickle.loads(pickle.dumps(b)), copy.deepcopy(b)):
    assert clone.check("abc") and clone.__reduce__()[1] == state

core = ctypes.CDLL(sievrin.__file__)
core.bloom_version.restype = ctypes.c_char_p
assert core.bloom_version() == b"BLOOM_VERSION"

for stub in (where.with_name("sievrin.pyi"), where.parent / "sievrin-stubs" / "__init__.pyi"):
    assert stub.is_file(), f"missing {stub}"

maps = Path("/proc/self/maps")
if maps.exists():
    loaded = {line.split()[-1] for line in maps.read_text().splitlines() if "xxhash" in line.lower()}
    assert not loaded, f"an xxHash library is loaded: {loaded}"
print("smoke test passed:", where)
EOF

hidden=0
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 &&
        unshare --mount --propagation private true 2>/dev/null; then
    # Hide every xxHash file of the system, in a mount namespace of this
    # command's own, as if libxxhash-dev and libxxhash0 were not installed.
    if unshare --mount --propagation private bash -euc '
            for f in $(ls /usr/lib/*/libxxhash* /usr/lib/libxxhash* /lib/*/libxxhash* \
                          /usr/local/lib/libxxhash* /usr/include/xxhash.h 2>/dev/null); do
                if [ -f "$f" ] && [ ! -L "$f" ]; then mount --bind /dev/null "$f" || true; fi
            done
            if "$2/bin/python" -c "import ctypes; ctypes.CDLL(\"libxxhash.so.0\")" 2>/dev/null; then
                echo "could not hide the xxHash library" >&2; exit 3
            fi
            echo "xxHash library hidden from this process"
            cd "$1" && exec "$2/bin/python" smoke.py "$2"' _ "$RUN" "$VENV"; then
        hidden=1
    else
        rc=$?
        [ $rc = 3 ] || fail "smoke test with the xxHash library hidden"
    fi
fi
if [ $hidden = 0 ]; then
    echo "(not root or no unshare: smoke test with the xxHash library in place)"
    (cd "$RUN" && "$VENV/bin/python" smoke.py "$VENV") || fail "smoke test"
fi

step "type checkers read the installed stubs"
"$VENV/bin/python" -m pip install "${PIP_FLAGS[@]}" mypy
cp "$SRC/examples/typed_usage.py" "$RUN/"
cat > "$RUN/misuse.py" <<'EOF'
import sievrin

b = sievrin.Bloom(1000, 0.01)
b.add(42)
EOF
(
    cd "$RUN"
    "$VENV/bin/python" -m mypy --strict --no-incremental typed_usage.py
    "$VENV/bin/python" typed_usage.py >/dev/null
    if out=$("$VENV/bin/python" -m mypy --no-incremental misuse.py); then
        fail "mypy accepted add(42): the installed stubs were not used"
    fi
    echo "$out" | grep -q 'Argument 1 to "add" of "Bloom" has incompatible type "int"' ||
        fail "unexpected mypy output: $out"
    echo "mypy flags misuse: ${out%%$'\n'*}"
    "$VENV/bin/python" -m mypy.stubtest sievrin
) || fail "type checking against the installed stubs"

mkdir -p "$ROOT/dist"
cp "$SDIST" "$WHEEL" "$ROOT/dist/"
step "wheel check passed: $(basename "$WHEEL") and $(basename "$SDIST") in dist/"
