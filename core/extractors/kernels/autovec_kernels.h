// The kernels left to the compiler to vectorise (the weight norm's sum of
// squares, the two passes of the activation statistics): one body each,
// built once per instruction set by the per-ISA sources and the portable
// files, and the declarations of those variants.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "llm_kernels.h"
#include "numeric.h"

namespace velmar {
namespace llm {

struct Pass1 {
    detail::Moments row_norms;
    std::int64_t near_zero = 0;
};

namespace variants {

// Sum of the squares of elements [begin, end) of a contiguous run.
using SquaresRange = double (*)(const void* data, DType dtype, std::int64_t begin, std::int64_t end);
// Pass 1 of the activation statistics over rows [begin, end): column sums
// into col_sum, row norms and the near-zero count into out.
using FirstPass = void (*)(const char* data, DType dtype, std::int64_t row_bytes, std::int64_t begin, std::int64_t end,
                           std::int64_t cols, double* col_sum, Pass1& out);
// Pass 2: the squared deviations of rows [begin, end) from the column means.
using SecondPass = double (*)(const char* data, DType dtype, std::int64_t row_bytes, std::int64_t begin,
                              std::int64_t end, std::int64_t cols, const double* col_mean);

#define VELMAR_AUTOVEC_VARIANTS(ISA)                                                                                   \
    double squares_range_##ISA(const void* data, DType dtype, std::int64_t begin, std::int64_t end);                   \
    void first_pass_##ISA(const char* data, DType dtype, std::int64_t row_bytes, std::int64_t begin, std::int64_t end, \
                          std::int64_t cols, double* col_sum, Pass1& out);                                             \
    double second_pass_##ISA(const char* data, DType dtype, std::int64_t row_bytes, std::int64_t begin,                \
                             std::int64_t end, std::int64_t cols, const double* col_mean);
VELMAR_AUTOVEC_VARIANTS(scalar)
#if defined(VELMAR_BUILD_AVX2)
VELMAR_AUTOVEC_VARIANTS(avx2)
#endif
#if defined(VELMAR_BUILD_AVX512)
VELMAR_AUTOVEC_VARIANTS(avx512)
#endif

}  // namespace variants

// The bodies, inlined into each variant (and private to each file that
// builds one).
namespace {

using detail::kBlock;
using detail::kLanes;

// Squares summed in float lanes over one block (a partial sum of at most 32
// terms per lane, so rounding stays near 1e-7 relative), then in double:
// half the arithmetic of double lanes, so the sum keeps up with memory.
VELMAR_INLINE double squares_range_body(const void* data, DType dtype, std::int64_t begin, std::int64_t end) {
    float buf[kBlock];
    double acc[kLanes] = {};
    double tail = 0.0;
    for (std::int64_t off = begin; off < end; off += kBlock) {
        const std::int64_t n = std::min(kBlock, end - off);
        const float* f = detail::load_block(data, dtype, off, n, buf);
        float part[kLanes] = {};
        std::int64_t i = 0;
        for (; i + kLanes <= n; i += kLanes)
            for (int k = 0; k < kLanes; ++k) part[k] += f[i + k] * f[i + k];
        for (int k = 0; k < kLanes; ++k) acc[k] += part[k];
        for (; i < n; ++i) {
            const double x = f[i];
            tail += x * x;
        }
    }
    for (int k = 0; k < kLanes; ++k) tail += acc[k];
    return tail;
}

VELMAR_INLINE void first_pass_body(const char* data, DType dtype, std::int64_t row_bytes, std::int64_t begin,
                                   std::int64_t end, std::int64_t cols, double* col_sum, Pass1& out) {
    float buf[kBlock];
    for (std::int64_t r = begin; r < end; ++r) {
        const void* row = data + r * row_bytes;
        double sq[kLanes] = {};
        std::int32_t zeros[kLanes] = {};
        double sq_tail = 0.0;
        std::int64_t zero_tail = 0;
        for (std::int64_t off = 0; off < cols; off += kBlock) {
            const std::int64_t n = std::min(kBlock, cols - off);
            const float* f = detail::load_block(row, dtype, off, n, buf);
            double* cs = col_sum + off;
            for (std::int64_t i = 0; i < n; ++i) cs[i] += f[i];
            // Separate loops: GCC vectorises each lane set alone, not mixed.
            std::int64_t i = 0;
            for (; i + kLanes <= n; i += kLanes)
                for (int k = 0; k < kLanes; ++k) {
                    const double d = f[i + k];
                    sq[k] += d * d;
                }
            for (i = 0; i + kLanes <= n; i += kLanes)
                for (int k = 0; k < kLanes; ++k) zeros[k] += std::fabs(f[i + k]) < 1e-6f ? 1 : 0;
            for (; i < n; ++i) {
                const double d = f[i];
                sq_tail += d * d;
                zero_tail += std::fabs(f[i]) < 1e-6f ? 1 : 0;
            }
        }
        for (int k = 0; k < kLanes; ++k) {
            sq_tail += sq[k];
            zero_tail += zeros[k];
        }
        out.row_norms.add(std::sqrt(sq_tail));
        out.near_zero += zero_tail;
    }
}

VELMAR_INLINE double second_pass_body(const char* data, DType dtype, std::int64_t row_bytes, std::int64_t begin,
                                      std::int64_t end, std::int64_t cols, const double* col_mean) {
    float buf[kBlock];
    double acc[kLanes] = {};
    double tail = 0.0;
    for (std::int64_t r = begin; r < end; ++r) {
        const void* row = data + r * row_bytes;
        for (std::int64_t off = 0; off < cols; off += kBlock) {
            const std::int64_t n = std::min(kBlock, cols - off);
            const float* f = detail::load_block(row, dtype, off, n, buf);
            const double* mu = col_mean + off;
            std::int64_t i = 0;
            for (; i + kLanes <= n; i += kLanes)
                for (int k = 0; k < kLanes; ++k) {
                    const double d = f[i + k] - mu[i + k];
                    acc[k] += d * d;
                }
            for (; i < n; ++i) {
                const double d = f[i] - mu[i];
                tail += d * d;
            }
        }
    }
    for (int k = 0; k < kLanes; ++k) tail += acc[k];
    return tail;
}

}  // namespace

// Defines the variants for ISA in the file that includes this: the build
// gives that file the ISA's compiler flags.
#define VELMAR_DEFINE_AUTOVEC_VARIANTS(ISA)                                                                            \
    double variants::squares_range_##ISA(const void* data, DType dtype, std::int64_t begin, std::int64_t end) {        \
        return squares_range_body(data, dtype, begin, end);                                                            \
    }                                                                                                                  \
    void variants::first_pass_##ISA(const char* data, DType dtype, std::int64_t row_bytes, std::int64_t begin,         \
                                    std::int64_t end, std::int64_t cols, double* col_sum, Pass1& out) {                \
        first_pass_body(data, dtype, row_bytes, begin, end, cols, col_sum, out);                                       \
    }                                                                                                                  \
    double variants::second_pass_##ISA(const char* data, DType dtype, std::int64_t row_bytes, std::int64_t begin,      \
                                       std::int64_t end, std::int64_t cols, const double* col_mean) {                  \
        return second_pass_body(data, dtype, row_bytes, begin, end, cols, col_mean);                                   \
    }

}  // namespace llm
}  // namespace velmar
