"""The bulk calls of sievrin_tools over Arrow columns: every string and
binary type, sliced and chunked, with nulls, against the loop of Bloom.add
and Bloom.check over the column's to_pylist(); malformed arrays refused
before anything is probed; the ArrowMask that check_many answers other
producers' columns with, as pyarrow takes it."""
import array
import ctypes
import fcntl
import gc
import re
import struct

import pytest

import sievrin
import sievrin_tools as tools
from conftest import run_ok, state

pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed")

Bloom = sievrin.Bloom
ShardedBloom = tools.ShardedBloom

TEXT_TYPES = [pa.string(), pa.large_string(), pa.string_view()]
BINARY_TYPES = [pa.binary(), pa.large_binary(), pa.binary_view()]
ALL_TYPES = TEXT_TYPES + BINARY_TYPES


def words(n, seed=0):
    """Values of 0 to 40 characters, some not ASCII, every seventh null:
    views of 12 bytes or less are held inline, longer ones in a buffer."""
    out = []
    for i in range(n):
        if i % 7 == 3:
            out.append(None)
        else:
            out.append(("k" + "é" * (i % 3) + str(i * 7919 + seed)) * (i % 5)
                       + ("漢" if i % 11 == 0 else ""))
    return out


def column(values, typ):
    if typ in BINARY_TYPES:
        values = [None if v is None else v.encode() for v in values]
    return pa.array(values, typ)


def filters():
    return [Bloom(1000, 0.01), Bloom(1_000_000, 0.01),
            ShardedBloom(100_000, 0.01, 5)]


def bits(f):
    if isinstance(f, ShardedBloom):
        return [state(s) for s in f.shards]
    return state(f)


def loop_add(f, col):
    for v in col.to_pylist():
        if v is not None:
            f.add(v)


def loop_check(f, col):
    return [None if v is None else f.check(v) for v in col.to_pylist()]


def sources(values, typ):
    """The same values as an array, a slice of a longer one (offset not
    0), and chunked arrays with empty chunks."""
    whole = column(["pad"] * 5 + values + ["tail"] * 3, typ)
    arr = column(values, typ)
    third = len(values) // 3
    empty = column([], typ)
    return {
        "array": arr,
        "slice": whole.slice(5, len(values)),
        "chunked": pa.chunked_array([empty, arr[:third], empty,
                                     arr[third:].slice(0, len(values) - third),
                                     empty], typ),
        "empty": pa.chunked_array([], typ),
    }


@pytest.mark.parametrize("typ", ALL_TYPES, ids=str)
def test_same_as_loop(typ):
    values = words(2000)
    for name, col in sources(values, typ).items():
        for f, g in zip(filters(), filters()):
            assert tools.update(f, col) is None
            loop_add(g, col)
            assert bits(f) == bits(g), name
        # Half of the values added, then checked: both answers seen.
        probe = Bloom(1_000_000, 0.01)
        half = column(values[::2], typ)
        tools.update(probe, half)
        expected = loop_check(probe, col)
        mask = tools.check_many(probe, col)
        assert len(mask) == len(col)
        assert pa.array(mask).to_pylist() == expected, name
        assert tools.count_present(probe, col) == expected.count(True)
        sharded = ShardedBloom(100_000, 0.01, 5)
        tools.update(sharded, half)
        expected = loop_check(sharded, col)
        assert pa.array(tools.check_many(sharded, col)).to_pylist() == expected
        assert tools.count_present(sharded, col) == expected.count(True)


def test_long_run_across_spans():
    """More values than one span between looks at signals, in one chunk."""
    values = [f"key-{i:020d}" for i in range(200_000)]
    col = pa.array(values, pa.string())
    for f, g in zip(filters(), filters()):
        tools.update(f, col)
        for v in values:
            g.add(v)
        assert bits(f) == bits(g)
        assert tools.count_present(f, col) == len(values)


def test_text_and_bytes_are_one_value():
    values = words(300)
    f = Bloom(10_000, 0.01)
    tools.update(f, column(values, pa.string()))
    g = Bloom(10_000, 0.01)
    tools.update(g, column(values, pa.binary_view()))
    assert state(f) == state(g)


# --- the mask --------------------------------------------------------------

class Plain:
    """An Arrow column from a producer that check_many has no kind for:
    its answers are an ArrowMask."""

    def __init__(self, column):
        self.column = column

    def __arrow_c_array__(self, requested_schema=None):
        return self.column.__arrow_c_array__(requested_schema)


