"""Click to sound, heard at the sink: the real console and its peers on a real sound server,
idle and under full load (stress-ng --cpu on every core).

Every engine runs in turn on servers of its own of one kind (the e2e harness's Xvfb, window
manager and PulseAudio with a three-channel null sink), with the same recorder of the sink's
monitor, the same tone and the same onset rule, and does the same job: a noise loops on the left
while it runs, and a short tone (1 kHz square wave, 30 ms, at 0.5) starts on the right at each
trigger. It runs twice (--order): once with the harness's witness (a 10 ms client) and the
recorder on the sink before it starts, which keeps the sink's latency low from the start; once
as the first client of an idle sink, as on a desktop where nothing else plays, the witness and
the recorder joining once it runs. With --moved, each engine's stream is moved to a second sink
that refuses rewinds and back before its triggers, which begin 1 s after the move back. With
--rested, the console alone: unpowered, each trigger is a Power Up after it has rested (its
stream corked, as its trace says), and the onset is the noise's on the left; a Power Off 0.4 s
later silences it, and the next Power Up waits for the next rest.

  Quorvel:   powered (its own running noise), the tone in PreLoad 1, a click on "Play PreLoad 1"
             sent through XTest; the click's arrival is the console's own trace (QUORVEL_TRACE_FD,
             "click": the button's click received).
  peers:     peer_sdl_mixer (512- and 1024-frame chunks) and peer_openal (its defaults), built
             beside this script; a byte on their standard input triggers them, and they stamp
             its arrival on CLOCK_MONOTONIC.

Timing at the sink: parec records the monitor with 2 ms fragments, at real-time priority, into
stamp_recorder, which stamps each piece as it reads it (CLOCK_MONOTONIC, real-time priority).
A tone's onset is the first right-channel sample above 0.1 after 50 ms below 0.01; its time is
the stamp of the piece that holds it. The stamp is later than the sink's rendering of that
sample by the monitor's path (the sample's place in its piece, and the transport to the
recorder); the bench measures how far each onset's stamp lies behind the best delivery of the
pieces around it and prints it with the table. A tone heard shorter than its 30 ms, from its
onset to its last strong sample, had its start cut (written after the sink took those frames,
it plays on from there, in step, and its onset shows where the sink had got to, not where the
tone began): the table counts those heads cut.

For each engine: idle, then loaded, N triggers each (spaced 120 to 150 ms, out of step with any
period); the queue at the server ("Buffer Latency" of the engine's stream, sampled twice a
second); then, still loaded, the dropouts of the looping noise (runs of 1 ms or more of one
repeated value on the left) for the dropout window. The table counts every dropout; those
that fall on a gap in the harness's witness stream (the server, or the witness's own player,
stood still) are said apart.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import harness  # noqa: E402
import audio  # noqa: E402
from console import Console  # noqa: E402
from xdisplay import XTest  # noqa: E402

import numpy as np  # noqa: E402

RATE = harness.RATE
CHANNELS = harness.CHANNELS
FRAME_BYTES = 4 * CHANNELS
TONE_SECONDS = 0.03
TONE_FRAMES = int(TONE_SECONDS * RATE)
CUT = 4            # frames: a tone heard shorter than it is by more than this had its start cut
ONSET = 0.1        # a right-channel sample this strong is the tone (it plays at 0.5)
QUIET = 0.01       # and before it the right channel held nothing stronger for QUIET_FRAMES
QUIET_FRAMES = RATE // 20
LATEST = 0.5       # seconds: an onset later than this after its trigger is not its own
DROPOUT = 48       # as in the e2e tests: 1 ms of one repeated value in the noise
WITNESS_GAP = 8    # a gap in the witness tone: the server stood still
RT_PRIORITY = 10   # for the recorder: its stamps must not wait for the load
RECORDER_FRAGMENT_MS = 2
NEIGHBOURS_NS = 500 * 10 ** 6  # the pieces around an onset whose best delivery it is held to
NOISE_MATCH = 480  # frames of the noise heard after its onset that tell where in the noise it begins
REST_WAIT = 5.0    # seconds a Power Off may take to let the console rest, at most
TOOLS = ("Xvfb", "openbox", "xdotool", "wmctrl", "xwininfo", "pulseaudio", "parec", "pacat", "pactl",
         "stress-ng")


def now_ns():
    return time.monotonic_ns()  # CLOCK_MONOTONIC, as the console's trace and the peers stamp


class XInput(XTest):
    """Clicks held 30 ms and stamped just before the button's release is sent (a button clicks
    on release); and the few window commands the set-up needs."""

    def __init__(self, env):
        super().__init__(env["DISPLAY"], env.get("XAUTHORITY", ""))
        self.env = env

    def click(self, x, y, hold=0.03):
        return super().click(x, y, hold)

    def run(self, argv, timeout=20):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)

    def windows(self):
        found = set()
        for line in self.run(["wmctrl", "-l"]).stdout.splitlines():
            if line.split():
                found.add(int(line.split()[0], 16))
        return found


class StampedRecorder:
    """parec of the sink's monitor into stamp_recorder: the recording, and when each piece arrived."""

    def __init__(self, env, tools, folder, channel_map):
        self.data_path = os.path.join(folder, "monitor.raw")
        self.stamps_path = os.path.join(folder, "monitor.stamps")
        argv = ["parec", "-d", "rec.monitor", "--raw", "--format=float32le", "--rate=%d" % RATE,
                "--channels=%d" % CHANNELS, "--channel-map=" + channel_map,
                "--latency-msec=%d" % RECORDER_FRAGMENT_MS, "--client-name=latency-bench"]
        if shutil.which("chrt"):
            argv = ["chrt", "-r", str(RT_PRIORITY)] + argv
        log = open(os.path.join(folder, "recorder.log"), "ab")
        self.parec = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        self.stamper = subprocess.Popen([os.path.join(tools, "stamp_recorder"), self.data_path, self.stamps_path,
                                         str(RT_PRIORITY)], stdin=self.parec.stdout, stdout=log, stderr=log)
        self.parec.stdout.close()  # the stamper holds it
        log.close()
        if not harness.wait_until(lambda: self.frames() > RATE // 10, 10):
            raise AssertionError("the monitor's recording does not run")

    def stamps(self):
        """(arrival ns, frames recorded by then) of every piece so far, as two arrays."""
        if not os.path.exists(self.stamps_path):
            return np.zeros(0, dtype="<i8"), np.zeros(0, dtype="<i8")
        raw = np.fromfile(self.stamps_path, dtype="<i8")
        raw = raw[: len(raw) // 2 * 2].reshape(-1, 2)
        return raw[:, 0], raw[:, 1] // FRAME_BYTES

    def frames(self):
        try:
            return os.path.getsize(self.data_path) // FRAME_BYTES
        except FileNotFoundError:  # the stamper has not started yet
            return 0

    def frame_at(self, ns):
        """The frames that had arrived by that time."""
        times, ends = self.stamps()
        i = int(np.searchsorted(times, ns, side="right"))
        return int(ends[i - 1]) if i > 0 else 0

    def samples(self, first, last):
        """Frames [first, last) as a (frames, CHANNELS) float32 array (a view of the file)."""
        last = min(last, self.frames())
        first = max(0, min(first, last))
        if last <= first:
            return np.zeros((0, CHANNELS), dtype="<f4")
        return np.memmap(self.data_path, dtype="<f4", mode="r", offset=first * FRAME_BYTES,
                         shape=(last - first, CHANNELS))

    def onsets(self, first, last, noise=None):
        """[(frame, arrival ns, piece, cut)] of every tone onset on the right channel in frames
        [first, last); cut: the frames missing from the tone's start, as its span from the
        onset to its last strong sample tells (a start written after the sink took it plays
        on from there, in step: its onset comes later, its end does not). With noise (the
        robot's noise as the sink plays it), the onsets of that noise on the left instead, and
        the cut is where in the noise the sound heard there begins."""
        start = max(0, first - QUIET_FRAMES)
        channel = 0 if noise is not None else 1
        right = np.abs(np.asarray(self.samples(start, last + TONE_FRAMES)[:, channel], dtype=np.float32))
        times, ends = self.stamps()
        found = []
        previous = -QUIET_FRAMES - 1
        for i in np.flatnonzero(right > ONSET):
            frame = start + int(i)
            if frame - previous > QUIET_FRAMES and frame >= first and \
                    right[max(0, i - QUIET_FRAMES):i].max(initial=0) < QUIET:
                piece = int(np.searchsorted(ends, frame, side="right"))
                if piece < len(times) and noise is not None:
                    heard = np.asarray(self.samples(frame, frame + NOISE_MATCH)[:, 0], dtype=np.float64)
                    found.append((frame, int(times[piece]), piece, noise_offset(heard, noise)))
                elif piece < len(times):
                    tail = np.flatnonzero(right[i:i + TONE_FRAMES + RATE // 200] > ONSET)
                    found.append((frame, int(times[piece]), piece, max(0, TONE_FRAMES - 1 - int(tail[-1]))))
            previous = frame
        return found

    def lateness(self, pieces):
        """For each piece: how far its stamp lies behind the best delivery of the pieces within
        NEIGHBOURS_NS of it (stamp less the sink's time of its last frame), in ms; and the
        pieces' median length in ms."""
        times, ends = self.stamps()
        offsets = times - ends * (10 ** 9 // RATE) - (ends * (10 ** 9 % RATE)) // RATE
        late = []
        for p in pieces:
            a = int(np.searchsorted(times, times[p] - NEIGHBOURS_NS))
            b = int(np.searchsorted(times, times[p] + NEIGHBOURS_NS))
            late.append((offsets[p] - offsets[a:b].min()) / 1e6)
        lengths = np.diff(ends[-20000:]) * 1000.0 / RATE
        return late, float(np.median(lengths)) if len(lengths) else float("nan")

    def dropouts(self, first, last, block=10 * RATE, overlap=RATE):
        """(dropouts, those on a witness gap, their lengths in ms) of the noise in frames [first, last)."""
        margin = RATE // 20
        faults, excused, lengths = 0, 0, []
        for s in range(first, last, block):
            view_start = max(first, s - overlap)
            x = self.samples(view_start, min(last, s + block + overlap))
            if len(x) and np.abs(x[:, harness.WITNESS]).max() < 0.01:
                # Silence would be one long gap of the witness, and excuse every dropout.
                raise RuntimeError("the reference tone is not in the recording of the sink")
            gaps = [(view_start + a, n) for a, n in audio.flat_runs(x[:, harness.WITNESS], WITNESS_GAP)]
            for a, n in audio.flat_runs(x[:, 0], DROPOUT):
                at = view_start + a
                if not (s <= at < s + block) or (a == 0 and view_start > first):
                    continue  # another block's, or the tail of one that began before the view
                if any(g - margin < at + n and g + gn + margin > at for g, gn in gaps):
                    excused += 1
                else:
                    faults += 1
                    lengths.append(n * 1000.0 / RATE)
        return faults, excused, lengths

    def stop(self):
        harness.stop_process(self.parec)
        harness.stop_process(self.stamper)


def queue_depths(env, pid, stop, out):
    """Samples the "Buffer Latency" of the stream of process `pid` at the server, in ms."""
    while not stop.is_set():
        text = subprocess.run(["pactl", "list", "sink-inputs"], env=env, capture_output=True, text=True,
                              timeout=10).stdout
        for block in text.split("Sink Input #")[1:]:
            if 'application.process.id = "%d"' % pid in block:
                for line in block.splitlines():
                    if "Buffer Latency:" in line:
                        out.append(int(line.split(":")[1].split()[0]) / 1000.0)
        stop.wait(0.5)


class Heard:
    """The onsets heard for the triggers: each trigger's first onset within LATEST of its
    arrival that no earlier trigger took, timed from the arrival and from the sending."""

    def __init__(self, onsets):
        self.onsets, self.used = onsets, set()
        self.count, self.from_arrival, self.from_sent, self.pieces, self.cuts = 0, [], [], [], []

    def take(self, arrived, sent):
        onset = next((o for o in self.onsets if arrived <= o[1] < arrived + LATEST * 1e9 and o[0] not in self.used),
                     None)
        if onset is None:
            return
        self.used.add(onset[0])
        self.count += 1
        self.from_arrival.append((onset[1] - arrived) / 1e6)
        self.from_sent.append((onset[1] - sent) / 1e6)
        self.pieces.append(onset[2])
        if onset[3] > CUT:
            self.cuts.append(onset[3])


class QuorvelSubject:
    name = "Quorvel"

    def __init__(self, args):
        self.args = args
        self.proc = None
        self.info = []

    def start(self, bench):
        s = bench.servers
        env = s.program_env()
        self.trace_path = os.path.join(bench.folder, "trace.log")
        fd = os.open(self.trace_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        env["QUORVEL_TRACE_FD"] = str(fd)
        for setting in self.args.env:
            key, _, value = setting.partition("=")
            env[key] = value
        argv = [harness.BINARY]
        if self.args.refuse_realtime:
            # Root keeps its right to real time only through CAP_SYS_NICE: drop it.
            argv = ["setpriv", "--bounding-set=-sys_nice", "--"] + argv
        log = open(os.path.join(bench.folder, "quorvel.log"), "ab")
        self.proc = subprocess.Popen(argv, env=env, cwd=env["HOME"], pass_fds=(fd,), stdin=subprocess.DEVNULL,
                                     stdout=log, stderr=log)
        log.close()
        os.close(fd)
        self.pid = self.proc.pid
        self.console = Console(s, self.proc)
        self.x = bench.x
        if not self.args.rested:
            self.x.click(*self.console.centre("Power Up"))
            time.sleep(0.5)
            self._preload(bench.tone_mono)
        self.info = [text for event, _, text in self._trace() if event == "output"]

    def _preload(self, path):
        x = self.x
        known = x.windows()
        x.click(*self.console.centre("PreLoad 1"))
        fresh = harness.wait_until(lambda: x.windows() - known, 10, 0.1)
        if not fresh:
            raise AssertionError("PreLoad 1 opened no dialog")
        dialog = next(iter(fresh))
        x.run(["xdotool", "windowactivate", "--sync", str(dialog)])
        time.sleep(0.3)
        x.run(["xdotool", "type", "--delay", "15", "--", path], timeout=60)
        time.sleep(0.2)
        x.run(["xdotool", "key", "--clearmodifiers", "Return"])
        if not harness.wait_until(lambda: dialog not in x.windows(), 5):
            raise AssertionError("the file dialog did not close")
        x.run(["xdotool", "windowactivate", "--sync", str(self.console.wid)])
        time.sleep(0.3)

    def _trace(self):
        found = []
        with open(self.trace_path) as f:
            for line in f:
                parts = line.split(None, 2)
                if len(parts) >= 2 and parts[1].isdigit():
                    found.append((parts[0], int(parts[1]), parts[2].strip() if len(parts) > 2 else ""))
        return found

    def trigger(self):
        return self.x.click(*self.console.centre("Play PreLoad 1"))

    def arrivals(self):
        return [ns for event, ns, _ in self._trace() if event == "click"]

    def mixed(self):
        """When the first frame of each started sound left the mixer, as the trace tells (may be empty)."""
        return [ns for event, ns, _ in self._trace() if event == "mixed"]

    def held(self, begin, end):
        """The rewrites that what the sink held kept from where it played, between the times."""
        return sum(1 for event, ns, _ in self._trace() if event == "held" and begin <= ns <= end)

    def rests(self):
        """When the console's stream began to rest, as its trace tells."""
        return [ns for event, ns, _ in self._trace() if event == "rest"]

    def click(self, caption):
        return self.x.click(*self.console.centre(caption))

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                self.x.click(*self.console.centre("Exit"))
                self.proc.wait(5)
            except Exception:
                pass
        harness.stop_process(self.proc)


class PeerSubject:
    def __init__(self, name, program, argv):
        self.name = name
        self.program = program
        self.extra = argv
        self.proc = None
        self.lines = []
        self.info = []

    def start(self, bench):
        env = bench.servers.program_env()
        log = open(os.path.join(bench.folder, "%s.log" % self.program), "ab")
        self.proc = subprocess.Popen([os.path.join(bench.tools, self.program), "--noise", bench.noise_stereo,
                                      "--tone", bench.tone_stereo] + self.extra, env=env, cwd=env["HOME"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        log.close()
        self.pid = self.proc.pid
        threading.Thread(target=self._read, daemon=True).start()
        ready = harness.wait_until(lambda: [l for l in self.lines if l.startswith("ready")] or self.proc.poll() is not None,
                                   15)
        if ready is True or not ready:
            raise AssertionError("%s did not start (see %s.log)" % (self.name, self.program))
        self.info = [ready[0][len("ready "):]]

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.decode(errors="replace").strip())

    def trigger(self):
        sent = now_ns()
        os.write(self.proc.stdin.fileno(), b"t")
        return sent

    def arrivals(self):
        return [int(l.split()[1]) for l in list(self.lines) if l.startswith("trigger ")]

    def mixed(self):
        return []

    def held(self, begin, end):
        return None

    def stop(self):
        if self.proc is None:
            return
        try:
            self.proc.stdin.close()
            self.proc.wait(5)
        except Exception:
            pass
        harness.stop_process(self.proc)


def stats(values):
    if not values:
        return None
    v = np.asarray(values)
    return float(np.median(v)), float(np.percentile(v, 99)), float(v.max())


def fmt_ms(value):
    return "n/a" if value is None else "%.1f" % value


def fmt_cuts(cuts):
    """Heads cut, and by how much at most."""
    return "%d cut (at most %.1f ms)" % (len(cuts), max(cuts) * 1000.0 / RATE) if cuts else "0 cut"


class Bench:
    def __init__(self, args):
        self.args = args
        self.tools = os.path.abspath(args.tools)
        self.servers = None
        self.recorder = None
        self.stress = None
        self.x = None
        self.rows = []
        self.notes = []
        self.late = []
        self.piece_ms = float("nan")

    def make_sounds(self):
        """The tone (mono for the console, which puts it on the right; on the right of a
        stereo file for the peers) and the robot's noise on the left of a stereo file."""
        t = np.arange(TONE_FRAMES)
        tone = 0.5 * np.where((t // 24) % 2 == 0, 1.0, -1.0)
        self.tone_mono = os.path.join(self.folder, "tone.wav")
        audio.write_wav(self.tone_mono, tone, RATE, 16)
        noise = robot_noise()
        self.tone_stereo = os.path.join(self.folder, "tone-right.wav")
        self.noise_stereo = os.path.join(self.folder, "noise-left.wav")
        write_stereo_wav(self.tone_stereo, np.zeros_like(tone), tone)
        write_stereo_wav(self.noise_stereo, noise, np.zeros_like(noise))

    def subjects(self):
        found = []
        for name in self.args.engines.split(","):
            name = name.strip()
            if name == "quorvel":
                found.append(QuorvelSubject(self.args))
            elif name.startswith("sdl_mixer-"):
                chunk = name.split("-", 1)[1]
                found.append(PeerSubject("SDL_mixer %s" % chunk, "peer_sdl_mixer", ["--chunk", chunk]))
            elif name == "openal":
                found.append(PeerSubject("OpenAL Soft", "peer_openal", []))
            else:
                raise SystemExit("unknown engine %r" % name)
        for subject in found:
            program = getattr(subject, "program", None)
            if program and not os.access(os.path.join(self.tools, program), os.X_OK):
                self.notes.append("%s: not measured, %s was not built (its library was not found)"
                                  % (subject.name, program))
        return [s for s in found if not getattr(s, "program", None)
                or os.access(os.path.join(self.tools, s.program), os.X_OK)]

    def triggers(self, subject, label, order):
        depths = []
        stop = threading.Event()
        sampler = threading.Thread(target=queue_depths, args=(self.servers.env, subject.pid, stop, depths),
                                   daemon=True)
        sampler.start()
        begin = now_ns()
        first = self.recorder.frame_at(begin)
        sent = []
        for _ in range(self.args.clicks):
            sent.append(subject.trigger())
            time.sleep(self.args.spacing + random.uniform(0, 0.03))
        time.sleep(LATEST + 0.2)
        stop.set()
        sampler.join(10)
        end = now_ns()
        last = self.recorder.frame_at(end)
        arrivals = sorted(a for a in subject.arrivals() if begin <= a <= end)
        heard = Heard(self.recorder.onsets(first, last))
        mixed = sorted(m for m in subject.mixed() if begin <= m <= end)
        to_mixer = []
        for i, s in enumerate(sent):
            following = sent[i + 1] if i + 1 < len(sent) else end
            arrived = next((a for a in arrivals if s <= a < following), None)
            if arrived is None:
                continue
            left = next((m for m in mixed if arrived <= m < following), None)
            if left is not None:
                to_mixer.append((left - arrived) / 1e6)
            heard.take(arrived, s)
        faults, excused, lengths = self.recorder.dropouts(first, last)
        late, self.piece_ms = self.recorder.lateness(heard.pieces)
        self.late += late
        cuts = heard.cuts
        row = {"engine": subject.name, "order": order, "load": label, "arrival": stats(heard.from_arrival),
               "sent": stats(heard.from_sent), "held": subject.held(begin, end),
               "heard": "%d/%d" % (heard.count, len(sent)), "cut": cuts, "depth": stats(depths),
               "dropouts": (faults, excused, (last - first) / RATE, lengths), "late": stats(late)}
        if to_mixer:
            self.notes.append("%s, %s, %s: the console's trace, click received -> first frame left the mixer: "
                              "median %.1f ms, max %.1f ms (n=%d)" % (subject.name, order, label, np.median(to_mixer),
                                                                       max(to_mixer), len(to_mixer)))
        self.say("%s, %s, %s: %s heard, %s, arrival -> sink %s, sent -> sink %s, queue %s, dropouts %d (+%d)"
                 % (subject.name, order, label, row["heard"], fmt_cuts(cuts), "/".join(map(fmt_ms, row["arrival"] or [None])),
                    "/".join(map(fmt_ms, row["sent"] or [None])), "/".join(map(fmt_ms, row["depth"] or [None])),
                    faults, excused))
        return row

    def rested_triggers(self, subject, label, order):
        """Power Up after each rest of the console, its noise's onset on the left; Power Off
        0.4 s later, then a wait for the next rest."""
        noise = robot_noise()
        begin = now_ns()
        first = self.recorder.frame_at(begin)
        sent, rested = [], 0
        for _ in range(self.args.clicks):
            since = now_ns()
            if harness.wait_until(lambda: any(ns > since - int(REST_WAIT * 1e9) for ns in subject.rests())
                                  and not subject.proc.poll(), REST_WAIT, 0.05):
                rested += 1
            time.sleep(0.2 + random.uniform(0, 0.03))
            sent.append(subject.click("Power Up"))
            time.sleep(0.4)
            off = subject.click("Power Off")
            harness.wait_until(lambda: any(ns > off for ns in subject.rests()), REST_WAIT, 0.05)
        time.sleep(0.2)
        end = now_ns()
        last = self.recorder.frame_at(end)
        arrivals = sorted(a for a in subject.arrivals() if begin <= a <= end)
        heard = Heard(self.recorder.onsets(first, last, noise))
        for s in sent:
            arrived = next((a for a in arrivals if a >= s), None)
            if arrived is not None and arrived <= s + LATEST * 1e9:
                heard.take(arrived, s)
        late, self.piece_ms = self.recorder.lateness(heard.pieces)
        cuts = heard.cuts
        self.late += late
        self.notes.append("%s, %s, %s: %d of %d Power Ups came after the console had rested (its trace)"
                          % (subject.name, order, label, rested, len(sent)))
        row = {"engine": subject.name, "order": order + ", after a rest", "load": label,
               "arrival": stats(heard.from_arrival), "sent": stats(heard.from_sent), "held": subject.held(begin, end),
               "heard": "%d/%d" % (heard.count, len(sent)), "cut": cuts, "depth": None,
               "dropouts": (0, 0, 0.0, []), "late": stats(late)}
        self.say("%s, %s, %s, after a rest: %s heard, %s, arrival -> sink %s, sent -> sink %s, rested %d/%d"
                 % (subject.name, order, label, row["heard"], fmt_cuts(cuts),
                    "/".join(map(fmt_ms, row["arrival"] or [None])), "/".join(map(fmt_ms, row["sent"] or [None])),
                    rested, len(sent)))
        return row

    def dropout_window(self, row, seconds):
        begin = now_ns()
        first = self.recorder.frame_at(begin)
        time.sleep(seconds)
        last = self.recorder.frame_at(now_ns())
        faults, excused, lengths = self.recorder.dropouts(first, last)
        f0, e0, s0, l0 = row["dropouts"]
        row["dropouts"] = (f0 + faults, e0 + excused, s0 + (last - first) / RATE, l0 + lengths)
        self.say("%s, %s, %s: %d dropouts in %.0f s of noise (+%d on a stall of the server)"
                 % (row["engine"], row["order"], row["load"], faults, (last - first) / RATE, excused))

    def load(self, on):
        if on:
            cores = os.cpu_count() or 1
            # Its own time limit too, should this script be killed before it stops it.
            self.stress = subprocess.Popen(["stress-ng", "--cpu", str(cores), "--timeout", "%ds" % (
                self.args.clicks * 0.2 + self.args.dropout_seconds + 120), "--quiet"],
                stdin=subprocess.DEVNULL)
            time.sleep(1.0)
        else:
            harness.stop_process(self.stress)
            self.stress = None

    def say(self, text):
        print(text)
        sys.stdout.flush()

    def set_up(self, engine_first):
        """Fresh servers for one engine: with engine_first, the sound server alone (its sink idle,
        as a desktop's is before anything plays) until join(); else the harness's witness, its
        recorder and the stamped recorder are there before the engine starts."""
        self.servers = harness.Servers(sound=True, server=self.args.server, idle_sink=engine_first)
        self.folder = os.path.join(self.servers.dir, "latency-bench")
        os.makedirs(self.folder)
        self.make_sounds()
        self.x = XInput(self.servers.env)
        if not engine_first:
            self.join()

    def join(self):
        if self.servers.idle_sink:
            self.servers.join_clients()
        # The sink's own channels: on PipeWire the witness has a channel of its own kind.
        self.recorder = StampedRecorder(self.servers.env, self.tools, self.folder, self.servers.channel_map())

    def tear_down(self):
        if self.recorder:
            self.recorder.stop()
            self.recorder = None
        if self.x:
            self.x.close()
            self.x = None
        if self.servers:
            self.servers.stop()
            self.servers = None

    def move_away_and_back(self, subject):
        """Moves the engine's stream to a second null sink that refuses rewinds and holds 50 ms
        for a client already there, and back after 2 s; returns 1 s after the move back."""
        s = self.servers
        module = s.add_sink("second", norewinds=True)
        holder = s.hold("second", 1000)
        try:
            time.sleep(1.0)
            index = s.stream_index(subject.pid)
            s.move_stream(index, "second")
            time.sleep(2.0)
            s.move_stream(index, "rec")
            time.sleep(1.0)
        finally:
            harness.stop_process(holder)
            s.remove_sink(module)

    def run(self):
        loaded = "stress-ng --cpu %d" % (os.cpu_count() or 1)
        orders = {"recorder-first": [False], "engine-first": [True], "both": [False, True]}[self.args.order]
        for engine_first in orders:
            order = "engine first" if engine_first else "recorder first"
            if self.args.moved:
                order += ", moved away and back"
            for subject in self.subjects():
                try:
                    self.set_up(engine_first)
                    subject.start(self)
                    if engine_first:
                        self.join()
                    if self.args.moved:
                        self.move_away_and_back(subject)
                    for line in subject.info:
                        self.notes.append("%s, %s: %s" % (subject.name, order, line))
                    time.sleep(1.0)
                    if self.args.rested:
                        self.rows.append(self.rested_triggers(subject, "idle", order))
                        if not self.args.idle_only:
                            self.load(True)
                            self.rows.append(self.rested_triggers(subject, loaded, order))
                        continue
                    self.rows.append(self.triggers(subject, "idle", order))
                    if self.args.idle_only:
                        continue
                    self.load(True)
                    row = self.triggers(subject, loaded, order)
                    self.dropout_window(row, self.args.dropout_seconds)
                    self.rows.append(row)
                finally:
                    self.load(False)
                    subject.stop()
                    self.tear_down()
        self.report()

    def report(self):
        print()
        print("| engine | started | load | click arrival -> sink: median | p99 | max | click sent -> sink: median | p99 "
              "| max | heard | heads cut | held back | queue at the server (median / max) | dropouts |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for r in self.rows:
            a = r["arrival"] or (None, None, None)
            s = r["sent"] or (None, None, None)
            depth = "%.1f / %.1f ms" % (r["depth"][0], r["depth"][2]) if r["depth"] else "n/a"
            faults, excused, seconds, _ = r["dropouts"]
            drops = "%d in %.0f s" % (faults + excused, seconds) + (
                " (%d on a gap of the witness)" % excused if excused else "")
            print("| %s | %s | %s | %s ms | %s ms | %s ms | %s ms | %s ms | %s ms | %s | %s | %s | %s | %s |" % (
                r["engine"], r["order"], r["load"], fmt_ms(a[0]), fmt_ms(a[1]), fmt_ms(a[2]), fmt_ms(s[0]),
                fmt_ms(s[1]), fmt_ms(s[2]), r["heard"], fmt_cuts(r["cut"]),
                "n/a" if r["held"] is None else str(r["held"]), depth, drops))
        print()
        late = stats(self.late)
        print("Method: the sink's monitor recorded by parec (%d ms fragments) into a stamper at real-time "
              "priority, which stamps each piece on CLOCK_MONOTONIC as it reads it; an onset's time is the stamp "
              "of its piece (pieces of %.1f ms, median). Its own error: a stamp comes after the sink rendered the "
              "sample by up to one piece, plus the monitor path's delay; the onsets' stamps lay behind the best "
              "delivery of the pieces within 0.5 s by median %s, p99 %s, max %s ms. \"Arrival\" is the engine's "
              "own stamp of the trigger (the console's trace of the click; the peer's stamp of the byte); \"sent\" "
              "is the bench's, just before the XTest button release or the byte's write. The queue is the "
              "stream's \"Buffer Latency\" at the server (pactl). \"Held back\": the console's rewrites that what "
              "the sink held kept more than 4 ms from where it played, as its trace counts them (\"held\")."
              % (RECORDER_FRAGMENT_MS, self.piece_ms, *(fmt_ms(v) for v in (late or (None,) * 3))))
        for note in self.notes:
            print("- " + note)
        for r in self.rows:
            if r["late"]:
                print("- %s, %s, %s: the onsets' stamps behind the best delivery around them: median %.1f, p99 %.1f, "
                      "max %.1f ms" % ((r["engine"], r["order"], r["load"]) + r["late"]))
        for r in self.rows:
            if r["dropouts"][3]:
                print("- %s, %s, %s: lengths of the dropouts off the witness's gaps: %s ms" % (r["engine"], r["order"],
                                                                                            r["load"],
                                                          ", ".join("%.1f" % n for n in sorted(r["dropouts"][3]))))
        sys.stdout.flush()

    def stop(self):
        harness.stop_process(self.stress)
        self.tear_down()


def noise_offset(heard, noise):
    """Where in the noise (its frames) the frames heard begin: the offset that matches them
    best within the first 20 ms of it."""
    n = len(heard)
    errors = [np.sum((heard - noise[k:k + n]) ** 2) for k in range(0, RATE // 50)]
    return int(np.argmin(errors))


def robot_noise():
    """The console's running noise (res/robotnoise.wav) at the sink's rate, as floats: resampled
    through the spectrum, so that it still loops without a seam."""
    import wave
    with wave.open(os.path.join(HERE, "..", "..", "res", "robotnoise.wav")) as w:
        width, channels, rate = w.getsampwidth(), w.getnchannels(), w.getframerate()
        raw = w.readframes(w.getnframes())
    if width == 1:
        x = (np.frombuffer(raw, np.uint8).astype(np.float64) - 128.0) / 128.0
    else:
        x = np.frombuffer(raw, "<i2") / 32768.0
    x = x.reshape(-1, channels).mean(axis=1)
    n = int(round(len(x) * RATE / rate))
    spectrum = np.fft.rfft(x)
    wanted = n // 2 + 1
    spectrum = np.concatenate([spectrum, np.zeros(max(0, wanted - len(spectrum)))])[:wanted]
    return np.fft.irfft(spectrum, n) * (n / len(x))


def write_stereo_wav(path, left, right):
    """A 16-bit PCM stereo wave file from two float channels in [-1, 1]."""
    import struct
    frames = np.stack([left, right], axis=1)
    payload = np.round(np.clip(frames, -1.0, 1.0) * 32767.0).astype("<i2").tobytes()
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(payload), b"WAVE", b"fmt ", 16, 1, 2, RATE,
                         RATE * 4, 4, 16, b"data", len(payload))
    with open(path, "wb") as f:
        f.write(header + payload)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True, help="the console (build/app/quorvel)")
    parser.add_argument("--tools", required=True, help="the folder of stamp_recorder and the peers (the launcher's)")
    parser.add_argument("--engines", default="quorvel,sdl_mixer-512,sdl_mixer-1024,openal",
                        help="which to measure, in order (default: %(default)s; sdl_mixer-N for other chunks)")
    parser.add_argument("--clicks", type=int, default=300, help="triggers per engine, idle and again loaded "
                        "(default %(default)s)")
    parser.add_argument("--spacing", type=float, default=0.12,
                        help="seconds between triggers, plus 0 to 30 ms at random (default %(default)s)")
    parser.add_argument("--dropout-seconds", type=float, default=600,
                        help="per engine, the noise under load checked for dropouts after its triggers "
                             "(default %(default)s: 10 minutes)")
    parser.add_argument("--idle-only", action="store_true", help="no load, no dropout window")
    parser.add_argument("--order", default="both", choices=("recorder-first", "engine-first", "both"),
                        help="recorder-first: the harness's witness and the recorder play on the sink before "
                             "the engine starts (they keep its latency low); engine-first: the engine is the "
                             "first client of an idle sink, as on a desktop, and they join once it runs; both "
                             "(default): each engine both ways, on fresh servers each time")
    parser.add_argument("--moved", action="store_true",
                        help="before the triggers, move the engine's stream to a second sink that refuses "
                             "rewinds (PulseAudio) and back; the triggers begin 1 s after the move back")
    parser.add_argument("--rested", action="store_true",
                        help="the console only: each trigger a Power Up after it rested, the noise's onset "
                             "on the left (no dropout window)")
    parser.add_argument("--server", default="pulseaudio", choices=("pulseaudio", "pipewire"),
                        help="the sound server: PulseAudio, or PipeWire with its server for PulseAudio "
                             "clients (whose monitor loses samples to a recorder this fast: its dropout "
                             "count is not the engines')")
    parser.add_argument("--refuse-realtime", action="store_true",
                        help="run the console without the right to real-time scheduling")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="set in the console's environment, e.g. PULSE_LATENCY_MSEC=20")
    args = parser.parse_args()
    if args.rested and args.engines != "quorvel":
        if "--engines" in sys.argv:
            raise SystemExit("--rested measures the console alone (--engines quorvel)")
        args.engines = "quorvel"
    harness.BINARY = os.path.abspath(args.binary)
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        raise SystemExit("missing: " + ", ".join(missing))
    if not os.access(os.path.join(args.tools, "stamp_recorder"), os.X_OK):
        raise SystemExit("no stamp_recorder in %s: build the bench (make latency_bench_tools)" % args.tools)
    bench = Bench(args)
    try:
        bench.run()
    finally:
        bench.stop()


if __name__ == "__main__":
    main()
