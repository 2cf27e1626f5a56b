// The device: opening the real output, the cooperative level, the test
// factory, and what the real output writes.
#include "dsound_test_support.h"
#include "win32_handles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace dsound_test;

namespace {

// Opens devices through DirectSoundCreate and checks what it returns, which windows and levels the
// device accepts, and what reaches the output. SDL_AUDIODRIVER selects the way out: dummy for
// opening alone, disk for samples that a test can read back, and a made-up name for failure.
// PlayToDisk turns bytes into recorded frames, and ExpectOnlyOn judges them by channel. The
// environment, the factory and the window registrations outlast a single test, so the scopes here
// undo their settings when they end.
struct DriverScope {
    explicit DriverScope(const char* driver) { setenv("SDL_AUDIODRIVER", driver, 1); }
    ~DriverScope() { unsetenv("SDL_AUDIODRIVER"); }
};

// The destructor also runs when an ASSERT leaves the test early, so a scripted factory cannot
// answer the next test's DirectSoundCreate. A null factory brings the real device back.
struct FactoryScope {
    explicit FactoryScope(qv::testing::DirectSoundFactory factory) {
        qv::testing::SetDirectSoundFactory(std::move(factory));
    }
    ~FactoryScope() { qv::testing::SetDirectSoundFactory(nullptr); }
};

HWND FakeWindow(std::uintptr_t value) {
    return reinterpret_cast<HWND>(value);
}

}  // namespace

TEST(DirectSoundCreate, OpensTheRealOutputAndRefusesWhenThereIsNone) {
    {
        DriverScope driver("dummy");
        LPDIRECTSOUND device = nullptr;
        ASSERT_EQ(DirectSoundCreate(nullptr, &device, nullptr), DS_OK);
        ASSERT_NE(device, nullptr);
        device->Release();
    }
    {
        DriverScope driver("no-such-driver");
        LPDIRECTSOUND device = reinterpret_cast<LPDIRECTSOUND>(1);
        EXPECT_EQ(DirectSoundCreate(nullptr, &device, nullptr), DSERR_NODRIVER);
        EXPECT_EQ(device, nullptr);
    }
}

TEST(DirectSoundCreate, RefusesBadArguments) {
    GUID someDevice{1, 2, 3, {4}};
    LPDIRECTSOUND device = nullptr;
    int outer = 0;
    EXPECT_EQ(DirectSoundCreate(nullptr, nullptr, nullptr), DSERR_INVALIDPARAM);
    EXPECT_EQ(DirectSoundCreate(nullptr, &device, reinterpret_cast<LPUNKNOWN>(&outer)), DSERR_NOAGGREGATION);
    EXPECT_EQ(DirectSoundCreate(&someDevice, &device, nullptr), DSERR_NODRIVER);
    EXPECT_EQ(device, nullptr);
}

TEST(SetCooperativeLevel, AcceptsOnlyLiveWindowsAndKnownLevels) {
    PullDevice pull;
    const HWND window = FakeWindow(0x5150);
    const HWND closed = FakeWindow(0x5160);
    win32::RegisterWindowHandle(window);
    win32::RegisterWindowHandle(closed);
    // closed was live once and is not now, which is a different case from 0x5170 below, a handle
    // never registered here.
    win32::UnregisterWindowHandle(closed);
    struct Case {
        HWND window;
        DWORD level;
        HRESULT expected;
    } cases[] = {
        {window, DSSCL_NORMAL, DS_OK},
        {window, DSSCL_PRIORITY, DS_OK},
        {window, DSSCL_EXCLUSIVE, DS_OK},
        {window, DSSCL_WRITEPRIMARY, DS_OK},
        {window, 0, DSERR_INVALIDPARAM},
        {window, 5, DSERR_INVALIDPARAM},
        {nullptr, DSSCL_EXCLUSIVE, DSERR_INVALIDPARAM},
        {closed, DSSCL_EXCLUSIVE, DSERR_INVALIDPARAM},
        {FakeWindow(0x5170), DSSCL_EXCLUSIVE, DSERR_INVALIDPARAM},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pull.device->SetCooperativeLevel(c.window, c.level), c.expected)
            << "window " << c.window << " level " << c.level;
    }
    win32::UnregisterWindowHandle(window);
}

namespace {
// A device that answers the cooperative level with a scripted code.
class ScriptedDevice final : public IDirectSound {
public:
    explicit ScriptedDevice(HRESULT level) : level_(level) {}
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        // The count is copied to left first, because after delete this the member can no longer be
        // read.
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT CreateSoundBuffer(LPCDSBUFFERDESC, LPDIRECTSOUNDBUFFER*, LPUNKNOWN) override { return DSERR_GENERIC; }
    HRESULT DuplicateSoundBuffer(LPDIRECTSOUNDBUFFER, LPDIRECTSOUNDBUFFER*) override { return DSERR_GENERIC; }
    HRESULT SetCooperativeLevel(HWND, DWORD) override { return level_; }

private:
    HRESULT level_;
    ULONG references_ = 1;
};
}  // namespace

