// The weight sketch's inner loop (sketch_kernels.h) built for AVX2 and FMA
// (the build gives this file -mavx2 -mfma); only run after the CPU was found
// to support both. A whole group's lanes are summed four doubles per
// vector, lanes 0-3 and 4-7 in two accumulators, in the portable order, so
// the sums are the portable ones to the bit.
#include <immintrin.h>

#include "sketch_kernels.h"

#if !defined(__AVX2__) || !defined(__FMA__)
#error "built without the AVX2 and FMA flags the build gives this file"
#endif

namespace velmar {
namespace llm {
namespace {

struct Avx2Group {
    // Each lane's sign bit moved to bit 63: a left shift by 63 - its index.
    static __m256d sign_of(__m256i signs, __m256i shift) {
        const __m256d top = _mm256_castsi256_pd(_mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull)));
        return _mm256_and_pd(_mm256_castsi256_pd(_mm256_sllv_epi64(signs, shift)), top);
    }

    template <class Load>
    static void sum(std::uint64_t word, double* lane, Load load) {
        const __m256i signs = _mm256_set1_epi64x(static_cast<long long>(word));
        const __m256i eight = _mm256_set1_epi64x(8);
        __m256i shift_lo = _mm256_set_epi64x(60, 61, 62, 63);
        __m256i shift_hi = _mm256_set_epi64x(56, 57, 58, 59);
        __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
        for (int k = 0; k < kSketchGroup; k += kSketchLanes) {
            __m256d a, b;
            load(k, a, b);
            lo = _mm256_add_pd(lo, _mm256_xor_pd(a, sign_of(signs, shift_lo)));
            hi = _mm256_add_pd(hi, _mm256_xor_pd(b, sign_of(signs, shift_hi)));
            shift_lo = _mm256_sub_epi64(shift_lo, eight);
            shift_hi = _mm256_sub_epi64(shift_hi, eight);
        }
        _mm256_storeu_pd(lane, lo);
        _mm256_storeu_pd(lane + 4, hi);
    }

    void operator()(const float* x, std::uint64_t word, double* lane) const {
        sum(word, lane, [x](int k, __m256d& a, __m256d& b) {
            const __m256 v = _mm256_loadu_ps(x + k);
            a = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
            b = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
        });
    }

    void operator()(const double* x, std::uint64_t word, double* lane) const {
        sum(word, lane, [x](int k, __m256d& a, __m256d& b) {
            a = _mm256_loadu_pd(x + k);
            b = _mm256_loadu_pd(x + k + 4);
        });
    }
};

}  // namespace

VELMAR_DEFINE_SKETCH_VARIANTS(avx2, Avx2Group)

}  // namespace llm
}  // namespace velmar
