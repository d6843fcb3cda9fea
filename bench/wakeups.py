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
way. Prints the medians over the turns; exits 1 when a target is missed:
the counting copy at most 1.1x the reference, the waiting copy at most one
wake-up a second.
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

COUNTING_TARGET = 1.1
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
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(runtime, ignore_errors=True)

    reference = statistics.median(ref_rates)
    counting = statistics.median(counting_rates)
    waiting = statistics.median(waiting_rates)
    ratio = counting / reference
    print(f"wake-ups per second, median of {args.turns} windows of {WINDOW_S:.0f} s:")
    print(f"  reference (Qt timer, 100 display updates/s) {reference:7.1f}")
    print(f"  counting copy                               {counting:7.1f}  {ratio:.2f}x the reference   "
          f"target <= {COUNTING_TARGET}x  {'ok' if ratio <= COUNTING_TARGET else 'MISSED'}")
    print(f"  copy waiting for its turn                   {waiting:7.1f}  "
          f"target <= {WAITING_TARGET:.0f}/s  {'ok' if waiting <= WAITING_TARGET else 'MISSED'}")
    return 0 if ratio <= COUNTING_TARGET and waiting <= WAITING_TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
