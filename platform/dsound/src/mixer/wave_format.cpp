#include "mixer/wave_format.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace qv::dsound {
namespace {

// The sub-format identifiers of the extensible form: the format tag in the
// first field, the rest fixed.
bool IsSubFormat(const GUID& guid, WORD tag) {
    static const BYTE kTail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    return guid.Data1 == tag && guid.Data2 == 0x0000 && guid.Data3 == 0x0010 &&
           std::memcmp(guid.Data4, kTail, sizeof kTail) == 0;
}

// Speaker positions of the channel mask, grouped by the side they fold to.
constexpr DWORD kLeftSpeakers = 0x1 | 0x10 | 0x40 | 0x200 | 0x1000 | 0x8000;
constexpr DWORD kRightSpeakers = 0x2 | 0x20 | 0x80 | 0x400 | 0x4000 | 0x20000;
constexpr DWORD kLowFrequency = 0x8;

// The usual layouts when a file gives no mask: FL FR FC LFE BL BR SL SR ...
DWORD DefaultMask(int channels) {
    switch (channels) {
    case 3:
        return 0x1 | 0x2 | 0x4;
    case 4:
        return 0x1 | 0x2 | 0x10 | 0x20;
    case 5:
        return 0x1 | 0x2 | 0x4 | 0x10 | 0x20;
    case 6:
        return 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20;
    case 7:
        return 0x1 | 0x2 | 0x4 | 0x8 | 0x100 | 0x200 | 0x400;
    default:
        return 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x200 | 0x400;
    }
}

// Left speakers go left, right ones right, the centre ones to both at -3 dB,
// the low-frequency channel nowhere; the sums are scaled so that full scale
// on every channel stays within full scale.
void SetFoldDown(SampleFormat* format, DWORD mask) {
    if (std::popcount(mask) != format->channels) mask = DefaultMask(format->channels);
    float sumLeft = 0, sumRight = 0;
    int channel = 0;
    for (DWORD bit = 1; bit != 0 && channel < format->channels; bit <<= 1) {
        if (!(mask & bit)) continue;
        float left = 0, right = 0;
        if (bit & kLeftSpeakers) {
            left = 1;
        } else if (bit & kRightSpeakers) {
            right = 1;
        } else if (!(bit & kLowFrequency)) {
            left = right = static_cast<float>(M_SQRT1_2);
        }
        format->toLeft[channel] = left;
        format->toRight[channel] = right;
        sumLeft += left;
        sumRight += right;
        ++channel;
    }
    const float scale = 1.0f / std::fmax(1.0f, std::fmax(sumLeft, sumRight));
    for (int c = 0; c < format->channels; ++c) {
        format->toLeft[c] *= scale;
        format->toRight[c] *= scale;
    }
}

template <SampleEncoding kEncoding>
float ReadSample(const BYTE* p) {
    if constexpr (kEncoding == SampleEncoding::kU8) {
        return (static_cast<int>(p[0]) - 128) * (1.0f / 128);
    } else if constexpr (kEncoding == SampleEncoding::kS16) {
        const std::int16_t v = static_cast<std::int16_t>(p[0] | (p[1] << 8));
        return v * (1.0f / 32768);
    } else if constexpr (kEncoding == SampleEncoding::kS24) {
        const std::int32_t v = static_cast<std::int32_t>((static_cast<std::uint32_t>(p[0]) << 8) |
                                                         (static_cast<std::uint32_t>(p[1]) << 16) |
                                                         (static_cast<std::uint32_t>(p[2]) << 24)) >>
                               8;
        return static_cast<float>(v * (1.0 / 8388608));
    } else if constexpr (kEncoding == SampleEncoding::kS32) {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        return static_cast<float>(v * (1.0 / 2147483648.0));
    } else {
        float v;
        std::memcpy(&v, p, 4);
        // Float samples may go past full scale, but not so far that the
        // resampler's sums overflow: an infinity there, times a pan's zero
        // gain, would be a NaN in the other channel too.
        constexpr float kHeadroom = 16.0f;  // 24 dB above full scale
        return std::isfinite(v) ? std::clamp(v, -kHeadroom, kHeadroom) : 0.0f;
    }
}

// One loop per encoding and channel layout: the mixer converts as it plays,
// so this runs for every frame heard.
template <SampleEncoding kEncoding>
void ConvertAs(const SampleFormat& format, const BYTE* bytes, std::uint32_t count, float* left, float* right) {
    // The common layouts with the stride known here, so the loops vectorise.
    constexpr std::size_t sampleBytes = kEncoding == SampleEncoding::kU8    ? 1
                                        : kEncoding == SampleEncoding::kS16 ? 2
                                        : kEncoding == SampleEncoding::kS24 ? 3
                                                                            : 4;
    const std::size_t block = format.blockAlign;
    if (format.channels == 1) {
        for (std::uint32_t i = 0; i < count; ++i) left[i] = ReadSample<kEncoding>(bytes + i * sampleBytes);
    } else if (format.channels == 2) {
        for (std::uint32_t i = 0; i < count; ++i) {
            left[i] = ReadSample<kEncoding>(bytes + 2 * i * sampleBytes);
            right[i] = ReadSample<kEncoding>(bytes + 2 * i * sampleBytes + sampleBytes);
        }
    } else {
        for (std::uint32_t i = 0; i < count; ++i) {
            const BYTE* frame = bytes + i * block;
            float l = 0, r = 0;
            for (int c = 0; c < format.channels; ++c) {
                const float v = ReadSample<kEncoding>(frame + c * sampleBytes);
                l += v * format.toLeft[c];
                r += v * format.toRight[c];
            }
            left[i] = l;
            right[i] = r;
        }
    }
}

}  // namespace

