"""Arrow input: sievrin_tools' update, check_many and count_present over a
pyarrow string column against the same calls over a Python list of the same
str24 keys, one thread each (threads=1), and over the column with
threads=None, ns per key, on a 100,000,000-entry filter (half its bits set)
and on a 10,000-entry one (compute-bound), contenders interleaved round by
round on the same keys.

check_many's answers in the column's own kind (a pyarrow BooleanArray, a
Polars Series, a pandas Series) against the same call answering an ArrowMask
for the same column (handed over by a plain exporter of no library), on
10,000,000 keys, each library's pair interleaved round by round with the
others: what answering in the library's kind costs a key.

The limit: bench/kernels.cpp, built with the core compiled in and run at the
start and at the end of this part (the better of the two kept), gives the
one-thread memory limit of a bulk call on the large filter: its probes times
the rate of random cache-line reads with prefetch on an array of that size,
plus one XXH64 of a 24-byte key; and the many-thread limit, the same kernel
on T threads over one shared array, the best of T = 2, 4, 8
(part_threads.measure_limits).

The reference: the fused exact kernel of bench/exact.cpp (common.Exact),
built by the benchmark and called through ctypes in this process, in turn
with the module's calls, on one thread and on 8 (atomic OR), over the
column's own buffers and a copy of the filter's array; checked to set the
same bits and give the same answers byte for byte, and the memory limit on
the same array measured beside it (random lines read or ORed, 1 and 8
threads).  Targets: one thread at most 1.15x the exact kernel, threads=8 at
most 1.25x it on 8 threads, threads=None at least 0.8x the speed of
threads=8.

The other kinds of column, on the small filter, one thread, interleaved
round by round: the str24 column against the same column named by
column= in a table of three columns, an int64 column of as many keys, and
a dictionary column of 1,000 distinct str24 values against its decoded
column.  Targets: column= at most 1.02x its column, int64 at most 1.05x
str24 per key, the dictionary column faster per key than its decoded one.
"""
import time

from common import (ERROR, Contender, Exact, bulk_rows, exact_library,
                    fmt_ns, half_full, interleave, kernels, keys, log,
                    measured, record_meta, run_kernel, section)

NAME = "arrow"
ORDER = 50
SUMMARY = "the bulk calls over an Arrow column, against a list and on threads"
LIMIT = ("the one-thread memory limit from kernels.cpp (line x probes + hash), "
         "and the list path on the same keys")

CALLS = ("update", "check_many", "count_present")


def config(quick):
    if quick:
        return dict(large=20_000, small=1000, keys_large=2000,
                    keys_small=2000, rounds=2)
    return dict(large=100_000_000, small=10_000, keys_large=10_000_000,
                keys_small=1_000_000, rounds=5)


def one_thread_limit(tools, sv, entries):
    program, reason = kernels()
    if program is None:
        log(f"[arrow] limit not measured: {reason}")
        return dict(skipped=str(reason))
    large = tools.state(sv.Bloom(entries, ERROR))
    line = run_kernel(program, "line", large.bytes)
    hashed = run_kernel(program, "hash")
    return dict(bytes=large.bytes, hashes=large.hashes,
                ns_per_line=line["ns_per_line"],
                ns_per_hash=hashed["ns_per_hash"],
                limit_ns=large.hashes * line["ns_per_line"]
                + hashed["ns_per_hash"])


def core_floor(entries):
    """What the same bits cost with nothing around them: the core's batch
    kernel from C over hashes made beforehand (kernels.cpp bulk, on an
    array of `entries` half full) plus one XXH64 of a 24-byte key, ns per
    key for each call (count_present probes as check_many does)."""
    program, reason = kernels()
    if program is None:
        return dict(skipped=str(reason))
    probed = run_kernel(program, "bulk", entries)
    hashed = run_kernel(program, "hash")["ns_per_hash"]
    return dict(update=probed["add_ns"] + hashed,
                check_many=probed["present_ns"] + hashed,
                count_present=probed["present_ns"] + hashed)


def best_limit(first, last):
    if "limit_ns" not in first:
        return last
    if "limit_ns" not in last:
        return first
    out = dict(last)
    for key in ("ns_per_line", "ns_per_hash"):
        out[key] = min(first[key], last[key])
    out["limit_ns"] = out["hashes"] * out["ns_per_line"] + out["ns_per_hash"]
    return out


