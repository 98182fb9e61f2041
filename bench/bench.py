#!/usr/bin/env python3
"""Side-by-side benchmark of sievrin and the Python Bloom filters people use.

In one run, on the same keys, for sievrin and for each peer that imports
here (rbloom, pybloomfiltermmap3, fastbloom-rs, pyprobables, pybloom-live):

- ns per add and per check (of present and of absent keys), for str keys of
  24 bytes and bytes keys of 8 and 256 bytes, on a small filter (10,000
  entries at 1 %) and a large one (10,000,000 entries at 1 %);
- the floor on the same key lists: the same loop calling
  frozenset().__contains__, a one-argument C method that does almost
  nothing, and an empty loop;
- the false-positive rate measured after inserting exactly `entries` keys,
  next to the target, and the false negatives (there must be none);
- resident bytes per entry of a filled large filter (in a fresh process);
- pickle dumps + loads of the large filter, next to one plain copy of a
  bytes object of the size of sievrin's bit array;
- the bulk operations of the companion module sievrin_tools: ns per key of
  update, check_many and count_present against the per-call loop on the
  same filter and keys, and against the peers' own batch operations, on a
  100,000,000-entry and a 10,000-entry filter; union of two 100,000,000-
  entry filters against one copy of the array; dumps and loads against
  pickle.  `--only bulk` runs this part alone and merges it into the
  results in --out, keeping the figures of the other parts;
- operations on whole 100,000,000-entry filters, interleaved: union,
  intersection and dumps against one copy of the array into fresh memory,
  save against numpy's tofile + fsync, load against numpy's fromfile.
  `--only files` runs this part alone, merged in the same way.
- the sharded filter of sievrin_tools: ShardedBloom(2,000,000,000, 0.01)
  filled with as many keys, its size in memory and its false-positive rate
  on 1,000,000 absent keys; update, check_many and add/check per call on it
  against one Bloom of 200,000,000 entries, interleaved.  `--only sharded`
  runs this part alone, merged in the same way.

Every loop is the fastest form a user would write: collections.deque(
map(bound_method, keys), 0), or for filters queried with `in` the faster of
that over __contains__ and a plain `for key in keys: key in bloom` loop.
Each figure is the minimum of several repeats, with the cyclic garbage
collector off while timing.

Writes results.md, results.json and ns_per_call.png into --out (default
bench/results).  --quick runs tiny sizes in seconds, into
bench/results-quick: the test suite uses it to keep this script working;
its figures mean nothing.

A peer that is slow enough that a measurement would overrun --budget
seconds is measured on fewer keys, and the tables say so.
"""
import argparse
import collections
import gc
import importlib
import importlib.metadata
import json
import os
import pickle
import platform
import random
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
deque = collections.deque

# ------------------------------------------------------------------- keys

MASK64 = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15          # odd: i -> i * GOLDEN mod 2^64 is 1:1
PADS = [random.Random(4 + n).getrandbits(8 * 248).to_bytes(248, "little") for n in range(64)]


def key_str(i):
    """24 ASCII bytes, unique per index."""
    return f"{i:010d}:{((i * GOLDEN) & MASK64) >> 12:013x}"


def key_bytes8(i):
    return struct.pack("<Q", (i * GOLDEN) & MASK64)


def key_bytes256(i):
    return struct.pack("<Q", (i * GOLDEN) & MASK64) + PADS[i & 63]


KINDS = {"str24": key_str, "bytes8": key_bytes8, "bytes256": key_bytes256}


def keys(kind, start, stop, step=1):
    return list(map(KINDS[kind], range(start, stop, step)))


# -------------------------------------------------------------- libraries

class Lib:
    """One filter implementation: how to build one and the calls to time."""
    name = dist = module = None
    uses_in = False          # check is `key in filter`

    def __init__(self):
        self.mod = importlib.import_module(self.module)
        self.version = importlib.metadata.version(self.dist)

    def make(self, entries, error):
        raise NotImplementedError

    def add_method(self, f, kind):
        return f.add

    def check_method(self, f, kind):
        return f.__contains__

    # The library's own operations on many keys or on two filters, where it
    # has them: (name, function), or None.
    def batch_add(self, kind):
        """name, fn(filter, keys): adds every key."""
        return None

    def batch_check(self, kind):
        """name, fn(filter, keys), answer per key or one for all, and
        whether it answers for absent keys (a test of all keys at once
        stops at the first absent one)."""
        return None

    def union(self):
        """name, fn(a, b): a new filter or `a` in place."""
        return None

    def note(self):
        return ""


class Sievrin(Lib):
    name, dist, module = "sievrin", "sievrin", "sievrin"

    def make(self, entries, error):
        return self.mod.Bloom(entries, error)

    def check_method(self, f, kind):
        return f.check

    def note(self):
        return "add, check"


class RBloom(Lib):
    name, dist, module, uses_in = "rbloom", "rbloom", "rbloom", True

    def make(self, entries, error):
        return self.mod.Bloom(entries, error)

    def batch_add(self, kind):
        return "update", lambda f, ks: f.update(ks)

    def batch_check(self, kind):
        return "issuperset (one bool)", lambda f, ks: f.issuperset(ks), False

    def union(self):
        return "a.union(b) (new)", lambda a, b: a.union(b)

    def note(self):
        return "add, `in`; hashes with Python's hash(), cached in str and bytes objects"


class PyBloomFilterMmap3(Lib):
    name, dist, module, uses_in = ("pybloomfiltermmap3", "pybloomfiltermmap3",
                                   "pybloomfilter", True)

    def make(self, entries, error):
        return self.mod.BloomFilter(entries, error)

    def batch_add(self, kind):
        return "update", lambda f, ks: f.update(ks)

    # union: two in-memory filters of the same sizes have different hash
    # seeds, and copy_template, which would share them, needs a file.

    def note(self):
        return "add, `in`; in-memory filter"


class FastBloomRs(Lib):
    name, dist, module = "fastbloom-rs", "fastbloom-rs", "fastbloom_rs"

    def make(self, entries, error):
        return self.mod.BloomFilter(entries, error)

    def add_method(self, f, kind):
        return f.add_str if kind.startswith("str") else f.add_bytes

    def check_method(self, f, kind):
        return f.contains_str if kind.startswith("str") else f.contains_bytes

    def batch_add(self, kind):
        name = "add_str_batch" if kind.startswith("str") else "add_bytes_batch"
        return name, lambda f, ks: getattr(f, name)(ks)

    def batch_check(self, kind):
        name = ("contains_str_batch" if kind.startswith("str")
                else "contains_bytes_batch")
        return name, lambda f, ks: getattr(f, name)(ks), True

    def union(self):
        return "a.union(b) (in place)", lambda a, b: a.union(b)

    def note(self):
        return "add_str/add_bytes, contains_str/contains_bytes"


class PyProbables(Lib):
    name, dist, module = "pyprobables", "pyprobables", "probables"

    def make(self, entries, error):
        return self.mod.BloomFilter(est_elements=entries,
                                    false_positive_rate=error)

    def check_method(self, f, kind):
        return f.check

    def note(self):
        return "add, check; pure Python"


class PyBloomLive(Lib):
    name, dist, module, uses_in = ("pybloom-live", "pybloom-live",
                                   "pybloom_live", True)

    def make(self, entries, error):
        return self.mod.BloomFilter(capacity=entries, error_rate=error)

    def note(self):
        return "add, `in`; pure Python"


LIBS = [Sievrin, RBloom, PyBloomFilterMmap3, FastBloomRs, PyProbables,
        PyBloomLive]
PEERS = [cls.name for cls in LIBS[1:]]


def load_libs(names, install_log):
    """The libraries that import, and the reasons of those that don't."""
    reasons = {}
    if install_log and os.path.exists(install_log):
        with open(install_log) as f:
            for line in f:
                name, _, reason = line.rstrip("\n").partition("\t")
                if name:
                    reasons[name] = "did not install: " + reason
    loaded, skipped = [], {}
    for cls in LIBS:
        if cls.name not in names:
            continue
        try:
            loaded.append(cls())
        except Exception as e:   # not installed, or fails to import
            skipped[cls.name] = reasons.get(
                cls.name, f"does not import: {type(e).__name__}: {e}")
    return loaded, skipped


# ----------------------------------------------------------------- timing

def run_map(fn):
    def run(ks):
        deque(map(fn, ks), 0)
    return run


def run_in(f):
    def run(ks):
        for k in ks:
            k in f
    return run


def run_empty(ks):
    for _ in ks:
        pass


def time_once(run, ks):
    gc_was = gc.isenabled()
    gc.disable()
    try:
        t0 = time.perf_counter_ns()
        run(ks)
        return (time.perf_counter_ns() - t0) / len(ks)
    finally:
        if gc_was:
            gc.enable()


def best(run, ks, repeats, budget):
    """Minimum ns per call over up to `repeats` runs; stops early once the
    runs have taken `budget` seconds (at least one run is made)."""
    out, start = float("inf"), time.perf_counter()
    for _ in range(repeats):
        out = min(out, time_once(run, ks))
        if time.perf_counter() - start > budget:
            break
    return out


def affordable(ns_per_call, wanted, budget, least=1000):
    """How many calls fit in `budget` seconds at ns_per_call, at most
    `wanted` and at least `least`."""
    if ns_per_call <= 0:
        return wanted
    return max(min(wanted, int(budget * 1e9 / ns_per_call)), min(least, wanted))


def add_cost(lib, f, kind, probe=1000, rounds=3):
    """ns per add into f, from the fastest of `rounds` runs of `probe` keys
    (indices 0 to probe * rounds - 1, which f then holds): the first run
    into a fresh filter pays for faulting its pages in, which says nothing
    about the cost of the rest."""
    add = run_map(lib.add_method(f, kind))
    return min(time_once(add, keys(kind, r * probe, (r + 1) * probe))
               for r in range(rounds))


