// The queue rendered again, as an output that keeps a deep queue does when a
// caller starts, stops or moves a sound: the change takes effect from the
// first frame rendered again, and what nobody changed comes out sample for
// sample as it did.
#include "dsound_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace dsound_test;

namespace {

constexpr int kDeviceRate = 48000;

// A second of noise at rate, mono 16-bit, that loops.
std::vector<BYTE> Noise(int rate) {
    std::minstd_rand random(11);
    std::vector<BYTE> bytes(2 * static_cast<std::size_t>(rate));
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const double v = static_cast<double>(random() % 60001) / 30000.0 - 1.0;
        EncodeSample(0.5 * v, 16, false, &bytes[i]);
    }
    return bytes;
}

// frames of a ramp at the device's rate, mono float: sample i is i / frames,
// so the right channel tells where the voice is.
std::vector<BYTE> Ramp(std::size_t frames) {
    std::vector<BYTE> bytes(4 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const float v = static_cast<float>(i) / static_cast<float>(frames);
        std::memcpy(&bytes[4 * i], &v, 4);
    }
    return bytes;
}
constexpr std::size_t kRampFrames = 20000;
float RampAt(std::size_t frame) {
    return static_cast<float>(frame) / static_cast<float>(kRampFrames);
}

WAVEFORMATEX FloatMono(int rate) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    format.nChannels = 1;
    format.nSamplesPerSec = static_cast<DWORD>(rate);
    format.wBitsPerSample = 32;
    format.nBlockAlign = 4;
    format.nAvgBytesPerSec = static_cast<DWORD>(rate) * 4;
    return format;
}

