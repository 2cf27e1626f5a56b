"""An hour's show: the real console clicked as an operator would, for as long as a show lasts,
its running noise judged for dropouts and the console judged for growth.

The console runs under the e2e harness's own Xvfb, openbox and PulseAudio (or PipeWire) with a
null sink whose monitor is recorded throughout, beside the harness's witness tone, its stall
probes and its probe of the server's main loop (tests/e2e, used as a library).

The operator: a click every 0.2 to 2 s (uniformly at random, from a seed that the bench prints
and takes again with --seed) on one of the buttons that are enabled at that moment, all twelve
but Exit: which are enabled follows from the powered state (Power Up and Plug PP power the
console, Power Off and Pull PP do not), and the screen is checked against it after every click
that changes it. Play wav file and PreLoad 1 to 3 open the file prompt; it gets the full path of
a file picked at random from the corpus of real-world WAV files (read where they are, never
copied), among them files that are no valid wave files and play nothing, or Escape now and
then (--cancel).

The noise: every span from a click that powers the console to the click that ends it is judged
on the recording's left channel by the harness's analysis (analysis.Judge): the noise starts
from its beginning after the click, then plays on unbroken, piece by piece against the
recording it loops, and with no run of 1 ms of one sample value (a dropout); after the span the
left channel is silent until the next. A fault that falls on a stall of the machine (the
witness stood still, or a CPU that the console's sound thread was on was gone) is excused, as
in the e2e tests; a run that had to excuse more than a twentieth of its pieces proves nothing
and is void. Spans are judged as they come, in segments of at most SEGMENT seconds read from the
recording's file, so memory stays bounded however long the run; what was judged without a
fault is then freed from the file (a hole punched into it) so that the disk does not fill either.

The console: its resident memory (VmRSS), its open descriptors (/proc/PID/fd) and its threads
are read every --sample-every seconds between two actions (never while a prompt is open). From
minute --flat-from on, none may rise above its value at that minute (the most of the samples in
the minute before it, which holds the working set of clips and slots that the clicks keep
replacing) by more than its margin. Memory: --rss-margin, 12 MB, what the three slots and the
voice channel hold at most when each has the corpus's largest file (a file image and its
buffer, 2.8 MB each), so that the slots' changing contents alone cannot pass it; a leak of 7 kB
a click (about 1900 clicks come after minute 10 in an hour) passes it. Descriptors and
threads: 2 each (--fd-margin, --thread-margin), as the file prompt's helpers come and go with it
(a 12-minute run saw 20 to 24 descriptors and 10 to 14 threads); a leak of one a click passes
that within seconds. Every sample goes into samples.tsv in the run's folder.

The table: per --table-minutes (1, or 5 on runs longer than 20 minutes), the clicks, the
prompts answered with a file that plays, stays silent or is no wave file, or cancelled, the
seconds powered and judged, the dropouts and other noise faults, the excused pieces, and the
most memory, descriptors and threads seen. Then the verdict: PASS (exit 0), FAIL (exit 1) or
VOID (exit 2: the machine stood still too often to tell).

Planted faults, to show that the verdict fails: --plant-freeze MINUTE:MS stops the console
(SIGSTOP) for MS milliseconds once, during a powered span from that minute on (a dropout);
--plant-leak KB and --plant-fd-leak preload leak_shim.c, which leaks that much memory or a
descriptor each time the console opens a wave file.
"""

import argparse
import bisect
import ctypes
import os
import random
import shutil
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))

import numpy as np  # noqa: E402

import analysis  # noqa: E402
import audio  # noqa: E402
import console as console_layout  # noqa: E402
import harness  # noqa: E402
import soundserver  # noqa: E402
from console import Console, expected_states, wait_states  # noqa: E402

RATE = harness.RATE
CHANNELS = harness.CHANNELS
FRAME_BYTES = 4 * CHANNELS
LEFT = analysis.LEFT
CHUNK = analysis.s(analysis.CHUNK)

