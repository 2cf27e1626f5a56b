// What a device and all of its buffers share: the mixer and its output, and
// the handling of an output that goes away.
#ifndef QV_DSOUND_DEVICE_CORE_H
#define QV_DSOUND_DEVICE_CORE_H

#include "mixer/mixer.h"
#include "outputs/output.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace qv::dsound {

// Any thread may call into a device and its buffers at any time. Two locks
// guard them, always taken in this order: the device's state lock (the
// output: open, close, loss, reopen) and then the mixer's lock (voices and
// their bytes' bookkeeping). The output's thread takes only the mixer's.
// The output itself is opened, closed and asked whether it is lost only
// under the state lock and one more lock that all devices share: from any
// thread, but never from two at once, not even for outputs of two devices.
//
// A watched device (every real one) also carries its sound through an
// outage. A thread of its own notices the loss (told by an output that
// tells it, else by asking a few times a second) and reopens the output, a
// few tries a second at most, so nobody has to call in for that. A buffer
// that looped when the output went keeps its bytes and loops again, from
// its start, once the output is back, unless it was stopped or released
// meanwhile. A buffer made during the outage has its memory and may be
// filled and set looping (it sounds once the output is back); a one-shot
// played then is cut off at once, as if the outage had found it playing.
class DeviceCore final : public RenderSource {
public:
    explicit DeviceCore(std::unique_ptr<Output> output);
    ~DeviceCore();
    DeviceCore(const DeviceCore&) = delete;
    DeviceCore& operator=(const DeviceCore&) = delete;

    // Opens the output for the first time; false when there is none.
    bool Start();
    // From now on the device watches its output (see above).
    void Watch();
    bool Watched() const { return watched_.load(); }

    Mixer& mixer() { return mixer_; }

    // Real-time: the output's thread.
    void RenderRealtime(float* out, std::uint32_t frames, float* unclamped) noexcept override {
        mixer_.RenderRealtime(out, frames, unclamped);
    }
    Rerendered RerenderRealtime(std::uint64_t from, float* out, std::uint32_t maxFrames) noexcept override {
        return mixer_.RerenderRealtime(from, out, maxFrames);
    }
    std::uint64_t RenderedTo() noexcept override { return mixer_.RenderedTo(); }
    bool SoundingRealtime() noexcept override {
        std::lock_guard lock(mixer_.mutex());
        return mixer_.SoundingLocked();
    }
    // The output's thread: the watcher looks at once.
    void OutputGone() noexcept override { Kick(); }
    // A caller changed what is heard (with no lock of ours held).
    void Changed() noexcept { output_->Changed(); }

    // Notices an output that has gone away; every buffer is then lost.
    void PollOutput();
    // Reopens a lost output, at most once per reopen interval; on a watched
    // device the watcher does that, and the caller does not wait. True when
    // the output is up.
    bool EnsureOutput();
    // Exact when read under the mixer's lock: a loss clears it before it
    // takes that lock to lose the buffers, so a voice that saw it set is
    // lost by that loss.
    bool OutputUp() const { return up_.load(); }
    void SetReopenInterval(std::chrono::milliseconds interval);
    // For tests: asks the watcher to look now; true once the output is up,
    // false when it is still down after timeout.
    bool WaitUntilUp(std::chrono::milliseconds timeout);

private:
    // ...Locked: with the state lock held.
    bool OutputLostLocked();
    void HandleDisconnectLocked();
    bool OpenOutputLocked();
    bool OpenOutput();  // with the output to itself; the state lock need not be held
    void PublishUpLocked();
    bool ReopenDueLocked() const;

    void WatchLoop();
    void WatchOnce();
    void Kick();

    Mixer mixer_;
    std::unique_ptr<Output> output_;  // declared after the mixer: closed before it goes
    std::mutex stateMutex_;           // the output and the fields below
    std::atomic<bool> up_{false};     // written under the state lock
    std::chrono::steady_clock::time_point lastOpen_;
    std::chrono::milliseconds reopenInterval_{250};

    // The open output tells its loss: the watcher then waits for that, and
    // wakes for nothing else while the output is up.
    std::atomic<bool> tellsLoss_{false};
    std::atomic<bool> watched_{false};
    std::thread watcher_;
    std::mutex watchMutex_;  // the three below; taken after the others, never before
    std::condition_variable watchWake_;
    bool kicked_ = false;
    bool stopping_ = false;
};

}  // namespace qv::dsound

#endif