def check_runs(lib, f, kind):
    """The check loops to try for this library: {idiom: run}."""
    runs = {"map": run_map(lib.check_method(f, kind))}
    if lib.uses_in:
        runs["in"] = run_in(f)
    return runs


def best_check(lib, f, kind, ks, repeats, budget):
    """(ns, idiom) of the fastest check loop."""
    results = [(best(run, ks, repeats, budget / 2), idiom)
               for idiom, run in check_runs(lib, f, kind).items()]
    return min(results)


def count_positive(lib, f, kind, ks):
    if lib.uses_in:
        return sum(k in f for k in ks)
    return sum(map(bool, map(lib.check_method(f, kind), ks)))


def fill(lib, f, kind, start, stop, chunk=1_000_000):
    add = lib.add_method(f, kind)
    make = KINDS[kind]
    for lo in range(start, stop, chunk):
        deque(map(add, map(make, range(lo, min(stop, lo + chunk)))), 0)


# ---------------------------------------------------------------- config

def config(quick):
    if quick:
        return dict(small=1000, large=20_000, timed_large=5000, fpr_queries=20_000,
                    repeats_small=3, repeats_large=2, pickle_repeats=2,
                    copy_repeats=3)
    return dict(small=10_000, large=10_000_000, timed_large=1_000_000,
                fpr_queries=1_000_000, repeats_small=40, repeats_large=5,
                pickle_repeats=5, copy_repeats=20)


ERROR = 0.01


# ------------------------------------------------------------ measurement

def log(*args):
    print(*args, file=sys.stderr, flush=True)


class Task:
    """One figure to measure: `run()` times one run and returns ns per call.
    The rounds of round_robin run every task once each, so that a change in
    the machine's speed during the run (a shared machine's speed drifts)
    touches every library and the floor alike."""

    def __init__(self, run, budget):
        self.run, self.budget = run, budget
        self.best, self.spent, self.runs = float("inf"), 0.0, 0


def round_robin(tasks, repeats):
    for _ in range(repeats):
        for task in tasks:
            if task.runs and task.spent > task.budget:
                continue
            t0 = time.perf_counter()
            task.best = min(task.best, task.run())
            task.spent += time.perf_counter() - t0
            task.runs += 1


def measure_speed(libs, cfg, budget, results):
    """ns per call of add / check present / check absent, and the floors,
    for each size and key kind.  Returns the filled str filters of each
    library, {(size, lib name): (filter, inserted count)}."""
    filled = {}
    # Absent keys start above every index that is ever inserted.
    absent_base = 4 * cfg["large"]
    for size in ("small", "large"):
        entries = cfg[size]
        if size == "small":
            timed, step, repeats = entries, 1, cfg["repeats_small"]
        else:
            timed, repeats = cfg["timed_large"], cfg["repeats_large"]
            step = entries // timed
        for kind in KINDS:
            log(f"[{size} {kind}] generating keys")
            add_keys = keys(kind, 0, timed)
            present = keys(kind, 0, entries, step)[:timed]
            absent = keys(kind, absent_base, absent_base + timed)
            lists = {"add": add_keys, "present": present, "absent": absent}
            floor_tasks = {}
            for name, ks in lists.items():
                floor_tasks[name, "contains"] = Task(
                    lambda ks=ks: time_once(
                        run_map(frozenset().__contains__), ks), budget / 8)
                floor_tasks[name, "empty"] = Task(
                    lambda ks=ks: time_once(run_empty, ks), budget / 8)

            # add: a fresh filter for every run, as many keys as the budget
            # allows (all of them but for the slowest libraries).
            last, counts, add_tasks = {}, {}, {}
            for lib in libs:
                per_add = add_cost(lib, lib.make(entries, ERROR), kind)
                n = counts[lib.name] = affordable(per_add, timed, budget / 4)

                def run_add(lib=lib, n=n):
                    f = last[lib.name] = lib.make(entries, ERROR)
                    return time_once(run_map(lib.add_method(f, kind)),
                                     add_keys[:n])
                add_tasks[lib.name] = (Task(run_add, budget / 4), per_add)
            round_robin(list(floor_tasks.values()) +
                        [t for t, _ in add_tasks.values()], repeats)

            # Fill each library's last filter up to its entries, unless that
            # would overrun the budget; then time the checks on it.
            check_tasks = []
            for lib in libs:
                task, per_add = add_tasks[lib.name]
                f, n = last.pop(lib.name), counts[lib.name]
                inserted = n
                if entries > n and per_add * (entries - n) / 1e9 <= budget:
                    fill(lib, f, kind, n, entries)
                    inserted = entries
                row = dict(size=size, entries=entries, kind=kind, lib=lib.name)
                results["speed"].append(dict(row, op="add", ns=task.best,
                                             calls=n, idiom="map",
                                             runs=task.runs))
                for op, ks in (("check present", present),
                               ("check absent", absent)):
                    if inserted < entries and op == "check present":
                        ks = add_keys[:n]
                    m = affordable(per_add, len(ks), budget / 4)
                    for idiom, run in check_runs(lib, f, kind).items():
                        t = Task(lambda run=run, ks=ks[:m]: time_once(run, ks),
                                 budget / 8)
                        check_tasks.append((dict(row, op=op, calls=m,
                                                 idiom=idiom, filled=inserted),
                                            t))
                if kind == "str24":
                    filled[size, lib.name] = (f, inserted)
                del f
            round_robin(list(floor_tasks.values()) +
                        [t for _, t in check_tasks], repeats)

            # Keep each library's fastest idiom.
            fastest = {}
            for row, t in check_tasks:
                k = (row["lib"], row["op"])
                if k not in fastest or t.best < fastest[k]["ns"]:
                    fastest[k] = dict(row, ns=t.best, runs=t.runs)
            results["speed"].extend(fastest.values())
            for name in lists:
                results["floors"].append(dict(
                    size=size, entries=entries, kind=kind, keys=name,
                    contains=floor_tasks[name, "contains"].best,
                    empty=floor_tasks[name, "empty"].best))
            for lib in libs:
                got = {r["op"]: r["ns"] for r in results["speed"]
                       if (r["size"], r["kind"], r["lib"]) == (size, kind, lib.name)}
                log(f"  {lib.name:20s} " + "  ".join(
                    f"{op} {ns:.1f}" for op, ns in got.items()))
            log(f"  {'floor':20s} " + "  ".join(
                f"{r['keys']} {r['contains']:.1f}" for r in results["floors"][-3:]))
            del add_keys, present, absent, lists, floor_tasks, check_tasks
    return filled


