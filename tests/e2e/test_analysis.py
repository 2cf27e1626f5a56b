"""The recording analysis must see what the end-to-end tests claim, and nothing more."""

import json
import os
import sys
import tempfile
import unittest
import unittest.mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

try:
    import numpy as np
except ImportError:
    if os.environ.get("QUORVEL_E2E_OPTIONAL") == "1":
        print("skipped for a missing tool or server: e2e_analysis: python module numpy")
        sys.exit(77)
    raise

import analysis  # noqa: E402
import audio  # noqa: E402
import figures  # noqa: E402
import stalls  # noqa: E402
import test_sound  # noqa: E402
from analysis import LEFT, RIGHT, WITNESS, s  # noqa: E402

RATE = analysis.RATE
RES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "res")


def _figures():
    """The build's figures: QUORVEL_E2E_FIGURES (CTest sets it), or --figures PATH."""
    path = None
    if "--figures" in sys.argv[:-1]:
        i = sys.argv.index("--figures")
        path = sys.argv[i + 1]
        del sys.argv[i:i + 2]
    try:
        return figures.load(path)
    except figures.Missing as e:
        sys.exit("test_analysis.py: %s" % e)


FIGURES = _figures()
# The made recordings are of an output that a click waits behind for 25 ms, which keeps 19 ms
# queued at least and renders 256-frame periods (so Power Off's bound is 61 ms with the
# recorder's 20 ms); a sound cut off fades, and a rewrite leads, as the console's do.
MADE = figures.Output("made", asked=0.025, wait=0.025, queued=0.019, period=256 / RATE, fade=FIGURES.fade,
                      lead=FIGURES.rewrite_lead)
# What the cases plant (cpu, graph, click: [(first, last)] frames) and the trail that sees it.
TRAIL_OF = {"cpu": "program", "graph": "graph", "click": "click"}


def excuses(planted, witness_queue=0.010):
    """analysis.Excuses of a made recording, its witness asking `witness_queue`, from what a
    case planted ({"cpu": [...], "graph": [...], "click": [...], "loop": [...]}), each stall
    as the harness makes it of its trail (stalls.TRAILS)."""
    trails = {trail.name: trail for trail in stalls.TRAILS}
    found = [analysis.Stall(a, b, trails[name].kind, trails[name].covers)
             for key, name in TRAIL_OF.items() for a, b in planted.get(key, ())]
    return analysis.Excuses(witness_queue, found, planted.get("loop", ()))


def linear_resample(x, src, dst):
    """A cruder resampler than ours, standing in for the program's own."""
    t = np.arange(int(len(x) * dst / src)) * (src / dst)
    return np.interp(t, np.arange(len(x)), x)


class RecognitionTest(unittest.TestCase):
    def setUp(self):
        self.voice = audio.burst(1, 1.0, 22050)
        self.other = audio.burst(2, 1.0, 22050)
        rng = np.random.default_rng(3)
        self.channel = 0.01 * rng.standard_normal(3 * RATE)
        played = linear_resample(self.voice, 22050, RATE)
        self.at = 70001
        self.channel[self.at:self.at + len(played)] += 0.8 * played

    def test_finds_the_sound_where_it_was_played(self):
        ref = audio.resample(self.voice, 22050, RATE)
        offset, corr, gain = audio.locate(self.channel, ref, 0, 2 * RATE)
        self.assertLessEqual(abs(offset - self.at), 1)
        self.assertGreater(corr, 0.95)
        self.assertAlmostEqual(gain, 0.8, delta=0.05)

    def test_another_sound_of_the_same_kind_does_not_match(self):
        ref = audio.resample(self.other, 22050, RATE)
        _, corr, _ = audio.locate(self.channel, ref, 0, 2 * RATE)
        self.assertLess(corr, 0.3)

    def test_silence_matches_nothing(self):
        ref = audio.resample(self.voice, 22050, RATE)
        _, corr, _ = audio.locate(np.zeros(3 * RATE), ref, 0, 2 * RATE)
        self.assertEqual(corr, 0.0)

    def test_loop_phase_runs_on_and_a_restart_shows(self):
        ref = audio.resample(audio.burst(4, 1.5, 44100), 44100, RATE)
        period = len(ref)
        looped = np.tile(ref, 3)
        matcher = audio.LoopMatcher(ref, 4800)
        phases = [matcher.match(looped[i:i + 4800]) for i in range(0, 3 * period - 4800, 9600)]
        for (p0, c0), (p1, c1) in zip(phases, phases[1:]):
            self.assertGreater(min(c0, c1), 0.99)
            self.assertEqual((p1 - p0) % period, 9600 % period)
        # Two copies of the loop out of step are not one copy: the correlation drops.
        doubled = looped[:period] + np.roll(looped[:period], 20000)
        self.assertLess(matcher.match(doubled[30000:34800])[1], 0.85)


