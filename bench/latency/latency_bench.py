"""Click to sound on the real console and a real sound server, idle and under full load.

The console runs under its own Xvfb, window manager and PulseAudio with a null sink (the e2e
harness), with QUORVEL_TRACE_FD set so that it writes, on the monotonic clock, when a button's
click is received and when the first frame of the sound it started leaves the mixer.  A recorder
of the sink's monitor, scheduled in real time, stamps each piece of sound as it arrives: the
onset of the started sound there is when that frame has left the server's queue.

For each click on "Play PreLoad 1" (slot 1 holds a short tone that starts at full strength):
  click -> mixer: from the click received to the first frame of the started sound leaving the mixer;
  mixer -> server: from there to that frame leaving the queue at the server, into the sink.
Then, still under load, the dropouts in 60 s of the looping noise.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import harness  # noqa: E402
import audio  # noqa: E402
from console import Console  # noqa: E402

import numpy as np  # noqa: E402

RATE = harness.RATE
TONE_SECONDS = 0.03
ONSET = 0.1        # a right-channel sample this strong is the tone (it plays at 0.5)
QUIET = 0.01       # and before it the right channel held nothing stronger for QUIET_FRAMES
QUIET_FRAMES = RATE // 20
DROPOUT = 48       # as in the e2e tests: 1 ms of one repeated value in the noise
RT_PRIORITY = 10   # for the recorder: its stamps must not wait for the load


class StampedRecorder:
    """parec of the sink's monitor into memory, each piece stamped with its arrival time."""

    def __init__(self, servers):
        argv = ["parec", "-d", "rec.monitor", "--raw", "--format=float32le", "--rate=%d" % RATE,
                "--channels=%d" % harness.CHANNELS, "--channel-map=front-left,front-right,aux0",
                "--latency-msec=2", "--client-name=latency-bench"]
        if shutil.which("chrt"):
            argv = ["chrt", "-r", str(RT_PRIORITY)] + argv
        self.proc = servers.spawn("stamped-parec", argv, stdout=subprocess.PIPE)
        self.data = bytearray()
        self.stamps = []  # (monotonic ns on arrival, bytes recorded up to the end of that piece)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            os.sched_setscheduler(0, os.SCHED_RR, os.sched_param(RT_PRIORITY))
        except (OSError, AttributeError):
            pass
        fd = self.proc.stdout.fileno()
        while True:
            piece = os.read(fd, 1 << 16)
            if not piece:
                return
            now = time.monotonic_ns()
            self.data += piece
            self.stamps.append((now, len(self.data)))

    def frames(self):
        return len(self.data) // (4 * harness.CHANNELS)

    def stop(self):
        harness.stop_process(self.proc)
        self.thread.join(5)

    def onsets(self):
        """[(frame, arrival ns)] of every tone onset on the right channel."""
        frames = self.frames()
        x = np.frombuffer(bytes(self.data[: frames * 4 * harness.CHANNELS]), dtype="<f4")
        right = np.abs(x.reshape(-1, harness.CHANNELS)[:, 1])
        loud = np.flatnonzero(right > ONSET)
        ends = np.array([end for _, end in self.stamps]) // (4 * harness.CHANNELS)
        arrivals = np.array([t for t, _ in self.stamps])
        result = []
        last = -QUIET_FRAMES
        for frame in loud:
            if frame - last > QUIET_FRAMES and right[max(0, frame - QUIET_FRAMES):frame].max(initial=0) < QUIET:
                piece = int(np.searchsorted(ends, frame, side="right"))
                if piece < len(arrivals):
                    result.append((int(frame), int(arrivals[piece])))
            last = frame
        return result


class Trace:
    """The program's trace lines: (event, ns, text)."""

    def __init__(self, path):
        self.path = path

    def events(self, kind):
        found = []
        with open(self.path) as f:
            for line in f:
                parts = line.split(None, 2)
                if len(parts) >= 2 and parts[0] == kind:
                    found.append((int(parts[1]), parts[2].strip() if len(parts) > 2 else ""))
        return found


def buffer_latencies(servers, stop, out):
    """Samples the program's "Buffer Latency" at the server about twice a second."""
    while not stop.is_set():
        text = servers.run(["pactl", "list", "sink-inputs"], check=False).stdout
        for block in text.split("Sink Input #")[1:]:
            if 'application.name = "Quorvel"' in block:
                for line in block.splitlines():
                    if "Buffer Latency:" in line:
                        out.append(int(line.split(":")[1].split()[0]) / 1000.0)
        stop.wait(0.5)


def summary(values):
    if not values:
        return "n/a"
    return "median %.2f ms, max %.2f ms (n=%d)" % (statistics.median(values), max(values), len(values))


