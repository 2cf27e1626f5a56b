// The mixer, pulled by hand: pan, formats, resampling, loops, one-shots,
// duplicates, a lost output, and control from another thread.
#include "dsound_test_support.h"
#include "mixer/mixer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace dsound_test;

namespace {

// Only the mixer writes a voice: outside it, none of its state can be set,
// nor a voice copied over another.
template <class V>
concept WritableOutsideTheMixer = requires(V voice) {
    voice.playing = true;
}
|| requires(V voice) {
    voice.position = 0;
}
|| requires(V voice) {
    voice.lost = false;
}
|| requires(V voice) {
    voice.frequency = 1;
}
|| requires(V voice, const V& other) {
    voice = other;
};
static_assert(!WritableOutsideTheMixer<qv::dsound::Voice>);

// A mono 16-bit buffer at rate holding frames copies of value.
std::vector<BYTE> Constant16(std::size_t frames, double value) {
    std::vector<BYTE> bytes(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) EncodeSample(value, 16, false, &bytes[2 * i]);
    return bytes;
}

// value(frame, channel) encoded in format.
template <class Signal>
std::vector<BYTE> Encode(const WAVEFORMATEX& format, bool isFloat, std::size_t frames, Signal value) {
    const int sampleBytes = format.wBitsPerSample / 8;
    std::vector<BYTE> bytes(frames * format.nBlockAlign);
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < format.nChannels; ++c) {
            EncodeSample(value(i, c), format.wBitsPerSample, isFloat, &bytes[i * format.nBlockAlign + c * sampleBytes]);
        }
    }
    return bytes;
}

DWORD Status(LPDIRECTSOUNDBUFFER buffer) {
    DWORD status = 0xFFFFFFFF;
    EXPECT_EQ(buffer->GetStatus(&status), DS_OK);
    return status;
}

DWORD Position(LPDIRECTSOUNDBUFFER buffer) {
    DWORD play = 0, write = 0;
    EXPECT_EQ(buffer->GetCurrentPosition(&play, &write), DS_OK);
    return play;
}

// The slowest output the mixer renders to.
constexpr int kSlowestOutput = 8000;

// The basic form in the extensible record's place, for one table of both.
WAVEFORMATEXTENSIBLE Basic(const WAVEFORMATEX& format) {
    WAVEFORMATEXTENSIBLE out{};
    out.Format = format;
    return out;
}

}  // namespace

TEST(Mixer, SilentBeforePlayFromTheFirstFrameOnPlayAndSilentAfterStop) {
    PullDevice pull;
    const WAVEFORMATEX format = Pcm(1, 48000, 16);
    LPDIRECTSOUNDBUFFER buffer = pull.Buffer(&format, Constant16(4800, 0.25));
    EXPECT_EQ(Peak(pull.Render(512)), 0.0);
    ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
    const std::vector<float> playing = pull.Render(512);
    // The very first frame of the next period is the buffer's first frame.
    EXPECT_FLOAT_EQ(playing[0], 0.25f);
    EXPECT_FLOAT_EQ(playing[1], 0.25f);
    EXPECT_EQ(Status(buffer), DWORD{DSBSTATUS_PLAYING});
    ASSERT_EQ(buffer->Stop(), DS_OK);
    EXPECT_EQ(Position(buffer), 512u * 2);  // a stop keeps the position
    const std::vector<float> stopped = pull.Render(512);
    EXPECT_GT(Peak(Channel(stopped, 0)), 0.2);  // fading out
    EXPECT_EQ(Peak(From(stopped, 2 * FadeFrames(48000))), 0.0);
    buffer->Release();
}

