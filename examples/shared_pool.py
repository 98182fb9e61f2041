"""One filter shared by a pool of worker processes, mapped from its file.

The parent builds a filter of the "known" keys and saves it; each worker of
a multiprocessing pool maps the file read-only once, in its initializer
(`sievrin_tools.open_mapped`), and answers batches of queries from it with
`sievrin_tools.check_many`.  Every worker reads the same pages of the page
cache, so the pool holds one copy of the filter, however many workers it
has, where passing the filter itself (pickled into every worker) would give
each a copy of its own.  The summary gives each worker's proportional share
of memory (Pss, from /proc/PID/smaps_rollup on Linux) beside the file's size.

    python examples/shared_pool.py
    python examples/shared_pool.py --keys 50_000_000 --workers 8
"""
import argparse
import multiprocessing
import os
import sys
import tempfile
import time
from typing import List, Optional, Tuple, Union

import sievrin_tools

# The worker's filter, mapped by the pool's initializer.
_filter: Optional[Union[sievrin_tools.MappedBloom, sievrin_tools.MappedShardedBloom]] = None


def start_worker(path: str) -> None:
    """Map the filter once per worker process (checksums verified)."""
    global _filter
    _filter = sievrin_tools.open_mapped(path)


def pss_bytes() -> Optional[int]:
    """This process's proportional set size, or None where it is not told."""
    try:
        with open("/proc/self/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def query(batch: Tuple[int, int]) -> Tuple[int, int, Optional[int]]:
    """How many of the keys batch[0] .. batch[1] - 1 the filter holds, with
    the worker's pid and Pss."""
    assert _filter is not None
    found = sievrin_tools.count_present(_filter, (f"key-{i}" for i in range(*batch)))
    return found, os.getpid(), pss_bytes()


def count(text: str) -> int:
    value = int(text.replace("_", "").replace(",", ""))
    if value < 1000:
        raise argparse.ArgumentTypeError("must be at least 1000")
    return value


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--keys", type=count, default=10_000_000,
                   help="keys in the filter (default 10,000,000)")
    p.add_argument("--workers", type=int, default=4, help="pool size (default 4)")
    p.add_argument("--error", type=float, default=0.01,
                   help="false-positive rate (default 0.01)")
    args = p.parse_args(argv)

    bloom = sievrin_tools.ShardedBloom(args.keys, args.error)
    sievrin_tools.update(bloom, (f"key-{i}" for i in range(args.keys)))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "known.sievrin")
        sievrin_tools.save(bloom, path)
        del bloom
        size = os.path.getsize(path)

        # Queries: the known keys, then as many unknown ones.
        step = max(1, args.keys // (4 * args.workers))
        batches = [(i, min(i + step, 2 * args.keys)) for i in range(0, 2 * args.keys, step)]
        start = time.perf_counter()
        with multiprocessing.Pool(args.workers, initializer=start_worker,
                                  initargs=(path,)) as pool:
            answers = pool.map(query, batches, chunksize=1)
        seconds = time.perf_counter() - start

    known = sum(found for (lo, hi), (found, _, _) in zip(batches, answers)
                if hi <= args.keys)
    unknown = sum(found for (lo, hi), (found, _, _) in zip(batches, answers)
                  if lo >= args.keys)
    pss = {pid: share for _, pid, share in answers}
    print(f"{len(batches)} batches of queries on {len(pss)} workers in {seconds:.2f} s")
    print(f"known keys found: {known:,} of {args.keys:,}")
    print(f"unknown keys found (false positives): {unknown:,} of {args.keys:,} "
          f"({unknown / args.keys:.3%}, target {args.error:.3%})")
    shares = [share for share in pss.values() if share is not None]
    if shares:
        print(f"filter file: {size / 1e6:.1f} MB; the workers' summed Pss, their "
              f"interpreters included: {sum(shares) / 1e6:.1f} MB, where {len(pss)} "
              f"loaded copies alone would take {len(pss) * size / 1e6:.1f} MB")
    return 0 if known == args.keys else 1


if __name__ == "__main__":
    sys.exit(main())
