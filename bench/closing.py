#!/usr/bin/python3
"""The time from SIGTERM to the end of a copy, in every state of its pair.

Usage: closing.py PATH/TO/qarn-lab4 [--rounds N]

Each round starts a fresh pair and brings it into one state, then sends
SIGTERM to one copy and times it until it has ended (waitpid):

  idle               both panels on, nothing counting
  counting           the copy that counts is ended
  waiting            the copy whose worker waits for its turn is ended
  peer stopped, holding   the peer, which holds the turn, is stopped (SIGSTOP)
  peer stopped, waiting   the peer, which waits for its turn, is stopped
  send to stopped peer    the peer is stopped, then Start is pressed in the
                          copy, whose start notice to the peer then waits

A stopped peer is resumed and ended afterwards. Prints median and maximum
per state; exits 1 when any copy took a second or more.
"""
import argparse
import os
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import copies  # noqa: E402

TARGET_US = 1_000_000
CMD_START = 4001


def start_counting(session, first, first_window, second):
    """Starts both workers; returns (holder, waiter) once one of them counts."""
    since = copies.monotonic_us()
    copies.send_command(session.socket_dir(), first_window, CMD_START)

    def holder(_):
        a, b = first.displays(since), second.displays(since)
        if len(a) >= 3 and (not b or a[-1][0] > b[-1][0]):
            return first
        if len(b) >= 3 and (not a or b[-1][0] > a[-1][0]):
            return second
        return None
    counting = first.wait_for(holder)
    return counting, (second if counting is first else first)


def end_timed(copy):
    began = copies.monotonic_us()
    copy.end()
    return copies.monotonic_us() - began


def resume_and_end(copy):
    os.kill(copy.process.pid, signal.SIGCONT)
    copy.end()


def one_round(session, state):
    first, first_window, second = session.start_pair()
    if state == "idle":
        took = end_timed(first)
        second.end()
        return took
    if state == "send to stopped peer":
        os.kill(second.process.pid, signal.SIGSTOP)
        pending = copies.post_command(session.socket_dir(), first_window, CMD_START)
        first.wait_for(lambda lines: any(what == "display 0" for _, what in lines))
        time.sleep(0.05)  # the start notice is on its way to the stopped peer
        took = end_timed(first)
        pending.close()
        resume_and_end(second)
        return took
    holder, waiter = start_counting(session, first, first_window, second)
    if state == "counting":
        took = end_timed(holder)
        waiter.end()
        return took
    if state == "waiting":
        took = end_timed(waiter)
        holder.end()
        return took
    stopped, closing = (holder, waiter) if state == "peer stopped, holding" else (waiter, holder)
    os.kill(stopped.process.pid, signal.SIGSTOP)
    took = end_timed(closing)
    resume_and_end(stopped)
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--rounds", type=int, default=8)
    args = parser.parse_args()

    states = ["idle", "counting", "waiting", "peer stopped, holding", "peer stopped, waiting",
              "send to stopped peer"]
    results = {}
    for state in states:
        samples = []
        for _ in range(args.rounds):
            session = copies.Session(args.program)
            try:
                samples.append(one_round(session, state))
            finally:
                for copy in session.copies:
                    if copy.process.poll() is None:
                        os.kill(copy.process.pid, signal.SIGCONT)
                session.close()
        results[state] = samples

    print("SIGTERM to the copy's end, %d rounds a state (ms):" % args.rounds)
    worst = 0
    for state in states:
        samples = results[state]
        worst = max(worst, max(samples))
        print("  %-24s median %7.1f   max %7.1f" % (state, statistics.median(samples) / 1000, max(samples) / 1000))
    if worst >= TARGET_US:
        print("MISSED: a copy took a second or more to end")
        return 1
    print("target met: every copy ended within 1 s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