def many_thread_limit(tools, sv, entries):
    try:
        import part_threads
        program, reason = part_threads.build_kernels()
        if program is None:
            return dict(skipped=str(reason))
        large = tools.state(sv.Bloom(entries, ERROR))
        return part_threads.measure_limits(program, large.bytes, large.hashes)
    except Exception as e:   # the kernel or its part missing: no limit
        log(f"[arrow] many-thread limit not measured: {e}")
        return dict(skipped=f"{type(e).__name__}: {e}")


class Plain:
    """A column handed over by no library: check_many answers it with an
    ArrowMask."""

    def __init__(self, column):
        self.column = column

    def __arrow_c_stream__(self, requested_schema=None):
        return self.column.__arrow_c_stream__(requested_schema)


def answer_columns(pa, column):
    """The same keys as each library's column (the Polars one a copy in
    its own layout, the pandas one over the pyarrow buffers)."""
    out = [("pyarrow", pa.__version__, column)]
    try:
        import polars as pl
        out.append(("polars", pl.__version__, pl.from_arrow(column)))
    except ImportError as e:
        log(f"[arrow] polars answers not measured: {e}")
    try:
        import pandas as pd
        series = pd.Series(pd.arrays.ArrowExtensionArray(column))
        if hasattr(series, "__arrow_c_stream__"):
            out.append(("pandas", pd.__version__, series))
        else:
            log("[arrow] pandas answers not measured: its Series has no "
                "__arrow_c_stream__")
    except ImportError as e:
        log(f"[arrow] pandas answers not measured: {e}")
    return out


def measure_answers(tools, sv, pa, cfg, listed, array):
    """check_many over each library's column, one thread, answered in the
    library's kind and (through Plain) as an ArrowMask, on the large and
    the small filter: rows of size, library, kind, ns."""
    libraries = answer_columns(pa, pa.chunked_array([array]))
    rows = []
    for size in ("large", "small"):
        f = half_full(sv, tools, cfg[size])
        contenders = []
        for library, version, col in libraries:
            for kind, src in (("mask", Plain(col)), ("own", col)):
                c = Contender(f"{library}-{kind}", "sievrin",
                              lambda b, ks, src=src:
                              tools.check_many(b, src, threads=1),
                              lambda: f)
                c.library, c.version, c.kind = library, version, kind
                contenders.append(c)
        log(f"[arrow {size}] check_many answers, {len(listed):,} keys")
        interleave(contenders, cfg["rounds"], lambda r: listed)
        rows += [dict(size=size, entries=cfg[size], keys=len(listed),
                      library=c.library, version=c.version, kind=c.kind,
                      ns=c.best, runs=c.runs)
                 for c in contenders]
        del f
    return rows
def exact_of(tools, f):
    """The exact kernel over a copy of f's array, or None (logged)."""
    path, reason = exact_library()
    if path is None:
        log(f"[arrow] exact kernel not built: {reason}")
        return None
    return Exact(path, tools, f)


def same_as_exact(tools, f, exact, column, call):
    """Whether the module and the exact kernel agree: the same array byte
    for byte after the updates, the same answers for a check."""
    import pyarrow as pa
    if call == "update":
        return exact.same_bits(tools, f)
    n = len(column)
    exact.check(exact.column(column), 1)
    want = exact.answers(n)
    if call == "count_present":
        return tools.count_present(f, column) == want.count(1)
    mask = pa.array(tools.check_many(f, column))
    got = pa.Array.from_buffers(pa.uint8(), n, [None, pa.py_buffer(want)])
    return mask.equals(got.cast(pa.bool_()))


def run(ctx):
    arrow = ctx.results["arrow"] = measure_arrow(ctx.libs, ctx.quick)
    arrow["run"] = ctx.stamp["id"]


