#include "api/mixer_buffer.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace qv::dsound {
namespace {

// The description's first five fields: all that is read of it.
constexpr DWORD kShortDescriptionSize = 20;
constexpr DWORD kMinFrequency = 100;
constexpr DWORD kMaxFrequency = kMaxSourceRate;  // what the mixer is sized for

// Hundredths of a decibel to a gain; the bottom of the scale is silence.
float Attenuation(LONG hundredthsDb) {
    if (hundredthsDb <= DSBVOLUME_MIN) return 0.0f;
    return static_cast<float>(std::pow(10.0, hundredthsDb / 2000.0));
}

}  // namespace

HRESULT MixerBuffer::Create(const std::shared_ptr<DeviceCore>& core, const DSBUFFERDESC& description,
                            LPDIRECTSOUNDBUFFER* buffer) {
    if (description.dwSize < kShortDescriptionSize) return DSERR_INVALIDPARAM;
    if (description.dwFlags & DSBCAPS_PRIMARYBUFFER) return DSERR_INVALIDPARAM;
    if (!description.lpwfxFormat) return DSERR_INVALIDPARAM;
    if (description.dwBufferBytes < DSBSIZE_MIN || description.dwBufferBytes > DSBSIZE_MAX) return DSERR_INVALIDPARAM;
    SampleFormat format;
    if (SampleFormatFromWave(*description.lpwfxFormat, &format) != DS_OK) return DSERR_BADFORMAT;

    core->EnsureOutput();
    core->mixer().PrepareRate(format.rate);
    std::shared_ptr<SoundData> data;
    try {
        data = std::make_shared<SoundData>();
        data->format = format;
        if (!data->bytes.Allocate(description.dwBufferBytes)) return DSERR_OUTOFMEMORY;
        // A trailing partial frame is kept in the bytes but never played.
        data->frames = description.dwBufferBytes / format.blockAlign;
    } catch (const std::bad_alloc&) {
        return DSERR_OUTOFMEMORY;
    }
    auto* created = new (std::nothrow) MixerBuffer(core, std::move(data), description.dwFlags);
    if (!created) return DSERR_OUTOFMEMORY;
    *buffer = created;
    return DS_OK;
}

MixerBuffer::MixerBuffer(std::shared_ptr<DeviceCore> core, std::shared_ptr<SoundData> data, DWORD flags)
    : core_(std::move(core)), data_(std::move(data)), flags_(flags), voice_(data_.get()) {
    Mixer::Retired retired;  // bytes of buffers released earlier go after the lock
    std::lock_guard lock(core_->mixer().mutex());
    // A buffer made while the output is down has no memory yet, except on a
    // watched device: there it can be filled and set looping for the
    // output's return.
    if (!core_->Watched() && !core_->OutputUp()) core_->mixer().LoseLocked(voice_);
    core_->mixer().AttachLocked(&voice_, &retired);
}

MixerBuffer::~MixerBuffer() {
    Mixer::Retired retired;  // the bytes the mixer lets go of go after the lock
    bool heard;
    {
        std::lock_guard lock(core_->mixer().mutex());
        heard = voice_.Playing();
        core_->mixer().DropResumeLocked(voice_);
        // A sound still playing fades out where it is heard to stop, from
        // bytes the mixer keeps for that.
        core_->mixer().DetachLocked(&voice_, data_, &retired);
    }
    if (heard) core_->Changed();
}

HRESULT MixerBuffer::Duplicate(LPDIRECTSOUNDBUFFER* duplicate) {
    auto* copy = new (std::nothrow) MixerBuffer(core_, data_, flags_);
    if (!copy) return DSERR_OUTOFMEMORY;
    {
        std::lock_guard lock(core_->mixer().mutex());
        copy->pan_ = pan_;
        copy->volume_ = volume_;
        core_->mixer().SetFrequencyLocked(copy->voice_, voice_.Frequency());
        if (voice_.Lost()) core_->mixer().LoseLocked(copy->voice_);
        copy->SetGainsLocked();
    }
    *duplicate = copy;
    return DS_OK;
}