TEST(DirectSoundFactory, ScriptsTheCreateAndTheDeviceUntilReset) {
    {
        FactoryScope scope([](LPDIRECTSOUND*) { return DSERR_ALLOCATED; });
        LPDIRECTSOUND device = nullptr;
        EXPECT_EQ(DirectSoundCreate(nullptr, &device, nullptr), DSERR_ALLOCATED);
    }
    {
        FactoryScope scope([](LPDIRECTSOUND* out) {
            *out = new ScriptedDevice(DSERR_UNINITIALIZED);
            return DS_OK;
        });
        LPDIRECTSOUND device = nullptr;
        ASSERT_EQ(DirectSoundCreate(nullptr, &device, nullptr), DS_OK);
        // The real device refuses a null window with DSERR_INVALIDPARAM, so this code shows that
        // the scripted one answered.
        EXPECT_EQ(device->SetCooperativeLevel(nullptr, DSSCL_EXCLUSIVE), DSERR_UNINITIALIZED);
        device->Release();
    }
    // Reset: the real device again.
    DriverScope driver("no-such-driver");
    // With no such driver the real creation fails; the factory from the block above, if still set,
    // would answer DS_OK instead.
    LPDIRECTSOUND device = nullptr;
    EXPECT_EQ(DirectSoundCreate(nullptr, &device, nullptr), DSERR_NODRIVER);
}

namespace {

// Plays buffer through the disk driver and returns the interleaved stereo
// frames written, once at least seconds of them are there.
std::vector<float> PlayToDisk(const WAVEFORMATEX& format, const std::vector<BYTE>& bytes, LONG pan, double seconds) {
    const std::string path = ::testing::TempDir() + "dsound_disk_" + std::to_string(getpid()) + ".raw";
    // A file left from an earlier run could satisfy the size check below before anything has
    // played.
    std::remove(path.c_str());
    DriverScope driver("disk");
    setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "1", 1);

    LPDIRECTSOUND device = nullptr;
    EXPECT_EQ(DirectSoundCreate(nullptr, &device, nullptr), DS_OK);
    if (!device) return {};
    const DSBUFFERDESC description = Description(&format, static_cast<DWORD>(bytes.size()));
    LPDIRECTSOUNDBUFFER buffer = nullptr;
    EXPECT_EQ(device->CreateSoundBuffer(&description, &buffer, nullptr), DS_OK);
    if (buffer) {
        PullDevice::Fill(buffer, bytes);
        EXPECT_EQ(buffer->SetPan(pan), DS_OK);
        EXPECT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    }
    // A frame is two 4-byte floats, 8 bytes, at 48000 frames a second: half a second is 192000
    // bytes. After ten seconds the wait ends anyway and the caller judges what is there.
    const std::uintmax_t wanted = static_cast<std::uintmax_t>(seconds * 48000 * 8);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::ifstream probe;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(path, std::ios::binary | std::ios::ate);
        if (file && static_cast<std::uintmax_t>(file.tellg()) >= wanted) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (buffer) buffer->Release();
    device->Release();
    unsetenv("SDL_DISKAUDIOFILE");
    unsetenv("SDL_DISKAUDIODELAY");

    std::ifstream file(path, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    // The division drops a last float that is only partly written, and memcpy then copies whole
    // floats only.
    std::vector<float> frames(raw.size() / sizeof(float));
    std::memcpy(frames.data(), raw.data(), frames.size() * sizeof(float));
    return frames;
}

std::vector<BYTE> SineBytes(const WAVEFORMATEX& format, double hz, double seconds) {
    // The callers' sounds are looped, and their lengths hold whole periods, so the seam makes no
    // jump: 440 Hz for 0.25 s is 110 periods, 1000 Hz is 250.
    const std::size_t frames = static_cast<std::size_t>(format.nSamplesPerSec * seconds);
    const int bytes = format.wBitsPerSample / 8;
    std::vector<BYTE> out(frames * format.nBlockAlign);
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = 0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / format.nSamplesPerSec);
        for (int c = 0; c < format.nChannels; ++c) {
            EncodeSample(v, format.wBitsPerSample, false, &out[i * format.nBlockAlign + c * bytes]);
        }
    }
    return out;
}

