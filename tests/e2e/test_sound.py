"""The robot speaks: what each button plays, on which channel, from when to when.

Each scenario is one run of the program under a private sound server whose null sink is
recorded: PulseAudio here; a subclass picks another server or SDL driver through the class
attributes `sound_server` and `sdl_driver` (see test_pipewire.py), and how the program is started
through `portal`, `realtime_right` and `realtime_budget` (see harness.Servers.launch).
Times are marks on the recording's own clock, taken just before each click or key, so a sound
caused by an action starts shortly after its mark.  Channels are told apart by recognising the
recordings' waveforms, not by loudness alone.
"""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from console import Console, expected_states, wait_states  # noqa: E402

try:
    import numpy as np  # noqa: E402
    import audio  # noqa: E402
except ImportError:  # reported by harness.require in setUpClass
    np = audio = None

RATE = harness.RATE
LEFT, RIGHT = 0, 1
LATENCY = 0.3      # an action's sound has begun or ended this long after its mark
EARLY = 0.02       # nothing an action causes may show before its mark (less this slack)
ONSET_SLACK = 240  # samples: a sound's start is looked for this far around its first sound
MATCH = 0.9        # normalised correlation that counts as "this very recording"
DROPOUT = 48       # 1 ms at 48 kHz: a run this long of one sample value is a dropout
CHUNK = 0.25       # seconds per piece when following a recording through the output
FOLLOW = 1e-3      # 1 - correlation squared of a piece played unchanged (measured: ~2e-5)


def s(seconds):
    return int(round(seconds * RATE))


# How far a stall of the machine reaches on the recording: the probes' times are placed on it
# to within a few tens of milliseconds, and the console's stream runs dry only once its queue
# at the server (about 19 ms) has drained.
STALL_BEFORE = s(0.05)
STALL_AFTER = s(0.1)