ULONG MixerBuffer::AddRef() {
    return ++references_;
}

ULONG MixerBuffer::Release() {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
}

void MixerBuffer::SetGainsLocked() {
    // The far side of the pan is attenuated; the near side stays at 0 dB.
    const float volume = Attenuation(volume_);
    core_->mixer().SetGainsLocked(voice_, volume * (pan_ > 0 ? Attenuation(-pan_) : 1.0f),
                                  volume * (pan_ < 0 ? Attenuation(pan_) : 1.0f));
}

HRESULT MixerBuffer::GetCurrentPosition(LPDWORD playCursor, LPDWORD writeCursor) {
    if (!playCursor && !writeCursor) return DSERR_INVALIDPARAM;
    DWORD at;
    {
        std::lock_guard lock(core_->mixer().mutex());
        at = static_cast<DWORD>(voice_.Position() >> kPositionBits) * data_->format.blockAlign;
    }
    if (playCursor) *playCursor = at;
    if (writeCursor) *writeCursor = at;
    return DS_OK;
}

HRESULT MixerBuffer::GetFrequency(LPDWORD frequency) {
    if (!frequency) return DSERR_INVALIDPARAM;
    if (!(flags_ & DSBCAPS_CTRLFREQUENCY)) return DSERR_CONTROLUNAVAIL;
    std::lock_guard lock(core_->mixer().mutex());
    *frequency = voice_.Frequency();
    return DS_OK;
}

HRESULT MixerBuffer::GetPan(LPLONG pan) {
    if (!pan) return DSERR_INVALIDPARAM;
    if (!(flags_ & DSBCAPS_CTRLPAN)) return DSERR_CONTROLUNAVAIL;
    std::lock_guard lock(core_->mixer().mutex());
    *pan = pan_;
    return DS_OK;
}

HRESULT MixerBuffer::GetVolume(LPLONG volume) {
    if (!volume) return DSERR_INVALIDPARAM;
    if (!(flags_ & DSBCAPS_CTRLVOLUME)) return DSERR_CONTROLUNAVAIL;
    std::lock_guard lock(core_->mixer().mutex());
    *volume = volume_;
    return DS_OK;
}

HRESULT MixerBuffer::GetStatus(LPDWORD status) {
    if (!status) return DSERR_INVALIDPARAM;
    core_->PollOutput();
    std::lock_guard lock(core_->mixer().mutex());
    DWORD bits = 0;
    if (voice_.Playing()) bits |= DSBSTATUS_PLAYING | (voice_.Looping() ? DSBSTATUS_LOOPING : 0);
    if (voice_.Lost()) bits |= DSBSTATUS_BUFFERLOST;
    *status = bits;
    return DS_OK;
}