class DropoutTest(unittest.TestCase):
    def test_a_gap_or_a_held_sample_of_one_millisecond_is_seen(self):
        noise = linear_resample(np.round(audio.burst(5, 1.0, 44100) * 127) / 127, 44100, RATE)[2000:-2000]
        self.assertLess(audio.longest_flat_run(noise)[0], 16)
        for fill in (0.0, None):
            with self.subTest(fill="silence" if fill == 0.0 else "held sample"):
                damaged = noise.copy()
                damaged[20000:20048] = damaged[19999] if fill is None else fill
                length, start = audio.longest_flat_run(damaged)
                self.assertGreaterEqual(length, 48)
                self.assertIn(start, (19999, 20000))


class WaveFileTest(unittest.TestCase):
    def test_written_files_read_back(self):
        x = audio.burst(6, 0.2, 16000)
        with tempfile.TemporaryDirectory() as tmp:
            for bits, tolerance in ((8, 1 / 100), (16, 1 / 30000)):
                with self.subTest(bits=bits):
                    path = os.path.join(tmp, "t%d.wav" % bits)
                    audio.write_wav(path, x, 16000, bits)
                    y, rate = audio.read_wav(path)
                    self.assertEqual(rate, 16000)
                    self.assertEqual(len(y), len(x))
                    self.assertLess(np.max(np.abs(y - x)), tolerance)


class ThreadWithoutCpuTest(unittest.TestCase):
    """Where a thread had no CPU, by the stalls of the CPUs it was seen on (every 10 ms)."""

    def test_only_one_threads_own_stalls_count_and_join(self):
        on_4_then_5 = [(t / 100, 4 if t < 102 else 5) for t in range(100, 106)]
        on_4 = [(t / 100, 4) for t in range(100, 106)]
        first, second = (1.005, 1.019, 4), (1.015, 1.028, 5)  # 14 and 13 ms, overlapping
        for what, seen, found, expected in (
            ("moved from a stalled CPU to another stalled one", {"t": on_4_then_5}, [first, second],
             [(1.005, 1.028)]),
            ("one short stall of its CPU only", {"t": on_4}, [first, second], []),
            ("two short stalls of its CPUs, apart", {"t": on_4_then_5}, [first, (1.030, 1.043, 5)], []),
            ("a long stall of its CPU", {"t": on_4}, [(1.005, 1.025, 4)], [(1.005, 1.025)]),
            ("a long stall of a CPU it was not on", {"t": on_4}, [(1.005, 1.025, 7)], []),
            ("each of two threads on one of the two", {"a": on_4, "b": [(t, 5) for t, _ in on_4]},
             [first, second], []),
        ):
            with self.subTest(what):
                spans = stalls.without_cpu(seen, found, 0.015)
                self.assertEqual([(round(a, 3), round(b, 3)) for a, b in spans], expected)


