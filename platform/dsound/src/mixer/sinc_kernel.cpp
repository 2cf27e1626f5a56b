#include "mixer/sinc_kernel.h"

#include <cmath>
#include <new>
#include <numeric>

namespace qv::dsound {
namespace {

// Cut-off and window of a 112-tap kernel: flat within 0.07 dB up to 0.9 of
// the band limit, at least 99 dB down from the band limit on.
constexpr double kCutoff = 0.47;  // of the rate at which the band limit is the Nyquist frequency
constexpr double kKaiserBeta = 10.0;

// A table of more rows than this costs more to build and to keep in cache
// than it saves over the interpolated table.
constexpr std::uint32_t kMaxTablePhases = 1024;
constexpr std::size_t kMaxTableFloats = std::size_t{1} << 18;

double BesselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 200; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// Fills taps coefficients for an output at fraction past a source frame,
// scaled by scale (the device's rate over a faster source's, else 1), each
// set summing to exactly 1 so that a constant passes unchanged.
void FillPhase(double fraction, int halfTaps, double scale, float* out) {
    const int taps = 2 * halfTaps;
    double sum = 0;
    for (int t = 0; t < taps; ++t) {
        const double value = SincKernel::Value((t - halfTaps + 1 - fraction) * scale);
        out[t] = static_cast<float>(value);
        sum += value;
    }
    const double norm = 1 / sum;
    for (int t = 0; t < taps; ++t) out[t] = static_cast<float>(out[t] * norm);
}

}  // namespace

double SincKernel::Value(double x) {
    const double half = kHalfTaps;
    if (std::fabs(x) >= half) return 0;
    const double r = x / half;
    static const double edge = BesselI0(kKaiserBeta);
    const double window = BesselI0(kKaiserBeta * std::sqrt(1 - r * r)) / edge;
    const double a = 2 * M_PI * kCutoff * x;
    const double sinc = x == 0 ? 1 : std::sin(a) / a;
    return sinc * window;
}

const SincKernel& SincKernel::Get() {
    // Never destroyed: the audio thread may still render while the process exits.
    static const SincKernel& kernel = *new SincKernel;
    return kernel;
}

SincKernel::SincKernel()
    : phases_(static_cast<std::size_t>(kPhases + 1) * kTaps),
      deltas_(static_cast<std::size_t>(kPhases) * kTaps),
      curve_(static_cast<std::size_t>(kCurveLast) + 1),
      curveSteps_(static_cast<std::size_t>(kCurveLast) + 1) {
    for (int phase = 0; phase <= kPhases; ++phase) {
        FillPhase(static_cast<double>(phase) / kPhases, kHalfTaps, 1.0,
                  &phases_[static_cast<std::size_t>(phase) * kTaps]);
    }
    for (int phase = 0; phase < kPhases; ++phase) {
        for (int t = 0; t < kTaps; ++t) {
            const std::size_t at = static_cast<std::size_t>(phase) * kTaps + t;
            deltas_[at] = phases_[at + kTaps] - phases_[at];
        }
    }
    for (std::size_t j = 0; j < curve_.size(); ++j)
        curve_[j] = static_cast<float>(Value(static_cast<double>(j) / kPhases));
    for (std::size_t j = 0; j + 1 < curve_.size(); ++j) curveSteps_[j] = curve_[j + 1] - curve_[j];
}

bool BuildPolyphaseTable(std::uint32_t sourceRate, std::uint32_t deviceRate, PolyphaseTable* out) {
    if (sourceRate == 0 || deviceRate == 0) return false;
    const std::uint32_t common = std::gcd(sourceRate, deviceRate);
    PolyphaseTable table;
    table.sourceRate = sourceRate;
    table.phases = deviceRate / common;
    table.step = sourceRate / common;
    const double ratio = sourceRate > deviceRate ? static_cast<double>(sourceRate) / deviceRate : 1.0;
    // Whole vectors of 16 taps.
    table.halfTaps = (static_cast<int>(std::ceil(SincKernel::kHalfTaps * ratio)) + 7) / 8 * 8;
    table.taps = 2 * table.halfTaps;
    if (table.phases > kMaxTablePhases || table.phases * table.Stride() > kMaxTableFloats) return false;
    try {
        table.rows.assign(table.phases * table.Stride() + 16, 0.0f);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(table.rows.data());
    table.align = (64 - address % 64) % 64 / sizeof(float);
    for (std::uint32_t p = 0; p < table.phases; ++p) {
        FillPhase(static_cast<double>(p) / table.phases, table.halfTaps, 1.0 / ratio,
                  table.rows.data() + table.align + p * table.Stride() + PolyphaseTable::kPad);
    }
    *out = std::move(table);
    return true;
}

}  // namespace qv::dsound
