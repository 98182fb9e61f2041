"""The benchmark's threads part: the bulk calls of sievrin_tools over a
Python list on several threads (threads=None) against today's one thread,
beside the memory limits measured in the same run by bench/kernels.cpp: the
one-thread limit (random cache-line reads with prefetch, times the probes,
plus one XXH64) and the same kernel on T threads over one shared array,
the best of T = 2, 4, 8; and the fused exact kernel of bench/exact.cpp
(common.Exact) over the same keys on 1 and 8 threads, interleaved with the
calls and checked to set the same bits byte for byte.  With --baseline,
also an interleaved A/B of the
single add and check of this build against another build of sievrin.

    python bench/part_threads.py [--quick] [--baseline DIR] [--out DIR]

DIR of --baseline holds another build's sievrin extension module (the
folder a `pip install --target DIR` of that revision made).
"""
import argparse
import collections
import glob
import importlib.machinery
import importlib.util
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ERROR = 0.01
THREAD_COUNTS = (2, 4, 8)


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def config(quick):
    if quick:
        return dict(large=1_000_000, small=10_000, keys=20_000, rounds=2,
                    single_keys=20_000)
    return dict(large=100_000_000, small=10_000, keys=1_000_000, rounds=5,
                single_keys=1_000_000)


# --- the kernels --------------------------------------------------------------

def build_kernels():
    """bench/kernels.cpp with the core and its threaded kernel."""
    from common import build_kernels
    return build_kernels(".kernels-threads", "-pthread")


def measure_limits(program, nbytes, hashes):
    """The one-thread limit and the many-thread one, in ns per key: hashes
    lines (each at the kernel's rate) plus one XXH64, the hash shared out
    among the threads as the lines are."""
    from common import run_kernel
    one = run_kernel(program, "line", nbytes)
    hashed = run_kernel(program, "hash")["ns_per_hash"]
    per_t = {}
    for t in THREAD_COUNTS:
        per_t[t] = run_kernel(program, "lines", nbytes, t)
        log(f"[threads] {t} threads: {per_t[t]['ns_per_line']:.2f} ns a line")
    best_t = min(per_t, key=lambda t: per_t[t]["ns_per_line"])
    return dict(
        ns_per_line=one["ns_per_line"], ns_per_hash=hashed,
        one_thread_ns=hashes * one["ns_per_line"] + hashed,
        lines_by_threads={t: r["ns_per_line"] for t, r in per_t.items()},
        best_threads=best_t,
        many_threads_ns=hashes * per_t[best_t]["ns_per_line"] + hashed / best_t)


# --- the list path ------------------------------------------------------------

def str24(start, stop):
    return [f"key-{i:020d}" for i in range(start, stop)]


def half_full(sievrin, tools, entries):
    """A filter of `entries` whose array is random bytes (half its bits set,
    as one filled to its entries)."""
    b = sievrin.Bloom(entries, ERROR)
    st = tools.state(b)
    b._populate(st.entries, st.error, st.bits, st.bytes, st.hashes, st.bpe,
                os.urandom(st.bytes), st.ready)
    return b


def timed(fn, *args, **kwargs):
    t0 = time.perf_counter()
    fn(*args, **kwargs)
    return time.perf_counter() - t0


CONTENDERS = {"one": 1, "none": None, "eight": 8}
# The fused exact kernel of bench/exact.cpp over the same keys as a string
# array's buffers, on 1 and 8 threads (count_present set against its check).
EXACT = {"exact": 1, "exact8": 8}


def exact_kernel(tools, b):
    """common.Exact over a copy of b's array, or None and the reason."""
    sys.path.insert(0, HERE)
    from common import Exact, exact_library
    path, reason = exact_library()
    if path is None:
        return None, reason
    return Exact(path, tools, b), None


def measure_lists(sievrin, tools, entries, cfg):
    """ns per key of update, check_many and count_present on 1 thread, with
    threads=None and with threads=8, and of the exact kernel on 1 and 8
    threads, the contenders interleaved in every round (in turn first) on
    keys of their own (new keys every round for update, then checked)."""
    b = half_full(sievrin, tools, entries)
    exact, reason = exact_kernel(tools, b)
    if exact is None:
        log(f"[threads] exact kernel not built: {reason}")
    n = cfg["keys"]
    names = list(CONTENDERS) + (list(EXACT) if exact else [])
    best = collections.defaultdict(lambda: float("inf"))
    for r in range(cfg["rounds"]):
        order = names[r % len(names):] + names[:r % len(names)]
        for c, which in enumerate(order):
            start = (len(names) * r + names.index(which)) * n
            ks = str24(start, start + n)
            if which in EXACT:
                col = exact.column(ks)
                for name in ("update", "check_many", "count_present"):
                    run = exact.update if name == "update" else exact.check
                    t = timed(run, col, EXACT[which])
                    best[(name, which)] = min(best[(name, which)],
                                              t / n * 1e9)
                continue
            for name in ("update", "check_many", "count_present"):
                t = timed(getattr(tools, name), b, ks,
                          threads=CONTENDERS[which])
                best[(name, which)] = min(best[(name, which)], t / n * 1e9)
    out = {f"{name}_{which}": ns for (name, which), ns in best.items()}
    if exact:
        exact.close()
        out["exact_same"] = same_as_exact(sievrin, tools, entries, n)
    return out


