"""Judging a recording of the console: which sound on which channel, from when, whole and
unbroken; and which of its faults the machine, not the console, may have caused.

A Judge holds one recording (frames x [left, right, witness]), the marks taken on its clock
just before each click, the Output it holds the console to (figures.py: the console's own
figures, from the build) and the Excuses of that recording: what the witness, the probes of
the CPUs and the probe of the server's main loop saw. It needs no server, so the same checks
run on a real recording and on a made one with faults planted in it (test_analysis.py). What
the judge decides, what it excuses and within which bounds: docs/testing.md.
"""

import collections
import sys

import numpy as np

import audio

RATE = 48000
LEFT, RIGHT, WITNESS = 0, 1, 2

# --- the start-latency bound --------------------------------------------------------------
# A sound starts at the first frame of the next period, once what is queued ahead of it has
# played (Output.wait); START_PERIODS periods more cover the click's way through the X server
# and the toolkit to that period. The recorder's own lag comes on top.
START_PERIODS = 3
EARLY = 0.02        # nothing an action causes shows before its mark (less this slack)

# --- what counts as the same sound --------------------------------------------------------
MATCH = 0.99        # normalised correlation of a sound's start with the recording (measured ~0.9999)
FOLLOW = 1e-3       # 1 - correlation squared of a piece played unchanged (measured: ~2e-5)
GAIN_DB = 1.0       # a sound plays at its own level, within this
OTHER_DB = -60.0    # the other channel while a sound plays alone on its own, at most
OTHER_MATCH = 0.3   # a sound's correlation with the other channel while that one holds another
DROPOUT = 48        # 1 ms: a run this long of one sample value in the noise is a dropout
CHUNK = 0.25        # seconds per piece when following a recording
# A piece of a loop that went on from wherever it stood, matched where it fits best: its
# mismatch at most, and its gain (the phase search is cruder than following from a start).
LOOP_MISMATCH = 0.05
LOOP_GAIN = (0.8, 1.25)
WITNESS_GAP = 8     # samples of one value in the witness that show it stood still

# --- the server's main loop ---------------------------------------------------------------
# What the console may have learned of the loop before a click: the LOOP_RANK-th longest of
# the probe's answers over the LOOP_MEMORY before it (the console asks 16 times there, the
# probe about 160: the longest of 16 among 160 is on average the 10th longest). A start may
# lose at most LOOP_MOST_LOST to a late write.
LOOP_MEMORY = 0.32
LOOP_RANK = 10
LOOP_MOST_LOST = 0.005

# --- how much may be excused --------------------------------------------------------------
VOID_SHARE = 0.05   # of the pieces judged in a run
VOID_RUN = 3        # pieces in a row


def s(seconds):
    return int(round(seconds * RATE))


# How far around a time the recorder's prompt arrivals are looked for (sink_frames).
PROMPT_SPAN = 0.5


def sink_frames(clock, spans, look):
    """Where on the recording the sink was at the times of each span (start, end, ...) of
    time.monotonic(), with what else the span holds; spans outside the recording's time are
    left out. clock: [(time, frames recorded by then)], looks `look` seconds apart.

    The recording grows in the recorder's fragments (50 ms on PipeWire), and later still
    where the machine held the recorder up: a look at its length then trails the sink by as
    much (a stall of the console's CPU so placed was put 49 to 75 ms earlier than it was). The
    sink renders at the sample rate on the machine's clock, so it was where the fragments
    that arrived most promptly around that time put it, moved on at the rate. A fragment is
    seen up to a look after it came: the sink may have been that much further, so each span
    ends that much later."""
    if len(clock) < 2:
        return []
    times = np.array([t for t, _ in clock])
    ahead = np.array([f for _, f in clock], dtype=np.float64) - RATE * times
    found = []
    for span in spans:
        if span[1] < times[0] or span[0] > times[-1]:
            continue
        near = np.abs(times - span[0]) <= PROMPT_SPAN
        line = ahead[near].max() if near.any() else ahead[np.argmin(np.abs(times - span[0]))]
        found.append((int(RATE * span[0] + line), int(RATE * (span[1] + look) + line)) + tuple(span[2:]))
    return found


