"""Copies of the built program for the benchmark scripts: each with its own
trace file (LAB4_TEST_TRACE), all in a private runtime directory and mutex
namespace, on Qt's offscreen platform.

Not a benchmark itself; peer_death.py, flood.py and closing.py use it.
"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

import benchlib

FRAME_MAGIC = 0x31574C51
REQUEST_KIND = 1
WM_COMMAND = 273


def monotonic_us():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


class Session:
    """A runtime directory and mutex namespace of their own for the copies."""

    def __init__(self, program):
        self.program = program
        self.root = tempfile.mkdtemp(prefix="lab4-bench-")
        self.env = dict(os.environ)
        self.env.update(
            XDG_RUNTIME_DIR=self.root,
            LAB4_TEST_NAMESPACE="bench%d" % os.getpid(),
            QT_QPA_PLATFORM="offscreen",
        )
        self.count = 0
        self.copies = []

    def socket_dir(self):
        return os.path.join(self.root, "qarn-lab4")

    def start(self, args=()):
        """Starts a copy with `args` on its command line."""
        trace = os.path.join(self.root, "trace-%d" % self.count)
        self.count += 1
        env = dict(self.env, LAB4_TEST_TRACE=trace)
        copy = Copy(subprocess.Popen([self.program, *args], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), trace)
        self.copies.append(copy)
        return copy

    def start_pair(self, args=()):
        """Starts two copies with `args` and returns (first, first's window, second) once both
        panels are on."""
        first = self.start(args)
        first_window = first.window()
        first.wait_panel("panel off")
        second = self.start(args)
        second.window()
        second.wait_panel("panel on")
        first.wait_panel("panel on")
        return first, first_window, second

    def close(self):
        for copy in self.copies:
            copy.kill()
        shutil.rmtree(self.root, ignore_errors=True)


class Copy:
    def __init__(self, process, trace):
        self.process = process
        self.trace_path = trace

    def trace(self):
        return benchlib.read_trace(self.trace_path)

    def wait_for(self, condition, timeout=30.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            found = condition(self.trace())
            if found:
                return found
            time.sleep(0.002)
        raise TimeoutError("copy %d: condition not met in %.0f s" % (self.process.pid, timeout))

    def event_after(self, event, since):
        def find(lines):
            for stamp, what in lines:
                if stamp > since and what == event:
                    return stamp
            return None
        return self.wait_for(find)

    def window(self):
        def find(lines):
            for _, what in lines:
                if what.startswith("window "):
                    return int(what[7:], 0)
            return None
        return self.wait_for(find)

    def last_panel(self):
        panel = ""
        for _, what in self.trace():
            if what in ("panel on", "panel off"):
                panel = what
        return panel

    def wait_panel(self, state):
        self.wait_for(lambda lines: self.last_panel() == state)

    def displays(self, since=0):
        return [(stamp, int(what[8:])) for stamp, what in self.trace()
                if stamp > since and what.startswith("display ")]

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def terminate(self):
        self.process.send_signal(signal.SIGTERM)

    def end(self, timeout=30):
        """SIGTERM, then waits for the copy to exit."""
        self.terminate()
        self.process.wait(timeout=timeout)


def request_frame(request_id, window, code, lparam=0):
    """One request frame: magic, kind, reserved, id, window, message, wParam, lParam."""
    return struct.pack("=IHHQIIQq", FRAME_MAGIC, REQUEST_KIND, 0, request_id, window, WM_COMMAND, code, lparam)


def window_entry(socket_dir, window):
    """The path of a window's socket entry in the copies' runtime directory."""
    prefix = "w%08x." % window
    return os.path.join(socket_dir, next(n for n in os.listdir(socket_dir) if n.startswith(prefix)))


def post_command(socket_dir, window, code):
    """Sends WM_COMMAND `code` to a copy's window as another process of the user would, without
    waiting for the reply (the copy may be stuck in a send); returns the socket for the caller to close."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        s.connect(window_entry(socket_dir, window))
        s.send(request_frame(1, window, code))
    except OSError:
        s.close()
        raise
    return s


def send_command(socket_dir, window, code):
    """Sends WM_COMMAND `code` to a copy's window and waits for the reply."""
    with post_command(socket_dir, window, code) as s:
        s.recv(64)


def percentile(samples, q):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]
