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
    import analysis  # noqa: E402
except ImportError:  # reported by harness.require in setUpClass
    np = audio = analysis = None

RATE = harness.RATE
LEFT, RIGHT = 0, 1
# Seconds the sound server stays away in SoundServerRestartTest: a dozen tries to reopen.
OUTAGE = 3.0

if analysis is not None:
    EARLY, MATCH, CHUNK, DROPOUT, s = analysis.EARLY, analysis.MATCH, analysis.CHUNK, analysis.DROPOUT, analysis.s


class SoundTest(unittest.TestCase):
    maxDiff = None  # a failure lists every fault it found
    sound_server = "pulseaudio"  # or "pipewire"
    sdl_driver = None            # SDL_AUDIODRIVER for the program; None: SDL's own choice
    min_quantum = None           # PipeWire: the shortest graph cycle the server grants
    portal = True                # PipeWire: its session bus may start the desktop portal
    session_bus = False          # PulseAudio: a session bus beside it (PipeWire always has one)
    realtime_right = True        # the program may set real-time scheduling itself (as root)
    realtime_budget = None       # (soft, hard) RLIMIT_RTTIME of the program, microseconds
    realtime = True              # its sound thread runs in real time (else its output queues deeper)
    program_env = {}             # more of the program's environment
    norewinds = False            # PulseAudio: the null sink refuses to rewind
    later_by = 0.0               # seconds a sound may start later than the bound of analysis
    wait = None                  # what a click waits behind, in place of the output's own (figures.Output)
    idle_sink = False            # no client of ours on the sink until servers.join_clients()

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
                                      session_bus=cls.session_bus, norewinds=cls.norewinds,
                                      idle_sink=cls.idle_sink)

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
    def judge(self, rec, marks=None, excuses=True):
        """The checks on this recording (analysis.Judge), one Judge per recording and kind;
        every one that excuses a fault is asked at the end whether too much was excused. A
        recording of another sink than the witness's (excuses=False) has nothing to tell a
        stall by."""
        if "judges" not in self.__dict__:  # the first in this test
            self.judges = {}
            self.addCleanup(self._verdicts)
        key = (id(rec), excuses)
        if key not in self.judges:
            self.judges[key] = (rec, self.servers.judge(rec, self.marks if marks is None else marks, excuses,
                                                        self.later_by, self.wait, self.realtime))
        return self.judges[key][1]

    def _verdicts(self):
        for _, judge in self.judges.values():
            judge.verdict()

    def at(self, name, delay=0.0):
        return s(self.marks[name] + delay)

    def assertSilent(self, rec, channel, start, stop, what):
        self.judge(rec).silent(channel, start, stop, what)

    def assertStopped(self, rec, channel, mark, stop, what):
        """Silence on `channel` from where the click marked `mark` has surely taken effect."""
        self.judge(rec).stopped(channel, mark, stop, what)

    def assertPlays(self, rec, channel, ref, mark, what, length=None, alone=False):
        """`ref` starts on `channel` soon after the mark, at its level, its first `length`
        seconds whole; returns its first sample there."""
        return self.judge(rec).plays(channel, ref, mark, what, length, alone)

    def assertFollows(self, rec, channel, ref, onset, stop, what, loop=False):
        """From `onset` to `stop` the channel is exactly `ref` played from its start (looping:
        unbroken, one copy, no dropout; else followed by silence)."""
        self.judge(rec).follows(channel, ref, onset, stop, what, loop)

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
        self.assertStopped(rec, LEFT, "pull", self.at("up"), "after Pull PP")
        noise = self.assertNoiseStarts(rec, "up", "noise after Power Up")
        self.assertNoiseRuns(rec, noise, self.at("off"), "noise from Power Up to Power Off")
        self.assertStopped(rec, LEFT, "off", self.at("end"), "after Power Off")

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

        judge_robot_actions(self.judge(rec), self.refs)


