// When a sound server that takes its queue a whole cycle at a time starts
// its cycles, learned from when it asks for more.
//
// Such a server (PipeWire's) takes a cycle of the queue when the cycle
// starts; later, when its main loop gets to it, it moves the read index it
// reports on and asks for as much again. So a timing answer's read index
// holds the cycles whose requests came before the answer, and no more: a
// cycle that started earlier but whose request had not come yet may have
// taken the frames past that read index already.
//
// A cycle's length is what a request asks for, and a graph's cycles keep to
// a fixed schedule. No request comes before its cycle started, so each one,
// taken back by the cycles since the first of its size, bounds that first
// cycle's start from above, and the earliest of the last few is the best
// bound: a late request only makes its own bound later, and a schedule that
// moves earlier shows in the next request. One that moves later (after a late
// cycle, say) makes the schedule's cycles seem to start early, which only
// counts more of them gone. A cycle of another length starts the learning
// again. What the clock can miss is a cycle that starts less than the bound's
// own error (the least delay of a request, tenths of a millisecond) before
// the time asked about: the caller's margin covers that.
#ifndef QV_DSOUND_CYCLE_CLOCK_H
#define QV_DSOUND_CYCLE_CLOCK_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qv::dsound {

class CycleClock {
public:
    // A server's request for `frames` frames at `us` microseconds of a
    // monotonic clock, on a stream of `rate` frames a second.
    void Request(std::uint64_t us, std::uint32_t frames, int rate) {
        if (frames == 0 || rate <= 0) return;
        ++serial_;
        // Another size is another cycle, and a new schedule.
        if (frames != frames_ || rate != rate_) {
            frames_ = frames;
            rate_ = rate;
            period_ = 1e6 * frames / rate;
            first_ = serial_;
        }
        const std::uint64_t cycles = serial_ - first_;
        bounds_[cycles % kWindow] = static_cast<double>(us) - static_cast<double>(cycles) * period_;
        const auto held = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(cycles + 1, kWindow));
        start_ = *std::min_element(bounds_.begin(), bounds_.begin() + held);
    }

    void Clear() { *this = CycleClock(); }

    // The requests so far: where a timing answer came after this many, its
    // read index holds their cycles.
    std::uint64_t Serial() const { return serial_; }
    std::uint32_t CycleFrames() const { return frames_; }

    // How many cycles past the first `serial` requests' have started by
    // `us`, by the schedule; none where the schedule is not known yet, or
    // has changed since those requests.
    std::optional<std::uint64_t> StartsAfter(std::uint64_t serial, double us) const {
        if (serial_ < first_ + kKnownAfter || serial < first_) return std::nullopt;
        const double cycles = std::floor((us - start_) / period_);
        const double past = cycles + static_cast<double>(first_) - static_cast<double>(serial);
        return static_cast<std::uint64_t>(std::max(0.0, past));
    }

private:
    static constexpr std::size_t kWindow = 64;
    // Requests before the schedule counts as known.
    static constexpr std::uint64_t kKnownAfter = 16;

    std::uint32_t frames_ = 0;
    int rate_ = 0;
    double period_ = 0;         // microseconds
    std::uint64_t serial_ = 0;  // requests so far
    std::uint64_t first_ = 0;   // the serial of the first request of this size
    std::array<double, kWindow> bounds_{};
    double start_ = 0;  // the first cycle's start, at the latest
};

}  // namespace qv::dsound

#endif
