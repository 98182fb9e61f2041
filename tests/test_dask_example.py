"""The Dask example, run as a user runs it: a local cluster of worker
processes builds one filter from partial filters (a sharded one merged
shard by shard and written into a file that the workers map), ships it and
keeps the rows of a second data set whose key may be in the first."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("dask.distributed", reason="dask[distributed] is not installed")

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "dask_build.py"
SMALL = ["--customers", "20000", "--orders", "40000", "--partitions", "4",
         "--workers", "2", "--error", "0.01", "--match", "0.25"]
# Worker processes start, import and stop; a slow machine gets its time.
TIMEOUT = 300


def run_example(*args, cwd):
    proc = subprocess.run([sys.executable, str(EXAMPLE), *SMALL, *args],
                          capture_output=True, text=True, timeout=TIMEOUT,
                          cwd=cwd)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


def test_summary_keeps_every_match_and_few_others(tmp_path):
    proc = run_example("--json", cwd=tmp_path)
    summary = json.loads(proc.stdout.strip().splitlines()[-1])
    assert summary["workers"] == 2 and summary["partitions"] == 4
    assert summary["customers"] == 20_000 and summary["orders"] == 40_000
    assert summary["entries"] == 20_000 and summary["error"] == 0.01
    # Every order of a known customer survives the filter; what else does is
    # a false positive, at close to the filter's rate over some 30,000
    # orders of unknown customers (the data is the same on every run).
    assert 9000 < summary["matches"] < 11_000
    assert summary["missed"] == 0
    assert summary["kept"] == summary["matches"] + summary["false_positives"]
    assert 0.005 < summary["fp_rate"] < 0.015
    # The merged filter holds all customer keys: its count says so.
    assert abs(summary["approx_len"] - 20_000) < 400
    assert summary["filter_bytes"] < summary["exact_set_bytes"]
    assert "filtering orders: 4/4 partitions" in proc.stderr


def test_text_summary(tmp_path):
    out = run_example(cwd=tmp_path).stdout
    assert out.startswith("2 workers, 4 partitions of each data set, in ")
    assert "customers:  20,000; filter of 191,701 bits, 7 hashes" in out
    assert ", 0 matches missed, " in out
    assert "false-positive rate: " in out and "(target 1.000%)" in out


def test_the_sharded_filter_travels_the_same_way(tmp_path):
    proc = run_example("--shards", "3", "--json", cwd=tmp_path)
    summary = json.loads(proc.stdout.strip().splitlines()[-1])
    assert summary["shards"] == 3 and summary["entries"] == 20_000
    assert 9000 < summary["matches"] < 11_000
    assert summary["missed"] == 0
    assert 0.005 < summary["fp_rate"] < 0.015
    assert abs(summary["approx_len"] - 20_000) < 400
    assert summary["filter_bytes"] < summary["exact_set_bytes"]
