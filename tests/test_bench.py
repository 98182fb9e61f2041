"""The benchmark's quick mode runs and writes its table, its data and its
chart.  Only that it works is checked here, never a speed: the figures of a
quick run mean nothing."""
import json
import os
import subprocess
import sys

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__))), "bench", "bench.py")


def test_quick_benchmark_writes_its_outputs(tmp_path):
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
