#!/usr/bin/python3
"""What --trace costs a counting pair: wake-ups of the counting copy with both
copies tracing into one file, against the same pair untraced, in one run.

Usage: trace_cost.py PROGRAM [--rounds N]

On a private Xvfb display, N rounds each start an untraced pair and then a
traced pair (both copies with --trace on one file), send Start to one copy
and count the counting copy's wake-ups (voluntary context switches of all
its threads, as wakeups.py counts them) over 3 s windows that lie wholly in
one turn, two windows a pair. Alternating the two kinds keeps a drifting
machine from favouring either. Also reads the traced pairs' own timelines:
each full hold of the turn mutex (401 ticks) from its first display update
to its last tick's end, which is the counting turn as the program lives it.

Targets: the traced copy's wake-ups at most 5 % above the untraced copy's
(median over the windows); every full traced hold 4.010 s + at most 1 ms.
Exits 1 when one is missed.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402
import copies as copylib  # noqa: E402
from wakeups import LEAD_S, WINDOW_S, displays, rate, switches  # noqa: E402

WAKEUP_MARGIN = 1.05
TURN_S = 4.010
TURN_TOLERANCE_S = 0.001
WINDOWS_PER_PAIR = 2


def measure_pair(program, env, runtime, tag, extra_args):
    """Wake-up rates of the counting copy over WINDOWS_PER_PAIR windows."""
    traces = [os.path.join(runtime, f"test-{tag}-{i}") for i in range(2)]
    procs = []
    try:
        for i, trace in enumerate(traces):
            p = subprocess.Popen([program, *extra_args], env=dict(env, LAB4_TEST_TRACE=trace),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(p)
            benchlib.wait_for_event(trace, "panel off" if i == 0 else "panel on", proc=p)
        benchlib.wait_for_event(traces[0], "panel on", proc=procs[0])
        copylib.send_command(os.path.join(runtime, "qarn-lab4"), benchlib.window_of(traces[1]), 4001)
        rates = []
        last_owner = None
        deadline = time.monotonic() + 30 + 5 * WINDOWS_PER_PAIR
        while len(rates) < WINDOWS_PER_PAIR and time.monotonic() < deadline:
            latest = [max(displays(t), default=(0, "")) for t in traces]
            owner = 0 if latest[0][0] > latest[1][0] else 1
            if latest[owner][0] == 0 or owner == last_owner:
                time.sleep(0.005)
                continue
            last_owner = owner
            time.sleep(LEAD_S)
            before = switches(procs[owner].pid)
            time.sleep(WINDOW_S)
            after = switches(procs[owner].pid)
            if max(displays(traces[1 - owner]), default=(0, ""))[0] > latest[owner][0]:
                continue  # the window crossed a hand-over
            rates.append(rate(before, after, WINDOW_S))
        if len(rates) < WINDOWS_PER_PAIR:
            raise RuntimeError("the copies did not take turns")
        return rates
    finally:
        benchlib.end_processes(procs)


def full_holds(path):
    """Durations in seconds of the holds that counted all 401 values."""
    with open(path, encoding="utf-8") as f:
        records = json.loads(f.read() + "]")
    return [r["dur"] / 1e6 for r in records
            if r.get("ph") == "X" and r.get("name") == "hold TrobekMutex"
            and r["args"].get("last", -1) - r["args"]["first"] + 1 == 401]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    runtime = benchlib.private_dir("lab4-tracecost-")
    untraced, traced, holds = [], [], []
    try:
        with benchlib.Xvfb() as x:
            env = benchlib.environment(x.display, runtime, f"tracecost{os.getpid()}")
            for n in range(args.rounds):
                untraced += measure_pair(args.program, env, runtime, f"u{n}", [])
                events = os.path.join(runtime, f"events-{n}.json")
                traced += measure_pair(args.program, env, runtime, f"t{n}", ["--trace", events])
                holds += full_holds(events)
    finally:
        shutil.rmtree(runtime, ignore_errors=True)

    u, t = statistics.median(untraced), statistics.median(traced)
    wake_ok = t <= WAKEUP_MARGIN * u
    holds_ok = bool(holds) and all(TURN_S <= h <= TURN_S + TURN_TOLERANCE_S for h in holds)
    print(f"counting copy's wake-ups per second, median of {len(untraced)} windows of {WINDOW_S:.0f} s each:")
    print(f"  untraced pair   {u:7.1f}")
    print(f"  traced pair     {t:7.1f}  {t / u:.3f}x   target <= {WAKEUP_MARGIN}x  {'ok' if wake_ok else 'MISSED'}")
    if holds:
        print(f"full holds of the traced pairs ({len(holds)}): {min(holds):.4f} - {max(holds):.4f} s "
              f"(median {statistics.median(holds):.4f} s)   target {TURN_S:.3f} s + at most "
              f"{TURN_TOLERANCE_S * 1000:.0f} ms  {'ok' if holds_ok else 'MISSED'}")
    else:
        print("no full hold in the traced pairs' timelines  MISSED")
    return 0 if wake_ok and holds_ok else 1


if __name__ == "__main__":
    sys.exit(main())
