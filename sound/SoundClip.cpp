#include "SoundClip.h"

#include "SoundBuffer.h"
#include "WaveImage.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// No caller needs more than a handful of voices of one sound; the bound
// keeps the record's size sane whatever count is asked for.
constexpr int kMaxClipBuffers = 64;

// A sound file is its samples (at most one full buffer) plus a little
// room for the other chunks; anything larger is not read at all.
constexpr off_t kMaxFileImage = off_t(DSBSIZE_MAX) + (off_t(1) << 20);

// Bytes after the file's content, zeroed, so that a format read at the
// very end of the image still reads zeros.
constexpr std::size_t kImageSlack = 16;

// The record with room for count buffer places: they run past the declared
// one-element array.
SoundClip* AllocateClip(int count) {
    if (count < 1) count = 1;
    if (count > kMaxClipBuffers) count = kMaxClipBuffers;
    const std::size_t bytes = offsetof(SoundClip, buffers) + std::size_t(count) * sizeof(LPDIRECTSOUNDBUFFER);
    auto* clip = static_cast<SoundClip*>(LocalAlloc(LMEM_ZEROINIT, bytes));
    if (clip) clip->bufferCount = count;
    return clip;
}

// Puts a buffer in every place: place 0 (and any place whose duplicate the
// device refuses) gets a buffer of its own from makeOwn. False when one
// cannot be made; what was made stays in the clip for the destroy.
template <typename MakeOwn>
bool FillPlaces(SoundClip* clip, LPDIRECTSOUND device, MakeOwn makeOwn) {
    LPDIRECTSOUNDBUFFER* places = clip->buffers;
    for (int i = 0; i < clip->bufferCount; ++i) {
        if (i > 0) {
            LPDIRECTSOUNDBUFFER duplicate = nullptr;
            if (device->DuplicateSoundBuffer(places[0], &duplicate) == DS_OK && duplicate) {
                places[i] = duplicate;
                continue;
            }
        }
        places[i] = makeOwn();
        if (!places[i]) return false;
    }
    return true;
}

// A large file is read in steps, so that a read on a thread of its own can
// be given up between two of them.
constexpr std::size_t kReadStep = std::size_t(4) << 20;

bool Cancelled(const std::atomic<bool>* cancelled) {
    return cancelled && cancelled->load(std::memory_order_relaxed);
}

enum class FileRead { Ok, Refused, NoMemory, Cancelled };

// Reads the regular file at path whole, in one pass, into a malloc'd image
// of its length plus the zeroed slack. Anything else that can be opened (a
// directory, a FIFO, a device) is refused without waiting on it.
FileRead ReadFileImage(LPCSTR path, BYTE** image, DWORD* imageSize, const std::atomic<bool>* cancelled) {
    *image = nullptr;
    *imageSize = 0;
    if (!path || !*path) return FileRead::Refused;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return FileRead::Refused;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxFileImage) {
        close(fd);
        return FileRead::Refused;
    }
    const std::size_t length = std::size_t(info.st_size);
    auto* bytes = static_cast<BYTE*>(std::malloc(length + kImageSlack));
    if (!bytes) {
        close(fd);
        return FileRead::NoMemory;
    }
    // A file that shrinks while it is read leaves an image of what was there.
    std::size_t got = 0;
    while (got < length) {
        if (Cancelled(cancelled)) {
            close(fd);
            std::free(bytes);
            return FileRead::Cancelled;
        }
        const std::size_t want = length - got < kReadStep ? length - got : kReadStep;
        const ssize_t n = read(fd, bytes + got, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    close(fd);
    std::memset(bytes + got, 0, kImageSlack);
    *image = bytes;
    *imageSize = DWORD(got);
    return FileRead::Ok;
}

}  // namespace

