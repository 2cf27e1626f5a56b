"""The operator's scenarios on PipeWire, through both of SDL's drivers (its PulseAudio one, which
reaches pipewire-pulse, and its native PipeWire one); and a PipeWire that cannot link a stream
(no session manager) counts as no device: the error box, then the console ends, never a hang."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import test_sound  # noqa: E402
import test_startup  # noqa: E402


def on_pipewire(scenario, driver):
    name = "%s_PipeWire_%s" % (scenario.__name__, driver)
    return type(name, (scenario,), {"sound_server": "pipewire", "sdl_driver": driver,
                                    "__module__": __name__})


for _driver in ("pulseaudio", "pipewire"):
    for _scenario in (test_sound.RobotActionsTest, test_sound.FilesAndPreloadsTest):
        _case = on_pipewire(_scenario, _driver)
        globals()[_case.__name__] = _case
del _case, _scenario, _driver


class NoSessionManagerTest(test_startup.ProgramRun):
    sound_server = "pipewire"
    session_manager = False

    def test_a_server_that_links_no_stream_counts_as_no_device(self):
        # The server answers, but without wireplumber nothing ever links a stream to a sink.
        self.assertEqual(self.servers.run(["pactl", "info"], check=False).returncode, 0,
                         "pipewire-pulse does not answer")
        self.assertDeviceFailureShownOnceThenEnds("PipeWire without a session manager")


if __name__ == "__main__":
    harness.main()
