"""The sizes that bloom_init gives, over the README's sizing table and a
sweep of (entries, error) pairs, as one digest to compare between builds.

    python tools/sizing_sweep.py [--pairs N] [--out FILE] [--expect DIGEST]

Calls bloom_init through the exported symbols of the sievrin module that the
interpreter imports, on a zeroed record for each pair, and takes its status,
bits, bytes, hashes, bpe (its 64 bits; any NaN as the one quiet NaN) and
ready; a ready record's array is
released again at once.  The pairs are the table's cells (each rate at
10,000, 1,000,000 and 100,000,000 entries, at its most entries and one more)
and N pseudo-random ones (1,000,000 by default) from a fixed seed: entries
across the whole signed 32-bit range, most of them near the sizes people
use, and rates from 5e-324 to past 1, exact powers of two and their
neighbours, zero, negative, infinite and NaN.  Prints the number of pairs
and the SHA-256 of the results (the same on every build that sizes as
today's does); --out writes the results themselves, 28 bytes a pair, for a
comparison pair by pair; --expect fails unless the digest is the one given.
"""
import argparse
import array
import ctypes
import hashlib
import math
import random
import re
import struct
import sys
from pathlib import Path

NAN_BITS = 0x7FF8000000000000
README = Path(__file__).resolve().parent.parent / "README.md"


class Record(ctypes.Structure):
    _fields_ = [("entries", ctypes.c_int), ("error", ctypes.c_double),
                ("bits", ctypes.c_int), ("bytes", ctypes.c_int), ("hashes", ctypes.c_int),
                ("bpe", ctypes.c_double), ("bf", ctypes.c_void_p), ("ready", ctypes.c_int)]


def table_pairs():
    """The README's sizing table: every rate at each of its entry counts."""
    text = README.read_text(encoding="utf-8")
    rows = re.findall(r"^\| (0\.0*1) \|.*\| ([\d,]+) \|$", text, re.M)
    assert len(rows) >= 5, "the README's sizing table was not found"
    for rate, most in rows:
        most = int(most.replace(",", ""))
        for entries in (10_000, 1_000_000, 100_000_000, most, most + 1):
            yield entries, float(rate)


def neighbour(x, step):
    """The double next to a positive x, below (-1) or above (1)."""
    return struct.unpack("<d", struct.pack("<q", struct.unpack("<q", struct.pack("<d", x))[0] + step))[0]


