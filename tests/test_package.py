"""sievrin as a user meets it: the type stub against the built module, typed
code checked by mypy, the example programs, the README's examples and size
table, the package metadata, and a module that needs no xxHash at run time."""
import ast
import csv
import importlib.metadata
import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import sievrin

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "sievrin.pyi"
STUBS = [STUB, ROOT / "sievrin_tools.pyi"]
README = ROOT / "README.md"
NATIVE = ROOT / "docs" / "native.md"
EXAMPLES = ROOT / "examples"
STATE_NAMES = ["entries", "error", "bits", "bytes", "hashes", "bpe", "bf", "ready"]


def run(args, timeout=300, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True,
                          timeout=timeout, **kwargs)


# --- the type stub --------------------------------------------------------

@pytest.fixture
def stub_dir(tmp_path):
    """A folder holding only copies of the stubs, for MYPYPATH."""
    folder = tmp_path / "stubs"
    folder.mkdir()
    for stub in STUBS:
        shutil.copy(stub, folder / stub.name)
    return folder


def mypy(tmp_path, *args, stubs=None):
    """Run mypy in tmp_path; with `stubs`, the stub is read from there."""
    pytest.importorskip("mypy")
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if stubs is not None:
        env["MYPYPATH"] = str(stubs)
    config = tmp_path / "mypy.ini"
    # matplotlib ships its types from 3.8 on (for Python 3.9 on); an older
    # one, as on Python 3.8, is read as untyped.
    config.write_text("[mypy]\n[mypy-matplotlib.*]\nignore_missing_imports = True\n")
    return run([sys.executable, "-m", "mypy", "--config-file", config,
                "--cache-dir", tmp_path / ".mypy_cache", *args], cwd=tmp_path, env=env)


def stubtest(tmp_path, stubs):
    pytest.importorskip("mypy")
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n")
    env = dict(os.environ, MYPYPATH=str(stubs))
    return run([sys.executable, "-m", "mypy.stubtest", "sievrin", "sievrin_tools",
                "--mypy-config-file", config, "--allowlist", ROOT / "tests" / "stubtest_allowlist.txt"],
               cwd=tmp_path, env=env)


def test_stubtest_accepts_the_stub(tmp_path, stub_dir):
    result = stubtest(tmp_path, stub_dir)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 2 modules" in result.stdout


def test_stubtest_catches_a_stub_that_drifts(tmp_path, stub_dir):
    """The check above compares with this module: a method that the module
    lacks, or a Bloom that is not final, makes it fail."""
    stub = stub_dir / "sievrin.pyi"
    text = stub.read_text()
    drifted = text.replace("    def __init__(self", "    def clear(self) -> None: ...\n"
                           "    def __init__(self", 1).replace("@final\n", "", 1)
    assert drifted != text
    stub.write_text(drifted)
    result = stubtest(tmp_path, stub_dir)
    assert result.returncode == 1
    assert "sievrin.Bloom.clear is not present at runtime" in result.stdout
    assert "sievrin.Bloom cannot be subclassed at runtime" in result.stdout


def stub_tree():
    return ast.parse(STUB.read_text())


def stub_functions():
    """{qualified name: FunctionDef or ClassDef} of the stub."""
    found = {}
    for node in stub_tree().body:
        if isinstance(node, ast.ClassDef):
            found[node.name] = node
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    found[f"{node.name}.{item.name}"] = item
        elif isinstance(node, ast.FunctionDef):
            found[node.name] = node
    return found


@pytest.mark.parametrize("name, runtime", [
    ("Bloom", sievrin.Bloom),
    ("Bloom.add", sievrin.Bloom.add),
    ("Bloom.check", sievrin.Bloom.check),
    ("Bloom._populate", sievrin.Bloom._populate),
    ("Bloom.__reduce__", sievrin.Bloom.__reduce__),
    ("_init_tarnel_load_state", sievrin._init_tarnel_load_state),
])
def test_stub_docstrings_are_the_modules(name, runtime):
    node = stub_functions()[name]
    assert ast.get_docstring(node, clean=False) == runtime.__doc__