def measure_arrow(libs, quick):
    try:
        import pyarrow as pa
        import sievrin_tools as tools
    except ImportError as e:
        log(f"[arrow] not measured: {e}")
        return dict(skipped=f"{e.name or e} does not import")
    cfg = config(quick)
    sv = libs[0].mod
    t_start = time.perf_counter()
    out = dict(meta=record_meta(quick, cfg, pyarrow=pa.__version__), ops=[],
               exact_same={})
    first = one_thread_limit(tools, sv, cfg["large"])
    for size in ("large", "small"):
        entries = cfg[size]
        n = cfg["keys_" + size]
        listed = keys("str24", 0, n)
        column = pa.array(listed, pa.string())
        f = half_full(sv, tools, entries)
        exact = exact_of(tools, f)
        held = exact.column(column) if exact else None
        for call in CALLS:
            log(f"[arrow {size}] {call}")
            fn = getattr(tools, call)
            contenders = [Contender(name, "sievrin", None, lambda: f)
                          for name in ("arrow", "list", "arrow-none",
                                       "arrow-8")]
            sources = {"arrow": (column, 1), "list": (listed, 1),
                       "arrow-none": (column, None), "arrow-8": (column, 8)}
            # Each contender gets its own source; interleave hands them all
            # the same round keys, so the source is picked by the contender.
            for c in contenders:
                src, threads = sources[c.name]
                c.fn = (lambda b, ks, src=src, threads=threads, fn=fn:
                        fn(b, src, threads=threads))
            if exact:
                # The exact kernel on its own copy of the array, in turn
                # with the module's calls (count_present against its check).
                run = exact.update if call == "update" else exact.check
                for name, threads in (("exact", 1), ("exact-8", 8)):
                    contenders.append(Contender(
                        name, "exact", lambda b, ks, threads=threads, run=run:
                        run(held, threads), lambda: None))
            interleave(contenders, cfg["rounds"], lambda r: listed)
            out["ops"] += bulk_rows(contenders, op=call, size=size,
                                    entries=entries, keys=n)
            if exact:
                out["exact_same"][f"{size} {call}"] = same_as_exact(
                    tools, f, exact, column, call)
        if exact and size == "large":
            out["exact_lines"] = {
                f"{t}{'-or' if atomic else ''}": exact.lines(t, atomic)
                for t in (1, 8) for atomic in (0, 1)}
        if exact:
            exact.close()
        if size == "large":
            out["answers"] = measure_answers(tools, sv, pa, cfg, listed,
                                             column)
        del f, column, listed
    out["kinds"] = measure_kinds(pa, tools, sv, cfg)
    out["limits"] = best_limit(first, one_thread_limit(tools, sv, cfg["large"]))
    out["many"] = many_thread_limit(tools, sv, cfg["large"])
    out["floor"] = {size: core_floor(cfg[size]) for size in ("large", "small")}
    for r in out["answers"]:
        log(f"  {r['size']:5s} check_many {r['library']:8s} {r['kind']:4s} "
            f"{r['ns']:8.2f} ns/key")
    for r in out["ops"]:
        log(f"  {r['size']:5s} {r['op']:13s} {r['contender']:10s} "
            f"{r['ns']:8.1f} ns/key")
    out["meta"]["seconds"] = round(time.perf_counter() - t_start, 1)
    return out


KINDS = ("str24", "table-column", "int64", "dictionary", "decoded")


def measure_kinds(pa, tools, sv, cfg):
    """ns per key of update and check_many over each kind of column (KINDS)
    on the small filter, one thread, interleaved round by round."""
    n = cfg["keys_small"]
    listed = keys("str24", 0, n)
    few = keys("str24", 0, 1000)
    strings = pa.array(listed, pa.string())
    decoded = pa.array([few[(i * 7919) % 1000] for i in range(n)],
                       pa.string())
    sources = {
        "str24": (strings, {}),
        "table-column": (pa.table({"n": pa.array(range(n), pa.int64()),
                                   "key": strings,
                                   "x": pa.array([1.5] * n)}),
                         {"column": "key"}),
        "int64": (pa.array(range(n), pa.int64()), {}),
        "dictionary": (decoded.dictionary_encode(), {}),
        "decoded": (decoded, {}),
    }
    f = half_full(sv, tools, cfg["small"])
    rows = []
    for call in ("update", "check_many"):
        log(f"[arrow kinds] {call}")
        fn = getattr(tools, call)
        contenders = []
        for name in KINDS:
            src, kw = sources[name]
            contenders.append(Contender(
                name, "sievrin", lambda b, ks, src=src, kw=kw, fn=fn:
                fn(b, src, threads=1, **kw), lambda: f))
        interleave(contenders, cfg["rounds"], lambda r: listed)
        rows += bulk_rows(contenders, op=call, entries=cfg["small"], keys=n)
    for r in rows:
        log(f"  kinds {r['op']:11s} {r['contender']:13s} {r['ns']:7.2f} ns/key")
    return dict(ops=rows, pyarrow=pa.__version__)


