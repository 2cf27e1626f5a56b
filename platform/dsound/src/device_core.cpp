#include "device_core.h"

#include "sinc_kernel.h"

#include <algorithm>

namespace qv::dsound {
namespace {

// Outputs of different devices share their backend's process-wide state
// (SDL's audio subsystem is set up and torn down by a count that is not
// itself guarded), so their opens and closes are made one at a time.
std::mutex g_outputMutex;

}  // namespace

DeviceCore::DeviceCore(std::unique_ptr<Output> output) : output_(std::move(output)) {
    // Build the resampler's table here, not in the first audio callback.
    SincKernel::Get();
}

// The last reference is gone, so no other thread can call in any more.
DeviceCore::~DeviceCore() {
    std::lock_guard outputs(g_outputMutex);
    output_->Close();
}

bool DeviceCore::Start() {
    std::lock_guard state(stateMutex_);
    return OpenOutputLocked();
}

bool DeviceCore::OpenOutputLocked() {
    lastOpen_ = std::chrono::steady_clock::now();
    std::lock_guard outputs(g_outputMutex);
    if (!output_->Open(*this)) return false;
    // Until the new rate is in, the mixer goes on at its last one.
    if (!mixer_.SetRate(output_->Rate())) {
        output_->Close();
        return false;
    }
    up_ = true;
    return true;
}

bool DeviceCore::OutputLostLocked() {
    if (!up_) return false;
    std::lock_guard outputs(g_outputMutex);
    return output_->IsLost();
}

void DeviceCore::PollOutput() {
    std::lock_guard state(stateMutex_);
    if (OutputLostLocked()) HandleDisconnectLocked();
}

bool DeviceCore::EnsureOutput() {
    std::lock_guard state(stateMutex_);
    if (OutputLostLocked()) HandleDisconnectLocked();
    if (up_) return true;
    if (std::chrono::steady_clock::now() - lastOpen_ < reopenInterval_) return false;
    return OpenOutputLocked();
}

void DeviceCore::SetReopenInterval(std::chrono::milliseconds interval) {
    std::lock_guard state(stateMutex_);
    reopenInterval_ = interval;
}

// The one place that acts on a lost output, once per loss: the state lock
// keeps every other thread from reopening the output meanwhile.
void DeviceCore::HandleDisconnectLocked() {
    up_ = false;
    {
        std::lock_guard outputs(g_outputMutex);
        output_->Close();  // from here on nothing renders, so the zeroing below costs no audio thread
    }
    std::lock_guard lock(mixer_.mutex());
    // Under the mixer's lock no buffer can go, or be made, while its voice
    // and bytes are touched here.
    mixer_.ForEachVoiceLocked([](Voice& voice) {
        voice.playing = false;
        voice.lost = true;
        LoseBytesLocked(*voice.data);  // a duplicate's shared bytes are zeroed once per voice: harmless
    });
}

void LoseBytesLocked(SoundData& data) {
    // Byte spans of the open locks, in order; the bytes between them go.
    struct Span {
        std::size_t begin, end;
    };
    Span spans[2 * kMaxOpenLocks];
    int count = 0;
    for (int i = 0; i < data.openLockCount; ++i) {
        OpenLock& open = data.openLocks[static_cast<std::size_t>(i)];
        open.lost = true;
        spans[count++] = {open.offset, open.offset + open.bytes[0]};
        if (open.bytes[1] != 0) spans[count++] = {0, open.bytes[1]};
    }
    std::sort(spans, spans + count, [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::size_t at = 0;
    for (int i = 0; i < count; ++i) {
        data.bytes.Zero(at, spans[i].begin);
        at = std::max(at, spans[i].end);
    }
    data.bytes.Zero(at, data.bytes.size());
}

}  // namespace qv::dsound
