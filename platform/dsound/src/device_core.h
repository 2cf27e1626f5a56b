// What a device and all of its buffers share: the mixer and its output, and
// the handling of an output that goes away.
#ifndef QV_DSOUND_DEVICE_CORE_H
#define QV_DSOUND_DEVICE_CORE_H

#include "mixer.h"
#include "output.h"

#include <chrono>
#include <memory>

namespace qv::dsound {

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
    bool OutputUp() const { return up_; }
    void SetReopenInterval(std::chrono::milliseconds interval) { reopenInterval_ = interval; }

private:
    void HandleDisconnect();
    bool OpenOutput();

    Mixer mixer_;
    std::unique_ptr<Output> output_;  // declared after the mixer: closed before it goes
    bool up_ = false;
    std::chrono::steady_clock::time_point lastOpen_;
    std::chrono::milliseconds reopenInterval_{250};
};

}  // namespace qv::dsound

#endif
