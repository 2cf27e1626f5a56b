"""The console's audio thread and the kernel's real-time budget (RLIMIT_RTTIME).

A real-time thread that runs longer than that budget without blocking is killed with its whole
process (SIGKILL at the hard limit; SIGXCPU comes first at the soft one). rtkit grants real
time only with such a budget set, and a desktop portal that cannot reach rtkit reports a budget
of 0, which SDL then sets as the limit. So:
- as a desktop user without a right of its own to real time, on a session bus with that portal,
  the console is refused real time, says so once, and plays, rather than die;
- with rtkit's budget, an audio thread that overruns it once (a shim preloaded into the program
  stalls it with 300 ms of busy work) is dropped to normal scheduling, the console says so once
  and plays on: through its own output and through SDL's.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import test_sound  # noqa: E402
from test_sound import LEFT, s  # noqa: E402

try:
    import numpy as np  # noqa: E402
    import audio  # noqa: E402
except ImportError:  # reported by harness.require
    np = audio = None

SCHED_OTHER, SCHED_RR = 0, 2
PORTAL = "/usr/share/dbus-1/services/org.freedesktop.portal.Desktop.service"


def audio_thread(servers, proc):
    """(policy, priority) of the program's thread that renders, or None before it runs: its
    own output's ("quorvel-sound", the PulseAudio main loop's), or SDL's audio thread."""
    threads = servers.threads(proc)
    for prefix in ("quorvel-sound", "SDLAudio"):
        found = [v for name, v in threads.items() if name.startswith(prefix)]
        if found:
            return found[-1]
    return None


class RealtimeTest(test_sound.SoundTest):
    def said(self):
        with open(os.path.join(self.servers.dir, "program.log"), errors="replace") as f:
            return f.read()

    def lines_about_realtime(self):
        return [line for line in self.said().splitlines() if "real-time" in line]

    def assertNoiseAfter(self, rec, start, stop, what):
        """From `start` to `stop` the left channel is the noise, unbroken from wherever it
        stands in its loop then."""
        phase, corr = self.loop.match(rec[start:start + s(test_sound.CHUNK), LEFT])
        self.assertGreater(corr, test_sound.MATCH, "%s: no noise at %.2f s" % (what, start / test_sound.RATE))
        ref = self.refs["robotnoise"]
        self.assertFollows(rec, LEFT, np.concatenate((ref[phase:], ref[:phase])), start, stop, what, loop=True)


class PortalWithoutRtkitTest(RealtimeTest):
    """A desktop user's console on PipeWire, whose session bus starts the portal; no rtkit."""
    sound_server = "pipewire"
    sdl_driver = "pulseaudio"
    min_quantum = 1024
    realtime_right = False
    realtime = False

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(PORTAL):
            raise AssertionError("no desktop portal installed (xdg-desktop-portal)")
        super().setUpClass()

    def test_refused_real_time_it_plays(self):
        self.press("Power Up", "up")
        self.check_states(True, "after Power Up")
        self.wait_after("up", 3.0)
        self.assertIsNone(self.proc.poll(), "the program ended")
        # The portal was asked: it reported a budget of 0, which SDL set.
        self.assertEqual(self.servers.realtime_budget(self.proc), (0, 0))
        self.assertEqual(audio_thread(self.servers, self.proc), (SCHED_OTHER, 0))
        self.press("Power Off", "off")
        self.wait_after("off", 0.5)
        rec = self.finish()
        noise = self.assertNoiseStarts(rec, "up", "noise after Power Up")
        self.assertNoiseRuns(rec, noise, self.at("off"), "noise without real time")
        said = self.lines_about_realtime()
        self.assertEqual(len(said), 1, said)
        self.assertIn("no real-time scheduling (rtkit did not grant it", said[0])


class OverrunTest(RealtimeTest):
    """On PulseAudio, with rtkit's budget (SIGXCPU after 100 ms, SIGKILL after 200 ms)."""
    realtime_budget = (100000, 200000)
    OVERRUN_AFTER = 1.0  # seconds of sound, then 300 ms busy

    @classmethod
    def setUpClass(cls):
        shim = os.environ.get("QUORVEL_E2E_OVERRUN_SHIM", "")
        if not os.path.exists(shim):
            raise AssertionError("no overrun shim (QUORVEL_E2E_OVERRUN_SHIM): %r" % shim)
        cls.program_env = {"LD_PRELOAD": shim, "QUORVEL_E2E_OVERRUN_AFTER_MS": str(int(cls.OVERRUN_AFTER * 1000)),
                           "QUORVEL_E2E_OVERRUN_MS": "300"}
        super().setUpClass()

    def test_an_overrun_drops_real_time_and_it_plays_on(self):
        before = audio_thread(self.servers, self.proc)
        if os.geteuid() != 0 and before != (SCHED_RR, 4):
            self.skipTest("the program may not set real-time scheduling here: nothing to overrun")
        self.assertEqual(before, (SCHED_RR, 4), "the audio thread does not run in real time")
        self.assertEqual(self.servers.realtime_budget(self.proc), self.realtime_budget)
        self.press("Power Up", "up")
        self.wait_after("up", self.OVERRUN_AFTER + 2.5)
        self.assertIsNone(self.proc.poll(), "the program ended")
        self.assertEqual((audio_thread(self.servers, self.proc) or (None,))[0], SCHED_OTHER,
                         "the audio thread still runs in real time")
        self.check_states(True, "after the overrun")  # the window still answers
        self.press("Power Off", "off")
        self.wait_after("off", 0.5)
        rec = self.finish()

        # The stall broke the noise where it fell, and only there.
        stall = self.at("up", self.OVERRUN_AFTER)
        gaps = [(a, n) for a, n in audio.flat_runs(rec[stall - s(0.5):stall + s(1.0), LEFT], s(0.1))]
        self.assertTrue(gaps, "no gap in the noise where the audio thread overran")
        # Its start, whole up to half a second before the overrun.
        noise = self.assertPlays(rec, LEFT, self.refs["robotnoise"], "up", "noise after Power Up", length=0.5)
        self.assertNoiseRuns(rec, noise, stall - s(0.5), "noise before the overrun")
        self.assertNoiseAfter(rec, stall + s(1.0), self.at("off"), "noise after the overrun")
        said = self.lines_about_realtime()
        self.assertEqual(len(said), 1, said)
        self.assertIn("SIGXCPU", said[0])


class OverrunTest_SDL(OverrunTest):
    """The same through SDL's output, which the console takes where SDL_AUDIODRIVER names a
    driver: the shim wraps SDL's callback there."""
    sdl_driver = "pulseaudio"


if __name__ == "__main__":
    harness.main()
