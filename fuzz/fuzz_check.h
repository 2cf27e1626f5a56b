// What the sound layer's fuzz targets share: the check (check.h) and the
// test hooks of the sound layer.
#ifndef QV_FUZZ_CHECK_H
#define QV_FUZZ_CHECK_H

#include "check.h"
#include "dsound.h"
#include "dsound_testing.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fuzz {

// True when [at, at + length) lies within [begin, begin + size).
inline bool Inside(const void* at, std::size_t length, const void* begin, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(at);
    const auto* b = static_cast<const unsigned char*>(begin);
    return p >= b && p <= b + size && length <= static_cast<std::size_t>(b + size - p);
}

// Checks a mix and what it was before its clamp: every sample finite before
// it (the clamp would hide a NaN), and within full scale after it.
inline void CheckMix(const std::vector<float>& out, const std::vector<float>& unclamped) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        QV_CHECK(std::isfinite(unclamped[i]));
        QV_CHECK(out[i] == std::fmin(1.0f, std::fmax(-1.0f, unclamped[i])));
    }
}

// Renders frames stereo frames and checks them (CheckMix).
inline void RenderChecked(qv::testing::PullOutput* output, std::uint32_t frames) {
    std::vector<float> out(2 * static_cast<std::size_t>(frames)), unclamped(out.size());
    output->RenderUnclamped(out.data(), unclamped.data(), frames);
    CheckMix(out, unclamped);
}

// Renders again up to the last frames frames, as an output that rewrites its
// queue does, and checks every sample is within full scale.
inline void RenderAgainChecked(qv::testing::PullOutput* output, std::uint32_t frames) {
    std::vector<float> out(2 * static_cast<std::size_t>(frames));
    const std::uint32_t again = output->RenderAgain(out.data(), frames);
    QV_CHECK(again <= frames);
    for (float v : out) QV_CHECK(std::fabs(v) <= 1.0f);
}

}  // namespace fuzz

#endif
