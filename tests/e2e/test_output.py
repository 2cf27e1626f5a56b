"""The operator's scenario through each way the console plays, on PulseAudio: through SDL's
PulseAudio driver (SDL_AUDIODRIVER=pulseaudio, which the console keeps where a user names it),
and on a null sink that refuses to rewind what it has rendered, so that a queue once written
cannot be taken back at the sink: there every sound must still play whole and in the order of
the clicks, only later, by up to NO_REWINDS_LATER. (The default output on
PulseAudio is test_sound's; on PipeWire, test_pipewire's.)"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import test_sound  # noqa: E402

# How much later than the judge's bound a sound may start on a sink that refuses rewinds: the
# judge's own allowance for what such a sink renders ahead, as it was when a click waited behind
# the whole queue (measured there: 3.2 ms median, 8.3 ms at most; bench/MEASUREMENTS.md).
NO_REWINDS_LATER = 0.025


class RobotActionsTest_SDL(test_sound.RobotActionsTest):
    sdl_driver = "pulseaudio"


class FilesAndPreloadsTest_SDL(test_sound.FilesAndPreloadsTest):
    sdl_driver = "pulseaudio"


class RobotActionsTest_NoRewinds(test_sound.RobotActionsTest):
    norewinds = True
    later_by = NO_REWINDS_LATER


if __name__ == "__main__":
    harness.main()
