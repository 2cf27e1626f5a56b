#include "device_core.h"

#include "sinc_kernel.h"


namespace qv::dsound {

DeviceCore::DeviceCore(std::unique_ptr<Output> output) : output_(std::move(output)) {
    // Build the resampler's table here, not in the first audio callback.
    SincKernel::Get();
}

DeviceCore::~DeviceCore() { output_->Close(); }

bool DeviceCore::Start() { return OpenOutput(); }

bool DeviceCore::OpenOutput() {
    lastOpen_ = std::chrono::steady_clock::now();
    if (!output_->Open(*this)) return false;
    // Until the new rate is in, the mixer goes on at its last one.
    if (!mixer_.SetRate(output_->Rate())) {
        output_->Close();
        return false;
    }
    up_ = true;
    return true;
}

void DeviceCore::PollOutput() {
    if (up_ && output_->IsLost()) HandleDisconnect();
}

bool DeviceCore::EnsureOutput() {
    PollOutput();
    if (up_) return true;
    if (std::chrono::steady_clock::now() - lastOpen_ < reopenInterval_) return false;
    return OpenOutput();
}

// The one place that acts on a lost output, once per loss.
void DeviceCore::HandleDisconnect() {
    up_ = false;
    output_->Close();
    {
        std::lock_guard lock(mixer_.mutex());
        mixer_.ForEachVoiceLocked([](Voice& voice) {
            voice.playing = false;
            voice.lost = true;
        });
    }
    // The memory of a lost buffer is gone. No voice plays now, so the mixer
    // reads none of it, and only this thread changes the ring of voices.
    mixer_.ForEachVoiceLocked([](Voice& voice) { voice.data->bytes.Zero(); });
}

}  // namespace qv::dsound
