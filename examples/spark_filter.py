"""Build a sharded filter from a Spark DataFrame and filter another with it.

Two DataFrames: `visits`, one row per page a crawler has already fetched
(its URL), and `links`, URLs found on pages, most of them new.  Only the new
links need fetching, so:

1. each partition of `visits` gives a partial filter of its URLs, all made
   with the same sizing (`sievrin_tools.ShardedBloom(entries, error,
   shards)` for the whole data set), on the executor that holds it, from
   its Arrow record batches (`mapInArrow`: `sievrin_tools.update` reads
   the URL column's buffers in place, no Python object per row);
2. the partial filter leaves its task as its shards, one row of (shard
   index, the shard's file bytes) each; Spark groups the rows by shard, and
   one task per shard ORs the partials of its shard (`union_update`) and
   saves the merged shard to a file in a folder that every process sees;
3. the driver writes the sharded filter's file from those shard files, one
   shard at a time (`sievrin_tools.save_shards`: the file `save` would
   write, replaced as `save` replaces one), so that no process, the driver
   included, holds more than a shard of the merged filter at once;
4. the driver ships the file, not the filter (`SparkContext.addFile`);
   each Python worker maps it read-only (`sievrin_tools.open_mapped`), so
   the workers of a host share one copy of its pages instead of
   unpickling one each, and drops the links whose URL may have been visited
   (`sievrin_tools.check_many` over the partition's Arrow batches), giving
   the DataFrame of links to fetch.

With --parquet the visits are written to Parquet files first, and the
partial filters are built from the files instead: each task reads its
files' URL column with pyarrow, on the worker, with no transfer from Spark's
JVM to Python; the merge by shard is the same.

A Bloom filter lets no visited URL through and drops a share of the new ones
close to its error rate: the summary counts both against the exact set.

--bench measures the ways side by side on one data set of --keys keys of 33
bytes, written to Parquet once: Spark's own `df.stat.bloomFilter` (whose
filter is capped at 2^26 bits), the transfer from the JVM to Python alone
(`mapInArrow` doing nothing), the build by shard from the DataFrame and
from the files, the filtering step against Spark's left anti join, and the
driver's memory; its last line is one JSON object.

The data is made up here, the same for the same --seed; nothing is
downloaded.  Spark runs in local mode (--master, local[2] by default), bound
to the loopback interface, without its web UI; it needs pyspark and a Java
runtime, and says which is missing before it starts.  On a cluster, give
--shard-dir a folder that the driver and every executor see (a shared file
system); in local mode a temporary folder serves.

    python examples/spark_filter.py
    python examples/spark_filter.py --visits 2_000_000 --links 4_000_000 --shards 4
    python examples/spark_filter.py --parquet
    python examples/spark_filter.py --bench --keys 10_000_000 --shards 8 --master "local[4]"
"""
import argparse
import functools
import glob
import json
import os
import random
import shutil
import sys
import tempfile
import time
from typing import Any

import sievrin
import sievrin_tools


def url(i):
    """Page number i of a made-up site: distinct for every i."""
    return f"https://example.org/{i % 997}/page-{i:x}.html"


# ------------------------------------------------- run on the executors

def partial_shards(batches, entries, error, shards, column, routes):
    """One partition's keys, from its Arrow record batches (mapInArrow: no
    Python object per row), in a filter sized for the whole data set; the
    filter leaves the task as its shards, one row (route, shard, data)
    each, data being the shard's file bytes and route the value that sends
    the row to the shard's partition."""
    import pyarrow as pa  # type: ignore[import-untyped, unused-ignore]

    bloom = sievrin_tools.ShardedBloom(entries, error, shards)
    for batch in batches:
        sievrin_tools.update(bloom, batch.column(batch.schema.get_field_index(column)))
    schema = pa.schema([("route", pa.int64()), ("shard", pa.int32()),
                        ("data", pa.binary())])
    for i, shard in enumerate(bloom.shards):
        yield pa.RecordBatch.from_pydict(
            {"route": [routes[i]], "shard": [i], "data": [sievrin_tools.dumps(shard)]},
            schema=schema)


