"""A 256 MB wave file, and the clicks made while the console reads it.

The console reads a file for Play wav file or a PreLoad on a thread of its own: the window goes
on taking clicks meanwhile, and each takes effect in the order it was made, with the effect it
has when the file is read in no time. What shows that from outside, on the harness's own clocks
(the recording's, and the order of what the window and the sink did):

- the window answers a click while the file is read: the buttons that a Power Off greys are
  seen greyed, or a PreLoad's prompt opens, before the sink plays what the read let happen;
- a Power Off clicked during a Play wav file's read acts after that file's play has started:
  the noise stops, and the file does not play on;
- a Play PreLoad of the slot being loaded waits for the load: the file plays from its start
  once read, the noise running on undisturbed meanwhile;
- Exit while a file is read ends the program at once and cleanly.

The file is made here, in the test's folder: a burst that can be found in the recording,
followed by a quieter one repeated to the size. Its pages are dropped from the page cache
before each read (posix_fadvise), so that the read comes from the disk as at a first use.
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import test_sound  # noqa: E402
from console import wait_states  # noqa: E402

try:
    import numpy as np  # noqa: E402
    import audio  # noqa: E402
except ImportError:  # reported by harness.require in setUpClass
    np = audio = None

RATE = harness.RATE
LEFT, RIGHT = test_sound.LEFT, test_sound.RIGHT

FILE_RATE = 48000
HEAD_SECONDS = 4.0
# The largest "data" chunk a buffer takes, in whole 16-bit frames: the file is 256 MB.
DATA_BYTES = 0x0FFFFFFF & ~1
# How long a read of it may take, at most, before a test gives up waiting for its effect.
READ_WAIT = 60.0


def make_big_wave(path):
    """Writes the 256 MB mono 16-bit file; returns its first HEAD_SECONDS at RATE."""
    held = audio.write_big_wave(path, audio.burst(41, HEAD_SECONDS, FILE_RATE), 0.25 * audio.burst(42, 1.0, FILE_RATE),
                                DATA_BYTES, FILE_RATE)
    return audio.resample(held, FILE_RATE, RATE)


def evict(path):
    """Drops the file's pages from the page cache, so that its next read comes from the disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