def test_stub_signatures():
    found = stub_functions()

    def positional_only(name):
        args = found[name].args
        assert not (args.args or args.vararg or args.kwonlyargs or args.kwarg), name
        return [a.arg for a in args.posonlyargs]

    assert positional_only("Bloom.__init__") == ["self", "entries", "error"]
    assert positional_only("Bloom.add") == ["self", "value"]
    assert positional_only("Bloom.check") == ["self", "value"]
    assert positional_only("Bloom._populate") == ["self"] + STATE_NAMES
    assert positional_only("_init_tarnel_load_state") == STATE_NAMES
    text = STUB.read_text()

    def source(node):                   # ast.unparse is 3.9 on
        return ast.get_source_segment(text, node)

    assert source(found["Bloom.check"].returns) == "bool"
    assert source(found["Bloom.add"].returns) == "None"
    assert [source(d) for d in found["Bloom"].decorator_list] == ["final"]


@pytest.mark.parametrize("stub", STUBS, ids=lambda p: p.stem)
def test_stub_is_installed_beside_the_module_and_as_a_stub_package(stub):
    module = Path(sievrin.__file__)
    beside = module.with_name(stub.name)
    package = module.parent / f"{stub.stem}-stubs" / "__init__.pyi"
    assert beside.read_text() == stub.read_text()
    assert package.read_text() == stub.read_text()


# --- mypy on code that uses the module -------------------------------------

def test_typed_example_passes_mypy_strict(tmp_path, stub_dir):
    result = mypy(tmp_path, "--strict", EXAMPLES / "typed_usage.py", stubs=stub_dir)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in 1 source file" in result.stdout


def test_every_example_passes_mypy(tmp_path, stub_dir):
    pytest.importorskip("matplotlib")           # fpr_chart imports it
    examples = sorted(EXAMPLES.glob("*.py"))
    assert len(examples) >= 4
    # pyspark comes with the spark extra, and polars, duckdb and pyarrow
    # with the arrow extra, which not every environment of the suite
    # installs: their examples are checked where they are.
    needs = {"spark_filter.py": ["pyspark"], "polars_filter.py": ["polars"],
             "duckdb_filter.py": ["duckdb", "pyarrow"],
             "duckdb_udf.py": ["duckdb", "pyarrow"]}
    examples = [e for e in examples
                if all(importlib.util.find_spec(m) is not None
                       for m in needs.get(e.name, []))]
    result = mypy(tmp_path, "--check-untyped-defs", *examples, stubs=stub_dir)
    assert result.returncode == 0, result.stdout + result.stderr


MISUSE = '''\
from typing import Tuple

import sievrin
from typing_extensions import assert_type

b = sievrin.Bloom(1000, 0.01)
assert_type(b.check("x"), bool)
assert_type(b.check(b"x"), bool)
assert_type(b.add("x"), None)
assert_type(b._populate(*b.__reduce__()[1]), sievrin.Bloom)
restore, state = b.__reduce__()
assert_type(state, Tuple[int, float, int, int, int, float, bytes, int])
assert_type(restore(*state), sievrin.Bloom)
assert_type(sievrin._init_tarnel_load_state(*state), sievrin.Bloom)
sievrin.Bloom(1000, 1)
sievrin.Bloom(1000)                       # E: call-arg
sievrin.Bloom(1000, 0.01, spare=1)        # E: call-arg
sievrin.Bloom("1000", 0.01)               # E: arg-type
b.add(42)                                 # E: arg-type
b.check(bytearray(b"x"))                  # E: arg-type, from mypy 2.0
b.add(value="x")                          # E: call-arg
answer: str = b.check("x")                # E: assignment
sievrin._init_tarnel_load_state(1000, 0.01)  # E: call-arg
b._populate(*state[:7])                   # E: call-arg
b.clear()                                 # E: attr-defined
class Mine(sievrin.Bloom):                # E: misc
    pass
'''


def expected_errors(source):
    """The "# E: code" marks of source; "from mypy X.Y" marks an error that
    mypy reports from that version on (2.0 made --strict-bytes the default:
    a bytearray is no longer taken for bytes)."""
    mypy_version = tuple(int(x) for x in importlib.metadata.version("mypy").split(".")[:2])
    found = set()
    for n, line in enumerate(source.splitlines(), 1):
        m = re.search(r"# E: ([\w-]+)(?:, from mypy (\d+)\.(\d+))?", line)
        if m and (not m.group(2) or mypy_version >= (int(m.group(2)), int(m.group(3)))):
            found.add((n, m.group(1)))
    return found


