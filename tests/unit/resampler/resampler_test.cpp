// The resampler at the mixer's level: a looped tone at each source rate the
// program meets, into each device rate, measured in the output's spectrum;
// and the loops of each instruction set against a plain sum.
#include "mixer/mixer.h"
#include "mixer/resample.h"
#include "mixer/sinc_kernel.h"
#include "mixer/wave_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

namespace qv::dsound {
namespace {

constexpr std::size_t kFftFrames = 16384;

WAVEFORMATEX FloatFormat(WORD channels, DWORD rate) {
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = 32;
    format.nBlockAlign = static_cast<WORD>(4 * channels);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    return format;
}

// One second of a sine of whole hertz at sourceRate, looped on a mixer at
// deviceRate: a seamless tone. Gives the left channel of frames output
// frames, after the first 256. Prepared: the mixer was told of the rate
// before it took the device's rate, as when a buffer is made before the
// output opens.
std::vector<double> RenderTone(std::uint32_t sourceRate, int deviceRate, double hz, std::size_t frames, bool prepared) {
    Mixer mixer;
    if (prepared) mixer.PrepareRate(sourceRate);
    EXPECT_TRUE(mixer.SetRate(deviceRate));
    SoundData data;
    EXPECT_EQ(SampleFormatFromWave(FloatFormat(1, sourceRate), &data.format), DS_OK);
    data.frames = sourceRate;
    EXPECT_TRUE(data.bytes.Allocate(4 * static_cast<std::size_t>(sourceRate)));
    for (std::uint32_t i = 0; i < sourceRate; ++i) {
        const auto v = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * i / sourceRate));
        std::memcpy(data.bytes.data() + 4 * static_cast<std::size_t>(i), &v, 4);
    }
    Voice voice(&data);
    {
        std::lock_guard lock(mixer.mutex());
        mixer.AttachLocked(&voice);
        mixer.PlayLocked(voice, true);
    }
    std::vector<float> out(2 * (frames + 256));
    for (std::size_t done = 0; done < frames + 256; done += 512) {
        const auto period = static_cast<std::uint32_t>(std::min<std::size_t>(512, frames + 256 - done));
        mixer.RenderRealtime(out.data() + 2 * done, period);
    }
    {
        std::lock_guard lock(mixer.mutex());
        mixer.DetachLocked(&voice);
    }
    std::vector<double> left(frames);
    for (std::size_t i = 0; i < frames; ++i) left[i] = out[2 * (i + 256)];
    return left;
}

// A Kaiser window of beta 20: side lobes far below anything measured here.
std::vector<double> Window(std::size_t n) {
    const auto i0 = [](double x) {
        double sum = 1, term = 1;
        for (int k = 1; k < 500 && term > sum * 1e-18; ++k) {
            term *= (x / (2 * k)) * (x / (2 * k));
            sum += term;
        }
        return sum;
    };
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double r = 2.0 * static_cast<double>(i) / static_cast<double>(n - 1) - 1;
        w[i] = i0(20 * std::sqrt(1 - r * r)) / i0(20);
    }
    return w;
}

// Amplitudes of the windowed samples at every bin from 0 to the Nyquist
// frequency (radix-2 transform, n a power of two).
std::vector<double> Spectrum(const std::vector<double>& samples, const std::vector<double>& window) {
    const std::size_t n = samples.size();
    std::vector<std::complex<double>> x(n);
    double gain = 0;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = samples[i] * window[i];
        gain += window[i];
    }
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const std::complex<double> root = std::polar(1.0, -2 * M_PI / static_cast<double>(length));
        for (std::size_t start = 0; start < n; start += length) {
            std::complex<double> w = 1;
            for (std::size_t k = 0; k < length / 2; ++k, w *= root) {
                const std::complex<double> a = x[start + k], b = x[start + k + length / 2] * w;
                x[start + k] = a + b;
                x[start + k + length / 2] = a - b;
            }
        }
    }
    std::vector<double> amplitude(n / 2 + 1);
    for (std::size_t k = 0; k < amplitude.size(); ++k) amplitude[k] = 2 * std::abs(x[k]) / gain;
    return amplitude;
}

