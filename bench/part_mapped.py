"""Mapped filters (sievrin_tools.open_mapped) against loaded ones.

Per-call check (a loop of f.check) and bulk check_many on a mapped
120 MB filter, warm, against the same calls on the same filter loaded
(sievrin_tools.load), contenders interleaved round by round on the same
keys; the mapping as it opens by default and with populate=True.  Then opening a large sharded file: unverified (O(1):
the headers only), verified (one pass hashing the mapped pages), against
one sequential read of the file (through one reused 1 MiB buffer),
with the file in the page cache; and sievrin_tools.load of it.

In a run of the benchmark: bash dev.sh bench --only mapped.  On its own,
printing its section: python bench/part_mapped.py [--quick] [--big-mb N].
"""
import argparse
import json
import os
import sys
import tempfile
import time

if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import (ERROR, half_full, log, measured, record_meta, section,
                    time_call)

NAME = "mapped"
ORDER = 60
SUMMARY = ("read-only mapped filters: check and check_many against the loaded "
           "filter, and opening a large file")
LIMIT = ("the same calls on the loaded filter; one sequential read of the file "
         "(os.readv into one buffer)")


def config(quick):
    if quick:
        return dict(entries=200_000, keys=20_000, rounds=3, big_mb=16,
                    open_rounds=3)
    # 100,000,000 entries at 1 %: 958,505,838 bits, a 120 MB array.
    return dict(entries=100_000_000, keys=1_000_000, rounds=7, big_mb=2400,
                open_rounds=5)


def check_loop(f, ks):
    check = f.check
    for k in ks:
        check(k)


def keys_of_round(r, n):
    return [f"key-{r}-{i}" for i in range(n)]


def measure_calls(sievrin, tools, cfg, tmp):
    """Best ns per key of each contender, interleaved round by round."""
    path = os.path.join(tmp, "filter.sievrin")
    tools.save(half_full(sievrin, tools, cfg["entries"]), path)
    size = os.path.getsize(path)
    loaded = tools.load(path)
    mapped = tools.open_mapped(path)
    populated = tools.open_mapped(path, populate=True)
    filters = {"loaded": loaded, "mapped": mapped, "mapped, populate=True": populated}
    for f in filters.values():               # warm: every page touched once
        tools.fill_ratio(f)
    ops = {
        "check, one call a key": check_loop,
        "check_many": tools.check_many,
    }
    rows = []
    for op, fn in ops.items():
        best = {name: float("inf") for name in filters}
        n = cfg["keys"] // (10 if op.startswith("check,") else 1)
        for r in range(cfg["rounds"]):
            ks = keys_of_round(r, n)
            for name, f in filters.items():
                best[name] = min(best[name], time_call(fn, f, ks) / len(ks))
        for name in filters:
            rows.append(dict(op=op, contender=name, ns=best[name],
                             ratio=best[name] / best["loaded"]))
            log(f"[mapped] {op:24} {name:24} {best[name]:8.1f} ns/key "
                f"({best[name] / best['loaded']:.3f}x loaded)")
    for f in (mapped, populated):
        f.close()
    return dict(file_bytes=size, rows=rows)