TEST(Mixer, PanAttenuatesOnlyTheFarChannel) {
    const double minus6dB = std::pow(10.0, -600 / 2000.0);
    struct Case {
        LONG pan;
        double left, right;
    } cases[] = {
        {0, 1, 1}, {DSBPAN_LEFT, 1, 0}, {DSBPAN_RIGHT, 0, 1}, {600, minus6dB, 1}, {-600, 1, minus6dB},
    };
    PullDevice pull;
    const WAVEFORMATEX format = Pcm(1, 48000, 16);
    LPDIRECTSOUNDBUFFER buffer = pull.Buffer(&format, Constant16(480, 0.5));
    for (const Case& c : cases) {
        ASSERT_EQ(buffer->SetPan(c.pan), DS_OK);
        ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        const std::vector<float> out = pull.Render(1024);
        EXPECT_NEAR(out[2000], 0.5 * c.left, 1e-6) << "pan " << c.pan;
        EXPECT_NEAR(out[2001], 0.5 * c.right, 1e-6) << "pan " << c.pan;
        if (c.right == 0) {
            EXPECT_EQ(Peak(Channel(out, 1)), 0.0) << "pan " << c.pan;
        }
        if (c.left == 0) {
            EXPECT_EQ(Peak(Channel(out, 0)), 0.0) << "pan " << c.pan;
        }
        buffer->Stop();
    }
    buffer->Release();
}

