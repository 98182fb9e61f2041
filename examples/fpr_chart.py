"""Measure a filter's false-positive rate as it fills, and chart it.

For each target rate, a filter is sized for --entries values and filled in
steps up to --max-fill times that many.  After each step the same --absent
values, none of them ever added, are checked; the share that the filter
wrongly reports as present is the measured false-positive rate.  Beside it
stands the rate that theory gives for a filter of m bits and k probes
holding n values, (1 - e^(-k n / m))^k.

Writes the measurements as CSV and the chart as a PNG (the PNG needs
matplotlib: pip install ".[plot]"), fpr.csv and fpr.png in the current
directory unless --csv and -o name others.  The committed docs/fpr.png was
made with the defaults, from the top of the clone:

    python examples/fpr_chart.py --csv docs/fpr.csv -o docs/fpr.png
"""
import argparse
import csv
import math
import sys
from pathlib import Path

import sievrin


def theory(bits, hashes, added):
    if bits <= 0:
        return 1.0
    return (1.0 - math.exp(-hashes * added / bits)) ** hashes


def measure(entries, rate, absent, points, max_fill):
    """Rows of (rate, bits, hashes, added, measured, theory) for one target."""
    bloom = sievrin.Bloom(entries, rate)
    state = bloom.__reduce__()[1]
    bits, hashes = state[2], state[4]
    add, check = bloom.add, bloom.check
    rows = []
    added = 0
    for step in range(1, points + 1):
        target = round(entries * max_fill * step / points)
        for i in range(added, target):
            add(f"present-{i}")
        added = target
        hits = sum(map(check, absent))
        rows.append((rate, bits, hashes, added, hits / len(absent),
                     theory(bits, hashes, added)))
    return rows


def plot(rows, entries, absent_count, path):
    try:
        import matplotlib
    except ImportError:
        sys.exit('fpr_chart: the chart needs matplotlib: pip install ".[plot]"')
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    floor = 1.0 / absent_count
    fig, ax = plt.subplots(figsize=(8, 5), dpi=120)
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    rates = sorted({r[0] for r in rows}, reverse=True)
    for colour, rate in zip(colours, rates):
        mine = [r for r in rows if r[0] == rate]
        bits, hashes = mine[0][1], mine[0][2]
        top = mine[-1][3]
        xs = [top * i / 400 for i in range(1, 401)]
        ax.plot([x / entries for x in xs], [theory(bits, hashes, x) for x in xs],
                color=colour, linewidth=1.2,
                label=f"target {rate:g}: theory, {hashes} probes, {bits / entries:.1f} bits/entry")
        seen = [r for r in mine if r[4] > 0]
        none = [r for r in mine if r[4] == 0]
        ax.plot([r[3] / entries for r in seen], [r[4] for r in seen], "o",
                color=colour, markersize=5, label=f"target {rate:g}: measured")
        if none:
            ax.plot([r[3] / entries for r in none], [floor] * len(none), "v",
                    color=colour, markersize=5, fillstyle="none")
        ax.axhline(rate, color=colour, linestyle=":", linewidth=0.8)
    ax.axvline(1.0, color="grey", linestyle="--", linewidth=0.8)
    ax.set_yscale("log")
    ax.set_ylim(floor / 2, 1.0)
    ax.set_xlim(0, max(r[3] for r in rows) / entries * 1.02)
    ax.set_xlabel(f"values added, as a multiple of the entries the filter was sized for "
                  f"({entries:,})")
    ax.set_ylabel("false-positive rate")
    ax.set_title(f"sievrin: measured false-positive rate over {absent_count:,} absent values")
    ax.text(0.99, 0.02, f"dotted: target rate; open triangles: no false positive among {absent_count:,}",
            transform=ax.transAxes, ha="right", va="bottom", fontsize=7, color="grey")
    ax.grid(True, which="both", linewidth=0.3, alpha=0.5)
    ax.legend(fontsize=7, loc="lower right", bbox_to_anchor=(1.0, 0.06))
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-n", "--entries", type=int, default=100_000,
                        help="entries each filter is sized for (default: 100,000)")
    parser.add_argument("-r", "--rates", default="0.1,0.01,0.001",
                        help="comma-separated target rates (default: 0.1,0.01,0.001)")
    parser.add_argument("-a", "--absent", type=int, default=1_000_000,
                        help="absent values checked at each step (default: 1,000,000)")
    parser.add_argument("-p", "--points", type=int, default=16,
                        help="measurements per target (default: 16)")
    parser.add_argument("--max-fill", type=float, default=2.0,
                        help="fill to this multiple of the entries (default: 2.0)")
    parser.add_argument("--csv", type=Path, default=Path("fpr.csv"),
                        help="where to write the measurements (default: fpr.csv, here)")
    parser.add_argument("-o", "--out", type=Path, default=Path("fpr.png"),
                        help="where to write the chart (default: fpr.png, here)")
    parser.add_argument("--no-plot", action="store_true", help="write the CSV only")
    args = parser.parse_args(argv)
    if args.entries < 1000:
        parser.error("the filter needs at least 1000 entries")

    rates = [float(r) for r in args.rates.split(",")]
    absent = [f"absent-{i}" for i in range(args.absent)]
    rows = []
    for rate in rates:
        rows += measure(args.entries, rate, absent, args.points, args.max_fill)

    args.csv.parent.mkdir(parents=True, exist_ok=True)
    with open(args.csv, "w", newline="") as handle:
        out = csv.writer(handle)
        out.writerow(["target", "bits", "hashes", "added", "measured", "theory"])
        for rate, bits, hashes, added, measured, expected in rows:
            out.writerow([rate, bits, hashes, added, f"{measured:.6g}", f"{expected:.6g}"])

    print(f"{'target':>8} {'added':>10} {'measured':>10} {'theory':>10}")
    for rate, _, _, added, measured, expected in rows:
        if added == args.entries:
            print(f"{rate:>8g} {added:>10,} {measured:>10.5f} {expected:>10.5f}")
    print(f"wrote {args.csv}")
    if not args.no_plot:
        plot(rows, args.entries, args.absent, args.out)
        print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