def judge_robot_actions(j, refs):
    """What the recording of RobotActionsTest must hold, judged by `j` (an analysis.Judge);
    test_analysis runs it on made recordings with faults planted in them."""
    at = j.at
    noise_ref = refs["robotnoise"]
    # Plug PP: the noise on the left only, "whereami" once on the right only, together.
    # Whole, once: Plug PP while powered must not replay it.
    for channel in (LEFT, RIGHT):
        j.silent(channel, at("start"), at("plug"), "before Plug PP")
    voice = j.plays(RIGHT, refs["whereami"], "plug", "whereami", length=1.0)
    noise = j.plays(LEFT, noise_ref, "plug", "noise after Plug PP", length=1.0)
    j.follows(RIGHT, refs["whereami"], voice, at("pull"), "whereami")
    j.follows(LEFT, noise_ref, noise, at("pull"), "noise from Plug PP", loop=True)
    # Both start in the same period (or the next, should a render fall between the two).
    if abs(noise - voice) > j.period + DROPOUT:
        raise analysis.Fault("the noise and the voice did not start together (%.1f ms apart)"
                             % (abs(noise - voice) * 1000 / RATE))

    # Pull PP: the noise stops; "ahhh" on the right, alone.
    j.plays(RIGHT, refs["ahhh"], "pull", "ahhh", length=0.5, alone=True)
    j.stopped(LEFT, "pull", at("up"), "after Pull PP")

    # Power Up while "ahhh" still sounds cuts it off and starts the noise anew, alone.
    j.stopped(RIGHT, "up", at("end"), "after Power Up during ahhh")
    noise = j.plays(LEFT, noise_ref, "up", "noise after Power Up", length=1.0, alone=True)
    j.follows(LEFT, noise_ref, noise, at("off"), "noise from Power Up", loop=True)

    # Power Off leaves silence.
    j.stopped(LEFT, "off", at("end"), "after Power Off")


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
        self.assertGreater(start + len(a), self.judge(rec).settled("cancel") + s(0.2),
                           "the file ended before the cancel: the test proves nothing")
        self.assertFollows(rec, RIGHT, a, start, self.at("cancel"), "the file up to the cancel")
        self.assertStopped(rec, RIGHT, "cancel", self.at("play 1"),
                           "after Cancel, the file that is not a wave file and PreLoad 1")

        self.assertFollows(rec, RIGHT, b, self.assertPlays(rec, RIGHT, b, "play 1", "slot 1"),
                           self.at("play 3"), "slot 1, then silence")

        self.assertPlays(rec, RIGHT, c, "play 3", "slot 3 (file deleted after its load)", length=0.9)
        self.assertStopped(rec, RIGHT, "play 2", self.at("play 1 again"),
                           "after Play PreLoad 2 on an empty slot")
        self.assertPlays(rec, RIGHT, b, "play 1 again", "slot 1 a second time")
        self.assertStopped(rec, LEFT, "off", self.at("end"), "after Power Off")
        self.assertStopped(rec, RIGHT, "off", self.at("end"), "after Power Off")


class SoundServerRestartTest(SoundTest):
    def program_log(self):
        with open(os.path.join(self.servers.dir, "program.log"), errors="replace") as f:
            return f.read().splitlines()

    def test_the_next_click_after_the_server_returns_sounds(self):
        self.press("Power Up", "up")
        self.wait_after("up", 1.5)  # the first second of the noise, whole
        before = self.servers.recorder.samples()
        self.assertNoiseStarts(before, "up", "noise before the server goes away")

        said = self.program_log()
        self.servers.stop_sound()
        # Clicks while there is no server change the buttons and nothing else.
        self.console.click("Power Off")
        self.check_states(False, "Power Off without a server")
        time.sleep(OUTAGE)
        self.assertIsNone(self.proc.poll(), "the console ended when the server went away")
        # Its stderr (a desktop's journal) gets one line of it, however often it tries meanwhile.
        gone = self.program_log()[len(said):]
        self.assertEqual(gone, ["quorvel: the sound server went away; the sound comes back with it"], gone)

        self.servers.start_sound()  # a new recording, with its own clock
        self.marks = {}
        time.sleep(0.5)
        back = self.program_log()[len(said) + len(gone):]
        self.assertEqual(back, ["quorvel: the sound server is back"], back)
        self.press("Plug PP", "plug")
        self.wait_after("plug", 4.5)
        rec = self.finish()
        self.assertNoiseStarts(rec, "plug", "noise after the server is back")
        self.assertPlays(rec, RIGHT, self.refs["whereami"], "plug", "whereami after the server is back")


if __name__ == "__main__":
    harness.main()
