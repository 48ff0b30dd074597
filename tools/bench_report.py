#!/usr/bin/env python3
"""Runs every benchmark script and writes docs/benchmarks.md with their tables and a chart
(docs/benchmarks.png).

Usage: bench_report.py [--quick] [--only NAME ...] [--out DIR]

Each script in benchmarks/ exposes run(quick) -> rows. A row compares the module with one
peer ("ratio" is the peer's time over ours, so above 1 means the module is faster) and with
one limit, the time the same work cannot go below on this machine ("fraction" is the
limit's time over ours, so 1 means the module runs at the limit). Times and ratios are
medians over interleaved rounds; the range over the rounds follows in brackets.
"""
import argparse
import importlib.util
import math
import os
import sys
import textwrap
import time
import traceback

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "benchmarks")
DOCS = os.path.join(ROOT, "docs")
# Scripts whose rows another script already includes, or that hold shared helpers.
NOT_SEPARATE = {"_common", "utils_bench"}
# The peers whose versions the report lists, by distribution name.
PEER_DISTRIBUTIONS = ["numpy", "faiss-cpu", "bm25s", "rank-bm25", "tantivy", "networkx", "rustworkx", "igraph",
                      "tree-sitter"]

sys.path.append(BENCH)
from _common import blas_at_full_speed, blas_info, machine, markdown_table, version  # noqa: E402

MET, MISSED, NO_TARGET = "#2a9d8f", "#e76f51", "#9e9e9e"


def load(name):
    spec = importlib.util.spec_from_file_location(f"bench_{name}", os.path.join(BENCH, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def colour(met):
    return NO_TARGET if met is None else MET if met else MISSED


def finite(value):
    return value is not None and value > 0 and math.isfinite(value)


def chart(all_rows, path):
    """Two panels over one list of benchmarks: on the left the ratio to each peer (one bar
    per peer, named at its end), on the right the fraction of the machine limit reached."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    groups = {}
    for script, rows in all_rows:
        for r in rows:
            groups.setdefault((script, r["benchmark"]), []).append(r)
    if not groups:
        return False
    bar = 0.8
    positions, labels, y = [], [], 0.0
    for (script, benchmark), rows in groups.items():
        peers = max(1, sum(finite(r.get("ratio")) for r in rows))
        positions.append([y + i * bar for i in range(peers)])
        labels.append("\n".join(textwrap.wrap(f"{script}: {benchmark}", 58)))
        y += peers * bar + 0.6
    fig, (left, right) = plt.subplots(1, 2, figsize=(17, 0.32 * y + 2.5), sharey=True,
                                      gridspec_kw={"width_ratios": [3, 2]}, layout="constrained")
    for (key, rows), slots in zip(groups.items(), positions):
        peered = [r for r in rows if finite(r.get("ratio"))]
        for r, slot in zip(peered, slots):
            left.barh(slot, r["ratio"], height=bar * 0.9, color=colour(r.get("ratio_met")))
            left.text(r["ratio"] * 1.05, slot, f"{r['ratio']:.2f}x {r['peer'][:48]}", va="center", fontsize=6.5)
        limited = next((r for r in rows if finite(r.get("fraction"))), None)
        if limited is not None:
            middle = sum(slots) / len(slots)
            shown = min(limited["fraction"], 1.5)
            right.barh(middle, shown, height=bar * 0.9, color=colour(limited.get("limit_met")))
            right.text(shown + 0.02, middle, f"{limited['fraction']:.2f} of {limited['limit'][:40]}", va="center",
                       fontsize=6.5)
    ticks = [sum(slots) / len(slots) for slots in positions]
    left.set_yticks(ticks, labels, fontsize=7)
    left.invert_yaxis()
    left.set_xscale("log")
    low = min((r["ratio"] for _, rows in all_rows for r in rows if finite(r.get("ratio"))), default=1.0)
    high = max((r["ratio"] for _, rows in all_rows for r in rows if finite(r.get("ratio"))), default=1.0)
    left.set_xlim(min(low, 1.0) / 2, max(high, 1.0) * 30)  # room for the peer names at the bar ends
    left.axvline(1.0, color="black", linewidth=0.8)
    left.set_xlabel("peer time / module time (log scale; right of the line: the module is faster)")
    left.set_title("Against each peer", fontsize=10)
    right.set_xlim(0, 2.6)
    right.axvline(1.0, color="black", linewidth=0.8)
    right.set_xlabel("limit time / module time (1 = at the machine limit; bars stop at 1.5)")
    right.set_title("Against the machine limit", fontsize=10)
    handles = [Patch(color=MET, label="target met"), Patch(color=MISSED, label="target missed"),
               Patch(color=NO_TARGET, label="no target set")]
    fig.legend(handles=handles, loc="outside lower center", ncols=3, fontsize=9, frameon=False,
               title="bar colour: the row's target (ratio on the left, fraction on the right)", title_fontsize=9)
    fig.suptitle("morvane_native: medians over interleaved rounds", fontsize=11)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def peer_versions():
    found = [f"{name} {version(name)}" for name in PEER_DISTRIBUTIONS if version(name)]
    return ", ".join(found) or "none installed"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small inputs, for a fast look")
    parser.add_argument("--only", nargs="*", help="script names to run (default: all)")
    parser.add_argument("--out", default=DOCS, help="folder for benchmarks.md and benchmarks.png (default: docs/)")
    args = parser.parse_args()
    blas_at_full_speed()
    names = sorted(os.path.splitext(f)[0] for f in os.listdir(BENCH) if f.endswith(".py"))
    names = [n for n in names if n not in NOT_SEPARATE and (not args.only or n in args.only)]
    results, failures = [], []
    for name in names:
        print(f"running benchmarks/{name}.py ...", file=sys.stderr)
        started = time.perf_counter()
        try:
            rows = load(name).run(quick=args.quick)
        except Exception:
            failures.append((name, traceback.format_exc()))
            continue
        results.append((name, rows))
        print(f"  {len(rows)} rows in {time.perf_counter() - started:.0f}s", file=sys.stderr)
    os.makedirs(args.out, exist_ok=True)
    out = ["# Benchmarks", "",
           "Generated by `python tools/bench_report.py`" + (" --quick" if args.quick else "")
           + f" on {time.strftime('%Y-%m-%d')}: {machine()}.", "",
           f"- Peers: {peer_versions()}.",
           f"- NumPy's BLAS: {blas_info()}.",
           "- Every row runs the module, one peer and one limit on the same data in the same process, in",
           "  interleaved rounds (the `rounds` column); times and ratios are medians over the rounds, with",
           "  the range over the rounds in brackets.",
           "- ratio: the peer's time over the module's (above 1: the module is faster).",
           "- limit: what the same work cannot go below on this machine (reading the buffer once with every",
           "  processor, touching every byte once, a bare Python loop over the same input); fraction: the",
           "  limit's time over the module's (1: the module runs at the limit).", ""]
    if chart(results, os.path.join(args.out, "benchmarks.png")):
        out += ["![ratios and fractions of the limits](benchmarks.png)", ""]
    for name, rows in results:
        out += [f"## benchmarks/{name}.py", "", markdown_table(rows), ""]
    for name, error in failures:
        out += [f"## benchmarks/{name}.py", "", "Failed to run:", "", "```", error.strip(), "```", ""]
    with open(os.path.join(args.out, "benchmarks.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(out))
    print(f"wrote {os.path.join(args.out, 'benchmarks.md')}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