TEST(Mixer, ASumBeyondFullScaleIsClampedToIt) {
    PullDevice pull;
    const WAVEFORMATEX format = Pcm(1, 48000, 16);
    // Two voices of 0.75 on the left, two of -0.75 on the right.
    LPDIRECTSOUNDBUFFER voices[4] = {pull.Buffer(&format, Constant16(480, 0.75)), nullptr,
                                     pull.Buffer(&format, Constant16(480, -0.75)), nullptr};
    ASSERT_EQ(pull.device->DuplicateSoundBuffer(voices[0], &voices[1]), DS_OK);
    ASSERT_EQ(pull.device->DuplicateSoundBuffer(voices[2], &voices[3]), DS_OK);
    for (int v = 0; v < 4; ++v) {
        ASSERT_EQ(voices[v]->SetPan(v < 2 ? DSBPAN_LEFT : DSBPAN_RIGHT), DS_OK);
        ASSERT_EQ(voices[v]->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    }
    const std::vector<float> out = pull.Render(301);  // not a whole number of vectors
    for (std::size_t i = 0; i < 301; ++i) {
        ASSERT_EQ(out[2 * i], 1.0f) << i;
        ASSERT_EQ(out[2 * i + 1], -1.0f) << i;
    }
    for (LPDIRECTSOUNDBUFFER voice : voices) voice->Release();
}

TEST(Mixer, EveryAcceptedFormatRendersTheSameWaveform) {
    struct Case {
        const char* name;
        WAVEFORMATEXTENSIBLE format;
        bool isFloat;
        double tolerance;  // the format's quantisation
    } cases[] = {
        {"pcm8 mono", Basic(Pcm(1, 48000, 8)), false, 1.0 / 128},
        {"pcm16 mono", Basic(Pcm(1, 48000, 16)), false, 1.0 / 32768},
        {"pcm24 stereo", Basic(Pcm(2, 48000, 24)), false, 1e-6},
        {"pcm32 stereo", Basic(Pcm(2, 48000, 32)), false, 1e-6},
        {"float32 mono", Basic(Pcm(1, 48000, 32, WAVE_FORMAT_IEEE_FLOAT)), true, 1e-7},
        {"extensible pcm16 stereo", Extensible(2, 48000, 16, WAVE_FORMAT_PCM, 0x3), false, 1.0 / 32768},
        {"extensible float 5.1", Extensible(6, 48000, 32, WAVE_FORMAT_IEEE_FLOAT, 0x3F), true, 1e-6},
        {"pcm16 3 channels", Basic(Pcm(3, 48000, 16)), false, 1.0 / 32768},
        {"pcm16 4 channels", Basic(Pcm(4, 48000, 16)), false, 1.0 / 32768},
        {"pcm16 7 channels", Basic(Pcm(7, 48000, 16)), false, 1.0 / 32768},
        {"pcm24 8 channels", Basic(Pcm(8, 48000, 24)), false, 1e-6},
    };
    const auto wave = [](std::size_t i, int) {
        return 0.7 * std::sin(2 * M_PI * 997 * static_cast<double>(i) / 48000);
    };
    for (const Case& c : cases) {
        PullDevice pull;
        LPDIRECTSOUNDBUFFER buffer = pull.Buffer(&c.format, Encode(c.format.Format, c.isFloat, 2048, wave));
        ASSERT_NE(buffer, nullptr) << c.name;
        ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
        const std::vector<float> out = pull.Render(2048);
        double worst = 0;
        for (std::size_t i = 0; i < 2048; ++i) {
            worst = std::max({worst, std::fabs(out[2 * i] - wave(i, 0)), std::fabs(out[2 * i + 1] - wave(i, 0))});
        }
        EXPECT_LE(worst, c.tolerance) << c.name;
        buffer->Release();
    }
}

TEST(Mixer, FoldingDownKeepsEachSideOnItsSide) {
    PullDevice pull;
    // 5.1 with sound in the front left and the back left only.
    const WAVEFORMATEX format = Pcm(6, 48000, 16);
    LPDIRECTSOUNDBUFFER buffer = pull.Buffer(
        &format, Encode(format, false, 256, [](std::size_t, int c) { return c == 0 || c == 4 ? 0.5 : 0.0; }));
    ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
    const std::vector<float> out = pull.Render(256);
    EXPECT_GT(Peak(Channel(out, 0)), 0.3);
    EXPECT_EQ(Peak(Channel(out, 1)), 0.0);
    buffer->Release();
}

// Sines up to 0.8 of the source's Nyquist frequency keep at least 90 dB over
// what resampling adds, fitted at exactly their nominal pitch: a pitch off
// by a part per million would leave a residual far above that.
TEST(Mixer, ResamplingKeepsSinesCleanAtTheirExactPitch) {
    const int sourceRates[] = {16000, 32000, 44100};
    const double fractionsOfNyquist[] = {0.05, 0.4, 0.8};
    for (int rate : sourceRates) {
        for (double fraction : fractionsOfNyquist) {
            const double hz = fraction * rate / 2;
            const WAVEFORMATEX format = Pcm(1, rate, 32, WAVE_FORMAT_IEEE_FLOAT);
            const auto sine = [&](std::size_t i, int) {
                return 0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate);
            };
            PullDevice pull(48000);
            LPDIRECTSOUNDBUFFER buffer =
                pull.Buffer(&format, Encode(format, true, static_cast<std::size_t>(rate), sine));
            ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
            const std::vector<float> out = pull.Render(24000);
            // Past the kernel's ramp-in from the silence before the start.
            std::vector<float> left = Channel(out, 0);
            left.erase(left.begin(), left.begin() + 200);
            const SineFit fit = FitSine(left, hz / 48000);
            const double snr = 20 * std::log10(fit.amplitude / std::sqrt(2) / fit.residual);
            EXPECT_NEAR(fit.amplitude, 0.5, 0.001) << rate << " Hz, " << hz << " Hz sine";
            EXPECT_GE(snr, 90.0) << rate << " Hz, " << hz << " Hz sine";
            buffer->Release();
        }
    }
}

TEST(Mixer, DownsamplingRemovesWhatTheDeviceCannotCarry) {
    // 96 kHz to 48 kHz: a 1 kHz tone passes, a 40 kHz one (above the
    // device's Nyquist frequency) must not fold back as a 8 kHz alias.
    const WAVEFORMATEX format = Pcm(1, 96000, 32, WAVE_FORMAT_IEEE_FLOAT);
    for (double hz : {1000.0, 40000.0}) {
        PullDevice pull(48000);
        LPDIRECTSOUNDBUFFER buffer = pull.Buffer(&format, Encode(format, true, 96000, [&](std::size_t i, int) {
            return 0.5 * std::sin(2 * M_PI * hz * i / 96000.0);
        }));
        ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
        std::vector<float> out = Channel(pull.Render(12000), 0);
        out.erase(out.begin(), out.begin() + 400);
        if (hz < 24000) {
            EXPECT_NEAR(FitSine(out, hz / 48000).amplitude, 0.5, 0.001);
        } else {
            EXPECT_LT(Peak(out), 1e-4);
        }
        buffer->Release();
    }
}

