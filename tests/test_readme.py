"""The README, CONTRIBUTING.md and the notes in docs/ as they are read:
every Python block runs in a child interpreter, prints what its comments say
and passes mypy --strict, every shell block names commands and files that
exist, every block says its language, every link and anchor leads somewhere,
and the performance table is the benchmark's own."""
import importlib.util
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# An unpacked sdist holds the README but not the developer files (dev.sh,
# CONTRIBUTING.md, the benchmark's results) that the shell blocks name.
CLONE = (ROOT / ".git").exists()
NOT_A_CLONE = "not a clone: the sdist leaves the developer files out"
DOCS = {name: ROOT / name for name in ("README.md", "CONTRIBUTING.md")
        if name == "README.md" or (ROOT / name).exists()}
DOCS.update((f"docs/{path.name}", path) for path in sorted((ROOT / "docs").glob("*.md")))
LANGUAGES = {"python", "sh", "c", "text"}
# A fence, indented as the list item that holds it; the block is dedented.
FENCE = re.compile(r"^( *)```(\S*)\n(.*?)^\1```$", re.S | re.M)


def blocks(doc, language=None):
    found = []
    for indent, lang, body in FENCE.findall(DOCS[doc].read_text()):
        body = "".join(line[len(indent):] for line in body.splitlines(True))
        if language is None or lang == language:
            found.append((lang, body))
    return found


def cases(language):
    return [pytest.param(doc, i, id=f"{doc}-{i}")
            for doc in DOCS for i in range(len(blocks(doc, language)))]


def expected_lines(code):
    """The `# ...` comment of each unindented print() line, up to any colon:
    the line that print() writes."""
    return [line.split("#", 1)[1].split(":")[0].strip()
            for line in code.splitlines() if line.startswith("print(") and "#" in line]


def test_every_block_says_its_language():
    for doc in DOCS:
        langs = [lang for lang, _ in blocks(doc)]
        assert langs, doc
        assert set(langs) <= LANGUAGES, (doc, langs)


def test_python_blocks_pass_mypy_strict(tmp_path):
    """Every Python block, as a script of its own, against the installed
    stubs (no MYPYPATH). A block that shows an error on purpose marks the
    line with `# type: ignore[code]`, which --strict reports if unneeded."""
    from test_package import mypy
    names = {}
    for doc in DOCS:
        for index, (_, code) in enumerate(blocks(doc, "python")):
            name = re.sub(r"\W", "_", f"{doc[:-3]}_{index}") + ".py"
            (tmp_path / name).write_text(code)
            names[name] = code
    assert len(names) > 10
    result = mypy(tmp_path, "--strict", *names)
    failed = sorted({line.split(":", 1)[0] for line in result.stdout.splitlines()
                     if ": error:" in line})
    assert result.returncode == 0 and not failed, "\n\n".join(
        [result.stdout] + [f"{name}:\n{names.get(name, '')}" for name in failed])


@pytest.mark.parametrize("doc, index", cases("python"))
def test_python_block_runs(tmp_path, doc, index):
    _, code = blocks(doc, "python")[index]
    script = tmp_path / "block.py"
    script.write_text(code)
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, code + result.stderr
    expected = expected_lines(code)
    if expected:
        assert result.stdout.splitlines() == expected, code


# --- shell blocks ---------------------------------------------------------

def dev_sh_commands():
    """The subcommands that dev.sh's usage line offers."""
    [usage] = re.findall(r"usage: bash dev\.sh (.*?)\"", (ROOT / "dev.sh").read_text())
    return {part.split()[0] for part in usage.split("|")}


def shell_commands(script):
    """Each command of a shell block as a word list: continuation lines
    joined, comments and leading VAR=value assignments dropped."""
    for line in script.replace("\\\n", " ").splitlines():
        words = shlex.split(line, comments=True)
        while words and re.match(r"^[A-Z_]+=", words[0]):
            words.pop(0)
        if words:
            yield words


# Paths in the tree that a block may name; anything under them must exist.
TREE = ("examples/", "tools/", "bench/", "tests/", "docs/", ".ci/")
PROGRAMS = {"bash", "python3", "pip", "apt-get", "cc", "c++"}
# Python modules that a block runs with -m: pip, and what the test extra brings.
MODULES = {"pip", "mypy"}


