"""What every part of the benchmark shares: the keys, the libraries, the
timing and interleaving of contenders, the limit kernels of kernels.cpp,
the figures' formats, and the list of parts.

A part is a module bench/part_<name>.py; load_parts() finds them all (see
bench.py's docstring for what a part defines).
"""
import collections
import functools
import gc
import glob
import importlib
import importlib.metadata
import json
import os
import platform
import random
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
deque = collections.deque
ERROR = 0.01


def log(*args):
    print(*args, file=sys.stderr, flush=True)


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


def bytes8_keys(start, stop):
    """keys("bytes8", start, stop), made by numpy in bulk."""
    import numpy
    i = numpy.arange(start, stop, dtype=numpy.uint64)
    data = (i * numpy.uint64(GOLDEN)).astype("<u8").tobytes()
    return [data[j:j + 8] for j in range(0, len(data), 8)]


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


def count_positive(lib, f, kind, ks):
    if lib.uses_in:
        return sum(k in f for k in ks)
    return sum(map(bool, map(lib.check_method(f, kind), ks)))


def fill(lib, f, kind, start, stop, chunk=1_000_000):
    add = lib.add_method(f, kind)
    make = KINDS[kind]
    for lo in range(start, stop, chunk):
        deque(map(add, map(make, range(lo, min(stop, lo + chunk)))), 0)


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


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# ---------------------------------------------------------- limit kernels

def compile_cxx(out, sources, *options):
    """Compile the C++ sources (paths) into out with xxHash's flags, -O3
    and options: out, or None and the reason it could not be built."""
    cxx = os.environ.get("CXX", "c++")
    try:
        flags = subprocess.run(["pkg-config", "--cflags", "libxxhash"],
                               capture_output=True, text=True).stdout.split()
    except OSError:
        flags = []
    cmd = [cxx, *flags, "-std=c++17", "-O3", *options, "-o", out, *sources]
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    except OSError as e:
        return None, f"{cxx}: {e}"
    if proc.returncode != 0:
        return None, (proc.stderr.strip().splitlines() or ["failed"])[-1]
    return out, None


def build_kernels(out=".kernels", *options):
    """bench/kernels.cpp with the core compiled in, as the module is built
    (-O3, and options: -pthread for the threaded kernel); the path of the
    program, or None and the reason it could not be built."""
    return compile_cxx(os.path.join(HERE, out),
                       [os.path.join(HERE, "kernels.cpp"),
                        os.path.join(os.path.dirname(HERE), "bloom.cpp")],
                       *options)


def run_kernel(program, *args):
    proc = subprocess.run([program, *map(str, args)], capture_output=True,
                          text=True, timeout=600)
    if proc.returncode != 0:
        raise RuntimeError(f"kernels {' '.join(map(str, args))}: {proc.stderr}")
    return json.loads(proc.stdout)


@functools.lru_cache(maxsize=None)
def kernels():
    """build_kernels(), once per process."""
    return build_kernels()


# ------------------------------------------------- the exact reference

def build_exact():
    """bench/exact.cpp as a shared library (-O3, -pthread): its path, or
    None and the reason it could not be built."""
    return compile_cxx(os.path.join(HERE, ".exact.so"),
                       [os.path.join(HERE, "exact.cpp")],
                       "-shared", "-fPIC", "-pthread")


