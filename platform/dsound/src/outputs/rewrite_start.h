// Where a rewrite of the queue at a sound server may begin: the earliest
// frame of the stream that the server has surely not handed its sink yet by
// the time the rewrite's write reaches it.
//
// It learns from what the stream hears: the server's timing answers (its
// read and write index, what its sink holds past the read index, how long
// the answer took, when it was current) and, on a server that takes its
// queue a whole cycle at a time, the server's requests. Every figure it
// keeps is the most seen over a window of its own, so each comes back down
// when the server does:
// - what the sink holds: the most over the answers of the last kHeldWindowUs
//   while the stream plays, and no less than the stream asked the sink to
//   hold. A sink that was idle may have rendered seconds ahead when the
//   stream joins it, and says so until the stream plays; one moved to shows
//   the move for an answer or two. Once it holds little again, rewrites
//   start close to the play position again within that window;
// - how far the server's play position strayed, either way, from where its
//   last answer moved on put it, and how long an answer took to come: the
//   most of the last kRecentAnswers answers;
// - on a server with cycles, their length: the most of the last
//   kRecentAnswers requests, and their schedule (CycleClock).
// No libpulse here: the output feeds it, and tests replay what real servers
// said.
#ifndef QV_DSOUND_REWRITE_START_H
#define QV_DSOUND_REWRITE_START_H

#include "outputs/cycle_clock.h"
#include "qv_product.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace qv::dsound {

// One timing answer of the server about the stream, as the stream has it.
struct TimingAnswer {
    std::uint64_t stampUs = 0;  // when it was current, on the clock the caller's times use
    std::uint64_t readFrame = 0;
    std::int64_t writeFrame = -1;   // -1: the server's figure is not to be trusted
    std::uint64_t sinkUs = 0;       // what the sink holds past the read index, as time
    std::uint64_t transportUs = 0;  // how long the answer took on its way
    bool readCorrupt = false;
    bool playing = false;
};

// What the rule answers for a rewrite now.
struct RewriteFrom {
    double frame = 0;       // the earliest frame the rewrite may start at
    double playing = 0;     // where the sink plays now, by the same answers
    double heldFrames = 0;  // of the distance between the two, what the sink holds
};

class RewriteStart {
public:
    // What the sink holds is the most over the answers of this long.
    static constexpr std::uint64_t kHeldWindowUs = 500000;
    static constexpr std::size_t kRecentAnswers = 16;
    // How far past the read index a rewrite starts besides the time the
    // server has lately taken to take a question up: the way from there to
    // its sink's thread, and what the sink reads meanwhile.
    static constexpr std::uint64_t kLeadUs = product::kRewriteLeadUs;
    // An answer that took longer than this on its way is not used to learn
    // how the server reads: it says where the server was later than its stamp.
    static constexpr std::uint64_t kTrustedTransportUs = 1000;
    // A cycle of PipeWire's default quantum, 1024 frames at 48 kHz, until the
    // server has said what its cycles are.
    static constexpr std::uint64_t kDefaultCycleUs = 21334;

    // rate: frames a second of the stream; queueUs: how much it keeps queued;
    // askedUs: what it asked its sink to hold (which the first answers may
    // not show yet); cycles: the server takes the queue a whole cycle at a
    // time.
    RewriteStart(int rate, std::uint64_t queueUs, std::uint64_t askedUs, bool cycles)
        : rate_(rate), queueUs_(queueUs), askedUs_(askedUs), cycles_(cycles) {}

    // An answer that the stream's own question brought (the stream may also
    // hold answers nobody asked for; those go to From only).
    void Answered(const TimingAnswer& answer);
    // The server asked for frames more once the queue was full, at nowUs.
    void Requested(std::uint32_t frames, std::uint64_t nowUs);
    // The stream stood still for a while (it was corked) and goes on: where
    // it played and when its server's cycles started before are no guide to
    // the answers and requests that come next, which are learned afresh.
    void Resumed();

    // The earliest frame of the stream a rewrite may start at, at nowUs, by
    // the stream's latest answer and the library's smoothed time
    // (smoothedUs: the stream's time it says the sink plays); none where the
    // answer says nothing of where the server reads.
    std::optional<RewriteFrom> From(const TimingAnswer& latest, std::uint64_t smoothedUs, std::uint64_t nowUs);

    // What the sink held at most over the window before nowUs, or what the
    // stream asked it to hold where that is more.
    std::uint64_t HeldUs(std::uint64_t nowUs) const;

private:
    // The most of the last few values seen.
    class RecentMost {
    public:
        void Add(std::uint64_t value);
        std::uint64_t Most() const { return most_; }
        bool Full() const { return next_ >= values_.size(); }

    private:
        std::array<std::uint64_t, kRecentAnswers> values_{};
        std::size_t next_ = 0;
        std::uint64_t most_ = 0;
    };

    void NoteHeld(const TimingAnswer& answer);
    double PlayedAt(const TimingAnswer& answer) const;
    double PastNextCycles(const TimingAnswer& answer, std::uint64_t leadUs, std::uint64_t nowUs) const;
    double Frames(double us) const { return us * rate_ / 1e6; }

    const int rate_;
    const std::uint64_t queueUs_;
    const std::uint64_t askedUs_;
    const bool cycles_;
    // What the sink held, by when each answer was current: enough slots for
    // answers 4 ms apart over the window.
    std::array<std::pair<std::uint64_t, std::uint64_t>, 128> held_{};
    std::size_t heldNext_ = 0;
    std::uint64_t lastHeldStamp_ = 0;
    RecentMost strayed_;    // how far the play position strayed from the last answer moved on
    RecentMost transport_;  // how long answers took on their way
    RecentMost request_;    // with cycles: the cycles' length, as requests asked
    CycleClock clock_;
    std::uint64_t answeredSerial_ = 0;  // the requests that came before the last answer
    bool hasLast_ = false;
    double lastPlayed_ = 0;
    std::uint64_t lastStamp_ = 0;
};

}  // namespace qv::dsound

#endif