def _gain_ok(gain):
    return gain is not None and abs(20 * np.log10(max(abs(gain), 1e-12))) <= GAIN_DB and gain > 0


class Fault(AssertionError):
    """The console did something it must not: the run failed."""


class Void(Exception):
    """The machine was too disturbed for the run to prove anything."""


class _Pieces:
    """The faults of one sound, piece by piece. Each is excused where a stall of the machine
    that could explain it falls on it (the piece at `onset` also by `head`, its own excuse),
    and counted; more than VOID_RUN pieces excused in a row make the run void."""

    def __init__(self, judge, what, onset=None, head=None):
        self.judge, self.what, self.onset, self.head = judge, what, onset, head
        self.faults, self.excused, self.row = [], set(), 0

    def fault(self, text, a, b, first):
        """A fault of the piece at `first`, between samples a and b."""
        stall = self.judge.covering(a, b)
        if stall is None and first == self.onset:
            stall = self.head
        if stall is None:
            self.faults.append(text)
            return
        if first not in self.excused:
            self.excused.add(first)
            self.judge.excuse(self.what, first, stall)
            self.row += 1
            if self.row > VOID_RUN:
                raise Void("%s: more than %d pieces in a row fell on a stall of the machine" % (self.what, VOID_RUN))

    def matched(self):
        self.row = 0

    def check(self):
        if self.faults:
            raise Fault("%s: %s" % (self.what, "; ".join(self.faults)))


class Stall(collections.namedtuple("Stall", "first last kind covers")):
    """Frames over which something the console needs stood still, and what: where `covers`,
    it may excuse a fault that falls on it and delay a click's effect; else only the latter."""


class Excuses:
    """What may excuse a fault in one recording, built once by the harness (or a test) and
    handed to the Judge whole. witness_queue: what the witness keeps queued (seconds), None
    where the recording has no witness; stalls: [Stall] seen by the probes of the CPUs;
    loop_answers: [(first, last, seconds)], the loop probe's answers that took 1 ms or more."""

    def __init__(self, witness_queue=None, stalls=(), loop_answers=()):
        self.witness_queue = witness_queue
        self.stalls = list(stalls)
        self.loop_answers = sorted(loop_answers)


NONE = Excuses()


