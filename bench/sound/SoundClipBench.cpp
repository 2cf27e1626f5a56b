// A clip of a 100 MB wave file should cost at most about twice reading the
// file's bytes once: one pass reads the file, one copies the samples into
// the buffer. Both runs see the file in the page cache.
#include "SoundClip.h"
#include "dsound_testing.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr DWORD kDataBytes = 100u << 20;

// A 16-bit stereo 44.1 kHz file of kDataBytes samples in a fresh temp dir,
// removed at exit.
class WaveFile {
public:
    WaveFile() {
        char pattern[] = "/tmp/sound-bench-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        dir_ = pattern;
        path_ = dir_ + "/large.wav";
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        if (!f) std::abort();
        auto dword = [&](DWORD v) {
            const unsigned char b[4] = {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
            std::fwrite(b, 1, 4, f);
        };
        auto word = [&](WORD v) {
            const unsigned char b[2] = {BYTE(v), BYTE(v >> 8)};
            std::fwrite(b, 1, 2, f);
        };
        std::fwrite("RIFF", 1, 4, f);
        dword(36 + kDataBytes);
        std::fwrite("WAVEfmt ", 1, 8, f);
        dword(16);
        word(WAVE_FORMAT_PCM);
        word(2);
        dword(44100);
        dword(44100 * 4);
        word(4);
        word(16);
        std::fwrite("data", 1, 4, f);
        dword(kDataBytes);
        std::vector<BYTE> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = BYTE(i * 31);
        for (DWORD written = 0; written < kDataBytes; written += DWORD(block.size()))
            std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
    }
    ~WaveFile() { std::filesystem::remove_all(dir_); }
    const char* path() const { return path_.c_str(); }

private:
    std::string dir_;
    std::string path_;
};

const WaveFile& File() {
    static const WaveFile file;
    return file;
}

void BM_ReadFileOnce(benchmark::State& state) {
    const char* path = File().path();
    for (auto _ : state) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        const off_t size = lseek(fd, 0, SEEK_END);
        lseek(fd, 0, SEEK_SET);
        auto* bytes = static_cast<char*>(std::malloc(std::size_t(size)));
        for (off_t got = 0; got < size;) {
            const ssize_t n = read(fd, bytes + got, std::size_t(size - got));
            if (n <= 0) break;
            got += n;
        }
        close(fd);
        benchmark::DoNotOptimize(bytes);
        std::free(bytes);
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(kDataBytes));
}
BENCHMARK(BM_ReadFileOnce)->Unit(benchmark::kMillisecond);

// A buffer as a sound card driver keeps it: fresh memory of the asked size,
// locked whole, written once by the program.
class PlainBuffer final : public IDirectSoundBuffer {
public:
    explicit PlainBuffer(DWORD size) : size_(size), bytes_(static_cast<BYTE*>(std::malloc(size))) {}
    ~PlainBuffer() override { std::free(bytes_); }
    ULONG AddRef() override { return 1; }
    ULONG Release() override {
        delete this;
        return 0;
    }
    HRESULT GetCurrentPosition(LPDWORD, LPDWORD) override { return DS_OK; }
    HRESULT GetFrequency(LPDWORD) override { return DS_OK; }
    HRESULT GetPan(LPLONG) override { return DS_OK; }
    HRESULT GetVolume(LPLONG) override { return DS_OK; }
    HRESULT GetStatus(LPDWORD status) override {
        *status = 0;
        return DS_OK;
    }
    HRESULT Lock(DWORD offset, DWORD bytes, LPVOID* p1, LPDWORD n1, LPVOID* p2, LPDWORD n2, DWORD) override {
        if (!bytes_ || offset != 0 || bytes > size_) return DSERR_INVALIDPARAM;
        *p1 = bytes_;
        *n1 = bytes;
        *p2 = nullptr;
        *n2 = 0;
        return DS_OK;
    }
    HRESULT Play(DWORD, DWORD, DWORD) override { return DS_OK; }
    HRESULT SetCurrentPosition(DWORD) override { return DS_OK; }
    HRESULT SetFrequency(DWORD) override { return DS_OK; }
    HRESULT SetPan(LONG) override { return DS_OK; }
    HRESULT SetVolume(LONG) override { return DS_OK; }
    HRESULT Stop() override { return DS_OK; }
    HRESULT Unlock(LPVOID, DWORD, LPVOID, DWORD) override { return DS_OK; }
    HRESULT Restore() override { return DS_OK; }

private:
    DWORD size_;
    BYTE* bytes_;
};

class PlainDevice final : public IDirectSound {
public:
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT CreateSoundBuffer(LPCDSBUFFERDESC d, LPDIRECTSOUNDBUFFER* out, LPUNKNOWN) override {
        if (!d->lpwfxFormat || d->dwBufferBytes < DSBSIZE_MIN) return DSERR_INVALIDPARAM;
        *out = new PlainBuffer(d->dwBufferBytes);
        return DS_OK;
    }
    HRESULT DuplicateSoundBuffer(LPDIRECTSOUNDBUFFER, LPDIRECTSOUNDBUFFER*) override { return DSERR_UNSUPPORTED; }
    HRESULT SetCooperativeLevel(HWND, DWORD) override { return DS_OK; }
};

void MakeClips(benchmark::State& state, LPDIRECTSOUND device) {
    const char* path = File().path();
    for (auto _ : state) {
        SoundClip* clip = SoundClipCreateFromFile(device, path, 1);
        const bool made = clip && clip->dataSize == kDataBytes;
        SoundClipDestroy(clip);
        if (!made) {
            state.SkipWithError("clip not made");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(kDataBytes));
}

// The sound layer's own cost: read, parse and one copy into the buffer.
void BM_ClipFromFile(benchmark::State& state) {
    PlainDevice device;
    MakeClips(state, &device);
}
BENCHMARK(BM_ClipFromFile)->Unit(benchmark::kMillisecond);

// The same on the real device (mixing into an output the bench never pulls),
// which adds what the device does with a new buffer's samples.
void BM_ClipFromFileRealDevice(benchmark::State& state) {
    LPDIRECTSOUND device = nullptr;
    qv::testing::PullOutput* output = nullptr;
    if (qv::testing::CreatePullDevice(48000, &device, &output) != DS_OK) {
        state.SkipWithError("no pull device");
        return;
    }
    MakeClips(state, device);
    device->Release();
}
BENCHMARK(BM_ClipFromFileRealDevice)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
