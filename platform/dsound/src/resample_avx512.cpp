// The resampler's loops in AVX-512 (16 floats a vector): chosen at run
// time, so this file alone is built for those instructions.
#include "resample.h"

#if defined(__x86_64__) || defined(__i386__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx2,fma")
#endif

#include <immintrin.h>

namespace qv::dsound {
namespace {

// Gives the shared loops sixteen-lane operations, and compiles them against V at the include below
// it. Reductions narrow to 256 bits first and go on with the narrower instructions, which is why
// the target list names avx2 beside the AVX-512 sets. On other processors the table is a copy of
// the baseline's.
struct V {
    using T = __m512;
    static constexpr int W = 16;
    static T Zero() { return _mm512_setzero_ps(); }
    static T Load(const float* p) { return _mm512_loadu_ps(p); }
    static T Set(float v) { return _mm512_set1_ps(v); }
    static T Add(T a, T b) { return _mm512_add_ps(a, b); }
    static T MulAdd(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
    // Adds lane i + 8 to lane i, so lanes 1 to 16 become 10, 12, up to 24. Extracting eight floats
    // at once is what needs avx512dq.
    static __m256 Fold(T a) { return _mm256_add_ps(_mm512_castps512_ps256(a), _mm512_extractf32x8_ps(a, 1)); }
    static float Sum(T a) {
        const __m256 h = Fold(a);
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
        s = _mm_add_ps(s, _mm_movehl_ps(s, s));
        s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
        return _mm_cvtss_f32(s);
    }
    static void Sum4(T a, T b, T c, T d, float* out) {
        // AVX-512 has no horizontal add, so each vector is folded to eight lanes before the hadd
        // steps; out gets the sums in the order a, b, c, d.
        const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(Fold(a), Fold(b)), _mm256_hadd_ps(Fold(c), Fold(d)));
        _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
    }
};

#include "resample_loops.inc"

}  // namespace

const ResampleLoops kAvx512Loops = {"avx512", MixExact, MixInterpolated};

}  // namespace qv::dsound

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

namespace qv::dsound {
const ResampleLoops kAvx512Loops = kBaselineLoops;
}

#endif
