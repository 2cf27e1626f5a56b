// From a click's handler to its sound leaving the mixer, and the memory that
// many clicks leave behind, on a real device whose mixer is pulled by hand.
#include "PreloadSlots.h"
#include "RobotSoundController.h"
#include "SoundDevice.h"
#include "dsound_testing.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 48000;
constexpr std::uint32_t kPeriodFrames = 512;  // the period the output asks for

qv::testing::PullOutput* g_output = nullptr;

// The device is made once: the program never releases its device either.
void OpenPullDevice() {
    if (g_soundDevice) return;
    if (qv::testing::CreatePullDevice(kRate, &g_soundDevice, &g_output) != DS_OK) {
        std::fprintf(stderr, "no pull device\n");
        std::exit(1);
    }
}

// A 440 Hz tone of 16-bit mono at 22050 Hz, loud from its first sample.
std::string ToneFile() {
    static std::string path;
    if (!path.empty()) return path;
    char pattern[] = "/tmp/robot_bench.XXXXXX";
    if (!mkdtemp(pattern)) std::exit(1);
    static const struct RemoveOnExit {
        std::string dir;
        ~RemoveOnExit() { fs::remove_all(dir); }
    } cleanup{pattern};
    path = std::string(pattern) + "/tone.wav";
    const DWORD frames = 22050, dataBytes = frames * 2;
    std::string image = "RIFF";
    auto put = [&](DWORD v, int bytes) {
        for (int i = 0; i < bytes; ++i) image.push_back(char((v >> (8 * i)) & 0xFF));
    };
    put(36 + dataBytes, 4);
    image += "WAVEfmt ";
    put(16, 4), put(1, 2), put(1, 2), put(22050, 4), put(44100, 4), put(2, 2), put(16, 2);
    image += "data";
    put(dataBytes, 4);
    for (DWORD i = 0; i < frames; ++i)
        put(DWORD(std::lround(12000 * std::cos(2 * M_PI * 440 * i / 22050.0))) & 0xFFFF, 2);
    std::ofstream(path, std::ios::binary) << image;
    return path;
}

// Index of the first frame of one rendered period whose channel (0 left,
// 1 right) is not silent; the period's length when there is none.
std::uint32_t FirstSoundingFrame(int channel) {
    std::vector<float> mix(2 * kPeriodFrames);
    g_output->Render(mix.data(), kPeriodFrames);
    for (std::uint32_t f = 0; f < kPeriodFrames; ++f)
        if (std::fabs(mix[2 * f + channel]) > 1e-4f) return f;
    return kPeriodFrames;
}

void Settle() {
    std::vector<float> mix(2 * kPeriodFrames);
    g_output->Render(mix.data(), kPeriodFrames);
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Plug PP from unpowered. The noise must sound in the first period after the
// handler; "whereami" opens with silence, so its start shows as the mixer's
// play cursor having left 0 within that period.
void BM_PlugPPToFirstSample(benchmark::State& state) {
    OpenPullDevice();
    CRobotSoundController controller;
    double noiseFrames = 0, voiceStarted = 0, worstNoiseFrame = 0;
    for (auto _ : state) {
        controller.StopVoice();
        controller.SetNoise(FALSE);
        Settle();
        const auto start = std::chrono::steady_clock::now();
        controller.PlugPP();
        state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));

        const std::uint32_t first = FirstSoundingFrame(0);
        noiseFrames += first;
        worstNoiseFrame = std::max<double>(worstNoiseFrame, first);
        DWORD play = 0, write = 0;
        if (g_voiceClip && g_voiceClip->buffers[0] &&
            g_voiceClip->buffers[0]->GetCurrentPosition(&play, &write) == DS_OK && play > 0)
            voiceStarted += 1;
    }
    state.counters["noise_first_frame"] = benchmark::Counter(noiseFrames, benchmark::Counter::kAvgIterations);
    state.counters["noise_worst_frame"] = worstNoiseFrame;  // below 512: within one period
    state.counters["voice_started_in_period"] = benchmark::Counter(voiceStarted, benchmark::Counter::kAvgIterations);
    controller.StopVoice();
    controller.SetNoise(FALSE);
}
BENCHMARK(BM_PlugPPToFirstSample)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// Play PreLoad: the handler (target under 1 ms) and the tone's first frame on
// the right channel in the first period after it.
void BM_PlayPreloadToFirstSample(benchmark::State& state) {
    OpenPullDevice();
    CRobotSoundController controller;
    controller.Preload(1, CString(ToneFile()));
    double frames = 0, worst = 0;
    for (auto _ : state) {
        controller.StopVoice();
        Settle();
        const auto start = std::chrono::steady_clock::now();
        controller.PlayPreload(1);
        state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));

        const std::uint32_t first = FirstSoundingFrame(1);
        frames += first;
        worst = std::max<double>(worst, first);
    }
    state.counters["right_first_frame"] = benchmark::Counter(frames, benchmark::Counter::kAvgIterations);
    state.counters["right_worst_frame"] = worst;  // below 512: within one period
    controller.StopVoice();
}
BENCHMARK(BM_PlayPreloadToFirstSample)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

std::size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The heap after 10 and after 1000 rounds of a click sequence; the growth
// between them must stay within 1 MB.
template <typename Round>
void MeasureGrowth(benchmark::State& state, Round round) {
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) round();
        const std::size_t after10 = HeapInUse();
        for (int i = 10; i < 1000; ++i) round();
        const std::size_t after1000 = HeapInUse();
        state.counters["heap_after_10"] = double(after10);
        state.counters["heap_after_1000"] = double(after1000);
        state.counters["growth_bytes"] = double(after1000) - double(after10);
    }
}

void BM_MemoryPowerCycles(benchmark::State& state) {
    OpenPullDevice();
    CRobotSoundController controller;
    MeasureGrowth(state, [&] {
        controller.PowerUp();
        controller.StopVoice();  // Power Off
        controller.SetNoise(FALSE);
    });
}
BENCHMARK(BM_MemoryPowerCycles)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MemoryFilePlays(benchmark::State& state) {
    OpenPullDevice();
    CRobotSoundController controller;
    const CString tone(ToneFile());
    MeasureGrowth(state, [&] { controller.PlayFile(tone); });
    controller.StopVoice();
}
BENCHMARK(BM_MemoryFilePlays)->Iterations(1)->Unit(benchmark::kMillisecond);

// PreLoad 1 clicked again and again: each load reads the file anew, and the
// clip the slot held goes.
void BM_MemoryPreloadReloads(benchmark::State& state) {
    OpenPullDevice();
    CRobotSoundController controller;
    const CString tone(ToneFile());
    MeasureGrowth(state, [&] { controller.Preload(1, tone); });
}
BENCHMARK(BM_MemoryPreloadReloads)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same while the slot's clip sounds on the voice channel: the channel
// keeps the old clip until the next play drops it.
void BM_MemoryPreloadReloadsWhileSounding(benchmark::State& state) {
    OpenPullDevice();
    CRobotSoundController controller;
    const CString tone(ToneFile());
    controller.PowerUp();
    controller.Preload(1, tone);
    MeasureGrowth(state, [&] {
        controller.PlayPreload(1);
        Settle();
        controller.Preload(1, tone);
    });
    controller.StopVoice();
    controller.SetNoise(FALSE);
}
BENCHMARK(BM_MemoryPreloadReloadsWhileSounding)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
