#!/usr/bin/python3
"""The README's timeline picture, drawn from a real --trace file.

Usage:
  trace_picture.py record PROGRAM TRACE   two copies on a private Xvfb display
                                          share one --trace file: Start is
                                          clicked, they count in turns, Stop is
                                          clicked, Start again, the copy that
                                          holds the turn is killed (kill -9), a
                                          new copy pairs with the survivor,
                                          they count, Stop; then both close.
  trace_picture.py render TRACE SVG       draws the timeline as SVG: each copy's
                                          window thread and worker as tracks,
                                          holds and waits of TrobekMutex with
                                          their values and results, the
                                          commands between the copies with
                                          arrows from send to handling, the
                                          kill, the abandoned wait; below, the
                                          first Start magnified, where the
                                          sends nest across the two copies.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from html import escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

LEFT, TOP = (226, 232)  # where every copy's window stands (no window manager)
START_BUTTON = (LEFT + 91 + 37, TOP + 288 + 12)
STOP_BUTTON = (LEFT + 171 + 37, TOP + 288 + 12)


# ---------------------------------------------------------------- recording

def record(program, trace):
    runtime = benchlib.private_dir("lab4-picture-")
    if os.path.exists(trace):
        os.unlink(trace)
    procs = []
    try:
        with benchlib.Xvfb() as x:
            env = benchlib.environment(x.display, runtime, f"picture{os.getpid()}")

            def start(n):
                test_trace = os.path.join(runtime, f"test-{n}")
                p = subprocess.Popen([program, "--trace", trace], env=dict(env, LAB4_TEST_TRACE=test_trace),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                procs.append(p)
                return p, test_trace

            def click(where):
                # The newest copy's window lies on top.
                subprocess.run(["xdotool", "mousemove", str(where[0]), str(where[1]), "click", "1"], env=env,
                               check=True)

            def displays(test_trace, since=0):
                return [s for s, e in benchlib.read_trace(test_trace) if e.startswith("display ") and s > since]

            def turns(traces, since):
                shown = sorted((s, i) for i, t in enumerate(traces) for s in displays(t, since))
                return sum(1 for k in range(len(shown)) if k == 0 or shown[k][1] != shown[k - 1][1])

            def wait(condition, timeout=60):
                end = time.monotonic() + timeout
                while not condition():
                    if time.monotonic() > end:
                        raise RuntimeError("the copies did not get there")
                    time.sleep(0.01)

            a, ta = start(0)
            benchlib.wait_for_event(ta, "panel off", proc=a)
            b, tb = start(1)
            benchlib.wait_for_event(tb, "panel on", proc=b)
            benchlib.wait_for_event(ta, "panel on", proc=a)
            time.sleep(0.5)
            began = copies_now()
            click(START_BUTTON)
            wait(lambda: turns([ta, tb], began) >= 3)
            time.sleep(1.0)
            click(STOP_BUTTON)
            time.sleep(1.0)
            again = copies_now()
            click(START_BUTTON)
            # The second copy is killed a second into a turn of its own.
            wait(lambda: displays(tb, again))
            time.sleep(1.0)
            b.send_signal(signal.SIGKILL)
            b.wait()
            killed = copies_now()
            wait(lambda: any(e == "panel off" and s > killed for s, e in benchlib.read_trace(ta)))
            time.sleep(1.0)
            c, tc = start(2)
            benchlib.wait_for_event(tc, "panel on", proc=c)
            time.sleep(0.5)
            paired = copies_now()
            click(START_BUTTON)
            wait(lambda: turns([ta, tc], paired) >= 2)
            time.sleep(1.0)
            click(STOP_BUTTON)
            time.sleep(0.5)
    finally:
        # One after the other, the newest first, so that each farewell is heard.
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(runtime, ignore_errors=True)


def copies_now():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


# ---------------------------------------------------------------- reading

MUTEX_PID = 1 << 22  # the turn mutex's own track
BEGINS = " (begins)"


def read(trace):
    """The file as slices with their depth on their track; a worker's slice
    that only began (its mark and no slice) never ended."""
    with open(trace, encoding="utf-8") as f:
        records = json.loads(f.read() + "]")
    names, sort_index = {}, {}
    slices, flows, instants = [], {}, []
    for r in records:
        pid, ph = r["pid"], r["ph"]
        if ph == "M" and r["name"] == "process_name":
            names[pid] = r["args"]["name"]
        elif ph == "M" and r["name"] == "process_sort_index":
            sort_index[pid] = r["args"]["sort_index"]
        elif ph == "X":
            args = r.get("args", {})
            slices.append(dict(r, end=r["ts"] + r["dur"], args=args, end_args=args))
        elif ph in "sf":
            flows.setdefault(r["id"], {})[ph] = r
        elif ph == "I":
            instants.append(r)
    ended = {(s["pid"], s["tid"], s["name"], s["ts"]) for s in slices}
    for i in instants:
        if i["name"].endswith(BEGINS):
            name = i["name"][:-len(BEGINS)]
            if (i["pid"], i["tid"], name, i["ts"]) not in ended:
                slices.append(dict(i, name=name, end=None, args=i.get("args", {}), end_args={}))
    # Depth on each track, as a viewer nests them.
    by_track = {}
    for s in sorted(slices, key=lambda s: (s["ts"], -(s["end"] or float("inf")))):
        stack = by_track.setdefault((s["pid"], s["tid"]), [])
        while stack and stack[-1]["end"] is not None and s["ts"] >= stack[-1]["end"]:
            stack.pop()
        s["depth"] = len(stack)
        stack.append(s)
    order = sorted((p for p in names if p != MUTEX_PID), key=lambda p: sort_index.get(p, 0))
    last = max(r.get("ts", 0) + r.get("dur", 0) for r in records)
    return names, order, slices, flows, instants, last


# ---------------------------------------------------------------- drawing

COPY_COLOURS = ["#3b6fb6", "#e07b24", "#3a9a5b"]
WAIT_COLOUR = "#c9ced6"
ABANDONED = "#c62828"
TRACK_H = 34
LABEL_W = 190
RIGHT_W = 110  # room for the labels at the right end


class Svg:
    def __init__(self, width, height):
        self.width, self.height, self.items = width, height, []

    def add(self, text):
        self.items.append(text)

    def rect(self, x, y, w, h, fill, title=None, stroke="none"):
        inner = f"<title>{escape(title)}</title>" if title else ""
        self.add(f'<rect x="{x:.1f}" y="{y:.1f}" width="{max(w, 1.0):.1f}" height="{h:.1f}" fill="{fill}" '
                 f'stroke="{stroke}">{inner}</rect>')

    def text(self, x, y, s, size=11, fill="#222", anchor="start", weight="normal", halo=False):
        # A halo keeps a label readable where it crosses a bar.
        extra = ' stroke="white" stroke-width="3" paint-order="stroke"' if halo else ""
        self.add(f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" fill="{fill}" text-anchor="{anchor}" '
                 f'font-weight="{weight}"{extra}>{escape(s)}</text>')

    def line(self, x1, y1, x2, y2, stroke="#555", width=1.0, dash=None, arrow=False):
        extra = f' stroke-dasharray="{dash}"' if dash else ""
        extra += ' marker-end="url(#arrow)"' if arrow else ""
        self.add(f'<line x1="{x1:.1f}" y1="{y1:.1f}" x2="{x2:.1f}" y2="{y2:.1f}" stroke="{stroke}" '
                 f'stroke-width="{width}"{extra}/>')

    def render(self):
        head = (f'<svg xmlns="http://www.w3.org/2000/svg" width="{self.width}" height="{self.height}" '
                f'viewBox="0 0 {self.width} {self.height}" font-family="Liberation Sans, DejaVu Sans, sans-serif">'
                '<defs><marker id="arrow" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" markerHeight="7" '
                'orient="auto-start-reverse"><path d="M 0 0 L 10 5 L 0 10 z" fill="#444"/></marker></defs>'
                f'<rect width="{self.width}" height="{self.height}" fill="white"/>')
        return head + "".join(self.items) + "</svg>\n"


def tracks_of(order, slices):
    """[(pid, tid, label)] in the order of the copies, window thread above its workers."""
    tracks = []
    for pid in order:
        tracks.append((pid, pid, "window"))
        workers = sorted({s["tid"] for s in slices if s["pid"] == pid and s["tid"] != pid},
                         key=lambda t: min(s["ts"] for s in slices if s["tid"] == t))
        if workers:
            tracks.append((pid, tuple(workers), "worker"))
    return tracks


def on_track(slice_, track):
    pid, tid, _ = track
    return slice_["pid"] == pid and (slice_["tid"] in tid if isinstance(tid, tuple) else slice_["tid"] == tid)


class Labels:
    """Places labels so that none lies over another: each is tried at its
    places in turn and left out when every one is taken."""

    def __init__(self, svg, width):
        self.svg, self.width, self.taken = svg, width, []

    @staticmethod
    def extent(text, size):
        return 0.6 * size * len(text)

    def free(self, box):
        x1, y1, x2, y2 = box
        return x2 <= self.width - 4 and all(x2 <= a or x1 >= c or y2 <= b or y1 >= d for a, b, c, d in self.taken)

    def place(self, places, text, size=10, **style):
        """places: [(x, baseline y)] in the order preferred."""
        w = self.extent(text, size)
        for x, y in places:
            box = (x - 1, y - size, x + w + 1, y + 3)
            if self.free(box):
                self.taken.append(box)
                self.svg.text(x, y, text, size=size, halo=True, **style)
                return True
        return False

    def reserve(self, x1, y1, x2, y2):
        self.taken.append((x1, y1, x2, y2))


def draw_overview(svg, y0, width, names, order, slices, flows, instants, last):
    t0 = min(s["ts"] for s in slices)
    t1 = last
    scale = (width - LABEL_W - RIGHT_W) / (t1 - t0)
    x = lambda t: LABEL_W + (t - t0) * scale  # noqa: E731
    tracks = [(MUTEX_PID, MUTEX_PID, "held by")] + tracks_of(order, slices)
    died = deaths(order, slices, instants)
    labels = Labels(svg, width)
    texts = []  # (places, text, style): placed last, above bars and arrows
    rows = {}
    y = y0 + 18
    colour_of = {pid: COPY_COLOURS[i % len(COPY_COLOURS)] for i, pid in enumerate(order)}
    # The time axis, in seconds.
    for second in range(0, int((t1 - t0) / 1e6) + 1, 2):
        xs = x(t0 + second * 1e6)
        svg.line(xs, y0 + 12, xs, y0 + 12 + len(tracks) * TRACK_H + 6, stroke="#eee")
        svg.text(xs, y0 + 8, f"{second} s", size=10, fill="#777", anchor="middle")
    for track in tracks:
        pid, _, label = track
        rows[(pid, label)] = y
        if pid == MUTEX_PID:
            svg.text(8, y + 14, "TrobekMutex", size=11, fill="#222", weight="bold")
            svg.text(8, y + 27, "held by (its own track)", size=10, fill="#555")
        else:
            svg.text(8, y + 14, names[pid].split(", from")[0] + ")", size=11, fill=colour_of[pid], weight="bold")
            svg.text(8, y + 27, label, size=10, fill="#555")
        svg.line(LABEL_W, y + TRACK_H - 4, width - 20, y + TRACK_H - 4, stroke="#ddd")
        for s in slices:
            if pid == MUTEX_PID:
                if s["pid"] != MUTEX_PID:
                    continue
                holder = s["args"].get("pid")
                fill = colour_of.get(holder, "#999")
                svg.rect(x(s["ts"]), y + 8, x(s["end"]) - x(s["ts"]), 14, fill, f"TrobekMutex held by {s['name']}",
                         stroke="#fff")
                continue
            if not on_track(s, track):
                continue
            end = s["end"] if s["end"] is not None else died.get(pid, last)
            colour = colour_of[pid]
            if label == "worker" and s["name"] == "wait for TrobekMutex":
                result = s["end_args"].get("result")
                fill = ABANDONED if result == 128 else WAIT_COLOUR
                svg.rect(x(s["ts"]), y + 12, x(end) - x(s["ts"]), 8, fill,
                         f"wait for TrobekMutex: {s['end_args'].get('outcome', 'never ended')}")
                if result == 128:
                    texts.append(([(x(end) + 3, y - 1), (x(end) + 3, y + TRACK_H + 9), (x(end) - 200, y - 1)],
                                  "WAIT_ABANDONED (128): the holder was killed", dict(fill=ABANDONED, weight="bold")))
            elif label == "worker" and s["name"] == "hold TrobekMutex":
                first = s["args"]["first"]
                last_value = s["end_args"].get("last")
                svg.rect(x(s["ts"]), y + 4, x(end) - x(s["ts"]), 22, colour,
                         f"hold TrobekMutex {first}..{last_value}", stroke="#fff")
                text = f"{first}–{last_value}" if last_value is not None else f"{first}… killed"
                if last_value is None and x(end) - x(s["ts"]) <= Labels.extent(text, 10) + 6:
                    text = "killed"
                w = Labels.extent(text, 10)
                if x(end) - x(s["ts"]) > w + 6:
                    mid = (x(s["ts"]) + x(end)) / 2
                    svg.text(mid, y + 19, text, size=10, fill="white", anchor="middle", weight="bold")
                    labels.reserve(mid - w / 2, y + 9, mid + w / 2, y + 22)
            elif label == "worker" and s["name"] == "message box":
                svg.rect(x(s["ts"]), y + 4, max(x(end) - x(s["ts"]), 3), 22, ABANDONED, "message box")
            elif label == "window" and s["depth"] == 0 and s["name"] not in ("WM_SETTEXT",):
                svg.rect(x(s["ts"]), y + 6, max(x(end) - x(s["ts"]), 2), 18, "#7d7d7d", s["name"])
        y += TRACK_H
    # Commands between the copies: arrows from each send to its handling;
    # hand-overs of the mutex: arrows from each release to the acquisition.
    # A holder killed in its hold wrote only that it took the mutex: its
    # hold lasts to its death.
    row = rows[(MUTEX_PID, "held by")]
    held_from = {s["ts"] for s in slices if s["pid"] == MUTEX_PID}
    for i in instants:
        taken = re.match(r"taken by .*\(pid (\d+)\)$", i["name"])
        if i["pid"] != MUTEX_PID or not taken or i["ts"] in held_from or int(taken.group(1)) not in died:
            continue
        holder = int(taken.group(1))
        svg.rect(x(i["ts"]), row + 8, x(died[holder]) - x(i["ts"]), 14, colour_of.get(holder, "#999"),
                 f"TrobekMutex {i['name']}, killed holding it", stroke="#fff")
        svg.rect(x(died[holder]), row + 8, 3, 14, ABANDONED, "abandoned")
    for flow in flows.values():
        if "s" not in flow or "f" not in flow:
            continue
        if flow["s"]["pid"] == MUTEX_PID:
            row = rows[(MUTEX_PID, "held by")]
            svg.line(x(flow["s"]["ts"]), row + 4, x(flow["f"]["ts"]) + 0.5, row + 8, stroke="#222", width=0.8, arrow=True)
            continue
        if flow["s"]["pid"] == flow["f"]["pid"]:
            continue
        ys = rows[(flow["s"]["pid"], "window")] + 15
        yf = rows[(flow["f"]["pid"], "window")] + 15
        svg.line(x(flow["s"]["ts"]), ys, x(flow["f"]["ts"]), yf, stroke="#444", width=0.8, arrow=True)
    # Labels of the window threads' top slices that matter: Start, Stop, peer gone.
    for s in sorted((s for s in slices if s["tid"] == s["pid"]), key=lambda s: s["ts"]):
        if s["name"] in ("Start", "Stop") and s["args"].get("by") == "click" or s["name"] == "peer gone":
            text = f"{s['name']} clicked" if s["name"] != "peer gone" else "dead peer noticed"
            row = rows[(s["pid"], "window")]
            texts.append(([(x(s["ts"]) + 4, row + 20), (x(s["ts"]) + 4, row + 31), (x(s["ts"]) - 4 - Labels.extent(text, 10), row + 20)],
                          text, dict(fill="#222", weight="bold")))
    # The kill: the last event of a copy that left slices open.
    for pid, moment in died.items():
        svg.line(x(moment), y0 + 12, x(moment), y, stroke=ABANDONED, width=1.5, dash="4 3")
        texts.append(([(x(moment) + 3, y + 12), (x(moment) - 3 - Labels.extent("kill -9", 11) * 2.6, y + 12)],
                      f"kill -9 {names[pid].split(', from')[0]})", dict(fill=ABANDONED, weight="bold", size=11)))
    # Hand-overs: a hold ends, and the other worker's wait ends with its own hold.
    holds = sorted((s for s in slices if s["name"] == "hold TrobekMutex"), key=lambda s: s["ts"])
    for before, after in zip(holds, holds[1:]):
        if before["pid"] == after["pid"] or before["end"] is None or after["ts"] - before["end"] > 1000:
            continue
        row = rows[(after["pid"], "worker")]
        texts.append(([(x(after["ts"]) + 3, row + 2), (x(after["ts"]) + 3, row + TRACK_H + 2)],
                      f"hand-over {after['ts'] - before['end']:.0f} µs", dict(fill="#222", size=9)))
    for places, text, style in texts:
        size = style.pop("size", 10)
        labels.place(places, text, size=size, **style)
    return y + 30


def deaths(order, slices, instants):
    """{pid: when it died} of each copy that left slices open: it was killed
    then. A killed copy writes nothing at its death; the first sign of it in
    another copy (a wait that ends abandoned, the peer's death noticed)
    after its last record tells when."""
    died = {}
    for pid in order:
        if not any(s["pid"] == pid and s["end"] is None for s in slices):
            continue
        last = max(max(s["end"] or s["ts"] for s in slices if s["pid"] == pid),
                   max((i["ts"] for i in instants if i["pid"] == pid), default=0))
        signs = [s["end"] for s in slices if s["pid"] != pid and s["end"] is not None and s["end"] >= last
                 and s["name"] == "wait for TrobekMutex" and s["end_args"].get("result") == 128]
        signs += [s["ts"] for s in slices if s["pid"] != pid and s["name"] == "peer gone" and s["ts"] >= last]
        died[pid] = min(signs, default=last)
    return died


def draw_zoom(svg, y0, width, names, order, slices, flows):
    """The first Start clicked, magnified: the sends nest across the copies."""
    start = next(s for s in sorted(slices, key=lambda s: s["ts"])
                 if s["name"] == "Start" and s["args"].get("by") == "click")
    pid = start["pid"]
    t0 = start["ts"] - 50
    t1 = start["end"] + 50
    peers = [p for p in order if p != pid][:1]
    scale = (width - LABEL_W - 20) / (t1 - t0)
    x = lambda t: LABEL_W + (t - t0) * scale  # noqa: E731
    svg.text(8, y0 + 12, f"The first Start, magnified ({(t1 - t0) / 1000:.2f} ms across): each send waits in "
             "its slice while the other copy's handler runs, and the echo of Start nests inside it",
             size=12, weight="bold")
    y = y0 + 24
    rows = {}
    names_later = []  # slice names, drawn above the arrows
    for p in [pid, *peers] if order.index(pid) < order.index(peers[0]) else [*peers, pid]:
        colour = COPY_COLOURS[order.index(p) % len(COPY_COLOURS)]
        rows[p] = y
        svg.text(8, y + 14, names[p], size=11, fill=colour, weight="bold")
        svg.text(8, y + 27, "window", size=10, fill="#555")
        for s in slices:
            if s["pid"] != p or s["tid"] != p or s["end"] is None or s["end"] < t0 or s["ts"] > t1:
                continue
            if s["name"] == "WM_SETTEXT":
                continue
            depth = s["depth"]
            sy = y + 4 + depth * 18
            svg.rect(x(s["ts"]), sy, x(s["end"]) - x(s["ts"]), 16, colour if depth % 2 == 0 else "#8aa9d6"
                     if colour == COPY_COLOURS[0] else "#f0b27a", s["name"], stroke="white")
            if x(s["end"]) - x(s["ts"]) > 6 * len(s["name"]):
                names_later.append((x(s["ts"]) + 3, sy + 12, s["name"]))
        y += 4 * 18 + 10
    for flow in flows.values():
        if "s" not in flow or "f" not in flow:
            continue
        s, f = flow["s"], flow["f"]
        if s["pid"] == f["pid"] or not (t0 <= s["ts"] <= t1) or s["pid"] not in rows or f["pid"] not in rows:
            continue
        depth_s = next((d["depth"] for d in slices if d["pid"] == s["pid"] and d["ts"] == s["ts"]), 0)
        depth_f = next((d["depth"] for d in slices if d["pid"] == f["pid"] and d["ts"] == f["ts"]), 0)
        svg.line(x(s["ts"]), rows[s["pid"]] + 12 + depth_s * 18, x(f["ts"]), rows[f["pid"]] + 12 + depth_f * 18,
                 stroke="#333", width=1.0, arrow=True)
    for nx, ny, text in names_later:
        svg.text(nx, ny, text, size=10, fill="#222", halo=True)
    step = next(step for step in (10, 20, 50, 100, 200, 500, 1000, 2000) if (t1 - t0) / step <= 14)
    for tick in range(0, int(t1 - t0) + 1, step):
        xs = x(t0 + tick)
        svg.text(xs, y + 4, f"{tick / 1000:.2f}", size=9, fill="#777", anchor="middle")
    svg.text(width - 20, y + 16, "ms", size=9, fill="#777", anchor="end")
    return y + 24


def render(trace, out):
    names, order, slices, flows, instants, last = read(trace)
    width = 1200
    svg = Svg(width, 10)
    svg.text(8, 16, "Two copies of qarn-lab4 taking turns on TrobekMutex, from one --trace file", size=14,
             weight="bold")
    y = draw_overview(svg, 30, width, names, order, slices, flows, instants, last)
    svg.text(8, y, "Top: who holds TrobekMutex, with an arrow from each release to the next acquisition. Coloured: a "
             "worker holds it (the values it counted); grey: it waits for it; grey marks on the window threads: "
             "Start, Stop and the commands, with arrows from send to handling.", size=10, fill="#555")
    y = draw_zoom(svg, y + 16, width, names, order, slices, flows)
    svg.height = int(y + 10)
    with open(out, "w", encoding="utf-8") as f:
        f.write(svg.render())


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "record":
        record(sys.argv[2], sys.argv[3])
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "render":
        render(sys.argv[2], sys.argv[3])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