def merge_partials(batches, folder):
    """The partials of a partition's shards (rows of route, shard, data;
    one shard, given the routes), a batch at a time: each shard's ORed into
    its first, which is saved to folder, giving save_merged's rows."""
    import pyarrow as pa

    merged_shards: dict = {}
    for batch in batches:
        for i, data in zip(batch.column("shard").to_pylist(), batch.column("data")):
            # Read in place, from the batch's buffer.
            part = sievrin_tools.loads(data.as_buffer(), kind=sievrin.Bloom)
            if i in merged_shards:
                sievrin_tools.union_update(merged_shards[i], part)
            else:
                merged_shards[i] = part
            del part
    for row in save_merged(sorted(merged_shards.items()), folder):
        yield pa.RecordBatch.from_pylist([dict(zip(MERGED.split(", "), row))],
                                         schema=merged_schema())


def partial_from_files(paths, entries, error, shards, column):
    """The same from Parquet files, read here with pyarrow (one column, a
    batch at a time): the task's partial filter as (shard index, shard)
    pairs."""
    import pyarrow.parquet as pq  # type: ignore[import-untyped, unused-ignore]

    bloom = sievrin_tools.ShardedBloom(entries, error, shards)
    for path in paths:
        for batch in pq.ParquetFile(path).iter_batches(batch_size=1 << 16,
                                                       columns=[column]):
            sievrin_tools.update(bloom, batch.column(0))
    return enumerate(bloom.shards)


def merged(a, b):
    """Two partials of one shard, ORed into the first."""
    sievrin_tools.union_update(a, b)
    return a


def save_merged(pairs, folder):
    """The merged shards of one task (one shard, given a partition per
    shard) to files in folder, saved as save saves any filter; a row of
    (index, path, count estimate, bits, hashes) each."""
    for i, shard in pairs:
        path = os.path.join(folder, f"shard-{i:05d}.sievrin")
        sievrin_tools.save(shard, path)
        sizes = sievrin_tools.sizes(shard)
        yield i, path, sievrin_tools.approx_len(shard), sizes.bits, sizes.hashes


# save_merged's rows.
MERGED = "shard, path, count, bits, hashes"
MERGED_TYPES = "shard int, path string, count double, bits long, hashes int"
# The most bytes of a batch that Spark sends to Python.
BATCH_BYTES = "spark.sql.execution.arrow.maxBytesPerBatch"


def merged_schema():
    import pyarrow as pa
    return pa.schema([("shard", pa.int32()), ("path", pa.string()),
                      ("count", pa.float64()), ("bits", pa.int64()),
                      ("hashes", pa.int32())])


_mapped: dict = {}   # the filters this worker has mapped, by name


def mapped(name):
    """The filter file shipped as `name`, mapped once per Python worker."""
    from pyspark import SparkFiles
    if name not in _mapped:
        _mapped[name] = sievrin_tools.open_mapped(SparkFiles.get(name))
    return _mapped[name]


def new_links(batches, name, column):
    """The rows of each batch whose key the filter says was never added."""
    import pyarrow.compute as pc  # type: ignore[import-untyped, unused-ignore]

    bloom = mapped(name)
    for batch in batches:
        # A pyarrow boolean array for a pyarrow column: a mask as it is.
        seen = sievrin_tools.check_many(
            bloom, batch.column(batch.schema.get_field_index(column)))
        yield batch.filter(pc.invert(seen))


# ------------------------------------------------------------ the driver

def merge_by_shard(pairs, shards, folder):
    """(shard index, partial shard) pairs of an RDD grouped by shard, a
    partition per shard, each shard's partials ORed where they meet (within
    a task first, then in the shard's task, two at a time) and saved:
    save_merged's rows, in shard order."""
    return sorted(pairs.reduceByKey(merged, numPartitions=shards,
                                    partitionFunc=lambda i: i)
                  .mapPartitions(lambda it: save_merged(it, folder))
                  .collect())


def write_sharded(parts, target, entries, error):
    """The sharded file at target from the shard files, one loaded at a
    time; the shard files are then removed."""
    sievrin_tools.save_shards(
        ((i, sievrin_tools.load(path, kind=sievrin.Bloom)) for i, path, *_ in parts),
        target, entries, error, len(parts))
    for _, path, *_ in parts:
        os.unlink(path)