TEST(Mixer, ALoopJoinsItsEndToItsStartWithNoStep) {
    // Ten whole periods of a 1 kHz sine at 44100 Hz: looped, the seam must
    // be as clean as the rest (the kernel sees the start after the end).
    const WAVEFORMATEX format = Pcm(1, 44100, 32, WAVE_FORMAT_IEEE_FLOAT);
    PullDevice pull(48000);
    LPDIRECTSOUNDBUFFER buffer = pull.Buffer(&format, Encode(format, true, 441, [](std::size_t i, int) {
        return 0.5 * std::sin(2 * M_PI * 1000 * i / 44100.0);
    }));
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    EXPECT_EQ(Status(buffer), DWORD{DSBSTATUS_PLAYING | DSBSTATUS_LOOPING});
    std::vector<float> out = Channel(pull.Render(9600), 0);  // about 18 loops
    out.erase(out.begin(), out.begin() + 100);
    const SineFit fit = FitSine(out, 1000 / 48000.0);
    EXPECT_GE(20 * std::log10(fit.amplitude / std::sqrt(2) / fit.residual), 90.0);
    EXPECT_EQ(Status(buffer), DWORD{DSBSTATUS_PLAYING | DSBSTATUS_LOOPING});
    buffer->Release();
}

TEST(Mixer, AOneShotEndsByItselfAndRewinds) {
    for (int rate : {48000, 22050}) {
        PullDevice pull;
        const WAVEFORMATEX format = Pcm(1, rate, 16);
        LPDIRECTSOUNDBUFFER buffer = pull.Buffer(&format, Constant16(1000, 0.5));
        ASSERT_EQ(buffer->SetCurrentPosition(400), DS_OK);
        ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
        const std::vector<float> out = Channel(pull.Render(4096), 0);
        const std::size_t played = (1000 - 200) * 48000 / rate;
        EXPECT_EQ(Peak({out.begin() + played + 40, out.end()}), 0.0) << rate;
        EXPECT_EQ(Status(buffer), 0u) << rate;
        EXPECT_EQ(Position(buffer), 0u) << rate;
        // A later play starts from the beginning.
        ASSERT_EQ(buffer->Play(0, 0, 0), DS_OK);
        const std::vector<float> again = Channel(pull.Render(4096), 0);
        EXPECT_GT(Peak({again.begin() + 100, again.begin() + 1000 * 48000 / rate - 100}), 0.49) << rate;
        buffer->Release();
    }
}

TEST(Mixer, ADuplicatePlaysIndependentlyOverSharedBytes) {
    PullDevice pull;
    const WAVEFORMATEX format = Pcm(1, 48000, 16);
    LPDIRECTSOUNDBUFFER original = pull.Buffer(&format, Constant16(2000, 0.5));
    LPDIRECTSOUNDBUFFER duplicate = nullptr;
    ASSERT_EQ(pull.device->DuplicateSoundBuffer(original, &duplicate), DS_OK);
    original->SetPan(DSBPAN_LEFT);
    duplicate->SetPan(DSBPAN_RIGHT);

    ASSERT_EQ(original->Play(0, 0, 0), DS_OK);
    std::vector<float> out = pull.Render(500);
    EXPECT_EQ(Peak(Channel(out, 1)), 0.0);
    EXPECT_EQ(Status(duplicate), 0u);
    // The duplicate starts at its own position 0 while the original goes on.
    ASSERT_EQ(duplicate->Play(0, 0, 0), DS_OK);
    pull.Render(1000);
    EXPECT_EQ(Position(original), 1500u * 2);
    EXPECT_EQ(Position(duplicate), 1000u * 2);
    original->Stop();
    EXPECT_EQ(Status(duplicate), DWORD{DSBSTATUS_PLAYING});

    // New bytes through the original sound in the duplicate too.
    PullDevice::Fill(original, Constant16(2000, -0.25));
    out = pull.Render(400);
    EXPECT_FLOAT_EQ(out[1], -0.25f);
    EXPECT_EQ(Peak(From(Channel(out, 0), FadeFrames(48000))), 0.0);  // the original's fade is over
    duplicate->Release();
    original->Release();
}

