#!/usr/bin/env python3
"""Side-by-side benchmark of sievrin and the Python Bloom filters people use.

In one run, on the same keys, for sievrin and for each peer that imports
here (rbloom, pybloomfiltermmap3, fastbloom-rs, pyprobables, pybloom-live),
every part of the benchmark.  A part is one module beside this runner:

  part_single.py   add and check, one value a call, against the floor; the
                   false-positive rate, memory, pickling; the chart
  part_bulk.py     sievrin_tools' calls on many keys, against the loop and
                   the memory limit of kernels.cpp
  part_files.py    sievrin_tools on whole filters: union, intersection,
                   dumps, loads, save, load, against one copy of the array
  part_sharded.py  ShardedBloom, against one Bloom

common.py holds what the parts share (keys, libraries, timing and
interleaving, the limit kernels), render.py writes results.md from
results.json.  Each module's docstring says what it measures and how.

Writes results.md, results.json and ns_per_call.png into --out (default
bench/results).  --quick runs tiny sizes in seconds, into
bench/results-quick: the test suite uses it to keep the benchmark working;
its figures mean nothing.  --only PART[,PART...] runs those parts alone and
merges them into the results.json in --out, keeping the other parts'
figures; every part and every target records the run it comes from.

Adding a part: write bench/part_<name>.py; this runner finds it by its
file name, and nothing else needs to change.  It defines

  NAME        its name for --only
  ORDER       its place in a run, in results.md and in the targets (the
              parts above use 10, 20, 30, 40)
  SUMMARY     one line for --help
  LIMIT       what its figures are measured against (which limit kernel
              or baseline)
  PARTS       optional: the entries of results["parts"] that its run
              refreshes, (NAME,) if it does not say
  run(ctx)    measures and writes its figures into ctx.results (a
              common.Context: libs, skipped, quick, budget, stamp, results),
              under a key of its own, with "run": ctx.stamp["id"] in it
  markdown(results)  optional: its section of results.md, a list of lines
              beginning with ""
  targets(results)   optional: its targets, dicts of target, ratio, limit
              (met when ratio <= limit), detail (optional), and part (the
              entry of results["parts"] it comes from, PARTS[0] if absent)
  draw(results, out) optional: its charts, written into the directory out
  fresh(quick)       optional: its entries in a new results.json ("meta"
              is merged into the run's meta)
"""
import argparse
import json
import os
import platform
import sys
import time

import render
from common import HERE, LIBS, Context, covers, load_libs, load_parts, log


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


def fresh_results(args, parts, libs, skipped, command):
    """A results.json with no figures yet, each part's entries in place."""
    results = dict(meta=dict(quick=args.quick,
                             python=f"Python {platform.python_version()}",
                             machine=machine(), date=time.strftime("%Y-%m-%d")),
                   libs=[dict(name=l.name, version=l.version, status="ok",
                              note=l.note()) for l in libs] +
                        [dict(name=n, status="skipped", reason=r)
                         for n, r in skipped.items()])
    for part in parts:
        entries = dict(part.fresh(args.quick)) if hasattr(part, "fresh") else {}
        results["meta"].update(entries.pop("meta", {}))
        results.update(entries)
    results["meta"].update(budget=args.budget, command=command)
    results.update(runs=[], parts={})
    return results


def main(argv=None):
    parts = load_parts()
    names = [part.NAME for part in parts]
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true",
                   help="tiny sizes, seconds: checks that the benchmark runs")
    p.add_argument("--out", help="directory for results.md, results.json and "
                   "ns_per_call.png (bench/results, or bench/results-quick "
                   "with --quick)")
    p.add_argument("--libs", default=",".join(c.name for c in LIBS),
                   help="comma-separated libraries to measure")
    p.add_argument("--budget", type=float, default=120.0,
                   help="seconds that one measurement of one library may take")
    p.add_argument("--install-log", help="file of 'package<TAB>reason' lines "
                   "for peers that failed to install")
    p.add_argument("--only", metavar="PART[,PART...]",
                   help="measure only these parts ("
                   + "; ".join(f"{part.NAME}: {getattr(part, 'SUMMARY', '')}"
                               for part in parts)
                   + ") and merge them into the results.json in --out, "
                   "keeping its other figures")
    p.add_argument("--render", action="store_true",
                   help="only write results.md and the chart again from the "
                   "results.json in --out")
    args = p.parse_args(argv)
    if args.out is None:
        args.out = os.path.join(HERE, "results-quick" if args.quick else "results")
    if args.render:
        with open(os.path.join(args.out, "results.json")) as f:
            results = json.load(f)
        results["targets"] = render.targets(results, parts)
        render.write(results, args.out, parts, draw=parts)
        return 0
    chosen = parts
    if args.only:
        only = args.only.split(",")
        unknown = [name for name in only if name not in names]
        if unknown:
            p.error(f"--only: no part {', '.join(unknown)} "
                    f"(the parts: {', '.join(names)})")
        chosen = [part for part in parts if part.NAME in only]

    command = ("bash dev.sh bench" + (" --quick" if args.quick else "")
               + (f" --only {args.only}" if args.only else ""))
    stamp = dict(id=time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()),
                 command=command, python=f"Python {platform.python_version()}")
    libs, skipped = load_libs(args.libs.split(","), args.install_log)
    if not libs or libs[0].name != "sievrin":
        sys.exit("sievrin does not import: install it first (bash dev.sh bench)")
    path = os.path.join(args.out, "results.json")
    if args.only and os.path.exists(path):
        with open(path) as f:
            results = json.load(f)
        # A results.json written before runs were recorded: its other
        # parts come from the run its meta describes.
        if "parts" not in results:
            old = dict(id=results["meta"].get("date", "an earlier run"),
                       command=results["meta"].get("command", "bash dev.sh bench"),
                       python=results["meta"].get("python", ""))
            results["runs"] = [old]
            results["parts"] = {key: old["id"] for part in parts
                                for key in covers(part)}
    else:
        results = fresh_results(args, parts, libs, skipped, command)

    ctx = Context(libs, skipped, args.quick, args.budget, stamp, results)
    t0 = time.perf_counter()
    for part in chosen:
        part.run(ctx)
        for key in covers(part):
            results["parts"][key] = stamp["id"]
    results["runs"] = [r for r in results.get("runs", [])
                       if r["id"] in results["parts"].values()
                       and r["id"] != stamp["id"]] + [stamp]
    results["targets"] = render.targets(results, parts)
    if not args.only:
        results["meta"]["seconds"] = round(time.perf_counter() - t0, 1)
    render.write(results, args.out, parts, draw=chosen)
    if args.only:
        log(f"{args.only} part done; results in {args.out}")
    else:
        log(f"done in {results['meta']['seconds']} s; results in {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
