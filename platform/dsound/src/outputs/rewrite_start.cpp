#include "outputs/rewrite_start.h"

#include <algorithm>
#include <cmath>

namespace qv::dsound {

void RewriteStart::RecentMost::Add(std::uint64_t value) {
    values_[next_++ % values_.size()] = value;
    most_ = *std::max_element(values_.begin(), values_.end());
}

void RewriteStart::Answered(const TimingAnswer& answer) {
    // The library may take answers of its own too; those come later, and
    // hold as many of the server's cycles or more.
    answeredSerial_ = clock_.Serial();
    if (answer.readCorrupt || !answer.playing) {
        hasLast_ = false;
        return;
    }
    NoteHeld(answer);
    transport_.Add(answer.transportUs);
    // A server may read its queue in spans of its own and not count them in
    // the sink's latency: where it plays, by its answers, then runs ahead of
    // where its last answer, moved on by the time since, puts it. (Where the
    // sink's latency counts them, as on PulseAudio, that stays smooth.) A
    // stream moved to another sink strays the other way first: its play
    // position falls back while it waits for the new sink, which then takes
    // as much again at once. Either way, the distance counts.
    const double played = PlayedAt(answer);
    if (answer.transportUs > kTrustedTransportUs) return;
    if (hasLast_ && answer.stampUs > lastStamp_) {
        const double since = static_cast<double>(answer.stampUs - lastStamp_);
        const double strayed = std::abs(played - (lastPlayed_ + Frames(since)));
        strayed_.Add(static_cast<std::uint64_t>(strayed * 1e6 / rate_));
    }
    hasLast_ = true;
    lastPlayed_ = played;
    lastStamp_ = answer.stampUs;
}

void RewriteStart::Requested(std::uint32_t frames, std::uint64_t nowUs) {
    if (!cycles_ || frames == 0) return;
    request_.Add(static_cast<std::uint64_t>(frames) * 1000000 / static_cast<std::uint64_t>(rate_));
    clock_.Request(nowUs, frames, rate_);
}

void RewriteStart::Resumed() {
    hasLast_ = false;
    clock_.Clear();
    answeredSerial_ = 0;
}

void RewriteStart::NoteHeld(const TimingAnswer& answer) {
    // The same answer is seen again until the next one comes.
    if (answer.stampUs == lastHeldStamp_) return;
    lastHeldStamp_ = answer.stampUs;
    held_[heldNext_++ % held_.size()] = {answer.stampUs, answer.sinkUs};
}

std::uint64_t RewriteStart::HeldUs(std::uint64_t nowUs) const {
    std::uint64_t most = askedUs_;
    for (const auto& [stamp, us] : held_)
        if (stamp != 0 && stamp + kHeldWindowUs >= nowUs) most = std::max(most, us);
    return most;
}

double RewriteStart::PlayedAt(const TimingAnswer& answer) const {
    return static_cast<double>(answer.readFrame) - Frames(static_cast<double>(answer.sinkUs));
}

std::optional<RewriteFrom> RewriteStart::From(const TimingAnswer& latest, std::uint64_t smoothedUs,
                                              std::uint64_t nowUs) {
    if (latest.readCorrupt) return std::nullopt;
    // The library's smoothed time can lag behind where its last answer,
    // moved on by the time since, puts the sink (right after another rewrite,
    // by milliseconds: bench/MEASUREMENTS.md); a rewrite from there loses the
    // start of what it adds. So the later of the two counts. An answer older than the queue, or one from a
    // stream that was not playing, tells nothing of where the sink is now.
    double playing = Frames(static_cast<double>(smoothedUs));
    const std::uint64_t age = nowUs > latest.stampUs ? nowUs - latest.stampUs : 0;
    if (latest.playing && age < queueUs_) {
        playing = std::max(playing, PlayedAt(latest) + Frames(static_cast<double>(age)));
        NoteHeld(latest);
    }
    const std::uint64_t lead = transport_.Most() + kLeadUs;
    if (cycles_) {
        const double from = PastNextCycles(latest, lead, nowUs);
        return RewriteFrom{from, playing, 0};
    }
    // The sink reads ahead of where it plays by up to what it holds, in spans
    // of it: the server may hand it the frames past its read index any
    // moment. So the rewrite starts where the sink plays now, plus the most
    // the sink has lately held, plus the time the write takes to get there.
    // A rewrite that starts too early loses the start of what it adds: the
    // frames the sink took already are played as they were.
    const double held = Frames(static_cast<double>(HeldUs(nowUs)));
    const double from = playing + held + Frames(static_cast<double>(strayed_.Most() + lead));
    return RewriteFrom{from, playing, held};
}

// Where a rewrite starts on a server with cycles (PipeWire's). Its graph
// takes a whole cycle of the queue at a cycle's start, and neither its sink's
// latency nor the library's smoothed time shows it. Its read index moves by a
// cycle only when its main loop gets to that cycle, some milliseconds after
// it started: past it, each cycle that started before the answer and each
// that starts until the write is taken up (lead) is gone. Once the cycles'
// schedule is known from the server's requests (CycleClock), those are the
// cycles it puts there, and the rewrite starts right past them; until then, a
// cycle more than may start from the answer until the write is taken up (of
// its default quantum until it has asked a few times), and the lead's margin.
double RewriteStart::PastNextCycles(const TimingAnswer& answer, std::uint64_t leadUs, std::uint64_t nowUs) const {
    const auto read = static_cast<double>(answer.readFrame);
    if (const auto gone = clock_.StartsAfter(answeredSerial_, static_cast<double>(nowUs + leadUs)))
        return read + static_cast<double>(*gone) * clock_.CycleFrames();
    const std::uint64_t cycle = request_.Full() ? request_.Most() : kDefaultCycleUs;
    const std::uint64_t age = nowUs > answer.stampUs ? nowUs - answer.stampUs : 0;
    const double cycles = std::floor(static_cast<double>(age + leadUs) / static_cast<double>(cycle)) + 1;
    const double cycleFrames = std::ceil(Frames(static_cast<double>(cycle)));
    return read + cycles * cycleFrames + Frames(static_cast<double>(kLeadUs));
}

}  // namespace qv::dsound