@functools.lru_cache(maxsize=None)
def shard_routes(spark, shards):
    """For each shard i, a number that Spark's hash partitioning into
    `shards` partitions (the partition is pmod(hash(value), shards)) sends
    to partition i: found by Spark's own hash, among the first 64 numbers
    a partition, so that every shard has a partition of its own."""
    from pyspark.sql import functions as F
    found: dict = {}
    for row in spark.range(0, 64 * shards).select(
            "id", F.expr(f"pmod(hash(id), {shards})").alias("p")).collect():
        found.setdefault(row.p, row.id)
    return tuple(found[i] for i in range(shards))


def build_from_frame(frame, column, entries, error, shards, folder, target):
    """The sharded file of the keys in frame's column, built by shard: the
    partials' rows sent a shard to a partition, and each shard's ORed as
    its batches come (a row a batch: a batch ends past 1 MiB), streamed
    from the shuffle without a sort."""
    spark = frame.sparkSession
    routes = shard_routes(spark, shards)
    # A partial filter a task, each the size of the whole: as many tasks as
    # the cores, each over a share of the partitions.
    partials = frame.coalesce(spark.sparkContext.defaultParallelism).mapInArrow(
        lambda batches: partial_shards(batches, entries, error, shards, column, routes),
        "route long, shard int, data binary")
    before = spark.conf.get(BATCH_BYTES, None)
    spark.conf.set(BATCH_BYTES, str(1 << 20))
    try:
        rows = (partials.repartition(shards, "route")
                .mapInArrow(lambda batches: merge_partials(batches, folder),
                            MERGED_TYPES).collect())
    finally:
        if before is None:
            spark.conf.unset(BATCH_BYTES)
        else:
            spark.conf.set(BATCH_BYTES, before)
    parts = sorted(tuple(row) for row in rows)
    write_sharded(parts, target, entries, error)
    return parts


def build_from_files(sc, paths, column, entries, error, shards, folder, target):
    """The same from Parquet files, read in the tasks (a share of the files
    each, one task per core)."""
    tasks = max(1, min(len(paths), sc.defaultParallelism))
    pairs = sc.parallelize(paths, tasks).mapPartitions(
        lambda it: partial_from_files(list(it), entries, error, shards, column))
    parts = merge_by_shard(pairs, shards, folder)
    write_sharded(parts, target, entries, error)
    return parts


def filter_frame(spark, frame, column, path, name):
    """The rows of frame whose key the filter file at path says is new:
    the file shipped to the workers, which map it."""
    spark.sparkContext.addFile(path)
    return frame.mapInArrow(lambda batches: new_links(batches, name, column),
                            frame.schema)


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
    folder = tempfile.mkdtemp(prefix="sievrin-spark-")   # served to the executors
    shard_dir = args.shard_dir or folder
    path = os.path.join(folder, "visited.sievrin")
    if args.parquet:
        visits.write.parquet(os.path.join(folder, "visits"))
    timings["data"] = time.perf_counter() - start

    t = time.perf_counter()
    if args.parquet:
        files = sorted(glob.glob(os.path.join(folder, "visits", "*.parquet")))
        parts = build_from_files(spark.sparkContext, files, "url", args.visits,
                                 args.error, args.shards, shard_dir, path)
    else:
        parts = build_from_frame(visits, "url", args.visits, args.error,
                                 args.shards, shard_dir, path)
    timings["build"] = time.perf_counter() - t

    t = time.perf_counter()
    fresh = filter_frame(spark, links, "url", path, "visited.sievrin")
    fresh_urls = [row.url for row in fresh.select("url").collect()]
    timings["filter"] = time.perf_counter() - t
    workers = len(set(links.rdd.mapPartitions(lambda rows: [os.getpid()]).collect()))
    file_bytes = os.path.getsize(path)
    shutil.rmtree(folder)
    timings["total"] = time.perf_counter() - start

    # The check, against the exact set of visited URLs.
    visited = {row.url for row in visits.select("url").collect()}
    all_links = [row.url for row in links.select("url").collect()]
    new = sum(u not in visited for u in all_links)
    kept_visited = sum(u in visited for u in fresh_urls)
    dropped_new = new - (len(fresh_urls) - kept_visited)
    return dict(
        partitions=args.partitions, visits=len(visited),
        entries=args.visits, error=args.error, shards=len(parts),
        way="files" if args.parquet else "frame",
        bits=sum(row[3] for row in parts), hashes=parts[0][4],
        approx_len=sum(row[2] for row in parts),
        links=len(all_links), new=new, kept=len(fresh_urls),
        visited_kept=kept_visited, new_dropped=dropped_new,
        fp_rate=dropped_new / new if new else 0.0,
        workers=workers, file_bytes=file_bytes,
        seconds={name: round(s, 3) for name, s in timings.items()})


