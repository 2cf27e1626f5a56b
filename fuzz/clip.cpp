// A wave image all the way to sound: a buffer made from it in memory and a
// clip made from it as a file, both played and rendered, lost with the
// output and restored. A buffer holds exactly the "data" chunk's bytes (as
// far as the image holds them), before the loss and after the refill; every
// rendered sample is finite and within full scale; the two paths agree.
#include "SoundBuffer.h"
#include "SoundClip.h"
#include "WaveImage.h"
#include "fuzz_check.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

struct Device {
    Device() {
        QV_CHECK(qv::testing::CreatePullDevice(48000, &device, &output) == DS_OK && device && output);
        qv::testing::SetReopenInterval(device, std::chrono::milliseconds(0));
        char pattern[] = "/tmp/qv_fuzz_clip.XXXXXX";
        QV_CHECK(mkdtemp(pattern));
        dir = pattern;
        path = dir + "/image.wav";
    }
    ~Device() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    LPDIRECTSOUND device = nullptr;
    qv::testing::PullOutput* output = nullptr;
    std::string dir, path;
};

Device& Shared() {
    static Device device;
    return device;
}

// The buffer's bytes are exactly size bytes equal to data (null: all zero).
void CheckHolds(LPDIRECTSOUNDBUFFER buffer, const BYTE* data, DWORD size) {
    void *first = nullptr, *second = nullptr;
    DWORD firstBytes = 0, secondBytes = 0;
    QV_CHECK(buffer->Lock(0, 0, &first, &firstBytes, &second, &secondBytes, DSBLOCK_ENTIREBUFFER) == DS_OK);
    QV_CHECK(first && firstBytes == size && !second && secondBytes == 0);
    const BYTE* bytes = static_cast<const BYTE*>(first);
    if (data) {
        QV_CHECK(std::memcmp(bytes, data, size) == 0);
    } else {
        for (DWORD i = 0; i < size; ++i) QV_CHECK(bytes[i] == 0);
    }
    QV_CHECK(buffer->Unlock(first, firstBytes, second, secondBytes) == DS_OK);
}

void LoseOutput(Device& d, LPDIRECTSOUNDBUFFER buffer) {
    d.output->SetAvailable(false);
    DWORD status = 0;
    QV_CHECK(buffer->GetStatus(&status) == DS_OK && (status & DSBSTATUS_BUFFERLOST) && !(status & DSBSTATUS_PLAYING));
    void* region = reinterpret_cast<void*>(1);
    DWORD length = 1;
    QV_CHECK(buffer->Lock(0, 4, &region, &length, nullptr, nullptr, 0) == DSERR_BUFFERLOST);
    QV_CHECK(region == nullptr && length == 0);
    QV_CHECK(buffer->Play(0, 0, 0) == DSERR_BUFFERLOST);
    d.output->SetAvailable(true);
}

// The image in memory: a buffer of its samples, played, lost, restored and
// refilled. True when a buffer was made.
bool FromMemory(Device& d, const BYTE* image, DWORD size, LONG pan, const WAVEFORMATEX* format, const BYTE* data,
                DWORD dataSize) {
    LPDIRECTSOUNDBUFFER buffer = SoundBufferFromImage(d.device, image, size);
    if (!buffer) return false;
    QV_CHECK(format && data && dataSize > 0);
    CheckHolds(buffer, data, dataSize);
    QV_CHECK(buffer->SetPan(pan) == DS_OK);
    QV_CHECK(buffer->Play(0, 0, DSBPLAY_LOOPING) == DS_OK);
    fuzz::RenderChecked(d.output, 1024);

    LoseOutput(d, buffer);
    QV_CHECK(buffer->Restore() == DS_OK);
    CheckHolds(buffer, nullptr, dataSize);  // its memory went with the output
    QV_CHECK(SoundBufferFill(buffer, data, dataSize) == 1);
    CheckHolds(buffer, data, dataSize);
    QV_CHECK(buffer->Play(0, 0, 0) == DS_OK);
    fuzz::RenderChecked(d.output, 1024);
    QV_CHECK(buffer->Release() == 0);
    return true;
}

// The image as a file: a clip of count buffers, played, lost, and played
// again (the pick restores and refills). True when a clip was made.
bool FromFile(Device& d, const BYTE* image, DWORD size, int count, LONG pan, std::ptrdiff_t dataAt, DWORD dataSize) {
    FILE* file = std::fopen(d.path.c_str(), "wb");
    QV_CHECK(file);
    QV_CHECK(std::fwrite(image, 1, size, file) == size);
    std::fclose(file);
    SoundClip* clip = SoundClipCreateFromFile(d.device, d.path.c_str(), count);
    if (!clip) return false;
    QV_CHECK(clip->bufferCount == count && clip->fileImage);
    for (int i = 0; i < count; ++i) QV_CHECK(clip->buffers[i]);
    QV_CHECK(clip->format && clip->data && clip->dataSize > 0);
    QV_CHECK(fuzz::Inside(clip->data, clip->dataSize, clip->fileImage, size));
    QV_CHECK(fuzz::Inside(clip->format, sizeof(WAVEFORMAT), clip->fileImage, size));
    QV_CHECK(clip->data - clip->fileImage == dataAt && clip->dataSize == dataSize);
    for (int i = 0; i < count; ++i) CheckHolds(clip->buffers[i], clip->data, clip->dataSize);

    SoundClipPlay(clip, count == 1 ? DSBPLAY_LOOPING : 0, pan);
    fuzz::RenderChecked(d.output, 1024);
    LoseOutput(d, clip->buffers[clip->currentBuffer]);
    SoundClipPlay(clip, 0, pan);
    LPDIRECTSOUNDBUFFER played = clip->buffers[clip->currentBuffer];
    DWORD status = 0;
    QV_CHECK(played->GetStatus(&status) == DS_OK && !(status & DSBSTATUS_BUFFERLOST));
    CheckHolds(played, clip->data, clip->dataSize);
    fuzz::RenderChecked(d.output, 1024);
    QV_CHECK(SoundClipStop(clip));
    SoundClipDestroy(clip);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length) {
    if (length > (1u << 24)) return 0;
    Device& d = Shared();
    const DWORD size = static_cast<DWORD>(length);
    const WAVEFORMATEX* format = nullptr;
    const BYTE* data = nullptr;
    DWORD dataSize = 0;
    WaveImageParse(bytes, size, &format, &data, &dataSize);
    // The input's length picks a pan and a number of buffers, so that both
    // vary over the corpus without taking bytes from the image.
    const LONG pan = static_cast<LONG>(length * 2749 % 20001) - 10000;
    const int count = 1 + static_cast<int>(length % 3);
    const bool made = FromMemory(d, bytes, size, pan, format, data, dataSize);
    // The same image through the file: a clip exactly when there was a buffer.
    QV_CHECK(FromFile(d, bytes, size, count, pan, data ? data - bytes : -1, dataSize) == made);
    return 0;
}