// The amplitude of the windowed samples at exactly hz.
double AmplitudeAt(const std::vector<double>& samples, const std::vector<double>& window, double hz, int rate) {
    std::complex<double> sum = 0;
    double gain = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        sum += samples[i] * window[i] * std::polar(1.0, -2 * M_PI * hz * static_cast<double>(i) / rate);
        gain += window[i];
    }
    return 2 * std::abs(sum) / gain;
}

double Db(double ratio) {
    return 20 * std::log10(std::max(ratio, 1e-15));
}

struct Measured {
    double toneDb;  // the tone's level against the source's
    double spurDb;  // the strongest other component against the source's tone
    double spurHz;
};

// The tone's level, and the strongest component more than the window's
// main lobe away from it (an image, an alias, or anything else).
Measured Measure(std::uint32_t sourceRate, int deviceRate, double hz, bool prepared = false) {
    const std::vector<double> out = RenderTone(sourceRate, deviceRate, hz, kFftFrames, prepared);
    const std::vector<double> window = Window(kFftFrames);
    const std::vector<double> spectrum = Spectrum(out, window);
    const double binHz = static_cast<double>(deviceRate) / kFftFrames;
    Measured m{Db(AmplitudeAt(out, window, hz, deviceRate) / 0.5), -300, 0};
    for (std::size_t k = 0; k < spectrum.size(); ++k) {
        const double at = static_cast<double>(k) * binHz;
        if (hz < deviceRate / 2.0 && std::fabs(at - hz) < 12 * binHz) continue;
        if (Db(spectrum[k] / 0.5) > m.spurDb) {
            m.spurDb = Db(spectrum[k] / 0.5);
            m.spurHz = at;
        }
    }
    return m;
}

// The rates of the files the program plays (and two that no fixed table is
// made for: one whose ratios need few phases, one whose need too many), into
// the device rates that sound servers run at.
constexpr std::uint32_t kSourceRates[] = {8000,  11025, 12345, 16000,  22050,  32000, 44100,
                                          48000, 88200, 96000, 100000, 176400, 192000};
constexpr std::uint32_t kUntabledRates[] = {12345, 100000};
constexpr int kDeviceRates[] = {44100, 48000};

// The band limit is the source's Nyquist frequency, or the device's when
// the source is faster. Up to 0.9 of it a tone keeps its level within 0.1 dB
// and nothing else in the output comes within 90 dB of it: with a fixed
// table, with none, and with one made for a buffer's rate.
TEST(Resampler, PassBandIsFlatAndFreeOfImagesAtEveryRate) {
    for (int device : kDeviceRates) {
        for (std::uint32_t source : kSourceRates) {
            const bool untabled =
                std::find(std::begin(kUntabledRates), std::end(kUntabledRates), source) != std::end(kUntabledRates);
            for (bool prepared : {false, true}) {
                if (prepared && !untabled) continue;  // nothing more to make
                const double band = std::min<double>(source, device) / 2;
                for (double fraction : {0.02, 0.3, 0.6, 0.75, 0.9}) {
                    const double hz = std::round(fraction * band);
                    const Measured m = Measure(source, device, hz, prepared);
                    EXPECT_LE(std::fabs(m.toneDb), 0.1) << source << " Hz into " << device << " Hz, tone " << hz
                                                        << " Hz" << (prepared ? ", prepared" : "");
                    EXPECT_LE(m.spurDb - m.toneDb, -90.0)
                        << source << " Hz into " << device << " Hz, tone " << hz << " Hz"
                        << (prepared ? ", prepared" : "") << ": component at " << m.spurHz << " Hz";
                }
            }
        }
    }
}

