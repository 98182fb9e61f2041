"""Arrow input: sievrin_tools' update, check_many and count_present over a
pyarrow string column against the same calls over a Python list of the same
str24 keys, one thread each (threads=1), ns per key, on a 100,000,000-entry
filter (half its bits set) and on a 10,000-entry one (compute-bound),
contenders interleaved round by round on the same keys.

The limit: bench/kernels.cpp, built with the core compiled in and run at the
start and at the end of this part (the better of the two kept), gives the
one-thread memory limit of a bulk call on the large filter: its probes times
the rate of random cache-line reads with prefetch on an array of that size,
plus one XXH64 of a 24-byte key.
"""
import time

from common import (ERROR, Contender, bulk_rows, fmt_ns, half_full,
                    interleave, kernels, keys, log, measured, record_meta,
                    run_kernel, section)

NAME = "arrow"
ORDER = 50
SUMMARY = "the bulk calls over an Arrow column, against a list"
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
    out = dict(meta=record_meta(quick, cfg, pyarrow=pa.__version__), ops=[])
    first = one_thread_limit(tools, sv, cfg["large"])
    for size in ("large", "small"):
        entries = cfg[size]
        n = cfg["keys_" + size]
        listed = keys("str24", 0, n)
        column = pa.array(listed, pa.string())
        f = half_full(sv, tools, entries)
        for call in CALLS:
            log(f"[arrow {size}] {call}")
            fn = getattr(tools, call)
            one = lambda b, ks, fn=fn: fn(b, ks, threads=1)   # noqa: E731
            contenders = [Contender("arrow", "sievrin", one, lambda: f),
                          Contender("list", "sievrin", one, lambda: f)]
            sources = {"arrow": column, "list": listed}
            # Each contender gets its own source; interleave hands both the
            # same round keys, so the source is picked by the contender.
            for c in contenders:
                src = sources[c.name]
                c.fn = lambda b, ks, src=src, one=one: one(b, src)
            interleave(contenders, cfg["rounds"], lambda r: listed)
            out["ops"] += bulk_rows(contenders, op=call, size=size,
                                    entries=entries, keys=n)
        del f, column, listed
    out["limits"] = best_limit(first, one_thread_limit(tools, sv, cfg["large"]))
    for r in out["ops"]:
        log(f"  {r['size']:5s} {r['op']:13s} {r['contender']:5s} "
            f"{r['ns']:8.1f} ns/key")
    out["meta"]["seconds"] = round(time.perf_counter() - t_start, 1)
    return out


def _rows(arrow):
    return {(r["size"], r["op"], r["contender"]): r for r in arrow.get("ops", [])}


def targets(results):
    arrow = results.get("arrow") or {}
    rows = _rows(arrow)
    limits = arrow.get("limits") or {}
    found = []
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
                detail=f"{r['ns']:.1f} ns/key"))
    for call in CALLS:
        a = rows.get(("small", call, "arrow"))
        lst = rows.get(("small", call, "list"))
        if a is None or lst is None:
            continue
        found.append(dict(
            target=f"Arrow input, {a['entries']:,}-entry filter, one thread, "
                   f"{call}: at most 0.5x the list path per key",
            ratio=a["ns"] / lst["ns"], limit=0.5,
            detail=f"{a['ns']:.1f} against {lst['ns']:.1f} ns/key"))
    return found


def markdown(results):
    arrow = results.get("arrow") or {}
    lines = section("Arrow input (sievrin_tools over a pyarrow column, one "
                    "thread)", arrow)
    if "skipped" in arrow or not arrow.get("ops"):
        return lines
    limits = arrow.get("limits") or {}
    text = measured(arrow, NAME) + (
        "ns per key, the best of the rounds; the Arrow column and the list "
        "hold the same str24 keys, each call given `threads=1`; the filters' "
        "arrays hold random bytes (half the bits set).")
    if "limit_ns" in limits:
        text += (f"  One-thread memory limit on the large filter, from "
                 f"`bench/kernels.cpp` in this run: {limits['hashes']} random "
                 f"lines at {limits['ns_per_line']:.2f} ns + XXH64 at "
                 f"{limits['ns_per_hash']:.2f} ns = "
                 f"**{limits['limit_ns']:.1f} ns per key**.")
    lines += [text, "",
              "| filter | call | Arrow | list | Arrow / list | Arrow / limit |",
              "|---|---|---:|---:|---:|---:|"]
    rows = _rows(arrow)
    for size in ("large", "small"):
        for call in CALLS:
            a, lst = rows.get((size, call, "arrow")), rows.get((size, call, "list"))
            if a is None or lst is None:
                continue
            vs_limit = (f"{a['ns'] / limits['limit_ns']:.2f}x"
                        if size == "large" and "limit_ns" in limits else "–")
            lines.append(f"| {a['entries']:,} | {call} | {fmt_ns(a['ns'])} | "
                         f"{fmt_ns(lst['ns'])} | {a['ns'] / lst['ns']:.2f}x | "
                         f"{vs_limit} |")
    return lines
