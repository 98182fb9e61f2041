"""The bulk calls over the other kinds of column: integers of every width
(against add of each value's little-endian bytes), fixed_size_binary,
dictionary-encoded columns of each producer (against their decoded column
and single check), NumPy integer arrays, and a frame's column named by
column= (against the column itself); the refusals, in words; threads=4
against threads=1."""
import array

import pytest

import sievrin
import sievrin_tools as tools

pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed")

Bloom = sievrin.Bloom
ShardedBloom = tools.ShardedBloom


def filters():
    return [Bloom(1000, 0.01), ShardedBloom(100_000, 0.01, 5)]


def same_bits(f, g):
    assert tools.dumps(f) == tools.dumps(g)


def answers(mask):
    return pa.array(mask).to_pylist()


def loop_check(f, values):
    return [None if v is None else f.check(v) for v in values]


# --- integers, fixed_size_binary -------------------------------------------

INTEGERS = [(pa.int8(), 1, True), (pa.int16(), 2, True),
            (pa.int32(), 4, True), (pa.int64(), 8, True),
            (pa.uint8(), 1, False), (pa.uint16(), 2, False),
            (pa.uint32(), 4, False), (pa.uint64(), 8, False)]


def boundaries(width, signed):
    low, high = ((-(1 << (8 * width - 1)), (1 << (8 * width - 1)) - 1)
                 if signed else (0, (1 << (8 * width)) - 1))
    return sorted({low, low + 1, 0, 1, 2, 255 % (high + 1), high - 1, high}
                  | ({-1} if signed else set()))


@pytest.mark.parametrize("typ, width, signed", INTEGERS, ids=str)
def test_integers_are_their_little_endian_bytes(typ, width, signed):
    values = boundaries(width, signed)
    col = pa.array(values + [None, values[0]], typ)
    for f, g in zip(filters(), filters()):
        tools.update(f, col)
        for v in values:
            g.add(v.to_bytes(width, "little", signed=signed))
        same_bits(f, g)
        probe = pa.array(values[::2] + [None] + [values[-1] ^ 0x55], typ)
        expected = [None if v is None
                    else g.check(v.to_bytes(width, "little", signed=signed))
                    for v in probe.to_pylist()]
        assert answers(tools.check_many(f, probe)) == expected
        assert tools.count_present(f, probe) == sum(map(bool, expected))


@pytest.mark.parametrize("typ, width, signed", INTEGERS, ids=str)
def test_numpy_integers_as_their_arrow_column(typ, width, signed):
    np = pytest.importorskip("numpy", reason="NumPy is not installed")
    values = boundaries(width, signed)
    numbers = np.array(values, dtype=typ.to_pandas_dtype())
    f, g = Bloom(1000, 0.01), Bloom(1000, 0.01)
    tools.update(f, numbers)
    tools.update(g, pa.array(values, typ))
    same_bits(f, g)
    assert tools.count_present(f, numbers[::-1].copy()) == len(values)
    # The answers are a list, as they were when the array was read item
    # by item.
    assert tools.check_many(f, numbers) == [True] * len(values)


def test_numpy_other_arrays_item_by_item():
    """A strided integer array, or one of str, is read item by item as
    before, with the same bits."""
    np = pytest.importorskip("numpy", reason="NumPy is not installed")
    f, g = Bloom(1000, 0.01), Bloom(1000, 0.01)
    tools.update(f, np.arange(20, dtype=np.int64)[::2])
    tools.update(g, pa.array(range(0, 20, 2), pa.int64()))
    same_bits(f, g)
    f, g = Bloom(1000, 0.01), Bloom(1000, 0.01)
    tools.update(f, np.array(["a", "bc"]))
    tools.update(g, ["a", "bc"])
    same_bits(f, g)


def test_fixed_size_binary():
    values = [b"\x00" * 5, b"abcde", None, b"\xff" * 5]
    for f, g in zip(filters(), filters()):
        tools.update(f, pa.array(values, pa.binary(5)).slice(1))
        for v in values[1:]:
            if v is not None:
                g.add(v)
        same_bits(f, g)
        probe = pa.array([b"abcde", b"abcdf", None], pa.binary(5))
        assert answers(tools.check_many(f, probe)) == [True, False, None]


# --- dictionary-encoded columns --------------------------------------------

def distinct(n):
    return ["k%d" % i + "é" * (i % 3) for i in range(n)]