def test_mask_is_arrow_boolean_array():
    f = Bloom(1000, 0.01)
    f.add("a")
    col = Plain(pa.array(["a", None, "b", "a"]))
    mask = tools.check_many(f, col)
    assert type(mask) is tools.ArrowMask
    arr = pa.array(mask)
    assert arr.type == pa.bool_()
    assert arr.to_pylist() == [True, None, False, True]
    assert arr.null_count == 1
    # Taken without a copy: two imports read the same buffers.
    again = pa.array(mask)
    assert arr.buffers()[1].address == again.buffers()[1].address
    assert pa.array(tools.check_many(f, Plain(pa.array(["a"])))).buffers()[0] is None
    # The imported array keeps the bits after the mask is gone.
    del mask, again
    gc.collect()
    assert arr.to_pylist() == [True, None, False, True]
    assert repr(tools.check_many(f, col)) == \
        "<sievrin_tools.ArrowMask of 4 values, 1 null>"
    with pytest.raises(TypeError):
        tools.ArrowMask()


def test_table_filter():
    f = Bloom(10_000, 0.01)
    tools.update(f, pa.array(["x", "z"]))
    table = pa.table({"k": ["x", "y", None, "z"], "n": [1, 2, 3, 4]})
    mask = tools.check_many(f, table["k"])
    # A null answer drops the row, as Arrow's filter drops it.
    assert table.filter(pa.array(mask)).column("n").to_pylist() == [1, 4]


def test_polars():
    pl = pytest.importorskip("polars", reason="polars is not installed")
    f = Bloom(10_000, 0.01)
    df = pl.DataFrame({"k": ["x", "y", None, "z"], "n": [1, 2, 3, 4]})
    tools.update(f, df["k"].filter(df["n"] != 2))
    g = Bloom(10_000, 0.01)
    for v in ["x", "z"]:
        g.add(v)
    assert state(f) == state(g)
    mask = tools.check_many(f, df["k"])
    series = pl.Series(mask)
    assert series.to_list() == [True, False, None, True]
    assert df.filter(series)["n"].to_list() == [1, 4]
    assert tools.count_present(f, df["k"]) == 2
    # A column of many chunks.
    big = pl.concat([pl.Series(["a", "b"]), pl.Series(["c", None])],
                    rechunk=False)
    h = Bloom(10_000, 0.01)
    tools.update(h, big)
    assert tools.count_present(h, big) == 3


def test_duckdb_column():
    duckdb = pytest.importorskip("duckdb", reason="duckdb is not installed")
    con = duckdb.connect()
    rel = con.sql("SELECT 'k' || i::VARCHAR AS k FROM range(5000) t(i)")
    col = getattr(rel, "to_arrow_table", rel.arrow)()["k"]
    f = Bloom(100_000, 0.01)
    tools.update(f, col)
    g = Bloom(100_000, 0.01)
    loop_add(g, col)
    assert state(f) == state(g)


def test_nanoarrow():
    na = pytest.importorskip("nanoarrow", reason="nanoarrow is not installed")
    f = Bloom(1000, 0.01)
    tools.update(f, na.c_array(["a", "bc", None], na.string()))
    g = Bloom(1000, 0.01)
    g.add("a")
    g.add("bc")
    assert state(f) == state(g)


# --- what is refused -------------------------------------------------------

@pytest.mark.parametrize("col, words", [
    (pa.array([1.5]), "not double"),
    (pa.array([["a"]]), "not list"),
    (pa.array([{"k": 1.5}]), "is a frame of columns 'k'"),
], ids=["double", "list", "struct"])
def test_other_types_refused(col, words):
    f = Bloom(1000, 0.01)
    before = state(f)
    for call in (tools.update, tools.check_many, tools.count_present):
        with pytest.raises(TypeError, match=re.escape(words)):
            call(f, col)
    assert state(f) == before


def offsets_array(typ, offsets, data, length=None, offset=0, after=None):
    """An array of the offsets given; with `after`, offsets written into its
    buffer once pyarrow has made (and checked) the array."""
    width = "q" if typ in (pa.large_string(), pa.large_binary()) else "i"
    held = bytearray(array.array(width, offsets).tobytes())
    arr = pa.Array.from_buffers(
        typ, len(offsets) - 1 if length is None else length,
        [None, pa.py_buffer(held), pa.py_buffer(data)], offset=offset)
    if after is not None:
        held[:] = array.array(width, after).tobytes()
    return arr