TEST(Mixer, ALostOutputLosesEveryBufferUntilItIsBackAndRestored) {
    PullDevice pull;
    const WAVEFORMATEX format = Pcm(1, 48000, 16);
    LPDIRECTSOUNDBUFFER buffer = pull.Buffer(&format, Constant16(480, 0.5));
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    pull.Render(512);

    pull.output->SetAvailable(false);
    EXPECT_EQ(Status(buffer), DWORD{DSBSTATUS_BUFFERLOST});
    EXPECT_EQ(buffer->Play(0, 0, 0), DSERR_BUFFERLOST);
    void* region = nullptr;
    DWORD length = 0;
    EXPECT_EQ(buffer->Lock(0, 960, &region, &length, nullptr, nullptr, 0), DSERR_BUFFERLOST);
    EXPECT_EQ(buffer->Restore(), DSERR_BUFFERLOST);
    // A buffer made while the output is down is lost from the start.
    const DSBUFFERDESC description = Description(&format, 960);
    LPDIRECTSOUNDBUFFER late = nullptr;
    ASSERT_EQ(pull.device->CreateSoundBuffer(&description, &late, nullptr), DS_OK);
    EXPECT_EQ(Status(late), DWORD{DSBSTATUS_BUFFERLOST});

    pull.output->SetAvailable(true);
    EXPECT_EQ(buffer->Restore(), DS_OK);
    EXPECT_EQ(Status(buffer), 0u);
    EXPECT_EQ(late->Restore(), DS_OK);
    // Its memory went with the output: zero, silent, until refilled.
    ASSERT_EQ(buffer->Lock(0, 960, &region, &length, nullptr, nullptr, 0), DS_OK);
    EXPECT_EQ(length, 960u);
    EXPECT_EQ(std::count(static_cast<BYTE*>(region), static_cast<BYTE*>(region) + length, 0), 960);
    buffer->Unlock(region, length, nullptr, 0);
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    EXPECT_EQ(Peak(pull.Render(512)), 0.0);
    PullDevice::Fill(buffer, Constant16(480, 0.5));
    EXPECT_FLOAT_EQ(pull.Render(512)[0], 0.5f);
    late->Release();
    buffer->Release();
}

TEST(Mixer, ReopensALostOutputAtMostOncePerInterval) {
    PullDevice pull;
    qv::testing::SetReopenInterval(pull.device, std::chrono::hours(1));
    const WAVEFORMATEX format = Pcm(1, 48000, 16);
    LPDIRECTSOUNDBUFFER buffer = pull.Buffer(&format, Constant16(480, 0.5));
    const int opened = pull.output->OpenAttempts();
    pull.output->SetAvailable(false);
    EXPECT_EQ(buffer->Restore(), DSERR_BUFFERLOST);  // the output opened less than an hour ago
    pull.output->SetAvailable(true);
    EXPECT_EQ(buffer->Restore(), DSERR_BUFFERLOST);
    EXPECT_EQ(buffer->Play(0, 0, 0), DSERR_BUFFERLOST);
    EXPECT_EQ(pull.output->OpenAttempts(), opened);
    qv::testing::SetReopenInterval(pull.device, std::chrono::milliseconds(0));
    EXPECT_EQ(buffer->Restore(), DS_OK);
    EXPECT_EQ(pull.output->OpenAttempts(), opened + 1);
    buffer->Release();
}

