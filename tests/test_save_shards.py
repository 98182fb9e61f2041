"""save_shards: a sharded filter's file written from its shards given one at
a time (the way a cluster's merged shards reach the one process that writes
the file), which must be the file that save writes of the same
ShardedBloom, byte for byte; shards that do not make that filter refused,
naming the shard, with the old file whole; and a kill part-way leaves the
old file whole too."""
import os
import re
import signal
import subprocess
import sys
import textwrap

import pytest

import sievrin
import sievrin_tools as tools
from test_saves import leftovers, shim  # noqa: F401  (shim is a fixture)
from test_tools import filled

ENTRIES, ERROR, SHARDS = 40_000, 0.01, 4


def sharded(values, entries=ENTRIES, error=ERROR, shards=SHARDS):
    f = tools.ShardedBloom(entries, error, shards)
    tools.update(f, values)
    return f


@pytest.fixture
def made(tmp_path):
    """A filled ShardedBloom, the file save writes of it, and a target that
    holds another filter."""
    f = sharded([f"v{i}" for i in range(3000)])
    tools.save(f, tmp_path / "saved.svf")
    target = tmp_path / "target.svf"
    tools.save(filled(["old"]), target)
    return f, (tmp_path / "saved.svf").read_bytes(), target


FORMS = {
    "Bloom objects": lambda f, path: list(f.shards),
    "a generator": lambda f, path: (s for s in f.shards),
    "their files' bytes": lambda f, path: [tools.dumps(s) for s in f.shards],
    "bytearrays and memoryviews": lambda f, path: [
        (bytearray if i % 2 else memoryview)(tools.dumps(s))
        for i, s in enumerate(f.shards)],
    "(index, shard) pairs": lambda f, path: [
        (i, tools.dumps(s) if i % 2 else s) for i, s in enumerate(f.shards)],
    "mapped shards": lambda f, path: list(tools.open_mapped(path).shards),
}


@pytest.mark.parametrize("form", FORMS)
def test_the_file_is_the_one_save_writes(form, made, tmp_path):
    f, saved, target = made
    tools.save_shards(FORMS[form](f, tmp_path / "saved.svf"), target,
                      f.entries, f.error, len(f.shards))
    assert target.read_bytes() == saved
    assert leftovers(tmp_path, "saved.svf", "target.svf") == []
    got = tools.load(target, kind=tools.ShardedBloom)
    assert all(got.check(f"v{i}") for i in range(3000))


def test_one_shard_and_many(tmp_path):
    """From one shard to many, and shards below the smallest ready filter
    (whose entries then say that filter's)."""
    for entries, n in ((1000, 1), (37_000, 37), (100, 3)):
        f = sharded([str(i) for i in range(500)], entries=entries, shards=n)
        tools.save_shards(iter(f.shards), tmp_path / "x", f.entries, f.error, n)
        assert (tmp_path / "x").read_bytes() == tools.dumps(f)


def damaged(f):
    data = bytearray(tools.dumps(f.shards[2]))
    data[100] ^= 1
    return bytes(data)


def other_sizing(f):
    return list(f.shards[:3]) + [sharded([], entries=ENTRIES + 40).shards[0]]


# What is given (f's shards changed somehow) and count, with the error and
# the words that must name the fault.
REFUSED = [
    ("too few", lambda f: f.shards[:3], SHARDS, ValueError, "was given 3 shards, not 4"),
    ("too many", lambda f: f.shards + f.shards[:1], SHARDS, ValueError,
     "more than 4 shards"),
    ("count that is not the filter's", lambda f: f.shards[:2], 2, ValueError,
     "shard 0 of 10000 entries .* 2 shards \\(each of 20000 entries\\)"),
    ("out of order", lambda f: [(1, f.shards[1]), (0, f.shards[0])], SHARDS,
     ValueError, "shard 1 where shard 0 comes"),
    ("an index skipped", lambda f: [(0, f.shards[0]), (2, f.shards[2])], SHARDS,
     ValueError, "shard 2 where shard 1 comes"),
    ("another filter's shard", other_sizing, SHARDS, ValueError,
     "shard 3 differs from shard 0 in its entries"),
    ("another error rate", lambda f: list(f.shards[:1]) +
     [sievrin.Bloom(10_000, 0.02)] * 3, SHARDS, ValueError,
     "shard 1 differs from shard 0 in its error"),
    ("a shard not ready", lambda f: list(f.shards[:1]) + [sievrin.Bloom(0, 0.01)] * 3,
     SHARDS, ValueError, "shard 1 is not ready"),
    ("damaged bytes", lambda f: list(f.shards[:2]) + [damaged(f), f.shards[3]],
     SHARDS, ValueError, "shard 2: .*damaged"),
    ("a whole sharded file", lambda f: [tools.dumps(f)], 1, ValueError,
     "shard 0 holds a sharded filter's file"),
    ("not a shard", lambda f: [f.shards[0], 7], SHARDS, TypeError,
     "shard 1 must be sievrin.Bloom or the bytes of its file, not int"),
    ("no count", lambda f: f.shards, 0, ValueError, "count must be 1 to 1024, not 0"),
]