KIND_TARGETS = (("table-column", "str24", 1.02, "column= on a table"),
                ("int64", "str24", 1.05, "an int64 column"),
                ("dictionary", "decoded", 1.0,
                 "a dictionary column of 1,000 distinct str24"))


def kind_targets(arrow):
    rows = {(r["op"], r["contender"]): r
            for r in (arrow.get("kinds") or {}).get("ops", [])}
    found = []
    for call in ("update", "check_many"):
        for name, against, limit, what in KIND_TARGETS:
            a, b = rows.get((call, name)), rows.get((call, against))
            if a is None or b is None:
                continue
            found.append(dict(
                target=f"Arrow input, {a['entries']:,}-entry filter, one "
                       f"thread, {call}: {what} at most {limit:.2f}x "
                       f"{against} per key" + (" (faster)" if limit == 1.0
                                               else ""),
                ratio=a["ns"] / b["ns"], limit=limit,
                detail=f"{a['ns']:.1f} against {b['ns']:.1f} ns/key"))
    return found


def _rows(arrow):
    return {(r["size"], r["op"], r["contender"]): r for r in arrow.get("ops", [])}


def floor_note(arrow, size, call, against, name):
    """The core alone beside a target's figure, where it was measured."""
    floor = (arrow.get("floor") or {}).get(size) or {}
    if call not in floor:
        return ""
    return (f"; the core's batch kernel and the hash alone, from C: "
            f"{floor[call]:.1f} ns/key, {floor[call] / against:.2f}x {name}")


def answer_pairs(arrow):
    """(size, library, the ArrowMask's row, the library kind's row) for
    each pair measured."""
    rows = {(r["size"], r["library"], r["kind"]): r
            for r in arrow.get("answers") or []}
    return [(size, library, rows[(size, library, "mask")], own)
            for (size, library, kind), own in rows.items()
            if kind == "own" and (size, library, "mask") in rows]


def targets(results):
    arrow = results.get("arrow") or {}
    rows = _rows(arrow)
    limits = arrow.get("limits") or {}
    found = kind_targets(arrow)
    if "limit_ns" in limits:
        for call in ("update", "check_many"):
            r = rows.get(("large", call, "arrow"))
            if r is None:
                continue
            found.append(dict(
                target=f"Arrow input, {r['entries']:,}-entry filter, "
                       f"{r['keys']:,} str24 keys, one thread, {call}: at most "
                       f"1.1x the one-thread memory limit "
                       f"({limits['limit_ns']:.1f} ns/key, this run)",
                ratio=r["ns"] / limits["limit_ns"], limit=1.1,
                detail=f"{r['ns']:.1f} ns/key" + floor_note(
                    arrow, "large", call, limits["limit_ns"], "the limit")))
    many = arrow.get("many") or {}
    if "many_threads_ns" in many:
        for call in ("update", "check_many"):
            r = rows.get(("large", call, "arrow-none"))
            if r is None:
                continue
            found.append(dict(
                target=f"Arrow input, {r['entries']:,}-entry filter, "
                       f"threads=None, {call}: at least 0.85x the speed of the "
                       f"many-thread limit ({many['many_threads_ns']:.1f} ns/key, "
                       f"{many['best_threads']} threads, this run)",
                ratio=r["ns"] / many["many_threads_ns"], limit=1 / 0.85,
                detail=f"{r['ns']:.1f} ns/key"))
    for size, library, mask, own in answer_pairs(arrow):
        found.append(dict(
            target=f"Arrow input, {own['entries']:,}-entry filter, "
                   f"{own['keys']:,} keys, one thread, check_many answering "
                   f"a {library} column in its kind: at most 0.3 ns/key more "
                   f"than the ArrowMask",
            ratio=own["ns"] - mask["ns"], limit=0.3,
            detail=f"{own['ns']:.2f} against {mask['ns']:.2f} ns/key "
                   f"({own['ns'] - mask['ns']:+.2f})"))
    for call in ("update", "check_many"):
        a, e = rows.get(("large", call, "arrow")), rows.get(("large", call, "exact"))
        a8, e8 = (rows.get(("large", call, "arrow-8")),
                  rows.get(("large", call, "exact-8")))
        none = rows.get(("large", call, "arrow-none"))
        if a and e:
            found.append(dict(
                target=f"Arrow input, {a['entries']:,}-entry filter, "
                       f"{a['keys']:,} str24 keys, one thread, {call}: at most "
                       f"1.15x the fused exact kernel (this run)",
                ratio=a["ns"] / e["ns"], limit=1.15,
                detail=f"{a['ns']:.1f} against {e['ns']:.1f} ns/key"))
        if a8 and e8:
            found.append(dict(
                target=f"Arrow input, {a8['entries']:,}-entry filter, "
                       f"threads=8, {call}: at most 1.25x the fused exact "
                       f"kernel on 8 threads (this run)",
                ratio=a8["ns"] / e8["ns"], limit=1.25,
                detail=f"{a8['ns']:.1f} against {e8['ns']:.1f} ns/key"))
        if a8 and none:
            found.append(dict(
                target=f"Arrow input, {a8['entries']:,}-entry filter, "
                       f"threads=None, {call}: at least 0.8x the speed of "
                       f"threads=8 (this run)",
                ratio=none["ns"] / a8["ns"], limit=1 / 0.8,
                detail=f"{none['ns']:.1f} against {a8['ns']:.1f} ns/key"))
    for call in CALLS:
        a = rows.get(("small", call, "arrow"))
        lst = rows.get(("small", call, "list"))
        if a is None or lst is None:
            continue
        found.append(dict(
            target=f"Arrow input, {a['entries']:,}-entry filter, one thread, "
                   f"{call}: at most 0.5x the list path per key",
            ratio=a["ns"] / lst["ns"], limit=0.5,
            detail=f"{a['ns']:.1f} against {lst['ns']:.1f} ns/key" + floor_note(
                arrow, "small", call, lst["ns"], "the list path")))
    return found