TEST(Mixer, PlayAndStopFromAnotherThreadWhileRendering) {
    PullDevice pull;
    const WAVEFORMATEX format = Pcm(2, 44100, 16);
    std::vector<BYTE> bytes =
        Encode(format, false, 4410, [](std::size_t i, int c) { return c ? 0.3 : std::sin(i * 0.01) * 0.3; });
    LPDIRECTSOUNDBUFFER buffer = pull.Buffer(&format, bytes);
    LPDIRECTSOUNDBUFFER duplicate = nullptr;
    ASSERT_EQ(pull.device->DuplicateSoundBuffer(buffer, &duplicate), DS_OK);
    std::atomic<bool> done{false};
    std::thread control([&] {
        for (int i = 0; i < 300; ++i) {
            LPDIRECTSOUNDBUFFER target = i % 2 ? buffer : duplicate;
            target->SetPan((i * 37) % 20001 - 10000);
            target->Play(0, 0, i % 3 ? 0 : DSBPLAY_LOOPING);
            DWORD status;
            target->GetStatus(&status);
            if (i % 5 == 0) target->Stop();
            if (i % 7 == 0) target->SetCurrentPosition(0);
            if (i % 61 == 0) PullDevice::Fill(target, bytes);
        }
        done = true;
    });
    std::vector<float> out(2 * 64);
    int periods = 0;
    while (!done || periods < 20) {
        pull.output->Render(out.data(), 64);
        ++periods;
        std::this_thread::yield();  // as a real output leaves time between periods
    }
    control.join();
    EXPECT_LE(Peak(out), 1.0);
    duplicate->Release();
    buffer->Release();
}

// The mixer converts each block's source frames as it plays them: the blocks
// a render is cut into must not show, not even where a kernel window crosses
// a loop's seam or a one-shot's end, or spans a loop shorter than itself.
TEST(Mixer, RenderSizesDoNotChangeWhatIsHeard) {
    struct Case {
        const char* name;
        DWORD sourceRate;
        int deviceRate;
        std::size_t frames;
        DWORD playFlags;
    } cases[] = {
        {"fastest source into slowest output, loop shorter than the window", 200000, kSlowestOutput, 150,
         DSBPLAY_LOOPING},
        {"fastest source, one-shot ending mid-block", 200000, 48000, 30011, 0},
        {"upsampled loop", 44100, 48000, 441, DSBPLAY_LOOPING},
        {"upsampled one-shot", 16000, 48000, 1601, 0},
    };
    const std::uint32_t pieces[] = {1, 7, 333, 512, 1000, 2047};
    for (const Case& c : cases) {
        const WAVEFORMATEX format = Pcm(2, c.sourceRate, 32, WAVE_FORMAT_IEEE_FLOAT);
        const std::vector<BYTE> bytes = Encode(format, true, c.frames, [&](std::size_t i, int channel) {
            // Under every case's cut-off, and above it for the slower sources.
            return 0.4 * std::sin(0.005 * static_cast<double>(i) + channel) +
                   0.1 * std::sin(0.37 * static_cast<double>(i));
        });
        std::vector<float> whole, cut;
        for (bool inPieces : {false, true}) {
            PullDevice pull(c.deviceRate);
            LPDIRECTSOUNDBUFFER buffer = pull.Buffer(&format, bytes);
            ASSERT_NE(buffer, nullptr) << c.name;
            ASSERT_EQ(buffer->SetCurrentPosition(static_cast<DWORD>(c.frames / 3 * format.nBlockAlign)), DS_OK);
            ASSERT_EQ(buffer->Play(0, 0, c.playFlags), DS_OK);
            std::vector<float>& out = inPieces ? cut : whole;
            for (std::size_t i = 0; out.size() < 2 * 6000; ++i) {
                const std::vector<float> part = pull.Render(inPieces ? pieces[i % std::size(pieces)] : 6000);
                out.insert(out.end(), part.begin(), part.end());
            }
            out.resize(2 * 6000);
            EXPECT_EQ(Status(buffer), c.playFlags ? DWORD{DSBSTATUS_PLAYING | DSBSTATUS_LOOPING} : 0u) << c.name;
            buffer->Release();
        }
        EXPECT_GT(Peak(whole), 0.3) << c.name;
        double worst = 0;
        for (std::size_t i = 0; i < whole.size(); ++i)
            worst = std::max(worst, static_cast<double>(std::fabs(whole[i] - cut[i])));
        EXPECT_LE(worst, 1e-6) << c.name;
    }
}