@pytest.mark.parametrize("case", REFUSED, ids=[c[0] for c in REFUSED])
def test_shards_that_do_not_make_the_filter_are_refused(case, made, tmp_path):
    _, given, count, error, words = case
    f, _, target = made
    before = target.read_bytes()
    with pytest.raises(error) as e:
        tools.save_shards(given(f), target, f.entries, f.error, count)
    assert str(e.value).startswith("save_shards() ") and re.search(words, str(e.value))
    assert target.read_bytes() == before
    assert leftovers(tmp_path, "saved.svf", "target.svf") == []


def test_an_iterator_that_raises_leaves_the_old_file(made, tmp_path):
    f, _, target = made
    before = target.read_bytes()

    def shards():
        yield f.shards[0]
        yield f.shards[1]
        raise KeyError("lost a task")

    with pytest.raises(KeyError, match="lost a task"):
        tools.save_shards(shards(), target, f.entries, f.error, SHARDS)
    assert target.read_bytes() == before
    assert leftovers(tmp_path, "saved.svf", "target.svf") == []


def test_what_runs_between_shards_cannot_change_one_being_written(made, tmp_path):
    """An index's __index__ runs before its shard is read: the shard it
    resizes is refused for what it became."""
    f, _, target = made
    before = target.read_bytes()
    victim = tools.ShardedBloom(ENTRIES, ERROR, SHARDS).shards[1]

    class Index:
        def __index__(self):
            victim.__init__(20_000, 0.01)
            return 1

    with pytest.raises(ValueError, match="shard 1 differs from shard 0 in its entries"):
        tools.save_shards([(0, f.shards[0]), (Index(), victim)], target,
                          f.entries, f.error, SHARDS)
    assert target.read_bytes() == before


def test_a_target_that_is_no_regular_file_is_refused(made, tmp_path):
    f, _, _ = made
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(ValueError, match="writes a regular file"):
        tools.save_shards(f.shards, fifo, f.entries, f.error, SHARDS)


@pytest.mark.parametrize("way", ["unnamed", "named"])
def test_a_kill_part_way_leaves_the_old_file_whole(way, shim, tmp_path):  # noqa: F811
    """The child writes half of the shards and waits in its iterator, which
    says so; it is killed there.  The old file loads as it was; an unnamed
    new file leaves nothing, a named one only its temporary file."""
    target = tmp_path / "f.svf"
    tools.save(filled(["old"]), target)
    before = target.read_bytes()
    code = textwrap.dedent(f"""
        import sys, time, sievrin_tools as tools
        f = tools.ShardedBloom(2_000_000, 0.01, 8)
        f.add("new")
        def shards():
            for i, s in enumerate(f.shards):
                if i == 4:
                    print("half", flush=True)
                    time.sleep(600)
                yield s
        tools.save_shards(shards(), {str(target)!r}, f.entries, f.error, 8)
    """)
    env = dict(os.environ, LD_PRELOAD=":".join(
        filter(None, [os.environ.get("LD_PRELOAD"), str(shim)])),
        SHIM_LOG=str(tmp_path / "log"))
    if way == "named":
        env["SHIM_NO_TMPFILE"] = "1"
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            text=True, env=env)
    try:
        assert proc.stdout.readline() == "half\n"
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    assert target.read_bytes() == before
    assert tools.load(target).check("old")
    log = (tmp_path / "log").read_text().splitlines()
    assert log[-1].split()[0] == way, log
    left = leftovers(tmp_path, "f.svf", "log")
    if way == "unnamed":
        assert left == []
    else:
        assert len(left) == 1 and re.fullmatch(r"\.sievrin-[0-9a-f]{8}\.tmp", left[0])


def test_a_mapped_shard_is_written_only_open_and_undamaged(made, tmp_path):
    """Shards of a mapping opened without verify are hashed before they are
    written, so a damaged file is never written out with new checksums;
    a closed mapping's shards are refused."""
    f, saved, target = made
    before = target.read_bytes()
    damaged_file = tmp_path / "damaged.svf"
    data = bytearray(saved)
    data[-10] ^= 1                      # in the last shard's array
    damaged_file.write_bytes(bytes(data))
    mapped = tools.open_mapped(damaged_file, verify=False)
    with pytest.raises(ValueError, match="damaged"):
        tools.save_shards(mapped.shards, target, f.entries, f.error, SHARDS)
    mapped.close()
    with pytest.raises(ValueError, match="closed"):
        tools.save_shards(mapped.shards, target, f.entries, f.error, SHARDS)
    assert target.read_bytes() == before
    assert leftovers(tmp_path, "saved.svf", "target.svf", "damaged.svf") == []
