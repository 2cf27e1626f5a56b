#!/usr/bin/env python3
"""Makes the console's three recordings: robotnoise.wav, ahhh.wav, whereami.wav.

Speech comes from espeak-ng, filtering from sox, everything else (the noise
synthesis, the speed curves, levels, padding and the WAV headers) is done here
with the standard library only, so the same tools give the same bytes on every
run. sox runs with -R (fixed random seed) and hands back 32-bit floats, so it
never dithers; the final rounding to integers happens here.

Usage: make_recordings.py [OUTPUT_DIR]   (default: the folder of this script)
"""

import array
import math
import os
import random
import struct
import subprocess
import sys

# ---------------------------------------------------------------- WAV files

def wav_bytes(rate, bits, data, fmt_tail=b""):
    """A mono PCM RIFF/WAVE image: header, one "fmt " and one "data" chunk.

    fmt_tail is appended to the 16 PCM bytes of the "fmt " body (the noise
    carries an extra-size field of 0 and 8 zero bytes there).
    """
    block = bits // 8
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * block, block, bits) + fmt_tail
    body = (b"WAVE"
            + b"fmt " + struct.pack("<I", len(fmt)) + fmt
            + b"data" + struct.pack("<I", len(data)) + data)
    if len(data) % 2:
        body += b"\0"  # chunk bodies are padded to an even length
    return b"RIFF" + struct.pack("<I", len(body)) + body


def write_file(path, image):
    with open(path, "wb") as f:
        f.write(image)


def to_u8(samples):
    return bytes(min(255, max(0, int(round(128.0 + 127.0 * s)))) for s in samples)


def to_s16le(samples):
    pcm = array.array("h", (min(32767, max(-32768, int(round(32767.0 * s))))
                            for s in samples))
    if sys.byteorder != "little":
        pcm.byteswap()
    return pcm.tobytes()


def scale_to_peak(samples, peak):
    top = max(abs(s) for s in samples)
    return [s * peak / top for s in samples] if top > 0 else list(samples)


def db_to_amp(db):
    return 10.0 ** (db / 20.0)

# ---------------------------------------------------------------- the noise

NOISE_RATE = 44100
NOISE_BYTES = 260190           # 5.9 s of 8-bit samples
NOISE_PEAK_DB = -6.0           # a background hum, below the voices
NOISE_SEED = 20240117


def robot_noise():
    """A robot's running noise: motor hum, servo whine and a little hiss.

    The loop must not click at its seam. Every periodic part therefore runs a
    whole number of cycles over the length (each frequency is k / 5.9 Hz), and
    the hiss, which has no period, is generated a little longer than the loop
    and its tail is crossfaded into its head.
    """
    n_total = NOISE_BYTES
    fade = 4410                 # 0.1 s crossfade of the hiss
    two_pi_over_n = 2.0 * math.pi / n_total

    def cycles(freq_hz):
        # Nearest frequency that fits a whole number of cycles into the loop.
        return round(freq_hz * n_total / NOISE_RATE)

    # Motor: a 100 Hz buzz with falling harmonics, throbbing at about 4 Hz.
    hum_k = cycles(100.0)
    hum_harmonics = [(1, 1.00), (2, 0.55), (3, 0.40), (4, 0.22), (5, 0.15),
                     (6, 0.10), (8, 0.06), (10, 0.04), (12, 0.03)]
    throb_k = cycles(4.0)
    # Servo: a whine near 1.8 kHz whose pitch drifts slowly up and down.
    whine_k = cycles(1800.0)
    wobble_k = cycles(0.5)
    wobble_depth = 60.0 / (wobble_k * NOISE_RATE / n_total)  # +-60 Hz
    # A second, faster gear whine near 3.1 kHz, quieter.
    gear_k = cycles(3100.0)

    # Hiss: white noise through a gentle band-pass, long enough for the fade.
    rng = random.Random(NOISE_SEED)
    raw = [rng.gauss(0.0, 1.0) for _ in range(n_total + fade)]
    hiss = []
    low = high_state = prev = 0.0
    for x in raw:
        low += 0.35 * (x - low)                          # soften the top
        high_state = 0.995 * (high_state + low - prev)   # drop the rumble
        prev = low
        hiss.append(high_state)
    hiss_rms = math.sqrt(sum(h * h for h in hiss) / len(hiss))
    hiss = [h / hiss_rms for h in hiss]

    out = []
    for n in range(n_total):
        t = n * two_pi_over_n   # 0 .. 2 pi over one loop
        throb = 0.85 + 0.15 * math.sin(throb_k * t)
        hum = sum(a * math.sin(h * hum_k * t + 0.7 * h) for h, a in hum_harmonics)
        whine_phase = whine_k * t + wobble_depth * math.sin(wobble_k * t)
        whine = 0.16 * math.sin(whine_phase) + 0.05 * math.sin(2.0 * whine_phase)
        gear = 0.04 * math.sin(gear_k * t) * (0.6 + 0.4 * math.sin(throb_k * 2 * t))
        if n < fade:
            # Equal-power crossfade: the loop's head continues its tail.
            w = 0.5 * math.pi * n / fade
            h = hiss[n] * math.sin(w) + hiss[n_total + n] * math.cos(w)
        else:
            h = hiss[n]
        out.append(throb * hum + whine + gear + 0.06 * h)
    return scale_to_peak(out, db_to_amp(NOISE_PEAK_DB))