TEST(Mixer, ALoopShorterThanTheKernelStaysCleanAtTheFastestRatio) {
    // One period of a sine in 500 frames at 200 kHz: the widened kernel spans
    // several copies of the loop, each of which must be the loop's frames.
    const WAVEFORMATEX format = Pcm(1, 200000, 32, WAVE_FORMAT_IEEE_FLOAT);
    for (int deviceRate : {kSlowestOutput, 48000}) {
        PullDevice pull(deviceRate);
        LPDIRECTSOUNDBUFFER buffer = pull.Buffer(&format, Encode(format, true, 500, [](std::size_t i, int) {
            return 0.5 * std::sin(2 * M_PI * i / 500.0);
        }));
        ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        std::vector<float> out = Channel(pull.Render(static_cast<std::uint32_t>(deviceRate / 4)), 0);
        const SineFit fit = FitSine(out, 400.0 / deviceRate);
        EXPECT_NEAR(fit.amplitude, 0.5, 0.001) << deviceRate;
        EXPECT_GE(20 * std::log10(fit.amplitude / std::sqrt(2) / fit.residual), 80.0) << deviceRate;
        buffer->Release();
    }
}

// The caller writes into a locked range with none of our locks held: a
// voice playing over it hears silence there until the Unlock, then the new
// bytes, and never reads what is being written.
TEST(Mixer, ADuplicatePlayingWhileItsBytesAreWrittenHearsThemFromTheUnlock) {
    PullDevice pull;
    const WAVEFORMATEX format = Pcm(1, 48000, 16);
    LPDIRECTSOUNDBUFFER original = pull.Buffer(&format, Constant16(1200, 0.5));
    LPDIRECTSOUNDBUFFER duplicate = nullptr;
    ASSERT_EQ(pull.device->DuplicateSoundBuffer(original, &duplicate), DS_OK);
    ASSERT_EQ(duplicate->Play(0, 0, DSBPLAY_LOOPING), DS_OK);

    void *first = nullptr, *second = nullptr;
    DWORD firstBytes = 0, secondBytes = 0;
    // Frames 1100 to 1200 and, wrapped, 0 to 100.
    ASSERT_EQ(original->Lock(2200, 400, &first, &firstBytes, &second, &secondBytes, 0), DS_OK);
    const std::vector<BYTE> written = Constant16(200, -0.25);
    std::memcpy(first, written.data(), firstBytes);
    std::memcpy(second, written.data() + firstBytes, secondBytes);
    std::vector<float> out = Channel(pull.Render(1200), 0);
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_FLOAT_EQ(out[i], i < 100 || i >= 1100 ? 0.0f : 0.5f) << i;
    }
    ASSERT_EQ(original->Unlock(first, firstBytes, second, secondBytes), DS_OK);
    out = Channel(pull.Render(1200), 0);
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_FLOAT_EQ(out[i], i < 100 || i >= 1100 ? -0.25f : 0.5f) << i;
    }

    // The same from another thread, for the race detector's sake.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) PullDevice::Fill(original, Constant16(1200, i % 2 ? 0.5 : -0.5));
        done = true;
    });
    std::vector<float> period(2 * 64);
    float unexpected = 0;  // only what was written, or silence
    while (!done) {
        pull.output->Render(period.data(), 64);
        for (float v : period) {
            if (v != 0.0f && std::fabs(v) != 0.5f && v != -0.25f) unexpected = v;
        }
        std::this_thread::yield();
    }
    writer.join();
    EXPECT_EQ(unexpected, 0.0f);
    duplicate->Release();
    original->Release();
}

