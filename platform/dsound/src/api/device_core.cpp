#include "api/device_core.h"

#include "mixer/sinc_kernel.h"

#include <algorithm>

namespace qv::dsound {
namespace {

// Outputs of different devices share their backend's process-wide state
// (SDL's audio subsystem is set up and torn down by a count that is not
// itself guarded), so their opens and closes are made one at a time.
std::mutex g_outputMutex;

// How often the watcher asks whether an output that does not tell its loss
// is still there: cheap, no server is asked. Reopening goes at the reopen
// interval.
constexpr std::chrono::milliseconds kWatchPeriod{100};

}  // namespace

DeviceCore::DeviceCore(std::unique_ptr<Output> output) : output_(std::move(output)) {
    // Build the resampler's table here, not in the first audio callback.
    SincKernel::Get();
}

// The last reference is gone, so no other thread can call in any more.
DeviceCore::~DeviceCore() {
    if (watcher_.joinable()) {
        {
            std::lock_guard watch(watchMutex_);
            stopping_ = true;
        }
        watchWake_.notify_all();
        watcher_.join();  // an open it has begun ends within the output's bound
    }
    std::lock_guard outputs(g_outputMutex);
    output_->Close();
}

bool DeviceCore::Start() {
    std::lock_guard state(stateMutex_);
    return OpenOutputLocked();
}

void DeviceCore::Watch() {
    std::lock_guard state(stateMutex_);
    if (watched_) return;
    watched_ = true;
    watcher_ = std::thread([this] { WatchLoop(); });
}

bool DeviceCore::OpenOutputLocked() {
    lastOpen_ = std::chrono::steady_clock::now();
    if (!OpenOutput()) return false;
    PublishUpLocked();
    return true;
}

bool DeviceCore::OpenOutput() {
    std::lock_guard outputs(g_outputMutex);
    if (!output_->Open(*this)) return false;
    // Until the new rate is in, the mixer goes on at its last one.
    if (!mixer_.SetRate(output_->Rate())) {
        output_->Close();
        return false;
    }
    tellsLoss_ = output_->TellsLoss();
    return true;
}

// The output renders again. On a watched device the loops that the loss cut
// off sound again from their start, exactly where the output comes back, so
// that a caller who restores and plays such a buffer finds it playing.
void DeviceCore::PublishUpLocked() {
    {
        std::lock_guard lock(mixer_.mutex());
        up_ = true;
        mixer_.OutputBackLocked();
    }
    std::lock_guard watch(watchMutex_);
    watchWake_.notify_all();  // for WaitUntilUp
}

bool DeviceCore::ReopenDueLocked() const {
    return std::chrono::steady_clock::now() - lastOpen_ >= reopenInterval_;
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
    {
        std::lock_guard state(stateMutex_);
        if (OutputLostLocked()) HandleDisconnectLocked();
        if (up_) return true;
        // A watched device's caller never waits for the server: the watcher
        // reopens.
        if (!watched_ && ReopenDueLocked() && OpenOutputLocked()) return true;
    }
    if (watched_) Kick();
    return false;
}

void DeviceCore::SetReopenInterval(std::chrono::milliseconds interval) {
    std::lock_guard state(stateMutex_);
    reopenInterval_ = interval;
}

bool DeviceCore::WaitUntilUp(std::chrono::milliseconds timeout) {
    Kick();
    std::unique_lock watch(watchMutex_);
    return watchWake_.wait_for(watch, timeout, [this] { return up_.load(); });
}

void DeviceCore::Kick() {
    {
        std::lock_guard watch(watchMutex_);
        kicked_ = true;
    }
    watchWake_.notify_all();
}

void DeviceCore::WatchLoop() {
    std::unique_lock watch(watchMutex_);
    while (!stopping_) {
        const auto woken = [this] { return stopping_ || kicked_; };
        // A loss told before this wait left kicked_ set: it is not missed.
        if (up_ && tellsLoss_)
            watchWake_.wait(watch, woken);
        else
            watchWake_.wait_for(watch, kWatchPeriod, woken);
        if (stopping_) break;
        kicked_ = false;
        watch.unlock();
        WatchOnce();
        watch.lock();
    }
}

// On the watcher's thread: notices a loss, and reopens a lost output without
// the state lock, so that the callers' threads never wait for the server.
// Meanwhile nobody else touches the output: the callers of a watched device
// never open it, and while it is down nobody asks it whether it is lost.
void DeviceCore::WatchOnce() {
    {
        std::lock_guard state(stateMutex_);
        if (OutputLostLocked()) HandleDisconnectLocked();
        if (up_ || !ReopenDueLocked()) return;
        lastOpen_ = std::chrono::steady_clock::now();
    }
    const bool opened = OpenOutput();
    std::lock_guard state(stateMutex_);
    if (opened) PublishUpLocked();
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
    mixer_.OutputLostLocked(watched_);
}

}  // namespace qv::dsound
