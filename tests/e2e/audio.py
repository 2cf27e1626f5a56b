"""Reading, making and recognising sounds in a stereo recording (numpy)."""

import os
import struct

import numpy as np

SILENCE_PEAK = 1e-3  # the mixer renders digital silence; anything above this is sound


def read_wav(path):
    """A PCM (8/16/24/32-bit) or float wave file as (mono float64 in [-1, 1], rate)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a RIFF/WAVE file: %s" % path)
    fmt = samples = None
    pos = 12
    while pos + 8 <= len(data):
        kind, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if kind == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
        elif kind == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise ValueError("no fmt or data chunk: %s" % path)
    tag, channels, rate, _, block, bits = fmt
    frames = len(samples) // block
    samples = samples[:frames * block]
    if tag == 3 and bits == 32:
        x = np.frombuffer(samples, "<f4").astype(np.float64)
    elif bits == 8:
        x = (np.frombuffer(samples, np.uint8).astype(np.float64) - 128.0) / 128.0
    elif bits == 16:
        x = np.frombuffer(samples, "<i2") / 32768.0
    elif bits == 24:
        b = np.frombuffer(samples, np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        x = np.where(v >= 1 << 23, v - (1 << 24), v) / float(1 << 23)
    elif bits == 32:
        x = np.frombuffer(samples, "<i4") / float(1 << 31)
    else:
        raise ValueError("unsupported sample size %d" % bits)
    return x.reshape(frames, channels).mean(axis=1), rate


def write_big_wave(path, head, tail, data_bytes, rate):
    """Writes a mono 16-bit wave file whose "data" chunk holds data_bytes: the samples of head
    (floats in [-1, 1]), then those of tail over and over; written in pieces of about 4 MB and
    synced to the disk. Returns head as the file holds it."""
    head_bytes = np.round(np.asarray(head) * 32767.0).astype("<i2").tobytes()
    block = np.round(np.asarray(tail) * 32767.0).astype("<i2").tobytes() * max(1, (4 << 20) // (2 * len(tail)))
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + data_bytes, b"WAVE", b"fmt ", 16, 1, 1,
                         rate, rate * 2, 2, 16, b"data", data_bytes)
    with open(path, "wb") as f:
        f.write(header + head_bytes)
        left = data_bytes - len(head_bytes)
        while left > 0:
            piece = block[:left]
            f.write(piece)
            left -= len(piece)
        f.flush()
        os.fsync(f.fileno())
    return np.round(np.asarray(head) * 32767.0) / 32767.0


def write_wav(path, mono, rate, bits=16):
    """Writes a mono PCM wave file (8-bit unsigned or 16-bit signed) from floats in [-1, 1]."""
    mono = np.clip(np.asarray(mono, dtype=np.float64), -1.0, 1.0)
    if bits == 8:
        payload = np.round(mono * 127.0 + 128.0).astype(np.uint8).tobytes()
    else:
        payload = np.round(mono * 32767.0).astype("<i2").tobytes()
    block = bits // 8
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(payload), b"WAVE", b"fmt ", 16, 1, 1,
                         rate, rate * block, block, bits, b"data", len(payload))
    with open(path, "wb") as f:
        f.write(header + payload)


def burst(seed, seconds, rate):
    """A recognisable, speech-band noise burst: its own seed makes it unlike every other."""
    rng = np.random.default_rng(seed)
    n = int(seconds * rate)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    freqs = np.fft.rfftfreq(n, 1.0 / rate)
    spectrum[(freqs < 150) | (freqs > min(5000, rate / 2 - 500))] = 0
    x = np.fft.irfft(spectrum, n)
    ramp = min(n // 10, int(0.02 * rate))
    envelope = np.ones(n)
    envelope[:ramp] = np.linspace(0, 1, ramp)
    envelope[-ramp:] = np.linspace(1, 0, ramp)
    return 0.5 * x / np.max(np.abs(x)) * envelope


def resample(x, src, dst):
    """Band-limited resampling through the spectrum (good enough for recognising a sound)."""
    if src == dst:
        return np.asarray(x, dtype=np.float64)
    n_out = int(round(len(x) * dst / src))
    spectrum = np.fft.rfft(x)
    out = np.zeros(n_out // 2 + 1, dtype=complex)
    keep = min(len(spectrum), len(out))
    out[:keep] = spectrum[:keep]
    return np.fft.irfft(out, n_out) * (n_out / len(x))


def _nfft(n):
    return 1 << int(np.ceil(np.log2(max(n, 2))))


def locate(channel, ref, start, stop):
    """Where `ref` sits best in `channel`, starting between samples start and stop.

    Returns (offset, correlation, gain): the normalised correlation of ref with the channel
    there (1 = the same waveform) and the least-squares gain from ref to the channel.
    """
    start = max(0, int(start))
    stop = min(int(stop), len(channel) - len(ref))
    if stop < start:
        return None, 0.0, 0.0
    seg = np.asarray(channel[start:stop + len(ref)], dtype=np.float64)
    ref = np.asarray(ref, dtype=np.float64)
    n = _nfft(len(seg) + len(ref))
    cross = np.fft.irfft(np.fft.rfft(seg, n) * np.conj(np.fft.rfft(ref, n)), n)[:stop - start + 1]
    energy = np.concatenate(([0.0], np.cumsum(seg * seg)))
    window = energy[len(ref):len(ref) + len(cross)] - energy[:len(cross)]
    ref_energy = float(np.dot(ref, ref))
    norm = cross / np.sqrt(np.maximum(window, 1e-12) * ref_energy)
    norm[window < 1e-9 * len(ref)] = 0.0  # a silent stretch matches nothing
    k = int(np.argmax(norm))
    return start + k, float(norm[k]), float(cross[k] / ref_energy)


def onset(x, start, stop, quiet=480):
    """The first sample louder than silence between start and stop, if at least `quiet`
    silent samples lead up to it there; else None."""
    loud = np.flatnonzero(np.abs(np.asarray(x[start:stop])) > SILENCE_PEAK)
    if len(loud) == 0 or loud[0] < quiet:
        return None
    return start + int(loud[0])


class LoopMatcher:
    """Finds where a stretch of a looping recording sits inside one period of it."""

    def __init__(self, ref, chunk):
        self.period = len(ref)
        self.chunk = chunk
        tiled = np.concatenate((ref, ref[:chunk]))
        self.n = _nfft(len(tiled) + chunk)
        self.spectrum = np.fft.rfft(tiled, self.n)
        energy = np.concatenate(([0.0], np.cumsum(tiled * tiled)))
        self.window = (energy[chunk:] - energy[:-chunk])[:self.period]

    def match(self, piece):
        """(phase in samples, correlation) of `piece` (chunk samples long) within the loop."""
        piece = np.asarray(piece, dtype=np.float64)
        cross = np.fft.irfft(self.spectrum * np.conj(np.fft.rfft(piece, self.n)), self.n)[:self.period]
        norm = cross / np.sqrt(np.maximum(self.window, 1e-12) * max(float(np.dot(piece, piece)), 1e-12))
        k = int(np.argmax(norm))
        return k, float(norm[k])


def mismatch(y, e):
    """How far a recorded piece is from the expected one: 1 - correlation squared, with the
    least-squares gain from expected to recorded.  Two silent pieces match (0, 1)."""
    ee, yy = float(np.dot(e, e)), float(np.dot(y, y))
    quiet = 1e-9 * len(y)
    if ee < quiet and yy < quiet:
        return 0.0, 1.0
    if ee < quiet or yy < quiet:
        return 1.0, 0.0
    c = float(np.dot(e, y))
    return 1.0 - c * c / (ee * yy), c / ee


def head_lost(y, e, most, within):
    """How many first samples of the recorded piece `y` are lost (anything but `e`'s, up to
    `most` of them) while all the rest of it is `e` (mismatch at most `within`): 0 where the
    piece is `e` whole; None where it is not `e` even past the first `most`. A lost sample is
    one off by more than a tenth of the piece's level: the last such one ends what was lost."""
    n = min(len(y), len(e))
    y, e = np.asarray(y[:n], dtype=np.float64), np.asarray(e[:n], dtype=np.float64)
    off = np.flatnonzero(np.abs(y[:most + 1] - e[:most + 1]) > 0.1 * rms(e))
    lost = int(off[-1]) + 1 if len(off) else 0
    if lost >= n or mismatch(y[lost:], e[lost:])[0] > within:
        return None
    return lost


