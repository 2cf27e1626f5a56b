"""The console's sound follows the user: to the default sink when it changes, on to another when
its sink goes away, to the sink PULSE_SINK names; and back by itself when the sound server
returns after it went away while the robot was powered. On PulseAudio here; on PipeWire through
both of SDL's drivers below, as in test_pipewire.py."""

import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import audio  # noqa: E402
import test_pipewire  # noqa: E402
import test_sound  # noqa: E402
from test_sound import LEFT, RIGHT, s  # noqa: E402

SECOND = "second"  # the other sink's name
MOVE = 1.0         # a move to another sink is heard there within this long
BACK = 2.0         # the noise is back this long after the server answers again at most


class LoopTest(test_sound.SoundTest):
    def assertLoops(self, rec, start, stop, what, excuses=False):
        """From start to stop the left channel is the noise going on from wherever it stood, one
        copy; the right channel stays silent. A piece that is not may be excused by a stall only
        on a recording of the sink the witness plays on (excuses): the recording of another
        sink cannot tell one."""
        judge = self.judge(rec, excuses=excuses)
        judge.loops(LEFT, self.refs["robotnoise"], self.loop, start, stop, what)
        judge.silent(RIGHT, start, stop, what)


class FollowingTest(LoopTest):
    """A second sink, and recordings of both sinks that stay on them whatever the default is
    (PipeWire moves the harness's own recorder with the default), with their own marks."""

    def setUp(self):
        self.module = self.servers.add_sink(SECOND)
        self.addCleanup(self._drop_second)
        self.recordings = {}
        for sink in ("rec", SECOND):
            recorder = self.servers.record(sink)
            self.addCleanup(recorder.stop)
            if not harness.wait_until(lambda: recorder.now() > 0.05, 10):
                self.fail("the recording of %s does not run" % sink)
            self.recordings[sink] = (recorder, {})
        super().setUp()

    def _drop_second(self):
        self.servers.set_default_sink("rec")
        if SECOND in self.servers.sinks().values():
            self.servers.remove_sink(self.module)

    def mark(self, name):
        for recorder, marks in self.recordings.values():
            marks[name] = recorder.now()
        return super().mark(name)

    def on(self, sink, name, delay=0.0):
        """Where the mark `name` falls on the sink's own recording."""
        return s(self.recordings[sink][1][name] + delay)

    def samples(self, sink):
        return self.recordings[sink][0].samples()

class DefaultSinkTest(FollowingTest):
    def test_the_noise_follows_the_default_sink_and_moves_on_when_its_sink_goes(self):
        self.mark("start")
        self.press("Power Up", "up")
        self.wait_after("up", 1.5)
        self.mark("switch")
        self.servers.set_default_sink(SECOND)
        self.wait_after("switch", 2.0)
        self.assertEqual(self.servers.stream_sinks(), [SECOND], "the stream is not on the new default")
        self.mark("unplug")
        second = self.samples(SECOND)
        self.servers.remove_sink(self.module)  # the default falls back to the first sink
        self.wait_after("unplug", 2.0)
        self.mark("end")
        first = self.samples("rec")
        rec = self.finish()

        noise = self.assertNoiseStarts(rec, "up", "noise after Power Up")
        self.assertNoiseRuns(rec, noise, self.at("switch"), "noise before the switch")
        self.assertSilent(second, LEFT, self.on(SECOND, "start"), self.on(SECOND, "switch"),
                          "the second sink before the switch")
        self.assertSilent(first, LEFT, self.on("rec", "switch", MOVE), self.on("rec", "unplug"),
                          "the first sink after the switch")
        self.assertLoops(second, self.on(SECOND, "switch", MOVE), self.on(SECOND, "unplug"),
                         "the second sink after the switch")
        self.assertLoops(first, self.on("rec", "unplug", MOVE), self.on("rec", "end"),
                         "the first sink after the second went")


