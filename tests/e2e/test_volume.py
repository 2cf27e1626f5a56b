"""The console's volume is its own, as the sound server and the desktop's mixer keep it.

A desktop's server restores every new stream's volume from what the user set before, keyed
by the stream's role first and then by the program's id (PulseAudio's module-stream-restore,
WirePlumber's restore-stream under PipeWire). Here another program's event sound (the role of
the system sounds) is set to 30 % before the console starts: the console must open at its own
volume, heard at the recording's level, and a volume the user then sets for the console is the
one its next start opens at, while the event sounds keep theirs.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from test_sound import LEFT, SoundTest, np  # noqa: E402

EVENT_CLIENT = "e2e-event-sound"
EVENT_VOLUME = 30  # percent
CONSOLE_VOLUME = 50  # percent, set by the user for the console
MEASURE = (0.3, 1.3)  # seconds after Power Up over which the noise's level is taken
LEVEL_DB = 1.0  # how far the noise's level may be from what the volume makes of it


def linear(percent):
    """The factor a server's volume in percent applies to the samples (its cubic scale)."""
    return (percent / 100.0) ** 3


class OwnVolumeTest(SoundTest):
    session_bus = True  # as a desktop's PulseAudio has one

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        servers = cls.servers
        if cls.sound_server == "pulseaudio":
            # A desktop's PulseAudio loads it; the harness's bare server does not.
            servers.run(["pactl", "load-module", "module-stream-restore", "restore_device=false"])
        cls.event = servers.spawn("event-sound", ["pacat", "--playback", "--raw", "--format=float32le",
                                                  "--rate=%d" % harness.RATE, "--channels=2",
                                                  "--client-name=" + EVENT_CLIENT, "--stream-name=bell",
                                                  "--property=media.role=event"],
                                  stdin=open("/dev/zero", "rb"))
        stream = harness.wait_until(lambda: cls._event_stream(), 10)
        if not stream:
            raise AssertionError("the event sound's stream did not come up")
        servers.run(["pactl", "set-sink-input-volume", stream["index"], "%d%%" % EVENT_VOLUME])
        if not harness.wait_until(lambda: (cls._event_stream() or {}).get("Volume") == EVENT_VOLUME, 5):
            raise AssertionError("the event sound's volume was not set: %r" % cls._event_stream())

    @classmethod
    def tearDownClass(cls):
        harness.stop_process(cls.event)
        super().tearDownClass()

    @classmethod
    def _event_stream(cls):
        found = [st for st in cls.servers.sink_inputs() if st.get("application.name") == EVENT_CLIENT]
        return found[0] if found else None

    def _console_stream(self):
        found = [st for st in self.servers.sink_inputs() if st.get("application.name") == "Quorvel"]
        return found[0] if len(found) == 1 else None

    def _noise_level_db(self, mark):
        """The noise's level on the left channel after the mark, against the recording's."""
        self.wait_after(mark, MEASURE[1] + 0.2)
        rec = self.servers.recorder.samples()
        played = rec[self.at(mark, MEASURE[0]):self.at(mark, MEASURE[1]), LEFT].astype(np.float64)
        ref = self.refs["robotnoise"].astype(np.float64)
        return 20 * np.log10(np.sqrt(np.mean(played ** 2)) / np.sqrt(np.mean(ref ** 2)))

    def test_its_volume_is_its_own_and_kept(self):
        """Opens at its own volume beside quiet event sounds; a volume set for it is kept for
        the next start, and the event sounds keep theirs."""
        self.press("Power Up", "up")
        stream = harness.wait_until(self._console_stream, 5)
        self.assertTrue(stream, "the console's stream: %r" % self.servers.sink_inputs())
        self.assertEqual(stream.get("Volume"), 100, stream)
        level = self._noise_level_db("up")
        self.assertLess(abs(level), LEVEL_DB, "the noise at %.1f dB of its recording" % level)

        # The user turns the console down in the desktop's mixer, and starts it again.
        self.servers.run(["pactl", "set-sink-input-volume", stream["index"], "%d%%" % CONSOLE_VOLUME])
        self.assertTrue(harness.wait_until(lambda: (self._console_stream() or {}).get("Volume") == CONSOLE_VOLUME,
                                           5), self._console_stream())
        self.finish()
        self.proc = self.servers.launch(realtime_right=self.realtime_right)
        self.addCleanup(harness.stop_process, self.proc)
        self.console = type(self.console)(self.servers, self.proc)
        self.press("Power Up", "up again")
        stream = harness.wait_until(self._console_stream, 5)
        self.assertTrue(stream, "the console's stream: %r" % self.servers.sink_inputs())
        self.assertEqual(stream.get("Volume"), CONSOLE_VOLUME, stream)
        level = self._noise_level_db("up again")
        expected = 20 * np.log10(linear(CONSOLE_VOLUME))
        self.assertLess(abs(level - expected), LEVEL_DB, "the noise at %.1f dB, the volume makes %.1f dB"
                        % (level, expected))
        self.assertEqual(self._event_stream().get("Volume"), EVENT_VOLUME, self._event_stream())
        self.finish()


class OwnVolumeTest_PipeWire(OwnVolumeTest):
    sound_server = "pipewire"


if __name__ == "__main__":
    harness.main()