def views_array(typ, values, view_at, view):
    """A valid view array of the values, then view number view_at written
    over (pyarrow checks what it makes; this is what an exporter could
    hand over)."""
    arr = pa.array(values, typ)
    address = arr.buffers()[1].address + 16 * view_at
    ctypes.memmove(address, view, 16)
    return arr


def view(length, prefix=b"", buffer=0, at=0):
    if length <= 12:
        return struct.pack("<i12s", length, prefix)
    return struct.pack("<i4sii", length, prefix[:4], buffer, at)


MALFORMED = [
    ("offsets going back", lambda: offsets_array(pa.string(), [0, 3, 2, 4],
                                                b"abcd")),
    ("offset below 0", lambda: offsets_array(pa.large_binary(), [0, 2],
                                            b"abcd", after=[-1, 2])),
    ("offset below 0", lambda: offsets_array(pa.string(), [0, 2, 2],
                                            b"abcd", after=[-4, -2, 2])),
    ("offsets going back", lambda: offsets_array(pa.large_string(),
                                                [0, 1, 2, 5, 4, 4],
                                                b"abcdef", length=3,
                                                offset=2)),
    ("buffer that is not there", lambda: views_array(
        pa.binary_view(), [b"a", b"x" * 20], 1, view(20, b"xxxx", 1, 0))),
    ("past the end", lambda: views_array(
        pa.string_view(), ["x" * 20], 0, view(20, b"xxxx", 0, 30))),
    ("past the end", lambda: views_array(
        pa.string_view(), ["x" * 20], 0, view(20, b"xxxx", 0, -1))),
    ("negative length", lambda: views_array(
        pa.binary_view(), [b"ab", b"cd"], 1, view(-3))),
]


@pytest.mark.parametrize("what, make", MALFORMED,
                         ids=[m[0] for m in MALFORMED])
def test_malformed_refused_before_probing(what, make):
    col = make()
    for f in filters():
        before = bits(f)
        for call in (tools.update, tools.check_many, tools.count_present):
            with pytest.raises(ValueError, match=what):
                call(f, col)
        assert bits(f) == before


def test_malformed_chunk_of_a_stream():
    """A stream's chunks are checked one at a time, each before any of its
    values is probed: the chunks before a malformed one are added."""
    good = pa.array(["a", "b"])
    bad = offsets_array(pa.string(), [0, 3, 2], b"abc")
    f = Bloom(1000, 0.01)
    with pytest.raises(ValueError, match="offsets going back"):
        tools.update(f, pa.chunked_array([good, bad]))
    g = Bloom(1000, 0.01)
    tools.update(g, good)
    assert state(f) == state(g)


class Exporter:
    """A column handed over through capsules this test picks."""

    def __init__(self, array=None, stream=None):
        self.array = array
        self.stream = stream

    def __arrow_c_array__(self, requested_schema=None):
        return self.array()

    def __arrow_c_stream__(self, requested_schema=None):
        return self.stream()


def test_capsules_checked():
    arr = pa.array(["a", "b"])
    f = Bloom(1000, 0.01)
    for exporter in [Exporter(stream=lambda: 42),
                     Exporter(stream=lambda: arr.__arrow_c_array__()[1]),
                     Exporter(array=lambda: (1, 2)),
                     Exporter(array=lambda: arr.__arrow_c_array__()[::-1])]:
        if exporter.stream is None:
            del Exporter.__arrow_c_stream__
        try:
            with pytest.raises(ValueError):
                tools.update(f, exporter)
        finally:
            Exporter.__arrow_c_stream__ = \
                lambda self, requested_schema=None: self.stream()
    with pytest.raises(ZeroDivisionError):
        tools.update(f, Exporter(stream=lambda: 1 / 0))
    assert state(f) == state(Bloom(1000, 0.01))
    # A stream is asked for first.
    tools.update(f, Exporter(array=lambda: 1 / 0,
                             stream=pa.chunked_array([arr]).__arrow_c_stream__))
    assert tools.count_present(f, arr) == 2


def test_released_once():
    """Each chunk is released when its values are done: the exporter's
    memory is all given back after the call."""
    gc.collect()
    start = pa.total_allocated_bytes()
    col = pa.chunked_array([pa.array([f"v{i}" * 20 for i in range(5000)])
                            for _ in range(4)])
    f = Bloom(100_000, 0.01)
    tools.update(f, col)
    tools.check_many(f, col)
    with pytest.raises(TypeError):
        tools.update(f, pa.array([float(i) for i in range(10000)]))
    del col
    gc.collect()
    assert pa.total_allocated_bytes() <= start


