"""The program's name at the sound server, as the desktop's sound settings list its stream:
under PulseAudio, and under PipeWire through both of SDL's drivers."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from test_sound import SoundTest  # noqa: E402

APP_ID = "org.quorvel.Quorvel"


class StreamIdentityTest(SoundTest):
    def test_the_stream_names_the_program(self):
        """The desktop's sound settings list the stream as the program's, with its icon."""
        self.press("Power Up", "up")

        streams = harness.wait_until(self.servers.sink_inputs, 5)  # every stream but the witness
        self.assertEqual(len(streams), 1, "the program's streams: %r" % self.servers.sink_inputs())
        props = streams[0]
        self.assertEqual(props.get("application.name"), "Quorvel", props)
        icon = props.get("application.icon_name", props.get("application.icon-name"))
        self.assertEqual(icon, APP_ID, props)
        name = props.get("media.name", "")
        self.assertNotIn(name.lower(), ("", "audio stream", "quorvel", "sdl application"),
                         "the stream's name says nothing of what it plays: %r" % name)
        # No role: the servers then keep its volume under the program's id, apart from the
        # system sounds' (test_volume).
        self.assertNotIn("media.role", props, props)
        self.assertEqual(props.get("application.id"), APP_ID, props)
        self.finish()


class StreamIdentityTest_PipeWire_pulseaudio(StreamIdentityTest):
    sound_server = "pipewire"
    sdl_driver = "pulseaudio"


class StreamIdentityTest_PipeWire_pipewire(StreamIdentityTest):
    sound_server = "pipewire"
    sdl_driver = "pipewire"

    def test_the_stream_asks_for_cycles_of_the_default_quantum(self):
        """SDL's driver hands over one period per cycle: the period the program asks for is
        the graph's cycle, PipeWire's default quantum (a shorter one drops out on a busy
        machine)."""
        self.press("Power Up", "up")
        streams = harness.wait_until(self.servers.sink_inputs, 5)
        self.assertEqual(len(streams), 1, "the program's streams: %r" % self.servers.sink_inputs())
        self.assertEqual(streams[0].get("node.latency"), "1024/%d" % harness.RATE, streams[0])
        self.finish()


if __name__ == "__main__":
    harness.main()