def measure_fpr(libs, cfg, budget, filled, results):
    """False-positive rate after inserting exactly `entries` str keys, over
    absent keys that were never inserted; false negatives over the inserted
    keys."""
    base = 5 * cfg["large"]
    queries = keys("str24", base, base + cfg["fpr_queries"])
    for size in ("small", "large"):
        entries = cfg[size]
        for error in (0.01, 0.001):
            for lib in libs:
                row = dict(size=size, entries=entries, error=error, lib=lib.name)
                if error == ERROR and (size, lib.name) in filled:
                    f, inserted = filled[size, lib.name]
                else:
                    per_add = add_cost(lib, lib.make(entries, error), "str24")
                    if per_add * entries / 1e9 > budget:
                        results["fpr"].append(dict(
                            row, skipped=f"filling {entries:,} keys would take "
                            f"about {per_add * entries / 1e9:.0f} s"))
                        continue
                    f = lib.make(entries, error)
                    fill(lib, f, "str24", 0, entries)
                    inserted = entries
                if inserted < entries:
                    results["fpr"].append(dict(
                        row, skipped=f"filled with {inserted:,} keys only"))
                    continue
                t0 = time.perf_counter()
                per = time_once(run_map(lib.check_method(f, "str24")), queries[:1000])
                q = affordable(per, len(queries), budget, least=100_000)
                fp = count_positive(lib, f, "str24", queries[:q])
                # False negatives: every inserted key, within the budget.
                n_fn = affordable(per, entries, budget, least=100_000)
                step = max(1, entries // n_fn)
                inserted_keys = keys("str24", 0, entries, step)
                fn = len(inserted_keys) - count_positive(lib, f, "str24",
                                                         inserted_keys)
                results["fpr"].append(dict(
                    row, queries=q, false_positives=fp, rate=fp / q,
                    false_negatives=fn, checked=len(inserted_keys)))
                log(f"[fpr {size} {error}] {lib.name:20s} {fp / q:.5f} "
                    f"fn {fn}/{len(inserted_keys)} "
                    f"({time.perf_counter() - t0:.1f} s)")
                del inserted_keys


def measure_memory(libs, cfg, budget, quick, results):
    """Resident bytes per entry of a filled large filter, each library in a
    fresh interpreter so that nothing else shares its heap."""
    for lib in libs:
        cmd = [sys.executable, os.path.abspath(__file__), "--rss", lib.name,
               "--budget", str(budget)] + (["--quick"] if quick else [])
        proc = subprocess.run(cmd, capture_output=True, text=True)
        if proc.returncode != 0:
            results["memory"].append(dict(lib=lib.name, skipped=(
                proc.stderr.strip().splitlines() or ["failed"])[-1]))
            continue
        results["memory"].append(json.loads(proc.stdout))
        log(f"[memory] {lib.name:20s} {results['memory'][-1]}")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def rss_worker(name, quick, budget):
    cfg = config(quick)
    (lib,), skipped = load_libs([name], None)
    entries = cfg["large"]
    gc.collect()
    before = rss_bytes()
    f = lib.make(entries, ERROR)
    per_add = add_cost(lib, f, "str24")     # adds keys 0 to 2999
    n = entries if per_add * entries / 1e9 <= budget else affordable(
        per_add, entries, budget)
    fill(lib, f, "str24", 3000, n)
    gc.collect()
    after = rss_bytes()
    print(json.dumps(dict(lib=name, entries=entries, inserted=n,
                          rss_before=before, rss_after=after,
                          bytes_per_entry=(after - before) / entries)))


def measure_pickle(libs, cfg, filled, results):
    """dumps + loads of the filled large str filter, and one plain copy of a
    bytes object of the size of sievrin's bit array."""
    size = None
    for lib in libs:
        entry = filled.get(("large", lib.name))
        if entry is None:
            continue
        f = entry[0]
        row = dict(lib=lib.name, entries=cfg["large"])
        try:
            data = pickle.dumps(f)
        except Exception as e:
            results["pickle"].append(dict(row, skipped=f"{type(e).__name__}: {e}"))
            continue
        if lib.name == "sievrin":
            size = f.__reduce__()[1][3]
        out = float("inf")
        for _ in range(cfg["pickle_repeats"]):
            gc.disable()
            t0 = time.perf_counter_ns()
            g = pickle.loads(pickle.dumps(f))
            dt = time.perf_counter_ns() - t0
            gc.enable()
            out = min(out, dt)
            del g
        results["pickle"].append(dict(row, ns=out, pickle_bytes=len(data)))
        log(f"[pickle] {lib.name:20s} {out / 1e6:.2f} ms, {len(data):,} bytes")
    if size is not None:
        data = bytes(size)
        out = float("inf")
        for _ in range(cfg["copy_repeats"]):
            t0 = time.perf_counter_ns()
            copy = memoryview(data).tobytes()
            out = min(out, time.perf_counter_ns() - t0)
            del copy
        # What the interpreter's pickle itself costs for the array alone.
        bare = float("inf")
        for _ in range(cfg["pickle_repeats"]):
            gc.disable()
            t0 = time.perf_counter_ns()
            copy = pickle.loads(pickle.dumps(data))
            bare = min(bare, time.perf_counter_ns() - t0)
            gc.enable()
            del copy
        results["copy"] = dict(bytes=size, ns=out, pickle_bytes_ns=bare)
        log(f"[pickle] one copy of {size:,} bytes: {out / 1e6:.2f} ms; "
            f"dumps + loads of a bytes object that size: {bare / 1e6:.2f} ms")


# -------------------------------------------------------- bulk operations
#
# sievrin_tools against the per-call loop on the same filter and keys, and
# against the peers' own batch operations, contenders interleaved round by
# round: each round runs every contender once, on the same keys.

BULK_KINDS = ("str24", "bytes8")
COPY = "one copy of the array: bytearray(array)"


def bulk_config(quick):
    if quick:
        return dict(large=20_000, small=1000, keys_large=2000, warm=500,
                    rounds_large=2, rounds_small=3, rounds_whole=2)
    return dict(large=100_000_000, small=10_000, keys_large=1_000_000,
                warm=200_000, rounds_large=5, rounds_small=40, rounds_whole=7)


def time_call(fn, *args):
    """ns of one call of fn(*args), the collector off; what it returns is
    released after the clock stops."""
    gc_was = gc.isenabled()
    gc.disable()
    try:
        t0 = time.perf_counter_ns()
        out = fn(*args)
        dt = time.perf_counter_ns() - t0
    finally:
        if gc_was:
            gc.enable()
    del out
    return dt


class Contender:
    """One way of running an operation: fn(filter, keys), on the filter that
    filter() gives for each run."""

    def __init__(self, name, lib, fn, filter):
        self.name, self.lib, self.fn, self.filter = name, lib, fn, filter
        self.best, self.runs = float("inf"), 0


def interleave(contenders, rounds, keys_of_round):
    """Best ns per key of each contender over `rounds` rounds; round r runs
    every contender once on keys_of_round(r)."""
    for r in range(rounds):
        ks = keys_of_round(r)
        for c in contenders:
            f = c.filter()
            c.best = min(c.best, time_call(c.fn, f, ks) / len(ks))
            c.runs += 1
            del f
        del ks


def half_full(sievrin, tools, entries):
    """A sievrin filter for `entries` whose array is random bytes: half its
    bits set, as in a filter filled to its entries, without the minutes that
    adding 100,000,000 keys from Python takes."""
    st = tools.state(sievrin.Bloom(entries, ERROR))
    return sievrin._init_tarnel_load_state(*st[:6], os.urandom(st.bytes), 1)


def bulk_rows(contenders, **row):
    return [dict(row, contender=c.name, lib=c.lib, ns=c.best, runs=c.runs)
            for c in contenders]


def build_kernels():
    """bench/kernels.cpp with the core compiled in, as the module is built
    (-O3); the path of the program, or a reason it could not be built."""
    root = os.path.dirname(HERE)
    out = os.path.join(HERE, ".kernels")
    cxx = os.environ.get("CXX", "c++")
    cmd = [cxx, "-std=c++17", "-O3", "-o", out,
           os.path.join(HERE, "kernels.cpp"), os.path.join(root, "bloom.cpp")]
    try:
        flags = subprocess.run(["pkg-config", "--cflags", "libxxhash"],
                               capture_output=True, text=True).stdout.split()
    except OSError:
        flags = []
    try:
        proc = subprocess.run(cmd[:1] + flags + cmd[1:], capture_output=True,
                              text=True, timeout=300)
    except OSError as e:
        return None, f"{cxx}: {e}"
    if proc.returncode != 0:
        return None, proc.stderr.strip().splitlines()[-1:] or "compile failed"
    return out, None


def run_kernel(program, *args):
    proc = subprocess.run([program, *map(str, args)], capture_output=True,
                          text=True, timeout=600)
    if proc.returncode != 0:
        raise RuntimeError(f"kernels {' '.join(map(str, args))}: {proc.stderr}")
    return json.loads(proc.stdout)


def measure_limits(tools, sv, cfg):
    """What the hardware allows, from bench/kernels.cpp, measured in this
    run: ns per random line read with prefetch on an array of the large
    filter's size, ns per XXH64 of 24 bytes, and ns per bloom_add and
    bloom_check on the small filter (the core called from C)."""
    program, reason = build_kernels()
    if program is None:
        log(f"[limits] not measured: {reason}")
        return dict(skipped=str(reason))
    large = tools.state(sv.Bloom(cfg["large"], ERROR))
    line = run_kernel(program, "line", large.bytes)
    hashed = run_kernel(program, "hash")
    core = run_kernel(program, "core", cfg["small"])
    inlined = run_kernel(program, "inline", cfg["small"])
    probed = run_kernel(program, "bulk", cfg["large"])
    out = dict(bytes=large.bytes, hashes=large.hashes,
               ns_per_line=line["ns_per_line"], distance=line["distance"],
               ns_per_hash=hashed["ns_per_hash"],
               core_entries=cfg["small"], core_add_ns=core["add_ns"],
               core_check_ns=core["check_ns"],
               probe_add_ns=probed["add_ns"],
               probe_present_ns=probed["present_ns"],
               probe_absent_ns=probed["absent_ns"])
    if "add_ns" in inlined:
        out.update(inline_add_ns=inlined["add_ns"],
                   inline_check_ns=inlined["check_ns"])
    out["limit_ns"] = large.hashes * out["ns_per_line"] + out["ns_per_hash"]
    log(f"[limits] {large.hashes} lines x {out['ns_per_line']:.2f} ns + XXH64 "
        f"{out['ns_per_hash']:.2f} ns = {out['limit_ns']:.1f} ns/key; core on "
        f"{cfg['small']:,} entries: add {core['add_ns']:.1f}, check "
        f"{core['check_ns']:.1f} ns; batch probe on {cfg['large']:,}: add "
        f"{probed['add_ns']:.1f}, present {probed['present_ns']:.1f}, absent "
        f"{probed['absent_ns']:.1f} ns/key")
    return out


def measure_bulk(libs, quick):
    """The bulk operations of sievrin_tools: update, check_many and
    count_present per key on a large and a small filter, union of two large
    filters, and dumps / loads against pickle."""
    try:
        import sievrin_tools as tools
    except ImportError as e:
        log(f"[bulk] not measured: {e}")
        return dict(skipped=f"sievrin_tools does not import: {e}")
    cfg = bulk_config(quick)
    sv = libs[0].mod
    peers = libs[1:]
    t_start = time.perf_counter()
    out = dict(meta=dict(quick=quick, python=f"Python {platform.python_version()}",
                         date=time.strftime("%Y-%m-%d"), config=cfg,
                         libs={l.name: l.version for l in libs}),
               ops=[], whole=[])

    def loop(method):
        return lambda f, ks: deque(map(getattr(f, method), ks), 0)

    first_limits = measure_limits(tools, sv, cfg)
    for size in ("large", "small"):
        entries = cfg[size]
        n = cfg["keys_large"] if size == "large" else entries
        rounds = cfg["rounds_" + size]
        for kind in BULK_KINDS:
            log(f"[bulk {size} {kind}] add")
            row = dict(size=size, entries=entries, kind=kind, keys=n)
            warm = keys(kind, 6 * entries, 6 * entries + cfg["warm"])

            def filter_for(lib, make=None):
                """Large: one filter per contender, its pages touched by
                `warm` other keys first; each round adds new keys to it.
                Small: a fresh filter for every run, the same keys."""
                make = make or (lambda: lib.make(entries, ERROR))
                if size == "small":
                    return make
                f = make()
                deque(map(lib.add_method(f, kind), warm), 0)
                return lambda: f

            adders = [Contender("loop", "sievrin", loop("add"),
                                filter_for(libs[0])),
                      Contender("sievrin_tools.update", "sievrin",
                                tools.update, filter_for(libs[0]))]
            for lib in peers:
                batch = lib.batch_add(kind)
                if batch:
                    adders.append(Contender(batch[0], lib.name, batch[1],
                                            filter_for(lib)))
            if size == "large":
                def round_keys(r):
                    return keys(kind, r * n, (r + 1) * n)
            else:
                small_keys = keys(kind, 0, n)

                def round_keys(r):
                    return small_keys
            interleave(adders, rounds, round_keys)
            out["ops"] += bulk_rows(adders, op="add", **row)
            del warm, adders

            # Checks.  Large: sievrin's filter is half full, with the first
            # round's keys added on top; a peer's holds those keys and
            # nothing else, so its probes of absent keys would end early:
            # peers are timed on present keys only there.
            log(f"[bulk {size} {kind}] check")
            present = keys(kind, 0, n)
            absent = keys(kind, 4 * entries, 4 * entries + n)
            if size == "large":
                f = half_full(sv, tools, entries)
            else:
                f = sv.Bloom(entries, ERROR)
            tools.update(f, present)
            peer_filters = {}
            for lib in peers:
                if lib.batch_check(kind) is None:
                    continue
                g = lib.make(entries, ERROR)
                fill(lib, g, kind, 0, n)
                peer_filters[lib.name] = g
            for op, ks in (("check present", present), ("check absent", absent)):
                checkers = [Contender("loop", "sievrin", loop("check"), lambda: f),
                            Contender("sievrin_tools.check_many", "sievrin",
                                      tools.check_many, lambda: f),
                            Contender("sievrin_tools.count_present", "sievrin",
                                      tools.count_present, lambda: f)]
                for lib in peers:
                    batch = lib.batch_check(kind)
                    if batch is None or lib.name not in peer_filters:
                        continue
                    if op == "check absent" and (size == "large" or not batch[2]):
                        continue
                    g = peer_filters[lib.name]
                    checkers.append(Contender(batch[0], lib.name, batch[1],
                                              lambda g=g: g))
                interleave(checkers, rounds, lambda r, ks=ks: ks)
                out["ops"] += bulk_rows(checkers, op=op, **row)
            del f, peer_filters, present, absent, checkers
            for r in out["ops"]:
                if r["kind"] == kind and r["size"] == size:
                    log(f"  {r['op']:14s} {r['lib']:19s} {r['contender']:30s} "
                        f"{r['ns']:8.1f} ns/key")
    out["whole"] = measure_whole(libs, tools, cfg)
    # The kernels run at the start of the part and again at its end; each
    # figure is the better of the two, as every other figure is a best.
    limits = measure_limits(tools, sv, cfg)
    if "limit_ns" in limits and "limit_ns" in first_limits:
        for key in ("ns_per_line", "ns_per_hash", "core_add_ns",
                    "core_check_ns", "probe_add_ns", "probe_present_ns",
                    "probe_absent_ns", "inline_add_ns", "inline_check_ns"):
            if key in limits and first_limits.get(key, 1e30) < limits[key]:
                limits[key] = first_limits[key]
                if key == "ns_per_line":
                    limits["distance"] = first_limits["distance"]
        limits["limit_ns"] = (limits["hashes"] * limits["ns_per_line"]
                              + limits["ns_per_hash"])
    out["limits"] = limits
    out["meta"]["seconds"] = round(time.perf_counter() - t_start, 1)
    return out


# -------------------------------------------------------- sharded filters
#
# sievrin_tools.ShardedBloom past one Bloom's 2^31 bits: filled for real
# with its entries (keys made by numpy, 10,000,000 at a time), then timed
# against one Bloom of 200,000,000 entries (half its bits set), contenders
# interleaved round by round on the same keys.

def sharded_config(quick):
    if quick:
        return dict(entries=30_000, shards=3, bloom_entries=3000, keys=2000,
                    absent=5000, rounds=2, chunk=10_000)
    return dict(entries=2_000_000_000, shards=None, bloom_entries=200_000_000,
                keys=1_000_000, absent=1_000_000, rounds=5, chunk=10_000_000)


def bytes8_keys(start, stop):
    """keys("bytes8", start, stop), made by numpy in bulk."""
    import numpy
    i = numpy.arange(start, stop, dtype=numpy.uint64)
    data = (i * numpy.uint64(GOLDEN)).astype("<u8").tobytes()
    return [data[j:j + 8] for j in range(0, len(data), 8)]


def rss_now():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure_sharded(libs, quick):
    try:
        import numpy  # noqa: F401 - the keys are made with it
        import sievrin_tools as tools
    except ImportError as e:
        log(f"[sharded] not measured: {e}")
        return dict(skipped=str(e))
    cfg = sharded_config(quick)
    sv = libs[0].mod
    t_start = time.perf_counter()
    n = cfg["entries"]
    rss0 = rss_now()
    f = tools.ShardedBloom(n, ERROR, cfg["shards"])
    shard = repr(f).split()
    shards, share, bits = int(shard[3]), int(shard[6]), int(shard[8])
    array_bytes = shards * ((bits + 7) // 8)
    log(f"[sharded] {f!r}: {array_bytes:,} bytes of arrays")
    t = time.perf_counter()
    for start in range(0, n, cfg["chunk"]):
        tools.update(f, bytes8_keys(start, min(n, start + cfg["chunk"])))
        if start // cfg["chunk"] % 20 == 0:
            log(f"  filled {start:,} of {n:,}")
    fill_s = time.perf_counter() - t
    rss = rss_now() - rss0
    absent = bytes8_keys(4 * n, 4 * n + cfg["absent"])
    positives = tools.count_present(f, absent)
    misses = cfg["absent"] - tools.count_present(f, bytes8_keys(0, cfg["absent"]))
    log(f"[sharded] filled in {fill_s:.0f} s, resident {rss:,} bytes; "
        f"false positives {positives} of {cfg['absent']:,}, "
        f"false negatives {misses}")

    b = half_full(sv, tools, cfg["bloom_entries"])
    # A sharded filter of the Bloom's size, its shards half full as the
    # Bloom is: what sharding costs at the same memory, apart from what a
    # ten times larger array costs.
    like = [half_full(sv, tools, -(-cfg["bloom_entries"] // shards))
            for _ in range(shards)]
    same = tools._sharded_load(cfg["bloom_entries"], ERROR, tuple(like))
    del like
    k = cfg["keys"]

    def loop(method):
        return lambda g, ks: deque(map(getattr(g, method), ks), 0)
    calls = {("add", "bulk"): tools.update, ("check", "bulk"): tools.check_many,
             ("add", "per call"): loop("add"), ("check", "per call"): loop("check")}
    contenders = {key: [Contender("ShardedBloom", "sievrin", fn, lambda: f),
                        Contender("Bloom", "sievrin", fn, lambda: b),
                        Contender("ShardedBloom of the Bloom's size", "sievrin",
                                  fn, lambda: same)]
                  for key, fn in calls.items()}
    # Every round runs every contender on the round's keys: new keys for
    # the adds, and for the checks keys of which half were added.
    for r in range(cfg["rounds"]):
        fresh = bytes8_keys(6 * n + r * k, 6 * n + (r + 1) * k)
        mixed = bytes8_keys(r * k // 2, (r + 1) * k // 2) + absent[:k // 2]
        for (op, how), cs in contenders.items():
            ks = fresh if op == "add" else mixed
            for c in cs:
                c.best = min(c.best, time_call(c.fn, c.filter(), ks) / len(ks))
                c.runs += 1
        del fresh, mixed
    ops = [dict(op=op, how=how, contender=c.name, ns=c.best, runs=c.runs)
           for (op, how), cs in contenders.items() for c in cs]
    for r in ops:
        log(f"  {r['op']:5s} {r['how']:8s} {r['contender']:34s} {r['ns']:7.1f} ns/key")
    del f, b, same
    return dict(meta=dict(quick=quick, python=f"Python {platform.python_version()}",
                          date=time.strftime("%Y-%m-%d"), config=cfg,
                          seconds=round(time.perf_counter() - t_start, 1)),
                entries=n, error=ERROR, shards=shards, share=share, bits=bits,
                array_bytes=array_bytes, resident=rss,
                fill_ns=fill_s * 1e9 / n, absent=cfg["absent"],
                false_positives=positives, false_negatives=misses, ops=ops)


def sharded_markdown(sh):
    if not sh:
        return []
    lines = ["", "### Sharded filters (sievrin_tools.ShardedBloom)", ""]
    if sh.get("run"):
        lines += [f"From the run of {sh['run']}.", ""]
    if "skipped" in sh:
        return lines + [f"Not measured: {sh['skipped']}."]
    meta, cfg = sh["meta"], sh["meta"]["config"]
    lines += [
        f"Measured {meta['date']} on {meta['python']}"
        f"{' (quick mode: tiny sizes, figures meaningless)' if meta['quick'] else ''}, "
        f"in {meta['seconds']:.0f} s (`bash dev.sh bench --only sharded` runs "
        f"this part alone).  `ShardedBloom({sh['entries']:,}, {sh['error']:g})`: "
        f"{sh['shards']} shards of {sh['share']:,} entries and {sh['bits']:,} "
        f"bits, {sh['array_bytes']:,} bytes of arrays; filled with "
        f"{sh['entries']:,} keys of 8 bytes by `update` at "
        f"{sh['fill_ns']:.1f} ns a key (keys made 10,000,000 at a time), after "
        f"which the process holds {sh['resident']:,} bytes more.  "
        f"False positives: {sh['false_positives']:,} of {sh['absent']:,} "
        f"absent keys ({sh['false_positives'] / sh['absent']:.5f}); false "
        f"negatives among {sh['absent']:,} added keys: {sh['false_negatives']}.",
        "",
        f"ns per key against one `Bloom({cfg['bloom_entries']:,}, "
        f"{sh['error']:g})` (random bytes for its array), the best of "
        f"{cfg['rounds']} interleaved rounds on {cfg['keys']:,} keys: new keys "
        "for add, half of them added for check.  Bulk: `update` and "
        "`check_many`; per call: `deque(map(f.add, keys), 0)` and the same "
        "for `check`.  The last columns: a sharded filter of the Bloom's "
        f"entries in {sh['shards']} shards, half full as the Bloom is, which "
        "takes its memory: the cost of sharding itself, apart from that of an "
        "array ten times larger.", "",
        "| call | ShardedBloom | Bloom | ratio | ShardedBloom of the Bloom's "
        "size | ratio |", "|---|---:|---:|---:|---:|---:|"]
    ns = {(r["op"], r["how"], r["contender"]): r["ns"] for r in sh["ops"]}
    for op, how in (("add", "bulk"), ("check", "bulk"), ("add", "per call"),
                    ("check", "per call")):
        a, b = ns.get((op, how, "ShardedBloom")), ns.get((op, how, "Bloom"))
        c = ns.get((op, how, "ShardedBloom of the Bloom's size"))
        if a and b:
            same = f"{fmt_ns(c)} | {c / b:.2f}" if c else "– | –"
            lines.append(f"| {op}, {how} | {fmt_ns(a)} | {fmt_ns(b)} | "
                         f"{a / b:.2f} | {same} |")
    return lines


def sharded_targets(sh):
    if not sh or "skipped" in sh:
        return []
    out = [dict(target=f"ShardedBloom({sh['entries']:,}, {sh['error']:g}): "
                "about 2.4 GB of arrays (within 5 %)",
                ratio=abs(sh["array_bytes"] - 2.4e9) / 2.4e9, limit=0.05,
                detail=f"{sh['array_bytes'] / 1e9:.3f} GB in {sh['shards']} "
                f"shards, {sh['resident'] / 1e9:.3f} GB resident when filled"),
           dict(target=f"ShardedBloom({sh['entries']:,}, {sh['error']:g}) "
                f"filled: false-positive rate on {sh['absent']:,} absent keys "
                f"within 10% of {sh['error']:g}",
                ratio=abs(sh["false_positives"] / sh["absent"] - sh["error"])
                / sh["error"], limit=0.10,
                detail=f"measured {sh['false_positives'] / sh['absent']:.5f}"),
           dict(target=f"ShardedBloom filled: no false negative "
                f"({sh['absent']:,} keys checked)",
                ratio=sh["false_negatives"], limit=0,
                detail=f"{sh['false_negatives']} false negatives")]
    ns = {(r["op"], r["how"], r["contender"]): r["ns"] for r in sh["ops"]}
    bloom = sh["meta"]["config"]["bloom_entries"]
    # The bulk calls of the big filter against one Bloom of 200M entries;
    # a single call against Bloom's on a filter beyond the caches, both of
    # the Bloom's entries (the big filter's figure beside it).
    for op, how, call in (("add", "bulk", "sievrin_tools.update"),
                          ("check", "bulk", "sievrin_tools.check_many")):
        a, b = ns.get((op, how, "ShardedBloom")), ns.get((op, how, "Bloom"))
        if a and b:
            out.append(dict(target=f"ShardedBloom {call} per key: at most 1.1x "
                            f"that of one Bloom of {bloom:,} entries",
                            ratio=a / b, limit=1.1,
                            detail=f"{a:.1f} / {b:.1f} ns"))
    for op in ("add", "check"):
        a = ns.get((op, "per call", "ShardedBloom of the Bloom's size"))
        b = ns.get((op, "per call", "Bloom"))
        big = ns.get((op, "per call", "ShardedBloom"))
        if a and b:
            out.append(dict(target=f"ShardedBloom {op} per call: at most 1.1x "
                            f"Bloom's, both of {bloom:,} entries (beyond the "
                            "caches)", ratio=a / b, limit=1.1,
                            detail=f"{a:.1f} / {b:.1f} ns" + (
                                f"; the {sh['entries']:,}-entry filter: "
                                f"{big:.1f} ns, {big / b:.2f}x" if big else "")))
    for t in out:
        t["part"] = "sharded"
    return out


SAVE_BASE = "numpy tofile + fsync"
LOAD_BASE = "numpy fromfile"


def measure_whole(libs, tools, cfg):
    """Operations on whole large filters, ns per call, interleaved round by
    round: union and intersection of two, and dumps, against one copy of
    the array into fresh memory; save against numpy's tofile of the array
    followed by fsync, and load against numpy's fromfile, on files in one
    temporary directory; loads, and pickle's dumps and loads."""
    import shutil
    import tempfile
    sv = libs[0].mod
    entries = cfg["large"]
    log(f"[bulk] union, intersection and files, {entries:,} entries")
    a, b = half_full(sv, tools, entries), half_full(sv, tools, entries)
    array = tools.state(a).array
    data, pickled = tools.dumps(a), pickle.dumps(a)
    where = tempfile.mkdtemp(prefix="sievrin-bench-")
    saved, raw = os.path.join(where, "filter.svf"), os.path.join(where, "array.bin")
    tools.save(a, saved)
    contenders = [
        Contender(COPY, "copy",
                  lambda _, __: bytearray(array), lambda: None),
        Contender("sievrin_tools.union(a, b)", "sievrin",
                  lambda _, __: tools.union(a, b), lambda: None),
        Contender("sievrin_tools.intersection(a, b)", "sievrin",
                  lambda _, __: tools.intersection(a, b), lambda: None),
        Contender("sievrin_tools.union_update(a, b)", "sievrin",
                  lambda _, __: tools.union_update(a, b), lambda: None),
        Contender("sievrin_tools.dumps", "sievrin",
                  lambda _, __: tools.dumps(a), lambda: None),
        Contender("pickle.dumps", "sievrin",
                  lambda _, __: pickle.dumps(a), lambda: None),
        Contender("sievrin_tools.loads", "sievrin",
                  lambda _, __: tools.loads(data), lambda: None),
        Contender("pickle.loads", "sievrin",
                  lambda _, __: pickle.loads(pickled), lambda: None),
        Contender("sievrin_tools.save", "sievrin",
                  lambda _, __: tools.save(a, saved), lambda: None),
        Contender("sievrin_tools.load", "sievrin",
                  lambda _, __: tools.load(saved), lambda: None),
    ]
    try:
        import numpy
    except ImportError as e:
        log(f"[bulk] save and load are not compared with numpy: {e}")
    else:
        flat = numpy.frombuffer(array, dtype=numpy.uint8)

        def tofile(_, __):
            with open(raw, "wb") as f:
                flat.tofile(f)
                f.flush()
                os.fsync(f.fileno())

        tofile(None, None)
        contenders += [
            # Not a target's measure: numpy asks for huge pages under a large
            # array, where bytearray's copy faults its pages in 4 KiB at a
            # time, so this is the copy without most of that cost.
            Contender("numpy copy of the array: flat.copy()", "numpy",
                      lambda _, __: flat.copy(), lambda: None),
            Contender(SAVE_BASE, "numpy", tofile, lambda: None),
            Contender(LOAD_BASE, "numpy",
                      lambda _, __: numpy.fromfile(raw, dtype=numpy.uint8),
                      lambda: None)]
    warm = keys("str24", 6 * entries, 6 * entries + cfg["warm"])
    for lib in libs[1:]:
        union = lib.union()
        if union is None:
            continue
        pa, pb = lib.make(entries, ERROR), lib.make(entries, ERROR)
        for g in (pa, pb):      # touch every page of both arrays
            deque(map(lib.add_method(g, "str24"), warm), 0)
        contenders.append(Contender(union[0], lib.name,
                                    lambda _, __, fn=union[1], pa=pa, pb=pb: fn(pa, pb),
                                    lambda: None))
    del warm
    # One "key" per run: the figures are ns per call.
    try:
        interleave(contenders, cfg["rounds_whole"], lambda r: [None])
    finally:
        shutil.rmtree(where, ignore_errors=True)
    rows = [dict(entries=entries, bytes=len(array), contender=c.name,
                 lib=c.lib, ns=c.best, runs=c.runs) for c in contenders]
    for r in rows:
        log(f"  {r['contender']:42s} {r['ns'] / 1e6:9.2f} ms")
    return rows


# --------------------------------------------------------------- targets

def targets(results):
    """Each of the issue's targets, with the ratio measured in this run."""
    speed = {(r["size"], r["kind"], r["op"], r["lib"]): r["ns"]
             for r in results["speed"]}
    floor = {(r["size"], r["kind"], r["keys"]): r["contains"]
             for r in results["floors"]}
    libs = {r["lib"] for r in results["speed"]}
    peers = [p for p in PEERS if p in libs]
    out = []

    def fastest_peer(size, kind, op):
        got = [(speed[size, kind, op, p], p) for p in peers
               if (size, kind, op, p) in speed]
        return min(got) if got else (None, None)

    keys_of = {"add": "add", "check present": "present",
               "check absent": "absent"}
    for op in ("add", "check present", "check absent"):
        ours = speed.get(("small", "str24", op, "sievrin"))
        if ours is None:
            continue
        fl = floor["small", "str24", keys_of[op]]
        out.append(dict(target=f"small filter, str keys, {op}: "
                        "at most 1.5x the floor (frozenset().__contains__)",
                        ratio=ours / fl, limit=1.5, part="speed"))
        ns, peer = fastest_peer("small", "str24", op)
        if ns is not None:
            out.append(dict(target=f"small filter, str keys, {op}: at most "
                            f"0.8x the fastest peer ({peer})",
                            ratio=ours / ns, limit=0.8, part="speed"))
    for kind in KINDS:
        for op in ("check present", "check absent"):
            ours = speed.get(("large", kind, op, "sievrin"))
            ns, peer = fastest_peer("large", kind, op)
            if ours is not None and ns is not None:
                out.append(dict(target=f"large filter, {kind} keys, {op}: at "
                                f"most 0.8x the fastest peer ({peer})",
                                ratio=ours / ns, limit=0.8, part="speed"))
    for r in results["fpr"]:
        if r["lib"] != "sievrin" or "rate" not in r:
            continue
        rel = abs(r["rate"] - r["error"]) / r["error"]
        out.append(dict(target=f"false-positive rate within 10% of "
                        f"{r['error']:g} ({r['size']} filter, "
                        f"{r['entries']:,} entries)",
                        ratio=rel, limit=0.10, part="fpr",
                        detail=f"measured {r['rate']:.5f}"))
        out.append(dict(target=f"no false negative ({r['size']} filter at "
                        f"{r['error']:g}, {r['checked']:,} keys checked)",
                        ratio=r["false_negatives"], limit=0, part="fpr",
                        detail=f"{r['false_negatives']} false negatives"))
    ours = [r for r in results["pickle"] if r["lib"] == "sievrin" and "ns" in r]
    if ours and results.get("copy"):
        c = results["copy"]
        out.append(dict(target="pickle dumps + loads of the large filter: at "
                        "most 4x one plain copy of its array",
                        ratio=ours[0]["ns"] / c["ns"], limit=4.0, part="pickle",
                        detail=f"{ours[0]['ns'] / c['ns']:.2f}x (a bare bytes "
                        f"object of that size: {c['pickle_bytes_ns'] / c['ns']:.2f}x)"))
    bulk = results.get("bulk") or {}
    ops = {(r["size"], r["kind"], r["op"], r["contender"]): r
           for r in bulk.get("ops", [])}
    for (size, kind, op, name), r in ops.items():
        loop = ops.get((size, kind, op, "loop"))
        if name not in ("sievrin_tools.update", "sievrin_tools.check_many") or not loop:
            continue
        limit = 0.5 if size == "large" else 0.75
        out.append(dict(target=f"{name}, {r['entries']:,}-entry filter, {kind} "
                        f"keys, {op}: at most {limit}x the per-call loop per key",
                        ratio=r["ns"] / loop["ns"], limit=limit))
    limits = bulk.get("limits") or {}
    if "limit_ns" in limits:
        for name in ("sievrin_tools.check_many", "sievrin_tools.update"):
            for op in ("add", "check present", "check absent"):
                r = ops.get(("large", "str24", op, name))
                if r is None:
                    continue
                out.append(dict(
                    target=f"{name}, {r['entries']:,}-entry filter, str24 keys, "
                    f"{op}: at most 1.25x the memory limit ({limits['hashes']} "
                    f"random lines at {limits['ns_per_line']:.2f} ns + one XXH64 "
                    f"at {limits['ns_per_hash']:.2f} ns = "
                    f"{limits['limit_ns']:.1f} ns/key, this run)",
                    ratio=r["ns"] / limits["limit_ns"], limit=1.25,
                    detail=f"{r['ns'] / limits['limit_ns']:.2f}x "
                    f"({r['ns']:.1f} ns/key)"))
        budget = limits["ns_per_hash"] + 8
        for op in ("add", "check"):
            ns = limits[f"core_{op}_ns"]
            out.append(dict(
                target=f"bloom_{op} from C, {limits['core_entries']:,}-entry "
                f"filter, 24-byte keys: at most XXH64 + 8 ns "
                f"({budget:.1f} ns, this run)",
                ratio=ns / budget, limit=1.0,
                detail=f"{ns:.1f} ns ({ns / budget:.2f}x)" + (
                    f"; the same probes written inline, "
                    f"{limits[f'inline_{op}_ns']:.1f} ns"
                    if f"inline_{op}_ns" in limits else "")))
    for kind in BULK_KINDS:
        ours = ops.get(("small", kind, "add", "sievrin_tools.update"))
        peer = next((r for r in bulk.get("ops", [])
                     if r["size"] == "small" and r["kind"] == kind
                     and r["op"] == "add" and r["lib"] == "rbloom"), None)
        if ours and peer:
            out.append(dict(
                target=f"sievrin_tools.update, {ours['entries']:,}-entry "
                f"filter, {kind} keys: at most 0.75x rbloom's update",
                ratio=ours["ns"] / peer["ns"], limit=0.75))
    whole = {r["contender"]: r for r in bulk.get("whole", [])}
    for name, base, limit, against in (
            ("sievrin_tools.dumps", COPY, 1.5, "one copy of the array"),
            ("sievrin_tools.union(a, b)", COPY, 1.3, "one copy of the array"),
            ("sievrin_tools.intersection(a, b)", COPY, 1.3,
             "one copy of the array"),
            ("sievrin_tools.save", SAVE_BASE, 1.3, "numpy's tofile + fsync"),
            ("sievrin_tools.load", LOAD_BASE, 1.3, "numpy's fromfile")):
        ours, ref = whole.get(name), whole.get(base)
        if ours and ref:
            out.append(dict(target=f"{name}, {ours['entries']:,}-entry filter: "
                            f"at most {limit}x {against}",
                            ratio=ours["ns"] / ref["ns"], limit=limit,
                            part="files"))
    out += sharded_targets(results.get("sharded"))
    parts = results.get("parts") or {}
    for t in out:
        t["met"] = t["ratio"] <= t["limit"]
        t["run"] = parts.get(t.pop("part", "bulk"))
    return out


# ---------------------------------------------------------------- output

def fmt_time(ns):
    return f"{ns / 1e6:.1f} ms" if ns >= 1e6 else f"{ns / 1e3:.1f} µs"


def fmt_ns(ns):
    if ns is None:
        return "–"
    return f"{ns:,.0f}" if ns >= 100 else f"{ns:.1f}"


def bulk_markdown(bulk):
    """The section on sievrin_tools: ns per key of the bulk operations, and
    the operations on whole filters."""
    if not bulk:
        return []
    lines = ["", "### Bulk operations (sievrin_tools)", ""]
    if bulk.get("run"):
        lines += [f"From the run of {bulk['run']}.", ""]
    if "skipped" in bulk:
        return lines + [f"Not measured: {bulk['skipped']}."]
    meta, cfg = bulk["meta"], bulk["meta"]["config"]
    lines += [
        f"Measured {meta['date']} on {meta['python']}"
        f"{' (quick mode: tiny sizes, figures meaningless)' if meta['quick'] else ''}, "
        f"in {meta.get('seconds', 0):.0f} s (`bash dev.sh bench --only bulk` "
        "runs this part alone).  ns per key, the best of "
        f"{cfg['rounds_large']} rounds on the large filter and "
        f"{cfg['rounds_small']} on the small one, every contender once in "
        "each round on the same keys.  Loop: `deque(map(bloom.add, keys), 0)` "
        "and the same for `check`.  Add: new keys every round into a filter "
        f"whose pages {cfg['warm']:,} other keys touched first (large), or a "
        "fresh filter every run (small).  Check: sievrin's large filter has "
        "random bytes for its array (half its bits set, as a filter filled to "
        "its entries) and the timed keys added on top; the peers' hold the "
        "timed keys only, so they are timed on present keys only there, "
        "where their probes run to the end.", ""]
    ops = bulk["ops"]
    peer_calls = {}
    for r in ops:
        if r["lib"] != "sievrin":
            peer_calls.setdefault(r["lib"], set()).add(r["contender"])
    peers = sorted(peer_calls, key=lambda p: PEERS.index(p) if p in PEERS else 99)
    if peers:
        lines += ["Peers' batch operations: " + "; ".join(
            f"{p}: {', '.join(sorted(peer_calls[p]))}" for p in peers) + ".", ""]
    head = (["filter", "keys", "call", "loop", "sievrin_tools", "/ loop",
             "count_present", "/ loop"] + peers)
    lines += ["| " + " | ".join(head) + " |",
              "|" + "|".join(["---"] * 3 + ["---:"] * (len(head) - 3)) + "|"]
    by = {}
    for r in ops:
        by.setdefault((r["size"], r["entries"], r["kind"], r["op"]), {})[
            r["contender"] if r["lib"] == "sievrin" else r["lib"]] = r["ns"]
    for (size, entries, kind, op), got in by.items():
        loop = got.get("loop")
        bulk_ns = got.get("sievrin_tools.update" if op == "add"
                          else "sievrin_tools.check_many")
        count = got.get("sievrin_tools.count_present")

        def ratio(ns):
            return f"{ns / loop:.2f}" if ns is not None and loop else "–"
        cells = [f"{size} ({entries:,})", kind, op, fmt_ns(loop),
                 fmt_ns(bulk_ns), ratio(bulk_ns), fmt_ns(count), ratio(count)]
        cells += [fmt_ns(got.get(p)) for p in peers]
        lines.append("| " + " | ".join(cells) + " |")
    limits = bulk.get("limits") or {}
    if "limit_ns" in limits:
        lines += ["", "The memory limit, measured in the same run by "
                  "`bench/kernels.cpp`: the best rate of random cache-line "
                  f"reads with software prefetch over {limits['bytes']:,} bytes "
                  f"(as the {cfg['large']:,}-entry filter's array), "
                  f"{limits['ns_per_line']:.2f} ns a line "
                  f"(prefetch {limits['distance']} reads ahead), times "
                  f"{limits['hashes']} probes, plus one XXH64 of 24 bytes, "
                  f"{limits['ns_per_hash']:.2f} ns: "
                  f"**{limits['limit_ns']:.1f} ns per key**.  The core from C "
                  f"on a {limits['core_entries']:,}-entry filter: bloom_add "
                  f"{limits['core_add_ns']:.1f} ns, bloom_check "
                  f"{limits['core_check_ns']:.1f} ns."]
        if "inline_add_ns" in limits:
            lines[-1] += (
                "  The same hash and probes written inline in the timing "
                "loop, with the 7 probes and the divisor known beforehand "
                "(the same bits; no call, no checks): add "
                f"{limits['inline_add_ns']:.1f} ns, check "
                f"{limits['inline_check_ns']:.1f} ns.")
        if "probe_add_ns" in limits:
            lines[-1] += (
                "  The core's batch probe from C (bloom_probe_hashes, the "
                "keys' hashes given, 64 at a time) on the "
                f"{cfg['large']:,}-entry filter, half full: add "
                f"{limits['probe_add_ns']:.1f} ns/key, check present "
                f"{limits['probe_present_ns']:.1f}, check absent "
                f"{limits['probe_absent_ns']:.1f}; the rest of a bulk call's "
                "time per key is the Python side (taking each value and "
                "hashing it).")
    elif limits.get("skipped"):
        lines += ["", f"Memory limit not measured: {limits['skipped']}."]
    whole = bulk.get("whole") or []
    if whole:
        copy = next((r for r in whole if r["contender"] == COPY), None)
        lines += ["", f"Whole filters of {whole[0]['entries']:,} entries "
                  f"({whole[0]['bytes']:,} bytes of array, half the bits "
                  "set), time per call (best of "
                  f"{cfg['rounds_whole']} interleaved rounds):", "",
                  "| operation | time | / one copy |", "|---|---:|---:|"]
        for r in whole:
            name = r["contender"] if r["lib"] in ("sievrin", "copy", "numpy") else (
                f"{r['lib']} {r['contender']}")
            rel = f"{r['ns'] / copy['ns']:.2f}" if copy else "–"
            lines.append(f"| {name} | {fmt_time(r['ns'])} | {rel} |")
        ns = {r["contender"]: r["ns"] for r in whole}
        if all(k in ns for k in ("sievrin_tools.dumps", "pickle.dumps",
                                 "sievrin_tools.loads", "pickle.loads")):
            lines += ["", "sievrin_tools.dumps / pickle.dumps: "
                      f"{ns['sievrin_tools.dumps'] / ns['pickle.dumps']:.2f}; "
                      "sievrin_tools.loads / pickle.loads: "
                      f"{ns['sievrin_tools.loads'] / ns['pickle.loads']:.2f}; "
                      "both together: "
                      f"{(ns['sievrin_tools.dumps'] + ns['sievrin_tools.loads']) / (ns['pickle.dumps'] + ns['pickle.loads']):.2f}."]
        files = [f"{ours} / {base}: {ns[ours] / ns[base]:.2f}"
                 for ours, base in (("sievrin_tools.save", SAVE_BASE),
                                    ("sievrin_tools.load", LOAD_BASE))
                 if ours in ns and base in ns]
        if files:
            lines += ["", "; ".join(files) + " (the files in one temporary "
                      "directory; save writes a temporary file, fsyncs it, "
                      "renames it over the target and fsyncs the directory)."]
    return lines


def markdown(results):
    meta = results["meta"]
    libs = [l["name"] for l in results["libs"] if l["status"] == "ok"]
    peers = [p for p in libs if p != "sievrin"]
    lines = [f"Benchmark of sievrin {results['libs'][0].get('version', '')} "
             f"against {', '.join(peers) or 'no peer'}; "
             f"{meta['python']} on {meta['machine']}, {meta['date']}"
             f"{' (quick mode: tiny sizes, figures meaningless)' if meta['quick'] else ''}.",
             ""]
    runs = results.get("runs") or []
    parts = results.get("parts") or {}
    if runs:
        lines += ["Runs whose figures are here (each part comes from one run):",
                  ""]
        for r in runs:
            mine = [p for p, rid in parts.items() if rid == r["id"]]
            lines.append(f"- {r['id']}: `{r['command']}` ({r['python']}): "
                         f"{', '.join(mine) or 'nothing left'}")
        lines.append("")
    lines += ["Libraries:", ""]
    for l in results["libs"]:
        if l["status"] == "ok":
            lines.append(f"- {l['name']} {l['version']}: {l['note']}")
        else:
            lines.append(f"- {l['name']}: skipped, {l['reason']}")
    lines += ["", "### ns per call", "",
              "Floor: the same loop over the same keys calling "
              "`frozenset().__contains__`; empty: `for key in keys: pass`. "
              "A figure in *italics* was measured on fewer keys or a "
              "filter not filled to its entries (see results.json).", ""]
    head = ["filter", "keys", "call", "floor", "empty"] + libs
    if "sievrin" in libs:
        head += ["sievrin / floor", "sievrin / fastest peer"]
    lines += ["| " + " | ".join(head) + " |",
              "|" + "|".join(["---"] * 3 + ["---:"] * (len(head) - 3)) + "|"]
    speed = {(r["size"], r["kind"], r["op"], r["lib"]): r
             for r in results["speed"]}
    floors = {(r["size"], r["kind"], r["keys"]): r for r in results["floors"]}
    keys_of = {"add": "add", "check present": "present",
               "check absent": "absent"}
    for size in ("small", "large"):
        for kind in KINDS:
            for op in ("add", "check present", "check absent"):
                fl = floors.get((size, kind, keys_of[op]))
                if fl is None:
                    continue
                cells = [f"{size} ({fl['entries']:,})", kind, op,
                         fmt_ns(fl["contains"]), fmt_ns(fl["empty"])]
                for lib in libs:
                    r = speed.get((size, kind, op, lib))
                    if r is None:
                        cells.append("–")
                        continue
                    text = fmt_ns(r["ns"])
                    full = r.get("filled", fl["entries"]) >= fl["entries"] and (
                        r["calls"] >= (1000 if meta["quick"] else 10_000))
                    cells.append(text if full else f"*{text}*")
                if "sievrin" in libs:
                    ours = speed.get((size, kind, op, "sievrin"))
                    got = [speed[size, kind, op, p]["ns"] for p in peers
                           if (size, kind, op, p) in speed]
                    cells.append(f"{ours['ns'] / fl['contains']:.2f}"
                                 if ours else "–")
                    cells.append(f"{ours['ns'] / min(got):.2f}"
                                 if ours and got else "–")
                lines.append("| " + " | ".join(cells) + " |")
    lines += ["", "### False-positive rate (str keys)", "",
              "| filter | target | " + " | ".join(libs) + " |",
              "|---|---:|" + "---:|" * len(libs)]
    fpr = {(r["size"], r["error"], r["lib"]): r for r in results["fpr"]}
    for size in ("small", "large"):
        for error in (0.01, 0.001):
            cells = []
            entries = None
            for lib in libs:
                r = fpr.get((size, error, lib))
                if r is None:
                    cells.append("–")
                    continue
                entries = r["entries"]
                if "rate" not in r:
                    cells.append(f"not measured: {r['skipped']}")
                    continue
                fn = ("" if r["false_negatives"] == 0 else
                      f", **{r['false_negatives']} false negatives**")
                cells.append(f"{r['rate'] * 100:.3f} %{fn}")
            if entries is None:
                continue
            lines.append(f"| {size} ({entries:,}) | {error * 100:g} % | "
                         + " | ".join(cells) + " |")
    fp_rows = [r for r in results["fpr"] if "rate" in r]
    if fp_rows:
        q = max(r["queries"] for r in fp_rows)
        fewer = sorted({r["lib"] for r in fp_rows if r["queries"] < q})
        lines += ["", f"Each rate over {q:,} absent keys"
                  + (f" ({', '.join(fewer)}: fewer, as many as the budget "
                     "allowed; see results.json)" if fewer else "")
                  + "; every filter was also checked for false negatives on "
                  "the keys it holds (none found unless shown)."]
    lines += ["", "### Memory and pickling (large filter, str keys)", "",
              "| | " + " | ".join(libs) + " |",
              "|---|" + "---:|" * len(libs)]
    mem = {r["lib"]: r for r in results["memory"]}
    cells = []
    for lib in libs:
        r = mem.get(lib)
        if r is None:
            cells.append("–")
        elif "skipped" in r:
            cells.append(f"not measured: {r['skipped']}")
        else:
            star = "" if r["inserted"] >= r["entries"] else (
                f" (*{r['inserted']:,} keys inserted*)")
            cells.append(f"{r['bytes_per_entry']:.2f}{star}")
    lines.append("| resident bytes per entry | " + " | ".join(cells) + " |")
    pk = {r["lib"]: r for r in results["pickle"]}
    cells = []
    for lib in libs:
        r = pk.get(lib)
        if r is None:
            cells.append("–")
        elif "skipped" in r:
            cells.append("not picklable")
        else:
            cells.append(f"{fmt_time(r['ns'])} ({r['pickle_bytes']:,} bytes)")
    lines.append("| pickle dumps + loads | " + " | ".join(cells) + " |")
    if results.get("copy"):
        c = results["copy"]
        lines += ["", f"One plain copy of a bytes object of {c['bytes']:,} bytes "
                  f"(sievrin's bit array): {fmt_time(c['ns'])}; "
                  f"`pickle.loads(pickle.dumps(...))` of that bytes object "
                  f"alone: {fmt_time(c['pickle_bytes_ns'])} "
                  f"({c['pickle_bytes_ns'] / c['ns']:.1f}x the copy)."]
    lines += bulk_markdown(results.get("bulk"))
    lines += sharded_markdown(results.get("sharded"))
    if results["targets"]:
        lines += ["", "### Targets", "", "| target | measured | met | run |",
                  "|---|---:|---|---|"]
        for t in results["targets"]:
            measured = t.get("detail") or f"{t['ratio']:.2f}x"
            if "false-positive" in t["target"]:
                measured += f" ({t['ratio'] * 100:.1f} % off)"
            lines.append(f"| {t['target']} | {measured} | "
                         f"{'yes' if t['met'] else '**no**'} | "
                         f"{t.get('run') or '–'} |")
    return "\n".join(lines) + "\n"


def chart(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as e:
        log(f"no chart: {e}")
        return False
    libs = [l["name"] for l in results["libs"] if l["status"] == "ok"]
    speed = {(r["size"], r["kind"], r["op"], r["lib"]): r["ns"]
             for r in results["speed"]}
    floors = {(r["size"], r["kind"], r["keys"]): r["contains"]
              for r in results["floors"]}
    ops = [("add", "add"), ("check present", "present"),
           ("check absent", "absent")]
    groups = [(kind, op, k) for kind in KINDS for op, k in ops]
    fig, axes = plt.subplots(2, 1, figsize=(13, 8.5))
    width = 0.8 / max(1, len(libs))
    colors = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for ax, size in zip(axes, ("small", "large")):
        entries = next((r["entries"] for r in results["floors"]
                        if r["size"] == size), 0)
        # A linear axis up to a few times sievrin's and the floor's
        # figures: a slow peer would stretch a log axis until the fast
        # contenders look alike.  Its bars stop at the top, their figure
        # written on them.
        near = [ns for (sz, _, _, lib), ns in speed.items()
                if sz == size and lib == "sievrin"]
        near += [fl for (sz, _, _), fl in floors.items() if sz == size]
        top = 2.5 * max(near) if near else None
        for j, lib in enumerate(libs):
            xs, ys = [], []
            for g, (kind, op, _) in enumerate(groups):
                ns = speed.get((size, kind, op, lib))
                if ns is not None:
                    xs.append(g - 0.4 + width * (j + 0.5))
                    ys.append(ns)
            shown = [min(y, top) if top else y for y in ys]
            ax.bar(xs, shown, width, label=lib, color=colors[j % len(colors)])
            for x, y in zip(xs, ys):
                if top and y > top:
                    ax.text(x, top * 0.98, f"{y:,.0f}", rotation=90,
                            ha="center", va="top", fontsize=7, color="white")
        for g, (kind, _, k) in enumerate(groups):
            fl = floors.get((size, kind, k))
            if fl is not None:
                ax.hlines(fl, g - 0.45, g + 0.45, colors="black",
                          linestyles="dashed", linewidth=1.2,
                          label="floor: frozenset().__contains__" if g == 0 else None)
        if top:
            ax.set_ylim(0, top)
        ax.set_xticks(range(len(groups)))
        ax.set_xticklabels([f"{kind}\n{op}" for kind, op, _ in groups],
                           fontsize=8)
        ax.set_ylabel("ns per call")
        ax.set_title(f"{size} filter: {entries:,} entries at 1 %")
        ax.grid(axis="y", which="both", alpha=0.3)
    axes[0].legend(fontsize=8, ncol=4, loc="upper left")
    meta = results["meta"]
    run = (results.get("parts") or {}).get("speed") or meta["date"]
    fig.suptitle(f"Bloom filters from Python: ns per call (lower is better)"
                 f" — {meta['python']}, run of {run}"
                 f"{' — QUICK MODE' if meta['quick'] else ''}", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} CPUs, Linux {platform.release()}"


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true",
                   help="tiny sizes, seconds: checks that the script runs")
    p.add_argument("--out", help="directory for results.md, results.json and "
                   "ns_per_call.png (bench/results, or bench/results-quick "
                   "with --quick)")
    p.add_argument("--libs", default=",".join(c.name for c in LIBS),
                   help="comma-separated libraries to measure")
    p.add_argument("--budget", type=float, default=120.0,
                   help="seconds that one measurement of one library may take")
    p.add_argument("--install-log", help="file of 'package<TAB>reason' lines "
                   "for peers that failed to install")
    p.add_argument("--only", choices=["bulk", "files", "sharded"],
                   help="measure only this part (bulk: the operations of "
                   "sievrin_tools; files: its operations on whole filters, "
                   "union, intersection, dumps, loads, save and load; sharded: "
                   "ShardedBloom) and merge it into the results.json in --out, "
                   "keeping its other figures")
    p.add_argument("--render", action="store_true",
                   help="only write results.md and the chart again from the "
                   "results.json in --out")
    p.add_argument("--rss", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    if args.out is None:
        args.out = os.path.join(HERE, "results-quick" if args.quick else "results")
    if args.rss:
        rss_worker(args.rss, args.quick, args.budget)
        return 0
    if args.render:
        with open(os.path.join(args.out, "results.json")) as f:
            results = json.load(f)
        results["targets"] = targets(results)
        write(results, args.out)
        return 0

    cfg = config(args.quick)
    stamp = dict(id=time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()),
                 command="bash dev.sh bench" + (" --quick" if args.quick else "")
                 + (f" --only {args.only}" if args.only else ""),
                 python=f"Python {platform.python_version()}")
    libs, skipped = load_libs(args.libs.split(","), args.install_log)
    if not libs or libs[0].name != "sievrin":
        sys.exit("sievrin does not import: install it first (bash dev.sh bench)")
    if args.only:
        return only_part(args, libs, skipped, stamp)
    results = dict(
        meta=dict(quick=args.quick, python=f"Python {platform.python_version()}",
                  machine=machine(), date=time.strftime("%Y-%m-%d"),
                  config=cfg, budget=args.budget,
                  command="bash dev.sh bench" + (" --quick" if args.quick else "")),
        libs=[dict(name=l.name, version=l.version, status="ok", note=l.note())
              for l in libs] +
             [dict(name=n, status="skipped", reason=r) for n, r in skipped.items()],
        floors=[], speed=[], fpr=[], memory=[], pickle=[], copy=None,
        runs=[stamp], parts={p: stamp["id"] for p in PARTS})
    t0 = time.perf_counter()
    filled = measure_speed(libs, cfg, args.budget, results)
    measure_pickle(libs, cfg, filled, results)
    measure_fpr(libs, cfg, args.budget, filled, results)
    filled.clear()
    measure_memory(libs, cfg, args.budget, args.quick, results)
    results["bulk"] = measure_bulk(libs, args.quick)
    results["bulk"]["run"] = stamp["id"]
    results["sharded"] = measure_sharded(libs, args.quick)
    results["sharded"]["run"] = stamp["id"]
    results["targets"] = targets(results)
    results["meta"]["seconds"] = round(time.perf_counter() - t0, 1)

    write(results, args.out)
    log(f"done in {results['meta']['seconds']} s; results in {args.out}")
    return 0


# The parts of a run; a part's figures all come from one run.
PARTS = ("speed", "fpr", "memory", "pickle", "bulk", "files", "sharded")


def only_part(args, libs, skipped, stamp):
    """Measure the bulk or the files part alone and merge it into --out's results."""
    path = os.path.join(args.out, "results.json")
    if os.path.exists(path):
        with open(path) as f:
            results = json.load(f)
    else:
        results = dict(
            meta=dict(quick=args.quick, python=f"Python {platform.python_version()}",
                      machine=machine(), date=time.strftime("%Y-%m-%d"),
                      config=config(args.quick), budget=args.budget,
                      command="bash dev.sh bench --only bulk"
                      + (" --quick" if args.quick else "")),
            libs=[dict(name=l.name, version=l.version, status="ok", note=l.note())
                  for l in libs] +
                 [dict(name=n, status="skipped", reason=r) for n, r in skipped.items()],
            floors=[], speed=[], fpr=[], memory=[], pickle=[], copy=None,
            runs=[], parts={})
    if args.only == "sharded":
        results["sharded"] = measure_sharded(libs, args.quick)
        results["sharded"]["run"] = stamp["id"]
        fresh = ("sharded",)
    elif args.only == "files":
        import sievrin_tools
        bulk = results.get("bulk") or {}
        if "meta" not in bulk:
            bulk = dict(meta=dict(quick=args.quick,
                                  python=f"Python {platform.python_version()}",
                                  date=time.strftime("%Y-%m-%d"),
                                  config=bulk_config(args.quick),
                                  libs={l.name: l.version for l in libs}),
                        ops=[], whole=[])
        bulk["whole"] = measure_whole(libs, sievrin_tools, bulk_config(args.quick))
        results["bulk"] = bulk
        fresh = ("files",)
    else:
        results["bulk"] = measure_bulk(libs, args.quick)
        results["bulk"]["run"] = stamp["id"]
        fresh = ("bulk", "files")
    # A results.json written before runs were recorded: its other parts
    # come from the run its meta describes.
    if "parts" not in results:
        old = dict(id=results["meta"].get("date", "an earlier run"),
                   command=results["meta"].get("command", "bash dev.sh bench"),
                   python=results["meta"].get("python", ""))
        results["runs"] = [old]
        results["parts"] = {p: old["id"] for p in PARTS}
    for part in fresh:
        results["parts"][part] = stamp["id"]
    results["runs"] = [r for r in results.get("runs", [])
                       if r["id"] in results["parts"].values()
                       and r["id"] != stamp["id"]] + [stamp]
    results["targets"] = targets(results)
    write(results, args.out, draw=False)   # the chart shows single calls only
    log(f"{args.only} part done; results in {args.out}")
    return 0


def write(results, out, draw=True):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    table = markdown(results)
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write(table)
    if draw:
        chart(results, os.path.join(out, "ns_per_call.png"))
    print(table)


if __name__ == "__main__":
    sys.exit(main())
