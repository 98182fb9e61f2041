"""The Polars and DuckDB examples, run as a user runs them: a frame or a
table filtered by membership with the mask that check_many gives for an
Arrow column, and a DuckDB query that asks a filter through an Arrow UDF."""
import importlib.util
import json
import subprocess
import sys
from pathlib import Path

import pytest

import sievrin
import sievrin_tools as tools

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def run_example(name, *args):
    proc = subprocess.run([sys.executable, str(EXAMPLES / name), *args, "--json"],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_polars_example():
    pytest.importorskip("polars", reason="polars is not installed")
    s = run_example("polars_filter.py", "--known", "20000", "--events", "60000")
    # No known user's event gets through; the null ids are answered null
    # and dropped; the new users' events dropped are false positives.
    assert s["known_kept"] == 0
    assert s["nulls_answered"] == s["no_id"] > 0
    assert s["kept"] == s["new"] - s["new_dropped"]
    assert 20_000 < s["new"] < 50_000
    assert 0.004 < s["fp_rate"] < 0.02


def test_duckdb_example():
    pytest.importorskip("duckdb", reason="duckdb is not installed")
    pytest.importorskip("pyarrow", reason="pyarrow is not installed")
    s = run_example("duckdb_filter.py", "--blocked", "20000", "--orders", "60000")
    assert s["blocked_missed"] == 0
    assert s["blocked_orders"] > 1000
    assert s["no_email"] == len(range(0, 60000, 101))
    assert 0.004 < s["fp_rate"] < 0.02


def test_duckdb_udf_example():
    pytest.importorskip("duckdb", reason="duckdb is not installed")
    pytest.importorskip("pyarrow", reason="pyarrow is not installed")
    s = run_example("duckdb_udf.py", "--fetched", "20000", "--links", "60000")
    # WHERE NOT seen(url): no fetched page comes back, NULL URLs are left
    # out, and the new links skipped are false positives.
    assert s["fetched_kept"] == 0
    assert s["no_url"] == len(range(0, 60000, 97))
    assert s["kept"] == s["new"] - s["new_skipped"]
    assert 30_000 < s["new"] < 50_000
    assert 0.004 < s["fp_rate"] < 0.02


def example_module(name):
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("make", [lambda: sievrin.Bloom(50_000, 0.01),
                                  lambda: tools.ShardedBloom(50_000, 0.01, shards=3)],
                         ids=["Bloom", "ShardedBloom"])
def test_a_duckdb_query_asks_the_filter_batch_by_batch(make, monkeypatch):
    duckdb = pytest.importorskip("duckdb", reason="duckdb is not installed")
    pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed")
    f = make()
    added = [f"url-{i}" for i in range(0, 20_000, 2)]
    tools.update(f, added)
    values = [None if i % 7 == 0 else f"url-{i}" for i in range(20_000)]
    con = duckdb.connect()
    con.register("t", pa.table({"i": list(range(len(values))), "url": values}))
    given = []
    check_many = tools.check_many
    monkeypatch.setattr(tools, "check_many",
                        lambda bloom, urls: given.append(urls) or check_many(bloom, urls))
    example_module("duckdb_udf").register_seen(con, f)
    try:
        answers = [a for _, a in con.execute("SELECT i, seen(url) FROM t ORDER BY i")
                   .fetchall()]
        kept = [u for (u,) in con.execute("SELECT url FROM t WHERE NOT seen(url) ORDER BY i")
                .fetchall()]
    finally:
        con.close()          # and with it the database's threads
    assert answers == [None if v is None else f.check(v) for v in values]
    assert kept == [v for v in values if v is not None and not f.check(v)]
    assert not set(kept) & set(added)
    # The function is handed Arrow arrays, never a Python object per row.
    assert given and all(isinstance(urls, (pa.Array, pa.ChunkedArray)) for urls in given)


def test_a_pandas_series_is_read_as_its_arrow_column():
    pd = pytest.importorskip("pandas", reason="pandas is not installed")
    pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed")
    if not hasattr(pd.Series, "__arrow_c_stream__"):
        pytest.skip(f"pandas {pd.__version__} exports no Arrow stream from a Series")
    df = pd.DataFrame({"user": ["alice", None, "bob"]})
    seen = sievrin.Bloom(1000, 0.01)
    tools.update(seen, df["user"])                      # the null is skipped
    assert seen.check("alice") and seen.check("bob")
    assert tools.count_present(seen, df["user"]) == 2   # nor counted
    other = pd.DataFrame({"user": ["bob", None, "dave"]})
    mask = tools.check_many(seen, other["user"])
    assert pa.array(mask).to_pylist() == [True, None, seen.check("dave")]
    kept = other[pa.array(mask).fill_null(False).to_numpy(zero_copy_only=False)]
    assert list(kept["user"])[:1] == ["bob"]
