#!/usr/bin/env python3
"""Compares the benchmarks of two builds under the same conditions.

    scripts/bench-compare.py OLD_BUILD_DIR NEW_BUILD_DIR [--rounds 5] [-- BENCH_ARGS...]

Each round runs the benchmark program of both builds once, one after the
other, in an order that alternates from round to round, so that a machine
that gets busier or quieter mid-run disturbs both alike. Printed: the median
over the rounds of each summary ratio and of each benchmark's time, for the
old and the new build, and the change from old to new.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

SUMMARY_ROW = re.compile(r"^  (\S.*?)\s{2,}(-?[\d.]+)\s+(-?[\d.]+)")


def run_once(build_dir, extra_args):
    bench = os.path.join(build_dir, "apps/quorvane_auth/bench/quorvane_auth_bench")
    program = os.path.join(build_dir, "apps/quorvane_auth/quorvane-auth")
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        args = [bench, "--benchmark_min_time=0.2", f"--program={program}",
                f"--benchmark_out={out.name}", "--benchmark_out_format=json", *extra_args]
        text = subprocess.run(args, check=True, capture_output=True, text=True).stdout
        times = {b["name"]: b["real_time"] for b in json.load(out)["benchmarks"]
                 if b.get("run_type", "iteration") == "iteration"}
    ratios = {}
    in_summary = False
    for line in text.splitlines():
        if line.startswith("Summary"):
            in_summary = True
        elif in_summary and (match := SUMMARY_ROW.match(line)):
            ratios[match.group(1)] = float(match.group(2))
    return ratios, times


def table(title, old, new):
    print(f"\n{title}")
    print(f"  {'':<46}{'old':>10}{'new':>10}{'change':>9}")
    for name in old:
        if name not in new:
            continue
        a, b = statistics.median(old[name]), statistics.median(new[name])
        change = f"{100 * (b - a) / a:+.1f} %" if a else ""
        print(f"  {name[:45]:<46}{a:>10.3f}{b:>10.3f}{change:>9}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=5)
    argv = sys.argv[1:]
    split = argv.index("--") if "--" in argv else len(argv)
    options = parser.parse_args(argv[:split])
    options.bench_args = argv[split + 1:]
    results = {"old": ({}, {}), "new": ({}, {})}
    for round_number in range(options.rounds):
        order = ("old", "new") if round_number % 2 == 0 else ("new", "old")
        for which in order:
            ratios, times = run_once(getattr(options, which), options.bench_args)
            for store, values in zip(results[which], (ratios, times)):
                for name, value in values.items():
                    store.setdefault(name, []).append(value)
        print(f"round {round_number + 1} of {options.rounds} done", file=sys.stderr)
    print(f"Medians of {options.rounds} interleaved runs of each build")
    table("Summary ratios", results["old"][0], results["new"][0])
    table("Times per iteration (ns, or as the benchmark reports)", results["old"][1], results["new"][1])


if __name__ == "__main__":
    main()
