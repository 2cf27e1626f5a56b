"""A click sounds at once however the console met the sound server: as the first client of an
idle sink (which had rendered far ahead before anything played), after its stream was moved
to another sink and back, and after it rested (its stream corked while nothing sounded). Each
sound must begin within a rewrite's bound, not behind the queue."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import analysis  # noqa: E402
import test_sound  # noqa: E402
from console import Console  # noqa: E402
from test_sound import LEFT, RIGHT  # noqa: E402

SECOND = "second"  # the other sink's name

# A rewrite starts a sound this far past where the sink plays at most (rewrite_start.h: what the
# sink holds, the server's way and the write's): what a click waits behind here, in place of the
# judge's allowance for a loaded machine (figures.REWRITE_WAIT).
REWRITE_AHEAD = 0.008


class InstantTest(test_sound.SoundTest):
    wait = REWRITE_AHEAD

    def voices(self, suffix=""):
        """Pull PP, Plug PP and Pull PP again, marked "pull", "plug" and "pull again" (each
        name followed by `suffix`)."""
        self.press("Pull PP", "pull" + suffix)
        self.check_states(False, "after Pull PP")
        self.wait_after("pull" + suffix, 1.2)
        self.press("Plug PP", "plug" + suffix)
        self.check_states(True, "after Plug PP")
        self.wait_after("plug" + suffix, 1.5)
        self.press("Pull PP", "pull again" + suffix)
        self.wait_after("pull again" + suffix, 1.0)
        self.mark("end" + suffix)

    def assertVoicesAtOnce(self, rec, suffix=""):
        """What voices(suffix) played, each sound at once; how long after its click each voice
        began, in seconds."""
        pull, plug, again, end = ("pull" + suffix, "plug" + suffix, "pull again" + suffix, "end" + suffix)
        starts = [self.assertPlays(rec, RIGHT, self.refs["ahhh"], pull, "ahhh" + suffix, length=0.5)
                  - self.at(pull)]
        self.assertStopped(rec, LEFT, pull, self.at(plug), "after Pull PP" + suffix)
        self.assertNoiseStarts(rec, plug, "noise after Plug PP" + suffix)
        starts.append(self.assertPlays(rec, RIGHT, self.refs["whereami"], plug, "whereami" + suffix, length=1.0)
                      - self.at(plug))
        starts.append(self.assertPlays(rec, RIGHT, self.refs["ahhh"], again, "ahhh again" + suffix, length=0.5)
                      - self.at(again))
        self.assertStopped(rec, LEFT, again, self.at(end), "after Pull PP again" + suffix)
        return [n / analysis.RATE for n in starts]


class IdleSinkTest(InstantTest):
    """Nothing else plays when the console starts and powers up; the witness and the recorder
    join a second later. An idle null sink renders 2 s ahead at a time: a client that plays
    for a moment and goes, just before the console starts, makes it start such a span then, so
    the console meets it far ahead and clicks Power Up before it has caught up."""
    idle_sink = True

    def setUp(self):
        self.servers.run(["pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                          "--latency-msec=10", "--client-name=e2e-holder", "/dev/null"])
        self.marks = {}
        self.screens = []
        self.proc = self.servers.launch(env=self.program_env)
        self.addCleanup(harness.stop_process, self.proc)
        self.console = Console(self.servers, self.proc)

    def test_the_first_client_of_an_idle_sink_sounds_at_once(self):
        self.console.click("Power Up")
        self.check_states(True, "after Power Up")
        time.sleep(1.0)
        self.servers.join_clients()
        self.mark("joined")
        self.wait_after("joined", 1.0)
        self.voices("pull")
        rec = self.finish()
        self.assertVoicesAtOnce(rec, "pull")


class RestedTest(InstantTest):
    """Unpowered and silent, the console rests: its stream corks and the sink, with nothing
    else on it, goes idle. The witness and the recorder joining do not wake it; Plug PP does,
    and sounds at once; after Pull PP's voice has ended it rests again, and the next Plug PP
    sounds at once too, as does a Pull PP right after it (what the server said before the rest
    must not hold the rewrites after it back)."""
    idle_sink = True
    REST_WITHIN = 3.0  # seconds after the last sound ended (it rests after 1 s of silence)

    def setUp(self):
        self.marks = {}
        self.screens = []
        self.proc = self.servers.launch(env=self.program_env)
        self.addCleanup(harness.stop_process, self.proc)
        self.console = Console(self.servers, self.proc)

    def corked(self):
        streams = [st for st in self.servers.sink_inputs() if st.get("application.name") == "Quorvel"]
        return len(streams) == 1 and streams[0].get("Corked") == "yes"

    def sink_state(self):
        for line in self.servers.run(["pactl", "list", "short", "sinks"]).stdout.splitlines():
            fields = line.split("\t")
            if len(fields) >= 5 and fields[1] == "rec":
                return fields[4].strip()
        return None

    def test_a_click_after_a_rest_sounds_at_once(self):
        self.assertTrue(harness.wait_until(self.corked, self.REST_WITHIN + 2), "the silent console's stream "
                        "did not cork: %r" % self.servers.sink_inputs())
        self.assertEqual(self.sink_state(), "IDLE", "the sink with only the resting console on it")
        self.servers.join_clients()
        self.mark("joined")
        self.wait_after("joined", 0.5)
        self.assertTrue(self.corked(), "a client joining the sink woke the console")
        self.press("Plug PP", "plug")
        self.check_states(True, "after Plug PP")
        self.wait_after("plug", 1.5)
        self.press("Pull PP", "pull")
        self.wait_after("pull", 2.4)  # "ahhh" lasts 2.28 s
        self.assertTrue(harness.wait_until(self.corked, self.REST_WITHIN), "the console did not rest again")
        self.mark("rested")
        self.press("Plug PP", "plug again")
        self.wait_after("plug again", 0.2)
        self.press("Pull PP", "pull again")
        self.wait_after("pull again", 1.0)
        rec = self.finish()
        self.assertNoiseStarts(rec, "plug", "noise after plug")
        self.assertPlays(rec, LEFT, self.refs["robotnoise"], "plug again", "noise after plug again", length=0.1)
        self.assertPlays(rec, RIGHT, self.refs["whereami"], "plug", "whereami after plug", length=1.0)
        self.assertPlays(rec, RIGHT, self.refs["whereami"], "plug again", "whereami after plug again", length=0.1)
        for mark in ("pull", "pull again"):
            self.assertPlays(rec, RIGHT, self.refs["ahhh"], mark, "ahhh after " + mark, length=0.5)
        self.assertSilent(rec, LEFT, self.at("pull", 0.05), self.at("plug again"), "between Pull PP and Plug PP")


class MovedAndBackTest(InstantTest):
    """Powered, the console's stream is moved to a second sink that refuses rewinds and holds
    50 ms for the one client already there, and back to the first, where it is judged: the
    voices after the move back begin as soon after their clicks as those before the move. (The
    recording's clock trails the sink by up to the recorder's latency, which the bound allows
    for; the same recording's voices trail it alike.)"""

    # Seconds a voice after the move back may begin later after its click than those before.
    AFTER_THAN_BEFORE = 0.005

    def setUp(self):
        self.module = self.servers.add_sink(SECOND, norewinds=True)
        self.addCleanup(self.servers.remove_sink, self.module)
        holder = self.servers.hold(SECOND, 1000)
        self.addCleanup(harness.stop_process, holder)
        super().setUp()

    def test_a_stream_moved_away_and_back_sounds_at_once(self):
        self.press("Power Up", "up")
        self.wait_after("up", 1.0)
        self.voices(" before")
        self.press("Power Up", "up again")
        self.wait_after("up again", 0.5)
        streams = self.servers.sink_inputs()
        self.assertEqual(len(streams), 1, "the console's streams: %r" % streams)
        self.mark("moved")
        self.servers.move_stream(streams[0]["index"], SECOND)
        self.wait_after("moved", 2.0)
        self.assertEqual(self.servers.stream_sinks(), [SECOND], "the stream was not moved")
        self.mark("back")
        self.servers.move_stream(streams[0]["index"], "rec")
        self.wait_after("back", 1.5)
        self.assertEqual(self.servers.stream_sinks(), ["rec"], "the stream was not moved back")
        self.voices()
        rec = self.finish()
        before = self.assertVoicesAtOnce(rec, " before")
        after = self.assertVoicesAtOnce(rec)
        self.assertLessEqual(sorted(after)[1], sorted(before)[1] + self.AFTER_THAN_BEFORE,
                             "the voices after the move back began later after their clicks (%s ms) than "
                             "before the move (%s ms)" % (", ".join("%.1f" % (t * 1000) for t in after),
                                                          ", ".join("%.1f" % (t * 1000) for t in before)))


if __name__ == "__main__":
    harness.main()
