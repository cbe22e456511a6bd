// The AVX2 + FMA variant of the logit-row kernel (see logit_rows.h): eight
// floats per vector, the exponential and logarithm as vector polynomials
// of the same accuracy as the scalar ones. Only ever called after the CPU
// was found to support AVX2 and FMA.
//
// Everything shared with other translation units is included before the
// target pragma, so only this file's own functions are built for AVX2.
#include <cmath>
#include <cstdint>

#include "kernel_support.h"
#include "llm_kernels.h"
#include "logit_variants.h"

#if defined(VELMAR_X86_DISPATCH)

#pragma GCC push_options
#pragma GCC target("avx2,fma")
#include <immintrin.h>

#include "logit_rows.h"

namespace velmar {
namespace llm {
namespace {

struct Avx2Ops {
    using V = __m256;
    static constexpr std::int64_t kWidth = 8;
    static V set1(float x) { return _mm256_set1_ps(x); }
    static V zero() { return _mm256_setzero_ps(); }
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V x) { _mm256_storeu_ps(p, x); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    // The NaN-free operand wins (the second one when one is NaN): a NaN
    // never enters the top two; or_not_below_inf flags it instead.
    static V min(V a, V b) { return _mm256_min_ps(a, b); }
    static V max(V a, V b) { return _mm256_max_ps(a, b); }
    static V or_not_below_inf(V flag, V x) {
        return _mm256_or_ps(flag, _mm256_cmp_ps(x, _mm256_set1_ps(detail::kInf), _CMP_NLT_UQ));
    }
    static bool any(V flag) { return _mm256_movemask_ps(flag) != 0; }
    static float hmax(V x) {
        __m128 h = _mm_max_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
        h = _mm_max_ps(h, _mm_movehl_ps(h, h));
        h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
        return _mm_cvtss_f32(h);
    }
    static float hsum(V x) {
        __m128 h = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
        h = _mm_add_ps(h, _mm_movehl_ps(h, h));
        h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
        return _mm_cvtss_f32(h);
    }

    // detail::exp_nonpositive, eight at a time.
    static V exp_nonpositive(V x) {
        x = _mm256_max_ps(x, _mm256_set1_ps(-104.0f));
        const V r = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        V g = _mm256_fnmadd_ps(r, _mm256_set1_ps(0.693359375f), x);
        g = _mm256_fnmadd_ps(r, _mm256_set1_ps(-2.12194440e-4f), g);
        const V z = _mm256_mul_ps(g, g);
        V p = _mm256_set1_ps(1.9875691500e-4f);
        p = _mm256_fmadd_ps(p, g, _mm256_set1_ps(1.3981999507e-3f));
        p = _mm256_fmadd_ps(p, g, _mm256_set1_ps(8.3334519073e-3f));
        p = _mm256_fmadd_ps(p, g, _mm256_set1_ps(4.1665795894e-2f));
        p = _mm256_fmadd_ps(p, g, _mm256_set1_ps(1.6666665459e-1f));
        p = _mm256_fmadd_ps(p, g, _mm256_set1_ps(5.0000001201e-1f));
        p = _mm256_fmadd_ps(p, z, _mm256_add_ps(g, _mm256_set1_ps(1.0f)));
        const __m256i n = _mm256_cvtps_epi32(r);
        // Below the smallest normal float the result is flushed to 0.
        const __m256i keep = _mm256_cmpgt_epi32(n, _mm256_set1_epi32(-127));
        const __m256i scale = _mm256_and_si256(_mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23), keep);
        return _mm256_mul_ps(p, _mm256_castsi256_ps(scale));
    }

    // detail::log_positive, eight at a time (positive normal x).
    static V log_positive(V x) {
        const __m256i bits = _mm256_castps_si256(x);
        const __m256i mant = _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007fffff)),
                                             _mm256_set1_epi32(0x3f800000));
        const __m256i big = _mm256_cmpgt_epi32(mant, _mm256_set1_epi32(0x3fb504f3));  // -1 where m > sqrt(2)
        const __m256i e = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(127)), big);
        const V m = _mm256_castsi256_ps(_mm256_sub_epi32(mant, _mm256_and_si256(big, _mm256_set1_epi32(1 << 23))));
        const V f = _mm256_sub_ps(m, _mm256_set1_ps(1.0f));
        const V z = _mm256_mul_ps(f, f);
        V p = _mm256_set1_ps(7.0376836292e-2f);
        p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(-1.1514610310e-1f));
        p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.1676998740e-1f));
        p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(-1.2420140846e-1f));
        p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.4249322787e-1f));
        p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(-1.6668057665e-1f));
        p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(2.0000714765e-1f));
        p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(-2.4999993993e-1f));
        p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(3.3333331174e-1f));
        const V fe = _mm256_cvtepi32_ps(e);
        V y = _mm256_mul_ps(_mm256_mul_ps(p, f), z);
        y = _mm256_fmadd_ps(fe, _mm256_set1_ps(-2.12194440e-4f), y);
        y = _mm256_fnmadd_ps(_mm256_set1_ps(0.5f), z, y);
        return _mm256_fmadd_ps(fe, _mm256_set1_ps(0.693359375f), _mm256_add_ps(f, y));
    }
};

}  // namespace

namespace variants {
void logit_rows_avx2(const RowGrid& grid, std::int64_t begin, std::int64_t end, const RowScratch& s,
                     Partial& out) {
    rows_into<Avx2Ops>(grid, begin, end, s, out);
}
}  // namespace variants

}  // namespace llm
}  // namespace velmar

#pragma GCC pop_options

#endif