SoundClip* SoundClipCreate(LPDIRECTSOUND device, LPCSTR name, int count) {
    SoundClip* clip = AllocateClip(count);
    if (!clip) return nullptr;
    DWORD imageSize = 0;
    const BYTE* image = WaveResourceLock(nullptr, name, &imageSize);
    if (!image) return clip;  // no such recording: an empty clip, which plays nothing
    WaveImageParse(image, imageSize, &clip->format, &clip->data, &clip->dataSize);
    if (!FillPlaces(clip, device, [&] { return SoundBufferFromResource(device, name); })) {
        SoundClipDestroy(clip);
        return nullptr;
    }
    return clip;
}

SoundClip* SoundClipCreateFromFile(LPDIRECTSOUND device, LPCSTR path, int count) {
    return SoundClipCreateFromFile(device, path, count, nullptr);
}

SoundClip* SoundClipCreateFromFile(LPDIRECTSOUND device, LPCSTR path, int count, const std::atomic<bool>* cancelled) {
    SoundClip* clip = AllocateClip(count);
    if (!clip) return nullptr;
    BYTE* image = nullptr;
    DWORD imageSize = 0;
    switch (ReadFileImage(path, &image, &imageSize, cancelled)) {
    case FileRead::Refused:
    case FileRead::Cancelled:
        LocalFree(clip);
        return nullptr;
    case FileRead::NoMemory:
        return clip;
    case FileRead::Ok:
        break;
    }
    clip->fileImage = image;
    WaveImageParse(image, imageSize, &clip->format, &clip->data, &clip->dataSize);
    if (!FillPlaces(clip, device, [&] { return SoundBufferFromImage(device, image, imageSize, cancelled); })) {
        SoundClipDestroy(clip);
        return nullptr;
    }
    return clip;
}

void SoundClipDestroy(SoundClip* clip) {
    if (!clip) return;
    LPDIRECTSOUNDBUFFER* places = clip->buffers;
    for (int i = 0; i < clip->bufferCount; ++i) {
        if (places[i]) {
            places[i]->Release();
            places[i] = nullptr;
        }
    }
    std::free(clip->fileImage);
    clip->fileImage = nullptr;
    LocalFree(clip);
}

LPDIRECTSOUNDBUFFER SoundClipGetFreeBuffer(SoundClip* clip) {
    if (!clip) return nullptr;
    LPDIRECTSOUNDBUFFER* places = clip->buffers;
    LPDIRECTSOUNDBUFFER buffer = places[clip->currentBuffer];
    if (!buffer) return nullptr;

    DWORD status = 0;
    if (buffer->GetStatus(&status) != DS_OK) status = 0;

    if (status & DSBSTATUS_PLAYING) {
        if (clip->bufferCount < 2) return nullptr;  // the only buffer is busy; its sound goes on
        clip->currentBuffer = (clip->currentBuffer + 1) % clip->bufferCount;
        buffer = places[clip->currentBuffer];
        // A failed query leaves the next buffer as it is: not cut off, not restored.
        if (buffer->GetStatus(&status) != DS_OK) status = 0;
        if (status & DSBSTATUS_PLAYING) {
            buffer->Stop();
            buffer->SetCurrentPosition(0);
        }
    }

    if (status & DSBSTATUS_BUFFERLOST) {
        if (buffer->Restore() != DS_OK) return nullptr;
        if (!SoundBufferFill(buffer, clip->data, clip->dataSize)) return nullptr;
    }
    return buffer;
}

void SoundClipPlay(SoundClip* clip, DWORD flags, LONG pan) {
    if (!clip) return;
    if ((flags & DSBPLAY_LOOPING) && clip->bufferCount != 1) return;  // only a clip of one buffer can loop
    LPDIRECTSOUNDBUFFER buffer = SoundClipGetFreeBuffer(clip);
    if (!buffer) return;
    buffer->SetPan(pan);
    buffer->Play(0, 0, flags);
}

bool SoundClipStop(SoundClip* clip) {
    if (!clip) return false;
    LPDIRECTSOUNDBUFFER* places = clip->buffers;
    for (int i = 0; i < clip->bufferCount; ++i) {
        if (places[i]) {
            places[i]->Stop();
            places[i]->SetCurrentPosition(0);
        }
    }
    return true;
}