def check_command(words, made):
    program, args = words[0], words[1:]
    if program.startswith("./"):
        assert program[2:] in made, f"{program} is not built earlier in the block"
    elif re.fullmatch(r"\.venv[\w-]*/bin/(python|pip|mypy)", program):
        pass                      # an environment that dev.sh makes
    else:
        assert program in PROGRAMS, f"unknown program {program}"
    if program == "bash":
        script = ROOT / args[0]
        assert script.is_file(), args[0]
        if args[0] == "dev.sh":
            assert args[1] in dev_sh_commands(), f"dev.sh has no command {args[1]}"
            if args[1] == "bench":
                options = (ROOT / "bench" / "bench.py").read_text()
                for option in (a for a in args[2:] if a.startswith("--")):
                    assert f'"{option}"' in options, f"bench.py has no {option}"
    if "-m" in args:
        module = args[args.index("-m") + 1]
        assert module in MODULES and importlib.util.find_spec(module), module
    for arg in args:
        if arg.startswith(TREE) and not any(c in arg for c in "*$"):
            assert (ROOT / arg).exists(), f"{arg} is not in the tree"
    if "-o" in args:
        made.add(args[args.index("-o") + 1])


@pytest.mark.parametrize("doc, index", cases("sh"))
def test_shell_block_names_what_exists(doc, index):
    if not CLONE:
        pytest.skip(NOT_A_CLONE)
    _, script = blocks(doc, "sh")[index]
    made = set()
    commands = list(shell_commands(script))
    assert commands, script
    for words in commands:
        check_command(words, made)


def test_readme_starts_with_the_two_setup_commands():
    first = DOCS["README.md"].read_text().split("\n## ", 1)[0]
    assert "```sh\nbash dev.sh demo\nbash dev.sh test\n```" in first


def test_readme_gets_a_user_going_in_its_first_150_lines():
    """Install, a first filter, the bulk calls, files, the sharded filter and
    the cluster and Arrow pointers come before line 150; the reference
    (state tuple, native interface, benchmark tables) lives in docs/."""
    text = DOCS["README.md"].read_text()
    first = "\n".join(text.splitlines()[:150])
    for needed in ("## Installing", "pip install", "sievrin.Bloom(", "tools.update(",
                   "tools.check_many(", "tools.save(", "tools.load(", "ShardedBloom(",
                   "examples/dask_build.py", "examples/spark_filter.py",
                   "](#arrow-columns-and-threads)",
                   "](#sharing-one-filter-between-processes-mapped-files)"):
        assert needed in first, needed
    for moved in ("__reduce__()", "_populate(", "bloom_init(", "| sievrin / floor |"):
        assert moved not in text, moved


def test_performance_table_is_the_benchmarks():
    """docs/benchmark.md shows the "ns per call" table of the last benchmark
    run, whole, so that a new run can't leave old figures behind."""
    section = DOCS["docs/benchmark.md"].read_text().split("\n## Performance", 1)[1]
    section = section.split("\n## ", 1)[0]
    table = "\n".join(line for line in section.splitlines() if line.startswith("|"))
    assert table.count("\n") > 2
    if not CLONE:
        pytest.skip(NOT_A_CLONE)
    results = (ROOT / "bench" / "results" / "results.md").read_text()
    assert table in results
    assert "](../bench/results/ns_per_call.png)" in section
    assert (ROOT / "bench" / "results" / "ns_per_call.png").read_bytes()[:4] == b"\x89PNG"


def anchors(path):
    """The anchors of a markdown file's headings, as GitHub makes them."""
    return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
            for heading in re.findall(r"^#+ (.*)$", path.read_text(), re.M)}


def test_linked_documents_exist():
    if not CLONE:
        pytest.skip(NOT_A_CLONE)
    for doc, path in DOCS.items():
        for target, anchor in re.findall(r"\]\(([^)#:]*)(?:#([^)]*))?\)", path.read_text()):
            linked = (path.parent / target).resolve() if target else path
            assert linked.exists(), (doc, target)
            if anchor:
                assert anchor in anchors(linked), (doc, target, anchor)
