"""Files and whole filters: operations on two whole 100,000,000-entry
filters of sievrin_tools, ns per call, contenders interleaved round by
round: union, intersection and dumps against one copy of the array into
fresh memory, save against numpy's tofile + fsync, load against numpy's
fromfile (the files in one temporary directory), loads, and pickle's dumps
and loads; the peers' own union where they have one.

The figures live in the bulk part's record, results["bulk"]["whole"], with
its sizes (part_bulk.config).
"""
import os
import pickle

import part_bulk
from common import (ERROR, Contender, deque, fmt_time, half_full,
                    interleave, keys, log, record_meta)

NAME = "files"
ORDER = 30
SUMMARY = ("sievrin_tools on whole filters: union, intersection, dumps, loads, "
           "save and load")
LIMIT = ("one copy of the array into fresh memory (bytearray), numpy's tofile "
         "+ fsync, numpy's fromfile")

COPY = "one copy of the array: bytearray(array)"
SAVE_BASE = "numpy tofile + fsync"
LOAD_BASE = "numpy fromfile"


def run(ctx):
    try:
        import sievrin_tools as tools
    except ImportError as e:
        log(f"[files] not measured: {e}")
        ctx.results.setdefault(
            "bulk", dict(skipped=f"sievrin_tools does not import: {e}"))
        return
    cfg = part_bulk.config(ctx.quick)
    bulk = ctx.results.get("bulk") or {}
    if "meta" not in bulk:
        bulk = dict(meta=record_meta(ctx.quick, cfg, libs={
            lib.name: lib.version for lib in ctx.libs}), ops=[], whole=[])
    bulk["whole"] = measure_whole(ctx.libs, tools, cfg)
    ctx.results["bulk"] = bulk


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
    log(f"[files] union, intersection and files, {entries:,} entries")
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
        log(f"[files] save and load are not compared with numpy: {e}")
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


def targets(results):
    """Each whole-filter operation against its baseline."""
    out = []
    bulk = results.get("bulk") or {}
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
    return out


def markdown(results):
    """The whole filters' table, at the end of the bulk part's section."""
    bulk = results.get("bulk") or {}
    whole = bulk.get("whole") or []
    if "skipped" in bulk or not whole:
        return []
    cfg = bulk["meta"]["config"]
    lines = []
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
        ours = ns["sievrin_tools.dumps"] + ns["sievrin_tools.loads"]
        theirs = ns["pickle.dumps"] + ns["pickle.loads"]
        lines += ["", "sievrin_tools.dumps / pickle.dumps: "
                  f"{ns['sievrin_tools.dumps'] / ns['pickle.dumps']:.2f}; "
                  "sievrin_tools.loads / pickle.loads: "
                  f"{ns['sievrin_tools.loads'] / ns['pickle.loads']:.2f}; "
                  f"both together: {ours / theirs:.2f}."]
    files = [f"{ours} / {base}: {ns[ours] / ns[base]:.2f}"
             for ours, base in (("sievrin_tools.save", SAVE_BASE),
                                ("sievrin_tools.load", LOAD_BASE))
             if ours in ns and base in ns]
    if files:
        lines += ["", "; ".join(files) + " (the files in one temporary "
                  "directory; save writes a temporary file, fsyncs it, "
                  "renames it over the target and fsyncs the directory)."]
    return lines