// The stop band starts at the band limit: a tone just under it leaves no
// image just above it (mirrored there by upsampling), and a source tone
// just over the device's Nyquist frequency does not fold back into the output.
TEST(Resampler, StopBandStartsAtTheBandLimit) {
    for (int device : kDeviceRates) {
        for (std::uint32_t source : kSourceRates) {
            if (source == static_cast<std::uint32_t>(device)) continue;  // nothing to resample
            const double band = std::min<double>(source, device) / 2;
            std::vector<double> tones = {std::round(0.97 * band)};
            if (source > static_cast<std::uint32_t>(device) && 1.03 * band < source / 2.0)
                tones.push_back(std::round(1.03 * band));
            for (double hz : tones) {
                const Measured m = Measure(source, device, hz);
                EXPECT_LE(m.spurDb, -90.0) << source << " Hz into " << device << " Hz, tone " << hz
                                           << " Hz: component at " << m.spurHz << " Hz";
            }
        }
    }
}

// A plain sum of the table's rows over the planes, in double.
void ReferenceExact(const ExactRun& run, float* out, std::uint32_t count) {
    std::size_t first = run.first;
    std::uint32_t phase = run.phase;
    for (std::uint32_t k = 0; k < count; ++k) {
        double l = 0, r = 0;
        const float* row = run.table->Row(phase);
        for (int t = 0; t < run.table->taps; ++t) {
            l += static_cast<double>(row[t]) * run.left[first + t];
            r += static_cast<double>(row[t]) * (run.right ? run.right : run.left)[first + t];
        }
        out[2 * k] += static_cast<float>(l * run.gainLeft);
        out[2 * k + 1] += static_cast<float>(r * run.gainRight);
        first += run.whole;
        phase += run.rest;
        if (phase >= run.table->phases) {
            phase -= run.table->phases;
            ++first;
        }
    }
}

void ReferenceInterpolated(const InterpolatedRun& run, float* out, std::uint32_t count) {
    constexpr int kFractionBits = 32 - SincKernel::kPhaseBits;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint64_t at = run.at + k * run.step;
        const auto fraction = static_cast<std::uint32_t>(at);
        const int phase = static_cast<int>(fraction >> kFractionBits);
        const double a = static_cast<double>(fraction & ((1u << kFractionBits) - 1)) / (1u << kFractionBits);
        const std::size_t first = static_cast<std::size_t>(at >> 32) - SincKernel::kHalfTaps + 1;
        double l = 0, r = 0;
        for (int t = 0; t < SincKernel::kTaps; ++t) {
            const double c = run.kernel->Phase(phase)[t] + a * run.kernel->Delta(phase)[t];
            l += c * run.left[first + t];
            r += c * (run.right ? run.right : run.left)[first + t];
        }
        out[2 * k] += static_cast<float>(l * run.gainLeft);
        out[2 * k + 1] += static_cast<float>(r * run.gainRight);
    }
}

// The widened kernel's weights from the exact kernel, normalised.
void ReferenceWidened(const WidenedRun& run, float* out, std::uint32_t count) {
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint64_t at = run.at + k * run.step;
        const double position = static_cast<double>(at) / 4294967296.0;
        const std::size_t first = static_cast<std::size_t>(at >> 32) - static_cast<std::size_t>(run.reach) + 1;
        double weights = 0, l = 0, r = 0;
        for (int t = 0; t < 2 * run.reach; ++t) {
            const double w = SincKernel::Value((static_cast<double>(first + t) - position) * run.scale);
            weights += w;
            l += w * run.left[first + t];
            r += w * (run.right ? run.right : run.left)[first + t];
        }
        out[2 * k] += static_cast<float>(l / weights * run.gainLeft);
        out[2 * k + 1] += static_cast<float>(r / weights * run.gainRight);
    }
}

