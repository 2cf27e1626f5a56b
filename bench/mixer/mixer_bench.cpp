// Mixer cost per voice and output frame for each recording's format (alone,
// and taking turns with a general-purpose mixer's resamplers), the time one
// period takes, and how soon a started buffer sounds.
#include "dsound.h"
#include "dsound_testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef QV_BENCH_OPENAL
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#endif

namespace {

// Both mixers are set to this output rate, so each converts a recording by the same ratio and
// their costs can be compared.
constexpr int kDeviceRate = 48000;
// Frames asked for in one Render call: 512 at 48000 Hz is about 10.67 ms of sound. Output is
// interleaved stereo float, so the buffers below hold 2 * kPeriod values.
constexpr int kPeriod = 512;

struct Recording {
    const char* name;
    DWORD rate;
    // Either 8 or 16: SineBytes writes two bytes a sample for anything that is not 8.
    WORD bits;
};
// The formats of the program's recordings.
constexpr Recording kRecordings[] = {
    {"44100Hz_8bit", 44100, 8}, {"16000Hz_16bit", 16000, 16}, {"32000Hz_16bit", 32000, 16}};

WAVEFORMATEX MonoFormat(const Recording& recording) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 1;
    format.nSamplesPerSec = recording.rate;
    format.wBitsPerSample = recording.bits;
    // With one channel a block is a single sample: 1 byte at 8 bits, 2 at 16. The byte rate below
    // follows from it, so 16000 Hz at 16 bits gives 32000 bytes a second.
    format.nBlockAlign = static_cast<WORD>(recording.bits / 8);
    format.nAvgBytesPerSec = recording.rate * format.nBlockAlign;
    return format;
}

// One second of a sine in the recording's format.
std::vector<BYTE> SineBytes(const Recording& recording) {
    std::vector<BYTE> bytes(recording.rate * (recording.bits / 8));
    for (DWORD i = 0; i < recording.rate; ++i) {
        // Half of full scale, so v stays within -0.5 to 0.5. A whole 440 cycles fit in the second,
        // so a looping buffer wraps without a jump.
        const double v = 0.5 * std::sin(2 * M_PI * 440.0 * i / recording.rate);
        if (recording.bits == 8) {
            // 8-bit PCM is unsigned with silence at 128, so the sine runs from about 65 to 192.
            bytes[i] = static_cast<BYTE>(std::lround(128 + 127 * v));
        } else {
            const auto s = static_cast<std::int16_t>(std::lround(32767 * v));
            std::memcpy(&bytes[2 * i], &s, 2);
        }
    }
    return bytes;
}

// Owns the device and the buffers made on it. The output pointer comes with the device and is not
// released separately.
struct Mix {
    LPDIRECTSOUND device = nullptr;
    qv::testing::PullOutput* output = nullptr;
    std::vector<LPDIRECTSOUNDBUFFER> buffers;

    // Each voice gets its own buffer with the same second of sound. A playFlags of 0xFFFFFFFF is
    // no DirectSound flag set here but a marker that leaves the buffers stopped, for a caller that
    // starts them itself.
    Mix(const Recording& recording, int voices, DWORD playFlags) {
        qv::testing::CreatePullDevice(kDeviceRate, &device, &output);
        const WAVEFORMATEX format = MonoFormat(recording);
        const std::vector<BYTE> bytes = SineBytes(recording);
        DSBUFFERDESC description{};
        description.dwSize = 20;
        // DirectSound grants controls only at creation, so the SetPan below depends on
        // DSBCAPS_CTRLPAN being in this list.
        description.dwFlags = DSBCAPS_STATIC | DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME;
        description.dwBufferBytes = static_cast<DWORD>(bytes.size());
        description.lpwfxFormat = &format;
        for (int v = 0; v < voices; ++v) {
            LPDIRECTSOUNDBUFFER buffer = nullptr;
            if (device->CreateSoundBuffer(&description, &buffer, nullptr) != DS_OK) break;
            void* region;
            DWORD length;
            // Locking from offset 0 for the full size cannot wrap, so the sound fits one region
            // and the second pointer and length can be null.
            buffer->Lock(0, description.dwBufferBytes, &region, &length, nullptr, nullptr, 0);
            std::memcpy(region, bytes.data(), length);
            buffer->Unlock(region, length, nullptr, 0);
            // Even voices go hard left and odd ones hard right, so two voices put work on both
            // channels.
            buffer->SetPan(v % 2 ? 10000 : -10000);
            // Voices start 97 frames apart, so they do not all read the same place. The block size
            // turns frames into bytes: voice 3 of a 16-bit recording starts at 3 * 97 * 2 = 582.
            buffer->SetCurrentPosition(static_cast<DWORD>(v * 97 * format.nBlockAlign));
            if (playFlags != 0xFFFFFFFF) buffer->Play(0, 0, playFlags);
            buffers.push_back(buffer);
        }
    }
    ~Mix() {
        // The buffers were made by the device, so they are released before it.
        for (LPDIRECTSOUNDBUFFER buffer : buffers) buffer->Release();
        device->Release();
    }
};

