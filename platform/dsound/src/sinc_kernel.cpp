#include "sinc_kernel.h"

#include <cmath>

namespace qv::dsound {
namespace {

// Images and aliasing of a 32-tap kernel stay about 95 dB down with this
// window from 0.8 to 1.2 of the Nyquist frequency.
constexpr double kKaiserBeta = 9.6;

double BesselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 64; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

double WindowedSinc(double x) {
    const double half = SincKernel::kHalfTaps;
    if (std::fabs(x) >= half) return 0;
    const double r = x / half;
    const double window = BesselI0(kKaiserBeta * std::sqrt(1 - r * r)) / BesselI0(kKaiserBeta);
    const double sinc = x == 0 ? 1 : std::sin(M_PI * x) / (M_PI * x);
    return sinc * window;
}

}  // namespace

const SincKernel& SincKernel::Get() {
    // Never destroyed: the audio thread may still render while the process exits.
    static const SincKernel& kernel = *new SincKernel;
    return kernel;
}

SincKernel::SincKernel()
    : phases_(static_cast<std::size_t>(kPhases + 1) * kTaps),
      deltas_(static_cast<std::size_t>(kPhases) * kTaps),
      curve_(static_cast<std::size_t>(kHalfTaps) * kPhases + 2) {
    for (int phase = 0; phase <= kPhases; ++phase) {
        // Each phase sums to exactly 1, so a constant passes unchanged.
        double taps[kTaps], sum = 0;
        for (int t = 0; t < kTaps; ++t) {
            taps[t] = WindowedSinc(t - kHalfTaps + 1 - static_cast<double>(phase) / kPhases);
            sum += taps[t];
        }
        for (int t = 0; t < kTaps; ++t) phases_[static_cast<std::size_t>(phase) * kTaps + t] = static_cast<float>(taps[t] / sum);
    }
    for (int phase = 0; phase < kPhases; ++phase) {
        for (int t = 0; t < kTaps; ++t) {
            const std::size_t at = static_cast<std::size_t>(phase) * kTaps + t;
            deltas_[at] = phases_[at + kTaps] - phases_[at];
        }
    }
    for (std::size_t j = 0; j < curve_.size(); ++j) curve_[j] = static_cast<float>(WindowedSinc(static_cast<double>(j) / kPhases));
}

float SincKernel::At(double x) const {
    const double position = std::fabs(x) * kPhases;
    const std::size_t j = static_cast<std::size_t>(position);
    if (j + 1 >= curve_.size()) return 0;
    const float a = static_cast<float>(position - static_cast<double>(j));
    return curve_[j] + a * (curve_[j + 1] - curve_[j]);
}

}  // namespace qv::dsound