// Every version of the loops that this processor runs gives the plain sum:
// mono and stereo, up (outputs sharing rows and source loads, and the
// frames left over) and down, with a table and without.
TEST(Resampler, EveryInstructionSetsLoopsGiveThePlainSum) {
    std::vector<const ResampleLoops*> versions = {&kBaselineLoops};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) versions.push_back(&kAvx2Loops);

    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-1, 1);
    std::vector<float> left(8192), right(8192);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = sample(random);
        right[i] = sample(random);
    }
    // Runs of many outputs (tiles, and what is left over) and of few.
    constexpr std::uint32_t kCounts[] = {523, 37};
    struct Ratio {
        std::uint32_t source;
        std::uint32_t device;
    } ratios[] = {{24000, 48000}, {16000, 48000}, {12000, 48000}, {8000, 48000},  {32000, 48000},
                  {44100, 48000}, {8000, 44100},  {96000, 44100}, {192000, 48000}};
    for (const ResampleLoops* loops : versions) {
        for (const Ratio& ratio : ratios) {
            PolyphaseTable table;
            ASSERT_TRUE(BuildPolyphaseTable(ratio.source, ratio.device, &table));
            for (bool stereo : {false, true}) {
                for (std::uint32_t count : kCounts) {
                    const ExactRun run{&table,
                                       left.data(),
                                       stereo ? right.data() : nullptr,
                                       5,
                                       table.phases / 3,
                                       table.step / table.phases,
                                       table.step % table.phases,
                                       0.75f,
                                       -0.5f};
                    std::vector<float> expected(2 * count, 0.25f), got(2 * count, 0.25f);
                    ReferenceExact(run, expected.data(), count);
                    loops->exact(run, got.data(), count);
                    for (std::size_t i = 0; i < got.size(); ++i) {
                        ASSERT_NEAR(got[i], expected[i], 2e-5)
                            << loops->name << ", " << ratio.source << " into " << ratio.device
                            << (stereo ? " stereo, " : " mono, ") << count << " frames, at " << i;
                    }
                }
            }
        }
        for (bool stereo : {false, true}) {
            const std::uint64_t step = (std::uint64_t{12345} << 32) / 48000;
            const InterpolatedRun run{&SincKernel::Get(),
                                      left.data(),
                                      stereo ? right.data() : nullptr,
                                      (std::uint64_t{SincKernel::kHalfTaps} << 32) + 0x12345678,
                                      step,
                                      0.75f,
                                      -0.5f};
            std::vector<float> expected(2 * kCounts[0], 0.25f), got(2 * kCounts[0], 0.25f);
            ReferenceInterpolated(run, expected.data(), kCounts[0]);
            loops->interpolated(run, got.data(), kCounts[0]);
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_NEAR(got[i], expected[i], 2e-5) << loops->name << (stereo ? " stereo" : " mono") << ", " << i;
            }
        }
        for (bool stereo : {false, true}) {  // 100000 Hz into 44100 Hz
            const double scale = 44100.0 / 100000;
            const int reach = static_cast<int>(std::ceil(SincKernel::kHalfTaps / scale)) + 1;
            const WidenedRun run{&SincKernel::Get(),
                                 left.data(),
                                 stereo ? right.data() : nullptr,
                                 (std::uint64_t(reach) << 32) + 0x9abcdef0,
                                 (std::uint64_t{100000} << 32) / 44100,
                                 static_cast<float>(scale),
                                 reach,
                                 0.75f,
                                 -0.5f};
            std::vector<float> expected(2 * kCounts[1], 0.25f), got(2 * kCounts[1], 0.25f);
            ReferenceWidened(run, expected.data(), kCounts[1]);
            loops->widened(run, got.data(), kCounts[1]);
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_NEAR(got[i], expected[i], 2e-5)
                    << loops->name << " widened" << (stereo ? " stereo" : " mono") << ", " << i;
            }
        }
    }
}

}  // namespace
}  // namespace qv::dsound