// Call this after the timing loop, when the iteration count is final. The rate divides the work by
// the time and the inversion turns it over, while 1e-9 makes the result nanoseconds: 1000 periods
// of 8 voices are 4,096,000 voice frames, so 0.02 s gives about 4.9 ns.
void SetPerFrameVoice(benchmark::State& state, int voices) {
    state.counters["ns_per_frame_voice"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kPeriod * voices * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Mixer(benchmark::State& state, const Recording& recording) {
    const int voices = static_cast<int>(state.range(0));
    // Looping keeps every voice sounding however many periods the benchmark runs; a one-second
    // buffer played once would end and leave only silence to time.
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
// Each period's render timed, with a pause of between after it; sorted.
std::vector<double> PeriodMicros(benchmark::State& state, Mix& mix, std::chrono::microseconds between) {
    std::vector<float> out(2 * kPeriod);
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        mix.output->Render(out.data(), kPeriod);
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (between.count() > 0) std::this_thread::sleep_for(between);
    }
    std::sort(micros.begin(), micros.end());
    return micros;
}

void BM_PeriodTime(benchmark::State& state) {
    Mix mix(kRecordings[0], 2, DSBPLAY_LOOPING);
    const std::vector<double> micros = PeriodMicros(state, mix, std::chrono::microseconds(0));
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
    state.counters["max_us"] = micros.back();
    state.counters["period_us"] = 1e6 * kPeriod / kDeviceRate;
}
BENCHMARK(BM_PeriodTime)->Iterations(20000);

// The render's period time while callers on other threads change voices
// every few tens of microseconds (play, stop, move, pan, frequency, status,
// lock and unlock, make and release): every one of them holds the mixer's lock for a
// step of bounded length only, so the worst period stays near the worst
// period alone. A caller that held the lock long (zeroing a buffer, say)
// would show here as a worst period that long. Run on a few cores: on one,
// a caller preempted while it holds the lock makes the render wait a slice.
void BM_RenderBesideCallers(benchmark::State& state) {
    const int callers = static_cast<int>(state.range(0));
    Mix mix(kRecordings[0], 4, DSBPLAY_LOOPING);
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            LPDIRECTSOUNDBUFFER own = mix.buffers[static_cast<std::size_t>(c) % mix.buffers.size()];
            const WAVEFORMATEX format = MonoFormat(kRecordings[0]);
            DSBUFFERDESC description{};
            description.dwSize = 20;
            description.dwFlags = DSBCAPS_CTRLPAN | DSBCAPS_CTRLFREQUENCY;
            description.dwBufferBytes = 1 << 16;
            description.lpwfxFormat = &format;
            for (unsigned i = 0; !stop; ++i) {
                DWORD status, play, write;
                void* region;
                DWORD length;
                switch (i % 8) {
                case 0:
                    own->Stop();
                    break;
                case 1:
                    own->Play(0, 0, DSBPLAY_LOOPING);
                    break;
                case 2:
                    own->SetCurrentPosition((i * 97) % 40000);
                    break;
                case 3:
                    own->SetPan(static_cast<LONG>(i % 2001) - 1000);
                    break;
                case 4:
                    own->SetFrequency(i % 16 < 8 ? 44100 : 48000);
                    break;
                case 5:
                    own->GetStatus(&status);
                    own->GetCurrentPosition(&play, &write);
                    break;
                case 6:
                    if (own->Lock(0, 64, &region, &length, nullptr, nullptr, 0) == DS_OK)
                        own->Unlock(region, length, nullptr, 0);
                    break;
                default: {
                    LPDIRECTSOUNDBUFFER made = nullptr;
                    if (mix.device->CreateSoundBuffer(&description, &made, nullptr) == DS_OK) made->Release();
                    break;
                }
                }
                ++calls;
                // Busy callers, not a storm: a storm of callers would keep
                // the lock always wanted, and the render would queue for it.
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    // Real time between periods, as an output leaves it.
    const std::vector<double> micros = PeriodMicros(state, mix, std::chrono::microseconds(200));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p999_us"] = micros[micros.size() * 999 / 1000];
    state.counters["max_us"] = micros.back();
    state.counters["calls"] = static_cast<double>(calls.load());
}
BENCHMARK(BM_RenderBesideCallers)->Arg(0)->Arg(3)->Iterations(5000)->UseRealTime();

// Frames rendered from a Play to the first frame of that buffer.
void BM_PlayToFirstSample(benchmark::State& state) {
    // The marker leaves the one buffer stopped, so that the loop decides when it plays.
    Mix mix(kRecordings[1], 1, 0xFFFFFFFF);
    std::vector<float> out(2 * kPeriod);
    double worst = 0;
    for (auto _ : state) {
        mix.buffers[0]->Stop();
        mix.buffers[0]->SetCurrentPosition(2 * 1000);  // a non-zero sample
        // One period is rendered while the buffer is stopped, so that sound from the pass before
        // is not taken for the new start.
        mix.output->Render(out.data(), kPeriod);
        mix.buffers[0]->Play(0, 0, 0);
        int frames = 0;
        // Each silent period adds 512 frames. If all four are silent the result is 2048, which
        // stands for no sound found.
        for (int period = 0; period < 4; ++period) {
            mix.output->Render(out.data(), kPeriod);
            const auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0; });
            if (first != out.end()) {
                // The samples are interleaved, so half the index is the frame: index 6 is frame 3,
                // and after one silent period the total is 512 + 3 = 515.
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
        // The whole piece between separators must match, case included. For the last piece end is
        // npos, and compare cuts the oversized length at the end of the string.
        if (names.compare(start, end - start, name) == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// The same voices on a loopback device of the general-purpose mixer, with
// the named resampler.
class OpenALMix {
public:
    OpenALMix(const Recording& recording, int voices, const char* resampler) {
        auto openLoopback =
            reinterpret_cast<LPALCLOOPBACKOPENDEVICESOFT>(alcGetProcAddress(nullptr, "alcLoopbackOpenDeviceSOFT"));
        render_ = reinterpret_cast<LPALCRENDERSAMPLESSOFT>(alcGetProcAddress(nullptr, "alcRenderSamplesSOFT"));
        if (!openLoopback || !render_) {
            error_ = "no loopback device";
            return;
        }
        device_ = openLoopback(nullptr);
        const ALCint attributes[] = {ALC_FREQUENCY,
                                     kDeviceRate,
                                     ALC_FORMAT_CHANNELS_SOFT,
                                     ALC_STEREO_SOFT,
                                     ALC_FORMAT_TYPE_SOFT,
                                     ALC_FLOAT_SOFT,
                                     ALC_MONO_SOURCES,
                                     64,
                                     0};
        context_ = device_ ? alcCreateContext(device_, attributes) : nullptr;
        if (!context_) {
            error_ = "no loopback context";
            return;
        }
        alcMakeContextCurrent(context_);
        ALint chosen = -1;
        auto resamplerName = reinterpret_cast<LPALGETSTRINGISOFT>(alGetProcAddress("alGetStringiSOFT"));
        const ALint count = resamplerName ? alGetInteger(AL_NUM_RESAMPLERS_SOFT) : 0;
        for (ALint i = 0; i < count; ++i) {
            if (NamedAs(resamplerName(AL_RESAMPLER_NAME_SOFT, i), resampler)) chosen = i;
        }
        if (chosen < 0) {
            error_ = "resampler not offered";
            return;
        }
        const std::vector<BYTE> bytes = SineBytes(recording);
        alGenBuffers(1, &buffer_);
        alBufferData(buffer_, recording.bits == 8 ? AL_FORMAT_MONO8 : AL_FORMAT_MONO16, bytes.data(),
                     static_cast<ALsizei>(bytes.size()), static_cast<ALsizei>(recording.rate));
        sources_.resize(static_cast<std::size_t>(voices));
        alGenSources(voices, sources_.data());
        for (int v = 0; v < voices; ++v) {
            alSourcei(sources_[v], AL_BUFFER, static_cast<ALint>(buffer_));
            alSourcei(sources_[v], AL_LOOPING, AL_TRUE);
            alSourcei(sources_[v], AL_SOURCE_RESAMPLER_SOFT, chosen);
            alSource3f(sources_[v], AL_POSITION, v % 2 ? 1.0f : -1.0f, 0, 0);
            alSourcePlay(sources_[v]);
        }
    }
    ~OpenALMix() {
        if (!sources_.empty()) alDeleteSources(static_cast<ALsizei>(sources_.size()), sources_.data());
        if (buffer_) alDeleteBuffers(1, &buffer_);
        if (context_) {
            alcMakeContextCurrent(nullptr);
            alcDestroyContext(context_);
        }
        if (device_) alcCloseDevice(device_);
    }
    OpenALMix(const OpenALMix&) = delete;
    OpenALMix& operator=(const OpenALMix&) = delete;

    // Null when the mix is ready. Check it before Render, because a failed constructor may leave
    // render_ null.
    const char* error() const { return error_; }
    // Each mix renders on its own context; several live in one process.
    void Render(float* out, int frames) {
        alcMakeContextCurrent(context_);
        render_(device_, out, frames);
    }

private:
    LPALCRENDERSAMPLESSOFT render_ = nullptr;
    ALCdevice* device_ = nullptr;
    ALCcontext* context_ = nullptr;
    ALuint buffer_ = 0;
    std::vector<ALuint> sources_;
    const char* error_ = nullptr;
};

void BM_OpenAL(benchmark::State& state, const Recording& recording, const char* resampler) {
    const int voices = static_cast<int>(state.range(0));
    OpenALMix mix(recording, voices, resampler);
    if (mix.error()) {
        // Marks the benchmark as skipped with the reason, so a library lacking this resampler does
        // not stop the other benchmarks.
        state.SkipWithError(mix.error());
        return;
    }
    std::vector<float> out(2 * kPeriod);
    for (auto _ : state) {
        mix.Render(out.data(), kPeriod);
        benchmark::DoNotOptimize(out.data());
    }
    SetPerFrameVoice(state, voices);
}

// Ours, bsinc24 and linear taking turns period by period, each period timed:
// a machine whose load changes slows all three alike, so their ratios hold.
// Medians per voice and output frame.
void BM_SameRun(benchmark::State& state, const Recording& recording) {
    const int voices = static_cast<int>(state.range(0));
    Mix ours(recording, voices, DSBPLAY_LOOPING);
    OpenALMix bsinc(recording, voices, "bsinc24|23rd order Sinc");
    OpenALMix linear(recording, voices, "Linear");
    if (bsinc.error() || linear.error()) {
        state.SkipWithError(bsinc.error() ? bsinc.error() : linear.error());
        return;
    }
    std::vector<float> out(2 * kPeriod);
    // In turn order: ours, bsinc24, linear.
    std::vector<double> times[3];
    // Times one render and stores nanoseconds per voice and output frame: 20480 ns for a period of
    // 8 voices is 20480 / (512 * 8) = 5.
    const auto timed = [&](std::vector<double>& into, auto render) {
        const auto start = std::chrono::steady_clock::now();
        render();
        benchmark::DoNotOptimize(out.data());
        into.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                       (static_cast<double>(kPeriod) * voices));
    };
    for (auto _ : state) {
        timed(times[0], [&] { ours.output->Render(out.data(), kPeriod); });
        timed(times[1], [&] { bsinc.Render(out.data(), kPeriod); });
        timed(times[2], [&] { linear.Render(out.data(), kPeriod); });
    }
    // Only the middle element is put in place, which is cheaper than a full sort but leaves the
    // list reordered. The list must not be empty; with an even count this is the upper of the two
    // middle values.
    const auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double oursNs = median(times[0]), bsincNs = median(times[1]), linearNs = median(times[2]);
    state.counters["ours_ns"] = oursNs;
    state.counters["bsinc24_ns"] = bsincNs;
    state.counters["linear_ns"] = linearNs;
    // Below 1 means our mixer took less time than bsinc24.
    state.counters["ours_over_bsinc24"] = oursNs / bsincNs;
}
#endif

// Beyond the recordings: a rate the mixer has a table for, down, and rates it
// has none for, down and up.
constexpr Recording kOtherRates[] = {
    {"96000Hz_16bit", 96000, 16}, {"100000Hz_16bit", 100000, 16}, {"12345Hz_16bit", 12345, 16}};

const int kRegistered = [] {
    for (const Recording& recording : kOtherRates) {
        benchmark::RegisterBenchmark((std::string("BM_Mixer/") + recording.name).c_str(), BM_Mixer, recording)->Arg(1);
    }
    for (const Recording& recording : kRecordings) {
        benchmark::RegisterBenchmark((std::string("BM_Mixer/") + recording.name).c_str(), BM_Mixer, recording)
            ->Arg(1)
            ->Arg(8);
#ifdef QV_BENCH_OPENAL
        for (const auto& [label, names] :
             {std::pair{"bsinc24", "bsinc24|23rd order Sinc"}, std::pair{"linear", "Linear"}}) {
            benchmark::RegisterBenchmark((std::string("BM_OpenAL_") + label + "/" + recording.name).c_str(), BM_OpenAL,
                                         recording, names)
                ->Arg(1)
                ->Arg(8);
        }
        benchmark::RegisterBenchmark((std::string("BM_SameRun/") + recording.name).c_str(), BM_SameRun, recording)
            ->Arg(1)
            ->Arg(8)
            ->Iterations(20000);
#endif
    }
    return 0;
}();

}  // namespace
