// A sound cut off before its end (stopped, moved, played again, released)
// fades out in a few milliseconds instead of dropping to silence in one
// sample: no step at the cut larger than the sound's own steps, silence (or
// the sound from where it was moved to) 5 ms on, at every source rate, both
// where the cut is appended to the queue and where the queue is rendered
// again from an earlier frame.
#include "dsound_test_support.h"
#include "mixer/mixer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace dsound_test;

namespace {

constexpr int kDeviceRate = 48000;
constexpr std::uint32_t kSteady = 2000;  // frames played before the cut
constexpr std::uint32_t kAfter = 1200;   // frames heard after it

// The steady tone that clicked: a 550 Hz sine of 0.36, one second of it, 16-bit mono at rate.
std::vector<BYTE> Tone(int rate) {
    std::vector<BYTE> bytes(2 * static_cast<std::size_t>(rate));
    for (std::size_t i = 0; i < bytes.size() / 2; ++i)
        EncodeSample(0.36 * std::sin(2 * M_PI * 550.0 * static_cast<double>(i) / rate), 16, false, &bytes[2 * i]);
    return bytes;
}

double LargestStep(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double step = 0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < to; ++i)
        step = std::max(step, static_cast<double>(std::fabs(samples[i] - samples[i - 1])));
    return step;
}

// Voices of one sound at rate on the right, at positions spread over half a
// cycle and their sum about as loud as one, looping or not; everything heard
// of them so far, right channel.
struct Scene {
    Scene(int rate, int count, bool looping) : format(Pcm(1, static_cast<DWORD>(rate), 16)) {
        voices.push_back(pull.Buffer(&format, Tone(rate)));
        for (int v = 1; v < count; ++v) {
            LPDIRECTSOUNDBUFFER duplicate = nullptr;
            EXPECT_EQ(pull.device->DuplicateSoundBuffer(voices[0], &duplicate), DS_OK);
            voices.push_back(duplicate);
        }
        for (std::size_t v = 0; v < voices.size(); ++v) {
            EXPECT_EQ(voices[v]->SetPan(DSBPAN_RIGHT), DS_OK);
            EXPECT_EQ(voices[v]->SetVolume(static_cast<LONG>(-2000 * std::log10(count))), DS_OK);
            EXPECT_EQ(voices[v]->SetCurrentPosition(static_cast<DWORD>(2 * (v * 5 % 44))), DS_OK);
            EXPECT_EQ(voices[v]->Play(0, 0, looping ? DSBPLAY_LOOPING : 0), DS_OK);
        }
    }
    ~Scene() {
        for (LPDIRECTSOUNDBUFFER voice : voices)
            if (voice) voice->Release();
    }
    void Render(std::uint32_t frames) {
        const std::vector<float> right = Channel(pull.Render(frames), 1);
        heard.insert(heard.end(), right.begin(), right.end());
    }
    // Replaces the last frames heard with the queue rendered again.
    void RenderAgain(std::uint32_t frames) {
        std::vector<float> out(2 * static_cast<std::size_t>(frames));
        ASSERT_EQ(pull.output->RenderAgain(out.data(), frames), frames);
        const std::vector<float> right = Channel(out, 1);
        std::copy(right.begin(), right.end(), heard.end() - frames);
    }
    void Release(std::size_t v) {
        voices[v]->Release();
        voices[v] = nullptr;
    }

    PullDevice pull{kDeviceRate};
    const WAVEFORMATEX format;
    std::vector<LPDIRECTSOUNDBUFFER> voices;
    std::vector<float> heard;
};

struct Cut {
    const char* name;
    int voices;
    bool looping;
    // Cuts; returns the frames rendered meanwhile (a cut that comes while
    // an earlier one still fades).
    std::function<std::uint32_t(Scene&)> cut;
    // Frames (from the first cut) from and up to which the voice plays the
    // sound afresh from position 0, where it starts from 0 itself: those
    // starts are the sound's own, not the cut's. The last one may play on;
    // the others are cut a cycle of the tone on, where they are back at 0.
    std::vector<std::pair<std::size_t, std::size_t>> starts;
    // Cuts of the voice fading at once at most: each fade steps no more than
    // its sound, so what they leave together steps no more than their sum.
    int fading = 1;
};
constexpr std::size_t kOn = ~std::size_t{0};
constexpr std::uint32_t kCycle = 87;  // of the tone, in output frames, nearly

