"""Remove repeated lines from a text stream, in constant memory.

Reads the files named on the command line one after the other (standard
input when there are none, or for "-"), writes every line the first time it
appears and drops each later copy.  Lines are compared as bytes without their
line ending, so any encoding works and a last line without a newline still
matches its twins.

The memory used is one Bloom filter's bit array, sized once for --entries
distinct lines at a false-positive rate of --error, however long the input
is.  The price is the false positive: now and then a line that is in fact new
looks seen and is dropped.  The summary on standard error says how often that
is expected to have happened.  A progress line is kept on standard error on
a terminal (or with --progress).

    python examples/dedupe.py access.log > unique.log
    zcat huge.gz | python examples/dedupe.py -n 50_000_000 -e 0.0001 | wc -l
"""
import argparse
import math
import sys
import time

import sievrin


def positive_int(text):
    value = int(text.replace("_", "").replace(",", ""))
    if value < 1000:
        raise argparse.ArgumentTypeError("the filter needs at least 1000 entries")
    return value


def rate(text):
    value = float(text)
    if not 0.0 < value < 1.0:
        raise argparse.ArgumentTypeError("the error rate lies strictly between 0 and 1")
    return value


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="Lines are written to standard output; the summary and the "
               "progress line go to standard error.")
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help="input files (default: standard input; - is standard input)")
    parser.add_argument("-n", "--entries", type=positive_int, default=10_000_000,
                        help="distinct lines to size the filter for (default: 10,000,000)")
    parser.add_argument("-e", "--error", type=rate, default=0.001,
                        help="target false-positive rate at that many lines (default: 0.001)")
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="write the kept lines to FILE instead of standard output")
    progress = parser.add_mutually_exclusive_group()
    progress.add_argument("--progress", dest="progress", action="store_true", default=None,
                          help="show progress even when standard error is not a terminal")
    progress.add_argument("--no-progress", dest="progress", action="store_false",
                          help="never show progress")
    parser.add_argument("--progress-every", type=int, default=1_000_000, metavar="LINES",
                        help="update the progress line every LINES lines (default: 1,000,000)")
    parser.add_argument("-q", "--quiet", action="store_true", help="print no summary")
    return parser.parse_args(argv)


def expected_fp_rate(bits, hashes, added):
    """Chance that a new line looks seen once `added` distinct lines are in."""
    if bits <= 0:
        return 1.0
    return (1.0 - math.exp(-hashes * added / bits)) ** hashes


def integral_fp_rate(bits, hashes, upto, steps=1000):
    """The integral of expected_fp_rate over 0..upto lines, midpoint rule."""
    width = upto / steps
    return width * sum(expected_fp_rate(bits, hashes, (i + 0.5) * width)
                       for i in range(steps))


def distinct_lines(bits, hashes, kept):
    """Expected number of distinct lines behind `kept` kept ones.

    A line taken for seen is not added, but adding it would have set no bit,
    so after D distinct lines the filter is what adding all D would make.
    Each one met a filter of x lines and was dropped with the chance
    expected_fp_rate(x); the kept ones number D minus the integral of that
    rate over 0..D.  Solve that for D.
    """
    if kept <= 0:
        return 0.0

    def kept_after(d):
        return d - integral_fp_rate(bits, hashes, d)

    low, high = float(kept), 2.0 * kept
    while kept_after(high) < kept:
        low, high = high, 2.0 * high
        if high > 1e6 * kept:           # the filter is full: almost all dropped
            return math.inf
    for _ in range(60):
        mid = (low + high) / 2
        if kept_after(mid) < kept:
            low = mid
        else:
            high = mid
    return high


def open_inputs(names):
    if not names:
        names = ["-"]
    for name in names:
        if name == "-":
            yield sys.stdin.buffer
        else:
            with open(name, "rb") as handle:
                yield handle


class Progress:
    """A line on standard error, rewritten in place on a terminal."""

    def __init__(self, enabled, every):
        self.enabled = enabled
        self.every = max(1, every)
        self.tty = sys.stderr.isatty()
        self.start = time.monotonic()
        self.shown = False

    def show(self, seen, dropped, nbytes):
        elapsed = max(time.monotonic() - self.start, 1e-9)
        text = (f"{seen:,} lines read, {dropped:,} dropped, "
                f"{nbytes / 2**20:,.1f} MiB, {seen / elapsed:,.0f} lines/s")
        if self.tty:
            sys.stderr.write("\r\x1b[K" + text)
        else:
            sys.stderr.write(text + "\n")
        sys.stderr.flush()
        self.shown = True

    def done(self):
        if self.shown and self.tty:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def dedupe(inputs, out, bloom, progress):
    """Copy first occurrences from inputs to out; return (seen, dropped, bytes)."""
    check, add, write = bloom.check, bloom.add, out.write
    seen = dropped = nbytes = 0
    every = progress.every if progress.enabled else 0
    next_report = every or -1
    for handle in inputs:
        for line in handle:
            seen += 1
            nbytes += len(line)
            if line.endswith(b"\n"):
                key = line[:-2] if line.endswith(b"\r\n") else line[:-1]
            else:
                key = line
                line += b"\n"
            if check(key):
                dropped += 1
            else:
                add(key)
                write(line)
            if seen == next_report:
                progress.show(seen, dropped, nbytes)
                next_report += every
    return seen, dropped, nbytes


def main(argv=None):
    args = parse_args(argv)
    bloom = sievrin.Bloom(args.entries, args.error)
    _, _, bits, size, hashes, _, _, ready = bloom.__reduce__()[1]
    if not ready:
        sys.exit(f"dedupe: cannot size a filter for {args.entries:,} lines at "
                 f"{args.error}: it would need more than 2**31 bits")

    show = sys.stderr.isatty() if args.progress is None else args.progress
    progress = Progress(show, args.progress_every)
    out = open(args.output, "wb") if args.output else sys.stdout.buffer
    try:
        seen, dropped, nbytes = dedupe(open_inputs(args.files), out, bloom, progress)
        out.flush()
    except BrokenPipeError:
        # The reader went away (| head): stop quietly, as other filters do.
        sys.stderr.close()
        return 0
    except OSError as error:            # a file that can't be read
        progress.done()
        sys.exit(f"dedupe: {error}")
    except KeyboardInterrupt:
        progress.done()
        return 130
    finally:
        if args.output:
            out.close()
    progress.done()

    if not args.quiet:
        kept = seen - dropped
        distinct = distinct_lines(bits, hashes, kept)
        now = expected_fp_rate(bits, hashes, distinct)
        lines = [
            f"lines seen:      {seen:,} ({nbytes:,} bytes)",
            f"lines kept:      {kept:,}",
            f"lines dropped:   {dropped:,}",
            f"filter size:     {size:,} bytes ({bits:,} bits, {hashes} probes per line), "
            f"sized for {args.entries:,} lines at {args.error:g}",
            f"expected false-positive rate: {now:.3g} at the end",
            f"new lines expected among the dropped: {distinct - kept:,.1f} "
            f"(about {distinct:,.0f} distinct lines in all)",
        ]
        if distinct > args.entries:
            suggest = 2 * (math.ceil(distinct) if math.isfinite(distinct) else seen)
            lines.append(f"warning: more distinct lines than the filter was sized for; "
                         f"run again with --entries {suggest:,} or more")
        print("\n".join(lines), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
