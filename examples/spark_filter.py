"""Build a sharded filter from a Spark DataFrame and filter another with it.

Two DataFrames: `visits`, one row per page a crawler has already fetched
(its URL), and `links`, URLs found on pages, most of them new.  Only the new
links need fetching, so:

1. each partition of `visits` gives a partial filter of its URLs, all made
   with the same sizing (`sievrin_tools.ShardedBloom(entries, error,
   shards)` for the whole data set), on the executor that holds it, from
   its Arrow record batches (`mapInArrow`: `sievrin_tools.update` reads
   the URL column's buffers in place, no Python object per row);
2. the partial filters come back to the driver as rows of their file
   bytes (`sievrin_tools.dumps`, bit for bit), and are merged into one
   with `sievrin_tools.union`;
3. the driver saves the merged filter to a file and ships the file, not
   the filter (`SparkContext.addFile`); each Python worker maps it
   read-only (`sievrin_tools.open_mapped`), so the workers of a host share
   one copy of its pages instead of unpickling one each, and drops the
   links whose URL may have been visited (`sievrin_tools.check_many` over
   the partition), giving the DataFrame of links to fetch.

A Bloom filter lets no visited URL through and drops a share of the new ones
close to its error rate: the summary counts both against the exact set.

The data is made up here, the same for the same --seed; nothing is
downloaded.  Spark runs in local mode (--master, local[2] by default), bound
to the loopback interface, without its web UI; it needs pyspark and a Java
runtime, and says which is missing before it starts.

    python examples/spark_filter.py
    python examples/spark_filter.py --visits 2_000_000 --links 4_000_000 --shards 4
"""
import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time

import sievrin_tools


def url(i):
    """Page number i of a made-up site: distinct for every i."""
    return f"https://example.org/{i % 997}/page-{i:x}.html"


# ------------------------------------------------- run on the executors

def partial_filter(batches, entries, error, shards):
    """One partition's URLs, from its Arrow record batches (mapInArrow: no
    Python object per row), in a filter sized for the whole data set; the
    filter goes back to the driver as one row of its file bytes."""
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    bloom = sievrin_tools.ShardedBloom(entries, error, shards)
    for batch in batches:
        sievrin_tools.update(bloom, batch.column(batch.schema.get_field_index("url")))
    yield pa.RecordBatch.from_pydict({"filter": [sievrin_tools.dumps(bloom)]},
                                     schema=pa.schema([("filter", pa.binary())]))


def sharded(data):
    """A partial filter from its file bytes."""
    return sievrin_tools.loads(data, kind=sievrin_tools.ShardedBloom)


_mapped: dict = {}   # the filters this worker has mapped, by name


def mapped(name):
    """The filter file shipped as `name`, mapped once per Python worker."""
    from pyspark import SparkFiles
    if name not in _mapped:
        _mapped[name] = sievrin_tools.open_mapped(SparkFiles.get(name))
    return _mapped[name]


def new_links(rows, name):
    """The rows whose URL the filter says was never visited."""
    rows = list(rows)
    seen = sievrin_tools.check_many(mapped(name),
                                    [row.url for row in rows])
    return (row for row, visited in zip(rows, seen) if not visited)


# ------------------------------------------------------------ the driver

def make_data(spark, args):
    """visits: URLs 0 .. visits-1; links: a share --known of them, the rest
    URLs never visited, in --partitions partitions each."""
    from pyspark.sql.types import LongType, StringType, StructField, StructType

    rng = random.Random(args.seed)
    visits = [(url(i),) for i in range(args.visits)]
    links = []
    for n in range(args.links):
        if rng.random() < args.known:
            i = rng.randrange(args.visits)
        else:
            i = args.visits + rng.randrange(1 << 40)
        links.append((n, url(i)))
    visits_df = spark.createDataFrame(
        visits, StructType([StructField("url", StringType())]))
    links_df = spark.createDataFrame(
        links, StructType([StructField("link_id", LongType()),
                           StructField("url", StringType())]))
    return (visits_df.repartition(args.partitions),
            links_df.repartition(args.partitions))


def run(spark, args):
    timings = {}
    start = time.perf_counter()
    visits, links = make_data(spark, args)
    timings["data"] = time.perf_counter() - start

    t = time.perf_counter()
    partials = [sharded(row.filter) for row in visits.mapInArrow(
        lambda batches: partial_filter(batches, args.visits, args.error,
                                       args.shards), "filter binary").collect()]
    bloom = sievrin_tools.union(*partials)
    del partials
    timings["build"] = time.perf_counter() - t

    t = time.perf_counter()
    folder = tempfile.TemporaryDirectory()     # served to the executors
    path = os.path.join(folder.name, "visited.sievrin")
    sievrin_tools.save(bloom, path)
    spark.sparkContext.addFile(path)
    fresh = spark.createDataFrame(
        links.rdd.mapPartitions(lambda rows: new_links(rows, "visited.sievrin")),
        links.schema)
    fresh_urls = [row.url for row in fresh.select("url").collect()]
    timings["filter"] = time.perf_counter() - t
    workers = len(set(links.rdd.mapPartitions(lambda rows: [os.getpid()]).collect()))
    file_bytes = os.path.getsize(path)
    folder.cleanup()
    timings["total"] = time.perf_counter() - start

    # The check, against the exact set of visited URLs.
    visited = {row.url for row in visits.select("url").collect()}
    all_links = [row.url for row in links.select("url").collect()]
    new = sum(u not in visited for u in all_links)
    kept_visited = sum(u in visited for u in fresh_urls)
    dropped_new = new - (len(fresh_urls) - kept_visited)
    shard = sievrin_tools.state(bloom.shards[0])
    return dict(
        partitions=args.partitions, visits=len(visited),
        entries=bloom.entries, error=bloom.error, shards=len(bloom.shards),
        bits=shard.bits * len(bloom.shards), hashes=shard.hashes,
        approx_len=sievrin_tools.approx_len(bloom),
        links=len(all_links), new=new, kept=len(fresh_urls),
        visited_kept=kept_visited, new_dropped=dropped_new,
        fp_rate=dropped_new / new if new else 0.0,
        workers=workers, file_bytes=file_bytes,
        seconds={name: round(s, 3) for name, s in timings.items()})


