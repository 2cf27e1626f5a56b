// What a device and all of its buffers share: the mixer and its output, and
// the handling of an output that goes away.
#ifndef QV_DSOUND_DEVICE_CORE_H
#define QV_DSOUND_DEVICE_CORE_H

#include "mixer.h"
#include "output.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace qv::dsound {

// Any thread may call into a device and its buffers at any time. Two locks
// guard them, always taken in this order: the device's state lock (the
// output: open, close, loss, reopen) and then the mixer's lock (voices and
// their bytes' bookkeeping). The output's thread takes only the mixer's.
// The output itself is opened, closed and asked whether it is lost only
// under the state lock and one more lock that all devices share: from any
// thread, but never from two at once, not even for outputs of two devices.
class DeviceCore final : public RenderSource {
public:
    explicit DeviceCore(std::unique_ptr<Output> output);
    ~DeviceCore();
    DeviceCore(const DeviceCore&) = delete;
    DeviceCore& operator=(const DeviceCore&) = delete;

    // Opens the output for the first time; false when there is none.
    bool Start();

    Mixer& mixer() { return mixer_; }

    // Real-time: the output's thread.
    void RenderRealtime(float* out, std::uint32_t frames) noexcept override { mixer_.RenderRealtime(out, frames); }

    // Notices an output that has gone away; every buffer is then lost.
    void PollOutput();
    // Reopens a lost output, at most once per reopen interval. True when the
    // output is up.
    bool EnsureOutput();
    // Exact when read under the mixer's lock: a loss clears it before it
    // takes that lock to lose the buffers, so a voice that saw it set is
    // lost by that loss.
    bool OutputUp() const { return up_.load(); }
    void SetReopenInterval(std::chrono::milliseconds interval);

private:
    // ...Locked: with the state lock held.
    bool OutputLostLocked();
    void HandleDisconnectLocked();
    bool OpenOutputLocked();

    Mixer mixer_;
    std::unique_ptr<Output> output_;  // declared after the mixer: closed before it goes
    std::mutex stateMutex_;           // the output and the fields below
    std::atomic<bool> up_{false};     // written under the state lock
    std::chrono::steady_clock::time_point lastOpen_;
    std::chrono::milliseconds reopenInterval_{250};
};

// The bytes of a lost buffer are gone: all of them become zero, except those
// of locks still open, which their writer owns until its Unlock zeroes them.
void LoseBytesLocked(SoundData& data);

}  // namespace qv::dsound

#endif
