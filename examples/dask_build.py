"""Build one Bloom filter on a Dask cluster and use it to thin out a join.

Two partitioned data sets live on the workers of a local Dask cluster:
`customers` (a key per row) and `orders` (rows that name a customer key).
Only the orders of known customers matter to the join that would follow, so:

1. each customer partition gives a partial filter, filled on the worker
   that holds it; all are made with the same sizes (entries and error for
   the whole data set);
2. the partial filters are merged into one with `sievrin_tools.union`, on a
   worker, and the driver fetches the merged filter;
3. the driver broadcasts it to every worker (`Client.scatter(...,
   broadcast=True)`), and each worker keeps the rows of its order
   partitions whose key may be a customer's (`sievrin_tools.check_many`).

With --shards N the filter is a `sievrin_tools.ShardedBloom` of N shards
instead, the form for more keys than one `sievrin.Bloom` holds (some 224
million at 1 %), built so that no process holds more than its own partial
filter and a shard or two of the others': the partials are merged by shard,
a tree of ORs for each shard on the workers (the partials' shard i, two at
a time); the driver writes the filter's file from the merged shards,
fetching one at a time (`sievrin_tools.save_shards`), and each worker maps
that file (`sievrin_tools.open_mapped`) rather than receiving a copy.

The kept rows stay on the workers, ready for the join.  A Bloom filter keeps
every true match and lets through a share of the rest close to its error
rate; the summary checks both against the exact set of customer keys, and
compares what was shipped to each worker with what shipping that set would
have cost.

The data is made up here, the same for the same --seed: customer keys are
distinct 16-digit hexadecimal strings, and each order names a customer with
probability --match and otherwise a key that no customer has.  Nothing is
downloaded.  The cluster runs --workers worker processes on the loopback
interface; the example starts it and stops it.

    python examples/dask_build.py
    python examples/dask_build.py --customers 2_000_000 --orders 5_000_000 -p 32 -w 4
    python examples/dask_build.py --shards 4
"""
import argparse
import itertools
import json
import os
import pickle
import random
import sys
import tempfile
import time
from typing import Union

try:
    from dask.distributed import Client, LocalCluster, as_completed
except ImportError as e:
    sys.exit(f"dask_build.py: this example needs Dask's distributed scheduler ({e}): "
             "python3 -m pip install \"dask[distributed]\"")

import sievrin
import sievrin_tools

MASK40 = (1 << 40) - 1
MULTIPLIER = 0x9E3779B97F    # odd, so i -> i * MULTIPLIER mod 2^40 is one-to-one


def customer_key(i):
    """The key of customer number i: distinct for every i below 2^40."""
    return f"{(i * MULTIPLIER) & MASK40:016x}"


# ------------------------------------------------- run on the workers
#
# A partition is a dict of columns, lists of equal length, like a small data
# frame.  Dask moves it between processes one column at a time, each in one
# pickle; a bare list of rows would travel row by row, far more slowly.

def make_customers(part, per_part, seed):
    """Customer partition `part`: columns key and signup_day."""
    rng = random.Random(f"{seed}:customers:{part}")
    first = part * per_part
    return {"key": [customer_key(i) for i in range(first, first + per_part)],
            "signup_day": [rng.randrange(3650) for _ in range(per_part)]}


def make_orders(part, per_part, customers, match, seed):
    """Order partition `part`: columns order_id, key and amount (in cents).
    A share `match` of the orders names an existing customer."""
    rng = random.Random(f"{seed}:orders:{part}")
    keys = []
    for _ in range(per_part):
        if rng.random() < match:
            i = rng.randrange(customers)             # a known customer
        else:
            i = rng.randrange(customers, MASK40)     # nobody's key
        keys.append(customer_key(i))
    first = part * per_part
    return {"order_id": list(range(first, first + per_part)), "key": keys,
            "amount": [rng.randrange(100, 100_000) for _ in range(per_part)]}


def partial_filter(customers, entries, error, shards=0):
    """A filter of the customer keys of one partition, sized for all of
    them: filters of the same sizes can be merged.  A sharded filter with
    `shards`, one Bloom without."""
    bloom: Union[sievrin.Bloom, sievrin_tools.ShardedBloom]
    if shards:
        bloom = sievrin_tools.ShardedBloom(entries, error, shards)
    else:
        bloom = sievrin.Bloom(entries, error)
    sievrin_tools.update(bloom, customers["key"])
    return bloom


def shard_of(bloom, i):
    """Shard i of a partial sharded filter."""
    return bloom.shards[i]


