// Helpers of the sound layer's tests: formats, filled buffers on a pull
// device, and measuring a rendered sine.
#ifndef QV_DSOUND_TEST_SUPPORT_H
#define QV_DSOUND_TEST_SUPPORT_H

#include "dsound.h"
#include "dsound_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace dsound_test {

// Builds sound formats, buffer descriptions and encoded samples, plays them on a device whose
// output the test pulls by hand, and measures what comes out. A test usually makes a format,
// encodes bytes with EncodeSample, passes both to PullDevice::Buffer, starts the buffer and calls
// Render. Channel then splits the interleaved result for Peak or FitSine. Time advances only as
// frames are pulled, which makes results repeatable.
constexpr DWORD kProgramFlags = DSBCAPS_STATIC | DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME;

// The derived sizes follow from the arguments: 6 channels of 16 bits give 12 bytes a frame, and at
// 48000 Hz 576000 bytes a second.
inline WAVEFORMATEX Pcm(WORD channels, DWORD rate, WORD bits, WORD tag = WAVE_FORMAT_PCM) {
    WAVEFORMATEX format{};
    format.wFormatTag = tag;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    format.wBitsPerSample = bits;
    return format;
}

// The outer tag only says that the format is extensible; the real encoding, PCM or float, goes
// into the first field of SubFormat. The 22 is the number of bytes that follow the basic
// structure.
inline WAVEFORMATEXTENSIBLE Extensible(WORD channels, DWORD rate, WORD bits, WORD subFormat, DWORD mask = 0) {
    WAVEFORMATEXTENSIBLE format{};
    format.Format = Pcm(channels, rate, bits, WAVE_FORMAT_EXTENSIBLE);
    format.Format.cbSize = 22;
    format.Samples.wValidBitsPerSample = bits;
    format.dwChannelMask = mask;
    format.SubFormat = {subFormat, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    return format;
}

// Takes an untyped pointer so that a basic or an extensible format fits. The pointer is stored,
// not the format, which must therefore outlive the description's use.
inline DSBUFFERDESC Description(const void* format, DWORD bytes, DWORD flags = kProgramFlags) {
    DSBUFFERDESC description{};
    description.dwSize = 20;
    description.dwFlags = flags;
    description.dwBufferBytes = bytes;
    description.lpwfxFormat = static_cast<const WAVEFORMATEX*>(format);
    return description;
}

// Encodes one sample value in [-1, 1) as the given PCM or float encoding.
inline void EncodeSample(double value, WORD bits, bool isFloat, BYTE* out) {
    if (isFloat) {
        const float v = static_cast<float>(value);
        std::memcpy(out, &v, 4);
        return;
    }
    if (bits == 8) {
        // 8-bit PCM is unsigned around 128: 0.5 becomes 192, and 1.0 would be 256 but is held at
        // 255.
        out[0] = static_cast<BYTE>(std::lround(std::clamp(value * 128 + 128, 0.0, 255.0)));
        return;
    }
    const double scale = std::ldexp(1.0, bits - 1);
    // For 16 bits the scale is 32768, so 0.25 becomes 8192, while 1.0 is held at 32767.
    const long long v = std::llround(std::clamp(value * scale, -scale, scale - 1));
    // Writes the low byte first. The unsigned cast keeps the two's complement bits of negative
    // values: -0.25 in 16 bits is 0xE000, stored as 00 E0.
    for (int b = 0; b < bits / 8; ++b) out[b] = static_cast<BYTE>(static_cast<unsigned long long>(v) >> (8 * b));
}

// A device that mixes at rate into an output the test pulls.
struct PullDevice {
    explicit PullDevice(int rate = 48000) {
        EXPECT_EQ(qv::testing::CreatePullDevice(rate, &device, &output), DS_OK);
        // Without a wait between attempts, a test can restore a buffer as soon as it makes the
        // output available again.
        qv::testing::SetReopenInterval(device, std::chrono::milliseconds(0));
    }
    ~PullDevice() {
        if (device) device->Release();
    }
    // A copy would release the same device a second time.
    PullDevice(const PullDevice&) = delete;
    PullDevice& operator=(const PullDevice&) = delete;

    // A buffer of format holding bytes, filled through Lock and Unlock.
    LPDIRECTSOUNDBUFFER Buffer(const void* format, const std::vector<BYTE>& bytes) {
        const DSBUFFERDESC description = Description(format, static_cast<DWORD>(bytes.size()));
        LPDIRECTSOUNDBUFFER buffer = nullptr;
        EXPECT_EQ(device->CreateSoundBuffer(&description, &buffer, nullptr), DS_OK);
        // Null tells the caller that creation failed; otherwise the caller owns the buffer and
        // must release it.
        if (!buffer) return nullptr;
        Fill(buffer, bytes);
        return buffer;
    }

    static void Fill(LPDIRECTSOUNDBUFFER buffer, const std::vector<BYTE>& bytes) {
        void* region = nullptr;
        DWORD length = 0;
        // Locking from offset 0 for no more than the buffer's size never wraps, so no second
        // region is requested.
        ASSERT_EQ(buffer->Lock(0, static_cast<DWORD>(bytes.size()), &region, &length, nullptr, nullptr, 0), DS_OK);
        std::memcpy(region, bytes.data(), length);
        // Until this call, a voice playing over the range hears silence there.
        ASSERT_EQ(buffer->Unlock(region, length, nullptr, 0), DS_OK);
    }

    // frames stereo frames, interleaved.
    std::vector<float> Render(std::uint32_t frames) {
        std::vector<float> out(2 * static_cast<std::size_t>(frames));
        // Mixes on the calling thread and moves the playing buffers on by the frames rendered.
        output->Render(out.data(), frames);
        return out;
    }

    LPDIRECTSOUND device = nullptr;
    qv::testing::PullOutput* output = nullptr;
};

// A sound cut off before its end fades out: from this many frames after
// the cut (5 ms) it is silent.
inline std::size_t FadeFrames(int rate) {
    return static_cast<std::size_t>(rate) / 200;
}

// The samples from from on.
inline std::vector<float> From(const std::vector<float>& samples, std::size_t from) {
    return {samples.begin() + static_cast<std::ptrdiff_t>(std::min(from, samples.size())), samples.end()};
}

inline std::vector<float> Channel(const std::vector<float>& stereo, int channel) {
    std::vector<float> out(stereo.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = stereo[2 * i + channel];
    return out;
}

inline double Peak(const std::vector<float>& samples) {
    // An empty vector gives 0, the same as silence, so a test for silence should know that there
    // are samples.
    double peak = 0;
    for (float v : samples) peak = std::max(peak, static_cast<double>(std::fabs(v)));
    return peak;
}

// Least-squares fit of a sine of frequency (cycles per sample) plus DC over
// samples; gives its amplitude and the RMS of what is left.
struct SineFit {
    // The peak of the sine, not its RMS: divide by the square root of 2 before comparing with
    // residual. An amplitude of 0.5 over a residual of 0.00001 is about 91 dB.
    double amplitude;
    double residual;
};
// Finds a and b in a*sin + b*cos from the summed products, then goes over the samples again to
// measure what these two terms leave, including any constant offset.
inline SineFit FitSine(const std::vector<float>& samples, double frequency) {
    double ss = 0, sc = 0, cc = 0, sy = 0, cy = 0;
    const std::size_t n = samples.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 2 * M_PI * frequency * static_cast<double>(i);
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        sy += s * samples[i];
        cy += c * samples[i];
    }
    // Near zero when the sine and cosine columns are not independent, as at frequency 0 or 0.5 or
    // with fewer than two samples, so callers must stay clear of those.
    const double det = ss * cc - sc * sc;
    const double a = (sy * cc - cy * sc) / det;
    const double b = (cy * ss - sy * sc) / det;
    double error = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 2 * M_PI * frequency * static_cast<double>(i);
        const double e = samples[i] - (a * std::sin(w) + b * std::cos(w));
        error += e * e;
    }
    // Combining both parts makes the amplitude independent of the phase at which the samples
    // start.
    return {std::hypot(a, b), std::sqrt(error / static_cast<double>(n))};
}

}  // namespace dsound_test

#endif
