"""The Spark example, run as a user runs it, in local mode: partial sharded
filters built on the partitions of one DataFrame (or from its Parquet
files, read in the tasks), merged shard by shard, written into one file
that the workers map, and used to drop the rows of another whose key may be
in the first; and its benchmark at a small size."""
import importlib.util
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest


def java():
    home = os.environ.get("JAVA_HOME")
    if home and (Path(home) / "bin" / "java").exists():
        return str(Path(home) / "bin" / "java")
    return shutil.which("java")


HAVE_PYSPARK = importlib.util.find_spec("pyspark") is not None
needs_pyspark = pytest.mark.skipif(not HAVE_PYSPARK, reason="pyspark is not installed")
# The partial filters are built with mapInArrow, which needs both.
needs_arrow = pytest.mark.skipif(
    importlib.util.find_spec("pyarrow") is None or importlib.util.find_spec("pandas") is None,
    reason="mapInArrow needs pyarrow and pandas, which are not installed")
needs_java = pytest.mark.skipif(
    java() is None,
    reason="Spark needs a Java runtime (apt-get install default-jre-headless)")

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "spark_filter.py"
SMALL = ["--visits", "20000", "--links", "40000", "--partitions", "4",
         "--shards", "3", "--error", "0.01", "--known", "0.3",
         "--master", "local[2]"]
# The JVM starts and stops; a slow machine gets its time.
TIMEOUT = 300


@pytest.mark.parametrize("java_home", [None, "empty"])
def test_without_java_it_says_what_to_install(tmp_path, java_home):
    """No traceback: a line or two naming what is missing, exit status 1.
    PATH holds no java, and JAVA_HOME is unset or names a folder without
    bin/java; Spark is never started."""
    env = {k: v for k, v in os.environ.items() if k != "JAVA_HOME"}
    env["PATH"] = str(tmp_path)
    if java_home:
        env["JAVA_HOME"] = str(tmp_path)
    proc = subprocess.run([sys.executable, str(EXAMPLE), *SMALL], env=env,
                          capture_output=True, text=True, timeout=TIMEOUT,
                          cwd=tmp_path)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert proc.stdout == "" and "Traceback" not in proc.stderr
    lines = proc.stderr.splitlines()
    assert 1 <= len(lines) <= 2 and lines[0].startswith("spark_filter.py: "), lines
    if not HAVE_PYSPARK:
        assert "pip install pyspark" in lines[0]
        return
    assert "Java runtime" in lines[0]
    assert ("holds no bin/java" if java_home else "no java on PATH") in lines[0]
    assert "apt-get install default-jre-headless" in lines[1]
    assert "JAVA_HOME" in lines[1]


def test_help_needs_neither_spark_nor_java(tmp_path):
    proc = subprocess.run([sys.executable, str(EXAMPLE), "--help"],
                          env=dict(os.environ, PATH=str(tmp_path)),
                          capture_output=True, text=True, timeout=TIMEOUT)
    assert proc.returncode == 0 and "--visits" in proc.stdout, proc.stderr


@needs_pyspark
@needs_java
@needs_arrow
@pytest.mark.parametrize("way", ["frame", "files"])
def test_the_sharded_filter_drops_every_visited_link(way, tmp_path):
    shard_dir = tmp_path / "shards"
    shard_dir.mkdir()
    extra = ["--parquet"] if way == "files" else []
    proc = subprocess.run([sys.executable, str(EXAMPLE), *SMALL, "--json", *extra,
                           "--shard-dir", str(shard_dir)],
                          capture_output=True, text=True, timeout=TIMEOUT,
                          cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    s = json.loads(proc.stdout.strip().splitlines()[-1])
    assert (s["partitions"], s["shards"], s["way"]) == (4, 3, way)
    # The merged shards passed through the folder and are gone from it.
    assert list(shard_dir.iterdir()) == []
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


@needs_pyspark
@needs_java
@needs_arrow
def test_the_benchmark_measures_every_way_on_one_data_set(tmp_path):
    proc = subprocess.run([sys.executable, str(EXAMPLE), "--bench", "--keys", "40000",
                           "--shards", "2", "--rounds", "1", "--master", "local[2]"],
                          capture_output=True, text=True, timeout=TIMEOUT,
                          cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    b = json.loads(proc.stdout.strip().splitlines()[-1])
    assert {"keys", "error", "jvm_bloom_s", "jvm_fpr", "transfer_floor_s", "build_s",
            "files_build_s", "fpr", "shard_bytes", "driver_base_bytes",
            "driver_peak_bytes", "filter_s", "anti_join_s"} <= set(b)
    assert (b["keys"], b["error"]) == (40_000, 0.01)
    # Both filters near the asked rate at this size (20,000 new links for
    # ours, 20,000 absent keys for Spark's: its 383,000 bits are under its cap).
    assert 0.005 < b["fpr"] < 0.015 and 0.005 < b["jvm_fpr"] < 0.015
    # Two shards of 20,000 entries: the 64-byte header and 191,701 bits.
    assert b["shard_bytes"] == 64 + (191_701 + 7) // 8
    assert b["driver_peak_bytes"] >= b["driver_base_bytes"] > 0
