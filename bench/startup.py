#!/usr/bin/python3
"""Start-up of the program against a minimal Qt dialog of the same widgets.

Usage: startup.py PROGRAM REFERENCE [--pairs N] [--processes N ...]

On a private Xvfb display, at each process count (sleeping processes are
added to reach it), runs the program and the reference (reference_dialog,
built in this tree) in interleaved pairs, the order alternating, after one
pair to warm the caches. Each run is timed from just before its exec to its
trace's "painted" line (its window's first paint has reached the X server);
then it gets SIGTERM and its peak resident memory is read from wait4. Prints
the medians and their ratios; exits 1 when a target is missed: start-up at
most 1.2x the reference at about 450 processes and 1.5x at 1,200, peak
memory at most 1.1x.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

MEMORY_TARGET = 1.1


def start_up_target(processes):
    return 1.2 if processes < 800 else 1.5


def run_once(program, env, trace):
    if os.path.exists(trace):
        os.unlink(trace)
    env = dict(env, LAB4_TEST_TRACE=trace, LAB4_TEST_TRACE_PAINT="1")
    begin = time.monotonic_ns() // 1000
    proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        painted = benchlib.wait_for_event(trace, "painted", proc=proc)
    finally:
        proc.send_signal(signal.SIGTERM)
        _, _, usage = os.wait4(proc.pid, 0)
        proc.returncode = 0
    return (painted - begin) / 1000.0, usage.ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("reference")
    parser.add_argument("--pairs", type=int, default=15)
    parser.add_argument("--processes", type=int, nargs="+", default=[450, 1200])
    args = parser.parse_args()

    runtime = benchlib.private_dir("lab4-startup-")
    failed = False
    try:
        with benchlib.Xvfb() as x:
            env = benchlib.environment(x.display, runtime, f"startup{os.getpid()}")
            trace = os.path.join(runtime, "trace")
            for count in args.processes:
                with benchlib.Sleepers(count):
                    running = benchlib.process_count()
                    times = {"program": [], "reference": []}
                    memory = {"program": [], "reference": []}
                    exe = {"program": args.program, "reference": args.reference}
                    for i in range(args.pairs + 1):
                        order = ["program", "reference"] if i % 2 == 0 else ["reference", "program"]
                        for kind in order:
                            ms, mb = run_once(exe[kind], env, trace)
                            if i > 0:  # the first pair warms the caches
                                times[kind].append(ms)
                                memory[kind].append(mb)
                    t = {k: statistics.median(v) for k, v in times.items()}
                    m = {k: statistics.median(v) for k, v in memory.items()}
                    ratio, mratio = t["program"] / t["reference"], m["program"] / m["reference"]
                    target = start_up_target(running)
                    print(f"{running} processes running, median of {args.pairs} interleaved pairs:")
                    print(f"  exec to painted: program {t['program']:6.1f} ms, reference {t['reference']:6.1f} ms: "
                          f"{ratio:.2f}x   target <= {target}x  {'ok' if ratio <= target else 'MISSED'}")
                    print(f"  peak memory:     program {m['program']:6.1f} MB, reference {m['reference']:6.1f} MB: "
                          f"{mratio:.2f}x   target <= {MEMORY_TARGET}x  {'ok' if mratio <= MEMORY_TARGET else 'MISSED'}")
                    failed = failed or ratio > target or mratio > MEMORY_TARGET
    finally:
        shutil.rmtree(runtime, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
