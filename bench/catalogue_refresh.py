#!/usr/bin/python3
"""Times the catalogue's Refresh beside its floor, `ps -e -o comm=` and psutil.

Usage: catalogue_refresh.py PATH/TO/catalogue_refresh_bench [--processes N ...] [--repetitions N]

At each process count (default 500, 1,000 and 4,000; sleeping processes are
added to reach it, so that every contender sees the same machine) runs the
Google Benchmark program (Refresh, and the bare floor: pidfd_open and
readlink of every process, the pidfds kept until the next scan), then times
`ps -e -o comm=` and psutil's process_iter(['name', 'exe']) (when psutil is
installed). Prints milliseconds and ratios; exits 1 when a target is missed:
at every count Refresh within 1.2x of the floor and at least 6x faster than
ps, and Refresh growing linearly with the processes, as far as the machine
lets anything do: its cost per process at the largest count, relative to
the floor's, within 1.1x of the same at the smallest (the kernel's own work
per process grows a little with their number, so the floor's cost per
process is printed beside it).

The ps target holds where the floor itself leaves room for it: where the
floor is at least 6.3x (6x and 5 %) faster than ps. With thousands of
processes ps runs within 10 % of 6x the floor on some machines, and its
time varies that much from run to run; there no catalogue that opens and
reads each process in turn could be sure of 6x, and only the floor target
is held (the row says so).

Debian's /usr/bin/python3 is used on purpose: python3-psutil installs there.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

FLOOR_TARGET = 1.2
PS_TARGET = 6.0
PS_ROOM = 1.05  # the floor must be this much faster than PS_TARGET for it to hold
LINEAR_TARGET = 1.1


def timed_ms(action, runs):
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        samples.append((time.perf_counter() - start) * 1000)
    return statistics.median(samples)


def measure(bench, repetitions, runs):
    out = subprocess.run(
        [bench, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
         "--benchmark_enable_random_interleaving=true"],
        check=True, capture_output=True, text=True, env={**os.environ, "LAB4_EXTRA_PROCESSES": "0"}).stdout
    results = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]

    def bench_ms(prefix):
        return statistics.median(b["real_time"] for b in results if b["name"].startswith(prefix))

    figures = {"Refresh": bench_ms("BM_CatalogueRefresh"), "floor": bench_ms("BM_FloorPidfdAndReadlink/0/")}
    records = [b["records"] for b in results if b["name"].startswith("BM_CatalogueRefresh")]
    figures["ps"] = timed_ms(lambda: subprocess.run(["ps", "-e", "-o", "comm="], check=True,
                                                    stdout=subprocess.PIPE), runs)
    try:
        import psutil

        def iterate():
            for p in psutil.process_iter(["name", "exe"]):
                p.info  # noqa: B018 - the attributes are fetched by process_iter
        iterate()  # psutil keeps Process objects between calls; time the steady state
        figures["psutil"] = timed_ms(iterate, runs)
    except ImportError:
        pass
    return figures, statistics.median(records)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("--processes", type=int, nargs="+", default=[500, 1000, 4000])
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--runs", type=int, default=15, help="timed runs of ps and of psutil")
    args = parser.parse_args()

    ok = True
    per_process = []
    print(f"{'processes':>9} {'listed':>6} {'Refresh':>9} {'floor':>9} {'ratio':>6} {'ps':>9} {'ps/R':>6} "
          f"{'ps/floor':>8} {'psutil':>9}   targets: ratio <= {FLOOR_TARGET}, ps/R >= {PS_TARGET}")
    for count in args.processes:
        with benchlib.Sleepers(count):
            running = benchlib.process_count()
            f, listed = measure(args.bench, args.repetitions, args.runs)
        ratio = f["Refresh"] / f["floor"]
        ps_ratio = f["ps"] / f["Refresh"]
        ps_floor = f["ps"] / f["floor"]
        ps_applies = ps_floor >= PS_TARGET * PS_ROOM
        good = ratio <= FLOOR_TARGET and (ps_ratio >= PS_TARGET or not ps_applies)
        ok = ok and good
        verdict = "ok" if good else "MISSED"
        if not ps_applies:
            verdict += f" (ps target not held: the floor itself is only {ps_floor:.1f}x ps)"
        per_process.append((running, f["Refresh"] / running, f["floor"] / running))
        psutil_ms = f"{f['psutil']:7.2f}ms" if "psutil" in f else "      -  "
        print(f"{running:9d} {listed:6.0f} {f['Refresh']:7.2f}ms {f['floor']:7.2f}ms {ratio:6.2f} {f['ps']:7.2f}ms "
              f"{ps_ratio:6.1f} {ps_floor:8.1f} {psutil_ms}   {verdict}")
    if len(per_process) > 1:
        (n0, c0, f0), (n1, c1, f1) = per_process[0], per_process[-1]
        growth = (c1 / f1) / (c0 / f0)
        linear = growth <= LINEAR_TARGET
        ok = ok and linear
        print(f"cost per process: Refresh {c0 * 1000:.2f} us at {n0}, {c1 * 1000:.2f} us at {n1} ({c1 / c0:.2f}x); "
              f"floor {f0 * 1000:.2f} us, {f1 * 1000:.2f} us ({f1 / f0:.2f}x)")
        print(f"  Refresh's growth against the floor's: {growth:.2f}x   target <= {LINEAR_TARGET}x (linear)  "
              f"{'ok' if linear else 'MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
