"""Build a filter for N entries at a target error rate, add N values, check
N values that were never added, and compare the measured false-positive rate
with the target."""
import argparse
import sys

import sievrin


def entries(text):
    value = int(text.replace("_", "").replace(",", ""))
    if value < 1000:
        raise argparse.ArgumentTypeError("the filter needs at least 1000 entries")
    return value


def rate(text):
    value = float(text)
    if not 0.0 < value < 1.0:
        raise argparse.ArgumentTypeError("the error rate lies strictly between 0 and 1")
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("-n", "--entries", type=entries, default=1_000_000)
    parser.add_argument("-e", "--error", type=rate, default=0.01)
    args = parser.parse_args(argv)
    n, error = args.entries, args.error

    bloom = sievrin.Bloom(n, error)
    if not bloom.__reduce__()[1][7]:
        sys.exit(f"demo: cannot size a filter for {n:,} entries at {error}: "
                 f"it would need more than 2**31 bits")
    for i in range(n):
        bloom.add(f"present-{i}")
    missed = sum(not bloom.check(f"present-{i}") for i in range(n))
    false_positives = sum(bloom.check(f"absent-{i}") for i in range(n))

    state = bloom.__reduce__()[1]
    bits, size, hashes = state[2], state[3], state[4]
    print(f"entries           {n}")
    print(f"bits              {bits} ({hashes} probes per value)")
    print(f"filter size       {size} bytes ({size / n:.2f} bytes per entry)")
    print(f"false negatives   {missed}")
    print(f"target FP rate    {error:.4%}")
    print(f"measured FP rate  {false_positives / n:.4%} "
          f"({false_positives} of {n} absent values)")


if __name__ == "__main__":
    main()