class PulseSinkTest(FollowingTest):
    program_env = {"PULSE_SINK": SECOND}

    def test_the_sink_that_pulse_sink_names(self):
        self.mark("start")
        self.press("Power Up", "up")
        self.wait_after("up", 2.0)
        self.mark("end")
        first, second = self.samples("rec"), self.samples(SECOND)
        self.finish()
        self.assertSilent(first, LEFT, self.on("rec", "start"), self.on("rec", "end"), "the default sink")
        # That sink has no witness: nothing there tells a stall of the machine.
        judge = self.judge(second, marks=self.recordings[SECOND][1], excuses=False)
        noise = judge.plays(LEFT, self.refs["robotnoise"], "up", "the noise on the sink PULSE_SINK names",
                            length=1.0, alone=True)
        self.assertLoops(second, noise, self.on(SECOND, "end"), "the noise on the sink PULSE_SINK names")


class ServerReturnTest(LoopTest):
    """The sound server goes away while the robot is powered and comes back."""

    def restart(self, during=None):
        """stop_sound(); during() while there is none; start_sound(), and the new recording's
        clock marked "back"."""
        # The session bus stays, as when only the sound server restarts: the console's
        # libraries end it (SIGTERM) when the session bus itself goes away.
        self.servers.stop_sound(keep_bus=True)
        try:
            time.sleep(0.3)
            if during is not None:
                during()
            time.sleep(0.5)
            self.assertIsNone(self.proc.poll(), "the console ended when the server went away")
        finally:
            self.servers.start_sound()  # for the tests that follow, whatever became of this one
        self.marks = {}
        self.mark("back")

    def assertNoiseBack(self, rec, what):
        """The noise is back soon after the server answers (it may be back before the new
        recording starts), and runs on, one copy, to the end."""
        loud = np.flatnonzero(np.abs(rec[self.at("back"):self.at("back", BACK), LEFT]) >= audio.SILENCE_PEAK)
        self.assertGreater(len(loud), 0, "%s: the noise did not come back within %.1f s" % (what, BACK))
        onset = self.at("back") + int(loud[0])
        self.assertLoops(rec, onset, self.at("end"), what, excuses=True)

    def test_the_noise_comes_back_and_a_cut_off_voice_does_not(self):
        self.press("Plug PP", "plug")
        self.wait_after("plug", 1.5)  # "whereami" runs 4 s: the outage cuts it off
        self.restart()
        self.wait_after("back", BACK + 2.0)
        self.mark("end")
        rec = self.finish()
        self.assertNoiseBack(rec, "the noise after the server is back")
        self.assertSilent(rec, RIGHT, self.at("back"), self.at("end"), "the voice cut off by the outage")

    def test_a_power_off_during_the_outage_wins(self):
        self.press("Power Up", "up")
        self.wait_after("up", 1.0)
        self.restart(lambda: self.console.click("Power Off"))
        self.check_states(False, "Power Off without a server")
        self.wait_after("back", BACK + 1.0)
        # Then Power Up plays one noise, from its beginning.
        self.press("Power Up", "up again")
        self.wait_after("up again", 2.0)
        self.mark("end")
        rec = self.finish()
        self.assertSilent(rec, LEFT, self.at("back"), self.at("up again"), "after Power Off during the outage")
        noise = self.assertNoiseStarts(rec, "up again", "noise after Power Up")
        self.assertNoiseRuns(rec, noise, self.at("end"), "noise after Power Up")

    def test_power_off_and_up_during_the_outage_bring_the_noise_back_once(self):
        self.press("Power Up", "up")
        self.wait_after("up", 1.0)

        def off_and_up():
            self.console.click("Power Off")
            self.check_states(False, "Power Off without a server")
            self.console.click("Power Up")
            self.check_states(True, "Power Up without a server")

        self.restart(off_and_up)
        self.wait_after("back", BACK + 2.0)
        self.mark("end")
        rec = self.finish()
        self.assertNoiseBack(rec, "the noise of Power Up during the outage")


# The same on PipeWire, through SDL's PulseAudio driver (pipewire-pulse) and its native one.
for _driver, _quantum in (("pulseaudio", test_pipewire.PULSE_MIN_QUANTUM), ("pipewire", None)):
    for _scenario in (DefaultSinkTest, PulseSinkTest, ServerReturnTest):
        _case = test_pipewire.on_pipewire(_scenario, _driver, _quantum)
        globals()[_case.__name__] = _case
del _case, _scenario, _driver, _quantum


if __name__ == "__main__":
    harness.main()
