"""A counting pair under load: every turn goes to the other copy, and no
worker ever reports a time-out.

Two copies count (offscreen, each with its own test trace, boxes answered at
once) while as many busy loops as the machine has processors keep every
processor busy. A turn is a run of display updates in one copy; a new turn
starts where a copy's updates resume after a pause of more than a second.
The turns of both copies, in time order, must alternate: a copy that has two
turns in a row took the mutex back from a waiter (a double turn). Either
copy's "Время ожидания закончилось" box is a time-out: the waiter gave up
after its 8 s limit. Both must be 0.

Usage: turns_under_load.py PROGRAM [--turns 1000] [--load N]
"""
import argparse
import os
import subprocess
import sys
import time

import copies

CMD_START = 4001
TIMEOUT_TEXT = "Время ожидания закончилось"
# A pause in one copy's updates longer than this begins its next turn (the
# ticks are 10 ms apart; the other copy's turn is 4 s).
TURN_GAP_US = 1_000_000


def turn_starts(displays):
    """The stamps at which each turn of one copy began."""
    starts = []
    last = None
    for stamp, _ in displays:
        if last is None or stamp - last > TURN_GAP_US:
            starts.append(stamp)
        last = stamp
    return starts


def timeouts(copy):
    return sum(1 for _, what in copy.trace() if what.startswith("message ") and TIMEOUT_TEXT in what)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--turns", type=int, default=1000)
    parser.add_argument("--load", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()

    session = copies.Session(args.program)
    load = []
    try:
        first, first_window, second = session.start_pair()
        began = copies.monotonic_us()
        copies.send_command(session.socket_dir(), first_window, CMD_START)
        load = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(args.load)]
        report_at = time.monotonic() + 60
        while True:
            owners = sorted([(s, 0) for s in turn_starts(first.displays(began))] +
                            [(s, 1) for s in turn_starts(second.displays(began))])
            if len(owners) >= args.turns + 1:
                break
            if first.process.poll() is not None or second.process.poll() is not None:
                print("FAILED: a copy ended during the run")
                return 1
            if time.monotonic() >= report_at:
                so_far = sum(1 for a, b in zip(owners, owners[1:]) if a[1] == b[1])
                print("  %d turns so far, %d double, %d time-out boxes"
                      % (len(owners), so_far, timeouts(first) + timeouts(second)), flush=True)
                report_at += 60
            time.sleep(1)
        # The last turn may still run: judge the completed ones.
        owners = owners[:args.turns]
        doubles = sum(1 for a, b in zip(owners, owners[1:]) if a[1] == b[1])
        boxes = timeouts(first) + timeouts(second)
        first.end()
        second.end()
    finally:
        for process in load:
            process.kill()
            process.wait()
        session.close()

    print("a counting pair under %d busy loops: %d turns, %d double turns, %d time-out boxes"
          % (args.load, len(owners), doubles, boxes))
    if doubles != 0 or boxes != 0:
        print("MISSED: every turn goes to the other copy, and no time-out")
        return 1
    print("target met: 0 double turns, 0 time-out boxes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