def reported_errors(output, name):
    return {(int(m.group(1)), m.group(2)) for m in
            re.finditer(rf"^{name}:(\d+): error: .*\[([\w-]+)\]$", output, re.M)}


def test_mypy_flags_each_misuse_and_nothing_else(tmp_path, stub_dir):
    (tmp_path / "misuse.py").write_text(MISUSE)
    result = mypy(tmp_path, "misuse.py", stubs=stub_dir)
    assert result.returncode == 1, result.stdout + result.stderr
    assert reported_errors(result.stdout, "misuse.py") == expected_errors(MISUSE), result.stdout


def test_mypy_finds_the_installed_stubs(tmp_path):
    """With no MYPYPATH, as for a user of the installed package."""
    (tmp_path / "use.py").write_text("import sievrin\nsievrin.Bloom(1000, 0.01).add(42)\n")
    result = mypy(tmp_path, "use.py")
    assert reported_errors(result.stdout, "use.py") == {(2, "arg-type")}, result.stdout


# --- the example programs ---------------------------------------------------

def test_typed_example_runs():
    result = run([sys.executable, EXAMPLES / "typed_usage.py"])
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("95850 bits in 11982 bytes, 7 probes per value\n"
                             "True True False\nTrue True False\nTrue False\n")


def test_demo_runs_on_a_small_input():
    result = run([sys.executable, EXAMPLES / "demo.py", "-n", "5000", "-e", "0.01"])
    assert result.returncode == 0, result.stderr
    assert "false negatives   0" in result.stdout
    assert "bits              47925 (7 probes per value)" in result.stdout


def dedupe(*args, stdin=b""):
    return subprocess.run([sys.executable, str(EXAMPLES / "dedupe.py"), *map(str, args)],
                          input=stdin, capture_output=True, timeout=120)


def summary(stderr):
    """{label: first number} of the summary lines."""
    found = {}
    for line in stderr.decode().splitlines():
        m = re.match(r"([a-z -]+):\s+([\d,.]+)", line)
        if m:
            found[m.group(1)] = m.group(2).replace(",", "")
    return found


def test_dedupe_keeps_the_first_copy_of_each_line():
    lines = [b"apple", b"banana", b"apple", b"", b"cherry\r", b"banana", b"",
             b"\xff\xfe not utf-8", b"apple", b"\xff\xfe not utf-8", b"date"]
    data = b"\n".join(lines)           # the last line has no newline
    result = dedupe("-n", 1000, "-e", 0.001, stdin=data)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"apple\nbanana\n\ncherry\r\n\xff\xfe not utf-8\ndate\n"
    got = summary(result.stderr)
    assert got["lines seen"] == "11"
    assert got["lines kept"] == "6"
    assert got["lines dropped"] == "5"
    assert got["filter size"] == "1798"
    assert b"(14,377 bits, 10 probes per line), sized for 1,000 lines at 0.001" in result.stderr
    assert b"warning" not in result.stderr


