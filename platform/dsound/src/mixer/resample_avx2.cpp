// The resampler's loops in AVX2 with fused multiply-add: chosen at run time,
// so this file alone is built for those instructions.
#include "mixer/resample.h"

#include <cmath>

#if defined(__x86_64__) || defined(__i386__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

#include <immintrin.h>

namespace qv::dsound {
namespace {

// Gives the loops included below it eight-lane AVX2 arithmetic under the same names as the
// baseline's V. Both stay in an unnamed namespace, so the two builds' like-named types and
// functions don't collide at link time. Their function pointers leave through kAvx2Loops, which on
// other processors just repeats the baseline table.
struct V {
    using T = __m256;
    static constexpr int W = 8;
    static T Zero() { return _mm256_setzero_ps(); }
    static T Load(const float* p) { return _mm256_loadu_ps(p); }
    static T Set(float v) { return _mm256_set1_ps(v); }
    static T Add(T a, T b) { return _mm256_add_ps(a, b); }
    static T MulAdd(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
    static float Sum(T a) {
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        s = _mm_add_ps(s, _mm_movehl_ps(s, s));
        s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
        return _mm_cvtss_f32(s);
    }
    // The horizontal adds work within each 128-bit half, leaving one partial sum per input in
    // each: for a = 1 to 8, 10 and 26, which the last add joins to 36 in out[0].
    static void Sum4(T a, T b, T c, T d, float* out) {
        const T h = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
        _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
    }
};

#include "mixer/resample_loops.inc"

}  // namespace

const ResampleLoops kAvx2Loops = {"avx2+fma", MixExact, MixInterpolated, MixWidened};

}  // namespace qv::dsound

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

namespace qv::dsound {
const ResampleLoops kAvx2Loops = kBaselineLoops;
}

#endif
