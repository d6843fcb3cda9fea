#!/usr/bin/env python3
"""Runs mutex_handoff_bench and compares our named mutex with the bare one.

Usage: mutex_handoff_compare.py PATH/TO/mutex_handoff_bench [--repetitions N]

Prints p50 and p99 handoff latency of both (the median over the
repetitions) and the p50 ratio named/bare; exits 1 when the ratio is above
the target of 1.5.
"""
import argparse
import json
import statistics
import subprocess
import sys

TARGET = 1.5


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    out = subprocess.run(
        [args.bench, "--benchmark_format=json", f"--benchmark_repetitions={args.repetitions}",
         # alternates the two kinds, so that a burst of load elsewhere hits both
         "--benchmark_enable_random_interleaving=true"],
        check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    figures = {}
    for kind, key in (("named", "BM_HandoffNamedMutex"), ("bare", "BM_HandoffBarePthreadMutex")):
        mine = [b for b in runs if b["name"].startswith(key)]
        if not mine:
            print(f"no results for {key}", file=sys.stderr)
            return 2
        figures[kind] = {c: statistics.median(b[c] for b in mine) for c in ("p50_us", "p99_us", "missed")}
    for kind, f in figures.items():
        print(f"{kind:5}  p50 {f['p50_us']:7.2f} us  p99 {f['p99_us']:7.2f} us  missed handoffs {f['missed']:.0f}")
    ratio = figures["named"]["p50_us"] / figures["bare"]["p50_us"]
    ratio99 = figures["named"]["p99_us"] / figures["bare"]["p99_us"]
    verdict = "ok" if ratio <= TARGET else "ABOVE TARGET"
    print(f"ratio named/bare: p50 {ratio:.2f} (target <= {TARGET}: {verdict}), p99 {ratio99:.2f}")
    return 0 if ratio <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