def markdown(results):
    arrow = results.get("arrow") or {}
    lines = section("Arrow input (sievrin_tools over a pyarrow column)", arrow)
    if "skipped" in arrow or not arrow.get("ops"):
        return lines
    limits = arrow.get("limits") or {}
    text = measured(arrow, NAME) + (
        "ns per key, the best of the rounds; the Arrow column and the list "
        "hold the same str24 keys, each call given `threads=1` but the last "
        "column's (`threads=None`); the filters' "
        "arrays hold random bytes (half the bits set).")
    if "limit_ns" in limits:
        text += (f"  One-thread memory limit on the large filter, from "
                 f"`bench/kernels.cpp` in this run: {limits['hashes']} random "
                 f"lines at {limits['ns_per_line']:.2f} ns + XXH64 at "
                 f"{limits['ns_per_hash']:.2f} ns = "
                 f"**{limits['limit_ns']:.1f} ns per key**.")
    many = arrow.get("many") or {}
    if "many_threads_ns" in many:
        text += (f"  Many-thread limit, the same kernel on "
                 f"{many['best_threads']} threads (the best of 2, 4, 8): "
                 f"**{many['many_threads_ns']:.1f} ns per key**.")
    floor = arrow.get("floor") or {}
    if all("update" in (floor.get(size) or {}) for size in ("large", "small")):
        text += ("  The same bits with nothing around them, the core's batch "
                 "kernel from C over hashes made beforehand plus one XXH64, "
                 "ns per key (update, check_many): " + "; ".join(
                     f"{size} filter {floor[size]['update']:.1f}, "
                     f"{floor[size]['check_many']:.1f}"
                     for size in ("large", "small")) + ".")
    lines += [text, "",
              "| filter | call | Arrow | list | Arrow / list | Arrow / limit "
              "| Arrow, threads=None | None / many-thread limit |",
              "|---|---|---:|---:|---:|---:|---:|---:|"]
    rows = _rows(arrow)
    for size in ("large", "small"):
        for call in CALLS:
            a, lst = rows.get((size, call, "arrow")), rows.get((size, call, "list"))
            if a is None or lst is None:
                continue
            vs_limit = (f"{a['ns'] / limits['limit_ns']:.2f}x"
                        if size == "large" and "limit_ns" in limits else "–")
            none = rows.get((size, call, "arrow-none"))
            vs_many = (f"{none['ns'] / many['many_threads_ns']:.2f}x"
                       if none and size == "large" and "many_threads_ns" in many
                       else "–")
            lines.append(f"| {a['entries']:,} | {call} | {fmt_ns(a['ns'])} | "
                         f"{fmt_ns(lst['ns'])} | {a['ns'] / lst['ns']:.2f}x | "
                         f"{vs_limit} | {fmt_ns(none['ns']) if none else '–'} | "
                         f"{vs_many} |")
    pairs = answer_pairs(arrow)
    if pairs:
        lines += ["", f"check_many's answers in the column's own kind, "
                  f"{pairs[0][3]['keys']:,} str24 keys, one thread, ns per "
                  "key (best of the rounds, each library's pair interleaved): "
                  "the library's column answered in its kind, and the same "
                  "column handed over by a plain exporter, answered with an "
                  "ArrowMask.", "",
                  "| filter | column | its kind | ArrowMask | difference |",
                  "|---|---|---:|---:|---:|"]
        for size, library, mask, own in pairs:
            lines.append(f"| {own['entries']:,} | {library} "
                         f"{own.get('version', '')} | "
                         f"{own['ns']:.2f} | {mask['ns']:.2f} | "
                         f"{own['ns'] - mask['ns']:+.2f} |")
    exact_rows = [(size, call) for size in ("large", "small") for call in CALLS
                  if (size, call, "exact") in rows]
    if exact_rows:
        lanes = arrow.get("exact_lines") or {}
        same = arrow.get("exact_same") or {}
        text = ("Against the fused exact kernel (`bench/exact.cpp`, built by "
                "the benchmark and called in the same process, in turn with "
                "the module's calls): the least code that sets the same bits, "
                "value j + 16 hashed while value j is tested, its 7 probes "
                "unrolled, on its own copy of the array; on 8 threads each "
                "takes pieces of 4,096 values and sets bits with an atomic "
                "OR.  count_present is set against its check.  The same bits "
                "and answers as the module's, byte for byte: "
                + ("yes" if same and all(same.values()) else
                   "NO: " + ", ".join(k for k, v in same.items() if not v))
                + ".")
        if lanes:
            text += ("  The memory limit on this array in the same run, ns a "
                     "random line with prefetch: one thread "
                     f"{lanes['1']:.2f} (read), {lanes['1-or']:.2f} (OR); "
                     f"8 threads {lanes['8']:.2f} (read), {lanes['8-or']:.2f} "
                     "(atomic OR); times 7 probes in the table.")
        lines += ["", text, "",
                  "| filter | call | Arrow | exact | Arrow / exact | "
                  "threads=8 | exact, 8 threads | 8 / exact 8 | threads=None "
                  "| speed None / 8 | one thread / 7 lines | 8 / 7 lines |",
                  "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for size, call in exact_rows:
            a, e = rows[(size, call, "arrow")], rows[(size, call, "exact")]
            a8 = rows.get((size, call, "arrow-8"))
            e8 = rows.get((size, call, "exact-8"))
            none = rows.get((size, call, "arrow-none"))
            one_lim = eight_lim = "–"
            if size == "large" and lanes:
                writes = call == "update"
                one_lim = f"{a['ns'] / (7 * lanes['1-or' if writes else '1']):.2f}x"
                if a8:
                    eight_lim = (f"{a8['ns'] / (7 * lanes['8-or' if writes else '8']):.2f}x")
            cells = [f"{a['entries']:,}", call, fmt_ns(a["ns"]),
                     fmt_ns(e["ns"]), f"{a['ns'] / e['ns']:.2f}x"]
            cells += ([fmt_ns(a8["ns"]), fmt_ns(e8["ns"]),
                       f"{a8['ns'] / e8['ns']:.2f}x"] if a8 and e8
                      else ["–"] * 3)
            cells += ([fmt_ns(none["ns"]), f"{a8['ns'] / none['ns']:.2f}x"]
                      if a8 and none else ["–"] * 2)
            cells += [one_lim, eight_lim]
            lines.append("| " + " | ".join(cells) + " |")
    kinds = {(r["op"], r["contender"]): r
             for r in (arrow.get("kinds") or {}).get("ops", [])}
    if kinds:
        lines += ["", "The other kinds of column (one thread, the small "
                  "filter, interleaved): ns per key.", "",
                  "| call | " + " | ".join(KINDS) + " |",
                  "|---|" + "---:|" * len(KINDS)]
        for call in ("update", "check_many"):
            lines.append(f"| {call} | " + " | ".join(
                fmt_ns(kinds[(call, k)]["ns"]) if (call, k) in kinds else "–"
                for k in KINDS) + " |")
    return lines