def pyarrow_dictionary(index, values):
    def make(keys):
        dictionary = pa.array(values)
        positions = {v: i for i, v in enumerate(values)}
        return pa.DictionaryArray.from_arrays(
            pa.array([None if k is None else positions[k] for k in keys],
                     index), dictionary)
    return make


def exported(column, what):
    """The column, or a skip where its library cannot export it as a
    stream (pyarrow's import fails as ours would)."""
    if not hasattr(column, "__arrow_c_stream__"):
        pytest.skip(what + ": this version exports no Arrow stream")
    try:
        pa.chunked_array(column)
    except Exception as e:
        pytest.skip(f"{what}: this version's export fails ({e})"[:200])
    return column


def polars_column(dtype):
    pl = pytest.importorskip("polars", reason="Polars is not installed")

    def make(keys):
        return exported(pl.Series("k", keys, dtype=dtype(pl)),
                        "a Polars " + str(dtype(pl)))
    return make


def pandas_category(keys):
    pd = pytest.importorskip("pandas", reason="pandas is not installed")
    return exported(pd.Series(keys, dtype="category"), "a pandas category")


WORDS = distinct(300)
DICTIONARIES = [
    ("int8-string", lambda: pyarrow_dictionary(pa.int8(), WORDS[:100])),
    ("uint16-large_string",
     lambda: pyarrow_dictionary(pa.uint16(), pa.array(WORDS, pa.large_string()).to_pylist())),
    ("int32-string_view",
     lambda: pyarrow_dictionary(pa.int32(), WORDS)),
    ("polars-Categorical", lambda: polars_column(lambda pl: pl.Categorical)),
    ("polars-Enum", lambda: polars_column(lambda pl: pl.Enum(WORDS))),
    ("pandas-category", lambda: pandas_category),
]


@pytest.mark.parametrize("make", [m for _, m in DICTIONARIES],
                         ids=[i for i, _ in DICTIONARIES])
def test_dictionary_as_its_decoded_column(make):
    make = make()
    keys = [WORDS[2 * ((i * 37) % 50)] if i % 9 != 4 else None
            for i in range(500)]
    for f, g in zip(filters(), filters()):
        tools.update(f, make(keys))
        tools.update(g, pa.array(keys))
        same_bits(f, g)
        probe = [WORDS[i] if i % 5 else None for i in range(0, 100, 3)]
        assert answers(tools.check_many(f, make(probe))) == \
            loop_check(f, probe)


def test_dictionary_nulls_and_unused_values():
    """A null index and an index of a null value are both nulls; values of
    the dictionary no index names are not added."""
    dictionary = pa.array(["a", None, "unused", "b"])
    col = pa.DictionaryArray.from_arrays(pa.array([0, 1, None, 3, 0],
                                                  pa.int16()), dictionary)
    f, g = Bloom(1000, 0.01), Bloom(1000, 0.01)
    tools.update(f, col)
    tools.update(g, ["a", "b", "a"])
    same_bits(f, g)
    assert answers(tools.check_many(f, col)) == [True, None, None, True, True]
    assert tools.count_present(f, col) == 3
    # Dictionaries of integers and of fixed_size_binary.
    ints = pa.DictionaryArray.from_arrays(pa.array([1, 0, 1], pa.int8()),
                                          pa.array([-5, 7], pa.int32()))
    f, g = Bloom(1000, 0.01), Bloom(1000, 0.01)
    tools.update(f, ints)
    tools.update(g, pa.array([7, -5, 7], pa.int32()))
    same_bits(f, g)


def test_dictionary_index_out_of_range_refused():
    col = pa.DictionaryArray.from_buffers(
        pa.dictionary(pa.int8(), pa.string()), 3,
        [None, pa.py_buffer(array.array("b", [0, 1, 2]).tobytes())],
        dictionary=pa.array(["a", "b"]))
    f = Bloom(1000, 0.01)
    before = tools.dumps(f)
    with pytest.raises(ValueError, match="dictionary index out of range "
                                         "at value 2"):
        tools.update(f, col)
    assert tools.dumps(f) == before


# --- frames ------------------------------------------------------------------

KEYS = ["a", "bc", None, "a", "z" * 30] * 7


def table():
    return pa.table({"n": list(range(len(KEYS))), "key": KEYS,
                     "x": [1.5] * len(KEYS)})


def need(name):
    return pytest.importorskip(name, reason=name + " is not installed")


