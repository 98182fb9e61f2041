"""check_many's answers for an Arrow column in the column's own kind: a
pyarrow Array or ChunkedArray, a Polars Series (eager and in a lazy
map_batches), a pandas Series, each used at once as its library's filter
mask, null where the value is null, equal to the loop of Bloom.check, and
made of the call's own bits (no copy); any other producer's column still
gets an ArrowMask, and no library is imported for it."""
import ctypes
import importlib.util

import pytest

import sievrin
import sievrin_tools as tools
from conftest import run_ok

# Text with nulls, not ASCII, of lengths either side of a view's inline 12
# bytes; every fifth value added.
VALUES = [None if i % 7 == 3 else f"url-{i * 7919}" + "é/" * (i % 6)
          for i in range(500)]


def half_filter():
    f = sievrin.Bloom(10_000, 0.01)
    for v in VALUES[::5]:
        if v is not None:
            f.add(v)
    return f


def loop_check(f, values):
    return [None if v is None else f.check(v) for v in values]


def need(name):
    return pytest.importorskip(name, reason=f"{name} is not installed")


def pyarrow_array(f):
    pa = need("pyarrow")
    arr = pa.array(VALUES)
    answer = tools.check_many(f, arr)
    assert type(answer) is pa.BooleanArray
    return answer.to_pylist(), arr.filter(answer).to_pylist()


def pyarrow_chunked(f):
    pa = need("pyarrow")
    table = pa.Table.from_batches([
        pa.record_batch({"url": VALUES[:200]}),
        pa.record_batch({"url": VALUES[200:]})])
    assert table["url"].num_chunks == 2
    answer = tools.check_many(f, table["url"])
    assert type(answer) is pa.ChunkedArray and answer.type == pa.bool_()
    return answer.to_pylist(), \
        table.filter(tools.check_many(f, table["url"]))["url"].to_pylist()


def polars_series(f):
    pl = need("polars")
    df = pl.DataFrame({"url": VALUES, "n": range(len(VALUES))})
    answer = tools.check_many(f, df["url"])
    assert type(answer) is pl.Series and answer.dtype == pl.Boolean
    assert answer.name == "url"   # as Series.is_in names it
    return answer.to_list(), \
        df.filter(tools.check_many(f, df["url"]))["url"].to_list()


def polars_lazy(f):
    pl = need("polars")
    lf = pl.DataFrame({"url": VALUES}).lazy()
    answers = lf.select(pl.col("url").map_batches(
        lambda s: tools.check_many(f, s))).collect()["url"]
    assert answers.dtype == pl.Boolean
    kept = lf.filter(pl.col("url").map_batches(
        lambda s: tools.check_many(f, s))).collect()
    return answers.to_list(), kept["url"].to_list()


def pandas_series(f):
    pd = need("pandas")
    need("pyarrow")   # what pandas exports a Series through
    index = [f"row{i}" for i in range(len(VALUES) - 1, -1, -1)]
    pdf = pd.DataFrame({"url": VALUES}, index=index)
    if not hasattr(pdf["url"], "__arrow_c_stream__"):
        pytest.skip(f"pandas {pd.__version__}: a Series is no Arrow column "
                    "(pandas 3 has Series.__arrow_c_stream__)")
    answer = tools.check_many(f, pdf["url"])
    assert type(answer) is pd.Series and answer.dtype == "bool[pyarrow]"
    assert list(answer.index) == index and answer.name == "url"
    kept = pdf[tools.check_many(f, pdf["url"])]
    assert list(kept.index) == [i for i, a in zip(index, loop_check(f, VALUES))
                                if a]
    assert pdf[~answer].shape[0] == loop_check(f, VALUES).count(False)
    return [None if pd.isna(a) else bool(a) for a in answer], \
        kept["url"].tolist()


PRODUCERS = [pyarrow_array, pyarrow_chunked, polars_series, polars_lazy,
             pandas_series]


@pytest.mark.parametrize("produce", PRODUCERS, ids=lambda p: p.__name__)
def test_answers_in_the_columns_kind(produce):
    f = half_filter()
    expected = loop_check(f, VALUES)
    assert expected.count(True) and expected.count(False) and \
        expected.count(None)
    answers, kept = produce(f)
    assert answers == expected
    # A null answer drops its row, as each library's filter drops it.
    assert kept == [v for v, a in zip(VALUES, expected) if a]


