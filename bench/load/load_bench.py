"""The window while it loads a 256 MB wave file: its longest stall, warm and cold cache.

The console runs on the e2e harness's servers (Xvfb, openbox, PulseAudio with its null sink),
powered, its noise looping. The bench makes a 256 MB mono 16-bit wave file (the largest the
sound layer takes), picks it in PreLoad 1's prompt and, from just before the prompt's Return
until --window seconds after it, asks the console's window whether it answers: a _NET_WM_PING
client message (the window manager's own question, which the toolkit answers from the thread
that takes the window's clicks and paints it), one at a time, the next 2 ms after each answer.
A stall is the longest round trip of a ping in that window; an idle window answers in well
under a millisecond. Then Play PreLoad 1: the file plays once it is loaded, and the bench
takes the time from the Return to the file's first sound in the sink's recording as the
load's length (the read, the buffer, and the start of the sound).

  cold:  every page cache of the machine dropped just before the Return
         (echo 3 > /proc/sys/vm/drop_caches: root only)
  warm:  the file read once beforehand

    python3 bench/load/load_bench.py --binary build/app/quorvel [--binary other/app/quorvel]
           [--runs 5] [--window 4] [--cache warm,cold]

Each binary is a column of its own (the same file, the same servers kind, one console at a
time). The figures: per binary and cache, the longest stall of each run, the median of the
load's length, and the console's peak resident memory (VmHWM) by the end of the window. The goal
is a longest stall under 50 ms.
"""

import argparse
import ctypes
import os
import select
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import harness  # noqa: E402
import audio  # noqa: E402
from console import Console  # noqa: E402
from xdisplay import open_display  # noqa: E402


RATE = harness.RATE
FILE_RATE = 48000
DATA_BYTES = 0x0FFFFFFF & ~1  # the largest "data" chunk a buffer takes, whole 16-bit frames
HEAD_SECONDS = 2.0
PING_EVERY = 0.002
GOAL_MS = 50.0

CLIENT_MESSAGE = 33
STRUCTURE_NOTIFY = 1 << 17
SUBSTRUCTURE_NOTIFY = 1 << 19


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class WmPing:
    """Pings a window with _NET_WM_PING on a connection of its own, from a thread of its own;
    `trips` holds (sent, answered) on time.monotonic(), one per answered ping."""

    def __init__(self, display, auth, wid):
        x = self.x11 = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XConnectionNumber.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.conn = open_display(x, display, auth)
        self.wid = wid
        self.root = x.XDefaultRootWindow(self.conn)
        self.protocols = x.XInternAtom(self.conn, b"WM_PROTOCOLS", 0)
        self.ping = x.XInternAtom(self.conn, b"_NET_WM_PING", 0)
        # The answer goes to the root window, to those who listen for its children's changes.
        x.XSelectInput(self.conn, self.root, STRUCTURE_NOTIFY | SUBSTRUCTURE_NOTIFY)
        self.fd = x.XConnectionNumber(self.conn)
        self.trips = []
        self.unanswered = None  # sent time of a ping still out when stopped
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _send(self, stamp):
        ev = XEvent()
        ev.xclient.type = CLIENT_MESSAGE
        ev.xclient.window = self.wid
        ev.xclient.message_type = self.protocols
        ev.xclient.format = 32
        ev.xclient.l[0] = self.ping
        ev.xclient.l[1] = stamp
        ev.xclient.l[2] = self.wid
        self.x11.XSendEvent(self.conn, self.wid, 0, 0, ctypes.byref(ev))
        self.x11.XFlush(self.conn)

    def _answered(self, stamp):
        ev = XEvent()
        while self.x11.XPending(self.conn):
            self.x11.XNextEvent(self.conn, ctypes.byref(ev))
            if (ev.type == CLIENT_MESSAGE and ev.xclient.message_type == self.protocols
                    and ev.xclient.l[0] == self.ping and ev.xclient.l[1] == stamp):
                return True
        return False

    def _run(self):
        stamp = 1
        while not self.done.is_set():
            sent = time.monotonic()
            self._send(stamp)
            while not self._answered(stamp):
                if self.done.is_set():
                    self.unanswered = sent
                    return
                select.select([self.fd], [], [], 0.05)
            self.trips.append((sent, time.monotonic()))
            stamp += 1
            time.sleep(PING_EVERY)

    def stop(self):
        self.done.set()
        self.thread.join(10)
        self.x11.XCloseDisplay(self.conn)

    def longest(self, start, end):
        """The longest round trip of a ping that was out at some time in [start, end], seconds."""
        trips = [b - a for a, b in self.trips if b >= start and a <= end]
        if self.unanswered is not None and self.unanswered <= end:
            trips.append(time.monotonic() - self.unanswered)
        return max(trips) if trips else None