class Bench:
    def __init__(self, args):
        self.args = args
        self.servers = harness.Servers(sound=True)
        self.stress = None
        self.proc = None
        self.recorder = None

    def start(self):
        s = self.servers
        tone_path = os.path.join(s.dir, "tone.wav")
        t = np.arange(int(TONE_SECONDS * RATE))
        audio.write_wav(tone_path, 0.5 * np.where((t // 24) % 2 == 0, 1.0, -1.0), RATE, 16)
        trace_path = os.path.join(s.dir, "trace.log")
        fd = os.open(trace_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        env = s.program_env()
        env["QUORVEL_TRACE_FD"] = str(fd)
        for setting in self.args.env:
            key, _, value = setting.partition("=")
            env[key] = value
        argv = [harness.BINARY]
        if self.args.refuse_realtime:
            # Root keeps its right to real time only through CAP_SYS_NICE: drop it.
            argv = ["setpriv", "--bounding-set=-sys_nice", "--"] + argv
        self.proc = s.spawn("program", argv, env=env, cwd=s.home, pass_fds=(fd,))
        os.close(fd)
        self.trace = Trace(trace_path)
        self.recorder = StampedRecorder(s)
        self.console = Console(s, self.proc)
        self.console.click("Power Up")
        time.sleep(0.5)
        self.preload(tone_path)

    def preload(self, path):
        s = self.servers
        known = set(s.windows())
        self.console.click("PreLoad 1")
        found = s.new_window(known, 10)
        if not found:
            raise AssertionError("PreLoad 1 opened no dialog")
        s.activate(found[0])
        s.type_text(path)
        time.sleep(0.2)
        s.key("Return")
        if not harness.wait_until(lambda: found[0] not in s.windows(), 5):
            raise AssertionError("the file dialog did not close")
        s.activate(self.console.wid)
        time.sleep(0.3)

    def clicks(self, name):
        latencies = []
        stop = threading.Event()
        sampler = threading.Thread(target=buffer_latencies, args=(self.servers, stop, latencies), daemon=True)
        sampler.start()
        begin = time.monotonic_ns()
        for _ in range(self.args.clicks):
            self.console.click("Play PreLoad 1")
            # Spaced past the tone, and not in step with the output's period.
            time.sleep(0.12 + random.uniform(0, 0.03))
        time.sleep(0.3)
        stop.set()
        sampler.join(5)
        end = time.monotonic_ns()
        clicks = [t for t, _ in self.trace.events("click") if begin <= t <= end]
        mixed = [t for t, _ in self.trace.events("mixed") if begin <= t <= end + 10 ** 9]
        onsets = [arrival for _, arrival in self.recorder.onsets() if begin <= arrival]
        to_mixer, to_server, total = [], [], []
        for i, clicked in enumerate(clicks):
            following = clicks[i + 1] if i + 1 < len(clicks) else end + 10 ** 9
            left = next((t for t in mixed if clicked <= t < following), None)
            if left is None:
                continue
            arrived = next((t for t in onsets if left <= t < following + 10 ** 8), None)
            to_mixer.append((left - clicked) / 1e6)
            if arrived is not None:
                to_server.append((arrived - left) / 1e6)
                total.append((arrived - clicked) / 1e6)
        print("%s: %d clicks received, %d started sounds left the mixer, %d reached the server"
              % (name, len(clicks), len(to_mixer), len(to_server)))
        print("  click -> mixer:   %s" % summary(to_mixer))
        print("  mixer -> server:  %s" % summary(to_server))
        print("  click -> server:  %s" % summary(total))
        print("  Buffer Latency:   %s" % summary(latencies))
        sys.stdout.flush()

    def dropouts(self, seconds, label):
        rec = self.servers.recorder
        start = rec.now()
        time.sleep(seconds)
        stop = rec.now()
        x = rec.samples()
        a, b = int(start * RATE), int(stop * RATE)
        stalls = audio.flat_runs(x[a:b, harness.WITNESS], 8)
        margin = RATE // 20
        faults, excused = 0, 0
        lengths = []
        for at, n in audio.flat_runs(x[a:b, 0], DROPOUT):
            if any(s0 - margin < at + n and s0 + n0 + margin > at for s0, n0 in stalls):
                excused += 1
            else:
                faults += 1
                lengths.append(n)
        if lengths:
            print("  dropout lengths: %s ms" % ", ".join("%.1f" % (n * 1000.0 / RATE) for n in sorted(lengths)))
        print("noise%s: %d dropouts in %.1f s of recording (%d more fell on a stall of the whole machine)"
              % (label, faults, stop - start, excused))
        sys.stdout.flush()

    def load(self):
        cores = os.cpu_count() or 1
        # Its own time limit too, should this script be killed before it stops it.
        self.stress = subprocess.Popen(["stress-ng", "--cpu", str(cores), "--timeout", "%ds" % (
            self.args.clicks + self.args.noise_seconds + 120), "--quiet"], stdin=subprocess.DEVNULL)
        time.sleep(1.0)

    def run(self):
        self.start()
        for line in self.trace.events("output"):
            print("output: %s" % line[1])
        self.clicks("idle")
        if self.args.idle_noise_seconds:
            self.dropouts(self.args.idle_noise_seconds, " on the idle machine")
        if self.args.idle_only:
            return
        self.load()
        self.clicks("stress-ng --cpu %d" % (os.cpu_count() or 1))
        self.dropouts(self.args.noise_seconds, " under load")
        harness.stop_process(self.stress)
        self.stress = None

    def stop(self):
        harness.stop_process(self.stress)
        if self.recorder:
            self.recorder.stop()
        if self.proc is not None and self.proc.poll() is None:
            try:
                self.console.click("Exit")
                self.proc.wait(5)
            except Exception:
                pass
        self.servers.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True, help="the console (build/app/quorvel)")
    parser.add_argument("--clicks", type=int, default=120)
    parser.add_argument("--noise-seconds", type=float, default=60)
    parser.add_argument("--idle-noise-seconds", type=float, default=0,
                        help="count dropouts on the idle machine too, for this long")
    parser.add_argument("--idle-only", action="store_true", help="no load, no dropout count")
    parser.add_argument("--refuse-realtime", action="store_true",
                        help="run the console without the right to real-time scheduling")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="set in the console's environment, e.g. PULSE_LATENCY_MSEC=20")
    args = parser.parse_args()
    harness.BINARY = os.path.abspath(args.binary)
    harness.require(harness.X_TOOLS + harness.SOUND_TOOLS + ("stress-ng",), modules=("numpy",))
    bench = Bench(args)
    try:
        bench.run()
    finally:
        bench.stop()


if __name__ == "__main__":
    main()
