// IDirectSoundBuffer: a secondary buffer of the software mixer.
#ifndef QV_DSOUND_MIXER_BUFFER_H
#define QV_DSOUND_MIXER_BUFFER_H

#include "api/device_core.h"

#include <atomic>
#include <memory>

namespace qv::dsound {

// A buffer that the mixer plays (named apart from the program's own
// sound/SoundBuffer, which makes and fills these).
class MixerBuffer final : public IDirectSoundBuffer {
public:
    static HRESULT Create(const std::shared_ptr<DeviceCore>& core, const DSBUFFERDESC& description,
                          LPDIRECTSOUNDBUFFER* buffer);
    // A new buffer over the same bytes, with its own position, pan and status.
    HRESULT Duplicate(LPDIRECTSOUNDBUFFER* duplicate);
    const DeviceCore* core() const { return core_.get(); }

    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetCurrentPosition(LPDWORD playCursor, LPDWORD writeCursor) override;
    HRESULT GetFrequency(LPDWORD frequency) override;
    HRESULT GetPan(LPLONG pan) override;
    HRESULT GetVolume(LPLONG volume) override;
    HRESULT GetStatus(LPDWORD status) override;
    HRESULT Lock(DWORD offset, DWORD bytes, LPVOID* audioPtr1, LPDWORD audioBytes1, LPVOID* audioPtr2,
                 LPDWORD audioBytes2, DWORD flags) override;
    HRESULT Play(DWORD reserved1, DWORD priority, DWORD flags) override;
    HRESULT SetCurrentPosition(DWORD newPosition) override;
    HRESULT SetFrequency(DWORD frequency) override;
    HRESULT SetPan(LONG pan) override;
    HRESULT SetVolume(LONG volume) override;
    HRESULT Stop() override;
    HRESULT Unlock(LPVOID audioPtr1, DWORD audioBytes1, LPVOID audioPtr2, DWORD audioBytes2) override;
    HRESULT Restore() override;

private:
    MixerBuffer(std::shared_ptr<DeviceCore> core, std::shared_ptr<SoundData> data, DWORD flags);
    ~MixerBuffer() override;

    void SetGainsLocked();
    bool InBytes(const void* at, DWORD length) const;
    FrameRange FramesOf(std::size_t begin, std::size_t end) const;
    // The open lock at offset (an Unlock's first pointer), or -1.
    int FindOpenLockLocked(std::size_t offset) const;
    void CloseOpenLockLocked(int at);

    std::shared_ptr<DeviceCore> core_;
    std::shared_ptr<SoundData> data_;
    const DWORD flags_;
    std::atomic<ULONG> references_{1};
    // Guarded by the mixer's lock, like the voice they set the gains of.
    LONG pan_ = DSBPAN_CENTER;
    LONG volume_ = DSBVOLUME_MAX;
    Voice voice_;
};

}  // namespace qv::dsound

#endif