def test_dedupe_reads_files_and_stdin_and_shows_progress(tmp_path):
    first = tmp_path / "a.txt"
    second = tmp_path / "b.txt"
    first.write_bytes(b"".join(b"line %d\n" % (i % 300) for i in range(1000)))
    second.write_bytes(b"".join(b"line %d\n" % i for i in range(250, 750)))
    out = tmp_path / "unique.txt"
    result = dedupe("-n", 10_000, "-e", 0.0001, "--progress", "--progress-every", 100,
                    "-o", out, first, "-", second, stdin=b"from stdin\nline 1\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout == b""
    expected = [b"line %d" % i for i in range(300)] + [b"from stdin"] + \
               [b"line %d" % i for i in range(300, 750)]
    assert out.read_bytes().splitlines() == expected
    progress = [l for l in result.stderr.decode().splitlines() if "lines read" in l]
    assert len(progress) == 15                  # every 100 of the 1502 lines
    assert progress[0].startswith("100 lines read, 0 dropped")
    assert progress[-1].startswith("1,500 lines read, 751 dropped")
    got = summary(result.stderr)
    assert (got["lines seen"], got["lines kept"], got["lines dropped"]) == ("1502", "751", "751")


def test_dedupe_summary_estimates_false_positives():
    data = b"".join(b"value %d\n" % i for i in range(3000)) * 2
    result = dedupe("-n", 1000, "-e", 0.1, "--no-progress", stdin=data)
    assert result.returncode == 0, result.stderr
    got = summary(result.stderr)
    kept, dropped = int(got["lines kept"]), int(got["lines dropped"])
    assert kept + dropped == 6000
    lost = 3000 - kept                          # new lines the filter took for seen
    assert lost > 0                             # three times the sized entries
    expected = float(got["new lines expected among the dropped"])
    assert 0.8 * expected < lost < 1.25 * expected
    assert b"warning: more distinct lines than the filter was sized for" in result.stderr
    assert b"lines read" not in result.stderr


def test_dedupe_refuses_sizes_it_cannot_use():
    small = dedupe("-n", 999)
    assert small.returncode == 2 and b"at least 1000 entries" in small.stderr
    rate = dedupe("-e", 0)
    assert rate.returncode == 2 and b"strictly between 0 and 1" in rate.stderr
    huge = dedupe("-n", 300_000_000, "-e", 0.01, stdin=b"x\n")
    assert huge.returncode == 1 and b"cannot size a filter" in huge.stderr
    assert huge.stdout == b""
    missing = dedupe("-n", 1000, "/nonexistent/input.txt")
    assert missing.returncode == 1
    assert missing.stderr.startswith(b"dedupe: [Errno 2] No such file or directory")


@pytest.mark.parametrize("example, hidden, words", [
    ("dask_build.py", ["dask", "dask.distributed"],
     'needs Dask\'s distributed scheduler (import of dask.distributed halted; None in '
     'sys.modules): python3 -m pip install "dask[distributed]"'),
    ("duckdb_udf.py", ["duckdb"], "needs duckdb and pyarrow"),
])
def test_an_example_without_its_packages_says_what_to_install(tmp_path, example, hidden,
                                                              words):
    code = ("import runpy, sys\n"
            f"sys.modules.update(dict.fromkeys({hidden!r}))\n"
            f"sys.argv = [{str(EXAMPLES / example)!r}]\n"
            "runpy.run_path(sys.argv[0], run_name='__main__')\n")
    result = run([sys.executable, "-c", code], cwd=tmp_path)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.startswith(f"{example}: this example ") and "Traceback" not in \
        result.stderr, result.stderr
    assert words in result.stderr, result.stderr


def test_fpr_chart_measures_near_theory(tmp_path):
    # Without --csv the table goes to the current directory, never into docs/.
    committed = (ROOT / "docs" / "fpr.csv").read_bytes()
    table = tmp_path / "fpr.csv"
    result = run([sys.executable, EXAMPLES / "fpr_chart.py", "-n", 2000, "-a", 20000,
                  "-p", 4, "--no-plot"], cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert (ROOT / "docs" / "fpr.csv").read_bytes() == committed
    rows = list(csv.DictReader(table.open()))
    assert [(r["target"], r["added"]) for r in rows] == [
        (t, a) for t in ("0.1", "0.01", "0.001") for a in ("1000", "2000", "3000", "4000")]
    for row in rows:
        measured, theory = float(row["measured"]), float(row["theory"])
        if theory > 0.005:                      # enough hits among 20,000 to compare
            assert 0.75 * theory < measured < 1.25 * theory, row
    assert [r["hashes"] for r in rows[::4]] == ["4", "7", "10"]
    assert [r["bits"] for r in rows[::4]] == ["9585", "19170", "28755"]


def test_fpr_chart_draws_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    png = tmp_path / "chart.png"
    # Under the sanitizer build, LeakSanitizer's exit-time scan of a process
    # that has loaded matplotlib now and then dies itself (SIGABRT, with no
    # report); this test is about the chart, so the child skips that scan.
    env = dict(os.environ)
    if env.get("SIEVRIN_SANITIZED") and "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    result = run([sys.executable, EXAMPLES / "fpr_chart.py", "-n", 1000, "-a", 2000,
                  "-p", 3, "--csv", tmp_path / "fpr.csv", "-o", png], env=env)
    assert result.returncode == 0, result.stderr
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_committed_chart_data_meets_the_targets():
    rows = list(csv.DictReader((ROOT / "docs" / "fpr.csv").open()))
    assert (ROOT / "docs" / "fpr.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "](docs/fpr.png)" in README.read_text()
    at_entries = [r for r in rows if r["added"] == "100000"]
    assert {r["target"] for r in at_entries} == {"0.1", "0.01", "0.001"}
    for row in at_entries:
        assert abs(float(row["measured"]) / float(row["theory"]) - 1) < 0.1, row