BUTTONS = tuple(c for c in console_layout.LAYOUT if c != "Exit")
PROMPTS = ("Play wav file", "PreLoad 1", "PreLoad 2", "Preload 3")
POWERS_ON = ("Power Up", "Plug PP")
POWERS_OFF = ("Power Off", "Pull PP")

SEGMENT = 30.0      # seconds of a span judged at once (bounds what is read and compared)
SETTLE = 1.0        # seconds recorded past a segment's end before it is judged
LOOK_BACK = 1.0     # seconds before a segment read with it: the silence before a start
FORGET = 300.0      # seconds of the harness's trails and clock kept behind what is judged
KEEP_BEHIND = 60.0  # seconds of recording kept behind what was judged without a fault
# The team's corpus of real-world WAV files, read where it lies beside the checkout.
DEFAULT_CORPUS = os.path.normpath(os.path.join(HERE, "..", "..", "..", "shared", "corpus", "wav-public"))

FALLOC_FL_KEEP_SIZE, FALLOC_FL_PUNCH_HOLE = 0x01, 0x02


class Abort(Exception):
    """The console can no longer be driven: the run ends here, failed."""


def corpus_files(folder):
    """[(path, class)] of the corpus: the class ("play", "silent", "bad") from its MANIFEST.tsv,
    "unknown" for a file it does not list."""
    classes = {}
    manifest = os.path.join(folder, "MANIFEST.tsv")
    if os.path.exists(manifest):
        with open(manifest) as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split("\t")
                if len(fields) >= 5:
                    classes[fields[0]] = fields[4]
    found = []
    for name in sorted(os.listdir(folder)):
        if name.lower().endswith(".wav") and os.path.isfile(os.path.join(folder, name)):
            found.append((os.path.join(folder, name), classes.get(name, "unknown")))
    return found


def proc_sample(pid):
    """(resident kB, open descriptors, threads) of a running process, from /proc."""
    rss = threads = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return rss, fds, threads


def trim_before(points, before):
    """Drops the points [(time, ...)] older than `before` from a list another thread appends to."""
    i = bisect.bisect_left(points, (before,))
    if i:
        del points[:i]


class Span:
    """A stretch of the run in one powered state: from the mark of the click that began it (the
    run's start for the first) to the mark of the click that ended it (None while it lasts)."""

    def __init__(self, powered, start, cause, minute):
        self.powered = powered
        self.start = start    # seconds on the recording's clock
        self.end = None
        self.cause = cause
        self.minute = minute
        self.next = None      # frame where judging resumes (None: its start is not judged yet)
        self.done = False


class Minute:
    """What one row of the table counts."""

    FIELDS = ("clicks", "play", "silent", "bad", "unknown", "cancel", "powered", "judged", "dropouts", "faults",
              "excused", "void")

    def __init__(self):
        for name in self.FIELDS:
            setattr(self, name, 0)
        self.rss = self.fds = self.threads = None

    def add_sample(self, rss, fds, threads):
        self.rss = max(rss, self.rss or 0)
        self.fds = max(fds, self.fds or 0)
        self.threads = max(threads, self.threads or 0)


