#!/usr/bin/python3
"""The delay from a process's exit to the return of a wait on it.

Usage: process_wait.py PATH/TO/process_wait_bench [--repetitions N] [--psutil-runs N] [--tail-runs N]
                       [--lifetime-ms MS]

Runs the Google Benchmark program (WaitForSingleObject and the floor, a bare
poll on a pidfd, measured in alternating pairs), then measures psutil's Process.wait and `tail --pid` the
same way: the process waited for is a grandchild of this script (started by
an intermediate child that reaps it), runs process_wait_bench's
--exit-stamper mode, and writes its CLOCK_MONOTONIC time just before it
exits, --lifetime-ms after its "go" (so that pollers have backed off as for
a process that runs a while); the waiter reads the clock when its wait
returns. Prints median and
p99 for each; exits 1 when WaitForSingleObject's median is above 1.1x the
floor's or its p99 is 1 ms or more.

Debian's /usr/bin/python3 is used on purpose: python3-psutil installs there.
"""
import argparse
import json
import os
import statistics
import struct
import subprocess
import sys
import time

MEDIAN_TARGET = 1.1
P99_TARGET_US = 1000.0


def percentile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


class Grandchild:
    """A stamper that is not our child, waiting for its "go" on stdin."""

    def __init__(self, stamper, lifetime_ms):
        go_r, self.go = os.pipe()
        self.stamp, stamp_w = os.pipe()
        pid_r, pid_w = os.pipe()
        self.intermediate = os.fork()
        if self.intermediate == 0:
            target = os.fork()
            if target == 0:
                os.dup2(go_r, 0)
                os.dup2(stamp_w, 3)
                os.execv(stamper, [stamper, "--exit-stamper", str(lifetime_ms)])
            os.write(pid_w, struct.pack("i", target))
            os.waitpid(target, 0)
            os._exit(0)
        for fd in (go_r, stamp_w, pid_w):
            os.close(fd)
        self.pid = struct.unpack("i", os.read(pid_r, 4))[0]
        os.close(pid_r)

    def go_now(self):
        os.write(self.go, b"g")

    def exit_stamp_ns(self):
        return struct.unpack("q", os.read(self.stamp, 8))[0]

    def close(self):
        os.close(self.go)
        os.close(self.stamp)
        os.waitpid(self.intermediate, 0)


def running_own_program(pid, program):
    try:
        return os.readlink(f"/proc/{pid}/exe").endswith(program) and open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] == "S"
    except OSError:
        return False


def measure(stamper, lifetime_ms, runs, wait):
    delays = []
    for _ in range(runs):
        child = Grandchild(stamper, lifetime_ms)
        try:
            woke = wait(child)
            delays.append((woke - child.exit_stamp_ns()) / 1000.0)
        finally:
            child.close()
    return delays


def wait_psutil(child):
    import psutil
    process = psutil.Process(child.pid)
    child.go_now()
    process.wait()
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def wait_tail(child):
    tail = subprocess.Popen(["tail", f"--pid={child.pid}", "-f", "/dev/null"])
    deadline = time.monotonic() + 10
    # tail checks the pid once a second; let it reach its loop first.
    while not running_own_program(tail.pid, "/tail") and time.monotonic() < deadline:
        time.sleep(0.001)
    child.go_now()
    tail.wait()
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("bench")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--psutil-runs", type=int, default=60)
    parser.add_argument("--tail-runs", type=int, default=12)
    parser.add_argument("--lifetime-ms", type=int, default=20)
    args = parser.parse_args()
    stamper = os.path.realpath(args.bench)

    out = subprocess.run(
        [stamper, "--benchmark_format=json", f"--benchmark_repetitions={args.repetitions}"],
        check=True, capture_output=True, text=True,
        env={**os.environ, "LAB4_STAMPER_LIFETIME_MS": str(args.lifetime_ms)}).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    if not runs or any("error_occurred" in b and b["error_occurred"] for b in runs):
        print("process_wait_bench reported an error", file=sys.stderr)
        return 1
    figures = {
        "WaitForSingleObject": (statistics.median(b["median_us"] for b in runs), statistics.median(b["p99_us"] for b in runs)),
        "floor: poll on a pidfd": (statistics.median(b["floor_median_us"] for b in runs),
                                   statistics.median(b["floor_p99_us"] for b in runs)),
    }
    try:
        import psutil
        delays = measure(stamper, args.lifetime_ms, args.psutil_runs, wait_psutil)
        figures[f"psutil {psutil.__version__} Process.wait"] = (statistics.median(delays), percentile(delays, 0.99))
    except ImportError:
        print("psutil not installed: skipped", file=sys.stderr)
    delays = measure(stamper, args.lifetime_ms, args.tail_runs, wait_tail)
    figures["tail --pid"] = (statistics.median(delays), percentile(delays, 0.99))

    print("exit to wake-up, microseconds (the waited-for process is not the waiter's child)")
    for name, (median, p99) in figures.items():
        print(f"  {name:30} median {median:10.1f}   p99 {p99:10.1f}")
    ours, floor = figures["WaitForSingleObject"], figures["floor: poll on a pidfd"]
    ratio = ours[0] / floor[0]
    print(f"  WaitForSingleObject / floor median {ratio:5.2f}x   target <= {MEDIAN_TARGET}x")
    print(f"  WaitForSingleObject p99 {ours[1]:.0f} us   target < {P99_TARGET_US:.0f} us")
    for name, (median, _) in figures.items():
        if name.startswith(("psutil", "tail")):
            print(f"  {name} / WaitForSingleObject median {median / ours[0]:8.1f}x")
    return 0 if ratio <= MEDIAN_TARGET and ours[1] < P99_TARGET_US else 1


if __name__ == "__main__":
    sys.exit(main())
