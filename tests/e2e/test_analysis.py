"""The recording analysis must see what the end-to-end tests claim, and nothing more."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

try:
    import numpy as np
except ImportError:
    if os.environ.get("QUORVEL_E2E_OPTIONAL") == "1":
        print("numpy is missing: skipped")
        sys.exit(77)
    raise

import audio  # noqa: E402

RATE = 48000


def linear_resample(x, src, dst):
    """A cruder resampler than ours, standing in for the program's own."""
    t = np.arange(int(len(x) * dst / src)) * (src / dst)
    return np.interp(t, np.arange(len(x)), x)


class RecognitionTest(unittest.TestCase):
    def setUp(self):
        self.voice = audio.burst(1, 1.0, 22050)
        self.other = audio.burst(2, 1.0, 22050)
        rng = np.random.default_rng(3)
        self.channel = 0.01 * rng.standard_normal(3 * RATE)
        played = linear_resample(self.voice, 22050, RATE)
        self.at = 70001
        self.channel[self.at:self.at + len(played)] += 0.8 * played

    def test_finds_the_sound_where_it_was_played(self):
        ref = audio.resample(self.voice, 22050, RATE)
        offset, corr, gain = audio.locate(self.channel, ref, 0, 2 * RATE)
        self.assertLessEqual(abs(offset - self.at), 1)
        self.assertGreater(corr, 0.95)
        self.assertAlmostEqual(gain, 0.8, delta=0.05)

    def test_another_sound_of_the_same_kind_does_not_match(self):
        ref = audio.resample(self.other, 22050, RATE)
        _, corr, _ = audio.locate(self.channel, ref, 0, 2 * RATE)
        self.assertLess(corr, 0.3)

    def test_silence_matches_nothing(self):
        ref = audio.resample(self.voice, 22050, RATE)
        _, corr, _ = audio.locate(np.zeros(3 * RATE), ref, 0, 2 * RATE)
        self.assertEqual(corr, 0.0)

    def test_loop_phase_runs_on_and_a_restart_shows(self):
        ref = audio.resample(audio.burst(4, 1.5, 44100), 44100, RATE)
        period = len(ref)
        looped = np.tile(ref, 3)
        matcher = audio.LoopMatcher(ref, 4800)
        phases = [matcher.match(looped[i:i + 4800]) for i in range(0, 3 * period - 4800, 9600)]
        for (p0, c0), (p1, c1) in zip(phases, phases[1:]):
            self.assertGreater(min(c0, c1), 0.99)
            self.assertEqual((p1 - p0) % period, 9600 % period)
        # Two copies of the loop out of step are not one copy: the correlation drops.
        doubled = looped[:period] + np.roll(looped[:period], 20000)
        self.assertLess(matcher.match(doubled[30000:34800])[1], 0.85)


class DropoutTest(unittest.TestCase):
    def test_a_gap_or_a_held_sample_of_one_millisecond_is_seen(self):
        noise = linear_resample(np.round(audio.burst(5, 1.0, 44100) * 127) / 127, 44100, RATE)[2000:-2000]
        self.assertLess(audio.longest_flat_run(noise)[0], 16)
        for fill in (0.0, None):
            with self.subTest(fill="silence" if fill == 0.0 else "held sample"):
                damaged = noise.copy()
                damaged[20000:20048] = damaged[19999] if fill is None else fill
                length, start = audio.longest_flat_run(damaged)
                self.assertGreaterEqual(length, 48)
                self.assertIn(start, (19999, 20000))


class WaveFileTest(unittest.TestCase):
    def test_written_files_read_back(self):
        x = audio.burst(6, 0.2, 16000)
        with tempfile.TemporaryDirectory() as tmp:
            for bits, tolerance in ((8, 1 / 100), (16, 1 / 30000)):
                with self.subTest(bits=bits):
                    path = os.path.join(tmp, "t%d.wav" % bits)
                    audio.write_wav(path, x, 16000, bits)
                    y, rate = audio.read_wav(path)
                    self.assertEqual(rate, 16000)
                    self.assertEqual(len(y), len(x))
                    self.assertLess(np.max(np.abs(y - x)), tolerance)


if __name__ == "__main__":
    unittest.main()
