"""Bulk calls: the operations of sievrin_tools on many keys (update,
check_many, count_present), ns per key, against the per-call loop on the
same filter and keys and against the peers' own batch operations, on a
100,000,000-entry and a 10,000-entry filter, contenders interleaved round
by round: each round runs every contender once, on the same keys.

The limit: bench/kernels.cpp, built with the core compiled in and run at
the start and at the end of this part, gives the memory limit of a bulk
call on the large filter (its probes times the rate of random cache-line
reads with prefetch on an array of that size, plus one XXH64 of a 24-byte
key), the core's batch probe from C on that filter, and bloom_add and
bloom_check from C on the small one.  The operations on whole filters are
the files part's (part_files.py), in the same record, results["bulk"].
"""
import time

from common import (ERROR, PEERS, Contender, bulk_rows, deque, fill, fmt_ns,
                    half_full, interleave, kernels, keys, log, measured,
                    record_meta, run_kernel, section)

NAME = "bulk"
ORDER = 20
SUMMARY = "the operations of sievrin_tools on many keys"
LIMIT = ("the memory limit from kernels.cpp (line x probes + hash), the core's "
         "batch probe from C (kernels.cpp bulk), and bloom_add / bloom_check "
         "from C (kernels.cpp core, inline)")

BULK_KINDS = ("str24", "bytes8")


def config(quick):
    if quick:
        return dict(large=20_000, small=1000, keys_large=2000, warm=500,
                    rounds_large=2, rounds_small=3, rounds_whole=2)
    return dict(large=100_000_000, small=10_000, keys_large=1_000_000,
                warm=200_000, rounds_large=5, rounds_small=40, rounds_whole=7)


def measure_limits(tools, sv, cfg):
    """What the hardware allows, from bench/kernels.cpp, measured in this
    run: ns per random line read with prefetch on an array of the large
    filter's size, ns per XXH64 of 24 bytes, and ns per bloom_add and
    bloom_check on the small filter (the core called from C)."""
    program, reason = kernels()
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


def run(ctx):
    old = ctx.results.get("bulk") or {}
    bulk = ctx.results["bulk"] = measure_bulk(ctx.libs, ctx.quick,
                                              old.get("whole") or [])
    bulk["run"] = ctx.stamp["id"]


def measure_bulk(libs, quick, whole):
    """The bulk operations of sievrin_tools: update, check_many and
    count_present per key on a large and a small filter; `whole` is kept as
    the record's operations on whole filters, which the files part makes."""
    try:
        import sievrin_tools as tools
    except ImportError as e:
        log(f"[bulk] not measured: {e}")
        return dict(skipped=f"sievrin_tools does not import: {e}")
    cfg = config(quick)
    sv = libs[0].mod
    peers = libs[1:]
    t_start = time.perf_counter()
    out = dict(meta=record_meta(quick, cfg,
                                libs={lib.name: lib.version for lib in libs}),
               ops=[], whole=whole)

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


# ---------------------------------------------------------------- targets

def targets(results):
    """The targets of the bulk calls and of the core from C."""
    out = []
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
    return out


# ------------------------------------------------------------ results.md

def markdown(results):
    """The section on sievrin_tools: ns per key of the bulk operations and
    the limits; the files part adds the operations on whole filters."""
    bulk = results.get("bulk")
    if not bulk:
        return []
    lines = section("Bulk operations (sievrin_tools)", bulk)
    if "skipped" in bulk:
        return lines
    cfg = bulk["meta"]["config"]
    lines += [
        measured(bulk, NAME) + "ns per key, the best of "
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
    return lines
