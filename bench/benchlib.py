"""Shared by the benchmark scripts: a private Xvfb display, sleeping
processes to reach a process count, and the test trace of a program."""
import os
import signal
import subprocess
import tempfile
import time


def process_count():
    return sum(1 for e in os.listdir("/proc") if e.isdigit())


class Sleepers:
    """Sleeping children started until the machine runs `total` processes
    (none when it already does); all past their exec on return."""

    def __init__(self, total):
        self.procs = []
        missing = max(0, total - process_count())
        for _ in range(missing):
            self.procs.append(subprocess.Popen(["sleep", "3600"], stdin=subprocess.DEVNULL))
        deadline = time.monotonic() + 60
        for p in self.procs:
            while time.monotonic() < deadline:
                try:
                    if os.readlink(f"/proc/{p.pid}/exe").endswith("/sleep"):
                        break
                except OSError:
                    pass
                time.sleep(0.001)

    def close(self):
        for p in self.procs:
            p.send_signal(signal.SIGKILL)
        for p in self.procs:
            p.wait()
        self.procs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def free_display():
    """A display number free in this /tmp and in the network namespace, whose
    abstract sockets every mount namespace (a chroot, a container) shares: a
    server there that holds a number takes the client's connection, which
    tries the abstract socket first, and refuses it."""
    with open("/proc/net/unix", encoding="utf-8", errors="replace") as f:
        abstract = f.read()
    start = 100 + os.getpid() % 800
    for i in range(900):
        n = 100 + (start - 100 + i) % 900
        if (not os.path.exists("/tmp/.X%d-lock" % n) and not os.path.exists("/tmp/.X11-unix/X%d" % n)
                and ("@/tmp/.X11-unix/X%d\n" % n) not in abstract):
            return n
    raise RuntimeError("no free X display number")


class Xvfb:
    """A virtual X display of its own, on a free number."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", ":%d" % free_display(), "-displayfd", str(w), "-screen", "0", "1024x768x24",
                                      "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(r)
        self.display = ":" + number.decode().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def environment(display, runtime_dir, namespace):
    env = dict(os.environ)
    env.update({"DISPLAY": display, "QT_QPA_PLATFORM": "xcb", "XDG_RUNTIME_DIR": runtime_dir,
                "LAB4_TEST_NAMESPACE": namespace})
    env.pop("WAYLAND_DISPLAY", None)
    return env


def read_trace(path):
    """[(microseconds, event)] of a trace file; [] while there is none. A
    last line still being written (no newline yet) is left for the next read."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    events = []
    for line in text.split("\n")[:-1]:
        stamp, _, event = line.partition(" ")
        if stamp.isdigit():
            events.append((int(stamp), event))
    return events


def wait_for_event(path, event, timeout=30.0, proc=None):
    """The stamp of the first line `event` in the trace, polled every 0.2 ms."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for stamp, e in read_trace(path):
            if e == event:
                return stamp
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} ended before '{event}'")
        time.sleep(0.0002)
    raise RuntimeError(f"no '{event}' in {path} within {timeout} s")


def private_dir(prefix):
    d = tempfile.mkdtemp(prefix=prefix)
    os.chmod(d, 0o700)
    return d


def window_of(trace):
    """The main window a copy's test trace names, or None before it does."""
    for _, event in read_trace(trace):
        if event.startswith("window "):
            return int(event[7:], 0)
    return None


def end_processes(procs, timeout=15):
    """Asks each process still running to end (SIGTERM), then waits for all;
    one that has not ended within `timeout` seconds is killed."""
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
