"""The Polars and DuckDB examples, run as a user runs them: a frame or a
table filtered by membership with the mask that check_many gives for an
Arrow column."""
import json
import subprocess
import sys
from pathlib import Path

import pytest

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
