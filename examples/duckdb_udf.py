"""Ask a filter from SQL: a DuckDB query that says `WHERE NOT seen(url)`.

A crawler keeps the pages it has fetched in a filter and a frontier of
links to fetch next, many of them fetched already.  The filter becomes a
DuckDB function, `seen(url)`, registered as an Arrow UDF: DuckDB hands it a
batch of rows at a time as an Arrow array, `sievrin_tools.check_many` reads
that array's buffers in place and answers with a pyarrow boolean column,
so no Python object is made for a row.  A link with no URL (NULL) is answered
NULL, which `WHERE NOT seen(url)` leaves out as SQL leaves out any NULL.

No fetched page is fetched again; a share of the new links close to the
filter's error rate is skipped too, and the summary counts both against
the exact anti-join.  The data is made up in DuckDB, the same on every run.

    python examples/duckdb_udf.py
    python examples/duckdb_udf.py --fetched 1_000_000 --links 5_000_000
"""
import argparse
import json
import sys
import time

try:
    import duckdb
    # What DuckDB hands an Arrow function's rows over in.
    import pyarrow  # type: ignore[import-untyped, unused-ignore]  # noqa: F401
except ImportError as e:
    sys.exit(f"duckdb_udf.py: this example needs duckdb and pyarrow ({e}): "
             "python3 -m pip install duckdb pyarrow")

import sievrin
import sievrin_tools


def register_seen(con, bloom, name="seen"):
    """Register `name(url)` on the connection: whether the filter holds the
    URL, NULL for NULL, batch by batch."""
    def seen(urls):
        # DuckDB hands a pyarrow column over; check_many answers with a
        # boolean one of the same kind, made over its answers without a
        # copy, which is what DuckDB takes back.
        return sievrin_tools.check_many(bloom, urls)

    con.create_function(name, seen, ["VARCHAR"], "BOOLEAN", type="arrow")


def run(args):
    con = duckdb.connect()
    con.execute(f"""
        CREATE TABLE fetched AS
            SELECT 'https://example.org/page/' || i::VARCHAR AS url
            FROM range({args.fetched}) t(i);
        CREATE TABLE frontier AS
            SELECT i AS link_id,
                   CASE WHEN i % 97 = 0 THEN NULL
                        ELSE 'https://example.org/page/'
                             || (hash(i) % {args.fetched * 3})::VARCHAR END AS url
            FROM range({args.links}) t(i);
    """)

    start = time.perf_counter()
    bloom = sievrin.Bloom(args.fetched, args.error)
    fetched = con.sql("SELECT url FROM fetched")
    fetch = getattr(fetched, "to_arrow_table", None) or fetched.arrow
    sievrin_tools.update(bloom, fetch()["url"])
    built = time.perf_counter() - start

    register_seen(con, bloom)
    start = time.perf_counter()
    con.execute("CREATE TABLE to_fetch AS "
                "SELECT link_id, url FROM frontier WHERE NOT seen(url)")
    queried = time.perf_counter() - start

    (kept,) = con.execute("SELECT count(*) FROM to_fetch").fetchall()[0]
    (no_url,) = con.execute(
        "SELECT count(*) FROM frontier WHERE url IS NULL").fetchall()[0]
    # The exact answer: links whose URL is not among the fetched pages.
    (new,) = con.execute("""
        SELECT count(*) FROM frontier f
        WHERE f.url IS NOT NULL
          AND NOT EXISTS (SELECT 1 FROM fetched p WHERE p.url = f.url)""").fetchall()[0]
    (fetched_kept,) = con.execute("""
        SELECT count(*) FROM to_fetch t JOIN fetched p ON t.url = p.url""").fetchall()[0]
    new_skipped = new - (kept - fetched_kept)
    return dict(fetched=args.fetched, links=args.links, no_url=no_url, new=new,
                kept=kept, fetched_kept=fetched_kept, new_skipped=new_skipped,
                fp_rate=new_skipped / new if new else 0.0,
                seconds={"build": round(built, 3), "query": round(queried, 3)})


def count(text):
    value = int(text.replace("_", "").replace(",", ""))
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--fetched", type=count, default=100_000,
                   help="pages fetched already, held by the filter (default 100,000)")
    p.add_argument("--links", type=count, default=500_000,
                   help="links in the frontier (default 500,000)")
    p.add_argument("-e", "--error", type=float, default=0.01,
                   help="false-positive rate of the filter (default 0.01)")
    p.add_argument("--json", action="store_true",
                   help="print the summary as one JSON object")
    args = p.parse_args(argv)
    if not 0.0 < args.error < 1.0:
        p.error("--error lies strictly between 0 and 1")
    s = run(args)
    if args.json:
        print(json.dumps(s))
    else:
        print(f"{s['links']:,} links ({s['no_url']:,} without a URL) against "
              f"{s['fetched']:,} fetched pages: filter built in "
              f"{s['seconds']['build']:.3f} s, WHERE NOT seen(url) in "
              f"{s['seconds']['query']:.3f} s")
        print(f"to fetch {s['kept']:,}: {s['fetched_kept']} fetched pages again, "
              f"{s['new_skipped']:,} of {s['new']:,} new links skipped "
              f"({s['fp_rate']:.3%}, target {args.error:.3%})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
