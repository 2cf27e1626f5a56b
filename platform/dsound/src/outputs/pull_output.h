// An output that the caller renders by hand, for tests and benchmarks.
#ifndef QV_DSOUND_PULL_OUTPUT_H
#define QV_DSOUND_PULL_OUTPUT_H

#include "dsound_testing.h"
#include "outputs/output.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace qv::dsound {

// Hands out sound only when its caller asks, on the caller's own thread, from the source that Open
// stored. A flag set by the caller plays the part of the device: while it is off, Open fails, an
// output already open counts as lost, and rendering gives silence. One mutex guards source and
// flag and stays locked while the source renders, so a source must not call Close or render from
// there.
class PullOutputImpl final : public Output, public qv::testing::PullOutput {
public:
    explicit PullOutputImpl(int rate) : rate_(rate) {}

    bool Open(RenderSource& source) override {
        // Counted before the check, so refused opens count too.
        ++attempts_;
        std::lock_guard lock(mutex_);
        if (!available_) return false;
        source_ = &source;
        return true;
    }
    void Close() override {
        std::lock_guard lock(mutex_);
        source_ = nullptr;
    }
    bool IsLost() override {
        std::lock_guard lock(mutex_);
        return source_ && !available_;
    }
    int Rate() const override { return rate_; }
    int PeriodFrames() const override { return 512; }

    void Render(float* out, std::uint32_t frames) override { RenderUnclamped(out, nullptr, frames); }
    void RenderUnclamped(float* out, float* unclamped, std::uint32_t frames) override {
        std::lock_guard lock(mutex_);
        if (source_ && available_) {
            source_->RenderRealtime(out, frames, unclamped);
        } else {
            std::fill(out, out + 2 * static_cast<std::size_t>(frames), 0.0f);
            if (unclamped) std::fill(unclamped, unclamped + 2 * static_cast<std::size_t>(frames), 0.0f);
        }
    }
    std::uint32_t RenderAgain(float* out, std::uint32_t frames) override {
        std::lock_guard lock(mutex_);
        if (!source_ || !available_) return 0;
        const std::uint64_t end = source_->RenderedTo();
        // Starts frames back from the end, or at 0 where less was rendered: with end 1000 and 256
        // frames from 744, with end 100 from 0. The source may manage fewer, so its own count is
        // returned.
        return source_->RerenderRealtime(end > frames ? end - frames : 0, out, frames).frames;
    }
    void Changed() noexcept override { ++changes_; }
    int Changes() const override { return changes_; }
    void SetAvailable(bool available) override {
        std::lock_guard lock(mutex_);
        available_ = available;
    }
    int OpenAttempts() const override { return attempts_; }

private:
    const int rate_;
    std::mutex mutex_;  // Render against Close: no render after Close returns
    RenderSource* source_ = nullptr;
    bool available_ = true;
    std::atomic<int> attempts_{0};
    std::atomic<int> changes_{0};
};

}  // namespace qv::dsound

#endif