HRESULT MixerBuffer::Lock(DWORD offset, DWORD bytes, LPVOID* audioPtr1, LPDWORD audioBytes1, LPVOID* audioPtr2,
                          LPDWORD audioBytes2, DWORD flags) {
    if (!audioPtr1 || !audioBytes1) return DSERR_INVALIDPARAM;
    *audioPtr1 = nullptr;
    *audioBytes1 = 0;
    if (audioPtr2) *audioPtr2 = nullptr;
    if (audioBytes2) *audioBytes2 = 0;
    core_->PollOutput();
    const DWORD size = static_cast<DWORD>(data_->bytes.size());
    BYTE* base = data_->bytes.data();
    std::lock_guard lock(core_->mixer().mutex());
    if (voice_.Lost()) return DSERR_BUFFERLOST;
    if (flags & DSBLOCK_FROMWRITECURSOR) {
        offset = static_cast<DWORD>(voice_.Position() >> kPositionBits) * data_->format.blockAlign;
    }
    if (flags & DSBLOCK_ENTIREBUFFER) bytes = size;
    if (offset >= size || bytes == 0 || bytes > size) return DSERR_INVALIDPARAM;
    // A range past the end wraps to the start as a second region.
    const DWORD first = std::min(bytes, size - offset);
    const DWORD second = bytes - first;
    if (second != 0 && (!audioPtr2 || !audioBytes2)) return DSERR_INVALIDPARAM;
    if (data_->openLockCount == kMaxOpenLocks) return DSERR_INVALIDCALL;
    // From here until its Unlock the mixer stays off these frames.
    OpenLock& open = data_->openLocks[static_cast<std::size_t>(data_->openLockCount++)];
    open.offset = offset;
    open.regions[0] = FramesOf(offset, offset + first);
    open.regions[1] = FramesOf(0, second);
    open.bytes[0] = first;
    open.bytes[1] = second;
    open.lost = false;
    *audioPtr1 = base + offset;
    *audioBytes1 = first;
    if (second != 0) {
        *audioPtr2 = base;
        *audioBytes2 = second;
    }
    return DS_OK;
}

// The frames that bytes [begin, end) touch, a partial frame included.
FrameRange MixerBuffer::FramesOf(std::size_t begin, std::size_t end) const {
    const std::size_t block = data_->format.blockAlign;
    const std::size_t last = std::min<std::size_t>(data_->frames, (end + block - 1) / block);
    const std::size_t firstFrame = std::min(begin / block, last);
    return {static_cast<std::uint32_t>(firstFrame), static_cast<std::uint32_t>(last)};
}

bool MixerBuffer::InBytes(const void* at, DWORD length) const {
    const BYTE* begin = data_->bytes.data();
    const BYTE* end = begin + data_->bytes.size();
    const BYTE* p = static_cast<const BYTE*>(at);
    return p >= begin && p <= end && length <= static_cast<std::size_t>(end - p);
}

// What was written sounds from the next block the mixer renders. An Unlock
// that matches no open lock has nothing to release.
HRESULT MixerBuffer::Unlock(LPVOID audioPtr1, DWORD audioBytes1, LPVOID audioPtr2, DWORD audioBytes2) {
    if (!audioPtr1 || !InBytes(audioPtr1, audioBytes1)) return DSERR_INVALIDPARAM;
    if (audioBytes2 != 0 && (!audioPtr2 || !InBytes(audioPtr2, audioBytes2))) return DSERR_INVALIDPARAM;
    const std::size_t offset = static_cast<std::size_t>(static_cast<const BYTE*>(audioPtr1) - data_->bytes.data());
    OpenLock lost;
    {
        std::lock_guard lock(core_->mixer().mutex());
        const int at = FindOpenLockLocked(offset);
        if (at < 0) return DS_OK;
        OpenLock& open = data_->openLocks[static_cast<std::size_t>(at)];
        if (!open.lost) {
            CloseOpenLockLocked(at);
            return DS_OK;
        }
        lost = open;
    }
    // What was written into a lock that outlived a loss went with it. Zeroed
    // with the lock still open, so outside the mixer's lock: the mixer stays
    // off these bytes until the lock is closed, and the render does not wait
    // for the zeroing.
    data_->bytes.Zero(lost.offset, lost.offset + lost.bytes[0]);
    data_->bytes.Zero(0, lost.bytes[1]);
    std::lock_guard lock(core_->mixer().mutex());
    const int at = FindOpenLockLocked(offset);
    if (at >= 0) CloseOpenLockLocked(at);
    return DS_OK;
}

int MixerBuffer::FindOpenLockLocked(std::size_t offset) const {
    for (int i = 0; i < data_->openLockCount; ++i) {
        if (data_->openLocks[static_cast<std::size_t>(i)].offset == offset) return i;
    }
    return -1;
}