FRAMES = [
    ("pyarrow-Table", lambda: pa.concat_tables([table(), table()])),
    ("pyarrow-RecordBatch", lambda: table().to_batches()[0]),
    ("pyarrow-RecordBatch-slice", lambda: table().to_batches()[0].slice(0)),
    ("pyarrow-RecordBatchReader",
     lambda: pa.RecordBatchReader.from_batches(
         table().schema, table().to_batches(max_chunksize=4))),
    ("polars-DataFrame", lambda: need("polars").from_arrow(table())),
    ("polars-LazyFrame", lambda: need("polars").from_arrow(table()).lazy()),
    ("pandas-DataFrame", lambda: pandas_frame()),
    ("duckdb-relation", lambda: need("duckdb").from_arrow(table())),
    ("duckdb-result", lambda: duckdb_reader()),
]


def pandas_frame():
    pd = need("pandas")
    if not hasattr(pd.DataFrame, "__arrow_c_stream__"):
        pytest.skip("this pandas exports no Arrow stream (pandas 2.2 on)")
    return pd.DataFrame({"n": range(len(KEYS)), "key": KEYS},
                        index=range(5, 5 + len(KEYS)))


def duckdb_reader():
    relation = need("duckdb").from_arrow(table())
    name = ("to_arrow_reader" if "to_arrow_reader" in dir(relation)
            else "fetch_arrow_reader")
    return getattr(relation, name)(8)


def keys_of(frame_id):
    return KEYS * 2 if frame_id == "pyarrow-Table" else KEYS


@pytest.mark.parametrize("frame_id, make", FRAMES, ids=[i for i, _ in FRAMES])
def test_frame_column_as_the_column(frame_id, make):
    keys = keys_of(frame_id)
    for f, g in zip(filters(), filters()):
        tools.update(f, make(), column="key")
        tools.update(g, pa.array(keys))
        same_bits(f, g)
        assert tools.count_present(f, make(), column="key") == \
            tools.count_present(g, pa.array(keys))
        mask = tools.check_many(f, make(), column="key")
        assert answers(mask) == loop_check(g, keys)


@pytest.mark.parametrize("frame_id, make", FRAMES, ids=[i for i, _ in FRAMES])
def test_frame_without_column_or_unknown(frame_id, make):
    f = Bloom(1000, 0.01)
    with pytest.raises(TypeError, match=r"columns 'n', 'key'.*pass column="):
        tools.update(f, make())
    with pytest.raises((KeyError, ValueError),
                       match=r"no column 'nope' \(its columns: 'n', 'key'"):
        tools.check_many(f, make(), column="nope")
    assert tools.dumps(f) == tools.dumps(Bloom(1000, 0.01))


def test_frame_other_columns_not_read():
    """Only the named column is read: another column that is malformed is
    not looked at, and every buffer is given back after the call."""
    import gc
    bad = pa.Array.from_buffers(
        pa.string(), 2, [None, pa.py_buffer(array.array("i", [0, 3, 2])
                                            .tobytes()), pa.py_buffer(b"abc")])
    gc.collect()
    start = pa.total_allocated_bytes()
    frame = pa.table({"bad": bad, "key": ["a", "b"],
                      "big": [b"x" * 100_000] * 2})
    f, g = Bloom(1000, 0.01), Bloom(1000, 0.01)
    tools.update(f, frame, column="key")
    tools.update(g, ["a", "b"])
    same_bits(f, g)
    with pytest.raises(ValueError, match="offsets going back"):
        tools.update(f, frame, column="bad")
    del frame
    gc.collect()
    assert pa.total_allocated_bytes() <= start


def test_pandas_frame_other_columns_not_converted():
    """A pandas frame's column is taken as its Series: a column that
    pyarrow cannot convert is not converted."""
    pd = need("pandas")
    if not hasattr(pd.Series, "__arrow_c_stream__"):
        pytest.skip("this pandas's Series exports no Arrow stream (pandas 3)")
    frame = pd.DataFrame({"odd": [object(), object()], "key": ["a", "b"]})
    with pytest.raises(Exception):
        pa.table(frame)
    f, g = Bloom(1000, 0.01), Bloom(1000, 0.01)
    tools.update(f, frame, column="key")
    tools.update(g, ["a", "b"])
    same_bits(f, g)