def played_on(x, start, most):
    """How many samples from `start` the sound on `x` went on: up to the last one louder than
    silence among the first `most`, where silence follows for `most` more; 0 where it was
    silent from `start` or went on longer."""
    x = np.asarray(x)
    if peak(x[start + most:start + 2 * most]) > SILENCE_PEAK:
        return 0
    loud = np.flatnonzero(np.abs(x[start:start + most]) > SILENCE_PEAK)
    return int(loud[-1]) + 1 if len(loud) else 0


def follow(channel, ref, onset, stop, chunk, loop=False, search=14400):
    """Walks the channel from `onset` to `stop` in pieces, comparing each with the reference
    at the running alignment (the reference played from its start at `onset`, looping or
    followed by silence).  Where a piece does not match, the alignment is looked for again
    within +-search samples, since a stall delays everything after it (a stall of the whole
    sound server on a virtual machine was seen to last 107 ms).

    Returns [(start, mismatch, gain, mismatch after re-aligning, shift)] per piece; shift is
    the alignment's running delay in samples, and the gain is the re-aligned one where the
    piece matched only after re-aligning.  A piece too quiet to compare has None for the
    mismatches and the gain.
    """
    ref = np.asarray(ref, dtype=np.float64)
    need = stop - onset + 2 * search + chunk
    if loop:
        expected = np.tile(ref, need // len(ref) + 2)
    else:
        expected = np.concatenate((ref, np.zeros(max(0, need - len(ref)) + search)))
    # Room before the start, so a re-alignment can look back too.
    expected = np.concatenate((np.zeros(search), expected))
    shift = 0
    result = []
    for first in range(onset, stop - chunk + 1, chunk):
        y = np.asarray(channel[first:first + chunk], dtype=np.float64)
        at = search + first - onset - shift
        if rms(expected[at:at + chunk]) < 0.01 and rms(y) < 0.02:
            # A near-silent stretch (a pause in speech) shows no waveform to compare.
            result.append((first, None, None, None, shift))
            continue
        bad, gain = mismatch(y, expected[at:at + chunk])
        after = bad
        if bad > 1e-3 or not 0.8 < gain < 1.25:
            lo = max(0, at - search)
            found, _, _ = locate(expected[lo:at + search + chunk], y, 0, at + search - lo)
            if found is not None:
                realigned, regain = mismatch(y, expected[lo + found:lo + found + chunk])
                if realigned <= 1e-3:
                    after, gain = realigned, regain
                    shift += at - (lo + found)
        result.append((first, bad, gain, after, shift))
    return result


def flat_runs(x, min_length):
    """[(start, length)] of every run of one repeated sample value at least min_length long."""
    x = np.asarray(x)
    if len(x) < 2:
        return []
    same = np.concatenate(([False], x[1:] == x[:-1], [False]))
    edges = np.flatnonzero(np.diff(same.astype(np.int8)))
    starts, ends = edges[0::2], edges[1::2]
    lengths = ends - starts + 1
    return [(int(a), int(n)) for a, n in zip(starts, lengths) if n >= min_length]


def longest_flat_run(x):
    """(length, start) of the longest run of one repeated sample value (silence included)."""
    x = np.asarray(x)
    if len(x) < 2:
        return len(x), 0
    same = np.concatenate(([False], x[1:] == x[:-1], [False]))
    edges = np.flatnonzero(np.diff(same.astype(np.int8)))
    if len(edges) == 0:
        return 1, 0
    starts, ends = edges[0::2], edges[1::2]
    i = int(np.argmax(ends - starts))
    return int(ends[i] - starts[i]) + 1, int(starts[i])


def peak(x):
    return float(np.max(np.abs(x))) if len(x) else 0.0


def rms(x):
    return float(np.sqrt(np.mean(np.square(x)))) if len(x) else 0.0