def same_as_exact(sievrin, tools, entries, n):
    """Whether the exact kernel sets the bits the module's update sets
    (on 8 threads and on one) and answers as check_many does, on copies of
    one half-full filter: byte for byte."""
    b = half_full(sievrin, tools, entries)
    exact, _ = exact_kernel(tools, b)
    try:
        ks = str24(0, n)
        col = exact.column(ks)
        tools.update(b, ks[: n // 2], threads=8)
        tools.update(b, ks[n // 2:], threads=1)
        exact.update(col, 8)
        if not exact.same_bits(tools, b):
            return False
        probe = str24(n, 2 * n)[: n // 2] + ks[: n // 2]
        exact.check(exact.column(probe), 1)
        return (bytes(tools.check_many(b, probe, threads=8))
                == exact.answers(len(probe)))
    finally:
        exact.close()


# --- single add and check, A/B against another build ----------------------------

def load_build(path, name="sievrin"):
    """The extension module `name` from the folder `path`, loaded beside
    the one already imported (each file is a module of its own)."""
    found = glob.glob(os.path.join(path, name + ".*.so")) or \
        glob.glob(os.path.join(path, name + ".so"))
    if not found:
        raise FileNotFoundError(f"no {name} extension in {path}")
    saved = sys.modules.pop(name, None)
    try:
        loader = importlib.machinery.ExtensionFileLoader(name, found[0])
        found_spec = importlib.util.spec_from_file_location(name, found[0],
                                                      loader=loader)
        module = importlib.util.module_from_spec(found_spec)
        loader.exec_module(module)
    finally:
        if saved is not None:
            sys.modules[name] = saved
    return module


def measure_single(current, baseline, cfg):
    """ns per add and per check from Python (deque(map(f.add, keys), 0)) of
    this build and the baseline, interleaved round by round, on the small
    and the large filter; the best round of each."""
    out = {}
    for size in ("small", "large"):
        entries = cfg[size]
        filters = {"current": current.Bloom(entries, ERROR),
                   "baseline": baseline.Bloom(entries, ERROR)}
        n = cfg["single_keys"]
        best = collections.defaultdict(lambda: float("inf"))
        for r in range(2 * cfg["rounds"] + 1):
            order = ("current", "baseline") if r % 2 else ("baseline",
                                                           "current")
            for which in order:
                f = filters[which]
                ks = str24((4 * r + (which == "current")) * n,
                           (4 * r + 1 + (which == "current")) * n)
                t = timed(collections.deque, map(f.add, ks), 0)
                best[(which, "add")] = min(best[(which, "add")], t / n * 1e9)
                t = timed(collections.deque, map(f.check, ks), 0)
                best[(which, "check")] = min(best[(which, "check")],
                                             t / n * 1e9)
        out[size] = {f"{w}_{c}": ns for (w, c), ns in best.items()}
    return out


# --- the part ------------------------------------------------------------------

def measure(quick=False, baseline=None):
    import sievrin
    import sievrin_tools as tools
    cfg = config(quick)
    started = time.time()
    res = dict(python=sys.version.split()[0], cpus=os.cpu_count(),
               load=round(os.getloadavg()[0], 1),
               entries=cfg["large"], keys=cfg["keys"], rounds=cfg["rounds"])
    large = tools.state(sievrin.Bloom(cfg["large"], ERROR))
    program, reason = build_kernels()
    if program is None:
        log(f"[threads] limits not measured: {reason}")
        res["limits"] = dict(skipped=str(reason))
    else:
        res["limits"] = measure_limits(program, large.bytes, large.hashes)
    res["large"] = measure_lists(sievrin, tools, cfg["large"], cfg)
    res["small"] = measure_lists(sievrin, tools, cfg["small"], cfg)
    if baseline:
        res["single"] = measure_single(sievrin, load_build(baseline), cfg)
    res["seconds"] = round(time.time() - started, 1)
    return res


def fmt(ns):
    return f"{ns:,.1f}" if ns < 1000 else f"{ns:,.0f}"


def table(res):
    lim = res["limits"]
    lines = ["### Bulk calls on threads (sievrin_tools, threads=None)", ""]
    lines.append(
        f"Python {res['python']}, {res['cpus']} CPUs, in {res['seconds']} s "
        f"(`python bench/part_threads.py`), load average "
        f"{res.get('load', '?')} at the start.  ns per key over a list of "
        f"{res['keys']:,} str24 keys, the best of {res['rounds']} rounds, "
        f"one thread (`threads=1`, the path of a call without threads), "
        f"`threads=None` (which counts the idle processors of the process's "
        f"affinity mask) "
        f"and `threads=8` interleaved in every round (new keys every round, "
        f"added by update and then checked); the filters' arrays hold "
        f"random bytes (half the bits set).")
    lines.append("")
    if "skipped" not in lim:
        by_t = ", ".join(f"{t} threads {ns:.2f}"
                         for t, ns in sorted(lim["lines_by_threads"].items()))
        lines.append(
            f"Limits measured in the same run by `bench/kernels.cpp` on the "
            f"{res['entries']:,}-entry filter's array: one thread "
            f"{lim['ns_per_line']:.2f} ns a random line with prefetch, times "
            f"7 probes, plus XXH64 of 24 bytes {lim['ns_per_hash']:.2f} ns: "
            f"**{lim['one_thread_ns']:.1f} ns per key**; the same kernel on T "
            f"threads at once over the one array, ns a line of all together: "
            f"{by_t}; the best, {lim['best_threads']} threads, gives "
            f"**{lim['many_threads_ns']:.1f} ns per key**.")
        lines.append("")
    exact = "update_exact" in res["large"]
    if exact:
        same = all(res[size].get("exact_same") for size in ("large", "small"))
        lines.append(
            "Against the fused exact kernel (`bench/exact.cpp`, in the same "
            "process, interleaved with the calls): the same bits over the "
            "same keys as a string array's buffers, value j + 16 hashed "
            "while value j is tested, 7 probes unrolled; on 8 threads with an "
            "atomic OR.  It sets the module's bits and gives its answers, "
            "byte for byte: " + ("yes" if same else "**NO**") + ".")
        lines.append("")
    lines.append("| filter | call | one thread | threads=None | speed-up "
                 "| threads=8 | speed-up |"
                 + (" one thread / limit | None / many-thread limit |"
                    if "skipped" not in lim else "")
                 + (" exact | one / exact | exact, 8 threads | 8 / exact 8 |"
                    if exact else ""))
    lines.append("|---|---|---:|---:|---:|---:|---:|"
                 + ("---:|---:|" if "skipped" not in lim else "")
                 + ("---:|---:|---:|---:|" if exact else ""))
    for size, label in (("large", f"large ({res['entries']:,})"),
                        ("small", "small (10,000)")):
        for name in ("update", "check_many", "count_present"):
            one = res[size][f"{name}_one"]
            many = res[size][f"{name}_none"]
            eight = res[size][f"{name}_eight"]
            row = (f"| {label} | {name} | {fmt(one)} | {fmt(many)} | "
                   f"{one / many:.2f}x | {fmt(eight)} | {one / eight:.2f}x |")
            if "skipped" not in lim:
                if size == "large":
                    row += (f" {one / lim['one_thread_ns']:.2f} | "
                            f"{many / lim['many_threads_ns']:.2f} |")
                else:
                    row += " – | – |"
            if exact:
                e, e8 = res[size][f"{name}_exact"], res[size][f"{name}_exact8"]
                row += (f" {fmt(e)} | {one / e:.2f}x | {fmt(e8)} | "
                        f"{eight / e8:.2f}x |")
            lines.append(row)
    if "single" in res:
        lines.append("")
        lines.append("Single calls from Python, ns per call "
                     "(`deque(map(f.add, keys), 0)`), this build against the "
                     "baseline build, interleaved round by round:")
        lines.append("")
        lines.append("| filter | call | baseline | this build | ratio |")
        lines.append("|---|---|---:|---:|---:|")
        for size, row in res["single"].items():
            for call in ("add", "check"):
                b, c = row[f"baseline_{call}"], row[f"current_{call}"]
                lines.append(f"| {size} | {call} | {fmt(b)} | {fmt(c)} | "
                             f"{c / b:.3f} |")
    return "\n".join(lines) + "\n"


# --- in bench/bench.py's registry ------------------------------------------------

NAME = "threads"
ORDER = 45
SUMMARY = "the bulk calls on several threads (threads=None) against one and the exact kernel"
LIMIT = ("the one-thread and the many-thread memory limits from kernels.cpp "
         "(line and lines)")


def run(ctx):
    res = ctx.results["threads"] = measure(ctx.quick)
    res["run"] = ctx.stamp["id"]


def markdown(results):
    res = results.get("threads")
    if not res or "limits" not in res:
        return []
    return [""] + table(res).rstrip("\n").splitlines()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--baseline", help="folder of another sievrin build")
    ap.add_argument("--out", default=os.path.join(HERE, "results"))
    args = ap.parse_args(argv)
    res = measure(args.quick, args.baseline)
    text = table(res)
    if not args.quick:
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "threads.json"), "w") as f:
            json.dump(res, f, indent=1)
        with open(os.path.join(args.out, "threads.md"), "w") as f:
            f.write(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
