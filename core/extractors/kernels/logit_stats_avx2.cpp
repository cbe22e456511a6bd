// The AVX2 + FMA variant of the logit-row kernel (see logit_rows.h): eight
// floats per vector, the exponential and logarithm as vector polynomials
// of the same accuracy as the scalar ones. The build gives this file
// -mavx2 -mfma; only ever called after the CPU was found to support both.
#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "llm_kernels.h"
#include "logit_rows.h"
#include "logit_variants.h"
#include "numeric.h"

#if !defined(__AVX2__) || !defined(__FMA__)
#error "built without the AVX2 and FMA flags the build gives this file"
#endif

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
    // Relative error below 4e-4: enough where it is used (see logit_rows.h).
    static V reciprocal(V x) { return _mm256_rcp_ps(x); }
    // The second operand wins when one is NaN: the top two never take a
    // NaN (the normaliser shows it instead).
    static V min(V a, V b) { return _mm256_min_ps(a, b); }
    static V max(V a, V b) { return _mm256_max_ps(a, b); }
    // Lane 0 of `op` folded over the eight lanes.
    template <class Op>
    static float fold(V x, Op op) {
        __m128 h = op(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
        h = op(h, _mm_movehl_ps(h, h));
        h = op(h, _mm_shuffle_ps(h, h, 1));
        return _mm_cvtss_f32(h);
    }
    static float hmax(V x) {
        return fold(x, [](__m128 a, __m128 b) { return _mm_max_ps(a, b); });
    }
    static float hmin(V x) {
        return fold(x, [](__m128 a, __m128 b) { return _mm_min_ps(a, b); });
    }
    static float hsum(V x) {
        return fold(x, [](__m128 a, __m128 b) { return _mm_add_ps(a, b); });
    }

    // exp(x) for x in [kExpFloor, 0] (or NaN), eight at a time, relative
    // error below 4e-7 where it matters (x > -20), exactly 1 at 0, NaN in
    // gives NaN out, 0 below the smallest normal float. Base 2: n =
    // round(x log2 e) comes out of the rounding constant, which also carries
    // the exponent bias, so n's bits shifted into place are the scale 2^n;
    // f = x log2 e - n (one rounding, by the fused multiply-add) lies in
    // [-1/2, 1/2], where a degree-5 polynomial gives 2^f to 2e-7. Not degree
    // 4 (3e-6): when thousands of tokens share a logit its error adds up
    // instead of averaging out, and moves the entropy by 3e-6 of itself,
    // beyond the tolerance of the entropy's spread over rows.
    static V exp_floored(V x) {
        const V magic = _mm256_set1_ps(12583039.0f);  // 1.5 * 2^23 + 127
        const V log2e = _mm256_set1_ps(1.44269504088896341f);
        const V r = _mm256_fmadd_ps(x, log2e, magic);
        const V f = _mm256_fmsub_ps(x, log2e, _mm256_sub_ps(r, magic));
        V p = _mm256_fmadd_ps(_mm256_set1_ps(1.3264719164e-3f), f, _mm256_set1_ps(9.6715139225e-3f));
        p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(5.5507339537e-2f));
        p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(2.4022242427e-1f));
        p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(6.9314700365e-1f));
        p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
        const __m256i bits = _mm256_castps_si256(r);
        // n + 127 <= 0 is below the smallest normal float: flushed to 0 (the
        // scale, not the result, so a NaN stays NaN).
        const __m256i keep = _mm256_cmpgt_epi32(bits, _mm256_set1_epi32(0x4B400000));
        const __m256i scale = _mm256_and_si256(_mm256_slli_epi32(bits, 23), keep);
        return _mm256_mul_ps(p, _mm256_castsi256_ps(scale));
    }

    // log(x) for positive normal x, absolute error about 1e-7: x = 2^e * m,
    // m in [1, 2) falls in one of eight intervals (its top three mantissa
    // bits j) with a 10-bit reciprocal c, so r = m * c - 1 is exact to one
    // rounding and |r| < 0.06; log x = (8e + j) log 2 / 8 + (-log c - j log 2 / 8)
    // + log1p(r), the middle term from a table and the last from a
    // degree-4 polynomial (error 3e-8). 8e + j is the float's top bits.
    static V log_positive(V x) {
        const __m256 inv_c = _mm256_setr_ps(9.4140625000e-01f, 8.4179687500e-01f, 7.6171875000e-01f, 6.9531250000e-01f,
                                            6.3964843750e-01f, 5.9277343750e-01f, 5.5175781250e-01f, 5.1660156250e-01f);
        const __m256 table = _mm256_setr_ps(6.0380510986e-02f, 8.5573136806e-02f, 9.8891094327e-02f, 1.0346370190e-01f,
                                            1.0026297718e-01f, 8.9726023376e-02f, 7.4785687029e-02f, 5.3979590535e-02f);
        const __m256i bits = _mm256_castps_si256(x);
        const __m256i k = _mm256_srli_epi32(bits, 20);  // 8 (e + 127) + j; the permutes read j
        const V fk = _mm256_cvtepi32_ps(_mm256_sub_epi32(k, _mm256_set1_epi32(127 * 8)));
        const V m = _mm256_castsi256_ps(
                _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(0x007fffff)), _mm256_set1_epi32(0x3f800000)));
        const V r = _mm256_fmsub_ps(m, _mm256_permutevar8x32_ps(inv_c, k), _mm256_set1_ps(1.0f));
        V q = _mm256_fmadd_ps(_mm256_set1_ps(-2.5099405646e-01f), r, _mm256_set1_ps(3.3401405811e-01f));
        q = _mm256_fmadd_ps(q, r, _mm256_set1_ps(-4.9999865890e-01f));
        const V l1p = _mm256_fmadd_ps(_mm256_mul_ps(r, r), q, r);
        return _mm256_fmadd_ps(fk, _mm256_set1_ps(8.6643397808e-02f),
                               _mm256_add_ps(_mm256_permutevar8x32_ps(table, k), l1p));
    }
};

}  // namespace

namespace variants {
void logit_rows_avx2(const RowGrid& grid, std::int64_t begin, std::int64_t end, const RowScratch& s, Partial& out,
                     const WeightShare& w) {
    rows_into<Avx2Ops>(grid, begin, end, s, out, w);
}
void each_row_avx2(const RowGrid& grid, const std::int64_t* rows, std::int64_t begin, std::int64_t end,
                   const RowScratch& s, SoftmaxRow* out) {
    each_row_into<Avx2Ops>(grid, rows, begin, end, s, out);
}
}  // namespace variants

}  // namespace llm
}  // namespace velmar
