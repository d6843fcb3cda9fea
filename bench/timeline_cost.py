#!/usr/bin/python3
"""What the Timeline window costs a counting pair.

Usage: timeline_cost.py PROGRAM [--turns N]

On a private Xvfb display, runs a counting pair twice: without the Timeline
(as today), then with `--timeline` in both copies. For each run and N turns:
the turn's length (first display of a turn to the first display of the
next, in the other copy: 401 ticks of 10 ms and the hand-over), the wake-ups
a second of the counting copy's worker (the thread Start made: voluntary
context switches from /proc/PID/task/TID/status), and the CPU time of each
copy (utime + stime of /proc/PID/stat) as a share of one core.

With the window open, also how soon the other copy's window learns of a
turn: from the holder's first display of the turn to the other copy's
status line naming it the holder (the channel, then at most one frame).

Targets, with the window open: the other copy's window within 100 ms; the median turn 4.010 s + at most 1 ms; the
worker's wake-ups at their floor, one a tick (100/s, 10 % margin); the
window's cost, the CPU share with it less the share without, at most 5 % of
one core in the counting copy, which repaints at most 30 times a second.
Exits 1 when a target is missed.
"""
import argparse
import glob
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

TURN_S = 4.010
TURN_MARGIN_S = 0.001
WORKER_FLOOR = 100.0
MARGIN = 1.1
CPU_TARGET = 0.05
LEARN_TARGET_MS = 100.0
WINDOW_S = 3.0
LEAD_S = 0.3
TICKS = os.sysconf("SC_CLK_TCK")


def tids(pid):
    return {p.split("/")[4] for p in glob.glob(f"/proc/{pid}/task/*")}


def switches(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/status") as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def first_displays(trace):
    """Stamps (µs) of the first display of each turn of one copy."""
    starts, last = [], None
    for stamp, event in benchlib.read_trace(trace):
        if not event.startswith("display "):
            continue
        if last is None or stamp - last > 1_000_000:
            starts.append(stamp)
        last = stamp
    return starts


def run(program, turns, timeline):
    runtime = benchlib.private_dir("lab4-timeline-")
    procs = []
    try:
        with benchlib.Xvfb() as x:
            env = benchlib.environment(x.display, runtime, f"timeline{os.getpid()}{int(timeline)}")
            traces = [os.path.join(runtime, f"trace{i}") for i in range(2)]
            copies = []
            for trace in traces:
                argv = [program] + (["--timeline"] if timeline else [])
                p = subprocess.Popen(argv, env=dict(env, LAB4_TEST_TRACE=trace), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
                procs.append(p)
                copies.append(p)
                benchlib.wait_for_event(trace, "panel off" if trace == traces[0] else "panel on", proc=p)
            benchlib.wait_for_event(traces[0], "panel on", proc=copies[0])
            before_start = [tids(p.pid) for p in copies]
            subprocess.run(["xdotool", "mousemove", str(226 + 91 + 37), str(232 + 288 + 12), "click", "1"], env=env,
                           check=True)
            time.sleep(1.0)
            # The worker is the thread Start made that wakes most (one a tick while it counts,
            # and it has counted in one of the copies by now; the other's is found the same way
            # once it has had a turn).
            workers = [None, None]
            worker_rates, cpu_counting, cpu_waiting = [], [], []
            last_owner = None
            deadline = time.monotonic() + 30 + 5 * turns
            while len(worker_rates) < turns and time.monotonic() < deadline:
                latest = [max((s for s, e in benchlib.read_trace(t) if e.startswith("display ")), default=0)
                          for t in traces]
                owner = 0 if latest[0] > latest[1] else 1
                if latest[owner] == 0 or owner == last_owner:
                    time.sleep(0.005)
                    continue
                last_owner = owner
                time.sleep(LEAD_S)
                counter, waiter = copies[owner].pid, copies[1 - owner].pid
                made = tids(counter) - before_start[owner]
                workers[owner] = max(made, key=lambda tid: switches(counter, tid))
                w0, c0, q0 = switches(counter, workers[owner]), cpu_s(counter), cpu_s(waiter)
                time.sleep(WINDOW_S)
                w1, c1, q1 = switches(counter, workers[owner]), cpu_s(counter), cpu_s(waiter)
                worker_rates.append((w1 - w0) / WINDOW_S)
                cpu_counting.append((c1 - c0) / WINDOW_S)
                cpu_waiting.append((q1 - q0) / WINDOW_S)
            starts = sorted(first_displays(traces[0]) + first_displays(traces[1]))
            lengths = [(b - a) / 1e6 for a, b in zip(starts, starts[1:])]
            learned = []
            if timeline:
                for holder in (0, 1):
                    other = benchlib.read_trace(traces[1 - holder])
                    named = f"(pid {copies[holder].pid}) for"
                    for t0 in first_displays(traces[holder]):
                        seen = [s for s, e in other if s >= t0 - 5000 and e.startswith("timeline status") and
                                "held by" in e and named in e.split(";")[0]]
                        if seen:
                            learned.append((seen[0] - t0) / 1000.0)
    finally:
        benchlib.end_processes(procs)
        shutil.rmtree(runtime, ignore_errors=True)
    if len(worker_rates) < turns or not lengths:
        raise RuntimeError("the copies did not take turns")
    return (statistics.median(lengths), statistics.median(worker_rates), statistics.median(cpu_counting),
            statistics.median(cpu_waiting), len(lengths), learned)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--turns", type=int, default=4)
    args = parser.parse_args()
    closed = run(args.program, args.turns, False)
    opened = run(args.program, args.turns, True)
    print(f"medians over {args.turns} windows of {WINDOW_S:.0f} s      Timeline closed   Timeline open")
    print(f"  turn length (s, {opened[4]} turns)            {closed[0]:10.4f}      {opened[0]:10.4f}   "
          f"target <= {TURN_S + TURN_MARGIN_S:.3f}")
    print(f"  counting worker's wake-ups/s            {closed[1]:10.1f}      {opened[1]:10.1f}   "
          f"target <= {MARGIN * WORKER_FLOOR:.0f}")
    print(f"  counting copy's CPU (share of a core)   {closed[2]:10.3f}      {opened[2]:10.3f}")
    print(f"  waiting copy's CPU (share of a core)    {closed[3]:10.3f}      {opened[3]:10.3f}")
    learned = opened[5]
    learned_ok = bool(learned) and max(learned) <= LEARN_TARGET_MS
    if learned:
        print(f"  the other copy's window learns of a turn: median {statistics.median(learned):.1f} ms, "
              f"at most {max(learned):.1f} ms over {len(learned)} turns   target <= {LEARN_TARGET_MS:.0f} ms")
    else:
        print("  the other copy's window never named the holder")
    cost = opened[2] - closed[2]
    print(f"  the window's cost while it repaints: {cost:+.3f} of a core   target <= {CPU_TARGET:.2f}")
    ok = (opened[0] <= TURN_S + TURN_MARGIN_S and closed[0] <= TURN_S + TURN_MARGIN_S
          and opened[1] <= MARGIN * WORKER_FLOOR and cost <= CPU_TARGET and learned_ok)
    print("ok" if ok else "MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
