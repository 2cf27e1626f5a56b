"""The operator's scenarios on PipeWire, through the console's default output and both of SDL's
drivers (its PulseAudio one, which reaches pipewire-pulse, and its native PipeWire one); and a PipeWire that cannot link a stream
(no session manager) counts as no device: the error box, then the console ends, never a hang."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import test_sound  # noqa: E402
import test_startup  # noqa: E402


# Through pipewire-pulse the console asks for 256-frame periods, and PipeWire then runs its
# whole graph in cycles of that length. A timer-driven null sink on a virtual machine does not
# keep that pace: streams miss whole cycles, now and then the harness's own witness too. So
# that scenario runs on a server that grants no cycle shorter than PipeWire's default quantum,
# as a user's configuration may: the console must play cleanly at what it was granted. On
# SDL's native PipeWire driver the console itself asks for that quantum.
PULSE_MIN_QUANTUM = 1024


def on_pipewire(scenario, driver, min_quantum):
    """The scenario on PipeWire, through SDL's driver `driver` (None: the console's default
    output, whatever it picks there)."""
    name = "%s_PipeWire_%s" % (scenario.__name__, driver or "default")
    attributes = {"sound_server": "pipewire", "sdl_driver": driver, "min_quantum": min_quantum,
                  "__module__": __name__}
    return type(name, (scenario,), attributes)


for _driver, _quantum in ((None, PULSE_MIN_QUANTUM), ("pulseaudio", PULSE_MIN_QUANTUM), ("pipewire", None)):
    for _scenario in (test_sound.RobotActionsTest, test_sound.FilesAndPreloadsTest):
        _case = on_pipewire(_scenario, _driver, _quantum)
        globals()[_case.__name__] = _case
del _case, _scenario, _driver, _quantum


# The scenarios above run on a session bus that starts the desktop portal where it is installed,
# as on a desktop (the set-up installs it); this one on a bus that cannot, as where it is not.
class RobotActionsTest_PipeWire_pulseaudio_NoPortal(on_pipewire(test_sound.RobotActionsTest, "pulseaudio",
                                                                PULSE_MIN_QUANTUM)):
    portal = False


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