def make_big_wave(path):
    """The 256 MB file: a burst to find its start by, then a quieter burst repeated."""
    held = audio.write_big_wave(path, audio.burst(51, HEAD_SECONDS, FILE_RATE), 0.25 * audio.burst(52, 1.0, FILE_RATE),
                                DATA_BYTES, FILE_RATE)
    return audio.resample(held, FILE_RATE, RATE)


def warm(path):
    with open(path, "rb") as f:
        while f.read(16 << 20):
            pass


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def run_once(binary, path, head, cache, window):
    """One console, one load: (longest stall s, load's length s or None, peak resident MB)."""
    servers = harness.Servers(sound=True)
    try:
        proc = servers.launch(binary=binary)
        try:
            console = Console(servers, proc)
            time.sleep(0.5)
            console.click("Power Up")
            time.sleep(1.0)
            if cache == "warm":
                warm(path)
            known = set(servers.windows())
            console.click("PreLoad 1")
            found = servers.new_window(known, 10)
            if found is None:
                raise AssertionError("PreLoad 1 opened no prompt")
            servers.activate(found[0])
            servers.type_text(path)
            time.sleep(0.3)
            if cache == "cold":
                drop_caches()
            pinger = WmPing(servers.display, servers.env["XAUTHORITY"], console.wid)
            time.sleep(0.2)  # a few answers of the idle window first
            returned = time.monotonic()
            at = servers.recorder.now()
            servers.key("Return")
            harness.wait_until(lambda: found[0] not in servers.windows(), 10)
            servers.activate(console.wid)
            console.click("Play PreLoad 1")
            time.sleep(window - (time.monotonic() - returned))
            pinger.stop()
            stall = pinger.longest(returned, returned + window)
            rec = servers.recorder.samples()
            length = None
            start = int(at * RATE)
            if len(rec) > start + len(head):
                offset, corr, _ = audio.locate(rec[:, 1], head[:RATE], start, len(rec) - len(head))
                if offset is not None and corr > 0.9:
                    length = offset / RATE - at
            with open("/proc/%d/status" % proc.pid) as f:
                peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024.0
            console.click("Exit")
            proc.wait(10)
        finally:
            harness.stop_process(proc)
    finally:
        servers.stop()
    return stall, length, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", action="append", required=True, help="a console to measure (repeatable)")
    parser.add_argument("--runs", type=int, default=5, help="loads per binary and cache")
    parser.add_argument("--window", type=float, default=4.0, help="seconds after the Return that are watched")
    parser.add_argument("--cache", default="warm,cold", help="warm, cold or both")
    parser.add_argument("--res", default=os.path.join(HERE, "..", "..", "res"))
    args = parser.parse_args()
    harness.RES_DIR = os.path.abspath(args.res)
    harness.BINARY = args.binary[0]  # what the harness checks for; each run names its own
    caches = [c for c in args.cache.split(",") if c]
    if "cold" in caches and os.geteuid() != 0:
        parser.error("a cold cache needs root (drop_caches)")
    harness.require(harness.X_TOOLS + harness.sound_tools("pulseaudio"), modules=("numpy",))

    folder = tempfile.mkdtemp(prefix="quorvel-load-bench-")
    path = os.path.join(folder, "big.wav")
    try:
        head = make_big_wave(path)
        print("file: %s, %d bytes" % (path, os.path.getsize(path)))
        rows = []
        for binary in args.binary:
            for cache in caches:
                stalls, lengths, peaks = [], [], []
                for i in range(args.runs):
                    stall, length, peak = run_once(binary, path, head, cache, args.window)
                    stalls.append(stall)
                    lengths.append(length)
                    peaks.append(peak)
                    print("%s %s run %d: longest stall %s, load %s, peak resident %.0f MB" % (
                        binary, cache, i + 1, "%.1f ms" % (stall * 1000) if stall is not None else "none",
                        "%.0f ms" % (length * 1000) if length is not None else "not heard", peak), flush=True)
                rows.append((binary, cache, stalls, lengths, peaks))
        print()
        print("%-48s %-5s %-28s %10s %10s %10s" % ("binary", "cache", "longest stall per run (ms)", "worst (ms)",
                                                   "load (ms)", "peak (MB)"))
        for binary, cache, stalls, lengths, peaks in rows:
            got = [x * 1000 for x in stalls if x is not None]
            heard = [x * 1000 for x in lengths if x is not None]
            print("%-48s %-5s %-28s %10s %10s %10.0f" % (
                binary[-48:], cache, " ".join("%.0f" % x for x in got), "%.1f" % max(got) if got else "-",
                "%.0f" % statistics.median(heard) if heard else "-", max(peaks)))
        print("goal: a longest stall under %.0f ms" % GOAL_MS)
    finally:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
        os.rmdir(folder)


if __name__ == "__main__":
    main()