# --- the README -------------------------------------------------------------

def readme_blocks(language, doc=README):
    return re.findall(rf"^```{language}\n(.*?)^```$", doc.read_text(), re.S | re.M)


def printed_comments(code):
    """The `# ...` comments of the print() lines, up to any colon."""
    return [line.split("#", 1)[1].split(":")[0].strip()
            for line in code.splitlines() if line.startswith("print(") and "#" in line]


def test_readme_ctypes_example(tmp_path):
    [code] = [b for b in readme_blocks("python", NATIVE) if "ctypes.CDLL" in b]
    script = tmp_path / "native.py"
    script.write_text(code)
    result = run([sys.executable, script], cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == printed_comments(code) == [
        "0", "9585 1199 7", "0", "1", "0", "True", "BLOOM_VERSION"]


@pytest.mark.parametrize("index", range(len(readme_blocks("python"))))
def test_readme_python_blocks_run(tmp_path, index):
    """Every Python block of the README runs as a script, and prints what its
    comments say."""
    code = readme_blocks("python")[index]
    script = tmp_path / f"block{index}.py"
    script.write_text(code)
    result = run([sys.executable, script], cwd=tmp_path)
    assert result.returncode == 0, code + result.stderr
    expected = printed_comments(code)
    if expected:
        assert result.stdout.splitlines() == expected


def test_readme_c_example(tmp_path):
    if not (shutil.which("cc") and shutil.which("c++")):
        pytest.skip("no C and C++ compiler")
    probe = subprocess.run(["c++", "-fsyntax-only", "-x", "c++", "-"], capture_output=True,
                           input="#include <xxhash.h>\nstatic_assert(XXH_VERSION_NUMBER > 0);\n",
                           text=True)
    if probe.returncode != 0:
        pytest.skip("no xxHash header to build the core with (libxxhash-dev)")
    [code] = [b for b in readme_blocks("c", NATIVE) if "bloom_init" in b]
    [build] = [b for b in readme_blocks("sh", NATIVE) if "count.c" in b]
    (tmp_path / "count.c").write_text(code)
    for name in ("bloom.h", "bloom.cpp"):
        shutil.copy(ROOT / name, tmp_path / name)
    for command in build.strip().splitlines()[:-1]:
        step = run(["sh", "-c", command], cwd=tmp_path)
        assert step.returncode == 0, command + step.stderr
    result = run([tmp_path / "count"], cwd=tmp_path)
    assert result.returncode == 0
    lines = result.stdout.splitlines()
    assert lines[:2] == ["abc: 1", "xyz: 0"]
    assert re.fullmatch(r"bloom at 0x[0-9a-f]+", lines[2])
    assert lines[3:] == [" ->entries = 1000", " ->error = 0.010000", " ->bits = 9585",
                         " ->bits per elem = 9.585058", " ->bytes = 1199",
                         " ->hash functions = 7"]


def human(nbytes):
    for unit, size in (("MiB", 2**20), ("KiB", 2**10)):
        if nbytes >= size:
            return f"{nbytes / size:,.1f} {unit}"
    return f"{nbytes} B"


def test_readme_size_table_matches_the_module():
    section = README.read_text().split("## Sizing a filter", 1)[1].split("\n## ", 1)[0]
    rows = [line.strip("|").split("|") for line in section.splitlines()
            if re.match(r"\| [\d.]+ \|", line)]
    assert len(rows) >= 4
    for error, bpe, hashes, *sizes, most in (map(str.strip, row) for row in rows):
        rate = float(error)
        state = sievrin.Bloom(1000, rate).__reduce__()[1]
        assert (bpe, hashes) == (f"{state[5]:.2f}", str(state[4]))
        for entries, cell in zip((10_000, 1_000_000, 100_000_000), sizes):
            state = sievrin.Bloom(entries, rate).__reduce__()[1]
            assert cell == (human(state[3]) if state[7] else "not ready"), (error, entries)
        most = int(most.replace(",", ""))
        assert sievrin.Bloom(most, rate).__reduce__()[1][7] == 1
        assert sievrin.Bloom(most + 1, rate).__reduce__()[1][7] == 0


# --- the package ------------------------------------------------------------

def test_package_metadata():
    meta = importlib.metadata.metadata("sievrin")
    assert meta["Name"] == "sievrin"
    assert meta["Version"] == importlib.metadata.version("sievrin")
    assert meta["Summary"]
    assert meta["Requires-Python"]
    # The SPDX expression, which takes the place of a licence classifier,
    # and the licence file itself in the installed distribution.
    assert meta["License-Expression"] == "MIT"
    assert not [c for c in meta.get_all("Classifier") if c.startswith("License ::")]
    assert meta.get_all("License-File") == ["LICENSE"]
    shipped = [f for f in importlib.metadata.files("sievrin") or [] if f.name == "LICENSE"]
    assert shipped and shipped[0].read_text().startswith("MIT License"), shipped
    classifiers = meta.get_all("Classifier")
    assert "Typing :: Typed" in classifiers
    # The interpreters that the wheels are built for and tested on.
    versions = {c.rsplit(" ", 1)[1] for c in classifiers
                if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)}
    assert versions == {f"3.{minor}" for minor in range(8, 16)}
    assert meta["Requires-Python"] == ">=3.8"
    assert {"test", "bench", "plot"} <= set(meta.get_all("Provides-Extra"))
    # The README: a header from 3.10 on, the message body before.
    assert "sievrin" in (meta["Description"] or meta.get_payload())
    assert (ROOT / "LICENSE").read_text().startswith("MIT License")