# The operator's scenario of test_sound.RobotActionsTest as a clean recording: each click's
# sound starts DELAY after its mark, as on an idle machine, and the witness never breaks.
MARKS = {"start": 0.5, "plug": 1.0, "pull": 5.6, "up": 6.3, "off": 8.3, "end": 9.8}
DELAY = 0.03
LENGTH = 10.0


class RecordingClockTest(unittest.TestCase):
    """Where the sink was at a time of the machine's clock, from the looks the harness took at
    the recording's length: it grows by the recorder's fragments, one of them held up."""

    def test_a_stall_is_placed_where_the_sink_was_though_the_recorder_was_held_up(self):
        start, fragment, transport, look = 100.0, 2400, 0.001, 0.005
        arrivals = [start + (k + 1) * fragment / RATE + transport for k in range(60)]
        for k in (40, 41):  # the machine held the recorder up: both came 64 ms late, together
            arrivals[k] = arrivals[41] + 0.064
        clock = []
        for i in range(600):
            t = start + i * look + 0.0007 * (i % 3)  # looks come a little late now and then
            clock.append((t, fragment * sum(1 for a in arrivals if a <= t)))
        # Steady, and inside the hold-up, where the recording's length trailed the sink by 100 ms.
        for at in (start + 1.0, start + 2.05, start + 2.1):
            with self.subTest(at=at):
                (first, last, what), = analysis.sink_frames(clock, [(at, at + 0.03, "x")], look)
                sink = (at - start) * RATE
                self.assertLessEqual(sink - s(look + transport), first)
                self.assertLessEqual(first, sink)
                self.assertLessEqual(sink + s(0.03), last)
                self.assertLessEqual(last, sink + s(0.03 + look))
                self.assertEqual(what, "x")
        self.assertEqual(analysis.sink_frames(clock, [(start - 1.0, start - 0.5)], look), [])


def scenario_refs():
    refs = {}
    for name in ("robotnoise", "ahhh", "whereami"):
        x, rate = audio.read_wav(os.path.join(RES, name + ".wav"))
        refs[name] = audio.resample(x, rate, RATE)
    return refs


