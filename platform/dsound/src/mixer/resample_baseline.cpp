// The resampler's loops for every processor of the platform (SSE2 on x86-64),
// and the choice between them and the faster ones, made once.
#include "mixer/resample.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::dsound {
namespace {

#if defined(__SSE2__)
// Supplies four-lane arithmetic to the included loops, in SSE2 or else on plain arrays, and picks
// the loops to run. Both forms of V offer the same operations, so one loop source builds against
// either and fills kBaselineLoops. BestResampleLoops returns that table or the AVX2 one, and
// callers go through its function pointers.
struct V {
    using T = __m128;
    static constexpr int W = 4;
    static T Zero() { return _mm_setzero_ps(); }
    static T Load(const float* p) { return _mm_loadu_ps(p); }
    static T Set(float v) { return _mm_set1_ps(v); }
    static T Add(T a, T b) { return _mm_add_ps(a, b); }
    static T MulAdd(T a, T b, T c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
    static float Sum(T a) {
        const T s = _mm_add_ps(a, _mm_movehl_ps(a, a));
        return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(s, s, 1)));
    }
    static void Sum4(T a, T b, T c, T d, float* out) {
        // After the transpose each register holds one lane of all four inputs, so plain vertical
        // adds give the four sums in order.
        _MM_TRANSPOSE4_PS(a, b, c, d);
        _mm_storeu_ps(out, _mm_add_ps(_mm_add_ps(a, b), _mm_add_ps(c, d)));
    }
};
#else
struct V {
    struct T {
        float v[4];
    };
    static constexpr int W = 4;
    static T Zero() { return {}; }
    static T Load(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
    static T Set(float v) { return {{v, v, v, v}}; }
    static T Add(T a, T b) {
        for (int i = 0; i < 4; ++i) a.v[i] += b.v[i];
        return a;
    }
    static T MulAdd(T a, T b, T c) {
        for (int i = 0; i < 4; ++i) c.v[i] += a.v[i] * b.v[i];
        return c;
    }
    static float Sum(T a) { return (a.v[0] + a.v[1]) + (a.v[2] + a.v[3]); }
    static void Sum4(T a, T b, T c, T d, float* out) {
        out[0] = Sum(a);
        out[1] = Sum(b);
        out[2] = Sum(c);
        out[3] = Sum(d);
    }
};
#endif

#include "mixer/resample_loops.inc"

}  // namespace

const ResampleLoops kBaselineLoops = {"baseline", MixExact, MixInterpolated, MixWidened};

const ResampleLoops& BestResampleLoops() {
    // The initialiser runs once even if several threads make the first call together.
    static const ResampleLoops& loops = []() -> const ResampleLoops& {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init();
        // Fused multiply-add has its own feature flag; a processor lacking either would stop on an
        // illegal instruction in those loops.
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return kAvx2Loops;
#endif
        return kBaselineLoops;
    }();
    return loops;
}

}  // namespace qv::dsound