// The robot's set-up: noise looping on the left, a voice that the test
// plays on the right (not yet playing).
struct Console {
    explicit Console(int noiseRate) : noiseFormat(Pcm(1, static_cast<DWORD>(noiseRate), 16)) {
        noise = pull.Buffer(&noiseFormat, Noise(noiseRate));
        voice = pull.Buffer(&voiceFormat, Ramp(kRampFrames));
        EXPECT_EQ(noise->SetPan(DSBPAN_LEFT), DS_OK);
        EXPECT_EQ(voice->SetPan(DSBPAN_RIGHT), DS_OK);
        EXPECT_EQ(noise->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    }
    ~Console() {
        if (noise) noise->Release();
        if (voice) voice->Release();
    }
    // Renders again the last frames frames: all of them, or the test fails.
    std::vector<float> RenderAgain(std::uint32_t frames) {
        std::vector<float> out(2 * static_cast<std::size_t>(frames));
        EXPECT_EQ(pull.output->RenderAgain(out.data(), frames), frames);
        return out;
    }

    PullDevice pull{kDeviceRate};
    const WAVEFORMATEX noiseFormat;
    const WAVEFORMATEX voiceFormat = FloatMono(kDeviceRate);
    LPDIRECTSOUNDBUFFER noise = nullptr;
    LPDIRECTSOUNDBUFFER voice = nullptr;
};

// The left channel of the noise alone, uninterrupted, for frames frames.
std::vector<float> NoiseAlone(int noiseRate, std::uint32_t frames) {
    Console alone(noiseRate);
    return Channel(alone.pull.Render(frames), 0);
}

std::vector<float> Part(const std::vector<float>& samples, std::size_t from, std::size_t count) {
    return {samples.begin() + static_cast<std::ptrdiff_t>(from),
            samples.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

class NoiseRate : public ::testing::TestWithParam<int> {};

// The noise at the device's rate, on a rate with a table (up and down), and
// on one without (the general resampler); the rewrite starts mid-block.
TEST_P(NoiseRate, ASoundStartsWhereTheQueueIsRenderedAgainOverTheSameNoise) {
    const int rate = GetParam();
    const std::vector<float> reference = NoiseAlone(rate, 6000);
    Console console(rate);
    const std::vector<float> queued = console.pull.Render(4000);
    const int changes = console.pull.output->Changes();
    ASSERT_EQ(console.voice->Play(0, 0, 0), DS_OK);
    EXPECT_EQ(console.pull.output->Changes(), changes + 1);  // the output is told

    const std::vector<float> again = console.RenderAgain(3000);  // from frame 1000 on
    // The noise is the very samples that were queued there, so the splice is inaudible.
    EXPECT_EQ(Channel(again, 0), Part(Channel(queued, 0), 1000, 3000));
    // The voice from the first frame rendered again, from its own first frame.
    const std::vector<float> right = Channel(again, 1);
    for (std::size_t i = 0; i < 3000; ++i) ASSERT_EQ(right[i], RampAt(i)) << i;

    // And the render goes on from there as if the voice had started then.
    const std::vector<float> next = console.pull.Render(2000);
    EXPECT_EQ(Channel(next, 0), Part(reference, 4000, 2000));
    EXPECT_EQ(Channel(next, 1)[0], RampAt(3000));
}

INSTANTIATE_TEST_SUITE_P(Rewrite, NoiseRate, ::testing::Values(48000, 44100, 96000, 31999));

class CutRate : public ::testing::TestWithParam<int> {};

// What a span rendered again splices onto: the noise rendered in pieces that
// begin on every fourth frame (short and long, within a block and across
// one) is the noise rendered in one piece, sample for sample.
TEST_P(CutRate, NoiseRenderedInPiecesIsTheNoiseRenderedInOne) {
    const int rate = GetParam();
    const std::uint32_t pieces[] = {4, 12, 332, 1000, 24, 700, 20, 1};
    std::uint32_t total = 0;
    for (std::uint32_t piece : pieces) total += piece;
    const std::vector<float> whole = NoiseAlone(rate, total);
    Console console(rate);
    std::uint32_t at = 0;
    for (std::uint32_t piece : pieces) {
        EXPECT_EQ(Channel(console.pull.Render(piece), 0), Part(whole, at, piece)) << "from " << at;
        at += piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Rewrite, CutRate, ::testing::Values(44100, 22050, 96000));

TEST(Rewrite, ASoundStopsWhereTheQueueIsRenderedAgainAndPlaysOnFromThere) {
    Console console(kDeviceRate);
    ASSERT_EQ(console.voice->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    console.pull.Render(4000);
    const int changes = console.pull.output->Changes();
    ASSERT_EQ(console.voice->Stop(), DS_OK);
    EXPECT_EQ(console.pull.output->Changes(), changes + 1);
    ASSERT_EQ(console.voice->Stop(), DS_OK);  // stopped already: nothing to render again
    EXPECT_EQ(console.pull.output->Changes(), changes + 1);

    // It fades out from the first frame rendered again.
    const std::vector<float> right = Channel(console.RenderAgain(3000), 1);
    EXPECT_NEAR(right[0], RampAt(1000), 1e-4);
    EXPECT_EQ(Peak(From(right, FadeFrames(kDeviceRate))), 0.0);
    EXPECT_EQ(Peak(Channel(console.pull.Render(500), 1)), 0.0);
    // It stopped where it was heard to stop, 1000 frames in, not where the render had got to.
    ASSERT_EQ(console.voice->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    EXPECT_EQ(Channel(console.pull.Render(1), 1)[0], RampAt(1000));
}

TEST(Rewrite, ANewPositionTakesEffectWhereTheQueueIsRenderedAgain) {
    Console console(kDeviceRate);
    ASSERT_EQ(console.voice->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    console.pull.Render(4000);
    ASSERT_EQ(console.voice->SetCurrentPosition(4 * 100), DS_OK);
    const std::vector<float> right = Channel(console.RenderAgain(3000), 1);
    // From there at once, while where it was (frame 1000) fades out beside it.
    EXPECT_NEAR(right[0], RampAt(100) + RampAt(1000), 1e-4);
    for (std::size_t i = FadeFrames(kDeviceRate); i < 3000; ++i) ASSERT_EQ(right[i], RampAt(100 + i)) << i;
}

TEST(Rewrite, AReleasedBufferFadesOutWhereTheQueueIsRenderedAgain) {
    Console console(kDeviceRate);
    ASSERT_EQ(console.voice->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    console.pull.Render(4000);
    console.voice->Release();
    console.voice = nullptr;
    const std::vector<float> right = Channel(console.RenderAgain(3000), 1);
    EXPECT_NEAR(right[0], RampAt(1000), 1e-4);
    EXPECT_EQ(Peak(From(right, FadeFrames(kDeviceRate))), 0.0);
}

// A start that an append rendered first (the output's write came before its
// rewrite) moves up to the rewrite's frame with the start that came after it.
TEST(Rewrite, ChangesAlreadyRenderedTakeEffectAgainAtAnEarlierRewrite) {
    Console console(kDeviceRate);
    LPDIRECTSOUNDBUFFER second = nullptr;
    ASSERT_EQ(console.pull.device->DuplicateSoundBuffer(console.voice, &second), DS_OK);
    console.pull.Render(4000);
    ASSERT_EQ(console.voice->Play(0, 0, 0), DS_OK);
    console.pull.Render(500);  // the first one starts at frame 4000
    ASSERT_EQ(second->Play(0, 0, 0), DS_OK);
    const std::vector<float> right = Channel(console.RenderAgain(3500), 1);  // from frame 1000
    for (std::size_t i = 0; i < 3500; ++i) ASSERT_EQ(right[i], 2 * RampAt(i)) << i;
    second->Release();
}

// A change that took effect between a block's start and the rewrite's frame
// happens again where it did.
TEST(Rewrite, AChangeJustBeforeTheRewriteStaysWhereItWas) {
    Console console(kDeviceRate);
    console.pull.Render(1000);  // blocks start every 256 frames: 768, 1024
    ASSERT_EQ(console.voice->Play(0, 0, 0), DS_OK);
    console.pull.Render(3000);                                               // the voice starts at 1000
    const std::vector<float> right = Channel(console.RenderAgain(2990), 1);  // from 1010
    EXPECT_EQ(right[0], RampAt(10));
    EXPECT_EQ(Channel(console.RenderAgain(2900), 1)[0], RampAt(100));  // from 1100, past the next block's start
}

// The mix keeps about two thirds of a second of its history at this rate.
TEST(Rewrite, GoesBackOnlyAsFarAsTheHistoryReaches) {
    Console console(kDeviceRate);
    console.pull.Render(90000);
    std::vector<float> out(2 * 90000);
    const std::uint32_t again = console.pull.output->RenderAgain(out.data(), 90000);
    EXPECT_GT(again, 30000u);
    EXPECT_LT(again, 34000u);
}

// However many changes come before anyone renders, a rewrite never goes
// back to where it would undo the ones the mix no longer keeps.
TEST(Rewrite, ACallerFloodingChangesLosesNone) {
    Console console(kDeviceRate);
    ASSERT_EQ(console.voice->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    console.pull.Render(4000);
    ASSERT_EQ(console.voice->Stop(), DS_OK);
    for (DWORD i = 0; i < 500; ++i) ASSERT_EQ(console.voice->SetCurrentPosition(4 * i), DS_OK);  // the mix keeps fewer
    std::vector<float> out(2 * 3000);
    console.pull.output->RenderAgain(out.data(), 3000);
    EXPECT_EQ(Peak(From(Channel(out, 1), FadeFrames(kDeviceRate))), 0.0);
    EXPECT_EQ(Peak(From(Channel(console.pull.Render(256), 1), FadeFrames(kDeviceRate))), 0.0);
}

// A one-shot that ended in the queue and is played again starts over at the
// rewrite, though it was still sounding there.
TEST(Rewrite, AOneShotPlayedAgainAfterItsEndStartsOver) {
    Console console(kDeviceRate);
    const WAVEFORMATEX format = FloatMono(kDeviceRate);
    LPDIRECTSOUNDBUFFER shortVoice = console.pull.Buffer(&format, Ramp(2000));
    ASSERT_EQ(shortVoice->SetPan(DSBPAN_RIGHT), DS_OK);
    console.pull.Render(1000);
    ASSERT_EQ(shortVoice->Play(0, 0, 0), DS_OK);
    console.pull.Render(3000);  // it ends at frame 3000
    ASSERT_EQ(shortVoice->Play(0, 0, 0), DS_OK);
    const std::vector<float> right = Channel(console.RenderAgain(2500), 1);  // from 1500
    EXPECT_EQ(right[0], 0.0f);
    EXPECT_EQ(right[1], 1.0f / 2000);
    shortVoice->Release();
}

}  // namespace