class Exact:
    """The fused exact kernel of bench/exact.cpp over a copy of a sievrin
    filter's array, called in this process (ctypes releases the
    interpreter's lock around each call): update(values, threads) and
    check(values, threads), values an Exact.column; same_bits(f) compares
    the arrays byte for byte, answers() the last check's answers."""

    def __init__(self, path, tools, f):
        import ctypes
        self.ct = ctypes
        lib = self.lib = ctypes.CDLL(path)
        lib.exact_array.restype = ctypes.c_void_p
        lib.exact_array.argtypes = [ctypes.c_char_p, ctypes.c_longlong]
        lib.exact_free.argtypes = [ctypes.c_void_p]
        lib.exact_run.argtypes = [ctypes.c_void_p, ctypes.c_longlong,
                                  ctypes.c_int, ctypes.c_void_p,
                                  ctypes.c_void_p, ctypes.c_longlong,
                                  ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
        lib.exact_lines.restype = ctypes.c_double
        lib.exact_lines.argtypes = [ctypes.c_void_p, ctypes.c_longlong,
                                    ctypes.c_longlong, ctypes.c_int,
                                    ctypes.c_int, ctypes.c_int]
        st = tools.state(f)
        self.bits, self.bytes, self.hashes = st.bits, st.bytes, st.hashes
        self.array = lib.exact_array(st.array, st.bytes)
        if not self.array:
            raise MemoryError("exact_array")
        self.found = None

    def column(self, values):
        """(offsets address, data address, count, the objects holding
        them) for a list of str: a string array's buffers without pyarrow;
        a pyarrow string array is taken as it is."""
        import array
        if not isinstance(values, list):
            bufs = values.buffers()
            offsets = bufs[1].address + 4 * values.offset
            return offsets, bufs[2].address, len(values), values
        data = "".join(values).encode()
        offsets = array.array("i", [0])
        at = 0
        for v in values:
            at += len(v.encode()) if not v.isascii() else len(v)
            offsets.append(at)
        keep = (self.ct.create_string_buffer(data, len(data)), offsets)
        return (offsets.buffer_info()[0], self.ct.addressof(keep[0]),
                len(values), keep)

    def update(self, column, threads=1):
        offsets, data, n, _ = column
        if self.lib.exact_run(self.array, self.bits, self.hashes, offsets,
                              data, n, 1, threads, None) != 0:
            raise RuntimeError(f"exact kernel: {self.hashes} probes, not 7")

    def check(self, column, threads=1):
        offsets, data, n, _ = column
        if self.found is None or len(self.found) < n:
            self.found = self.ct.create_string_buffer(n)
        if self.lib.exact_run(self.array, self.bits, self.hashes, offsets,
                              data, n, 0, threads, self.found) != 0:
            raise RuntimeError(f"exact kernel: {self.hashes} probes, not 7")

    def answers(self, n):
        return self.found.raw[:n]

    def same_bits(self, tools, f):
        return tools.state(f).array == self.ct.string_at(self.array,
                                                         self.bytes)

    def lines(self, threads, atomic, count=2_000_000):
        """ns per line of the memory limit, on an array of the filter's
        size of its own (the ORs would change the bits): the best of two
        passes at each prefetch distance."""
        scratch = self.lib.exact_array(bytes(self.bytes), self.bytes)
        try:
            return min(self.lib.exact_lines(scratch, self.bytes, count,
                                            threads, atomic, d)
                       for d in (16, 32, 64) for _ in range(2))
        finally:
            self.lib.exact_free(scratch)

    def close(self):
        if self.array:
            self.lib.exact_free(self.array)
            self.array = None


@functools.lru_cache(maxsize=None)
def exact_library():
    """build_exact(), once per process."""
    return build_exact()


# ------------------------------------------------------- a part's record

def record_meta(quick, config, **more):
    """The meta of a part's record: the mode, the interpreter, the date and
    the part's sizes."""
    return dict(quick=quick, python=f"Python {platform.python_version()}",
                date=time.strftime("%Y-%m-%d"), config=config, **more)


def section(title, record):
    """The first lines of a part's section of results.md: its title, the run
    its figures come from, and why there are none if it was not measured
    (record["skipped"])."""
    lines = ["", f"### {title}", ""]
    if record.get("run"):
        lines += [f"From the run of {record['run']}.", ""]
    if "skipped" in record:
        lines.append(f"Not measured: {record['skipped']}.")
    return lines


def measured(record, name):
    """How a part's section opens: when, where and how long it was measured,
    and how to run it alone."""
    meta = record["meta"]
    return (f"Measured {meta['date']} on {meta['python']}"
            f"{' (quick mode: tiny sizes, figures meaningless)' if meta['quick'] else ''}, "
            f"in {meta.get('seconds', 0):.0f} s (`bash dev.sh bench --only "
            f"{name}` runs this part alone).  ")


# ---------------------------------------------------------------- figures

def fmt_time(ns):
    return f"{ns / 1e6:.1f} ms" if ns >= 1e6 else f"{ns / 1e3:.1f} µs"


def fmt_ns(ns):
    if ns is None:
        return "–"
    return f"{ns:,.0f}" if ns >= 100 else f"{ns:.1f}"


# ------------------------------------------------------------------ parts

class Context:
    """What a part's run(ctx) is given: the libraries that imported (sievrin
    first, then the peers) and the reasons of those that did not, the
    arguments (quick, budget), the id and command of this run (stamp), and
    the results being made, into which the part writes its figures."""

    def __init__(self, libs, skipped, quick, budget, stamp, results):
        self.libs, self.skipped = libs, skipped
        self.quick, self.budget = quick, budget
        self.stamp, self.results = stamp, results


def load_parts():
    """Every bench/part_*.py, in the order of their ORDER: the order of a
    run, of the sections of results.md and of the targets."""
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    parts = [importlib.import_module(os.path.basename(path)[:-3])
             for path in glob.glob(os.path.join(HERE, "part_*.py"))]
    for part in parts:
        for name in ("NAME", "ORDER", "run"):
            if not hasattr(part, name):
                raise SystemExit(f"{part.__file__} defines no {name}")
    names = [part.NAME for part in parts]
    if len(set(names)) != len(names):
        raise SystemExit(f"two parts share a NAME: {sorted(names)}")
    return sorted(parts, key=lambda part: (part.ORDER, part.NAME))


def covers(part):
    """The entries of results["parts"] that a run of `part` refreshes."""
    return getattr(part, "PARTS", (part.NAME,))