def print_summary(s):
    print(f"{s['partitions']} partitions, in {s['seconds']['total']:.2f} s "
          f"(data {s['seconds']['data']:.2f} s, filter "
          f"{s['seconds']['build']:.2f} s, filtering "
          f"{s['seconds']['filter']:.2f} s)")
    print(f"visited:  {s['visits']:,} URLs; {s['shards']} shards of "
          f"{s['bits'] // s['shards']:,} bits, {s['hashes']} hashes, for "
          f"{s['entries']:,} entries at {s['error']:g}; about "
          f"{s['approx_len']:,.0f} URLs by their count")
    print(f"links:    {s['links']:,}, of them new {s['new']:,}")
    print(f"to fetch: {s['kept']:,}: {s['visited_kept']:,} visited let "
          f"through, {s['new_dropped']:,} new dropped")
    print(f"false-positive rate: {s['fp_rate']:.3%} of the new links "
          f"(target {s['error']:.3%})")
    print(f"memory:   {s['workers']} Python workers map one "
          f"{s['file_bytes'] / 1e6:.1f} MB file, where a broadcast filter "
          f"would put a copy in each: {(s['workers'] - 1) * s['file_bytes'] / 1e6:.1f} "
          f"MB saved")


def count(text):
    value = int(text.replace("_", "").replace(",", ""))
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--visits", type=count, default=200_000,
                   help="visited URLs (default 200,000)")
    p.add_argument("--links", type=count, default=400_000,
                   help="links to sort out (default 400,000)")
    p.add_argument("-p", "--partitions", type=count, default=4,
                   help="partitions of each DataFrame (default 4)")
    p.add_argument("-s", "--shards", type=count, default=2,
                   help="shards of the filter (default 2)")
    p.add_argument("-e", "--error", type=float, default=0.01,
                   help="false-positive rate of the filter (default 0.01)")
    p.add_argument("--known", type=float, default=0.3,
                   help="share of links already visited (default 0.3)")
    p.add_argument("--master", default="local[2]",
                   help="the Spark master (default local[2])")
    p.add_argument("--seed", type=int, default=1, help="seed of the data (default 1)")
    p.add_argument("--json", action="store_true",
                   help="print the summary as one JSON object")
    args = p.parse_args(argv)
    if not 0.0 < args.error < 1.0:
        p.error("--error lies strictly between 0 and 1")
    if not 0.0 <= args.known <= 1.0:
        p.error("--known lies between 0 and 1")
    if args.visits < 1000 * args.shards:
        p.error("each shard needs at least 1000 of the visits")
    return args


def missing():
    """What this machine lacks to run Spark, in a line or two, or None.
    Spark's launcher runs $JAVA_HOME/bin/java when JAVA_HOME is set, else
    the java on PATH; without it pyspark fails with a long traceback."""
    try:
        import pyspark  # noqa: F401
    except ImportError:
        return ("this example needs pyspark: python3 -m pip install pyspark "
                "(or the spark extra, pip install \".[spark]\")")
    home = os.environ.get("JAVA_HOME")
    if home and not os.access(os.path.join(home, "bin", "java"), os.X_OK):
        where = f"JAVA_HOME={home} holds no bin/java"
    elif not home and not shutil.which("java"):
        where = "no java on PATH"
    else:
        where = None
    if where is not None:
        return (f"Spark needs a Java runtime, Java 17 or newer ({where}).\n"
                "Install one (on Debian or Ubuntu: sudo apt-get install "
                "default-jre-headless), or set JAVA_HOME to one.")
    try:
        import pandas  # type: ignore[import-untyped, unused-ignore]  # noqa: F401
        import pyarrow  # noqa: F401
    except ImportError:
        return ("this example builds its filters with mapInArrow, which needs "
                "pyarrow and pandas: python3 -m pip install pyarrow pandas")
    return None


def main(argv=None):
    args = parse_args(argv)
    lack = missing()
    if lack is not None:
        print(f"spark_filter.py: {lack}", file=sys.stderr)
        return 1
    from pyspark.sql import SparkSession

    # The executors run this interpreter, where sievrin is installed; the
    # driver listens on the loopback interface only.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    spark = (SparkSession.builder.master(args.master)
             .appName("sievrin sharded filter")
             .config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false")
             .config("spark.driver.host", "127.0.0.1")
             .config("spark.driver.bindAddress", "127.0.0.1")
             .config("spark.sql.shuffle.partitions", str(args.partitions))
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    try:
        summary = run(spark, args)
    finally:
        spark.stop()
    if args.json:
        print(json.dumps(summary))
    else:
        print_summary(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