class SoundTest(unittest.TestCase):
    maxDiff = None  # a failure lists every fault it found
    sound_server = "pulseaudio"  # or "pipewire"
    sdl_driver = None            # SDL_AUDIODRIVER for the program; None: SDL's own choice
    min_quantum = None           # PipeWire: the shortest graph cycle the server grants
    portal = True                # PipeWire: its session bus may start the desktop portal
    session_bus = False          # PulseAudio: a session bus beside it (PipeWire always has one)
    realtime_right = True        # the program may set real-time scheduling itself (as root)
    realtime_budget = None       # (soft, hard) RLIMIT_RTTIME of the program, microseconds
    program_env = {}             # more of the program's environment

    @classmethod
    def setUpClass(cls):
        harness.require(harness.X_TOOLS + harness.sound_tools(cls.sound_server), modules=("numpy",))
        cls.refs = {}
        for name in ("robotnoise", "ahhh", "whereami"):
            path = os.path.join(harness.RES_DIR, name + ".wav")
            x, rate = audio.read_wav(path)
            cls.refs[name] = audio.resample(x, rate, RATE)
        # The noise recording itself holds no flat run, so any in the output is the player's.
        x, _ = audio.read_wav(os.path.join(harness.RES_DIR, "robotnoise.wav"))
        assert audio.longest_flat_run(x)[0] < DROPOUT // 2, "robotnoise.wav has a flat run"
        cls.loop = audio.LoopMatcher(cls.refs["robotnoise"], s(CHUNK))
        cls.servers = harness.Servers(sound=True, server=cls.sound_server, sdl_driver=cls.sdl_driver,
                                      min_quantum=cls.min_quantum, portal=cls.portal,
                                      session_bus=cls.session_bus)

    @classmethod
    def tearDownClass(cls):
        cls.servers.stop()

    def setUp(self):
        self.marks = {}
        self.proc = self.servers.launch(env=self.program_env, realtime_right=self.realtime_right,
                                        realtime_budget=self.realtime_budget)
        self.addCleanup(harness.stop_process, self.proc)
        self.console = Console(self.servers, self.proc)
        self.screens = []
        time.sleep(0.5)

    # --- driving -------------------------------------------------------------------------
    def mark(self, name):
        self.marks[name] = self.servers.recorder.now()
        return self.marks[name]

    def press(self, caption, name=None):
        self.mark(name or caption)
        self.console.click(caption)

    def wait_after(self, name, seconds):
        """Sleeps until `seconds` of recording have arrived after the mark `name`."""
        target = self.marks[name] + seconds
        if not harness.wait_until(lambda: self.servers.recorder.now() >= target, seconds + 10):
            self.fail("the recording stalled")

    def check_states(self, powered, step):
        seen = wait_states(self.console, powered)
        if seen != expected_states(powered):
            self.servers.save_png(self.servers.screenshot(), "states-%d.png" % len(self.screens))
            self.fail("%s: buttons %r, expected %r" % (step, seen, expected_states(powered)))
        self.screens.append(step)

    def prompt(self, caption, path, name, press=None, while_open=None):
        """Clicks a button that opens the open-file dialog (or presses it by `press()`), runs
        `while_open()` if given, then picks `path` (None: Escape), marked as `name`."""
        known = set(self.servers.windows())
        (press or (lambda: self.console.click(caption)))()
        found = self.servers.new_window(known, 10)
        self.assertIsNotNone(found, "%s opened no dialog" % caption)
        dialog = found[0]
        if while_open is not None:
            while_open()
        self.servers.activate(dialog)
        if path is None:
            self.mark(name)
            self.servers.key("Escape")
        else:
            self.servers.type_text(path)
            time.sleep(0.2)
            self.mark(name)
            self.servers.key("Return")
        gone = harness.wait_until(lambda: dialog not in self.servers.windows(), 5)
        self.assertTrue(gone, "the dialog of %s did not close" % caption)
        self.servers.activate(self.console.wid)

    def assertNoNewWindow(self, what, wait=1.0):
        time.sleep(wait)
        self.assertEqual(self.servers.windows(), {self.console.wid: "Quorvel"}, what)

    def finish(self):
        """Ends the program through Exit and returns the whole recording."""
        self.console.click("Exit")
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.fail("Exit did not end the program")
        with open(os.path.join(self.servers.dir, "marks-%s.json" % self.id().split(".")[-1]), "w") as f:
            json.dump(self.marks, f, indent=1)
        # Neither its prompts, its boxes nor its sound left anything in the program's HOME.
        self.assertEqual(self.servers.home_contents(), [], "the program stored files in its HOME")
        return self.servers.recorder.samples()

    # --- analysis ------------------------------------------------------------------------
    def at(self, name, delay=0.0):
        return s(self.marks[name] + delay)

    def assertSilent(self, rec, channel, start, stop, what):
        piece = rec[start:stop, channel]
        self.assertGreater(len(piece), 0, what + ": nothing recorded")
        self.assertLess(audio.peak(piece), audio.SILENCE_PEAK, "%s: sound (peak %.4f) on the %s channel"
                        % (what, audio.peak(piece), "left" if channel == LEFT else "right"))

    def assertPlays(self, rec, channel, ref, mark, what, length=None):
        """`ref` starts on `channel` soon after the mark; returns its first sample there."""
        ref = ref if length is None else ref[:s(length)]
        lo, hi = self.at(mark, -EARLY), self.at(mark, LATENCY)
        offset, corr, gain = self.locate(rec, channel, ref, lo, hi)
        self.assertGreater(corr, MATCH, "%s: not recognised after %s (best %.2f at %s)"
                           % (what, mark, corr, offset))
        self.assertTrue(0.7 < gain < 1.4, "%s: played at gain %.2f" % (what, gain))
        # Nothing of it on the other channel: the whole of it, which matches there as well
        # as here where both had the same stall, and a short piece would match by chance.
        _, other, _ = audio.locate(rec[:, 1 - channel], ref, lo, hi)
        self.assertLess(other, 0.3, "%s: also heard on the other channel" % what)
        return offset

    def locate(self, rec, channel, ref, lo, hi):
        """Where `ref` starts on the channel between lo and hi: (offset, correlation, gain).

        A sound that follows silence starts where its first sound shows, less its own lead-in:
        the best match anywhere would do for most sounds, but the robot's noise repeats itself
        every 40 ms, and a stall that broke its first second makes a later period match best.
        Where the machine stood still meanwhile, the sound is broken where the stall fell and
        goes on late by as long: then a piece of it that the stall left whole tells it."""
        x = rec[:, channel]
        stalls = self.stalls(rec, lo, hi + len(ref))

        def stalled(a, b):  # how long the machine stood still between samples a and b
            return sum(max(0, min(s1, b) - max(s0, a)) for s0, s1 in stalls)

        first = audio.onset(x, lo, hi)
        if first is not None:
            lo = hi = first - audio.onset(ref, 0, len(ref), quiet=0)
        else:
            hi += stalled(lo, hi)  # the machine standing still delays the start as long
        lo, hi = lo - ONSET_SLACK, hi + ONSET_SLACK
        offset, corr, gain = audio.locate(x, ref, lo, hi)
        if corr > MATCH or not stalls:
            return offset, corr, gain
        for begin, n in ((0, s(0.25)), (0, s(0.1)), (0, s(0.05)), (s(0.15), s(0.25))):
            piece = ref[begin:begin + n]
            if len(piece) < n:
                continue
            found, c, g = audio.locate(x, piece, lo + begin, hi + begin + stalled(lo, hi + begin))
            if c > MATCH:
                sys.stderr.write("the sound at %.2f s: recognised by %.2f s of it from %.2f s on (the "
                                 "machine stalled)\n" % ((found - begin) / RATE, n / RATE, begin / RATE))
                return found - begin, c, g
        return offset, corr, gain

    def stalls(self, rec, start, stop):
        """[(first, last)] samples between `start` and `stop` (and a little before, whose
        effects last) at which the machine stood still: a gap in the witness tone, or a CPU
        that the probes saw taken away."""
        lo = max(0, start - STALL_AFTER)
        witness = rec[lo:stop + STALL_BEFORE, harness.WITNESS]
        found = [(lo + a, lo + a + n) for a, n in audio.flat_runs(witness, 8)]
        found += [(a, b) for a, b in (self.servers.stalls() or []) if b > lo and a < stop + STALL_BEFORE]
        return sorted(found)

    def assertFollows(self, rec, channel, ref, onset, stop, what, loop=False):
        """From `onset` to `stop` the channel is exactly `ref` played from its start (looping:
        unbroken, one copy, no dropout; else followed by silence).  A fault that falls on a
        stall of the whole machine, or just after it, is not the program's."""
        stalls = self.stalls(rec, onset, stop)

        def excused(a, b):
            return any(s0 < b + STALL_BEFORE and s1 + STALL_AFTER > a for s0, s1 in stalls)

        faults = []
        chunk = s(CHUNK)
        last_shift = 0
        since = onset  # the end of the last piece that matched: a break lies after it
        pieces = unjudged = 0
        for first, bad, gain, after, shift in audio.follow(rec[:, channel], ref, onset, stop, chunk, loop):
            if bad is None:
                continue  # a pause in the sound: nothing to compare, and no sign of a break
            slipped, last_shift = shift - last_shift, shift
            pieces += 1
            matched = after <= FOLLOW and 0.8 < gain < 1.25
            if bad <= FOLLOW and matched:
                since = first + chunk
                continue
            # A piece that does not match holds its own break; one that matches out of step
            # had it since the last piece that matched.
            if excused(first if not matched else since, first + chunk):
                unjudged += 1
            elif not matched:
                faults.append("at %.2f s: not the expected sound (mismatch %.4f, gain %.2f)"
                              % (first / RATE, after, gain))
            elif abs(slipped) >= DROPOUT:
                faults.append("at %.2f s: %d samples %s" % (first / RATE, abs(slipped),
                                                             "lost" if slipped < 0 else "inserted"))
            else:  # a slip shorter than a dropout: worth knowing, not a failure
                sys.stderr.write("%s: slipped %d samples at %.2f s\n" % (what, slipped, first / RATE))
            if matched:
                since = first + chunk
        if loop:
            for a, n in audio.flat_runs(rec[onset:stop, channel], DROPOUT):
                if not excused(onset + a, onset + a + n):
                    faults.append("dropout of %d samples at %.3f s" % (n, (onset + a) / RATE))
        if stalls:
            longest = max(b - a for a, b in stalls) * 1000 / RATE
            sys.stderr.write("%s: the machine stalled %d times (the longest %.0f ms); the faults of %d of "
                             "%d pieces fell on a stall\n" % (what, len(stalls), longest, unjudged, pieces))
        self.assertEqual(faults, [], what)

    def assertNoiseRuns(self, rec, onset, stop, what):
        self.assertFollows(rec, LEFT, self.refs["robotnoise"], onset, stop, what, loop=True)

    def assertPlugPlays(self, rec, stop):
        """Silence from the mark "start" to "plug"; then the noise on the left and "whereami" on
        the right, each unbroken up to `stop`. Returns where each began."""
        self.assertSilent(rec, LEFT, self.at("start"), self.at("plug"), "before Plug PP")
        self.assertSilent(rec, RIGHT, self.at("start"), self.at("plug"), "before Plug PP")
        noise = self.assertNoiseStarts(rec, "plug", "noise after Plug PP")
        voice = self.assertPlays(rec, RIGHT, self.refs["whereami"], "plug", "whereami", length=1.0)
        self.assertFollows(rec, RIGHT, self.refs["whereami"], voice, stop, "whereami")
        self.assertNoiseRuns(rec, noise, stop, "noise from Plug PP")
        return noise, voice

    def assertRobotRound(self, rec):
        """Plug PP, Pull PP, Power Up and Power Off, at the marks "plug", "pull", "up" and "off",
        and "end" after them: the noise and "whereami" from Plug PP, "ahhh" at Pull PP and
        silence on the left until Power Up, then the noise unbroken until Power Off, and silence
        on the left after it. (What played on the right in between is the caller's to check.)"""
        noise = self.assertNoiseStarts(rec, "plug", "noise after Plug PP")
        self.assertPlays(rec, RIGHT, self.refs["whereami"], "plug", "whereami", length=1.0)
        self.assertNoiseRuns(rec, noise, self.at("pull"), "noise from Plug PP")
        self.assertPlays(rec, RIGHT, self.refs["ahhh"], "pull", "ahhh", length=0.5)
        self.assertSilent(rec, LEFT, self.at("pull", LATENCY), self.at("up"), "after Pull PP")
        noise = self.assertNoiseStarts(rec, "up", "noise after Power Up")
        self.assertNoiseRuns(rec, noise, self.at("off"), "noise from Power Up to Power Off")
        self.assertSilent(rec, LEFT, self.at("off", LATENCY), self.at("end"), "after Power Off")

    def assertNoiseStarts(self, rec, mark, what):
        """The noise starts from its beginning on the left soon after the mark."""
        return self.assertPlays(rec, LEFT, self.refs["robotnoise"], mark, what, length=1.0)