void MixerBuffer::CloseOpenLockLocked(int at) {
    data_->openLocks[static_cast<std::size_t>(at)] = data_->openLocks[static_cast<std::size_t>(--data_->openLockCount)];
}

HRESULT MixerBuffer::Play(DWORD reserved1, DWORD priority, DWORD flags) {
    if (reserved1 != 0 || priority != 0) return DSERR_INVALIDPARAM;
    core_->EnsureOutput();
    std::unique_lock lock(core_->mixer().mutex());
    if (voice_.Lost()) return DSERR_BUFFERLOST;
    const bool looping = (flags & DSBPLAY_LOOPING) != 0;
    // A loop waits for the output to come back; a one-shot would sound late.
    if (!looping && core_->Watched() && !core_->OutputUp()) {
        core_->mixer().CutOffLocked(voice_);
        return DSERR_BUFFERLOST;
    }
    if (!core_->mixer().PlayLocked(voice_, looping)) return DS_OK;
    lock.unlock();
    core_->Changed();  // it sounds from the earliest frame the output can still change
    return DS_OK;
}

HRESULT MixerBuffer::SetCurrentPosition(DWORD newPosition) {
    if (newPosition >= data_->bytes.size()) return DSERR_INVALIDPARAM;
    bool heard;
    {
        std::lock_guard lock(core_->mixer().mutex());
        core_->mixer().SetPositionLocked(voice_, static_cast<std::uint64_t>(newPosition / data_->format.blockAlign)
                                                     << kPositionBits);
        heard = voice_.Playing();
    }
    if (heard) core_->Changed();
    return DS_OK;
}

HRESULT MixerBuffer::SetFrequency(DWORD frequency) {
    if (!(flags_ & DSBCAPS_CTRLFREQUENCY)) return DSERR_CONTROLUNAVAIL;
    if (frequency == 0) frequency = data_->format.rate;  // back to the original rate
    if (frequency < kMinFrequency || frequency > kMaxFrequency) return DSERR_INVALIDPARAM;
    std::lock_guard lock(core_->mixer().mutex());
    core_->mixer().SetFrequencyLocked(voice_, frequency);
    return DS_OK;
}

HRESULT MixerBuffer::SetPan(LONG pan) {
    if (!(flags_ & DSBCAPS_CTRLPAN)) return DSERR_CONTROLUNAVAIL;
    if (pan < DSBPAN_LEFT || pan > DSBPAN_RIGHT) return DSERR_INVALIDPARAM;
    std::lock_guard lock(core_->mixer().mutex());
    pan_ = pan;
    SetGainsLocked();
    return DS_OK;
}

HRESULT MixerBuffer::SetVolume(LONG volume) {
    if (!(flags_ & DSBCAPS_CTRLVOLUME)) return DSERR_CONTROLUNAVAIL;
    if (volume < DSBVOLUME_MIN || volume > DSBVOLUME_MAX) return DSERR_INVALIDPARAM;
    std::lock_guard lock(core_->mixer().mutex());
    volume_ = volume;
    SetGainsLocked();
    return DS_OK;
}

HRESULT MixerBuffer::Stop() {
    bool heard;
    {
        std::lock_guard lock(core_->mixer().mutex());
        core_->mixer().DropResumeLocked(voice_);  // a stop during an outage holds after it
        // The position stays where it stopped.
        heard = core_->mixer().StopLocked(voice_);
    }
    if (heard) core_->Changed();  // and it stops at the earliest frame the output can still change
    return DS_OK;
}

HRESULT MixerBuffer::Restore() {
    if (!core_->EnsureOutput()) return DSERR_BUFFERLOST;
    std::lock_guard lock(core_->mixer().mutex());
    // Lost again since the line above: that loss has seen this voice, or will.
    if (!core_->OutputUp()) return DSERR_BUFFERLOST;
    core_->mixer().RegainLocked(voice_);  // its contents stay zero until refilled
    return DS_OK;
}

}  // namespace qv::dsound