HRESULT SampleFormatFromWave(const WAVEFORMATEX& wave, SampleFormat* out) {
    SampleFormat format{};
    std::memcpy(&format.wave, &wave, 16);
    format.wave.cbSize = 0;
    WORD tag = wave.wFormatTag;
    const int bits = wave.wBitsPerSample;
    DWORD mask = 0;
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        // Only this tag promises the 40-byte form.
        if (wave.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) return DSERR_BADFORMAT;
        WAVEFORMATEXTENSIBLE extensible;
        std::memcpy(&extensible, &wave, sizeof extensible);
        const int valid = extensible.Samples.wValidBitsPerSample;
        if (valid > bits) return DSERR_BADFORMAT;
        if (IsSubFormat(extensible.SubFormat, WAVE_FORMAT_PCM)) {
            tag = WAVE_FORMAT_PCM;
        } else if (IsSubFormat(extensible.SubFormat, WAVE_FORMAT_IEEE_FLOAT)) {
            tag = WAVE_FORMAT_IEEE_FLOAT;
        } else {
            return DSERR_BADFORMAT;
        }
        mask = extensible.dwChannelMask;
    }
    if (tag == WAVE_FORMAT_PCM) {
        switch (bits) {
        case 8:
            format.encoding = SampleEncoding::kU8;
            break;
        case 16:
            format.encoding = SampleEncoding::kS16;
            break;
        case 24:
            format.encoding = SampleEncoding::kS24;
            break;
        case 32:
            format.encoding = SampleEncoding::kS32;
            break;
        default:
            return DSERR_BADFORMAT;
        }
    } else if (tag == WAVE_FORMAT_IEEE_FLOAT) {
        if (bits != 32) return DSERR_BADFORMAT;
        format.encoding = SampleEncoding::kF32;
    } else {
        return DSERR_BADFORMAT;
    }
    format.channels = wave.nChannels;
    if (format.channels < 1 || format.channels > kMaxChannels) return DSERR_BADFORMAT;
    if (wave.nSamplesPerSec < 100 || wave.nSamplesPerSec > 200000) return DSERR_BADFORMAT;
    // A wrong byte rate is common in files and harmless; a wrong block
    // alignment would misplace every frame.
    if (wave.nBlockAlign != format.channels * bits / 8) return DSERR_BADFORMAT;
    format.rate = wave.nSamplesPerSec;
    format.blockAlign = wave.nBlockAlign;
    format.planes = format.channels == 1 ? 1 : 2;
    if (format.channels > 2) SetFoldDown(&format, mask);
    *out = format;
    return DS_OK;
}

void ConvertFrames(const SampleFormat& format, const BYTE* bytes, std::uint32_t count, float* planes,
                   std::size_t planeStride) {
    float* left = planes;
    float* right = planes + planeStride;
    switch (format.encoding) {
    case SampleEncoding::kU8:
        ConvertAs<SampleEncoding::kU8>(format, bytes, count, left, right);
        break;
    case SampleEncoding::kS16:
        ConvertAs<SampleEncoding::kS16>(format, bytes, count, left, right);
        break;
    case SampleEncoding::kS24:
        ConvertAs<SampleEncoding::kS24>(format, bytes, count, left, right);
        break;
    case SampleEncoding::kS32:
        ConvertAs<SampleEncoding::kS32>(format, bytes, count, left, right);
        break;
    case SampleEncoding::kF32:
        ConvertAs<SampleEncoding::kF32>(format, bytes, count, left, right);
        break;
    }
}

}  // namespace qv::dsound