class RobotActionsTest(SoundTest):
    def test_power_and_plug_actions(self):
        c = self.console
        self.mark("start")
        self.check_states(False, "at start")
        # Disabled buttons do nothing: no sound, no dialog.
        for caption in ("Pull PP", "Play wav file", "Play PreLoad 1", "Power Off"):
            c.click(caption)
        self.assertNoNewWindow("a click on a disabled button opened something")
        self.check_states(False, "after clicks on disabled buttons")

        self.press("Plug PP", "plug")
        self.check_states(True, "after Plug PP")
        # While powered, Plug PP and Power Up are disabled: a second noise or a second
        # "whereami" would show in the analysis below.
        self.press("Plug PP", "plug again")
        self.press("Power Up", "up while powered")
        self.wait_after("plug", 4.6)

        self.press("Pull PP", "pull")
        self.check_states(False, "after Pull PP")
        self.wait_after("pull", 0.6)
        self.press("Power Up", "up")
        self.check_states(True, "after Power Up")
        self.wait_after("up", 2.0)
        self.press("Power Off", "off")
        self.check_states(False, "after Power Off")
        self.wait_after("off", 1.5)
        self.mark("end")
        rec = self.finish()

        # Plug PP: the noise on the left only, "whereami" once on the right only, together.
        # Whole, once: Plug PP while powered must not replay it.
        noise, voice = self.assertPlugPlays(rec, self.at("pull"))
        self.assertLess(abs(noise - voice), s(0.05), "the noise and the voice did not start together")

        # Pull PP: the noise stops; "ahhh" on the right.
        self.assertPlays(rec, RIGHT, self.refs["ahhh"], "pull", "ahhh", length=0.5)
        self.assertSilent(rec, LEFT, self.at("pull", LATENCY), self.at("up"), "after Pull PP")

        # Power Up while "ahhh" still sounds cuts it off and starts the noise anew.
        self.assertSilent(rec, RIGHT, self.at("up", LATENCY), self.at("end"), "after Power Up during ahhh")
        noise = self.assertNoiseStarts(rec, "up", "noise after Power Up")
        self.assertNoiseRuns(rec, noise, self.at("off"), "noise from Power Up")

        # Power Off leaves silence.
        self.assertSilent(rec, LEFT, self.at("off", LATENCY), self.at("end"), "after Power Off")