def test_lazyframe_not_collected_whole(monkeypatch):
    pl = need("polars")
    if not hasattr(pl.LazyFrame, "collect_batches"):
        pytest.skip("this Polars has no collect_batches: its column is "
                    "collected by the streaming engine")

    def collected(*args, **kwargs):
        raise AssertionError("the LazyFrame was collected")

    monkeypatch.setattr(pl.LazyFrame, "collect", collected)
    lf = pl.from_arrow(big_frame()).lazy()
    f, g = Bloom(100_000, 0.01), Bloom(100_000, 0.01)
    tools.update(f, lf, column="k")
    tools.update(g, big_frame()["k"])
    same_bits(f, g)


def test_column_keyword_refused_elsewhere():
    f = Bloom(1000, 0.01)
    for values in (["a"], pa.array(["a"]), pa.chunked_array([["a"]])):
        with pytest.raises(TypeError, match="column= names a column of a "
                                            "frame"):
            tools.update(f, values, column="key")
    with pytest.raises(TypeError, match="column must be str"):
        tools.update(f, table(), column=1)
    with pytest.raises(ValueError, match="2 columns named 'k'"):
        tools.update(f, pa.table([pa.array(["a"]), pa.array(["b"])],
                                 names=["k", "k"]), column="k")


def test_frame_of_dictionary_and_integer_columns():
    frame = pa.table({"d": pa.array(KEYS).dictionary_encode(),
                      "i": pa.array(range(len(KEYS)), pa.uint32())})
    f, g = Bloom(1000, 0.01), Bloom(1000, 0.01)
    tools.update(f, frame, column="d")
    tools.update(f, frame, column="i")
    tools.update(g, pa.array(KEYS))
    tools.update(g, frame["i"])
    same_bits(f, g)


def test_struct_column_nulls_are_the_rows():
    """A struct array's null rows are nulls of its column."""
    rows = pa.StructArray.from_arrays([pa.array(["a", "b", "c"])], ["key"],
                                      mask=pa.array([False, True, False]))
    f, g = Bloom(1000, 0.01), Bloom(1000, 0.01)
    tools.update(f, rows, column="key")
    tools.update(g, ["a", "c"])
    same_bits(f, g)
    assert answers(tools.check_many(f, rows, column="key")) == \
        [True, None, True]


def test_reader_with_malformed_later_chunk():
    """The batches before a malformed one are added; the later ones are
    not asked for."""
    good = pa.record_batch([pa.array(["a", "b"]), pa.array([1, 2])],
                           names=["key", "n"])
    bad = pa.record_batch([pa.Array.from_buffers(
        pa.string(), 2, [None, pa.py_buffer(array.array("i", [0, 3, 2])
                                            .tobytes()), pa.py_buffer(b"abc")]),
        pa.array([3, 4])], names=["key", "n"])
    asked = []

    def batches():
        for i, batch in enumerate([good, bad, good]):
            asked.append(i)
            yield batch

    reader = pa.RecordBatchReader.from_batches(good.schema, batches())
    f = Bloom(1000, 0.01)
    with pytest.raises(ValueError, match="offsets going back"):
        tools.update(f, reader, column="key")
    g = Bloom(1000, 0.01)
    tools.update(g, ["a", "b"])
    same_bits(f, g)
    assert asked == [0, 1]


# --- what is refused -----------------------------------------------------------

REFUSED = [
    (lambda: pa.array([1.5]), "not double"),
    (lambda: pa.array([1.5], pa.float32()), "not float"),
    (lambda: pa.array([True]), "not bool"),
    (lambda: pa.array([1], pa.timestamp("us")), "not timestamp[us]"),
    (lambda: pa.array([1], pa.timestamp("ns", "UTC")),
     "not timestamp[ns, tz=UTC]"),
    (lambda: pa.array([1], pa.date32()), "not date32[day]"),
    (lambda: pa.array([1], pa.duration("s")), "not duration[s]"),
    (lambda: pa.array(["1.5"]).cast(pa.decimal128(5, 2)),
     "not decimal128(5, 2)"),
    (lambda: pa.array([["a"]]), "not list"),
    (lambda: pa.array([["a"]], pa.large_list(pa.string())),
     "not large_list"),
    (lambda: pa.array([1.5, 1.5]).dictionary_encode(),
     "not a dictionary of double"),
    (lambda: pa.array([None], pa.null()), "not null"),
]


@pytest.mark.parametrize("make, words", REFUSED, ids=[w for _, w in REFUSED])
def test_other_types_refused_in_words(make, words):
    f = Bloom(1000, 0.01)
    before = tools.dumps(f)
    for call in (tools.update, tools.check_many, tools.count_present):
        with pytest.raises(TypeError) as refused:
            call(f, make())
        message = str(refused.value)
        assert words in message
        assert "int8 to int64" in message and "string" in message
        assert "cast it to string or to an integer type" in message
    assert tools.dumps(f) == before