def test_lists_still_lists():
    """A list of pyarrow scalars is the list path, not Arrow input."""
    f = Bloom(1000, 0.01)
    assert tools.check_many(f, ["a", b"b"]) == [False, False]


LONG_VALUE = """
import pyarrow as pa, sievrin, sievrin_tools as tools
big = (1 << 31) + 1
# The long value's bytes are never read: untouched pages stay unmapped.
data = pa.allocate_buffer(big + 8)
offsets = pa.array([0, 1, 2, 2 + big, 2 + big + 1], pa.int64()).buffers()[1]
validity = {validity}
col = pa.Array.from_buffers(pa.large_binary(), 4, [validity, offsets, data])
before = [v.as_py() for v in (col[0], col[1])]
f = sievrin.Bloom(1000, 0.01)
g = sievrin.Bloom(1000, 0.01)
for v in before:
    g.add(v)
if validity is None:
    try:
        tools.update(f, col)
    except OverflowError as e:
        assert "longer than 2147483647 bytes (values item 2)" in str(e), e
    else:
        raise AssertionError("no OverflowError")
    assert f.__reduce__() == g.__reduce__()
    for call in (tools.check_many, tools.count_present):
        try:
            call(f, col)
        except OverflowError:
            pass
        else:
            raise AssertionError("no OverflowError")
else:
    # A null value's length is not looked at.
    g.add(col[3].as_py())
    tools.update(f, col)
    assert f.__reduce__() == g.__reduce__()
    assert pa.array(tools.check_many(f, col)).to_pylist() == \\
        [True, True, None, True]
print("ok")
"""


@pytest.mark.parametrize("validity", ["None", "pa.py_buffer(bytes([0b1011]))"],
                         ids=["refused", "null"])
def test_value_past_int_max(validity):
    lock = open("/tmp/sievrin-bigmem.lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        run_ok(LONG_VALUE.format(validity=validity), timeout=300)
    finally:
        lock.close()


CHANGED_MID_CALL = """
import array, signal
import pyarrow as pa, sievrin, sievrin_tools as tools
n = 2_000_000
values = [b"v%d" % i for i in range(n)]
data = b"".join(values)
offsets = [0]
for v in values:
    offsets.append(offsets[-1] + len(v))
held = bytearray(array.array("{width}", offsets).tobytes())
typ = {typ}
col = pa.Array.from_buffers(typ, n, [None, pa.py_buffer(held), pa.py_buffer(data)])

def restore():
    held[:] = array.array("{width}", offsets).tobytes()

def scribble(signum, frame):
    # Offsets far past the data, and going back.
    held[:] = array.array("{width}", [(n - i) * 1000 for i in range(n + 1)]).tobytes()

signal.signal(signal.SIGALRM, scribble)
full = sievrin.Bloom(n, 0.01)
tools.update(full, col)
assert not full.check(b"")          # what a value read past a scribble is

def present(call):
    # How many of the column's values the call took for themselves.
    f = sievrin.Bloom(n, 0.01) if call is tools.update else full
    try:
        signal.setitimer(signal.ITIMER_REAL, delay)
        got = call(f, col, threads=1)   # the ranges of one thread
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    restore()
    if call is tools.update:
        return tools.count_present(f, col)
    if call is tools.check_many:
        return pa.array(got).to_pylist().count(True)
    return got

# Where the signal lands depends on the machine's speed: a call that it
# comes before refuses the column (its offsets go back), and one done
# before it took every value.  Those are made again, the signal later or
# sooner, until it lands between two ranges of the chunk: the values after
# it then read as empty ones, within the bounds that were checked.
for call in (tools.update, tools.check_many, tools.count_present):
    delay = 0.002
    for attempt in range(40):
        restore()
        try:
            found = present(call)
        except ValueError as e:
            assert "offsets going back" in str(e), e
            delay *= 2
            continue
        if found < n:
            break
        delay /= 2
    else:
        raise AssertionError("never changed part-way")
    assert found > 0, call          # the ranges before it were read
print("ok")
"""


@pytest.mark.parametrize("typ, width", [("pa.binary()", "i"),
                                        ("pa.large_string()", "q")])
def test_buffers_changed_mid_call_read_in_bounds(typ, width):
    """A signal handler runs between two ranges of a chunk and writes
    offsets far outside the data into the exporter's (writable) buffer:
    the reads stay within the bounds that were checked."""
    run_ok(CHANGED_MID_CALL.format(typ=typ, width=width), timeout=300)