def test_module_needs_no_xxhash_library():
    if not (shutil.which("readelf") and shutil.which("nm")):
        pytest.skip("no readelf or nm")
    dynamic = run(["readelf", "-d", sievrin.__file__]).stdout
    needed = re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic)
    assert needed and not [lib for lib in needed if "xxhash" in lib.lower()], needed
    undefined = run(["nm", "-D", "--undefined-only", sievrin.__file__]).stdout.split()
    assert not [s for s in undefined if s.upper().startswith("XXH")]
    # Importing the module maps no xxHash library into a fresh process.
    probe = run([sys.executable, "-c", "import sievrin; sievrin.Bloom(1000, 0.01).add('x'); "
                 "print(open('/proc/self/maps').read().lower().count('xxhash'))"],
                cwd="/")
    assert probe.returncode == 0 and probe.stdout == "0\n", probe.stdout + probe.stderr


def test_version_is_the_package_metadata_version():
    from importlib.metadata import PackageNotFoundError, version

    import sievrin_tools

    text = (ROOT / "pyproject.toml").read_text()
    declared = re.search(r'^version = "([^"]+)"$', text, re.M).group(1)
    assert sievrin.__version__ == sievrin_tools.__version__ == declared
    try:
        assert version("sievrin") == declared
    except PackageNotFoundError:            # a build tree on sys.path, not installed
        pass


def test_demo_refuses_sizes_it_cannot_use():
    for args, code, text in [(["-n", "999"], 2, b"at least 1000 entries"),
                             (["-e", "0"], 2, b"strictly between 0 and 1"),
                             (["-e", "1"], 2, b"strictly between 0 and 1"),
                             (["-n", "300000000", "-e", "0.01"], 1, b"cannot size a filter")]:
        result = subprocess.run([sys.executable, EXAMPLES / "demo.py", *args],
                                capture_output=True, timeout=120)
        assert result.returncode == code and text in result.stderr, (args, result)
        assert b"not initialized" not in result.stdout
