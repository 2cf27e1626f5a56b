// The resampler's inner loops: each mixes a run of output frames of one
// voice from its float source planes, in a version for each instruction set,
// the best one the processor has chosen once.
#ifndef QV_DSOUND_RESAMPLE_H
#define QV_DSOUND_RESAMPLE_H

#include "mixer/sinc_kernel.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace qv::dsound {

// A voice at a ratio with a polyphase table: output k weights source
// frames from first_k with row phase_k, and from one output to the next
// first grows by whole and phase by rest, carrying into first at phases.
struct ExactRun {
    const PolyphaseTable* table;
    const float* left;
    const float* right;  // null for a mono source
    std::size_t first;
    std::uint32_t phase;
    std::uint32_t whole;
    std::uint32_t rest;
    float gainLeft;
    float gainRight;
};

// Any other ratio at or below 1: output k lies at at + k * step (32
// fractional bits) in the planes, its coefficients interpolated between
// two phases of the shared table.
struct InterpolatedRun {
    const SincKernel* kernel;
    const float* left;
    const float* right;  // null for a mono source
    std::uint64_t at;
    std::uint64_t step;
    float gainLeft;
    float gainRight;
};

// Down at any other ratio: output k lies at at + k * step (32 fractional
// bits) in the planes, weighting the 2 * reach frames around it by the
// kernel widened by 1 / scale (scale = device rate / source rate), the
// weights normalised to sum to 1.
struct WidenedRun {
    const SincKernel* kernel;
    const float* left;
    const float* right;  // null for a mono source
    std::uint64_t at;
    std::uint64_t step;
    float scale;
    int reach;
    float gainLeft;
    float gainRight;
};

// Each adds count stereo frames into out (interleaved).
struct ResampleLoops {
    const char* name;
    void (*exact)(const ExactRun& run, float* out, std::uint32_t count);
    void (*interpolated)(const InterpolatedRun& run, float* out, std::uint32_t count);
    void (*widened)(const WidenedRun& run, float* out, std::uint32_t count);
};

extern const ResampleLoops kBaselineLoops;
extern const ResampleLoops kAvx2Loops;

// The loops for this processor, chosen on the first call.
const ResampleLoops& BestResampleLoops();

}  // namespace qv::dsound

#endif
