"""results.md from results.json: the run's header, the runs whose figures
are there and the libraries, then each part's section (its markdown) in the
parts' order, then the table of every part's targets; and each part's
charts (its draw).  Writes results.json too, so that the three agree."""
import json
import os


def targets(results, parts):
    """Every part's targets, with whether each is met and the run it comes
    from: a target names its entry of results["parts"] as "part", or is
    its part's first."""
    out = []
    recorded = results.get("parts") or {}
    for part in parts:
        default = getattr(part, "PARTS", (part.NAME,))[0]
        for t in getattr(part, "targets", lambda results: [])(results):
            t["met"] = t["ratio"] <= t["limit"]
            t["run"] = recorded.get(t.pop("part", default))
            out.append(t)
    return out


def markdown(results, parts):
    meta = results["meta"]
    libs = [l["name"] for l in results["libs"] if l["status"] == "ok"]
    peers = [p for p in libs if p != "sievrin"]
    lines = [f"Benchmark of sievrin {results['libs'][0].get('version', '')} "
             f"against {', '.join(peers) or 'no peer'}; "
             f"{meta['python']} on {meta['machine']}, {meta['date']}"
             f"{' (quick mode: tiny sizes, figures meaningless)' if meta['quick'] else ''}.",
             ""]
    runs = results.get("runs") or []
    recorded = results.get("parts") or {}
    if runs:
        lines += ["Runs whose figures are here (each part comes from one run):",
                  ""]
        for r in runs:
            mine = [p for p, rid in recorded.items() if rid == r["id"]]
            lines.append(f"- {r['id']}: `{r['command']}` ({r['python']}): "
                         f"{', '.join(mine) or 'nothing left'}")
        lines.append("")
    lines += ["Libraries:", ""]
    for l in results["libs"]:
        if l["status"] == "ok":
            lines.append(f"- {l['name']} {l['version']}: {l['note']}")
        else:
            lines.append(f"- {l['name']}: skipped, {l['reason']}")
    for part in parts:
        if hasattr(part, "markdown"):
            lines += part.markdown(results)
    if results["targets"]:
        lines += ["", "### Targets", "", "| target | measured | met | run |",
                  "|---|---:|---|---|"]
        for t in results["targets"]:
            measured = t.get("detail") or f"{t['ratio']:.2f}x"
            if "false-positive" in t["target"]:
                measured += f" ({t['ratio'] * 100:.1f} % off)"
            lines.append(f"| {t['target']} | {measured} | "
                         f"{'yes' if t['met'] else '**no**'} | "
                         f"{t.get('run') or '–'} |")
    return "\n".join(lines) + "\n"


def write(results, out, parts, draw=()):
    """results.json, results.md and the charts of the parts in `draw`."""
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    table = markdown(results, parts)
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write(table)
    for part in draw:
        if hasattr(part, "draw"):
            part.draw(results, out)
    print(table)