void ExpectOnlyOn(const std::vector<float>& frames, int channel) {
    ASSERT_GT(frames.size(), 48000u);
    EXPECT_GT(Peak(Channel(frames, channel)), 0.02);
    // Exactly 0.0, not just quiet: by the decibel scale a pan of 10000 would be a factor of
    // 0.00001 and leave 0.000005 of a 0.5 peak, so the far channel has to be silenced outright.
    EXPECT_EQ(Peak(Channel(frames, 1 - channel)), 0.0);
}

}  // namespace

TEST(RealOutput, PanSendsAVoiceToOneChannelOnly) {
    const WAVEFORMATEX noise = Pcm(1, 44100, 8);
    ExpectOnlyOn(PlayToDisk(noise, SineBytes(noise, 440, 0.25), DSBPAN_LEFT, 0.5), 0);
    const WAVEFORMATEX voice = Pcm(1, 16000, 16);
    ExpectOnlyOn(PlayToDisk(voice, SineBytes(voice, 1000, 0.25), DSBPAN_RIGHT, 0.5), 1);
}

#ifdef QV_DSOUND_TEST_RESOURCES
namespace {

// The first "fmt " and "data" chunks of a RIFF/WAVE image, within its size.
bool SplitWave(const BYTE* image, DWORD size, WAVEFORMATEX* format, std::vector<BYTE>* data) {
    if (size < 12 || std::memcmp(image, "RIFF", 4) != 0 || std::memcmp(image + 8, "WAVE", 4) != 0) return false;
    bool haveFormat = false, haveData = false;
    // Needs a whole 8-byte chunk header, which also keeps size - body from wrapping below zero.
    for (DWORD at = 12; at + 8 <= size;) {
        DWORD length;
        std::memcpy(&length, image + at + 4, 4);
        const DWORD body = at + 8;
        // A chunk may claim more than the image holds; it is cut to what is there, so a truncated
        // data chunk still gives its samples.
        const DWORD available = std::min<DWORD>(length, size - body);
        if (std::memcmp(image + at, "fmt ", 4) == 0 && available >= 16) {
            *format = {};
            std::memcpy(format, image + body, 16);
            haveFormat = true;
        } else if (std::memcmp(image + at, "data", 4) == 0) {
            data->assign(image + body, image + body + available);
            haveData = true;
        }
        // Compared by subtraction, since body + length could overflow a DWORD and send the walk
        // back into the image.
        if (length > size - body) break;
        // Chunks are padded to an even length: one of 5 bytes is followed by a pad byte, so the
        // next header is 6 bytes after body.
        at = body + length + (length & 1);
    }
    return haveFormat && haveData;
}

}  // namespace

TEST(RealOutput, EmbeddedNoiseAtLeftPanIsOnTheLeftOnly) {
    HRSRC found = FindResourceA(nullptr, "robotnoise", "WAV");
    if (!found) GTEST_SKIP() << "the program's recordings are not embedded yet";
    const BYTE* image = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
    ASSERT_NE(image, nullptr);
    WAVEFORMATEX format;
    std::vector<BYTE> data;
    ASSERT_TRUE(SplitWave(image, SizeofResource(nullptr, found), &format, &data));
    ExpectOnlyOn(PlayToDisk(format, data, DSBPAN_LEFT, 0.5), 0);
}
#endif

TEST(RealOutput, SignalsStillEndAProcessThatOpenedTheDevice) {
    for (int signal : {SIGTERM, SIGINT}) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(ready[1], STDOUT_FILENO);
            close(ready[0]);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            execl(QV_SIGNAL_HELPER, QV_SIGNAL_HELPER, static_cast<char*>(nullptr));
            // Reached only if execl failed. _exit skips the exit handlers and the unflushed output
            // copied from the test process.
            _exit(127);
        }
        // With the parent's write end closed, a helper that dies without a word gives end of file,
        // so poll wakes, read returns 0 and the test fails at once instead of waiting.
        close(ready[1]);
        pollfd wait{ready[0], POLLIN, 0};
        char line[8] = {};
        ASSERT_EQ(poll(&wait, 1, 5000), 1) << "the helper never opened the device";
        ASSERT_GT(read(ready[0], line, sizeof line - 1), 0);
        close(ready[0]);
        EXPECT_STREQ(line, "ready\n");
        // Sent only after the helper's line has come, so whatever opening the device did to signal
        // handling is already in place.
        kill(child, signal);
        int status = 0;
        pid_t done = 0;
        for (int tries = 0; tries < 300 && done == 0; ++tries) {
            done = waitpid(child, &status, WNOHANG);
            if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done == 0) {
            // SIGKILL cannot be caught, so the blocking waitpid after it returns and leaves no
            // zombie.
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "signal " << signal << " did not end the process";
            continue;
        }
        // A handler that turned the signal into a normal exit would fail here: the process must
        // die of this very signal.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "signal " << signal;
    }
}