def random_pairs(count, seed=20261221):
    rng = random.Random(seed)
    special = [0.0, -0.0, 1.0, -1.0, 1.5, 2.0, math.inf, -math.inf, math.nan,
               5e-324, 2.2250738585072014e-308, 1e-300, 0.999999999999]
    special += [2.0 ** -k for k in range(1, 64)]
    special += [neighbour(2.0 ** -k, step) for k in range(1, 20) for step in (-1, 1)]
    for _ in range(count):
        kind = rng.random()
        if kind < 0.6:
            entries = int(math.exp(rng.uniform(math.log(900), math.log(2**31 - 1))))
        elif kind < 0.9:
            entries = rng.randrange(-2**31, 2**31)
        else:
            entries = rng.randrange(990, 20_000)
        kind = rng.random()
        if kind < 0.45:
            error = rng.random()
        elif kind < 0.9:
            error = 10.0 ** -rng.uniform(0, 323.3)
        elif kind < 0.97:
            error = rng.choice(special)
        else:
            error = rng.uniform(-2.0, 4.0)
        yield entries, error


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pairs", type=int, default=1_000_000)
    parser.add_argument("--out")
    parser.add_argument("--expect")
    parser.add_argument("--write-pairs", metavar="FILE",
                        help="write the pairs (int32 entries, then float64 rates) and stop")
    parser.add_argument("--pairs-file", metavar="FILE", help="read the pairs so written")
    parser.add_argument("--slice", metavar="START:STOP",
                        help="with --pairs-file, only the pairs START to STOP-1 of the file, so that "
                        "a sweep can be split over processes (the digests of the slices' --out "
                        "files, joined in order, are the whole sweep's)")
    parser.add_argument("--loop", help="tools/sizing_loop.c built for this machine: "
                        "the loop runs there instead of in Python")
    args = parser.parse_args(argv)
    if args.slice and not (args.loop and args.pairs_file):
        parser.error("--slice takes --pairs-file and --loop")

    if args.write_pairs:
        every = [*table_pairs(), *random_pairs(args.pairs)]
        with open(args.write_pairs, "wb") as f:
            f.write(struct.pack("<q", len(every)))
            f.write(array.array("i", (e for e, _ in every)).tobytes())
            f.write(array.array("d", (r for _, r in every)).tobytes())
        return 0
    import sievrin

    # Arrays past 128 KiB come straight from mmap, zeroed by the kernel and
    # never touched, instead of from a heap that calloc must clear.
    try:
        ctypes.CDLL(None).mallopt(-3, 128 << 10)    # M_MMAP_THRESHOLD
    except AttributeError:
        pass
    core = ctypes.CDLL(sievrin.__file__)
    core.bloom_init.argtypes = [ctypes.POINTER(Record), ctypes.c_int, ctypes.c_double]
    core.bloom_init.restype = ctypes.c_int
    core.bloom_free.argtypes = [ctypes.POINTER(Record)]
    core.bloom_free.restype = None
    record = Record()
    ref = ctypes.byref(record)
    zero = bytes(ctypes.sizeof(Record))
    pack = struct.Struct("<iiiiqi").pack
    digest = hashlib.sha256()
    out = open(args.out, "wb") if args.out else None
    count = 0
    pairs = list(table_pairs())
    if args.loop:
        if args.pairs_file:
            with open(args.pairs_file, "rb") as f:
                total = struct.unpack("<q", f.read(8))[0]
                start, stop = 0, total
                if args.slice:
                    start, stop = (int(n) for n in args.slice.split(":"))
                    stop = min(stop, total)
                count = max(stop - start, 0)
                f.seek(8 + 4 * start)
                entries = (ctypes.c_int32 * count).from_buffer_copy(f.read(4 * count))
                f.seek(8 + 4 * total + 8 * start)
                errors = (ctypes.c_double * count).from_buffer_copy(f.read(8 * count))
        else:
            every = [*pairs, *random_pairs(args.pairs)]
            count = len(every)
            entries = (ctypes.c_int32 * count)(*(e for e, _ in every))
            errors = (ctypes.c_double * count)(*(r for _, r in every))
        results = ctypes.create_string_buffer(28 * count)
        loop = ctypes.CDLL(args.loop).sizing_loop
        loop.restype = None
        loop.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                         ctypes.c_long, ctypes.c_void_p]
        loop(ctypes.cast(core.bloom_init, ctypes.c_void_p), ctypes.cast(core.bloom_free, ctypes.c_void_p),
             entries, errors, count, results)
        digest.update(results.raw)
        if out:
            out.write(results.raw)
    for entries, error in () if args.loop else [*pairs, *random_pairs(args.pairs)]:
        ctypes.memmove(ref, zero, len(zero))
        status = core.bloom_init(ref, entries, error)
        # Every NaN as one: the sign a NaN takes through -(log(error) / c)
        # is the compiler's choice (g++ negates the quotient, clang divides
        # by -c), and IEEE 754 leaves a quotient's NaN sign open.
        bpe = NAN_BITS if record.bpe != record.bpe else \
            struct.unpack("<q", struct.pack("<d", record.bpe))[0]
        result = pack(status, record.bits, record.bytes, record.hashes, bpe, record.ready)
        if record.ready:
            core.bloom_free(ref)
        digest.update(result)
        if out:
            out.write(result)
        count += 1
    if out:
        out.close()
    where = f"slice {args.slice} of {args.pairs_file}" if args.slice else \
        f"{len(pairs)} from the sizing table{', in C' if args.loop else ''}"
    print(f"{count} pairs ({where}), sha256 {digest.hexdigest()}")
    if args.expect and digest.hexdigest() != args.expect:
        print(f"sizing_sweep: the sizes differ from those expected ({args.expect})",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