const Cut kCuts[] = {
    {"Stop of a one-shot", 1, false, [](Scene& s) { return s.voices[0]->Stop(), 0u; }, {}},
    {"Stop of a loop", 1, true, [](Scene& s) { return s.voices[0]->Stop(), 0u; }, {}},
    {"SetCurrentPosition of a playing loop",
     1,
     true,
     [](Scene& s) { return s.voices[0]->SetCurrentPosition(0), 0u; },
     {{0, kOn}}},
    {"Stop, SetCurrentPosition(0), Play: played again",
     1,
     false,
     [](Scene& s) {
         s.voices[0]->Stop();
         s.voices[0]->SetCurrentPosition(0);
         s.voices[0]->Play(0, 0, 0);
         return 0u;
     },
     {{0, kOn}}},
    {"Release of a playing one-shot", 1, false, [](Scene& s) { return s.Release(0), 0u; }, {}},
    {"Release of a playing loop", 1, true, [](Scene& s) { return s.Release(0), 0u; }, {}},
    {"Moved again while the first cut fades",
     1,
     true,
     [](Scene& s) {
         s.voices[0]->SetCurrentPosition(0);
         s.Render(kCycle);
         s.voices[0]->SetCurrentPosition(0);
         return kCycle;
     },
     {{0, kCycle}, {kCycle, kOn}},
     2},
    {"Cut three times within a fade",
     1,
     true,
     [](Scene& s) {
         for (int i = 0; i < 2; ++i) {
             s.voices[0]->SetCurrentPosition(0);
             s.Render(kCycle);
         }
         s.voices[0]->Stop();
         return 2 * kCycle;
     },
     {{0, kCycle}, {kCycle, 2 * kCycle}},
     3},
    {"Eight loops stopped at once",
     8,
     true,
     [](Scene& s) {
         for (LPDIRECTSOUNDBUFFER voice : s.voices) voice->Stop();
         return 0u;
     },
     {}},
    {"Sixteen one-shots released at once",
     16,
     false,
     [](Scene& s) {
         for (std::size_t v = 0; v < s.voices.size(); ++v) s.Release(v);
         return 0u;
     },
     {}},
};

// What the sound plays from position 0 on, alone.
std::vector<float> FromTheStart(int rate, bool looping, std::size_t frames) {
    Scene alone(rate, 1, looping);
    alone.voices[0]->Stop();
    alone.voices[0]->SetCurrentPosition(0);
    alone.voices[0]->Play(0, 0, looping ? DSBPLAY_LOOPING : 0);
    alone.Render(static_cast<std::uint32_t>(frames));
    return alone.heard;
}

// firstCut, lastCut: the frames of heard that the first and last cut took effect at.
void ExpectFadedOut(const Cut& cut, int rate, const std::vector<float>& heard, std::size_t firstCut,
                    std::size_t lastCut, double ownStep) {
    // What the cuts leave: heard less the fresh starts.
    std::vector<float> left = heard;
    if (!cut.starts.empty()) {
        const std::vector<float> start = FromTheStart(rate, cut.looping, heard.size() - firstCut);
        for (const auto& [begin, end] : cut.starts) {
            for (std::size_t i = firstCut + begin;
                 i < std::min(heard.size(), firstCut + std::min(end, begin + start.size())); ++i)
                left[i] -= start[i - firstCut - begin];
        }
    }
    // The fade's gain is smooth where the sound is loud: the cut adds no step.
    EXPECT_LE(LargestStep(left, firstCut, left.size()), cut.fading * ownStep);
    // Within 5 ms it is over: silence, or the fresh start alone, sample for
    // sample (a resampled one to the last bit but one: the reference starts
    // at another frame of the mixer's blocks).
    EXPECT_LE(Peak(From(left, lastCut + FadeFrames(kDeviceRate))), rate == kDeviceRate ? 0.0 : 1e-6);
}

