#!/usr/bin/python3
"""The time from kill -9 of a copy to its peer's panel going off.

Usage: peer_death.py PATH/TO/qarn-lab4 [--kills N]

Starts a first copy, then N times: starts a second copy, waits until both
panels are on, kills the second with SIGKILL and reads from the first
copy's trace when its panel went off (both on CLOCK_MONOTONIC). Every
other round the pair is counting when the kill comes. Prints median and
p99; exits 1 when the p99 is a second or more.
"""
import argparse
import os
import signal
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import copies  # noqa: E402

P99_TARGET_US = 1_000_000
CMD_START = 4001


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--kills", type=int, default=100)
    args = parser.parse_args()

    session = copies.Session(args.program)
    samples = []
    try:
        survivor = session.start()
        survivor_window = survivor.window()
        survivor.wait_panel("panel off")
        for round_ in range(args.kills):
            since = copies.monotonic_us()
            victim = session.start()
            victim.window()
            survivor.event_after("panel on", since)
            victim.wait_panel("panel on")
            if round_ % 2 == 1:
                counting = copies.monotonic_us()
                copies.send_command(session.socket_dir(), survivor_window, CMD_START)
                victim.wait_for(lambda _: survivor.displays(counting) or victim.displays(counting))
            killed = copies.monotonic_us()
            os.kill(victim.process.pid, signal.SIGKILL)
            off = survivor.event_after("panel off", killed)
            victim.process.wait()
            samples.append(off - killed)
        survivor.end()
    finally:
        session.close()

    median = statistics.median(samples)
    p99 = copies.percentile(samples, 0.99)
    print("kill -9 of a peer to the survivor's panel off, %d kills (half while counting):" % len(samples))
    print("  median %.2f ms, p99 %.2f ms, max %.2f ms" % (median / 1000, p99 / 1000, max(samples) / 1000))
    if p99 >= P99_TARGET_US:
        print("MISSED: p99 is not under 1 s")
        return 1
    print("target met: p99 under 1 s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
