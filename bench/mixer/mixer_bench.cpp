// Mixer cost per voice and output frame for each recording's format, the
// time one period takes, and how soon a started buffer sounds.
#include "dsound.h"
#include "dsound_testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifdef QV_BENCH_OPENAL
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#endif

namespace {

constexpr int kDeviceRate = 48000;
constexpr int kPeriod = 512;

struct Recording {
    const char* name;
    DWORD rate;
    WORD bits;
};
// The formats of the program's recordings.
constexpr Recording kRecordings[] = {{"44100Hz_8bit", 44100, 8}, {"16000Hz_16bit", 16000, 16}, {"32000Hz_16bit", 32000, 16}};

WAVEFORMATEX MonoFormat(const Recording& recording) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = recording.rate;
    format.wBitsPerSample = recording.bits;
    format.nBlockAlign = static_cast<WORD>(recording.bits / 8);
    format.nAvgBytesPerSec = recording.rate * format.nBlockAlign;
    return format;
}

// One second of a sine in the recording's format.
std::vector<BYTE> SineBytes(const Recording& recording) {
    std::vector<BYTE> bytes(recording.rate * (recording.bits / 8));
    for (DWORD i = 0; i < recording.rate; ++i) {
        const double v = 0.5 * std::sin(2 * M_PI * 440.0 * i / recording.rate);
        if (recording.bits == 8) {
            bytes[i] = static_cast<BYTE>(std::lround(128 + 127 * v));
        } else {
            const auto s = static_cast<std::int16_t>(std::lround(32767 * v));
            std::memcpy(&bytes[2 * i], &s, 2);
        }
    }
    return bytes;
}

struct Mix {
    LPDIRECTSOUND device = nullptr;
    qv::testing::PullOutput* output = nullptr;
    std::vector<LPDIRECTSOUNDBUFFER> buffers;

    Mix(const Recording& recording, int voices, DWORD playFlags) {
        qv::testing::CreatePullDevice(kDeviceRate, &device, &output);
        const WAVEFORMATEX format = MonoFormat(recording);
        const std::vector<BYTE> bytes = SineBytes(recording);
        DSBUFFERDESC description{};
        description.dwSize = 20;
        description.dwFlags = DSBCAPS_STATIC | DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME;
        description.dwBufferBytes = static_cast<DWORD>(bytes.size());
        description.lpwfxFormat = &format;
        for (int v = 0; v < voices; ++v) {
            LPDIRECTSOUNDBUFFER buffer = nullptr;
            if (device->CreateSoundBuffer(&description, &buffer, nullptr) != DS_OK) break;
            void* region;
            DWORD length;
            buffer->Lock(0, description.dwBufferBytes, &region, &length, nullptr, nullptr, 0);
            std::memcpy(region, bytes.data(), length);
            buffer->Unlock(region, length, nullptr, 0);
            buffer->SetPan(v % 2 ? 10000 : -10000);
            buffer->SetCurrentPosition(static_cast<DWORD>(v * 97 * format.nBlockAlign));
            if (playFlags != 0xFFFFFFFF) buffer->Play(0, 0, playFlags);
            buffers.push_back(buffer);
        }
    }
    ~Mix() {
        for (LPDIRECTSOUNDBUFFER buffer : buffers) buffer->Release();
        device->Release();
    }
};

void SetPerFrameVoice(benchmark::State& state, int voices) {
    state.counters["ns_per_frame_voice"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kPeriod * voices * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Mixer(benchmark::State& state, const Recording& recording) {
    const int voices = static_cast<int>(state.range(0));
    Mix mix(recording, voices, DSBPLAY_LOOPING);
    std::vector<float> out(2 * kPeriod);
    for (auto _ : state) {
        mix.output->Render(out.data(), kPeriod);
        benchmark::DoNotOptimize(out.data());
    }
    SetPerFrameVoice(state, voices);
}

// Each period's own time with the program's load (the noise loop and a
// voice), as a distribution, against the period's length.
void BM_PeriodTime(benchmark::State& state) {
    Mix mix(kRecordings[0], 2, DSBPLAY_LOOPING);
    std::vector<float> out(2 * kPeriod);
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        mix.output->Render(out.data(), kPeriod);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
    state.counters["period_us"] = 1e6 * kPeriod / kDeviceRate;
}
BENCHMARK(BM_PeriodTime)->Iterations(20000);

// Frames rendered from a Play to the first frame of that buffer.
void BM_PlayToFirstSample(benchmark::State& state) {
    Mix mix(kRecordings[1], 1, 0xFFFFFFFF);
    std::vector<float> out(2 * kPeriod);
    double worst = 0;
    for (auto _ : state) {
        mix.buffers[0]->Stop();
        mix.buffers[0]->SetCurrentPosition(2 * 1000);  // a non-zero sample
        mix.output->Render(out.data(), kPeriod);
        mix.buffers[0]->Play(0, 0, 0);
        int frames = 0;
        for (int period = 0; period < 4; ++period) {
            mix.output->Render(out.data(), kPeriod);
            const auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0; });
            if (first != out.end()) {
                frames += static_cast<int>(first - out.begin()) / 2;
                break;
            }
            frames += kPeriod;
        }
        worst = std::max(worst, static_cast<double>(frames));
    }
    state.counters["worst_frames"] = worst;
    state.counters["period_frames"] = kPeriod;
}
BENCHMARK(BM_PlayToFirstSample)->Iterations(200);

