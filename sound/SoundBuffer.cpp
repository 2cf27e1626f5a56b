#include "SoundBuffer.h"

#include "WaveImage.h"

#include <cstring>

const BYTE* WaveResourceLock(HMODULE module, LPCSTR name, DWORD* size) {
    if (size) *size = 0;
    if (!name) return nullptr;
    HRSRC found = FindResourceA(module, name, "WAV");
    if (!found) return nullptr;
    HGLOBAL loaded = LoadResource(module, found);
    if (!loaded) return nullptr;
    const BYTE* bytes = static_cast<const BYTE*>(LockResource(loaded));
    if (bytes && size) *size = SizeofResource(module, found);
    return bytes;
}

namespace {

// A large sound is copied in steps, so that a copy on a thread of its own
// can be given up between two of them.
constexpr DWORD kFillStep = DWORD(4) << 20;

bool Cancelled(const std::atomic<bool>* cancelled) {
    return cancelled && cancelled->load(std::memory_order_relaxed);
}

// Copies count bytes in steps; false when cancelled part way.
bool CopyInSteps(BYTE* to, const BYTE* from, DWORD count, const std::atomic<bool>* cancelled) {
    for (DWORD done = 0; done < count;) {
        if (Cancelled(cancelled)) return false;
        const DWORD step = count - done < kFillStep ? count - done : kFillStep;
        std::memcpy(to + done, from + done, step);
        done += step;
    }
    return true;
}

int FillUnless(LPDIRECTSOUNDBUFFER buffer, const BYTE* data, DWORD size, const std::atomic<bool>* cancelled) {
    if (!buffer || !data || size == 0) return 0;
    LPVOID first = nullptr;
    LPVOID second = nullptr;
    DWORD firstBytes = 0;
    DWORD secondBytes = 0;
    if (buffer->Lock(0, size, &first, &firstBytes, &second, &secondBytes, 0) != DS_OK) return 0;
    // The regions are copied as the lock reports them, but never from past
    // the end of the data.
    const DWORD firstCopy = firstBytes < size ? firstBytes : size;
    const DWORD rest = size - firstCopy;
    const DWORD secondCopy = secondBytes < rest ? secondBytes : rest;
    bool copied = true;
    if (first && firstCopy) copied = CopyInSteps(static_cast<BYTE*>(first), data, firstCopy, cancelled);
    if (copied && second && secondCopy)
        copied = CopyInSteps(static_cast<BYTE*>(second), data + firstCopy, secondCopy, cancelled);
    buffer->Unlock(first, firstBytes, second, secondBytes);
    return copied ? 1 : 0;
}

}  // namespace

int SoundBufferFill(LPDIRECTSOUNDBUFFER buffer, const BYTE* data, DWORD size) {
    return FillUnless(buffer, data, size, nullptr);
}

LPDIRECTSOUNDBUFFER SoundBufferFromImage(LPDIRECTSOUND device, const BYTE* image, DWORD imageSize) {
    return SoundBufferFromImage(device, image, imageSize, nullptr);
}

LPDIRECTSOUNDBUFFER SoundBufferFromImage(LPDIRECTSOUND device, const BYTE* image, DWORD imageSize,
                                         const std::atomic<bool>* cancelled) {
    if (!device || !image || Cancelled(cancelled)) return nullptr;
    DSBUFFERDESC description{};
    const BYTE* data = nullptr;
    WaveImageParse(image, imageSize, &description.lpwfxFormat, &data, &description.dwBufferBytes);
    // The device reads a whole format record. A shorter "fmt " body at the
    // very end of the image goes to it as a zero-padded copy, so that no read
    // leaves the image.
    WAVEFORMATEX padded{};
    if (description.lpwfxFormat) {
        const auto* format = reinterpret_cast<const BYTE*>(description.lpwfxFormat);
        const std::size_t room = std::size_t(image + imageSize - format);
        if (room < sizeof padded) {
            std::memcpy(&padded, format, room);
            description.lpwfxFormat = &padded;
        }
    }
    description.dwSize = 20;
    description.dwFlags = DSBCAPS_STATIC | DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME;

    LPDIRECTSOUNDBUFFER buffer = nullptr;
    if (device->CreateSoundBuffer(&description, &buffer, nullptr) != DS_OK || !buffer) return nullptr;
    if (!FillUnless(buffer, data, description.dwBufferBytes, cancelled)) {
        buffer->Release();
        return nullptr;
    }
    return buffer;
}

LPDIRECTSOUNDBUFFER SoundBufferFromResource(LPDIRECTSOUND device, LPCSTR name) {
    DWORD size = 0;
    const BYTE* image = WaveResourceLock(nullptr, name, &size);
    return SoundBufferFromImage(device, image, size);
}
