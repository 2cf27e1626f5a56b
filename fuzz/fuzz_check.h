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

// Renders frames stereo frames and checks every sample is finite and
// within full scale.
inline void RenderChecked(qv::testing::PullOutput* output, std::uint32_t frames) {
    std::vector<float> out(2 * static_cast<std::size_t>(frames));
    output->Render(out.data(), frames);
    for (float v : out) QV_CHECK(std::isfinite(v) && std::fabs(v) <= 1.0f);
}

}  // namespace fuzz

#endif