# ---------------------------------------------------------------- the voices

SPEECH_RATE = 22050            # what espeak-ng produces
VOICE_PEAK_DB = -1.0


def run(cmd, data=None):
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True).stdout


def speak(text, voice, speed, pitch):
    """espeak-ng speech as floats at SPEECH_RATE."""
    wav = run(["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "--stdout", text])
    return sox_floats(["-t", "wav", "-"], wav, [])


def sox_floats(input_args, data, effects, rate=SPEECH_RATE):
    """Runs sox on data and returns mono 32-bit float samples at rate."""
    out = run(["sox", "-R", "-V1"] + input_args
              + ["-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1", "-"]
              + effects + ["rate", "-v", str(rate)], data)
    samples = array.array("f")
    samples.frombytes(out[: len(out) // 4 * 4])
    if sys.byteorder != "little":
        samples.byteswap()
    return list(samples)


def filter_floats(samples, effects, rate):
    """Runs float samples at SPEECH_RATE through sox effects. A quarter second
    of silence goes in after them so that echoes and reverb can ring out."""
    data = array.array("f", list(samples) + [0.0] * (SPEECH_RATE // 4))
    if sys.byteorder != "little":
        data.byteswap()
    args = ["-t", "raw", "-e", "floating-point", "-b", "32", "-c", "1",
            "-r", str(SPEECH_RATE), "-"]
    return sox_floats(args, data.tobytes(), effects, rate)


def varispeed(samples, speed_at):
    """Plays samples back at a changing speed, like a motor speeding up or
    running down: pitch and tempo move together. speed_at(t) gives the speed
    (1 = as recorded) at output time t in seconds; output ends when the input
    runs out or the speed reaches zero."""
    out = []
    pos = 0.0
    last = len(samples) - 1
    while pos < last:
        i = int(pos)
        frac = pos - i
        out.append(samples[i] * (1.0 - frac) + samples[i + 1] * frac)
        speed = speed_at(len(out) / SPEECH_RATE)
        if speed <= 0.0:
            break
        pos += speed
    return out


def ring_modulate(samples, freq_hz, mix):
    """Blends in the signal multiplied by a sine: the metallic robot colour."""
    step = 2.0 * math.pi * freq_hz / SPEECH_RATE
    return [s * ((1.0 - mix) + mix * math.sin(step * n)) for n, s in enumerate(samples)]


def fit(samples, length, lead, rate):
    """Places the sound after lead samples of silence and pads it with
    silence to exactly length samples. Short fades at both ends keep the
    edges of the trimmed sound from clicking; a tail that does not fit is
    cut inside the fade-out."""
    body = list(samples[: length - lead])
    fade_in = min(len(body), rate // 200)      # 5 ms
    fade_out = min(len(body), rate // 25)      # 40 ms
    for i in range(fade_in):
        body[i] *= i / fade_in
    for i in range(fade_out):
        body[len(body) - fade_out + i] *= 1.0 - (i + 1) / fade_out
    return [0.0] * lead + body + [0.0] * (length - lead - len(body))


def trim_silence(samples, threshold=1e-3):
    idx = [i for i, s in enumerate(samples) if abs(s) > threshold]
    return samples[idx[0]: idx[-1] + 1] if idx else samples


# Metallic colour shared by both voices: a short resonant flanger, a touch of
# overdrive (colour 0: a colour above 0 clicks at the start), a small room.
# reverb makes two channels, so channels 1 comes after it.
ROBOT_EFFECTS = ["highpass", "90",
                 "flanger", "0", "1.5", "70", "60", "0.4", "sine", "25", "lin",
                 "overdrive", "6", "0",
                 "reverb", "20", "50", "40", "100", "0", "0",
                 "channels", "1"]

AHHH_RATE = 16000
AHHH_BYTES = 72874             # 2.28 s of 16-bit samples
WHEREAMI_RATE = 32000
WHEREAMI_BYTES = 256352        # 4.01 s of 16-bit samples


def slow_down(samples, factor):
    """Lengthens speech by 1/factor without changing its pitch."""
    return filter_floats(samples, ["tempo", "-s", str(factor)], SPEECH_RATE)


def ahhh():
    """A robot winding down: a long "ahhh" whose pitch falls as it slows and fades."""
    speech = trim_silence(speak("Ahh", "en-us+robosoft", 80, 60))
    speech = trim_silence(slow_down(speech, 0.38))
    run_down = 2.1         # seconds until the motor has all but stopped

    def speed_at(t):
        x = min(t / run_down, 1.0)
        return 1.0 - 0.7 * x ** 1.2

    slowed = varispeed(speech, speed_at)
    # Fade with the speed: the voice loses power as it runs down.
    n = len(slowed)
    faded = [s * (1.0 - 0.8 * (i / n) ** 1.5) for i, s in enumerate(slowed)]
    robotic = ring_modulate(faded, 38.0, 0.45)
    out = filter_floats(robotic, ROBOT_EFFECTS, AHHH_RATE)
    out = scale_to_peak(trim_silence(out), db_to_amp(VOICE_PEAK_DB))
    return fit(out, AHHH_BYTES // 2, int(0.03 * AHHH_RATE), AHHH_RATE)


def whereami():
    """A robot waking up: "Where... am I?". The "where" starts slow and low
    and comes up to speed; after a pause the question rises at its end."""
    where = trim_silence(speak("Where", "en-us+UniRobot", 80, 45))
    where = trim_silence(slow_down(where, 0.36))
    spin_up = 1.2          # seconds until the voice runs at full speed

    def speed_at(t):
        x = min(t / spin_up, 1.0)
        return 0.5 + 0.5 * math.sin(0.5 * math.pi * x)

    where = varispeed(where, speed_at)
    question = trim_silence(speak("am I?", "en-us+UniRobot", 80, 50))
    question = trim_silence(slow_down(question, 0.62))
    pause = [0.0] * int(1.05 * SPEECH_RATE)
    robotic = ring_modulate(where + pause + question, 42.0, 0.4)
    out = filter_floats(robotic, ROBOT_EFFECTS, WHEREAMI_RATE)
    out = scale_to_peak(trim_silence(out), db_to_amp(VOICE_PEAK_DB))
    return fit(out, WHEREAMI_BYTES // 2, int(0.05 * WHEREAMI_RATE), WHEREAMI_RATE)

# ---------------------------------------------------------------- main

def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    noise = to_u8(robot_noise())
    assert len(noise) == NOISE_BYTES
    # 26-byte "fmt " body: the PCM fields, an extra-size of 0 and 8 zero bytes.
    write_file(os.path.join(out_dir, "robotnoise.wav"),
               wav_bytes(NOISE_RATE, 8, noise, fmt_tail=struct.pack("<H", 0) + bytes(8)))
    voice = to_s16le(ahhh())
    assert len(voice) == AHHH_BYTES
    write_file(os.path.join(out_dir, "ahhh.wav"), wav_bytes(AHHH_RATE, 16, voice))
    voice = to_s16le(whereami())
    assert len(voice) == WHEREAMI_BYTES
    write_file(os.path.join(out_dir, "whereami.wav"), wav_bytes(WHEREAMI_RATE, 16, voice))


if __name__ == "__main__":
    main()