# --- threads ---------------------------------------------------------------------

N = 60_000
FEW = distinct(1000)


def big_frame():
    return pa.table({"k": [FEW[i % 1000] if i % 13 else None
                           for i in range(N)], "n": range(N)})


BIG = {
    "int64": lambda: (pa.array(range(-N, N, 2), pa.int64()), None),
    "uint8": lambda: (pa.array([i % 256 for i in range(N)], pa.uint8()), None),
    "dictionary": lambda: (pa.array([FEW[(i * 7) % 1000] for i in range(N)])
                           .dictionary_encode(), None),
    "fixed": lambda: (pa.array([b"%08d" % i for i in range(N)], pa.binary(8)),
                      None),
    "numpy": lambda: (need("numpy").arange(N, dtype="int32"), None),
    "frame": lambda: (big_frame(), "k"),
    "LazyFrame": lambda: (need("polars").from_arrow(big_frame()).lazy(), "k"),
}


@pytest.mark.parametrize("name", list(BIG))
def test_threads_same_bits(name):
    col, column = BIG[name]()
    kw = {} if column is None else {"column": column}
    results = []
    for threads in (1, 4):
        f = Bloom(200_000, 0.01)
        s = ShardedBloom(200_000, 0.01, 4)
        tools.update(f, col, threads=threads, **kw)
        tools.update(s, col, threads=threads, **kw)
        mask = tools.check_many(f, col, threads=threads, **kw)
        results.append((tools.dumps(f), tools.dumps(s),
                        mask if isinstance(mask, list) else answers(mask),
                        tools.count_present(s, col, threads=threads, **kw)))
    assert results[0] == results[1]


class OneArray:
    """An array handed over as the capsules given."""

    def __init__(self, pair):
        self.pair = pair

    def __arrow_c_array__(self, requested_schema=None):
        return self.pair


def without_buffer(arr, index):
    """arr's capsules with buffer `index` made NULL in the exported
    structure, as an exporter of empty values may give it."""
    import ctypes
    pair = arr.__arrow_c_array__()
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    address = get(pair[1], b"arrow_array")
    # length, null_count, offset, n_buffers, n_children, then buffers.
    buffers = ctypes.c_void_p.from_address(address + 40).value
    ctypes.c_void_p.from_address(buffers + 8 * index).value = None
    return OneArray(pair)


def test_no_data_buffer_values_are_empty():
    """A column of empty values may come with no data buffer: each is the
    value of 0 bytes."""
    for typ, index in ((pa.string(), 2), (pa.large_binary(), 2),
                       (pa.binary(0), 1)):
        for values in (["", ""], ["", None]):
            col = pa.array([None if v is None else v.encode()
                            for v in values], typ)
            f, g = Bloom(1000, 0.01), Bloom(1000, 0.01)
            tools.update(f, without_buffer(col, index))
            g.add(b"")
            same_bits(f, g)
            mask = tools.check_many(f, without_buffer(col, index))
            assert answers(mask) == [True, None if values[1] is None
                                     else True]


def answer_kind(frame_id):
    """The kind of check_many's answer for a frame's column: the kind its
    column gets."""
    if frame_id == "pyarrow-Table":
        return pa.ChunkedArray
    if frame_id.startswith("pyarrow-RecordBatch") and "Reader" not in frame_id:
        return pa.BooleanArray
    if frame_id == "polars-DataFrame":
        return need("polars").Series
    if frame_id == "pandas-DataFrame":
        return need("pandas").Series
    return tools.ArrowMask


@pytest.mark.parametrize("frame_id, make", FRAMES, ids=[i for i, _ in FRAMES])
def test_frame_answers_as_its_column(frame_id, make):
    f = Bloom(1000, 0.01)
    tools.update(f, ["a", "z" * 30])
    frame = make()
    answer = tools.check_many(f, frame, column="key")
    assert type(answer) is answer_kind(frame_id)
    expected = [None if v is None else v in ("a", "z" * 30)
                for v in keys_of(frame_id)]
    assert answers(answer) == expected
    if frame_id == "pandas-DataFrame":
        assert answer.name == "key"
        assert list(answer.index) == list(frame.index)
    if frame_id == "polars-DataFrame":
        assert answer.name == "key"
