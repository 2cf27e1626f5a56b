// The resampler's interpolation kernel: a Kaiser-windowed sinc whose pass
// band is flat to 0.9 of the band limit and whose stop band starts at it.
// The band limit is the source's Nyquist frequency, or the device's when
// the source is faster. Two tabulations of it: one shared table of many
// phases, interpolated between them, for any ratio; and exact polyphase
// tables for the ratios of the usual source rates to the device's.
#ifndef QV_DSOUND_SINC_KERNEL_H
#define QV_DSOUND_SINC_KERNEL_H

#include <cstdint>
#include <vector>

namespace qv::dsound {

class SincKernel {
public:
    // Taps on either side at the source's rate; the kernel widens by the
    // ratio when the source is faster than the device.
    static constexpr int kHalfTaps = 56;
    static constexpr int kTaps = 2 * kHalfTaps;
    static constexpr int kPhaseBits = 9;
    static constexpr int kPhases = 1 << kPhaseBits;

    static const SincKernel& Get();

    // Coefficients for an output at fraction phase / kPhases past a source
    // frame i, tap t weighting frame i - kHalfTaps + 1 + t; Delta is the step
    // to the next phase, for interpolating between phases.
    const float* Phase(int phase) const { return &phases_[static_cast<std::size_t>(phase) * kTaps]; }
    const float* Delta(int phase) const { return &deltas_[static_cast<std::size_t>(phase) * kTaps]; }

    // The kernel at x = j / kPhases in band-limit units (source frames when
    // the source is the slower) for j from 0, and the step to the next
    // entry: for the widened kernel of ratios that have no polyphase table.
    // Zero from kHalfTaps on; the last entry's index is kCurveLast.
    static constexpr int kCurveLast = kHalfTaps * kPhases + 1;
    const float* Curve() const { return curve_.data(); }
    const float* CurveStep() const { return curveSteps_.data(); }

    // The exact kernel, for building tables.
    static double Value(double x);

private:
    SincKernel();
    std::vector<float> phases_;
    std::vector<float> deltas_;
    std::vector<float> curve_;       // at x = j / kPhases, j from 0 to kCurveLast
    std::vector<float> curveSteps_;  // curve_[j + 1] - curve_[j]
};

// The kernel at the exact phases that one ratio of source rate to device
// rate visits: output frames fall at multiples of 1 / phases of a source
// frame. Row p is the output at p / phases past a source frame i, tap t
// weighting frame i - halfTaps + 1 + t; every row has kPad zeros on each
// side, so a row read up to kPad taps early or late reads zeros there. Rows
// start on 32-byte boundaries: no vector load of a row spans two cache lines.
struct PolyphaseTable {
    static constexpr int kPad = 8;
    std::uint32_t sourceRate = 0;
    std::uint32_t phases = 0;  // device rate / gcd(source rate, device rate)
    std::uint32_t step = 0;    // source rate / gcd: output frames step by step / phases
    int halfTaps = 0;
    int taps = 0;             // 2 * halfTaps, a multiple of 16
    std::vector<float> rows;  // from align on: phases rows of kPad + taps + kPad
    std::size_t align = 0;

    std::size_t Stride() const { return static_cast<std::size_t>(taps) + 2 * kPad; }
    const float* Row(std::uint32_t phase) const { return rows.data() + align + phase * Stride() + kPad; }
};

// Builds the table for sourceRate into deviceRate; false when the ratio
// visits too many phases for a table (or there is no memory for it).
bool BuildPolyphaseTable(std::uint32_t sourceRate, std::uint32_t deviceRate, PolyphaseTable* out);

}  // namespace qv::dsound

#endif