class FadeAtRate : public ::testing::TestWithParam<int> {};

// Appended: the cut takes effect at the next frame rendered.
TEST_P(FadeAtRate, EveryCutFadesOutWithNoStepOfItsOwn) {
    const int rate = GetParam();
    for (const Cut& cut : kCuts) {
        SCOPED_TRACE(cut.name);
        Scene scene(rate, cut.voices, cut.looping);
        scene.Render(kSteady);
        const double ownStep = LargestStep(scene.heard, 300, kSteady);
        ASSERT_GT(ownStep, 0.005);
        const std::uint32_t meanwhile = cut.cut(scene);
        scene.Render(kAfter);
        ExpectFadedOut(cut, rate, scene.heard, kSteady, kSteady + meanwhile, ownStep);
        EXPECT_GT(std::fabs(scene.heard[kSteady + meanwhile]), 0.01);  // it was cut while it sounded
    }
}

// Rendered again: the cut takes effect (and fades) at the first frame the
// queue is rendered again from, over the very samples queued before it.
TEST_P(FadeAtRate, EveryCutRenderedAgainFadesWhereTheRewriteStarts) {
    const int rate = GetParam();
    for (const Cut& cut : kCuts) {
        SCOPED_TRACE(cut.name);
        Scene scene(rate, cut.voices, cut.looping);
        scene.Render(kSteady + 3000);
        const std::vector<float> queued = scene.heard;
        const double ownStep = LargestStep(scene.heard, 300, kSteady);
        if (cut.cut(scene) != 0) continue;  // rendered meanwhile: appended only
        scene.RenderAgain(3000);            // from kSteady on
        EXPECT_TRUE(std::equal(queued.begin(), queued.begin() + kSteady, scene.heard.begin()));
        scene.Render(kAfter);
        ExpectFadedOut(cut, rate, scene.heard, kSteady, kSteady, ownStep);
    }
}

// The device's rate, rates with a table (up and down), and rates without
// one (the general resampler, up and down).
INSTANTIATE_TEST_SUITE_P(Fade, FadeAtRate, ::testing::Values(48000, 44100, 96000, 31999, 97001));

// A span rendered again with nothing changed in it comes out sample for
// sample as it did: across a fade, from the middle of one, and with a start
// while it fades (each change before the span's first frame).
TEST(Fade, RenderedAgainUnchangedItComesOutTheSame) {
    for (int rate : {48000, 31999}) {
        // from: the first frame rendered again; the changes are at 2000, 2100 and 2160.
        for (std::uint32_t from : {2001u, 2050u, 2101u, 2130u, 2161u, 2300u}) {
            SCOPED_TRACE(testing::Message() << rate << " from " << from);
            Scene scene(rate, 1, true);
            scene.Render(kSteady);
            scene.voices[0]->Stop();
            scene.Render(100);                                              // the fade begun
            if (from > 2100) scene.voices[0]->Play(0, 0, DSBPLAY_LOOPING);  // a start while it fades
            scene.Render(60);
            if (from > 2160) scene.voices[0]->Stop();  // stopped again while the first fade sounds
            scene.Render(1000);
            const std::vector<float> queued = scene.heard;
            scene.RenderAgain(static_cast<std::uint32_t>(queued.size() - from));
            const auto differ = std::mismatch(queued.begin(), queued.end(), scene.heard.begin());
            EXPECT_EQ(differ.first, queued.end()) << "first differs at " << differ.first - queued.begin();
        }
    }
}

// The fade's gain goes down from 1 to 0 and nowhere up again.
TEST(Fade, TheGainFallsSteadilyToSilence) {
    Scene scene(kDeviceRate, 1, true);
    scene.Render(kSteady + 500);
    const std::vector<float> queued = scene.heard;
    scene.voices[0]->Stop();
    scene.RenderAgain(500);
    double last = 1.0;
    for (std::size_t i = kSteady; i < kSteady + FadeFrames(kDeviceRate); ++i) {
        if (std::fabs(queued[i]) < 0.05) continue;
        const double gain = scene.heard[i] / queued[i];
        EXPECT_LE(gain, last + 1e-6) << i;
        EXPECT_GE(gain, 0.0) << i;
        last = gain;
    }
    EXPECT_GT(std::fabs(scene.heard[kSteady] / queued[kSteady]), 0.99);
    EXPECT_LT(last, 0.05);
}

