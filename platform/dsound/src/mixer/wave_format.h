// The sample formats a secondary buffer accepts, decoded once at creation,
// and their conversion to the mixer's float planes.
#ifndef QV_DSOUND_WAVE_FORMAT_H
#define QV_DSOUND_WAVE_FORMAT_H

#include "dsound.h"

#include <cstdint>

namespace qv::dsound {

enum class SampleEncoding { kU8, kS16, kS24, kS32, kF32 };

constexpr int kMaxChannels = 8;

struct SampleFormat {
    WAVEFORMATEX wave;  // the basic fields as the caller gave them
    SampleEncoding encoding;
    int channels;              // in the data, 1 to kMaxChannels
    int planes;                // in the mixer: 1 (mono) or 2 (left, right)
    std::uint32_t rate;        // frames per second
    std::uint32_t blockAlign;  // bytes per frame
    // Weights folding each data channel into the left and right planes
    // (used only when channels > 2).
    float toLeft[kMaxChannels];
    float toRight[kMaxChannels];
};

// DS_OK and *out filled, or DSERR_BADFORMAT. Reads 16 bytes of format, or
// 40 when its tag says it is the extensible form.
HRESULT SampleFormatFromWave(const WAVEFORMATEX& wave, SampleFormat* out);

// Converts count frames starting at bytes into the float planes: plane p of
// frame i goes to planes[p * planeStride + i]. Non-finite floats become 0.
void ConvertFrames(const SampleFormat& format, const BYTE* bytes, std::uint32_t count, float* planes,
                   std::size_t planeStride);

}  // namespace qv::dsound

#endif
