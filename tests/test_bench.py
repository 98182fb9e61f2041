"""The benchmark's quick mode runs and writes its table, its data and its
chart.  Only that it works is checked here, never a speed: the figures of a
quick run mean nothing."""
import importlib.util
import json
import os
import subprocess
import sys

import pytest

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__))), "bench", "bench.py")


def test_quick_benchmark_writes_its_outputs(tmp_path):
    if importlib.util.find_spec("matplotlib") is None:
        pytest.skip("the benchmark draws its chart with matplotlib, which is not "
                    "installed (the test and bench extras bring it)")
    proc = subprocess.run(
        [sys.executable, BENCH, "--quick", "--out", str(tmp_path),
         "--libs", "sievrin"],
        capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    results = json.loads((tmp_path / "results.json").read_text())
    assert results["meta"]["quick"] is True
    ops = {(r["size"], r["kind"], r["op"]) for r in results["speed"]
           if r["lib"] == "sievrin"}
    assert len(ops) == 2 * 3 * 3
    assert {r["keys"] for r in results["floors"]} == {"add", "present",
                                                      "absent"}
    assert all(r["false_negatives"] == 0 for r in results["fpr"])
    assert [r["lib"] for r in results["memory"]] == ["sievrin"]
    assert results["copy"]["bytes"] > 0 and results["targets"]
    table = (tmp_path / "results.md").read_text()
    assert "| sievrin |" in table or "sievrin / floor" in table
    assert (tmp_path / "ns_per_call.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert_bulk_part(results, table)

    # The bulk part alone replaces its own figures and keeps the others.
    chart = (tmp_path / "ns_per_call.png").read_bytes()
    proc = subprocess.run(
        [sys.executable, BENCH, "--quick", "--only", "bulk", "--out",
         str(tmp_path), "--libs", "sievrin"],
        capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    again = json.loads((tmp_path / "results.json").read_text())
    assert again["speed"] == results["speed"] and again["fpr"] == results["fpr"]
    assert_bulk_part(again, (tmp_path / "results.md").read_text())
    assert (tmp_path / "ns_per_call.png").read_bytes() == chart
    # Each part says which run it comes from; the bulk part's is the new one.
    assert again["parts"]["bulk"] == again["runs"][-1]["id"]
    assert again["bulk"]["run"] == again["runs"][-1]["id"]
    assert again["parts"]["speed"] == results["parts"]["speed"]
    assert again["runs"][-1]["command"].endswith("--only bulk")
    assert all(t["run"] in again["parts"].values() for t in again["targets"])


def assert_bulk_part(results, table):
    bulk = results["bulk"]
    contenders = {(r["size"], r["kind"], r["op"], r["contender"])
                  for r in bulk["ops"]}
    for size in ("small", "large"):
        for kind in ("str24", "bytes8"):
            for call in ("loop", "sievrin_tools.update"):
                assert (size, kind, "add", call) in contenders
            for op in ("check present", "check absent"):
                for call in ("loop", "sievrin_tools.check_many",
                             "sievrin_tools.count_present"):
                    assert (size, kind, op, call) in contenders
    whole = {r["contender"] for r in bulk["whole"]}
    assert {"sievrin_tools.union(a, b)", "sievrin_tools.intersection(a, b)",
            "sievrin_tools.dumps", "pickle.dumps", "sievrin_tools.loads",
            "pickle.loads", "sievrin_tools.save", "sievrin_tools.load"} <= whole
    assert all(r["ns"] > 0 for r in bulk["ops"] + bulk["whole"])
    names = [t["target"] for t in results["targets"]]
    assert sum("at most 0.5x the per-call loop" in n for n in names) == 6
    assert sum("at most 0.75x the per-call loop" in n for n in names) == 6
    for call in ("dumps", "union(a, b)", "intersection(a, b)", "save", "load"):
        assert any(n.startswith(f"sievrin_tools.{call}, ") for n in names), call
    assert "### Bulk operations (sievrin_tools)" in table
    assert results["runs"] and "Runs whose figures are here" in table
    if "limit_ns" in bulk["limits"]:
        assert sum("the memory limit" in n for n in names) == 3
        assert sum("at most XXH64 + 8 ns" in n for n in names) == 2


def test_quick_threads_part_writes_its_table(tmp_path):
    """bench/part_threads.py in quick mode: its limits, the list path on
    one thread, threads=None and threads=8, and the single-call A/B (here
    against the same build)."""
    import sievrin
    part = os.path.join(os.path.dirname(BENCH), "part_threads.py")
    proc = subprocess.run(
        [sys.executable, part, "--quick", "--out", str(tmp_path),
         "--baseline", os.path.dirname(sievrin.__file__)],
        capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    table = proc.stdout
    for call in ("update", "check_many", "count_present"):
        assert table.count(f"| {call} |") == 2, table
    assert "threads=None" in table and "| small | add |" in table