# ------------------------------------------------------------ the bench

ABSENT = 20_000   # keys never added, for Spark's own filter's rate


def key_column(ids):
    """Key number i: "k" and i in 32 hexadecimal digits, 33 bytes."""
    from pyspark.sql import functions as F
    return F.concat(F.lit("k"), F.lpad(F.hex(ids), 32, "0")).alias("key")


def key(i):
    return f"k{i:032X}"


def rss():
    """This process's resident memory now, and its peak since the last
    reset (VmRSS, VmHWM), in bytes."""
    fields = {}
    with open("/proc/self/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0]) * 1024
    return fields["VmRSS"], fields["VmHWM"]


def reset_peak():
    """Start VmHWM again from the present resident memory (Linux)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def nothing(batches):
    """mapInArrow's floor: every batch comes to Python, none goes back."""
    for _ in batches:
        pass
    yield from ()


def bench(spark, args):
    """The contenders round by round on one data set; each one's best time
    of the rounds, and the driver's largest rise in resident memory over a
    build."""
    sc = spark.sparkContext
    n = args.keys
    folder = tempfile.mkdtemp(prefix="sievrin-bench-")
    shard_dir = args.shard_dir or folder
    visits_dir = os.path.join(folder, "visits")
    links_dir = os.path.join(folder, "links")
    # visits: keys 0 .. n-1; links: --links keys about n, half of them
    # visited; the absent keys lie past both.
    tasks = sc.defaultParallelism
    n_links = args.links_n or n
    spark.range(0, n, numPartitions=2 * tasks).select(
        key_column("id")).write.parquet(visits_dir)
    spark.range(n - n_links // 2, n - n_links // 2 + n_links,
                numPartitions=2 * tasks).select(
        key_column("id")).write.parquet(links_dir)
    files = sorted(glob.glob(os.path.join(visits_dir, "*.parquet")))
    visits = spark.read.parquet(visits_dir)
    links = spark.read.parquet(links_dir)
    new = n_links - n_links // 2           # links never visited
    absent = [key(2 * n + i) for i in range(ABSENT)]
    target = os.path.join(folder, "visited.sievrin")
    best: dict = {}
    memory: dict = {"driver_base_bytes": 0, "driver_peak_bytes": 0}

    def timed(name, work):
        t = time.perf_counter()
        result = work()
        took = time.perf_counter() - t
        best[name] = min(best.get(name, took), took)
        return result

    def build(name, work):
        base, _ = rss()
        reset_peak()
        parts = timed(name, work)
        _, peak = rss()
        if peak - base > memory["driver_peak_bytes"] - memory["driver_base_bytes"]:
            memory.update(driver_base_bytes=base, driver_peak_bytes=peak)
        return parts

    jvm: Any = None
    fpr = 0.0
    for r in range(args.rounds):
        jvm = timed("jvm_bloom_s", lambda: visits._jdf.stat().bloomFilter(
            "key", n, args.error))
        timed("transfer_floor_s",
              lambda: visits.mapInArrow(nothing, visits.schema).collect())
        build("build_s", lambda: build_from_frame(
            visits, "key", n, args.error, args.shards, shard_dir, target))
        build("files_build_s", lambda: build_from_files(
            sc, files, "key", n, args.error, args.shards, shard_dir, target))
        name = f"visited-{r}.sievrin"
        shipped = os.path.join(folder, name)
        os.replace(target, shipped)
        kept = timed("filter_s", lambda: filter_frame(
            spark, links, "key", shipped, name).count())
        fpr = (new - kept) / new
        if not args.no_join and "anti_join_error" not in memory:
            try:
                exact = timed("anti_join_s",
                              lambda: links.join(visits, "key", "left_anti").count())
            except Exception as e:     # Spark's own join, out of memory
                memory["anti_join_error"] = str(e).strip().splitlines()[0][:300]
            else:
                assert exact == new, (exact, new)
    # The file: a 48-byte header, then the shards, all of one size.
    shard_bytes = (os.path.getsize(shipped) - 48) // args.shards
    jvm_fpr = sum(jvm.mightContainString(k) for k in absent) / ABSENT
    jvm_bits = jvm.bitSize()
    shutil.rmtree(folder)
    return dict(keys=n, error=args.error, shards=args.shards,
                master=args.master, rounds=args.rounds,
                jvm_bits=jvm_bits,
                jvm_bloom_s=round(best["jvm_bloom_s"], 3), jvm_fpr=jvm_fpr,
                transfer_floor_s=round(best["transfer_floor_s"], 3),
                build_s=round(best["build_s"], 3),
                files_build_s=round(best["files_build_s"], 3),
                fpr=round(fpr, 6), shard_bytes=shard_bytes, **memory,
                filter_s=round(best["filter_s"], 3),
                anti_join_s=round(best["anti_join_s"], 3) if "anti_join_s" in best else None,
                links=n_links)


def print_bench(b):
    print(f"{b['keys']:,} keys of 33 bytes at {b['error']:g}, {b['shards']} shards, "
          f"{b['master']}, best of {b['rounds']} rounds:")
    print(f"  Spark's stat.bloomFilter   {b['jvm_bloom_s']:7.2f} s   "
          f"{b['jvm_bits']:,} bits, {b['jvm_fpr']:.2%} of {ABSENT:,} absent keys")
    print(f"  transfer alone (mapInArrow) {b['transfer_floor_s']:6.2f} s")
    print(f"  build by shard (DataFrame) {b['build_s']:7.2f} s   "
          f"{b['build_s'] / b['transfer_floor_s']:.2f}x the transfer")
    print(f"  build by shard (files)     {b['files_build_s']:7.2f} s   "
          f"{min(b['build_s'], b['files_build_s']) / b['jvm_bloom_s']:.2f}x Spark's "
          f"(the faster one), {b['fpr']:.3%} of the absent links")
    join = ("" if b["anti_join_s"] is None else
            f"left anti join {b['anti_join_s']:.2f} s")
    if "anti_join_error" in b:
        join = f"left anti join failed: {b['anti_join_error']}"
    print(f"  filtering {b['links']:,} links {b['filter_s']:7.2f} s   {join}")
    rise = b["driver_peak_bytes"] - b["driver_base_bytes"]
    print(f"  driver memory rise {rise / 1e6:.1f} MB, "
          f"{rise / b['shard_bytes']:.2f} shards of {b['shard_bytes'] / 1e6:.1f} MB")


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
    p.add_argument("--parquet", action="store_true",
                   help="build from the visits written to Parquet, read in the tasks")
    p.add_argument("--shard-dir",
                   help="where the merged shards go on their way into the file: a "
                   "folder that the driver and every executor see (default: a "
                   "temporary folder, for local mode)")
    p.add_argument("--bench", action="store_true",
                   help="measure the ways side by side instead (with --keys)")
    p.add_argument("--keys", type=count, default=10_000_000,
                   help="keys of the benchmark (default 10,000,000)")
    p.add_argument("--rounds", type=count, default=3,
                   help="rounds of the benchmark (default 3)")
    p.add_argument("--bench-links", dest="links_n", type=count,
                   help="links of the benchmark's filtering step, half of them "
                   "visited (default: as many as --keys)")
    p.add_argument("--no-join", action="store_true",
                   help="leave Spark's left anti join out of the benchmark")
    p.add_argument("--json", action="store_true",
                   help="print the summary as one JSON object")
    args = p.parse_args(argv)
    if not 0.0 < args.error < 1.0:
        p.error("--error lies strictly between 0 and 1")
    if not 0.0 <= args.known <= 1.0:
        p.error("--known lies between 0 and 1")
    if (args.keys if args.bench else args.visits) < 1000 * args.shards:
        p.error("each shard needs at least 1000 of the keys")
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
             .config("spark.sql.shuffle.partitions",
                     "200" if args.bench else str(args.partitions))
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    try:
        summary = bench(spark, args) if args.bench else run(spark, args)
    finally:
        spark.stop()
    if args.bench:
        print_bench(summary)
        print(json.dumps(summary))
    elif args.json:
        print(json.dumps(summary))
    else:
        print_summary(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