#ifdef QV_BENCH_OPENAL
// The same voices through a general-purpose mixer's loopback device.
// names: what this library version calls the resampler (older versions name
// bsinc24 by its order), separated by '|'.
bool NamedAs(const char* name, const std::string& names) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = names.find('|', start);
        if (names.compare(start, end - start, name) == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

void BM_OpenAL(benchmark::State& state, const Recording& recording, const char* resampler) {
    const int voices = static_cast<int>(state.range(0));
    auto openLoopback = reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
    auto render = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
    if (!openLoopback || !render) {
        state.SkipWithError("no loopback device");
        return;
    }
    ALCdevice* device = openLoopback(nullptr);
    const ALCint attributes[] = {ALC_FREQUENCY, kDeviceRate, ALC_FORMAT_CHANNELS_SOFT, ALC_STEREO_SOFT,
                                 ALC_FORMAT_TYPE_SOFT, ALC_FLOAT_SOFT, ALC_MONO_SOURCES, 64, 0};
    ALCcontext* context = device ? alcCreateContext(device, attributes) : nullptr;
    if (!context) {
        state.SkipWithError("no loopback context");
        if (device) alcCloseDevice(device);
        return;
    }
    alcMakeContextCurrent(context);
    ALint chosen = -1;
    auto resamplerName = reinterpret_cast<LPALGETSTRINGISOFT>(alGetProcAddress("alGetStringiSOFT"));
    const ALint count = resamplerName ? alGetInteger(AL_NUM_RESAMPLERS_SOFT) : 0;
    for (ALint i = 0; i < count; ++i) {
        if (NamedAs(resamplerName(AL_RESAMPLER_NAME_SOFT, i), resampler)) chosen = i;
    }
    if (chosen < 0) {
        state.SkipWithError("resampler not offered");
    } else {
        const std::vector<BYTE> bytes = SineBytes(recording);
        ALuint buffer;
        alGenBuffers(1, &buffer);
        alBufferData(buffer, recording.bits == 8 ? AL_FORMAT_MONO8 : AL_FORMAT_MONO16, bytes.data(),
                     static_cast<ALsizei>(bytes.size()), static_cast<ALsizei>(recording.rate));
        std::vector<ALuint> sources(voices);
        alGenSources(voices, sources.data());
        for (int v = 0; v < voices; ++v) {
            alSourcei(sources[v], AL_BUFFER, static_cast<ALint>(buffer));
            alSourcei(sources[v], AL_LOOPING, AL_TRUE);
            alSourcei(sources[v], AL_SOURCE_RESAMPLER_SOFT, chosen);
            alSource3f(sources[v], AL_POSITION, v % 2 ? 1.0f : -1.0f, 0, 0);
            alSourcePlay(sources[v]);
        }
        std::vector<float> out(2 * kPeriod);
        for (auto _ : state) {
            render(device, out.data(), kPeriod);
            benchmark::DoNotOptimize(out.data());
        }
        SetPerFrameVoice(state, voices);
        alDeleteSources(voices, sources.data());
        alDeleteBuffers(1, &buffer);
    }
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
}
#endif

const int kRegistered = [] {
    for (const Recording& recording : kRecordings) {
        benchmark::RegisterBenchmark((std::string("BM_Mixer/") + recording.name).c_str(), BM_Mixer, recording)
            ->Arg(1)
            ->Arg(8);
#ifdef QV_BENCH_OPENAL
        for (const auto& [label, names] : {std::pair{"bsinc24", "bsinc24|23rd order Sinc"}, std::pair{"linear", "Linear"}}) {
            benchmark::RegisterBenchmark((std::string("BM_OpenAL_") + label + "/" + recording.name).c_str(),
                                         BM_OpenAL, recording, names)
                ->Arg(1)
                ->Arg(8);
        }
#endif
    }
    return 0;
}();

}  // namespace