class Soak:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.files = corpus_files(args.corpus)
        self.servers = None
        self.proc = None
        self.console = None
        self.lock = threading.Lock()
        self.spans = []
        self.minutes = {}
        self.samples = []         # (seconds since the start, rss kB, fds, threads)
        self.faults = []          # what failed, in words
        self.noise_faults = 0     # of which dropouts:
        self.dropouts = 0
        self.pieces = self.excused = 0
        self.void_segments = []
        self.frozen = None
        self.judged_until = 0.0   # recording seconds: everything before it is judged
        self.punched = 0          # bytes of the recording freed so far
        self.stop_judging = threading.Event()
        self.judge_error = None
        self.log_file = None
        self.powered = False
        self.t0 = None
        self.rec0 = 0.0

    # --- the run ---------------------------------------------------------------------------
    def minute(self, seconds_since_start=None):
        if seconds_since_start is None:
            seconds_since_start = time.monotonic() - self.t0
        m = int(seconds_since_start // 60)
        return self.minutes.setdefault(m, Minute())

    def rec_minute(self, rec_seconds):
        return self.minute(max(0.0, rec_seconds - self.rec0))

    def log(self, text):
        if self.log_file is not None:
            self.log_file.write(text if text.endswith("\n") else text + "\n")
            self.log_file.flush()

    def fault(self, text):
        with self.lock:
            self.faults.append(text)
        self.log("FAULT: " + text)
        sys.stderr.write("FAULT: %s\n" % text)

    def run(self):
        a = self.args
        self.servers = harness.Servers(sound=True, server=a.server)
        self.log_file = open(os.path.join(self.servers.dir, "soak.log"), "a")
        self.samples_file = open(os.path.join(self.servers.dir, "samples.tsv"), "a")
        self.samples_file.write("seconds\tresident kB\topen files\tthreads\n")
        env = {}
        for setting in a.env:
            key, _, value = setting.partition("=")
            env[key] = value
        if a.plant_leak or a.plant_fd_leak:
            env["LD_PRELOAD"] = os.path.abspath(a.leak_shim)
            if a.plant_leak:
                env["QUORVEL_SOAK_LEAK_KB"] = str(a.plant_leak)
            if a.plant_fd_leak:
                env["QUORVEL_SOAK_LEAK_FDS"] = "1"
        self.proc = self.servers.launch(env=env)
        self.console = Console(self.servers, self.proc)
        time.sleep(0.5)
        self.ref = self.noise_reference()
        self.matcher = audio.LoopMatcher(self.ref, CHUNK)
        self.t0 = time.monotonic()
        self.rec0 = self.servers.recorder.now()
        self.spans.append(Span(False, self.rec0, "the start", 0))
        judge = threading.Thread(target=self.judge_loop, daemon=True)
        judge.start()
        sys.stderr.write("soak: %s, seed %d, %g minutes, %d files (%s); folder %s\n" % (
            a.server, a.seed, a.minutes, len(self.files), self.corpus_summary(), self.servers.dir))
        try:
            self.drive()
        except Abort as e:
            self.fault(str(e))
        finally:
            self.finish()
            judge_wait = time.monotonic() + 600
            while judge.is_alive() and not all(sp.done for sp in self.spans) and time.monotonic() < judge_wait:
                time.sleep(0.2)
            self.stop_judging.set()
            judge.join(60)
        if self.judge_error:
            self.fault("the judge broke: %s" % self.judge_error)
        undone = [sp for sp in self.spans if not sp.done]
        if undone:
            self.fault("%d spans were never judged" % len(undone))

    def corpus_summary(self):
        kinds = {}
        for _, kind in self.files:
            kinds[kind] = kinds.get(kind, 0) + 1
        return ", ".join("%d %s" % (n, k) for k, n in sorted(kinds.items()))

    def noise_reference(self):
        x, rate = audio.read_wav(os.path.join(harness.RES_DIR, "robotnoise.wav"))
        return audio.resample(x, rate, RATE)

    def mark(self):
        return self.servers.recorder.now()

    def enabled(self):
        return [c for c in BUTTONS if expected_states(self.powered)[c]]

    def drive(self):
        a = self.args
        deadline = self.t0 + a.minutes * 60
        next_sample = self.t0
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise Abort("the console ended by itself (exit %s)" % self.proc.returncode)
            caption = self.rng.choice(self.enabled())
            self.act(caption)
            self.minute().clicks += 1
            gap_until = time.monotonic() + self.rng.uniform(a.gap_min, a.gap_max)
            while True:
                now = time.monotonic()
                if now >= next_sample:
                    self.sample()
                    next_sample = now + a.sample_every
                self.maybe_freeze()
                if now >= gap_until:
                    break
                time.sleep(min(0.05, gap_until - now))
            if self.judge_error:
                raise Abort("the judge broke: %s" % self.judge_error)

    def act(self, caption):
        if caption in PROMPTS:
            self.prompt(caption)
            return
        at = self.mark()
        self.console.click(caption)
        if caption in POWERS_ON or caption in POWERS_OFF:
            powered = caption in POWERS_ON
            self.change_state(powered, at, caption)
            seen = wait_states(self.console, powered)
            if seen != expected_states(powered):
                raise Abort("after %s the buttons show %r" % (caption, seen))

    def change_state(self, powered, at, cause):
        with self.lock:
            self.spans[-1].end = at
            self.spans.append(Span(powered, at, cause, self.rec_minute(at)))
        self.powered = powered

    def prompt(self, caption):
        s = self.servers
        known = set(s.windows())
        self.console.click(caption)
        found = s.new_window(known, 10)
        if found is None:
            raise Abort("%s opened no prompt" % caption)
        dialog = found[0]
        s.activate(dialog)
        m = self.minute()
        if self.rng.random() < self.args.cancel:
            s.key("Escape")
            m.cancel += 1
            what = "cancelled"
        else:
            path, kind = self.rng.choice(self.files)
            s.type_text(path)
            time.sleep(0.2)
            s.key("Return")
            kind = kind if kind in ("play", "silent", "bad") else "unknown"
            setattr(m, kind, getattr(m, kind) + 1)
            what = os.path.basename(path)
        self.log("%.2f s: %s: %s" % (self.mark() - self.rec0, caption, what))
        if not harness.wait_until(lambda: dialog not in s.windows(), 5):
            raise Abort("the prompt of %s did not close (%s)" % (caption, what))
        s.activate(self.console.wid)

    def sample(self):
        try:
            rss, fds, threads = proc_sample(self.proc.pid)
        except (OSError, TypeError):
            return
        t = time.monotonic() - self.t0
        self.samples.append((t, rss, fds, threads))
        self.samples_file.write("%.1f\t%d\t%d\t%d\n" % (t, rss, fds, threads))
        self.samples_file.flush()
        self.minute(t).add_sample(rss, fds, threads)

    def maybe_freeze(self):
        """The planted stall: the console stopped for a while, once, a second into a powered span."""
        plan = self.args.plant_freeze
        if not plan or self.frozen is not None or not self.powered:
            return
        after, ms = plan
        if time.monotonic() - self.t0 < after * 60 or self.mark() < self.spans[-1].start + 1.0:
            return
        self.frozen = self.mark()
        os.kill(self.proc.pid, signal.SIGSTOP)
        time.sleep(ms / 1000.0)
        os.kill(self.proc.pid, signal.SIGCONT)
        self.log("froze the console for %d ms at %.2f s" % (ms, self.frozen - self.rec0))
        sys.stderr.write("soak: froze the console for %d ms at %.2f s of the recording\n"
                         % (ms, self.frozen - self.rec0))

    def finish(self):
        """Leaves the console unpowered, then ends it through Exit; the last span ends there."""
        if self.proc.poll() is None and self.console is not None:
            try:
                if self.powered:
                    self.act("Power Off")
                    time.sleep(1.5)
                at = self.mark()
                with self.lock:
                    self.spans[-1].end = at
                self.sample()
                self.console.click("Exit")
                try:
                    self.proc.wait(5)
                except Exception:
                    self.fault("Exit did not end the console")
            except Abort as e:
                self.fault(str(e))
        with self.lock:
            if self.spans[-1].end is None:
                self.spans[-1].end = self.mark()
        # The judge needs the recording past the last span's end.
        harness.wait_until(lambda: self.mark() >= self.spans[-1].end + SETTLE + 0.5, 10)

    # --- judging ---------------------------------------------------------------------------
    def judge_loop(self):
        try:
            while not self.stop_judging.is_set():
                worked = False
                with self.lock:
                    pending = [sp for sp in self.spans if not sp.done]
                for span in pending:
                    if self.judge_span(span):
                        worked = True
                    if not span.done:
                        break  # spans are judged in order
                self.tidy()
                if not worked:
                    self.stop_judging.wait(0.5)
        except Exception as e:  # noqa: BLE001 - reported as the run's failure
            import traceback
            self.judge_error = "%s: %s" % (type(e).__name__, e)
            self.log(traceback.format_exc())

    def judge_span(self, span):
        """Judges what is ready of one span, a segment at a time; whether it judged any."""
        recorded = self.mark()
        end = span.end
        first = analysis.s(span.start) if span.next is None else span.next
        stop = analysis.s(end) if end is not None else None
        seg_end = first + analysis.s(SEGMENT)
        if stop is not None and stop <= seg_end:
            seg_end = stop
        if analysis.s(recorded - SETTLE) < seg_end:
            return False
        self.stalls = self.servers.machine_stalls()
        self.loop_answers = self.servers.loop_answers()
        if span.powered:
            resume = self.judge_noise(span, first, seg_end, span.next is None)
        else:
            resume = self.judge_silence(span, first, seg_end, span.next is None)
        # The next segment goes on where this one's pieces ended.
        span.next = resume if seg_end != stop and resume > first else seg_end
        if stop is not None and span.next >= stop:
            span.done = True
        self.judged_until = span.next / RATE
        return True

    def window(self, first, last, marks):
        """A Judge of frames [first, last) of the recording (read from its file), with the
        harness's stalls and the loop probe's answers placed on it; marks in seconds of the
        whole recording."""
        base = max(0, first)
        rec = np.array(np.memmap(self.servers.recorder.path, dtype="<f4", mode="r", offset=base * FRAME_BYTES,
                                 shape=(last - base, CHANNELS)))

        def on_window(spans):
            return [(a - base, b - base) + tuple(rest) for a, b, *rest in spans if b >= base and a <= last]
        s = self.servers
        excuses = analysis.Excuses(s._witness_latency_ms() / 1000.0,
                                   [analysis.Stall(*span) for span in on_window(self.stalls)],
                                   on_window(self.loop_answers))
        judge = analysis.Judge(rec, {k: v - base / RATE for k, v in marks.items()}, s.output(), excuses,
                               recorder_lag=s.recorder_latency(), log=self.log)
        return judge, base

    def account(self, judge, span, first, last, error=None, base=0):
        """Adds a judged segment's pieces, excuses and faults to the run and to its minute; the
        Judge's times count from `base`, the frame where its window begins."""
        m = self.rec_minute(first / RATE)
        with self.lock:
            self.pieces += judge.pieces
            self.excused += judge.excused
            m.excused += judge.excused
            if span.powered:
                a, b = first / RATE - self.rec0, last / RATE - self.rec0
                while a < b:
                    edge = min(b, (a // 60 + 1) * 60.0)
                    self.minute(a).judged += edge - a
                    a = edge
        if judge.excuses:
            self.log("excused: %s" % "; ".join(judge.excuses))
        if isinstance(error, analysis.Void):
            self.void_segments.append(str(error))
            m.void += 1
            self.log("VOID: %s" % error)
        elif error is not None:
            text = str(error)
            found = text.split(": ", 1)[-1].split("; ")
            dropouts = sum(1 for f in found if f.startswith("dropout of"))
            if span.powered:
                self.noise_faults += len(found)
                self.dropouts += dropouts
            m.faults += len(found) - dropouts
            m.dropouts += dropouts
            self.fault("%s (its times count from %.2f s into the run)" % (text, base / RATE - self.rec0))

    def judge_noise(self, span, first, last, opening):
        """The noise over frames [first, last) of a powered span: from the click's mark on at
        its opening (it starts from its beginning), else going on from where it stands."""
        what = "noise from %s at %.2f s" % (span.cause, span.start - self.rec0)
        marks = {"on": span.start}
        judge, base = self.window(first - analysis.s(LOOK_BACK), last + analysis.s(0.5), marks)
        end = last - base
        resume = last
        error = None
        judged_from = first
        try:
            if opening:
                settled = judge.settled("on")
                judged_from = settled + base
                if end - settled < 2 * CHUNK:
                    # Too short to recognise: no dropout where it surely played, at least.
                    self.flat_check(judge, settled, end, what)
                    self.account(judge, span, judged_from, last, base=base)
                    return last
                length = min(1.0, (end - settled) / RATE)
                onset = judge.plays(LEFT, self.ref, "on", what, length=length)
                ref, start = self.ref, onset
            else:
                start = first - base
                phase, _ = self.matcher.match(judge.rec[start:start + CHUNK, LEFT].astype(np.float64))
                ref = np.roll(self.ref, -phase)
            judge.follows(LEFT, ref, start, end, what, loop=True)
            resume = base + start + ((end - start) // CHUNK) * CHUNK
        except (analysis.Fault, analysis.Void) as e:
            error = e
        self.account(judge, span, judged_from, last, error, base)
        return resume

    def flat_check(self, judge, a, b, what):
        for at, n in audio.flat_runs(judge.rec[a:b, LEFT], analysis.DROPOUT):
            stall = judge.covering(a + at, a + at + n)
            if stall is None:
                raise analysis.Fault("%s: dropout of %d samples at %.3f s" % (what, n, (a + at) / RATE))
            judge.excuse(what, a + at, stall)

    def judge_silence(self, span, first, last, opening):
        """The left channel silent over frames [first, last) of an unpowered span: from where the
        click that began it has surely taken effect, at its opening."""
        what = "the left channel after %s at %.2f s" % (span.cause, span.start - self.rec0)
        judge, base = self.window(first - analysis.s(LOOK_BACK), last + analysis.s(0.5), {"off": span.start})
        end = last - base
        error = None
        try:
            if opening and span.cause != "the start":
                if judge.settled("off") < end:
                    judge.stopped(LEFT, "off", end, what)
            elif end > first - base:
                judge.silent(LEFT, first - base, end, what)
        except (analysis.Fault, analysis.Void) as e:
            error = e
        self.account(judge, span, first, last, error, base)
        return last

    def tidy(self):
        """Keeps the harness's clock and trails, and the recording's file, from growing with the
        run: what lies well behind what is judged is not needed again."""
        s = self.servers
        before = self.t0 + (self.judged_until - self.rec0) - FORGET
        if before > self.t0:
            trim_before(s.recorder.clock, before)
            for trail in s.trails.values():
                for seen in list(trail.seen.values()):
                    trim_before(seen, before)
        if not self.args.keep_recording and not self.faults:
            free = analysis.s(self.judged_until - KEEP_BEHIND) * FRAME_BYTES
            free -= free % 4096
            if free > self.punched:
                if punch_hole(s.recorder.path, self.punched, free - self.punched):
                    self.punched = free

    # --- the report ------------------------------------------------------------------------
    def resources_verdict(self):
        """[(what, reference, most after, margin, ok)] of memory, descriptors and threads, or
        None where the run ended before the reference minute."""
        a = self.args
        flat = a.flat_from * 60
        before = [x for x in self.samples if flat - 60 <= x[0] < flat]
        after = [x for x in self.samples if x[0] >= flat]
        if not before or not after:
            return None
        found = []
        for i, what, margin, unit in ((1, "resident memory", a.rss_margin * 1024, "kB"),
                                      (2, "open descriptors", a.fd_margin, ""), (3, "threads", a.thread_margin, "")):
            ref = max(x[i] for x in before)
            most = max(x[i] for x in after)
            found.append((what, ref, most, margin, unit, most <= ref + margin))
        return found

    def report(self):
        a = self.args
        step = a.table_minutes or (5 if a.minutes > 20 else 1)
        print()
        print("Soak of %s, seed %d, %g minutes on %s, clicks every %.1f to %.1f s, %d files from %s (%s)" % (
            os.path.basename(harness.BINARY), a.seed, a.minutes, a.server, a.gap_min, a.gap_max, len(self.files),
            a.corpus, self.corpus_summary()))
        print()
        print("| minutes | clicks | prompts: plays / silent / bad / cancelled | powered | noise judged | "
              "dropouts | other faults | excused pieces | resident memory (most) | open files (most) | threads (most) |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        powered = self.powered_seconds()
        last = max(self.minutes) if self.minutes else 0
        for first in range(0, last + 1, step):
            rows = [self.minutes[m] for m in range(first, first + step) if m in self.minutes]
            if not rows:
                continue

            def total(name):
                return sum(getattr(r, name) for r in rows)

            def most(name):
                values = [getattr(r, name) for r in rows if getattr(r, name) is not None]
                return max(values) if values else None
            rss = most("rss")
            print("| %d-%d | %d | %d / %d / %d / %d | %.0f s | %.0f s | %d | %d | %d | %s | %s | %s |" % (
                first, first + step, total("clicks"), total("play"), total("silent"), total("bad"),
                total("cancel"), sum(powered.get(m, 0.0) for m in range(first, first + step)), total("judged"),
                total("dropouts"), total("faults"), total("excused"), "%.1f MB" % (rss / 1024.0) if rss else "n/a",
                most("fds") or "n/a", most("threads") or "n/a"))
        print()
        judged = sum(m.judged for m in self.minutes.values())
        print("Noise: %d powered spans, %.0f s powered, %.0f s judged; %d dropouts, %d faults in all; "
              "%d of %d pieces excused (the machine stood still)%s." % (
                  sum(1 for sp in self.spans if sp.powered), sum(powered.values()), judged, self.dropouts,
                  self.noise_faults,
                  self.excused, self.pieces, "; %d segments void" % len(self.void_segments)
                  if self.void_segments else ""))
        if self.samples:
            rss = [x[1] for x in self.samples]
            print("Console: resident memory %.1f to %.1f MB, open files %d to %d, threads %d to %d (%d samples, "
                  "every %g s)." % (min(rss) / 1024.0, max(rss) / 1024.0, min(x[2] for x in self.samples),
                                    max(x[2] for x in self.samples), min(x[3] for x in self.samples),
                                    max(x[3] for x in self.samples), len(self.samples), a.sample_every))
        flat = self.resources_verdict()
        if flat is None:
            print("Flat from minute %d: not judged (the run ended before minute %d)." % (a.flat_from, a.flat_from + 1))
        else:
            for what, ref, most, margin, unit, ok in flat:
                print("Flat from minute %d, %s: the most after it %d%s against %d%s in the minute before it, "
                      "margin %d%s: %s" % (a.flat_from, what, most, unit and " " + unit, ref, unit and " " + unit,
                                           margin, unit and " " + unit, "ok" if ok else "GROWN"))
                if not ok:
                    self.fault("%s grew from minute %d: %d against %d, margin %d" % (what, a.flat_from, most, ref,
                                                                                     margin))
        said = self.program_said()
        if said:
            print("The console said: %s" % said)
        void = bool(self.void_segments) or (self.pieces > 0 and self.excused > analysis.VOID_SHARE * self.pieces)
        if self.faults:
            verdict, code = "FAIL", 1
        elif void:
            verdict, code = "VOID", 2
        else:
            verdict, code = "PASS", 0
        print()
        for text in self.faults:
            print("- " + text)
        for text in self.void_segments:
            print("- void: " + text)
        print("Verdict: %s" % verdict)
        sys.stdout.flush()
        return code

    def powered_seconds(self):
        """{minute: seconds powered in it}."""
        found = {}
        for sp in self.spans:
            if not sp.powered or sp.end is None:
                continue
            a, b = sp.start - self.rec0, sp.end - self.rec0
            while a < b:
                m = int(a // 60)
                edge = min(b, (m + 1) * 60.0)
                found[m] = found.get(m, 0.0) + edge - a
                a = edge
        return found

    def program_said(self):
        try:
            with open(os.path.join(self.servers.dir, "program.log"), errors="replace") as f:
                return " / ".join(line.strip() for line in f.read().splitlines()[:5] if line.strip())
        except OSError:
            return ""

    def stop(self):
        if self.servers is not None:
            if self.faults or self.args.keep:
                self.servers.keep = True
            self.servers.stop()
        if self.log_file is not None:
            self.log_file.close()
            self.samples_file.close()


def punch_hole(path, offset, length):
    """Frees [offset, offset + length) of a file that another process goes on writing at its end."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]
    fd = os.open(path, os.O_WRONLY)
    try:
        return libc.fallocate(fd, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, offset, length) == 0
    finally:
        os.close(fd)


def freeze_plan(text):
    minute, _, ms = text.partition(":")
    return float(minute), int(ms)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True, help="the console (build/app/quorvel)")
    parser.add_argument("--minutes", type=float, default=60, help="how long the clicks go on (default %(default)s)")
    parser.add_argument("--seed", type=int, default=None, help="of the clicks, gaps and files (default: a new one)")
    parser.add_argument("--gap-min", type=float, default=0.2, help="seconds between clicks, least (default %(default)s)")
    parser.add_argument("--gap-max", type=float, default=2.0, help="seconds between clicks, most (default %(default)s)")
    parser.add_argument("--cancel", type=float, default=0.1, help="share of prompts answered with Escape "
                        "(default %(default)s)")
    parser.add_argument("--corpus", default=DEFAULT_CORPUS, help="the folder of WAV files (default %(default)s)")
    parser.add_argument("--server", default="pulseaudio", choices=harness.SERVERS)
    parser.add_argument("--res", default=harness.RES_DIR, help="the folder of the embedded recordings")
    parser.add_argument("--sample-every", type=float, default=5.0, help="seconds between samples of the "
                        "console's memory, descriptors and threads (default %(default)s)")
    parser.add_argument("--flat-from", type=int, default=10, help="the minute from which they must stay flat "
                        "(default %(default)s)")
    parser.add_argument("--rss-margin", type=float, default=12.0, help="MB that resident memory may rise past its "
                        "value at that minute (default %(default)s)")
    parser.add_argument("--fd-margin", type=int, default=2, help="descriptors that may be open past their number "
                        "at that minute (default %(default)s)")
    parser.add_argument("--thread-margin", type=int, default=2, help="threads that may run past their number at "
                        "that minute (default %(default)s)")
    parser.add_argument("--table-minutes", type=int, default=0, help="minutes per row (default: 1, or 5 on runs "
                        "longer than 20 minutes)")
    parser.add_argument("--loop-probe", default="", help="the probe of the sound server's main loop "
                        "(qv_e2e_loop_probe)")
    parser.add_argument("--leak-shim", default="", help="leak_shim.c built (for --plant-leak, --plant-fd-leak)")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="set in the console's environment")
    parser.add_argument("--plant-freeze", type=freeze_plan, default=None, metavar="MINUTE:MS",
                        help="planted fault: stop the console for MS ms once, powered, from MINUTE on")
    parser.add_argument("--plant-leak", type=int, default=0, metavar="KB",
                        help="planted fault: leak KB kB each time the console opens a wave file")
    parser.add_argument("--plant-fd-leak", action="store_true",
                        help="planted fault: leak a descriptor each time the console opens a wave file")
    parser.add_argument("--keep", action="store_true", help="keep the run's folder (kept anyway on a failure)")
    parser.add_argument("--keep-recording", action="store_true",
                        help="keep the whole recording (about 2 GB an hour) rather than free what was judged")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 10 ** 9)
    print("seed %d" % args.seed)
    sys.stdout.flush()
    harness.BINARY = os.path.abspath(args.binary)
    harness.RES_DIR = args.res
    if args.loop_probe:
        soundserver.LOOP_PROBE = args.loop_probe
    if (args.plant_leak or args.plant_fd_leak) and not os.access(args.leak_shim, os.R_OK):
        raise SystemExit("--plant-leak needs the shim built (--leak-shim; the launcher passes it)")
    if not os.access(harness.BINARY, os.X_OK):
        raise SystemExit("no console at %s" % harness.BINARY)
    missing = [t for t in tuple(harness.X_TOOLS) + tuple(harness.sound_tools(args.server)) if shutil.which(t) is None]
    if missing:
        raise SystemExit("missing: " + ", ".join(missing))
    files = corpus_files(args.corpus) if os.path.isdir(args.corpus) else []
    if not files:
        raise SystemExit("no WAV files in %s" % args.corpus)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    soak = Soak(args)
    code = 1
    try:
        soak.run()
        code = soak.report()
    finally:
        soak.stop()
    sys.exit(code)


if __name__ == "__main__":
    main()