// Past the mixer's count of released buffers it keeps, a further one
// released while it sounds is cut off at once: silent at the cut, and the
// rest still fade out.
TEST(Fade, ReleasesPastTheBoundAreCutOffAtOnce) {
    Scene scene(kDeviceRate, 20, true);
    scene.Render(kSteady);
    for (std::size_t v = 0; v < scene.voices.size(); ++v) scene.Release(v);
    scene.Render(kAfter);
    EXPECT_GT(std::fabs(scene.heard[kSteady]), 0.0);
    EXPECT_EQ(Peak(From(scene.heard, kSteady + FadeFrames(kDeviceRate))), 0.0);
    // The copies go once nothing renders them again: round after round of
    // releases fades out.
    scene.Render(48000);
    for (int round = 0; round < 3; ++round) {
        const WAVEFORMATEX format = Pcm(1, kDeviceRate, 16);
        std::vector<LPDIRECTSOUNDBUFFER> buffers;
        for (int v = 0; v < 16; ++v) {
            buffers.push_back(scene.pull.Buffer(&format, Tone(kDeviceRate)));
            buffers.back()->SetPan(DSBPAN_RIGHT);
            buffers.back()->SetVolume(-2408);  // a sixteenth
            buffers.back()->SetCurrentPosition(static_cast<DWORD>(2 * v));
            buffers.back()->Play(0, 0, DSBPLAY_LOOPING);
        }
        scene.Render(kSteady);
        const double ownStep = LargestStep(scene.heard, scene.heard.size() - 1500, scene.heard.size());
        const std::size_t cutAt = scene.heard.size();
        for (LPDIRECTSOUNDBUFFER buffer : buffers) buffer->Release();
        scene.Render(kAfter);
        EXPECT_LE(LargestStep(scene.heard, cutAt, scene.heard.size()), ownStep) << round;
        EXPECT_EQ(Peak(From(scene.heard, cutAt + FadeFrames(kDeviceRate))), 0.0) << round;
        scene.Render(48000);  // past the history's reach
    }
}

// The output rests while nothing sounds: a fade still sounds.
TEST(Fade, TheMixerSoundsUntilTheFadeIsOver) {
    using namespace qv::dsound;
    Mixer mixer;
    ASSERT_TRUE(mixer.SetRate(kDeviceRate));
    SoundData data;
    const WAVEFORMATEX format = Pcm(1, kDeviceRate, 16);
    ASSERT_EQ(SampleFormatFromWave(format, &data.format), DS_OK);
    const std::vector<BYTE> tone = Tone(kDeviceRate);
    ASSERT_TRUE(data.bytes.Allocate(tone.size()));
    std::copy(tone.begin(), tone.end(), data.bytes.data());
    data.frames = kDeviceRate;
    Voice voice(&data);
    std::vector<float> out(2 * 512);
    const auto sounding = [&] {
        std::lock_guard lock(mixer.mutex());
        return mixer.SoundingLocked();
    };
    {
        std::lock_guard lock(mixer.mutex());
        mixer.AttachLocked(&voice);
        mixer.PlayLocked(voice, true);
    }
    mixer.RenderRealtime(out.data(), 512);
    {
        std::lock_guard lock(mixer.mutex());
        mixer.StopLocked(voice);
    }
    EXPECT_TRUE(sounding());
    mixer.RenderRealtime(out.data(), 16);
    EXPECT_TRUE(sounding());
    mixer.RenderRealtime(out.data(), static_cast<std::uint32_t>(FadeFrames(kDeviceRate)) - 16);
    EXPECT_FALSE(sounding());
    mixer.RenderRealtime(out.data(), 512);
    EXPECT_EQ(Peak(out), 0.0);
    std::lock_guard lock(mixer.mutex());
    mixer.DetachLocked(&voice);
}

}  // namespace
