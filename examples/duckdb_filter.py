"""Flag the orders of a DuckDB table whose e-mail a blocklist filter holds.

A shop keeps a blocklist of e-mail addresses and a table of orders.  The
blocklist goes into a filter straight from a DuckDB query's result column
(`sievrin_tools.update` reads its Arrow buffers in place), and the orders'
column is checked with `sievrin_tools.check_many`, whose mask (a boolean
column of the same kind, null for an order with no address) joins the
orders as a column that DuckDB queries like any other.

No blocked order goes unflagged; a share of the others close to the
filter's error rate is flagged too, and the summary counts both against
the exact join.  The data is made up in DuckDB, the same on every run.

    python examples/duckdb_filter.py
    python examples/duckdb_filter.py --blocked 1_000_000 --orders 5_000_000
"""
import argparse
import json
import sys
import time

import duckdb

import sievrin
import sievrin_tools


def arrow_table(relation):
    """A query's result as a pyarrow Table (to_arrow_table from DuckDB 1.4,
    arrow before it)."""
    fetch = getattr(relation, "to_arrow_table", None) or relation.arrow
    return fetch()


def run(args):
    con = duckdb.connect()
    con.execute(f"""
        CREATE TABLE blocked AS
            SELECT 'user' || i::VARCHAR || '@example.org' AS email
            FROM range({args.blocked}) t(i);
        CREATE TABLE orders AS
            SELECT i AS order_id,
                   CASE WHEN i % 101 = 0 THEN NULL
                        ELSE 'user' || (hash(i) % {args.blocked * 10})::VARCHAR
                             || '@example.org' END AS email
            FROM range({args.orders}) t(i);
    """)

    start = time.perf_counter()
    bloom = sievrin.Bloom(args.blocked, args.error)
    sievrin_tools.update(bloom, arrow_table(con.sql("SELECT email FROM blocked"))["email"])
    built = time.perf_counter() - start

    start = time.perf_counter()
    orders = arrow_table(con.sql("SELECT order_id, email FROM orders"))
    mask = sievrin_tools.check_many(bloom, orders["email"])
    flagged_orders = orders.append_column("flagged", mask)
    checked = time.perf_counter() - start

    # DuckDB reads the pyarrow table in place, the mask among its columns.
    con.register("flagged_orders", flagged_orders)
    flagged, unknown = con.execute(
        "SELECT count(*) FILTER (WHERE flagged), count(*) FILTER (WHERE flagged IS NULL) "
        "FROM flagged_orders").fetchall()[0]
    blocked_orders, missed = con.execute("""
        SELECT count(*), count(*) FILTER (WHERE NOT f.flagged)
        FROM flagged_orders f JOIN blocked b ON f.email = b.email""").fetchall()[0]
    with_email = args.orders - unknown
    others = with_email - blocked_orders
    false_flags = flagged - (blocked_orders - missed)
    return dict(blocked=args.blocked, orders=args.orders, no_email=unknown,
                blocked_orders=blocked_orders, flagged=flagged,
                blocked_missed=missed, false_flags=false_flags,
                fp_rate=false_flags / others if others else 0.0,
                seconds={"build": round(built, 3), "check": round(checked, 3)})


def count(text):
    value = int(text.replace("_", "").replace(",", ""))
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--blocked", type=count, default=100_000,
                   help="blocked addresses (default 100,000)")
    p.add_argument("--orders", type=count, default=500_000,
                   help="orders to check (default 500,000)")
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
        print(f"{s['orders']:,} orders ({s['no_email']:,} without an address) "
              f"against {s['blocked']:,} blocked addresses: filter built in "
              f"{s['seconds']['build']:.3f} s, orders checked in "
              f"{s['seconds']['check']:.3f} s")
        print(f"flagged {s['flagged']:,}: all {s['blocked_orders']:,} blocked "
              f"orders ({s['blocked_missed']} missed) and {s['false_flags']:,} "
              f"others ({s['fp_rate']:.3%}, target {args.error:.3%})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