TEST(Mixer, ALargeBufferIsZeroWhenMadeAndAgainAfterALoss) {
    PullDevice pull;
    const WAVEFORMATEX format = Pcm(1, 48000, 16);
    const DWORD size = 3u << 20;  // memory of its own from the system
    const DSBUFFERDESC description = Description(&format, size);
    LPDIRECTSOUNDBUFFER buffer = nullptr;
    ASSERT_EQ(pull.device->CreateSoundBuffer(&description, &buffer, nullptr), DS_OK);
    const auto allZero = [&] {
        void* region = nullptr;
        DWORD length = 0;
        EXPECT_EQ(buffer->Lock(0, size, &region, &length, nullptr, nullptr, 0), DS_OK);
        const bool zero = region && std::all_of(static_cast<BYTE*>(region), static_cast<BYTE*>(region) + length,
                                                [](BYTE b) { return b == 0; });
        EXPECT_EQ(buffer->Unlock(region, length, nullptr, 0), DS_OK);
        return zero;
    };
    EXPECT_TRUE(allZero());
    ASSERT_EQ(buffer->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    EXPECT_EQ(Peak(pull.Render(2048)), 0.0);

    std::vector<BYTE> bytes(size);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(i * 7 + 1);
    PullDevice::Fill(buffer, bytes);
    EXPECT_GT(Peak(pull.Render(2048)), 0.0);
    pull.output->SetAvailable(false);
    EXPECT_EQ(Status(buffer), DWORD{DSBSTATUS_BUFFERLOST});
    pull.output->SetAvailable(true);
    ASSERT_EQ(buffer->Restore(), DS_OK);
    EXPECT_TRUE(allZero());
    buffer->Release();
}

TEST(Mixer, RefusesAnOutputSlowerThanItMixesTo) {
    for (int rate : {kSlowestOutput - 1, kSlowestOutput}) {
        LPDIRECTSOUND device = nullptr;
        EXPECT_EQ(qv::testing::CreatePullDevice(rate, &device, nullptr),
                  rate < kSlowestOutput ? DSERR_NODRIVER : DS_OK);
        EXPECT_EQ(device == nullptr, rate < kSlowestOutput);
        if (device) device->Release();
    }
}

// Float samples far past full scale (a file's, say) sound at full scale on
// their own side only: the mix before the clamp stays finite, and the noise
// on the other side is untouched.
TEST(Mixer, AFloatSoundFarBeyondFullScaleLeavesTheOtherSideAlone) {
    PullDevice pull;
    const WAVEFORMATEX noise = Pcm(1, 48000, 16);
    WAVEFORMATEX huge = Pcm(1, 44100, 32);  // resampled: the kernel's sums would overflow
    huge.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    std::vector<BYTE> bytes(4 * 4410);
    for (std::size_t i = 0; i < 4410; ++i) {
        const float v = i < 2205 ? 3e38f : -3e38f;
        std::memcpy(&bytes[4 * i], &v, 4);
    }
    LPDIRECTSOUNDBUFFER left = pull.Buffer(&noise, Constant16(480, 0.25));
    LPDIRECTSOUNDBUFFER right = pull.Buffer(&huge, bytes);
    ASSERT_EQ(left->SetPan(DSBPAN_LEFT), DS_OK);
    ASSERT_EQ(right->SetPan(DSBPAN_RIGHT), DS_OK);
    ASSERT_EQ(left->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    ASSERT_EQ(right->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    std::vector<float> out(2 * 2048), unclamped(2 * 2048);
    pull.output->RenderUnclamped(out.data(), unclamped.data(), 2048);
    for (std::size_t i = 0; i < 2048; ++i) {
        ASSERT_TRUE(std::isfinite(unclamped[2 * i]) && std::isfinite(unclamped[2 * i + 1])) << i;
        ASSERT_EQ(out[2 * i], 0.25f) << i;
    }
    EXPECT_EQ(Peak(Channel(out, 1)), 1.0);
    left->Release();
    right->Release();
}