class BigFileTest(test_sound.SoundTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            folder = os.path.join(cls.servers.dir, "big")
            os.makedirs(folder)
            cls.big = os.path.join(folder, "big.wav")
            cls.head = make_big_wave(cls.big)
            cls.small = os.path.join(folder, "small.wav")
            x = audio.burst(43, 1.5, 22050)
            audio.write_wav(cls.small, x, 22050, 16)
            y, _ = audio.read_wav(cls.small)
            cls.small_ref = audio.resample(y, 22050, RATE)
        except BaseException:
            super().tearDownClass()
            raise

    def load(self, caption, path, name, while_open=None):
        """Picks `path` in the prompt of `caption`, its pages dropped from the cache just before."""
        def drop_then(then):
            def run():
                evict(path)
                if then is not None:
                    then()
            return run
        self.prompt(caption, path, name, while_open=drop_then(while_open))

    def wait_for_recording(self, found, what, timeout=READ_WAIT):
        """Waits until found(recording) is not None; returns it."""
        result = [None]

        def look():
            result[0] = found(self.servers.recorder.samples())
            return result[0] is not None
        if not harness.wait_until(look, timeout, 0.25):
            self.fail("%s: not in the recording within %.0f s" % (what, timeout))
        return result[0]

    def head_onset(self, rec, after):
        """Where the file's first seconds start on the right after sample `after`, or None."""
        # Its first second tells it: the test clicks on while the rest of it plays.
        if len(rec) < after + s(1.2):
            return None
        offset, corr, _ = audio.locate(rec[:, RIGHT], self.head[:s(1.0)], after, len(rec) - s(1.0))
        return offset if offset is not None and corr > 0.9 else None

    def noise_end(self, rec, after, quiet=1.0):
        """The sample after the noise's last on the left, once `quiet` seconds of silence follow it."""
        loud = np.flatnonzero(np.abs(rec[after:, LEFT]) > audio.SILENCE_PEAK)
        if len(loud) == 0:
            return None
        end = after + int(loud[-1]) + 1
        return end if len(rec) - end >= s(quiet) else None

    def test_power_off_during_a_files_read_acts_after_its_play(self):
        self.press("Power Up", "up")
        self.check_states(True, "after Power Up")
        self.wait_after("up", 1.5)

        self.load("Play wav file", self.big, "big")
        self.press("Power Off", "off")
        # The window takes the click and greys its buttons while the file is still read.
        seen = wait_states(self.console, False)
        self.mark("greyed")
        self.assertEqual(seen, test_sound.expected_states(False), "the buttons after Power Off")

        end = self.wait_for_recording(lambda rec: self.noise_end(rec, self.at("up")), "the noise's stop")
        self.wait_after("greyed", 0.1)
        self.mark("end")
        rec = self.finish()

        noise = self.assertNoiseStarts(rec, "up", "noise after Power Up")
        self.assertNoiseRuns(rec, noise, end - s(0.1), "the noise until Power Off acts")
        # Power Off waited for the file's play: before the read ended the noise ran on.
        self.assertLess(self.at("greyed"), end,
                        "the buttons greyed only after the noise stopped: the window stood still")
        # ... and acted after it: the file was stopped as it began, it does not play on.
        self.assertSilent(rec, LEFT, end, len(rec), "after Power Off")
        self.assertSilent(rec, RIGHT, end + s(0.1), len(rec), "the file after Power Off")
        self.assertSilent(rec, RIGHT, self.at("up"), end, "the file before Power Off acted")

    def test_play_preload_of_the_slot_being_loaded_waits_for_it(self):
        self.press("Power Up", "up")
        self.check_states(True, "after Power Up")
        self.wait_after("up", 1.0)

        self.load("PreLoad 1", self.big, "load")
        self.press("Play PreLoad 1", "play 1")
        # A second load's prompt opens while the first is read; its file is read after it.
        self.prompt("PreLoad 2", self.small, "load 2", while_open=lambda: self.mark("prompt open"))

        onset = self.wait_for_recording(lambda rec: self.head_onset(rec, self.at("play 1")), "the big file")
        target = onset / RATE + HEAD_SECONDS - 1.0
        harness.wait_until(lambda: self.servers.recorder.now() >= target, READ_WAIT)
        self.press("Play PreLoad 2", "play 2")
        self.wait_after("play 2", 1.8)
        self.press("Power Off", "off")
        self.wait_after("off", 0.8)
        self.mark("end")
        rec = self.finish()

        self.assertLess(self.at("prompt open"), onset,
                        "PreLoad 2's prompt opened only after the file was read: the window stood still")
        noise = self.assertNoiseStarts(rec, "up", "noise after Power Up")
        self.assertNoiseRuns(rec, noise, self.at("off"), "the noise while the file is read and plays")
        self.assertSilent(rec, RIGHT, self.at("up"), onset - s(0.05), "before the load of slot 1 ended")
        self.assertLess(self.at("play 2"), onset + len(self.head), "Play PreLoad 2 came after the file's head")
        self.assertFollows(rec, RIGHT, self.head, onset, self.at("play 2"), "slot 1 from its start")
        # Slot 2 cuts slot 1 off, whose fade lies over its first milliseconds.
        fade = s(self.servers.output().fade)
        self.assertFollows(rec, RIGHT, self.small_ref[fade:],
                           self.assertPlays(rec, RIGHT, self.small_ref, "play 2", "slot 2") + fade,
                           self.at("off"), "slot 2, then silence")
        self.assertStopped(rec, RIGHT, "off", self.at("end"), "after Power Off")

    def test_exit_while_a_file_is_read_ends_the_program_at_once(self):
        self.load("PreLoad 1", self.big, "load")
        # The read has not got through the file yet (a read counts every byte it takes).
        with open("/proc/%d/io" % self.proc.pid) as f:
            read = int(next(line for line in f if line.startswith("rchar:")).split()[1])
        self.console.click("Exit")
        try:
            code = self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.fail("Exit did not end the program while the file was read")
        self.assertEqual(code, 0, "the program did not end cleanly")
        if read >= DATA_BYTES:
            raise unittest.SkipTest("the file was read before Exit: this run proves nothing")
        self.assertEqual(self.servers.home_contents(), [], "the program stored files in its HOME")


def s(seconds):
    return test_sound.s(seconds)


if __name__ == "__main__":
    harness.main()
