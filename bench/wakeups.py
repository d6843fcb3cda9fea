#!/usr/bin/python3
"""Wake-ups per second of two counting copies against a Qt timer.

Usage: wakeups.py PROGRAM REFERENCE [--turns N]

On a private Xvfb display, starts two copies of the program (with traces),
presses "Start" in one of them (a click through xdotool), and, during each of
N turns, counts the wake-ups of both copies over 3 s from 0.3 s into the
turn: the copy whose display counts, and the copy whose worker waits for
the turn mutex. A wake-up is a voluntary context switch of any thread of
the process (/proc/PID/task/*/status): each time a thread blocked and was
woken again. The reference is `reference_dialog --count`, a minimal dialog
whose Qt timer sets the same display 100 times a second, measured the same
way. Prints the medians over the turns; exits 1 when a target is missed.

Targets. The reference's window thread and Qt's X11 reader wake about 3
times per display update (the timer; the round trip with which Qt's
backing store waits before it paints over the shared-memory image again;
its answer read by the reader thread). The counting copy's window thread
and reader do the same for each WM_SETTEXT. Its worker adds what a thread
that pauses between ticks cannot do without: waking at each tick. So the
counting copy is held to the reference plus that one wake-up per tick,
with a 10 % margin: at most 1.1 x (the reference + 100/s). Its ratio to the reference is printed beside (about
1.33x at best: a ratio of 1.1x would leave the worker a third of a wake-up
per tick). The waiting copy: at most one wake-up a second.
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

UPDATES_PER_S = 100  # display updates a second, in both
MARGIN = 1.1  # over the reference and the worker's wake-up at each tick
WAITING_TARGET = 1.0  # per second
WINDOW_S = 3.0
LEAD_S = 0.3


def switches(pid):
    """{tid: voluntary switches} of every thread of `pid`."""
    result = {}
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        result[status.split("/")[4]] = int(line.split()[1])
        except OSError:
            pass
    return result


def rate(before, after, seconds):
    return sum(after[t] - before.get(t, 0) for t in after) / seconds


def displays(trace):
    return [(s, e) for s, e in benchlib.read_trace(trace) if e.startswith("display ")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("reference")
    parser.add_argument("--turns", type=int, default=4)
    args = parser.parse_args()

    runtime = benchlib.private_dir("lab4-wakeups-")
    procs = []
    try:
        with benchlib.Xvfb() as x:
            env = benchlib.environment(x.display, runtime, f"wakeups{os.getpid()}")

            # The reference first, alone on the display.
            ref = subprocess.Popen([args.reference, "--count"], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            procs.append(ref)
            time.sleep(1.5)
            ref_rates = []
            for _ in range(args.turns):
                before = switches(ref.pid)
                time.sleep(WINDOW_S)
                ref_rates.append(rate(before, switches(ref.pid), WINDOW_S))
            ref.send_signal(signal.SIGTERM)
            ref.wait()

            traces = [os.path.join(runtime, f"trace{i}") for i in range(2)]
            copies = []
            for trace in traces:
                p = subprocess.Popen([args.program], env=dict(env, LAB4_TEST_TRACE=trace), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
                procs.append(p)
                copies.append(p)
                benchlib.wait_for_event(trace, "panel off" if trace == traces[0] else "panel on", proc=p)
            benchlib.wait_for_event(traces[0], "panel on", proc=copies[0])
            # No window manager: the second copy's window lies on top; click its Start.
            subprocess.run(["xdotool", "mousemove", str(226 + 91 + 37), str(232 + 288 + 12), "click", "1"], env=env,
                           check=True)

            counting_rates, waiting_rates = [], []
            last_owner = None
            deadline = time.monotonic() + 30 + 5 * args.turns
            while len(counting_rates) < args.turns and time.monotonic() < deadline:
                latest = [max(displays(t), default=(0, "")) for t in traces]
                owner = 0 if latest[0][0] > latest[1][0] else 1
                if latest[owner][0] == 0 or owner == last_owner:
                    time.sleep(0.005)
                    continue
                # A turn began in `owner`'s copy.
                last_owner = owner
                time.sleep(LEAD_S)
                counter, waiter = copies[owner].pid, copies[1 - owner].pid
                before = (switches(counter), switches(waiter))
                time.sleep(WINDOW_S)
                after = (switches(counter), switches(waiter))
                # Only a window wholly inside one turn counts.
                latest_other = max(displays(traces[1 - owner]), default=(0, ""))[0]
                if latest_other > latest[owner][0]:
                    continue
                counting_rates.append(rate(before[0], after[0], WINDOW_S))
                waiting_rates.append(rate(before[1], after[1], WINDOW_S))
            if len(counting_rates) < args.turns:
                print("the copies did not take turns", file=sys.stderr)
                return 2
    finally:
        benchlib.end_processes(procs)
        shutil.rmtree(runtime, ignore_errors=True)

    reference = statistics.median(ref_rates)
    counting = statistics.median(counting_rates)
    waiting = statistics.median(waiting_rates)
    ratio = counting / reference
    extra = (counting - reference) / UPDATES_PER_S
    floor = reference + UPDATES_PER_S
    counting_ok = counting <= MARGIN * floor
    print(f"wake-ups per second, median of {args.turns} windows of {WINDOW_S:.0f} s:")
    print(f"  reference (Qt timer, {UPDATES_PER_S} display updates/s)   {reference:7.1f}")
    print(f"  counting copy                               {counting:7.1f}  {ratio:.2f}x the reference, "
          f"{extra:+.2f} per display update   target <= {MARGIN} x {floor:.0f} (reference + 1 per tick) = "
          f"{MARGIN * floor:.0f}  {'ok' if counting_ok else 'MISSED'}")
    print(f"  copy waiting for its turn                   {waiting:7.1f}  "
          f"target <= {WAITING_TARGET:.0f}/s  {'ok' if waiting <= WAITING_TARGET else 'MISSED'}")
    return 0 if counting_ok and waiting <= WAITING_TARGET else 1

if __name__ == "__main__":
    sys.exit(main())
