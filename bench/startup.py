#!/usr/bin/python3
"""Start-up of the program against a minimal Qt dialog of the same widgets.

Usage: startup.py PROGRAM REFERENCE [--pairs N] [--processes N ...]
                  [--accessibility off|on|both] [--list-before-paint]

On a private Xvfb display, at each process count (sleeping processes are
added to reach it), runs the program and the reference (reference_dialog,
built in this tree) in interleaved pairs, the order alternating, after one
pair to warm the caches. Each run is timed from just before its exec to its
trace's "painted" line (its window's first paint has reached the X server);
the program's process list comes in after that ("catalogue" in its trace),
and that delay is measured too. Then the run gets SIGTERM and its peak
resident memory is read from wait4. With accessibility on, both run with a
session bus of their own (dbus-daemon, which starts the accessibility bus)
and Qt's accessibility bridge forced on. Prints the medians and their
ratios; exits 1 when a target is missed: start-up at most 1.1x the
reference at about 450 and 2,000 processes, peak memory at most 1.1x, the
list in at most 100 ms after the first paint (its 90th percentile).
--list-before-paint measures a build that filled its list before its first
paint (and writes no "catalogue" line), for a comparison with earlier builds.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

MEMORY_TARGET = 1.1
START_UP_TARGET = 1.1
CATALOGUE_TARGET_MS = 100.0


def run_once(program, env, trace, catalogue):
    """Milliseconds from exec to the first paint, peak MB, and milliseconds
    from the first paint to the catalogue's arrival (None for the reference)."""
    if os.path.exists(trace):
        os.unlink(trace)
    env = dict(env, LAB4_TEST_TRACE=trace, LAB4_TEST_TRACE_PAINT="1")
    begin = time.monotonic_ns() // 1000
    proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    later = None
    try:
        painted = benchlib.wait_for_event(trace, "painted", proc=proc)
        if catalogue:
            filled = wait_for_prefix(trace, "catalogue ", proc)
            later = (filled - painted) / 1000.0
    finally:
        proc.send_signal(signal.SIGTERM)
        _, _, usage = os.wait4(proc.pid, 0)
        proc.returncode = 0
    return (painted - begin) / 1000.0, usage.ru_maxrss / 1024.0, later


def wait_for_prefix(path, prefix, proc, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for stamp, e in benchlib.read_trace(path):
            if e.startswith(prefix):
                return stamp
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} ended before '{prefix}'")
        time.sleep(0.0002)
    raise RuntimeError(f"no '{prefix}' in {path} within {timeout} s")


class SessionBus:
    """A session bus of its own, with the accessibility bus started on it as
    a desktop session has it (Qt's bridge uses that bus only when it is
    already there; it starts the registry itself), all in a process group of
    their own, whose sockets go into `runtime_dir`."""

    def __init__(self, runtime_dir):
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime_dir)
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=env, start_new_session=True)
        self.address = self.proc.stdout.readline().decode().strip()
        if not self.address:
            self.close()
            raise RuntimeError("dbus-daemon gave no address")
        env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        subprocess.run(["dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply", "/org/a11y/bus",
                        "org.a11y.Bus.GetAddress"], env=env, check=True, stdout=subprocess.DEVNULL, timeout=30)

    def close(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def measure(args, env, trace, count, label):
    """One process count: prints its figures; True when every target is met."""
    with benchlib.Sleepers(count):
        running = benchlib.process_count()
        times = {"program": [], "reference": []}
        memory = {"program": [], "reference": []}
        catalogue = []
        exe = {"program": args.program, "reference": args.reference}
        for i in range(args.pairs + 1):
            order = ["program", "reference"] if i % 2 == 0 else ["reference", "program"]
            for kind in order:
                ms, mb, later = run_once(exe[kind], env, trace, kind == "program" and not args.list_before_paint)
                if i > 0:  # the first pair warms the caches
                    times[kind].append(ms)
                    memory[kind].append(mb)
                    if later is not None:
                        catalogue.append(later)
    t = {k: statistics.median(v) for k, v in times.items()}
    m = {k: statistics.median(v) for k, v in memory.items()}
    ratio, mratio = t["program"] / t["reference"], m["program"] / m["reference"]
    late = statistics.median(catalogue) if catalogue else 0.0
    late90 = sorted(catalogue)[int(0.9 * (len(catalogue) - 1))] if catalogue else 0.0
    print(f"{running} processes running, accessibility {label}, median of {args.pairs} interleaved pairs:")
    print(f"  exec to painted: program {t['program']:6.1f} ms, reference {t['reference']:6.1f} ms: "
          f"{ratio:.2f}x   target <= {START_UP_TARGET}x  {'ok' if ratio <= START_UP_TARGET else 'MISSED'}")
    print(f"  peak memory:     program {m['program']:6.1f} MB, reference {m['reference']:6.1f} MB: "
          f"{mratio:.2f}x   target <= {MEMORY_TARGET}x  {'ok' if mratio <= MEMORY_TARGET else 'MISSED'}")
    if catalogue:
        print(f"  process list in after the first paint: median {late:5.1f} ms, p90 {late90:5.1f} ms   "
              f"target p90 <= {CATALOGUE_TARGET_MS:.0f} ms  {'ok' if late90 <= CATALOGUE_TARGET_MS else 'MISSED'}")
    else:
        print("  process list: filled before the first paint")
    return ratio <= START_UP_TARGET and mratio <= MEMORY_TARGET and late90 <= CATALOGUE_TARGET_MS


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("reference")
    parser.add_argument("--pairs", type=int, default=15)
    parser.add_argument("--processes", type=int, nargs="+", default=[450, 2000])
    parser.add_argument("--accessibility", choices=["off", "on", "both"], default="both")
    parser.add_argument("--list-before-paint", action="store_true")
    args = parser.parse_args()

    runtime = benchlib.private_dir("lab4-startup-")
    failed = False
    try:
        with benchlib.Xvfb() as x:
            env = benchlib.environment(x.display, runtime, f"startup{os.getpid()}")
            trace = os.path.join(runtime, "trace")
            modes = ["off", "on"] if args.accessibility == "both" else [args.accessibility]
            for mode in modes:
                if mode == "off":
                    # No session bus: Qt's accessibility bridge stays off.
                    quiet = {k: v for k, v in env.items() if k not in ("DBUS_SESSION_BUS_ADDRESS",
                                                                        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON")}
                    for count in args.processes:
                        failed = not measure(args, quiet, trace, count, "off") or failed
                    continue
                with SessionBus(runtime) as bus:
                    on = dict(env, DBUS_SESSION_BUS_ADDRESS=bus.address, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                              NO_AT_BRIDGE="0")
                    for count in args.processes:
                        failed = not measure(args, on, trace, count, "on") or failed
    finally:
        shutil.rmtree(runtime, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