def place(channel, ref, start, stop, loop=False, gain=1.0, fade=False):
    """`ref` on the channel from sample `start` (cut off at `stop`; looping with loop). With
    fade, the cut fades out over the console's fade from `stop` on, as the console's does."""
    n = stop - start + (s(FIGURES.fade) if fade else 0)
    x = np.tile(ref, n // len(ref) + 1)[:n] if loop else ref[:n].copy()
    if fade and len(x) > stop - start:
        tail = len(x) - (stop - start)
        x[stop - start:] *= 0.5 * (1 + np.cos(np.pi * np.arange(tail) / s(FIGURES.fade)))
    channel[start:start + len(x)] += gain * x


def clean_recording(refs):
    rec = np.zeros((s(LENGTH), 3))
    t = np.arange(len(rec))
    rec[:, WITNESS] = 0.25 * np.sin(2 * np.pi * 997 * t / RATE)

    def at(name):
        return s(MARKS[name] + DELAY)

    place(rec[:, LEFT], refs["robotnoise"], at("plug"), at("pull"), loop=True, fade=True)
    place(rec[:, RIGHT], refs["whereami"], at("plug"), at("pull"), fade=True)
    place(rec[:, RIGHT], refs["ahhh"], at("pull"), at("up"), fade=True)
    place(rec[:, LEFT], refs["robotnoise"], at("up"), at("off"), loop=True, fade=True)
    return rec


def gap(channel, at, n, insert=False, stop=None):
    """A dropout of n samples at `at`: silence in place of the sound, or (insert) silence
    inserted, the rest late by as long up to `stop` (the first run of the noise by default),
    where it is cut off, as where a stream ran dry."""
    if insert:
        stop = s(MARKS["pull"] + DELAY) if stop is None else stop
        channel[at + n:stop] = channel[at:stop - n].copy()
    channel[at:at + n] = 0.0


def server_stall(rec, at, n):
    """The server stood still: the witness ran dry for n samples at `at`."""
    rec[at:at + n, WITNESS] = 0.0


NOISE_AT = s(MARKS["plug"] + DELAY + 2.0)  # inside the first run of the noise
VOICE_AT = s(MARKS["plug"] + DELAY)


def shifted(channel, start, by, stop):
    """The sound from `start` to `stop` on the channel, later by `by` samples."""
    part = channel[start:stop - by].copy()
    channel[start:stop] = 0.0
    channel[start + by:stop] = part


def plant_whereami(refs, fn):
    def plant(rec, st):
        v = refs["whereami"][:s(MARKS["pull"] + DELAY) - VOICE_AT]
        stop = VOICE_AT + len(v)
        rec[VOICE_AT:stop, RIGHT] -= v  # take it out
        fn(rec, v, stop)
    return plant


def cases(refs):
    """(what, plant(rec, stalls), outcome): plant adds the fault to the recording, and to the
    probes' stalls what it plants of them ("cpu": of the sound thread's CPU, "graph": of a CPU of
    the server's graph, "loop": the loop probe's late answers, "click": of a CPU on a click's
    way); outcome "pass", "void", or a text that the fault's message must hold."""
    whereami = refs["whereami"]
    pull = s(MARKS["pull"] + DELAY)
    yield "clean", lambda rec, st: None, "pass"
    yield "noise: 1 ms silent", lambda rec, st: gap(rec[:, LEFT], NOISE_AT, s(0.001)), "noise from Plug PP"
    # A rewrite that reached the server after its sink had taken those frames: the start is
    # silent, the rest in step.
    yield "noise: its first 1.5 ms silent", lambda rec, st: gap(rec[:, LEFT], VOICE_AT, s(0.0015)), \
        "noise after Plug PP"
    yield "noise: 10 ms inserted", lambda rec, st: gap(rec[:, LEFT], NOISE_AT, s(0.01), insert=True), \
        "noise from Plug PP"
    yield "voice missing", plant_whereami(refs, lambda rec, v, stop: None), "whereami: not recognised"
    yield "voice on the wrong channel", plant_whereami(
        refs, lambda rec, v, stop: rec.__setitem__((slice(VOICE_AT, stop), LEFT), rec[VOICE_AT:stop, LEFT] + v)), \
        "whereami: not recognised"
    yield "voice on both channels", lambda rec, st: place(rec[:, LEFT], whereami, VOICE_AT, pull), \
        "also heard on the other channel"
    yield "voice 50 ms late", lambda rec, st: shifted(rec[:, RIGHT], VOICE_AT, s(0.05), pull), "whereami: starts"
    yield "voice without its first 150 ms", plant_whereami(
        refs, lambda rec, v, stop: rec.__setitem__((slice(VOICE_AT + s(0.15), stop), RIGHT), v[s(0.15):])), \
        "whereami"
    yield "voice 2 dB too soft", plant_whereami(
        refs, lambda rec, v, stop: rec.__setitem__((slice(VOICE_AT, stop), RIGHT), v * 10 ** (-2 / 20))), \
        "whereami: plays at -2.0 dB"
    yield "a voice alone, its other channel at -50 dB", lambda rec, st: place(
        rec[:, LEFT], refs["ahhh"], pull, s(MARKS["up"] + DELAY), gain=10 ** (-50 / 20)), \
        "ahhh: the other channel is not silent"
    yield "a stray sound after Power Off", lambda rec, st: place(
        rec[:, RIGHT], refs["ahhh"], s(MARKS["off"] + 0.5), s(MARKS["end"])), "on the right channel at 8.8"
    yield "a second noise", lambda rec, st: place(
        rec[:, LEFT], refs["robotnoise"], s(MARKS["up"] + 1.2), s(MARKS["off"] + DELAY), loop=True, gain=0.7), \
        "noise from Power Up"

    # Stalls of the machine: what one covers may be excused, nothing else.
    def with_stall(fault, stall):
        def plant(rec, st):
            fault(rec)
            stall(rec, st)
        return plant

    ten_ms = lambda rec: gap(rec[:, LEFT], NOISE_AT, s(0.01), insert=True)  # noqa: E731
    yield "10 ms gap, the server stood still 30 ms there", with_stall(
        ten_ms, lambda rec, st: server_stall(rec, NOISE_AT - s(0.01), s(0.02))), "pass"
    yield "10 ms gap, the witness broke for 4 ms only (shorter than the console's queue)", with_stall(
        ten_ms, lambda rec, st: server_stall(rec, NOISE_AT, s(0.004))), "noise from Plug PP"
    yield "10 ms gap, the sound thread's CPU gone there", with_stall(
        ten_ms, lambda rec, st: st["cpu"].append((NOISE_AT - s(0.03), NOISE_AT))), "pass"
    yield "a cycle of PipeWire's graph silent, a CPU of the graph gone there", with_stall(
        lambda rec: gap(rec[:, LEFT], NOISE_AT, 1024, insert=True),
        lambda rec, st: st["graph"].append((NOISE_AT - s(0.02), NOISE_AT))), "pass"
    # The server's main loop late to answer: a start that lost its head there, and only that.
    plug = s(MARKS["plug"])
    head_cut = lambda rec: gap(rec[:, LEFT], VOICE_AT, s(0.0015))  # noqa: E731

    def late(at, seconds):
        return lambda rec, st: st["loop"].append((at, at + s(seconds), seconds))
    yield "noise: its first 1.5 ms silent, the server's main loop 6 ms late at the click", with_stall(
        head_cut, late(plug + s(0.001), 0.006)), "pass"
    yield "noise: its first 1.5 ms silent, the main loop late at the click by less than that and 2 ms", with_stall(
        head_cut, late(plug + s(0.001), 0.0033)), "noise after Plug PP"
    # The console learns how slow the loop has been of late and leaves room for it: one slow
    # answer before the click may have passed it by, a loop slow all along did not.
    yield "noise: its first 1.5 ms silent, the main loop once as slow just before the click", with_stall(
        head_cut, lambda rec, st: [late(plug - s(0.1), 0.005)(rec, st), late(plug + s(0.001), 0.006)(rec, st)]), \
        "pass"

    def slow_all_along(rec, st):
        for k in range(16):
            late(plug - s(0.3) + k * s(0.02), 0.005)(rec, st)
        late(plug + s(0.001), 0.006)(rec, st)
    yield "noise: its first 1.5 ms silent, the main loop as slow all along before the click", with_stall(
        head_cut, slow_all_along), "noise after Plug PP"
    # Power Up's writes too late: for as long, the queue played on as it was, "ahhh" included.
    up, pull_at, up_at = s(MARKS["up"]), s(MARKS["pull"] + DELAY), s(MARKS["up"] + DELAY)

    def played_on(channel, ref, at, n):
        """The sound `ref` (which began at sample 0 of it) went on from `at` for n samples as
        the queue held it, and then faded out, as a write that came too late leaves it."""
        fade = s(FIGURES.fade)
        x = ref[:n + fade].copy()
        x[n:] *= 0.5 * (1 + np.cos(np.pi * np.arange(len(x) - n) / fade))
        channel[at:at + n + fade] = 0.0
        channel[at:at + len(x)] = x

    def up_late(rec):
        n = s(0.0015)
        rec[up_at:up_at + n, LEFT] = 0.0
        played_on(rec[:, RIGHT], refs["ahhh"][up_at - pull_at:], up_at, n)
    yield "Power Up's first 1.5 ms still the queue before it, the main loop 6 ms late at the click", with_stall(
        up_late, late(up + s(0.001), 0.006)), "pass"
    yield "Power Up's first 1.5 ms still the queue before it, the main loop prompt", \
        lambda rec, st: up_late(rec), "noise after Power Up"
    # Pull PP's write too late: "ahhh" opens with silence, so only the noise, playing on into
    # it, shows the samples lost; for longer than a late write can explain, it is not excused.
    pull_mark = s(MARKS["pull"])

    def noise_on(seconds):
        def plant(rec):
            phase = (pull_at - VOICE_AT) % len(refs["robotnoise"])
            played_on(rec[:, LEFT], np.tile(refs["robotnoise"], 2)[phase:], pull_at, s(seconds))
        return plant
    yield "the noise on over ahhh's first 1.5 ms, the main loop 6 ms late at the click", with_stall(
        noise_on(0.0015), late(pull_mark + s(0.001), 0.006)), "pass"
    yield "the noise on over ahhh's first 1.5 ms, the main loop prompt", lambda rec, st: noise_on(0.0015)(rec), \
        "what played before the click went on over its first"
    yield "the noise on over ahhh's first 10 ms, the main loop 6 ms late at the click", with_stall(
        noise_on(0.01), late(pull_mark + s(0.001), 0.006)), "ahhh: the other channel is not silent"
    yield "noise: its first 1.5 ms silent, the main loop late a second later", with_stall(
        head_cut, late(plug + s(1.0), 0.006)), "noise after Plug PP"
    yield "noise: 10 ms inserted, the main loop late there", with_stall(
        ten_ms, late(NOISE_AT - s(0.004), 0.006)), "noise from Plug PP"
    yield "10 ms gap, a CPU stall half a second before it", with_stall(
        ten_ms, lambda rec, st: st["cpu"].append((NOISE_AT - s(0.55), NOISE_AT - s(0.5)))), "noise from Plug PP"
    yield "10 ms gap, the server stood still a second later", with_stall(
        ten_ms, lambda rec, st: server_stall(rec, NOISE_AT + s(1.0), s(0.03))), "noise from Plug PP"
    yield "the voice late by a stall's length, the stall at its start", with_stall(
        lambda rec: [shifted(rec[:, c], VOICE_AT, s(0.03), pull) for c in (LEFT, RIGHT)],
        lambda rec, st: server_stall(rec, VOICE_AT - s(0.005), s(0.03))), "pass"

    # A click held up on its way to the console (the sender's, the display server's or the
    # dialog's CPU gone): what it starts or stops takes effect later by the stall's length.
    off, off_at = s(MARKS["off"]), s(MARKS["off"] + DELAY)

    def off_late(seconds):
        """The noise goes on `seconds` past Power Off's mark (the bound is 61 ms)."""
        return lambda rec: place(rec[:, LEFT], refs["robotnoise"][(off_at - up_at) % len(refs["robotnoise"]):],
                                 off_at, off + s(seconds))

    def held(at, seconds):
        return lambda rec, st: st["click"].append((at, at + s(seconds)))
    yield "the noise on 80 ms after Power Off", with_stall(off_late(0.08), lambda rec, st: None), "after Power Off"
    yield "the noise on 80 ms after Power Off, the click's way held up 30 ms", with_stall(
        off_late(0.08), held(off + s(0.005), 0.03)), "pass"
    yield "the noise on 80 ms after Power Off, the click's way held up 10 ms", with_stall(
        off_late(0.08), held(off + s(0.005), 0.01)), "after Power Off"
    yield "the noise on 80 ms after Power Off, the click's way held up 30 ms a second before", with_stall(
        off_late(0.08), held(off - s(1.0), 0.03)), "after Power Off"
    yield "the noise on 80 ms after Power Off, the click's way held up 12 ms, then 12 ms more", with_stall(
        off_late(0.08), lambda rec, st: [held(off + s(0.005), 0.012)(rec, st), held(off + s(0.017), 0.012)(rec, st)]), \
        "pass"
    # Two threads on the way, on one CPU that stood still: the click waited once.
    yield "the noise on 80 ms after Power Off, the click's way held up 12 ms, seen on two threads", with_stall(
        off_late(0.08), lambda rec, st: [held(off + s(0.005), 0.012)(rec, st), held(off + s(0.005), 0.012)(rec, st)]), \
        "after Power Off"
    yield "the voice 50 ms late, the click's way held up 60 ms", with_stall(
        lambda rec: [shifted(rec[:, c], VOICE_AT, s(0.05), pull) for c in (LEFT, RIGHT)],
        held(plug + s(0.002), 0.06)), "pass"

    def many(rec, st):
        for k in range(4):  # 4 of about 60 pieces: more than 5 %
            at = NOISE_AT - s(1.5) + k * s(1.0)
            gap(rec[:, LEFT], at, s(0.01))
            server_stall(rec, at - s(0.005), s(0.03))
    yield "4 gaps, each on a stall", many, "void"

    def long_one(rec, st):
        gap(rec[:, LEFT], NOISE_AT, s(1.1))
        server_stall(rec, NOISE_AT - s(0.01), s(1.12))
    yield "a gap of 1.1 s on as long a stall", long_one, "void"


def assert_outcome(test, what, outcome, check):
    """Judges a planted recording (check) and asserts the outcome: "pass", "void", or a text
    that the fault's message must hold."""
    try:
        check()
    except analysis.Fault as fault:
        test.assertNotIn(outcome, ("pass", "void"), "%s: failed: %s" % (what, fault))
        test.assertIn(outcome, str(fault))
    except analysis.Void as void:
        test.assertEqual(outcome, "void", "%s: void: %s" % (what, void))
    else:
        test.assertEqual(outcome, "pass", "%s: passed" % what)


class PlantedFaultTest(unittest.TestCase):
    """The checks of the operator's scenario on a made recording: each planted fault that no
    stall covers fails and says what it is; one that a stall covers is excused; a run with too
    much excused is void."""

    @classmethod
    def setUpClass(cls):
        cls.refs = scenario_refs()
        cls.clean = clean_recording(cls.refs)

    def judge(self, rec, stalls):
        said = []
        return analysis.Judge(rec.astype(np.float32), {k: v for k, v in MARKS.items()}, MADE, excuses(stalls),
                              recorder_lag=0.020, log=said.append)

    def test_each_planted_fault(self):
        for what, plant, outcome in cases(self.refs):
            with self.subTest(what):
                rec, stalls = self.clean.copy(), {"cpu": [], "graph": [], "loop": [], "click": []}
                plant(rec, stalls)
                judge = self.judge(rec, stalls)

                def check():
                    test_sound.judge_robot_actions(judge, self.refs)
                    judge.verdict()
                assert_outcome(self, what, outcome, check)


def loop_cases():
    """(what, plant(rec, stalls), outcome) for the noise going on from wherever it stood, as
    after the sound server came back: outcome "pass", "void", or a text the fault must hold."""
    at = s(1.5)
    yield "clean", lambda rec, st: None, "pass"
    yield "a cycle of 1024 samples silent", lambda rec, st: gap(rec[:, LEFT], at, 1024), "not the noise, once, at 1.35"
    yield "a cycle silent, the witness silent there too", lambda rec, st: [
        gap(rec[:, LEFT], at, 1024), server_stall(rec, at, 1024)], "pass"
    yield "a cycle silent, the witness silent for 4 ms only (shorter than the console's queue)", lambda rec, st: [
        gap(rec[:, LEFT], at, 1024), server_stall(rec, at, s(0.004))], "not the noise, once"
    yield "a cycle silent, the witness silent a second later", lambda rec, st: [
        gap(rec[:, LEFT], at, 1024), server_stall(rec, at + s(1.0), 1024)], "not the noise, once"
    yield "a cycle silent, a CPU of the graph gone there", lambda rec, st: [
        gap(rec[:, LEFT], at, 1024), st["graph"].append((at - s(0.02), at))], "pass"
    yield "a second copy of the noise", lambda rec, st: place(
        rec[:, LEFT], st["noise"], s(2.0), len(rec), loop=True, gain=0.7), "not the noise, once, at 1.85"
    yield "the voice on the right", lambda rec, st: place(rec[:, RIGHT], st["voice"], s(2.0), len(rec)), \
        "sound (peak"

    def many(rec, st):
        for k in range(4):  # 4 of about 30 pieces: more than 5 %
            gap(rec[:, LEFT], s(0.6 + 1.6 * k), 1024)
            server_stall(rec, s(0.6 + 1.6 * k), 1024)
    yield "4 cycles silent, each on a stall", many, "void"


class PlantedLoopFaultTest(unittest.TestCase):
    """The check of a noise that goes on from wherever it stood (one copy, at its level, the
    other channel silent): each planted fault that no stall covers fails, one that a stall
    covers is excused, and too much excused is void."""

    def test_each_planted_fault(self):
        refs = scenario_refs()
        noise = refs["robotnoise"]
        matcher = audio.LoopMatcher(noise, s(analysis.CHUNK))
        clean = np.zeros((s(8.0), 3))
        clean[:, WITNESS] = 0.25 * np.sin(2 * np.pi * 997 * np.arange(len(clean)) / RATE)
        place(clean[:, LEFT], np.roll(noise, -12345), 0, len(clean), loop=True)
        for what, plant, outcome in loop_cases():
            with self.subTest(what):
                rec, stalls = clean.copy(), {"graph": [], "noise": noise, "voice": refs["ahhh"]}
                plant(rec, stalls)
                judge = analysis.Judge(rec.astype(np.float32), {}, MADE, excuses(stalls), log=lambda text: None)

                def check():
                    judge.loops(LEFT, noise, matcher, s(0.1), len(rec), what)
                    judge.silent(RIGHT, s(0.1), len(rec), what)
                    judge.verdict()
                assert_outcome(self, what, outcome, check)


class ProductFiguresTest(unittest.TestCase):
    """The judge holds the console to the figures it was built with: a build with another queue
    depth is judged by that depth, with no edit to the tests."""

    def test_the_queue_depth_moves_the_least_gap_of_the_witness_that_excuses(self):
        refs = scenario_refs()
        rec = clean_recording(refs)
        gap(rec[:, LEFT], NOISE_AT, s(0.01), insert=True)
        server_stall(rec, NOISE_AT - s(0.01), s(0.04))  # the witness dry for 40 ms there
        with open(figures.locate()) as f:
            built = json.load(f)
        # The console's own output keeps its queue less a cycle and a request at least: of
        # 100 ms, more than the witness's 10 ms and 40 ms; of 50 ms, less.
        for queue_ms, outcome in ((100, "noise from Plug PP"), (50, "pass")):
            with self.subTest(queue_ms=queue_ms), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, figures.NAME)
                with open(path, "w") as f:
                    json.dump(dict(built, pulse_queue_ms=queue_ms), f)
                judge = analysis.Judge(rec.astype(np.float32), dict(MARKS), figures.load(path).output("pulseaudio"),
                                       analysis.Excuses(0.010), log=lambda text: None)

                def check():
                    test_sound.judge_robot_actions(judge, refs)
                    judge.verdict()
                assert_outcome(self, "a 10 ms gap on 40 ms of the witness, %d ms queued" % queue_ms, outcome, check)

    def test_a_missing_file_says_where_it_was_looked_for(self):
        with tempfile.TemporaryDirectory() as tmp, unittest.mock.patch.dict(os.environ):
            os.environ.pop(figures.ENV, None)
            beside = os.path.join(tmp, "generated", figures.NAME)
            with self.assertRaisesRegex(figures.Missing, "no figures of the console at %s " % beside):
                figures.load(binary=os.path.join(tmp, "app", "quorvel"))


if __name__ == "__main__":
    unittest.main()