def or_shards(a, b):
    """Two partials of one shard, ORed into a new one."""
    return sievrin_tools.union(a, b)


_mapped: dict = {}   # the filter files this worker has mapped, by path


def keep_mapped(orders, path):
    """keep_candidates against the filter file at path, mapped once per
    worker process."""
    if path not in _mapped:
        _mapped[path] = sievrin_tools.open_mapped(path)
    return keep_candidates(orders, _mapped[path])


def keep_candidates(orders, bloom):
    """The order rows whose customer key may be in the filter."""
    hits = sievrin_tools.check_many(bloom, orders["key"])
    return {name: list(itertools.compress(column, hits))
            for name, column in orders.items()}


def key_set(customers):
    # One frozenset travels in one pickle (a set would go element by element).
    return frozenset(customers["key"])


def tally(orders, kept, exact):
    """Counts of one order partition against the exact customer keys."""
    matches = sum(key in exact for key in orders["key"])
    kept_matches = sum(key in exact for key in kept["key"])
    return dict(rows=len(orders["key"]), kept=len(kept["key"]),
                matches=matches, missed=matches - kept_matches,
                false_positives=len(kept["key"]) - kept_matches)


# ---------------------------------------------------------- the driver

def show_progress(futures, label):
    """Wait for `futures`, keeping a counter line on standard error."""
    end = "\r" if sys.stderr.isatty() else "\n"
    total = len(futures)
    for done, _ in enumerate(as_completed(futures), 1):
        if end == "\r" or done == total:
            print(f"  {label}: {done}/{total} partitions", end=end,
                  file=sys.stderr, flush=True)
    if end == "\r":
        print(file=sys.stderr)


def run(args, client):
    timings = {}
    start = time.perf_counter()
    n_customers = args.customers // args.partitions * args.partitions
    n_orders = args.orders // args.partitions * args.partitions
    parts = range(args.partitions)

    customers = client.map(make_customers, parts,
                           per_part=n_customers // args.partitions,
                           seed=args.seed)
    orders = client.map(make_orders, parts,
                        per_part=n_orders // args.partitions,
                        customers=n_customers, match=args.match,
                        seed=args.seed)
    show_progress(customers + orders, "making the data")
    timings["data"] = time.perf_counter() - start

    t = time.perf_counter()
    partials = client.map(partial_filter, customers, entries=n_customers,
                          error=args.error, shards=args.shards)
    show_progress(partials, "partial filters")
    folder = None
    if args.shards:
        # A tree of ORs for each shard: its partials two at a time, until
        # one is left.
        merged_shards = []
        for i in range(args.shards):
            level = client.map(shard_of, partials, i=i)
            while len(level) > 1:
                level = ([client.submit(or_shards, a, b)
                          for a, b in zip(level[0::2], level[1::2])]
                         + level[len(level) - len(level) % 2:])
            merged_shards.append(level[0])
        del partials
        folder = tempfile.TemporaryDirectory()    # on the workers' host
        path = os.path.join(folder.name, "customers.sievrin")
        sievrin_tools.save_shards((future.result() for future in merged_shards),
                                  path, n_customers, args.error, args.shards)
        del merged_shards
    else:
        merged = client.submit(sievrin_tools.union, *partials)
        bloom = merged.result()
        del merged, partials
    timings["build"] = time.perf_counter() - t

    t = time.perf_counter()
    if args.shards:
        kept = client.map(keep_mapped, orders, path=path)
    else:
        shared = client.scatter(bloom, broadcast=True)
        kept = client.map(keep_candidates, orders, bloom=shared)
    show_progress(kept, "filtering orders")
    timings["filter"] = time.perf_counter() - t
    timings["total"] = time.perf_counter() - start
    if args.shards:
        bloom = sievrin_tools.open_mapped(path)

    # The check: the exact set of customer keys, gathered only for this.
    keys = client.gather(client.map(key_set, customers))
    exact = frozenset().union(*keys)
    del keys
    # To one worker, from which the others fetch it as their tasks need it
    # (far faster for a large set than a broadcast); hash=False, as naming
    # it by its contents would hash every key.
    [exact_on_workers] = client.scatter([exact], hash=False)
    counts = client.gather(client.map(tally, orders, kept,
                                      exact=exact_on_workers))
    total = {name: sum(c[name] for c in counts) for name in counts[0]}
    shards = bloom.shards if args.shards else (bloom,)
    state = sievrin_tools.state(shards[0])
    non_matches = total["rows"] - total["matches"]
    filter_bytes = (os.path.getsize(path) if args.shards
                    else len(pickle.dumps(bloom)))
    summary = dict(
        workers=len(client.scheduler_info()["workers"]),
        partitions=args.partitions, customers=len(exact),
        entries=n_customers, error=args.error, shards=args.shards,
        bits=state.bits * len(shards), hashes=state.hashes,
        filter_bytes=filter_bytes,
        exact_set_bytes=len(pickle.dumps(exact)),
        approx_len=sievrin_tools.approx_len(bloom),
        fill_ratio=sievrin_tools.fill_ratio(bloom),
        orders=total["rows"], matches=total["matches"], kept=total["kept"],
        missed=total["missed"], false_positives=total["false_positives"],
        fp_rate=total["false_positives"] / non_matches if non_matches else 0.0,
        seconds={name: round(s, 3) for name, s in timings.items()})
    if folder is not None:
        bloom.close()
        folder.cleanup()
    return summary


