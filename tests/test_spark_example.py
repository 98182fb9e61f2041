"""The Spark example, run as a user runs it, in local mode: partial sharded
filters built on the partitions of one DataFrame, merged with union,
broadcast, and used to drop the rows of another whose key may be in the
first."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("pyspark", reason="pyspark is not installed")
# The partial filters are built with mapInArrow, which needs both.
pytest.importorskip("pyarrow", reason="pyarrow is not installed")
pytest.importorskip("pandas", reason="pandas (for mapInArrow) is not installed")


def java():
    home = os.environ.get("JAVA_HOME")
    if home and (Path(home) / "bin" / "java").exists():
        return str(Path(home) / "bin" / "java")
    return shutil.which("java")


pytestmark = pytest.mark.skipif(
    java() is None,
    reason="Spark needs a Java runtime (apt-get install default-jre-headless)")

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "spark_filter.py"
SMALL = ["--visits", "20000", "--links", "40000", "--partitions", "4",
         "--shards", "3", "--error", "0.01", "--known", "0.3",
         "--master", "local[2]"]
# The JVM starts and stops; a slow machine gets its time.
TIMEOUT = 300


def test_the_sharded_filter_drops_every_visited_link(tmp_path):
    proc = subprocess.run([sys.executable, str(EXAMPLE), *SMALL, "--json"],
                          capture_output=True, text=True, timeout=TIMEOUT,
                          cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    s = json.loads(proc.stdout.strip().splitlines()[-1])
    assert (s["partitions"], s["shards"]) == (4, 3)
    assert (s["visits"], s["links"], s["entries"], s["error"]) == \
        (20_000, 40_000, 20_000, 0.01)
    # No visited URL gets through; the new ones dropped are false
    # positives, at close to the filter's rate over some 28,000 of them
    # (the data is the same on every run).
    assert s["visited_kept"] == 0
    assert 26_000 < s["new"] < 30_000
    assert s["kept"] == s["new"] - s["new_dropped"]
    assert 0.005 < s["fp_rate"] < 0.015
    # The merged filter holds every partition's URLs.
    assert abs(s["approx_len"] - 20_000) < 400
