"""Keep the rows of a Polars frame whose key a filter has not seen.

A service logs sign-up events; some come from users it already knows.  The
known users' ids are put in a filter straight from their Polars column
(`sievrin_tools.update` reads the Arrow buffers in place, no Python object
per row), and the events are filtered with the mask `check_many` gives
for their column: a Boolean Series, null where the id is null, made over
the call's answers without a copy.

No known user's event gets through; a share of the new ones close to the
filter's error rate is dropped.  The summary counts both against the
exact set.  The data is made up here, the same for the same --seed.

    python examples/polars_filter.py
    python examples/polars_filter.py --known 2_000_000 --events 5_000_000
"""
import argparse
import json
import sys
import time

import polars as pl

import sievrin
import sievrin_tools


def make_data(args):
    """known: user ids 0 .. known-1; events: a share --returning of them,
    the rest ids never seen, and a few with no id at all."""
    known = pl.DataFrame({"user": [f"user-{i:012d}" for i in range(args.known)]})
    events = pl.DataFrame({"n": range(args.events)}).with_columns(
        pl.col("n").hash(seed=args.seed).alias("h")).with_columns(
        pl.when(pl.col("h") % 97 == 0).then(None)
        .when(pl.col("h") % 1000 < int(args.returning * 1000))
        .then(pl.format("user-{}", (pl.col("h") // 1000 % args.known)
                        .cast(pl.String).str.zfill(12)))
        .otherwise(pl.format("user-new-{}", pl.col("n")))
        .alias("user")).select("n", "user")
    return known, events


def run(args):
    known, events = make_data(args)

    start = time.perf_counter()
    bloom = sievrin.Bloom(args.known, args.error)
    sievrin_tools.update(bloom, known["user"])
    built = time.perf_counter() - start

    start = time.perf_counter()
    seen = sievrin_tools.check_many(bloom, events["user"])
    # A null id is neither seen nor new: its answer is null, and the row
    # is dropped by both filters.
    fresh = events.filter(seen.not_())
    filtered = time.perf_counter() - start

    exact = set(known["user"].to_list())
    with_id = events["user"].drop_nulls().to_list()
    new = sum(u not in exact for u in with_id)
    kept = fresh["user"].to_list()
    kept_known = sum(u in exact for u in kept)
    return dict(known=args.known, events=args.events,
                no_id=events["user"].null_count(), new=new, kept=len(kept),
                known_kept=kept_known,
                new_dropped=new - (len(kept) - kept_known),
                nulls_answered=seen.null_count(),
                fp_rate=(new - (len(kept) - kept_known)) / new if new else 0.0,
                seconds={"build": round(built, 3),
                         "filter": round(filtered, 3)})


def count(text):
    value = int(text.replace("_", "").replace(",", ""))
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--known", type=count, default=200_000,
                   help="known users (default 200,000)")
    p.add_argument("--events", type=count, default=500_000,
                   help="events to sort out (default 500,000)")
    p.add_argument("--returning", type=float, default=0.3,
                   help="share of events from known users (default 0.3)")
    p.add_argument("-e", "--error", type=float, default=0.01,
                   help="false-positive rate of the filter (default 0.01)")
    p.add_argument("--seed", type=int, default=1, help="seed of the data")
    p.add_argument("--json", action="store_true",
                   help="print the summary as one JSON object")
    args = p.parse_args(argv)
    if not 0.0 < args.error < 1.0:
        p.error("--error lies strictly between 0 and 1")
    s = run(args)
    if args.json:
        print(json.dumps(s))
    else:
        print(f"{s['events']:,} events, {s['no_id']:,} without an id; "
              f"filter of {s['known']:,} known users built in "
              f"{s['seconds']['build']:.3f} s, events filtered in "
              f"{s['seconds']['filter']:.3f} s")
        print(f"kept {s['kept']:,} events of new users: {s['known_kept']:,} "
              f"known let through, {s['new_dropped']:,} new dropped "
              f"({s['fp_rate']:.3%}, target {args.error:.3%})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