def print_summary(s):
    print(f"{s['workers']} workers, {s['partitions']} partitions of each data set, "
          f"in {s['seconds']['total']:.2f} s (data {s['seconds']['data']:.2f} s, "
          f"filter {s['seconds']['build']:.2f} s, "
          f"filtering {s['seconds']['filter']:.2f} s)")
    shards = f" in {s['shards']} shards" if s["shards"] else ""
    print(f"customers:  {s['customers']:,}; filter of {s['bits']:,} bits{shards}, "
          f"{s['hashes']} hashes, for {s['entries']:,} entries at "
          f"{s['error']:g}; {s['fill_ratio']:.1%} of its bits set, about "
          f"{s['approx_len']:,.0f} keys by their count")
    shipped = ("one file of " if s["shards"] else "") + f"{s['filter_bytes']:,} bytes"
    print(f"shipped:    {shipped} of filter to each worker "
          f"(the exact key set: {s['exact_set_bytes']:,} bytes)")
    print(f"orders:     {s['orders']:,}, of known customers {s['matches']:,}")
    print(f"kept:       {s['kept']:,} ({s['kept'] / s['orders']:.1%} of the "
          f"orders): {s['matches'] - s['missed']:,} matches, "
          f"{s['missed']:,} matches missed, "
          f"{s['false_positives']:,} false positives")
    print(f"false-positive rate: {s['fp_rate']:.3%} of the orders of unknown "
          f"customers (target {s['error']:.3%})")


def count(text):
    value = int(text.replace("_", "").replace(",", ""))
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--customers", type=count, default=200_000,
                   help="customer rows, over all partitions (default 200,000; "
                   "at least 1000 after rounding down to a multiple of the "
                   "partitions)")
    p.add_argument("--orders", type=count, default=400_000,
                   help="order rows, over all partitions (default 400,000)")
    p.add_argument("-p", "--partitions", type=count, default=8,
                   help="partitions of each data set (default 8)")
    p.add_argument("-w", "--workers", type=count, default=2,
                   help="worker processes (default 2)")
    p.add_argument("-e", "--error", type=float, default=0.01,
                   help="false-positive rate of the filter (default 0.01)")
    p.add_argument("--match", type=float, default=0.25,
                   help="share of orders naming a known customer (default 0.25)")
    p.add_argument("-s", "--shards", type=int, default=0,
                   help="make the filter a ShardedBloom of this many shards "
                   "(default 0: one Bloom)")
    p.add_argument("--seed", type=int, default=1, help="seed of the data (default 1)")
    p.add_argument("--json", action="store_true",
                   help="print the summary as one JSON object")
    args = p.parse_args(argv)
    if args.customers // args.partitions * args.partitions < 1000 * max(args.shards, 1):
        p.error("the filter needs at least 1000 customers (for each shard)")
    if not 0 <= args.shards <= 1024:
        p.error("--shards lies between 0 and 1024")
    if not 0.0 < args.error < 1.0:
        p.error("--error lies strictly between 0 and 1")
    if not 0.0 <= args.match <= 1.0:
        p.error("--match lies between 0 and 1")
    return args


def main(argv=None):
    args = parse_args(argv)
    # Everything listens on the loopback interface, on free ports: the
    # scheduler, the workers, and the scheduler's small HTTP server, which
    # runs without the dashboard.
    with LocalCluster(n_workers=args.workers, threads_per_worker=1,
                      processes=True, host="127.0.0.1", dashboard_address=None,
                      scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}
                      ) as cluster, \
            Client(cluster) as client:
        summary = run(args, client)
    if args.json:
        print(json.dumps(summary))
    else:
        print_summary(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
