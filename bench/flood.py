#!/usr/bin/python3
"""A counting pair while a third process floods one copy with connections,
against the same pair unflooded.

Usage: flood.py PATH/TO/qarn-lab4 [--seconds S] [--flooders N]

For each of the two runs: starts a pair, starts counting, counts the
display updates both copies show in S seconds (one copy counts at a time,
so about 100 a second), then sends SIGTERM to the copy that is (or would
be) flooded and times until it has exited. In the flooded run, N
processes connect to that copy's socket and close again as fast as they
can for the whole time. Prints updates per second and the exit time of
each run; exits 1 when the flooded updates fall more than 10 % below the
unflooded ones or the flooded exit takes a second or more.
"""
import argparse
import multiprocessing
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import copies  # noqa: E402

CMD_START = 4001
UPDATES_TARGET = 0.90
EXIT_TARGET_S = 1.0


def flood(path, stop, connected):
    done = 0
    while not stop.is_set():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.setblocking(False)
        try:
            s.connect(path)
            done += 1
        except OSError:
            pass
        s.close()
    with connected.get_lock():
        connected.value += done


def run(program, seconds, flooders):
    session = copies.Session(program)
    try:
        first, first_window, second = session.start_pair()
        entry = copies.window_entry(session.socket_dir(), first_window)

        stop = multiprocessing.Event()
        connected = multiprocessing.Value("q", 0)
        workers = [multiprocessing.Process(target=flood,
                                           args=(entry, stop, connected))
                   for _ in range(flooders)]
        flood_began = time.monotonic()
        for w in workers:
            w.start()
        time.sleep(0.5)  # let the flood get going before the measurement
        begin = copies.monotonic_us()
        copies.send_command(session.socket_dir(), first_window, CMD_START)
        time.sleep(seconds)
        end = copies.monotonic_us()
        shown = sum(1 for stamp, _ in first.displays(begin) + second.displays(begin) if stamp <= end)

        terminated = time.monotonic()
        first.end(timeout=60)
        exit_s = time.monotonic() - terminated
        stop.set()
        for w in workers:
            w.join()
        flood_rate = connected.value / (time.monotonic() - flood_began)
        return shown / ((end - begin) / 1e6), exit_s, flood_rate
    finally:
        session.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--seconds", type=float, default=12.0)
    parser.add_argument("--flooders", type=int, default=4)
    args = parser.parse_args()

    calm_rate, calm_exit, _ = run(args.program, args.seconds, 0)
    flood_rate, flood_exit, connections = run(args.program, args.seconds, args.flooders)
    ratio = flood_rate / calm_rate
    print("counting pair, display updates per second over %.0f s, and SIGTERM to exit:" % args.seconds)
    print("  unflooded: %.1f updates/s, exit %.0f ms" % (calm_rate, calm_exit * 1000))
    print("  flooded by %d processes (%.0f connections/s): %.1f updates/s (%.1f %% of unflooded), exit %.0f ms"
          % (args.flooders, connections, flood_rate, ratio * 100, flood_exit * 1000))
    missed = []
    if ratio < UPDATES_TARGET:
        missed.append("flooded updates more than 10 % below unflooded")
    if flood_exit >= EXIT_TARGET_S:
        missed.append("flooded exit not under 1 s")
    if missed:
        print("MISSED: " + "; ".join(missed))
        return 1
    print("targets met: updates within 10 %, exit under 1 s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
