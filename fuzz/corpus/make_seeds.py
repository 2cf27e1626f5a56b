#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora: small wave files made with sox and
by hand (wave/, read by the parser and the clip targets), and call sequences
for the buffer target (buffer_calls/). Run from this directory; the outputs
are committed beside it."""
import os
import struct
import subprocess

os.makedirs("wave", exist_ok=True)
os.makedirs("buffer_calls", exist_ok=True)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


# Made with sox: a few milliseconds of tone in each kind of file it writes.
SOX = {
    "sox_u8_mono_8k.wav": ["-r", "8000", "-e", "unsigned-integer", "-b", "8", "-c", "1"],
    "sox_s16_stereo_44k.wav": ["-r", "44100", "-e", "signed-integer", "-b", "16", "-c", "2"],
    "sox_s24_mono_48k.wav": ["-r", "48000", "-e", "signed-integer", "-b", "24", "-c", "1"],
    "sox_s32_stereo_32k.wav": ["-r", "32000", "-e", "signed-integer", "-b", "32", "-c", "2"],
    "sox_f32_mono_16k.wav": ["-r", "16000", "-e", "floating-point", "-b", "32", "-c", "1"],
    "sox_s16_6ch_48k.wav": ["-r", "48000", "-e", "signed-integer", "-b", "16", "-c", "6"],
    "sox_alaw_8k.wav": ["-r", "8000", "-e", "a-law", "-c", "1"],
    "sox_ima_adpcm_8k.wav": ["-r", "8000", "-e", "ima-adpcm", "-c", "1"],
}
for name, args in SOX.items():
    subprocess.run(["sox", "-D", "-n"] + args + ["wave/" + name, "synth", "0.004", "sine", "440"], check=True)


# By hand: the chunk layouts the parser must handle.
def chunk(cid, body, declared=None):
    size = len(body) if declared is None else declared
    pad = b"\0" if len(body) % 2 and declared is None else b""
    return cid + struct.pack("<I", size) + body + pad


def riff(chunks, declared=None, form=b"WAVE"):
    body = form + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body) if declared is None else declared) + body


def fmt(tag=1, channels=1, rate=8000, bits=16, block=None, extra=b""):
    block = channels * bits // 8 if block is None else block
    return struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits) + extra


def extensible(channels, rate, bits, valid, sub=1, mask=0):
    guid = struct.pack("<IHH", sub, 0, 0x10) + bytes([0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
    return fmt(0xFFFE, channels, rate, bits, extra=struct.pack("<HHI", 22, valid, mask) + guid)


SAMPLES = bytes((i * 37) & 0xFF for i in range(64))
HAND = {
    "hand_data_before_fmt.wav": riff([chunk(b"data", SAMPLES), chunk(b"fmt ", fmt())]),
    "hand_odd_junk.wav": riff([chunk(b"JUNK", b"abcde"), chunk(b"fmt ", fmt(bits=8)), chunk(b"data", SAMPLES)]),
    "hand_fmt_past_end.wav": riff([chunk(b"data", SAMPLES), chunk(b"fmt ", fmt(), declared=20)]),
    "hand_fmt_14.wav": riff([chunk(b"fmt ", fmt()[:14]), chunk(b"data", SAMPLES)]),
    "hand_data_past_end.wav": riff([chunk(b"fmt ", fmt()), chunk(b"data", SAMPLES, declared=100000)],
                                   declared=0xFFFFFFFF),
    "hand_empty_data_first.wav": riff([chunk(b"data", b""), chunk(b"fmt ", fmt()), chunk(b"data", SAMPLES)]),
    "hand_extensible_20_of_24.wav": riff([chunk(b"fmt ", extensible(2, 44100, 24, 20, mask=3)),
                                          chunk(b"data", SAMPLES[:60])]),
    "hand_extensible_float.wav": riff([chunk(b"fmt ", extensible(1, 96000, 32, 32, sub=3)), chunk(b"data", SAMPLES)]),
    "hand_riff_ends_early.wav": riff([chunk(b"fmt ", fmt()), chunk(b"data", SAMPLES)], declared=28),
    "hand_huge_chunk.wav": riff([chunk(b"LIST", b"junk", declared=0xFFFFFFF0)], declared=0xFFFFFFFF),
    "hand_rifx.wav": riff([chunk(b"fmt ", fmt()), chunk(b"data", SAMPLES)]).replace(b"RIFF", b"RIFX", 1),
    "hand_200k.wav": riff([chunk(b"fmt ", fmt(rate=200000)), chunk(b"data", SAMPLES)]),
}
for name, data in HAND.items():
    write("wave/" + name, data)


# Call sequences for the buffer target, in its reader's encoding: the first
# byte picks the device's rate, then each op is a byte (op % 16) and, but for
# a create, the index of its buffer; values come from the edge table by index.
E = {0: 0, 16: 10, 1000: 25, 512: 24, 1024: 27, 4096: 29, 48000: 35, 192000: 37, 101: 20,
     -10000: 51, 10000: 53, 1: 1, 200001: 40}
CREATE_PCM16 = [0, 0, 1, E[48000], 1, 0, E[1000]]       # tag PCM, 1 channel, 48000 Hz, 16 bits, plain, 1000 bytes
CREATE_EXT24 = [0, 2, 6, E[48000], 2, 4, 20, E[1000]]   # extensible, 6 channels, 24 bits, 20 valid
LOCK = lambda at, n, seed: [2, 0, E[at], E[n], 0, seed]
UNLOCK = [4, 0, 0]
PLAY_LOOP = [5, 0, 0, 0, E[1]]
RENDER = [14, 0, E[1024]]
LOSE, BACK = [12, 0], [13, 0]
STATUS, RESTORE = [8, 0], [9, 0]
CALLS = {
    "life.bin": [0] + CREATE_PCM16 + LOCK(0, 1000, 5) + UNLOCK + PLAY_LOOP + RENDER + LOSE + STATUS + RESTORE
                + BACK + RESTORE + LOCK(512, 1000, 9) + STATUS + UNLOCK + [1, 0]
                + [7, 1, 0, E[-10000], 7, 1, 2, E[192000], 7, 1, 3, E[101], 5, 1, 0, 0, 0] + RENDER
                + [11, 0] + RENDER,
    "lock_across_loss.bin": [2] + CREATE_PCM16 + LOCK(0, 1000, 3) + LOSE + STATUS + BACK + RESTORE + UNLOCK
                            + LOCK(0, 1000, 4) + UNLOCK + PLAY_LOOP + RENDER,
    "extensible_fold.bin": [4] + CREATE_EXT24 + LOCK(0, 1000, 7) + UNLOCK + PLAY_LOOP + [7, 0, 1, E[200001]]
                           + RENDER + [10, 0, 11, 0, 11, 0],
    "made_while_lost.bin": [1] + CREATE_PCM16 + LOSE + STATUS + [0] + CREATE_PCM16[1:] + [8, 1, 13, 0, 9, 1]
                           + LOCK(0, 16, 1) + UNLOCK + RENDER,
}
for name, data in CALLS.items():
    write("buffer_calls/" + name, bytes(data))
