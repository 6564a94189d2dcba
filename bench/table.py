#!/usr/bin/env python3
"""Prints one table of every benchmark result: the JSON files that the benchmark programs wrote with
--benchmark_out, one per program. Usage: table.py RESULT.json...

Columns: program, benchmark, wall time and CPU time per iteration, the rate (items/s when the benchmark
counts items), and its own counters (cpu_ms_per_pass, samples/s, ...)."""
import json
import os
import sys

UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def human_time(value, unit):
    seconds = value * UNITS.get(unit, 1e-9)
    for name, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {name}"
    return f"{seconds / 1e-9:.3g} ns"


def human_rate(v):
    for name, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if v >= scale:
            return f"{v / scale:.3g}{name}/s"
    return f"{v:.3g}/s"


SKIP = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations",
        "real_time", "cpu_time", "time_unit", "family_index", "per_family_instance_index",
        "aggregate_name", "aggregate_unit", "items_per_second", "bytes_per_second", "label",
        "error_occurred", "error_message"}


def rows(path):
    program = os.path.basename(path).removesuffix(".json")
    with open(path) as f:
        doc = json.load(f)
    for b in doc.get("benchmarks", []):
        # With repetitions only the median and p99 aggregates are shown.
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") not in ("median", "p99"):
            continue
        if b.get("error_occurred"):
            yield program, b["name"], "error: " + b.get("error_message", ""), "", "", ""
            continue
        rate = human_rate(b["items_per_second"]) if "items_per_second" in b else ""
        if rate and b.get("label"):
            rate += " " + b["label"]
        extra = ", ".join(f"{k}={b[k]:.4g}" for k in sorted(b) if k not in SKIP and isinstance(b[k], (int, float)))
        yield (program, b["name"], human_time(b["real_time"], b["time_unit"]),
               human_time(b["cpu_time"], b["time_unit"]), rate, extra)


def main(paths):
    table = [("program", "benchmark", "wall/iter", "cpu/iter", "rate", "counters")]
    for p in paths:
        try:
            table.extend(rows(p))
        except (OSError, ValueError) as e:
            table.append((os.path.basename(p), "(no result: " + str(e) + ")", "", "", "", ""))
    widths = [max(len(r[i]) for r in table) for i in range(len(table[0]) - 1)]
    for i, r in enumerate(table):
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)) + "  " + r[-1])
        if i == 0:
            print("  ".join("-" * w for w in widths) + "  " + "-" * 8)


if __name__ == "__main__":
    main(sys.argv[1:])
