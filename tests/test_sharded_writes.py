"""What a sharded filter's writers (dumps, save, pickling) write, its
readers (loads, load, unpickling) read back equal; a filter whose shards
were sized anew so that no reader would take it is refused by every writer
before anything is written.  And the messages that say which shard differs
from which, and in what."""
import os
import pickle
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import sievrin
import sievrin_tools as tools
from conftest import state

Bloom = sievrin.Bloom
ShardedBloom = tools.ShardedBloom

SHARDS, ENTRIES, ERROR = 3, 4000, 0.01
SHARE = 1334   # ceil(4000 / 3)


def snapshot(f):
    return (type(f), f.entries, f.error, [state(s) for s in f.shards])


def writers(f, path):
    """Each writer's bytes, or the ValueError it raised."""
    out = {}
    for name, write in (("dumps", lambda: tools.dumps(f)),
                        ("pickle", lambda: pickle.dumps(f, 4)),
                        ("save", lambda: tools.save(f, path))):
        try:
            out[name] = write()
        except ValueError as e:
            out[name] = e
    return out


values = st.lists(st.one_of(st.text(max_size=6), st.binary(max_size=6)),
                  max_size=40)
sizes = st.one_of(
    st.just((SHARE, ERROR)),                            # its own sizes again
    st.tuples(st.integers(1000, 3000), st.sampled_from([0.01, 0.02, 0.5])),
    st.just((SHARE, 0.02)),                             # same entries, other error
    st.just((SHARE + 1, ERROR)),                        # other entries, close sizes
    st.just((10, ERROR)),                               # not ready
)
operations = st.lists(st.one_of(
    st.tuples(st.just("add"), values),
    st.tuples(st.just("update"), values),
    st.tuples(st.just("init"), st.integers(0, SHARDS - 1), sizes),
    st.tuples(st.just("populate"), st.integers(0, SHARDS - 1), sizes),
    st.tuples(st.just("union_update"), values),
), max_size=8)


@settings(deadline=None, max_examples=200,
          suppress_health_check=[HealthCheck.too_slow])
@given(operations)
def test_every_writer_refuses_or_every_reader_reads_back_equal(ops):
    f = ShardedBloom(ENTRIES, ERROR, shards=SHARDS)
    for op in ops:
        if op[0] == "add":
            for v in op[1]:
                try:
                    f.add(v)
                except ValueError:
                    pass        # its shard is not ready
        elif op[0] == "update":
            try:
                tools.update(f, op[1])
            except ValueError:
                pass
        elif op[0] == "init":
            f.shards[op[1]].__init__(*op[2])
        elif op[0] == "populate":
            # The state of a filter of those sizes, holding a value or two.
            other = Bloom(*op[2])
            if tools.is_ready(other):
                other.add("x")
            f.shards[op[1]]._populate(*state(other))
        else:
            g = ShardedBloom(ENTRIES, ERROR, shards=SHARDS)
            tools.update(g, op[1])
            try:
                tools.union_update(f, g)
            except ValueError:
                pass
    before = snapshot(f)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "f.svf")
        with open(path, "wb") as old:
            old.write(b"the old file")
        out = writers(f, path)
        refused = [n for n, r in out.items() if isinstance(r, ValueError)]
        if refused:
            assert sorted(refused) == ["dumps", "pickle", "save"], out
            assert all("nothing is written" in str(r) for r in out.values())
            with open(path, "rb") as old:
                assert old.read() == b"the old file"
            assert os.listdir(tmp) == ["f.svf"]
        else:
            data = out["dumps"]
            for back in (tools.loads(data), tools.load(path),
                         pickle.loads(out["pickle"])):
                assert snapshot(back) == before
                assert tools.dumps(back) == data
    assert snapshot(f) == before


def test_a_shard_sized_anew_is_refused_by_the_writers():
    f = ShardedBloom(ENTRIES, ERROR, shards=SHARDS)
    f.add("kept")
    f.shards[1].__init__(3000, ERROR)
    with tempfile.TemporaryDirectory() as tmp:
        out = writers(f, os.path.join(tmp, "f.svf"))
        assert os.listdir(tmp) == []   # nothing written, no temporary left
    for name, func in (("dumps", "dumps"), ("pickle", "__reduce__"),
                       ("save", "save")):
        assert isinstance(out[name], ValueError)
        assert str(out[name]).startswith(
            f"{func}() shard 1 differs from shard 0 in entries: 3000, not "
            f"{SHARE}: the shards no longer make the filter this "
            "ShardedBloom was sized as")
    # Sized again as it was, the shard is written and read (empty) again.
    f.shards[1].__init__(SHARE, ERROR)
    assert snapshot(tools.loads(tools.dumps(f))) == snapshot(f)


def test_every_shard_sized_anew_alike_is_refused_too():
    f = ShardedBloom(ENTRIES, ERROR, shards=SHARDS)
    for s in f.shards:
        s.__init__(2000, ERROR)
    with pytest.raises(ValueError, match=r"dumps\(\) shards of 2000 entries at "
                                         "error 0.01 do not make a filter of "
                                         "4000 entries in 3 shards"):
        tools.dumps(f)


def test_a_shard_not_ready_is_refused_by_the_writers():
    f = ShardedBloom(ENTRIES, ERROR, shards=SHARDS)
    f.shards[2].__init__(10, ERROR)
    with pytest.raises(ValueError, match=r"dumps\(\) shard 2 is a filter that "
                                         "is not ready"):
        tools.dumps(f)
    with pytest.raises(ValueError, match="shard 2 is a filter that is not ready"):
        pickle.dumps(f)


# --- what differs --------------------------------------------------------------

def resized(shard, entries):
    f = ShardedBloom(ENTRIES, ERROR, shards=SHARDS)
    f.shards[shard].__init__(entries, ERROR)
    return f


@pytest.mark.parametrize("make_other, words", [
    (lambda: ShardedBloom(ENTRIES, ERROR, shards=4),
     "argument 2 is not sized as argument 1: it has 4 shards, not 3"),
    (lambda: ShardedBloom(ENTRIES + 1, ERROR, shards=3),
     "argument 2 is not sized as argument 1: it is sized for 4001 entries, "
     "not 4000"),
    (lambda: ShardedBloom(ENTRIES, 0.02, shards=3),
     "argument 2 is not sized as argument 1: its error is 0.02, not 0.01"),
    (lambda: resized(2, 2000),
     "shard 2 of argument 2 differs from shard 2 of argument 1 in entries: "
     "2000, not 1334"),
    (lambda: resized(0, 10), r"argument 2 has a shard \(0\) that is not ready"),
])
def test_a_shard_mismatch_says_what_differs(make_other, words):
    f = ShardedBloom(ENTRIES, ERROR, shards=SHARDS)
    for call in (tools.union, tools.intersection, tools.union_update):
        with pytest.raises(ValueError, match=words):
            call(f, make_other())
    assert "argument 2 differs from argument 1" not in words


def test_filters_still_name_the_argument_that_differs():
    with pytest.raises(ValueError, match=r"union\(\) argument 2 differs from "
                                         "argument 1 in entries: 2000, not 1000"):
        tools.union(Bloom(1000, 0.01), Bloom(2000, 0.01))
