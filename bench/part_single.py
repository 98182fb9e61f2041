"""Single calls: add and check, one value a call, for sievrin and each peer
on the same keys, beside the floor; the false-positive rate; resident
memory; pickling.

- ns per add and per check (of present and of absent keys), for str keys of
  24 bytes and bytes keys of 8 and 256 bytes, on a small filter (10,000
  entries at 1 %) and a large one (10,000,000 entries at 1 %);
- the floor on the same key lists: the same loop calling
  frozenset().__contains__, a one-argument C method that does almost
  nothing, and an empty loop;
- the false-positive rate measured after inserting exactly `entries` keys,
  next to the target, and the false negatives (there must be none);
- resident bytes per entry of a filled large filter (in a fresh process:
  this module run as `part_single.py --rss LIB`);
- pickle dumps + loads of the large filter, next to one plain copy of a
  bytes object of the size of sievrin's bit array.

Every loop is the fastest form a user would write: collections.deque(
map(bound_method, keys), 0), or for filters queried with `in` the faster of
that over __contains__ and a plain `for key in keys: key in bloom` loop.
Each figure is the best of its rounds, every library, the floor and the
empty loop timed in turns, one run each per round, with the cyclic garbage
collector off while timing.  A peer slow enough that a measurement would
overrun --budget seconds is measured on fewer keys, and the tables say so.
Writes the chart ns_per_call.png as well.
"""
import argparse
import gc
import json
import os
import pickle
import subprocess
import sys
import time

from common import (ERROR, KINDS, PEERS, Task, add_cost, affordable,
                    check_runs, count_positive, fill, fmt_ns, fmt_time,
                    keys, load_libs, log, round_robin, rss_bytes, run_empty,
                    run_map, time_once)

NAME = "single"
ORDER = 10
PARTS = ("speed", "fpr", "memory", "pickle")
SUMMARY = "add and check one value a call, the false-positive rate, memory, pickle"
LIMIT = ("the floor: the same loop calling frozenset().__contains__ on the "
         "same keys (the core's bloom_add and bloom_check from C, kernels.cpp "
         "core and inline, are measured by the bulk part)")


def config(quick):
    if quick:
        return dict(small=1000, large=20_000, timed_large=5000, fpr_queries=20_000,
                    repeats_small=3, repeats_large=2, pickle_repeats=2,
                    copy_repeats=3)
    return dict(small=10_000, large=10_000_000, timed_large=1_000_000,
                fpr_queries=1_000_000, repeats_small=40, repeats_large=5,
                pickle_repeats=5, copy_repeats=20)


def fresh(quick):
    """This part's entries in a new results.json."""
    return dict(meta=dict(config=config(quick)), floors=[], speed=[], fpr=[],
                memory=[], pickle=[], copy=None)


def run(ctx):
    cfg, results = config(ctx.quick), ctx.results
    for key in ("floors", "speed", "fpr", "memory", "pickle"):
        results[key] = []
    results["copy"] = None
    results["meta"]["config"] = cfg
    filled = measure_speed(ctx.libs, cfg, ctx.budget, results)
    measure_pickle(ctx.libs, cfg, filled, results)
    measure_fpr(ctx.libs, cfg, ctx.budget, filled, results)
    filled.clear()
    measure_memory(ctx.libs, cfg, ctx.budget, ctx.quick, results)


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


# ---------------------------------------------------------------- targets

def targets(results):
    """The targets of single calls, with the ratio measured in this run."""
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
    return out


# ------------------------------------------------------------ results.md

def markdown(results):
    """The sections on single calls: ns per call, false-positive rates,
    memory and pickling."""
    meta = results["meta"]
    libs = [l["name"] for l in results["libs"] if l["status"] == "ok"]
    peers = [p for p in libs if p != "sievrin"]
    lines = ["", "### ns per call", "",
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
    return lines


def draw(results, out):
    """The chart of single calls, ns_per_call.png in out."""
    path = os.path.join(out, "ns_per_call.png")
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


if __name__ == "__main__":
    # The memory of one library's filled filter, measured in a fresh
    # interpreter that measure_memory starts.
    p = argparse.ArgumentParser()
    p.add_argument("--rss", required=True)
    p.add_argument("--budget", type=float, required=True)
    p.add_argument("--quick", action="store_true")
    args = p.parse_args()
    rss_worker(args.rss, args.quick, args.budget)
