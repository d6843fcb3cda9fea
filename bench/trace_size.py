#!/usr/bin/python3
"""How fast a counting pair's --trace file grows: bytes a second and a
minute, by default and with LAB4_TRACE_DETAIL=ticks (every display update
and every counter value, as earlier versions always wrote).

Usage: trace_size.py PROGRAM [--seconds N] [--kinds default,ticks]

On a private Xvfb display two copies share one --trace file; Start is sent
to one copy, and once both have taken a turn the file's size is read at the
start and the end of an N-second window (default 60) while they count. A
program that knows no LAB4_TRACE_DETAIL (an earlier build) writes the same
either way.

Target: by default at most a tenth of 77.6 KB/s (the per-tick trace of
earlier versions), that is 7.76 KB/s. Exits 1 when it is missed.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import copies as copylib  # noqa: E402
from wakeups import displays  # noqa: E402

BEFORE_KB_S = 77.6
TARGET_KB_S = BEFORE_KB_S / 10


def measure(program, env, runtime, tag, seconds):
    """Bytes a second the shared file grows while the pair counts."""
    traces = [os.path.join(runtime, f"test-{tag}-{i}") for i in range(2)]
    events = os.path.join(runtime, f"events-{tag}.json")
    procs = []
    try:
        for i, trace in enumerate(traces):
            p = subprocess.Popen([program, "--trace", events], env=dict(env, LAB4_TEST_TRACE=trace),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(p)
            benchlib.wait_for_event(trace, "panel off" if i == 0 else "panel on", proc=p)
        benchlib.wait_for_event(traces[0], "panel on", proc=procs[0])
        copylib.send_command(os.path.join(runtime, "qarn-lab4"), benchlib.window_of(traces[1]), 4001)
        deadline = time.monotonic() + 30
        while not all(displays(t) for t in traces):
            if time.monotonic() > deadline:
                raise RuntimeError("the copies did not take turns")
            time.sleep(0.05)
        start_size, start = os.path.getsize(events), time.monotonic()
        time.sleep(seconds)
        end_size, end = os.path.getsize(events), time.monotonic()
        return (end_size - start_size) / (end - start)
    finally:
        benchlib.end_processes(procs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--kinds", default="default,ticks")
    args = parser.parse_args()

    runtime = benchlib.private_dir("lab4-tracesize-")
    rates = {}
    try:
        with benchlib.Xvfb() as x:
            env = benchlib.environment(x.display, runtime, f"tracesize{os.getpid()}")
            env.pop("LAB4_TRACE_DETAIL", None)
            for kind in args.kinds.split(","):
                kind_env = dict(env, LAB4_TRACE_DETAIL="ticks") if kind == "ticks" else env
                rates[kind] = measure(args.program, kind_env, runtime, kind, args.seconds)
    finally:
        shutil.rmtree(runtime, ignore_errors=True)

    print(f"a counting pair's --trace file, over {args.seconds:.0f} s of counting:")
    ok = True
    for kind, rate in rates.items():
        line = f"  {kind:8s} {rate / 1000:8.2f} KB/s  {rate * 60 / 1e6:7.3f} MB a minute  {rate * 3600 / 1e6:8.1f} MB an hour"
        if kind == "default":
            ok = rate / 1000 <= TARGET_KB_S
            line += f"   target <= {TARGET_KB_S:.2f} KB/s  {'ok' if ok else 'MISSED'}"
        print(line)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
