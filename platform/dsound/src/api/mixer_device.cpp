// IDirectSound and DirectSoundCreate.
#include "api/mixer_buffer.h"
#include "dsound_testing.h"
#include "outputs/pull_output.h"

#include <mutex>
#include <new>

namespace qv::dsound {
namespace {

// The device over one mixer and its output (named apart from the program's
// own sound/SoundDevice, which opens one).
class MixerDevice final : public IDirectSound {
public:
    explicit MixerDevice(std::shared_ptr<DeviceCore> core) : core_(std::move(core)) {}

    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        // The count left is kept in a local because the object, and references_ with it, is gone
        // after the delete.
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT CreateSoundBuffer(LPCDSBUFFERDESC description, LPDIRECTSOUNDBUFFER* buffer, LPUNKNOWN outer) override {
        if (!buffer) return DSERR_INVALIDPARAM;
        *buffer = nullptr;
        if (outer) return DSERR_NOAGGREGATION;
        if (!description) return DSERR_INVALIDPARAM;
        return MixerBuffer::Create(core_, *description, buffer);
    }

    HRESULT DuplicateSoundBuffer(LPDIRECTSOUNDBUFFER original, LPDIRECTSOUNDBUFFER* duplicate) override {
        if (!original || !duplicate) return DSERR_INVALIDPARAM;
        *duplicate = nullptr;
        auto* ours = dynamic_cast<MixerBuffer*>(original);
        // The copy joins the mixer of the original's core, so a buffer made by another device is
        // refused, as is one of another class, for which the cast gives null.
        if (!ours || ours->core() != core_.get()) return DSERR_INVALIDPARAM;
        return ours->Duplicate(duplicate);
    }

    // The level only says how much of the device a program may take over;
    // this device shares it always. Focus changes mute nothing.
    HRESULT SetCooperativeLevel(HWND window, DWORD level) override {
        if (!IsWindow(window)) return DSERR_INVALIDPARAM;
        if (level < DSSCL_NORMAL || level > DSSCL_WRITEPRIMARY) return DSERR_INVALIDPARAM;
        return DS_OK;
    }

    DeviceCore& core() { return *core_; }

private:
    // Private, so that outside code can end a device only through Release.
    ~MixerDevice() override = default;

    // Each buffer holds this core too, so releasing the device first leaves its output and mixer
    // running until the last buffer is gone.
    std::shared_ptr<DeviceCore> core_;
    // Starts at one: the reference handed to whoever created the device.
    std::atomic<ULONG> references_{1};
};

std::mutex g_factoryMutex;
qv::testing::DirectSoundFactory& Factory() {
    static qv::testing::DirectSoundFactory factory;
    return factory;
}

// Takes over the output and hands back a started device holding one reference. On failure *device
// is not written, so callers null it first; the core goes as this returns and closes the output.
HRESULT CreateDevice(std::unique_ptr<Output> output, LPDIRECTSOUND* device, bool watched) {
    std::shared_ptr<DeviceCore> core;
    try {
        core = std::make_shared<DeviceCore>(std::move(output));
    } catch (const std::bad_alloc&) {
        return DSERR_OUTOFMEMORY;
    }
    if (!core->Start()) return DSERR_NODRIVER;
    // Only after a successful Start. An unwatched device gets its lost output back through calls
    // such as Play or Restore.
    if (watched) core->Watch();
    auto* created = new (std::nothrow) MixerDevice(std::move(core));
    if (!created) return DSERR_OUTOFMEMORY;
    *device = created;
    return DS_OK;
}

}  // namespace
}  // namespace qv::dsound

HRESULT DirectSoundCreate(LPCGUID device, LPDIRECTSOUND* directSound, LPUNKNOWN outer) {
    qv::testing::DirectSoundFactory factory;
    {
        std::lock_guard lock(qv::dsound::g_factoryMutex);
        // Copied under the lock but called after it, so a factory may itself call
        // SetDirectSoundFactory without deadlocking on this mutex.
        factory = qv::dsound::Factory();
    }
    // An installed factory replaces everything below, argument checks included; it sees neither
    // device nor outer.
    if (factory) return factory(directSound);
    if (!directSound) return DSERR_INVALIDPARAM;
    *directSound = nullptr;
    if (outer) return DSERR_NOAGGREGATION;
    if (device) return DSERR_NODRIVER;  // only the default device is known
    return qv::dsound::CreateDevice(qv::dsound::CreateDefaultOutput(), directSound, true);
}

namespace qv::testing {

// An empty function brings the built-in device back.
void SetDirectSoundFactory(DirectSoundFactory factory) {
    std::lock_guard lock(dsound::g_factoryMutex);
    dsound::Factory() = std::move(factory);
}

HRESULT CreatePullDevice(int rate, LPDIRECTSOUND* device, PullOutput** output) {
    if (!device || rate <= 0) return DSERR_INVALIDPARAM;
    *device = nullptr;
    auto pull = std::make_unique<dsound::PullOutputImpl>(rate);
    // Taken before the move: the core owns the output from then on, so this pointer is good only
    // while the device or one of its buffers lives.
    PullOutput* handle = pull.get();
    const HRESULT result = dsound::CreateDevice(std::move(pull), device, false);
    if (result == DS_OK && output) *output = handle;
    return result;
}

void SetReopenInterval(LPDIRECTSOUND device, std::chrono::milliseconds interval) {
    if (auto* ours = dynamic_cast<dsound::MixerDevice*>(device)) ours->core().SetReopenInterval(interval);
}

void WatchOutput(LPDIRECTSOUND device) {
    if (auto* ours = dynamic_cast<dsound::MixerDevice*>(device)) ours->core().Watch();
}

bool WaitForOutput(LPDIRECTSOUND device, std::chrono::milliseconds timeout) {
    auto* ours = dynamic_cast<dsound::MixerDevice*>(device);
    // False for a device of another class, as well as on a timeout.
    return ours && ours->core().WaitUntilUp(timeout);
}

}  // namespace qv::testing