def big_sharded_file(sievrin, tools, tmp, mb):
    """A sharded filter file of about mb MB (random arrays), and its size."""
    st = tools.state(sievrin.Bloom(1_000_000, ERROR))
    per_entry = st.bytes / 1_000_000
    entries = int(mb * 1e6 / per_entry)
    shards = max(1, -(-entries * st.bits // 1_000_000 // (2**31 - 1)))
    share = -(-entries // shards)
    one = tools.state(sievrin.Bloom(share, ERROR))
    members = tuple(sievrin._init_tarnel_load_state(*one[:6], os.urandom(one.bytes), 1)
                    for _ in range(shards))
    sharded = tools._sharded_load(share * shards, ERROR, members)
    path = os.path.join(tmp, "big.sievrin")
    tools.save(sharded, path)
    return path, os.path.getsize(path)


def read_whole(path, size, chunk=1 << 20):
    """One sequential read of the whole file through one reused 1 MiB
    buffer: what reading the file costs with no memory to fault in (a
    fresh buffer's page faults cost more than the read itself here)."""
    buf = bytearray(chunk)
    done = 0
    with open(path, "rb", buffering=0) as f:
        while True:
            got = f.readinto(buf)
            if not got:
                break
            done += got
    return done


def measure_open(sievrin, tools, cfg, tmp):
    path, size = big_sharded_file(sievrin, tools, tmp, cfg["big_mb"])
    read_whole(path, size)                   # into the page cache
    contenders = {
        "open_mapped(verify=False)": lambda: tools.open_mapped(path, verify=False).close(),
        "open_mapped()": lambda: tools.open_mapped(path).close(),
        "open_mapped(populate=True)": lambda: tools.open_mapped(path, populate=True).close(),
        "one sequential read": lambda: read_whole(path, size),
        "load": lambda: tools.load(path),
    }
    best = {name: float("inf") for name in contenders}
    for r in range(cfg["open_rounds"]):
        for name, fn in contenders.items():
            best[name] = min(best[name], time_call(fn))
    read = best["one sequential read"]
    rows = []
    for name in contenders:
        rows.append(dict(op="open", contender=name, ns=best[name], ratio=best[name] / read))
        log(f"[mapped] open {name:28} {best[name] / 1e6:9.3f} ms "
            f"({best[name] / read:.3f}x one read)")
    os.unlink(path)
    return dict(file_bytes=size, rows=rows)


def measure(quick, big_mb=None):
    import sievrin
    import sievrin_tools as tools
    cfg = config(quick)
    if big_mb:
        cfg["big_mb"] = big_mb
    start = time.perf_counter()
    with tempfile.TemporaryDirectory(dir=os.environ.get("SIEVRIN_BENCH_TMP")) as tmp:
        calls = measure_calls(sievrin, tools, cfg, tmp)
        opening = measure_open(sievrin, tools, cfg, tmp)
    return dict(meta=record_meta(quick, cfg, seconds=time.perf_counter() - start),
                calls=calls, open=opening)


def run(ctx):
    """The runner's entry: the part's figures into ctx.results["mapped"]."""
    try:
        import sievrin_tools as tools
        getattr(tools, "open_mapped")
    except (ImportError, AttributeError) as e:
        log(f"[mapped] not measured: {e}")
        ctx.results["mapped"] = dict(skipped=f"no sievrin_tools.open_mapped: {e}",
                                     run=ctx.stamp["id"])
        return
    out = measure(ctx.quick)
    out["run"] = ctx.stamp["id"]
    ctx.results["mapped"] = out


def fmt_open(ns):
    return f"{ns / 1e6:.3f} ms" if ns >= 1e5 else f"{ns:.1f} ns"


def markdown(results):
    m = results.get("mapped")
    if not m:
        return []
    lines = section("Mapped filters (sievrin_tools.open_mapped)", m)
    if "skipped" in m:
        return lines
    calls, opening = m["calls"], m["open"]
    lines += [measured(m, NAME) +
             f"A {calls['file_bytes'] / 1e6:.0f} MB filter, warm, mapped "
             "(`open_mapped`) and loaded (`load`), the contenders interleaved "
             "round by round on the same keys; ns per key.", "",
             "| operation | contender | ns per key | × loaded |",
             "|---|---|---:|---:|"]
    for row in calls["rows"]:
        lines.append(f"| {row['op']} | {row['contender']} | {row['ns']:.1f} | "
                     f"{row['ratio']:.3f} |")
    lines += ["", f"Opening a {opening['file_bytes'] / 1e9:.2f} GB sharded file "
              "in the page cache, against one sequential read of it (through one reused "
              "1 MiB buffer):", "",
              "| contender | time | × one read |", "|---|---:|---:|"]
    for row in opening["rows"]:
        lines.append(f"| {row['contender']} | {fmt_open(row['ns'])} | {row['ratio']:.3f} |")
    return lines


def targets(results):
    m = results.get("mapped")
    if not m or "skipped" in m:
        return []
    out = []
    mb = m["calls"]["file_bytes"] / 1e6
    for row in m["calls"]["rows"]:
        if row["contender"] == "mapped":
            out.append(dict(target=f"{row['op']} on a mapped {mb:.0f} MB filter vs loaded",
                            ratio=row["ratio"], limit=1.1, part="mapped",
                            detail=f"{row['ns']:.1f} ns a key"))
    opening = {row["contender"]: row for row in m["open"]["rows"]}
    gb = m["open"]["file_bytes"] / 1e9
    unverified = opening["open_mapped(verify=False)"]["ns"] / 1e6
    out.append(dict(target=f"open_mapped(verify=False) of a {gb:.2f} GB sharded file "
                    "in 1 ms (ratio: ms)", ratio=unverified, limit=1.0, part="mapped",
                    detail=f"{unverified:.3f} ms"))
    out.append(dict(target=f"open_mapped() of a {gb:.2f} GB sharded file, verified, "
                    "vs one sequential read", ratio=opening["open_mapped()"]["ratio"],
                    limit=1.2, part="mapped",
                    detail=f"{opening['open_mapped()']['ns'] / 1e6:.1f} ms against "
                    f"{opening['one sequential read']['ns'] / 1e6:.1f} ms"))
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="tiny sizes, figures mean nothing")
    p.add_argument("--big-mb", type=int, help="size of the sharded file opened")
    p.add_argument("--json", help="write the figures here")
    args = p.parse_args(argv)
    results = dict(mapped=measure(args.quick, args.big_mb))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    print("\n".join(markdown(results)))
    for t in targets(results):
        print(f"{t['target']}: {t['ratio']:.3f} (limit {t['limit']})")


if __name__ == "__main__":
    main()