class Plain:
    """A column from a producer of no library check_many knows."""

    def __init__(self, column):
        self.column = column

    def __arrow_c_stream__(self, requested_schema=None):
        return self.column.__arrow_c_stream__(requested_schema)


def other_producers():
    out = []
    if importlib.util.find_spec("pyarrow"):
        import pyarrow as pa
        out.append(("plain class", Plain(pa.chunked_array([VALUES]))))
    if importlib.util.find_spec("nanoarrow"):
        import nanoarrow as na
        out.append(("nanoarrow", na.c_array(VALUES, na.string())))
    if importlib.util.find_spec("polars"):
        import polars as pl

        class Subclass(pl.Series):
            """Told by its type's module, which is this one."""
        out.append(("polars subclass", Subclass("url", VALUES)))
    return out


def test_other_producers_get_an_arrow_mask():
    found = other_producers()
    if not found:
        pytest.skip("neither pyarrow, nanoarrow nor polars is installed")
    f = half_filter()
    for name, column in found:
        mask = tools.check_many(f, column)
        assert type(mask) is tools.ArrowMask, name
        assert len(mask) == len(VALUES), name
    if importlib.util.find_spec("pyarrow"):
        import pyarrow as pa
        assert pa.array(mask).to_pylist() == loop_check(f, VALUES)


def test_the_bits_are_not_copied():
    """pyarrow allocates every buffer of its own from its memory pool: the
    answers, also inside a pandas Series, hold none of it but the call's
    bits, shared by every view of them."""
    pa = need("pyarrow")
    n = 1_000_000
    f = sievrin.Bloom(n, 0.01)
    column = pa.chunked_array([[f"k{i}" for i in range(n)]])
    candidates = [("array", column.chunk(0)), ("chunked", column)]
    if importlib.util.find_spec("pandas"):
        import pandas as pd
        series = pd.Series(column.to_pylist(), dtype=pd.ArrowDtype(pa.string()))
        if hasattr(series, "__arrow_c_stream__"):
            candidates.append(("pandas", series))
    for name, col in candidates:
        before = pa.total_allocated_bytes()
        answer = tools.check_many(f, col)
        assert pa.total_allocated_bytes() - before < n // 8, name
        held = answer.array.__arrow_array__() if name == "pandas" else answer
        chunk = held.chunk(0) if name != "array" else held
        again = pa.array(chunk)
        assert chunk.buffers()[1].address == again.buffers()[1].address
        assert len(answer) == n


def mask_values_address(mask):
    """Where an ArrowMask's value bits are: buffers[1] of the ArrowArray in
    its capsule (length, null_count, offset, n_buffers and n_children come
    first, 8 bytes each)."""
    _, capsule = mask.__arrow_c_array__()
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    array = get(capsule, b"arrow_array")
    buffers = ctypes.cast(array + 40, ctypes.POINTER(
        ctypes.POINTER(ctypes.c_void_p))).contents
    return buffers[1]


def test_polars_takes_the_bits_as_they_are():
    """Polars counts no allocations: its import of a mask, the one the
    answers are made by, is seen to keep the mask's buffer, read back
    through its export."""
    pl = need("polars")
    need("pyarrow")
    f = half_filter()
    mask = tools.check_many(f, Plain(pl.Series(VALUES)))
    series = pl.Series(mask)
    assert series.to_arrow().buffers()[1].address == mask_values_address(mask)


NO_IMPORT = """
import sys
import nanoarrow as na
import sievrin, sievrin_tools as tools
f = sievrin.Bloom(1000, 0.01)
mask = tools.check_many(f, na.c_array(["a", None], na.string()))
assert type(mask) is tools.ArrowMask
loaded = [m for m in ("pyarrow", "polars", "pandas") if m in sys.modules]
assert not loaded, loaded
print("ok")
"""


def test_no_library_imported_for_other_columns():
    need("nanoarrow")
    run_ok(NO_IMPORT)
