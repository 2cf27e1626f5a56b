// The resampler's interpolation kernel: a Kaiser-windowed sinc cut off at
// the source's Nyquist frequency, tabulated once at many phases.
#ifndef QV_DSOUND_SINC_KERNEL_H
#define QV_DSOUND_SINC_KERNEL_H

#include <vector>

namespace qv::dsound {

class SincKernel {
public:
    static constexpr int kHalfTaps = 16;
    static constexpr int kTaps = 2 * kHalfTaps;
    static constexpr int kPhaseBits = 9;
    static constexpr int kPhases = 1 << kPhaseBits;

    static const SincKernel& Get();

    // Coefficients for an output at fraction phase / kPhases past a source
    // frame i, tap t weighting frame i - kHalfTaps + 1 + t; Delta is the step
    // to the next phase, for interpolating between phases.
    const float* Phase(int phase) const { return &phases_[static_cast<std::size_t>(phase) * kTaps]; }
    const float* Delta(int phase) const { return &deltas_[static_cast<std::size_t>(phase) * kTaps]; }

    // The kernel at any x in source frames (0 outside its span), for the
    // widened kernel of downsampling.
    float At(double x) const;

private:
    SincKernel();
    std::vector<float> phases_;
    std::vector<float> deltas_;
    std::vector<float> curve_;  // at x = j / kPhases, j from 0 to kHalfTaps * kPhases
};

}  // namespace qv::dsound

#endif
