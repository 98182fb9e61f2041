"""Sharded filters: sievrin_tools.ShardedBloom past one Bloom's 2^31 bits.
ShardedBloom(2,000,000,000, 0.01) filled for real with as many keys (keys
made by numpy, 10,000,000 at a time), its size in memory and its
false-positive rate on 1,000,000 absent keys; then update, check_many and
add / check per call on it against one Bloom of 200,000,000 entries (half
its bits set) and against a sharded filter of that Bloom's entries, which
takes its memory, contenders interleaved round by round on the same keys.
"""
import time

from common import (ERROR, Contender, bytes8_keys, deque, fmt_ns, half_full,
                    log, measured, record_meta, rss_bytes, section,
                    time_call)

NAME = "sharded"
ORDER = 40
SUMMARY = "ShardedBloom"
LIMIT = ("one Bloom of 200,000,000 entries, and a sharded filter of its "
         "entries (the same memory)")


def config(quick):
    if quick:
        return dict(entries=30_000, shards=3, bloom_entries=3000, keys=2000,
                    absent=5000, rounds=2, chunk=10_000)
    return dict(entries=2_000_000_000, shards=None, bloom_entries=200_000_000,
                keys=1_000_000, absent=1_000_000, rounds=5, chunk=10_000_000)


def run(ctx):
    sharded = ctx.results["sharded"] = measure_sharded(ctx.libs, ctx.quick)
    sharded["run"] = ctx.stamp["id"]


def measure_sharded(libs, quick):
    try:
        import numpy  # noqa: F401 - the keys are made with it
        import sievrin_tools as tools
    except ImportError as e:
        log(f"[sharded] not measured: {e}")
        return dict(skipped=str(e))
    cfg = config(quick)
    sv = libs[0].mod
    t_start = time.perf_counter()
    n = cfg["entries"]
    rss0 = rss_bytes()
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
    rss = rss_bytes() - rss0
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
    return dict(meta=record_meta(quick, cfg, seconds=round(
                    time.perf_counter() - t_start, 1)),
                entries=n, error=ERROR, shards=shards, share=share, bits=bits,
                array_bytes=array_bytes, resident=rss,
                fill_ns=fill_s * 1e9 / n, absent=cfg["absent"],
                false_positives=positives, false_negatives=misses, ops=ops)


def markdown(results):
    sh = results.get("sharded")
    if not sh:
        return []
    lines = section("Sharded filters (sievrin_tools.ShardedBloom)", sh)
    if "skipped" in sh:
        return lines
    cfg = sh["meta"]["config"]
    lines += [
        measured(sh, NAME)
        + f"`ShardedBloom({sh['entries']:,}, {sh['error']:g})`: "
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


def targets(results):
    sh = results.get("sharded")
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
    return out
