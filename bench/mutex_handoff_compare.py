#!/usr/bin/env python3
"""Runs mutex_handoff_bench many times and compares the distributions.

Usage: mutex_handoff_compare.py PATH/TO/mutex_handoff_bench [--runs N]

The median handoff of one run jumps between two modes from run to run
(about 2.2-2.6 us and 7.4-9.7 us here: where the scheduler puts the two
processes), so one run's median says little. This runs the benchmark N
times (default 15), each run timing both mutexes interleaved, and takes the
per-run median (p50) handoff of our named mutex and of the bare
process-shared PI mutex; it prints p10, p50 and p90 of those medians over
the runs, and the median over the runs of each run's p99. Exits 1 when the
named mutex is more than 1.5x the bare one at p10, p50 or p90.
"""
import argparse
import json
import statistics
import subprocess
import sys

TARGET = 1.5


def percentile(values, p):
    values = sorted(values)
    k = (len(values) - 1) * p / 100
    lo, hi = int(k), min(int(k) + 1, len(values) - 1)
    return values[lo] + (values[hi] - values[lo]) * (k - lo)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    p50 = {"named": [], "bare": []}
    p99 = {"named": [], "bare": []}
    missed = {"named": 0.0, "bare": 0.0}
    for _ in range(args.runs):
        command = [args.bench, "--benchmark_format=json", "--benchmark_enable_random_interleaving=true"]
        out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
        runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
        for kind, key in (("named", "BM_HandoffNamedMutex"), ("bare", "BM_HandoffBarePthreadMutex")):
            mine = [b for b in runs if b["name"].startswith(key) and "p50_us" in b]
            if not mine:
                print(f"no results for {key}", file=sys.stderr)
                return 2
            p50[kind].append(mine[0]["p50_us"])
            p99[kind].append(mine[0]["p99_us"])
            missed[kind] += mine[0]["missed"]
    print(f"handoff between two processes, per-run median over {args.runs} runs (us):")
    print(f"{'':6} {'p10':>7} {'p50':>7} {'p90':>7}   {'p99 (median of runs)':>20}  missed")
    for kind in ("named", "bare"):
        q = [percentile(p50[kind], p) for p in (10, 50, 90)]
        print(f"{kind:6} {q[0]:7.2f} {q[1]:7.2f} {q[2]:7.2f}   {statistics.median(p99[kind]):20.2f}  "
              f"{missed[kind]:.0f}")
    ratios = [percentile(p50["named"], p) / percentile(p50["bare"], p) for p in (10, 50, 90)]
    ok = all(r <= TARGET for r in ratios)
    print(f"named/bare {ratios[0]:7.2f} {ratios[1]:7.2f} {ratios[2]:7.2f}   target <= {TARGET} at each: "
          f"{'ok' if ok else 'ABOVE TARGET'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
