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
    // The second operand wins when one is NaN: the top two never take a
    // NaN (the normaliser shows it instead).
    static V min(V a, V b) { return _mm256_min_ps(a, b); }
    static V max(V a, V b) { return _mm256_max_ps(a, b); }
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

    // detail::exp_nonpositive, eight at a time, NaN in gives NaN out. The
    // rounding constant carries the exponent bias, so the integer bits of
    // r, shifted into place, are the scale 2^n.
    static V exp_nonpositive(V x) {
        const V magic = _mm256_set1_ps(12583039.0f);  // 1.5 * 2^23 + 127
        x = _mm256_max_ps(_mm256_set1_ps(-104.0f), x);
        const V r = _mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), magic);
        const V fn = _mm256_sub_ps(r, magic);
        V g = _mm256_fnmadd_ps(fn, _mm256_set1_ps(0.693359375f), x);
        g = _mm256_fnmadd_ps(fn, _mm256_set1_ps(-2.12194440e-4f), g);
        const V z = _mm256_mul_ps(g, g);
        V p = _mm256_set1_ps(1.9875691500e-4f);
        p = _mm256_fmadd_ps(p, g, _mm256_set1_ps(1.3981999507e-3f));
        p = _mm256_fmadd_ps(p, g, _mm256_set1_ps(8.3334519073e-3f));
        p = _mm256_fmadd_ps(p, g, _mm256_set1_ps(4.1665795894e-2f));
        p = _mm256_fmadd_ps(p, g, _mm256_set1_ps(1.6666665459e-1f));
        p = _mm256_fmadd_ps(p, g, _mm256_set1_ps(5.0000001201e-1f));
        p = _mm256_fmadd_ps(p, z, _mm256_add_ps(g, _mm256_set1_ps(1.0f)));
        const __m256i bits = _mm256_castps_si256(r);
        // n + 127 <= 0 is below the smallest normal float: flushed to 0.
        const __m256i keep = _mm256_cmpgt_epi32(bits, _mm256_set1_epi32(0x4B400000));
        const __m256i scale = _mm256_and_si256(_mm256_slli_epi32(bits, 23), keep);
        return _mm256_mul_ps(p, _mm256_castsi256_ps(scale));
    }

    // log(x) for positive normal x, absolute error about 1e-7: x = 2^e * m,
    // m in [1, 2) falls in one of eight intervals (its top three mantissa
    // bits) with a 10-bit reciprocal c, so r = m * c - 1 is exact to one
    // rounding and |r| < 0.06; log x = e log 2 - log c + log1p(r), the
    // last by its series to r^5 (remainder below 1e-8).
    static V log_positive(V x) {
        const __m256 inv_c = _mm256_setr_ps(9.4140625000e-01f, 8.4179687500e-01f, 7.6171875000e-01f,
                                            6.9531250000e-01f, 6.3964843750e-01f, 5.9277343750e-01f,
                                            5.5175781250e-01f, 5.1660156250e-01f);
        const __m256 log_c = _mm256_setr_ps(6.0380510986e-02f, 1.7221653461e-01f, 2.7217787504e-01f,
                                            3.6339390278e-01f, 4.4683656096e-01f, 5.2294301987e-01f,
                                            5.9464609623e-01f, 6.6048336029e-01f);
        const __m256i bits = _mm256_castps_si256(x);
        const __m256i e = _mm256_sub_epi32(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(127));
        const V m = _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007fffff)),
                                                        _mm256_set1_epi32(0x3f800000)));
        const __m256i k = _mm256_srli_epi32(bits, 20);  // the permutes read its low three bits
        const V r = _mm256_fmsub_ps(m, _mm256_permutevar8x32_ps(inv_c, k), _mm256_set1_ps(1.0f));
        V q = _mm256_fmadd_ps(_mm256_set1_ps(0.2f), r, _mm256_set1_ps(-0.25f));
        q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(1.0f / 3.0f));
        q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(-0.5f));
        const V l1p = _mm256_fmadd_ps(_mm256_mul_ps(r, r), q, r);
        const V fe = _mm256_cvtepi32_ps(e);
        return _mm256_fmadd_ps(fe, _mm256_set1_ps(0.693147180559945f),
                               _mm256_add_ps(_mm256_permutevar8x32_ps(log_c, k), l1p));
    }
};

}  // namespace

namespace variants {
void logit_rows_avx2(const RowGrid& grid, std::int64_t begin, std::int64_t end, const RowScratch& s,
                     Partial& out, const WeightShare& w) {
    rows_into<Avx2Ops>(grid, begin, end, s, out, w);
}
}  // namespace variants

}  // namespace llm
}  // namespace velmar

#pragma GCC pop_options

#endif