class Judge:
    """Checks on one recording, against the Output `output` (figures.Output), with its
    `excuses` (Excuses); recorder_lag: the recorder's latency (seconds); later: how much later
    than the bound a sound may start here (seconds)."""

    def __init__(self, rec, marks, output, excuses=NONE, recorder_lag=0.020, later=0.0, log=None):
        self.rec = rec
        self.marks = marks
        self.output = output
        self.period = s(output.period)
        self.recorder_lag = s(recorder_lag)
        self.later = s(later)
        self.start_latency = s(output.wait + START_PERIODS * output.period)
        self.log = log if log is not None else sys.stderr.write
        self.stalls = []  # [(first, last, kind)]: what may excuse a fault, widened already
        if excuses.witness_queue is not None:
            # A server stall of D seconds leaves a gap of D less the witness's queue in it, and
            # one of D less ours in the console's sound: the gap must be at least the difference.
            self.least_witness_gap = max(WITNESS_GAP, s(output.queued - excuses.witness_queue))
            for a, n in audio.flat_runs(rec[:, WITNESS], WITNESS_GAP):
                if n >= self.least_witness_gap:
                    self.stalls.append((a, a + n + self.period, "the server stood still"))
        self.stalls += [(st.first, st.last + self.period, st.kind) for st in excuses.stalls if st.covers]
        self.stalls.sort()
        # What may delay a click's effect: the stalls above and those that only delay, each by
        # its own length.
        self.delays = sorted(self.stalls + [(st.first, st.last, st.kind) for st in excuses.stalls if not st.covers])
        self.loop_answers = excuses.loop_answers
        self.heads = {}  # {(channel, first sample): a late answer of the main loop at its click, or None}
        self.pieces = 0    # judged in this run
        self.excused = 0   # of them, excused by a stall
        self.excuses = []  # what was excused, to say so

    # --- time ------------------------------------------------------------------------------
    def at(self, name, delay=0.0):
        return s(self.marks[name] + delay)

    def settled(self, name):
        """Where whatever the click at `name` started or stopped has taken effect for sure: the
        bound, later by the time the machine stood still on the way (delayed())."""
        bound = self.bound(name)
        return bound + self.delayed(self.at(name), bound)

    def bound(self, name):
        """Where the click at `name` has taken effect on an undisturbed machine."""
        return self.at(name) + self.start_latency + self.recorder_lag + self.later

    def delayed(self, a, b):
        """How much later than b something that set out at sample a arrives where the machine
        stood still on its way (self.delays, overlapping ones counted once): each stall that
        the way from a meets, moved on by those before it, delays it by its own length."""
        end, spans = b, []
        for s0, s1, _ in self.delays:
            if s1 <= a:
                continue
            if s0 >= end:
                break
            if spans and s0 <= spans[-1][1]:
                spans[-1][1] = max(spans[-1][1], s1)
            else:
                spans.append([max(s0, a), s1])
            end = b + sum(y - x for x, y in spans)
        return end - b

    def delay_of(self, name, where):
        """The stalls that let the click at `name` take effect as late as `where`, past its
        bound (within settled()), as (first, last, kind) for excuse()."""
        a = self.at(name)
        hit = [(s0, s1, kind) for s0, s1, kind in self.delays if s0 < where and s1 > a]
        return hit[0][0], max(s1 for _, s1, _ in hit), hit[0][2]

    def covering(self, a, b):
        """The stall that excuses a fault between samples a and b, or None."""
        for s0, s1, kind in self.stalls:
            if s0 < b and s1 > a:
                return s0, s1, kind
        return None

    def loop_late(self, mark, lost):
        """The answer of the server's main loop around the click `mark` (from the mark to where
        its effect has surely shown) late enough for a write of that click to have lost the
        first `lost` samples of its sound, as a stall (first, last, kind); else None."""
        click, settled = self.at(mark), self.settled(mark)
        before = sorted((t for a, b, t in self.loop_answers if click - s(LOOP_MEMORY) <= b < click), reverse=True)
        learned = before[LOOP_RANK - 1] if len(before) >= LOOP_RANK else 0.0
        for a, b, t in self.loop_answers:
            if a < settled and b > click and t >= learned + self.output.lead + lost / RATE:
                return a, b, "the server's main loop took %.0f ms to answer" % (t * 1000)
        return None

    def excuse(self, what, where, stall):
        self.excused += 1
        self.excuses.append("%s at %.2f s (%s, %.0f ms)" % (what, where / RATE, stall[2],
                                                            (stall[1] - stall[0]) * 1000 / RATE))

    def verdict(self):
        """Void where too much had to be excused; else says what was."""
        if self.excuses:
            self.log("excused: %s\n" % "; ".join(self.excuses))
        if self.pieces and self.excused > VOID_SHARE * self.pieces:
            raise Void("%d of %d pieces (more than %d %%) fell on a stall of the machine: %s"
                       % (self.excused, self.pieces, VOID_SHARE * 100, "; ".join(self.excuses)))

    # --- checks ----------------------------------------------------------------------------
    def silent(self, channel, start, stop, what):
        heard = self._heard(channel, start, stop, what)
        if heard is not None:
            raise Fault("%s: sound (peak %.4f) on the %s channel at %.2f s" % (
                what, audio.peak(self.rec[start:stop, channel]), "left" if channel == LEFT else "right",
                heard / RATE))

    def stopped(self, channel, mark, stop, what):
        """Silence on `channel` from where the click at `mark` has surely taken effect until
        `stop`; a sound heard past the bound there counts as excused (the machine stood still
        on the click's way)."""
        start, bound = self.settled(mark), self.bound(mark)
        self.silent(channel, start, stop, what)
        heard = self._heard(channel, bound, start, what) if start > bound else None
        if heard is not None:
            self.excuse(what, heard, self.delay_of(mark, heard))

    def _heard(self, channel, start, stop, what):
        """The first sample from start to stop that is not silent, or None."""
        piece = self.rec[start:stop, channel]
        if len(piece) == 0:
            raise Fault("%s: nothing recorded" % what)
        if audio.peak(piece) < audio.SILENCE_PEAK:
            return None
        return start + int(np.argmax(np.abs(piece) >= audio.SILENCE_PEAK))

    def plays(self, channel, ref, mark, what, length=None, alone=False):
        """`ref` starts on `channel` within the start-latency bound of the mark, at its own level, and
        its first `length` seconds (all of it by default) play whole; nothing of it on the
        other channel (with `alone`, which holds nothing else then: silent to OTHER_DB).
        Returns its first sample."""
        ref = np.asarray(ref if length is None else ref[:s(length)], dtype=np.float64)
        x = self.rec[:, channel]
        lo = self.at(mark, -EARLY)
        hi = self.settled(mark)
        wide = self.at(mark, 1.0) + hi - lo
        # A sound that follows silence starts where its first sound shows, less its own lead-in:
        # the best match anywhere would do for most sounds, but the robot's noise repeats
        # itself every 40 ms, so a later period of it could match as well.
        first = audio.onset(x, lo, wide, quiet=min(480, s(EARLY)))
        lead_in = audio.onset(ref, 0, len(ref), quiet=0) or 0
        # Its start is told by its first piece; the rest is followed piece by piece below, so
        # that a stall later in it excuses only the pieces it falls on.
        head = ref[:max(s(CHUNK), lead_in + s(CHUNK))]
        if first is not None:
            offset, corr, gain = audio.locate(x, head, first - lead_in - 240, first - lead_in + 240)
        else:  # the channel was not silent before: the best match
            offset, corr, gain = audio.locate(x, head, lo, wide)
        if corr < MATCH:
            stall = self.covering(lo, wide + len(head))
            if stall is not None:
                raise Void("%s: a stall of the machine (%s, %.0f ms at %.2f s) broke its start (best %.3f at "
                           "%.2f s)" % (what, stall[2], (stall[1] - stall[0]) * 1000 / RATE, stall[0] / RATE, corr,
                                        (offset or 0) / RATE))
            raise Fault("%s: not recognised after %s (best %.3f at %.2f s)" % (what, mark, corr,
                                                                               (offset or 0) / RATE))
        if offset > hi:
            raise Fault("%s: starts %.0f ms after %s, later than %.0f ms" % (
                what, (offset - self.at(mark)) * 1000 / RATE, mark, (hi - self.at(mark)) * 1000 / RATE))
        if not _gain_ok(gain):
            raise Fault("%s: plays at %+.1f dB" % (what, 20 * np.log10(max(abs(gain), 1e-12))))
        if offset > self.bound(mark):
            self.excuse(what, offset, self.delay_of(mark, offset))
        self.log("%s: starts %.1f ms after %s\n" % (what, (offset - self.at(mark)) * 1000 / RATE, mark))
        # What may excuse its head, again where it is followed from there: a start that lost
        # its first samples, and nothing else, to a write that came too late. Over those the
        # queue played on as it was, on the other channel too (a sound the click stopped).
        chunk = s(CHUNK)
        # A sound the click cut off, on either channel, fades out from where this one starts:
        # its fade is not the queue playing on, nor part of this sound.
        fade = [s(self.output.fade) if audio.peak(self.rec[max(offset - DROPOUT, 0):offset, c]) > audio.SILENCE_PEAK else 0
                for c in (LEFT, RIGHT)]
        own_fade, other_fade = fade[channel], fade[1 - channel]
        lost = audio.head_lost(x[offset:offset + chunk], ref[:chunk], s(LOOP_MOST_LOST), FOLLOW)
        if lost == 0 and alone and lead_in:
            # A sound that opens with silence has nothing of its own to lose to such a write:
            # there it shows as the sound that the click stopped playing on into it, as long
            # as it went on before its fade began.
            went = audio.played_on(self.rec[:, 1 - channel], offset, min(lead_in, s(LOOP_MOST_LOST) + other_fade))
            lost = max(0, went - other_fade)
        late = self.loop_late(mark, lost) if lost else None
        self.heads[(channel, offset + own_fade)] = late
        other = self.rec[offset + other_fade + (lost if late else 0):offset + len(ref), 1 - channel].astype(np.float64)
        if alone:
            mine = audio.rms(x[offset:offset + len(ref)])
            if audio.rms(other) > mine * 10 ** (OTHER_DB / 20):
                raise Fault("%s: the other channel is not silent (%.0f dB below it%s)" % (
                    what, 20 * np.log10(mine / max(audio.rms(other), 1e-12)),
                    "; what played before the click went on over its first %d samples" % lost if lost else ""))
        else:
            _, leak, _ = audio.locate(other, ref[:len(other)], 0, 0)
            if leak > OTHER_MATCH:
                raise Fault("%s: also heard on the other channel (correlation %.2f)" % (what, leak))
        self.follows(channel, ref[own_fade:], offset + own_fade, min(offset + len(ref), len(x)), what)
        return offset

    def follows(self, channel, ref, onset, stop, what, loop=False):
        """From `onset` to `stop` the channel is exactly `ref` played from its start (looping:
        unbroken, one copy, no dropout; else followed by silence). A fault is excused only
        where a stall that could explain it falls on it; the first piece of a sound that a
        click started (plays()) also where the server's main loop was late at the click."""
        pieces = _Pieces(self, what, onset, self.heads.get((channel, onset)))
        chunk = s(CHUNK)
        last_shift = 0
        since = onset  # the end of the last piece that matched: a break lies after it

        for first, bad, gain, after, shift in audio.follow(self.rec[:, channel], ref, onset, stop, chunk, loop):
            if bad is None:
                continue  # a pause in the sound: nothing to compare, and no sign of a break
            slipped, last_shift = shift - last_shift, shift
            self.pieces += 1
            matched = after <= FOLLOW and _gain_ok(gain)
            if bad <= FOLLOW and matched:
                since = first + chunk
                pieces.matched()
                continue
            if not matched:
                pieces.fault("at %.2f s: not the expected sound (mismatch %.4f, %+.1f dB)"
                             % (first / RATE, after, 20 * np.log10(max(abs(gain or 0), 1e-12))),
                             first, first + chunk, first)
            elif abs(slipped) >= DROPOUT:
                # One that matches out of step had its break since the last piece that matched.
                pieces.fault("at %.2f s: %d samples %s" % (first / RATE, abs(slipped),
                                                           "lost" if slipped < 0 else "inserted"),
                             since, first + chunk, first)
            else:  # a slip shorter than a dropout: worth knowing, not a failure
                self.log("%s: slipped %d samples at %.2f s\n" % (what, slipped, first / RATE))
            if matched:
                since = first + chunk
        pieces.matched()
        if loop:
            for a, n in audio.flat_runs(self.rec[onset:stop, channel], DROPOUT):
                first = onset + (a // chunk) * chunk
                pieces.fault("dropout of %d samples at %.3f s" % (n, (onset + a) / RATE),
                             onset + a, onset + a + n, first)
        pieces.check()

    def loops(self, channel, ref, matcher, start, stop, what):
        """From start to stop the channel is the loop `ref` going on from wherever it stood,
        one copy: each piece is the piece of it that `matcher` finds, at its own level. A
        piece that is not is excused only where a stall that could explain it falls on it."""
        chunk = s(CHUNK)
        if stop - start <= 2 * chunk:
            raise Fault("%s: too short to tell" % what)
        tiled = np.concatenate((ref, ref[:chunk]))
        pieces = _Pieces(self, what)
        for first in range(start, stop - chunk + 1, chunk):
            piece = self.rec[first:first + chunk, channel].astype(np.float64)
            phase, _ = matcher.match(piece)
            bad, gain = audio.mismatch(piece, tiled[phase:phase + chunk])
            self.pieces += 1
            if bad < LOOP_MISMATCH and LOOP_GAIN[0] < gain < LOOP_GAIN[1]:
                pieces.matched()
            else:
                pieces.fault("not the noise, once, at %.2f s (mismatch %.3f, gain %.2f)" % (first / RATE, bad, gain),
                             first, first + chunk, first)
        pieces.check()