class FilesAndPreloadsTest(SoundTest):
    def setUp(self):
        super().setUp()
        root = os.path.join(self.servers.dir, "files")
        # A folder other than the program's, with spaces and letters beyond ASCII in the names.
        far = os.path.join(root, "Töne und Klänge", "für den Roboter")
        plain = os.path.join(root, "plain")
        os.makedirs(far)
        os.makedirs(plain)
        self.sounds = {}

        def make(name, folder, seed, seconds, rate, bits):
            x = audio.burst(seed, seconds, rate)
            path = os.path.join(folder, name)
            audio.write_wav(path, x, rate, bits)
            y, _ = audio.read_wav(path)
            self.sounds[name] = (path, audio.resample(y, rate, RATE))

        make("Grüße aus Köln.wav", far, 21, 4.0, 22050, 16)
        make("b.wav", plain, 22, 1.0, 44100, 8)
        make("c sound.wav", plain, 23, 2.5, 16000, 16)
        self.not_wave = os.path.join(plain, "notes.wav")
        with open(self.not_wave, "w") as f:
            f.write("these are notes, not a sound\n" * 40)

    def test_files_and_preload_slots(self):
        a_path, a = self.sounds["Grüße aus Köln.wav"]
        b_path, b = self.sounds["b.wav"]
        c_path, c = self.sounds["c sound.wav"]

        self.press("Power Up", "up")
        self.check_states(True, "after Power Up")

        # Play wav file with a full path typed into the dialog; the file plays on the right.
        self.prompt("Play wav file", a_path, "a")
        self.check_states(True, "after Play wav file")
        self.wait_after("a", 1.0)
        # Cancel stops the voice and plays nothing new.
        self.prompt("Play wav file", None, "cancel")
        self.wait_after("cancel", 0.8)
        # A file that is no wave file: silence, and no message.
        self.prompt("Play wav file", self.not_wave, "not wave")
        self.assertNoNewWindow("a message after a file that is not a wave file")
        self.check_states(True, "after the file that is not a wave file")

        # PreLoad 1 plays nothing by itself; Play PreLoad 1 plays the file.
        self.prompt("PreLoad 1", b_path, "preload 1")
        self.wait_after("preload 1", 0.6)
        self.press("Play PreLoad 1", "play 1")
        self.wait_after("play 1", 1.3)

        # Preload 3 and Play PreLoad 3 share one slot; the file may go away after the load.
        # The prompt opens in the current directory, which the last one left at b.wav's
        # folder: the bare name finds the file there.
        self.assertEqual(os.path.dirname(b_path), os.path.dirname(c_path))
        self.prompt("Preload 3", os.path.basename(c_path), "preload 3")
        os.remove(c_path)
        self.wait_after("preload 3", 0.6)
        self.press("Play PreLoad 3", "play 3")
        self.wait_after("play 3", 1.0)
        # Slot 2 was never loaded: its play stops the voice and plays nothing.
        self.press("Play PreLoad 2", "play 2")
        self.wait_after("play 2", 0.8)
        # A slot's clip plays again from its beginning.
        self.press("Play PreLoad 1", "play 1 again")
        self.wait_after("play 1 again", 1.3)
        self.check_states(True, "after the preloads")

        self.press("Power Off", "off")
        self.check_states(False, "after Power Off")
        self.wait_after("off", 0.8)
        self.mark("end")
        rec = self.finish()

        noise = self.assertNoiseStarts(rec, "up", "noise after Power Up")
        self.assertNoiseRuns(rec, noise, self.at("off"), "noise while files play")
        self.assertSilent(rec, RIGHT, noise, self.at("a"), "before the first file")

        start = self.assertPlays(rec, RIGHT, a, "a", "the file in the other folder", length=1.0)
        self.assertGreater(start + len(a), self.at("cancel", LATENCY + 0.2),
                           "the file ended before the cancel: the test proves nothing")
        self.assertFollows(rec, RIGHT, a, start, self.at("cancel"), "the file up to the cancel")
        self.assertSilent(rec, RIGHT, self.at("cancel", LATENCY), self.at("play 1"),
                          "after Cancel, the file that is not a wave file and PreLoad 1")

        self.assertFollows(rec, RIGHT, b, self.assertPlays(rec, RIGHT, b, "play 1", "slot 1"),
                           self.at("play 3"), "slot 1, then silence")

        self.assertPlays(rec, RIGHT, c, "play 3", "slot 3 (file deleted after its load)", length=0.9)
        self.assertSilent(rec, RIGHT, self.at("play 2", LATENCY), self.at("play 1 again"),
                          "after Play PreLoad 2 on an empty slot")
        self.assertPlays(rec, RIGHT, b, "play 1 again", "slot 1 a second time")
        self.assertSilent(rec, LEFT, self.at("off", LATENCY), self.at("end"), "after Power Off")
        self.assertSilent(rec, RIGHT, self.at("off", LATENCY), self.at("end"), "after Power Off")


class SoundServerRestartTest(SoundTest):
    def test_the_next_click_after_the_server_returns_sounds(self):
        self.press("Power Up", "up")
        self.wait_after("up", LATENCY + 1.0 + 0.2)  # the first second of the noise, whole
        before = self.servers.recorder.samples()
        self.assertNoiseStarts(before, "up", "noise before the server goes away")

        self.servers.stop_sound()
        # Clicks while there is no server change the buttons and nothing else.
        self.console.click("Power Off")
        self.check_states(False, "Power Off without a server")
        time.sleep(0.5)
        self.assertIsNone(self.proc.poll(), "the console ended when the server went away")

        self.servers.start_sound()  # a new recording, with its own clock
        self.marks = {}
        time.sleep(0.5)
        self.press("Plug PP", "plug")
        self.wait_after("plug", 4.5)
        rec = self.finish()
        self.assertNoiseStarts(rec, "plug", "noise after the server is back")
        self.assertPlays(rec, RIGHT, self.refs["whereami"], "plug", "whereami after the server is back")


if __name__ == "__main__":
    harness.main()
