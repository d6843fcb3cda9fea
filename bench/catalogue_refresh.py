#!/usr/bin/python3
"""Times the catalogue's Refresh beside its floor, `ps -e -o comm=` and psutil.

Usage: catalogue_refresh.py PATH/TO/catalogue_refresh_bench [--extra N] [--repetitions N]

Starts N (default 1000) sleeping processes so that every contender sees the
same machine, runs the Google Benchmark program (Refresh and the bare
pidfd_open + readlink scan), then times `ps -e -o comm=` and psutil's
process_iter(['name', 'exe']) (when psutil is installed) the same number of
times, and ends the sleepers. Prints milliseconds and the ratios; exits 1
when a target is missed: Refresh within 1.5x of the floor over the same
1024 identifiers, and at least 5x faster than ps.

Debian's /usr/bin/python3 is used on purpose: python3-psutil installs there.
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import time

FLOOR_TARGET = 1.5
PS_TARGET = 5.0


def start_sleepers(count):
    sleepers = [subprocess.Popen(["sleep", "3600"], stdin=subprocess.DEVNULL) for _ in range(count)]
    deadline = time.monotonic() + 60
    for p in sleepers:  # past exec: their executable link names sleep
        while time.monotonic() < deadline:
            try:
                if os.readlink(f"/proc/{p.pid}/exe").endswith("/sleep"):
                    break
            except OSError:
                pass
            time.sleep(0.001)
    return sleepers


def timed_ms(action, runs):
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        samples.append((time.perf_counter() - start) * 1000)
    return statistics.median(samples)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("--extra", type=int, default=1000)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--runs", type=int, default=20, help="timed runs of ps and of psutil")
    args = parser.parse_args()

    sleepers = start_sleepers(args.extra)
    try:
        processes = sum(1 for e in os.listdir("/proc") if e.isdigit())
        out = subprocess.run(
            [args.bench, "--benchmark_format=json", f"--benchmark_repetitions={args.repetitions}",
             "--benchmark_enable_random_interleaving=true"],
            check=True, capture_output=True, text=True,
            env={**os.environ, "LAB4_EXTRA_PROCESSES": "0"}).stdout
        runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]

        def bench_ms(prefix):
            return statistics.median(b["real_time"] for b in runs if b["name"].startswith(prefix))

        figures = {
            "Refresh (catalogue)": bench_ms("BM_CatalogueRefresh"),
            "floor, first 1024 ids": bench_ms("BM_FloorPidfdAndReadlink/1024/"),
            "floor, every process": bench_ms("BM_FloorPidfdAndReadlink/0/"),
        }
        figures["ps -e -o comm="] = timed_ms(
            lambda: subprocess.run(["ps", "-e", "-o", "comm="], check=True, stdout=subprocess.PIPE), args.runs)
        try:
            import psutil

            def iterate():
                for p in psutil.process_iter(["name", "exe"]):
                    p.info  # noqa: B018 - the attributes are fetched by process_iter
            iterate()  # psutil keeps Process objects between calls; time the steady state
            figures[f"psutil {psutil.__version__} process_iter"] = timed_ms(iterate, args.runs)
        except ImportError:
            print("psutil not installed: skipped", file=sys.stderr)
    finally:
        for p in sleepers:
            p.send_signal(signal.SIGKILL)
        for p in sleepers:
            p.wait()

    print(f"{processes} processes running ({args.extra} sleepers added); the catalogue sees the first 1024")
    for name, ms in figures.items():
        print(f"  {name:32} {ms:8.2f} ms")
    refresh = figures["Refresh (catalogue)"]
    floor_ratio = refresh / figures["floor, first 1024 ids"]
    ps_ratio = figures["ps -e -o comm="] / refresh
    print(f"  Refresh / floor (same 1024 ids)  {floor_ratio:5.2f}x   target <= {FLOOR_TARGET}x")
    print(f"  Refresh / floor (every process)  {refresh / figures['floor, every process']:5.2f}x")
    print(f"  ps / Refresh                     {ps_ratio:5.2f}x   target >= {PS_TARGET}x")
    for name, ms in figures.items():
        if name.startswith("psutil"):
            print(f"  psutil / Refresh                 {ms / refresh:5.2f}x")
    return 0 if floor_ratio <= FLOOR_TARGET and ps_ratio >= PS_TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
