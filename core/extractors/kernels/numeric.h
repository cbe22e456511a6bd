// Numeric building blocks of the kernels: branch-free float math that the
// compiler vectorises, block loads that widen every element type to float,
// and a running mean/variance. Included by the per-ISA sources too, so all
// of it is inlined into each variant and built for that variant's ISA.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "llm_kernels.h"

// Helpers called from the per-ISA versions of the hot loops must be inlined
// into each version, so they are compiled for that ISA too.
#if defined(__GNUC__)
#define VELMAR_INLINE inline __attribute__((always_inline))
#else
#define VELMAR_INLINE inline
#endif

namespace velmar {
namespace llm {
namespace detail {

// Elements handled per block: small enough to stay in L1 next to the
// temporaries, large enough to amortise the per-block work.
constexpr std::int64_t kBlock = 512;
// Independent accumulators per reduction, so reductions vectorise without
// reassociating a single sum.
constexpr int kLanes = 16;

constexpr float kInf = std::numeric_limits<float>::infinity();
// Below this exp(x) is under the smallest normal float and taken as 0;
// arguments are floored here first, so no exponent overflows.
constexpr float kExpFloor = -104.0f;

VELMAR_INLINE float as_float(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

VELMAR_INLINE std::uint32_t as_bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// exp(x) for x <= 0 (Cephes polynomial), relative error about 1 ulp;
// results below the smallest normal float are flushed to 0, and exp(0) is
// exactly 1. Inputs below -104 (masks of -1e7, the dtype's minimum, -inf)
// are clamped first: the rounding trick below only holds while x * log2(e)
// stays within 2^22, and the clamped value flushes to 0 all the same.
VELMAR_INLINE float exp_nonpositive(float x) {
    x = x < kExpFloor ? kExpFloor : x;
    const float r = x * 1.44269504088896341f + 12582912.0f;  // round to nearest integer
    const std::int32_t n = static_cast<std::int32_t>(as_bits(r) - 0x4B400000u);
    const float fn = r - 12582912.0f;
    float g = x - fn * 0.693359375f;
    g = g - fn * -2.12194440e-4f;
    const float z = g * g;
    float p = 1.9875691500e-4f;
    p = p * g + 1.3981999507e-3f;
    p = p * g + 8.3334519073e-3f;
    p = p * g + 4.1665795894e-2f;
    p = p * g + 1.6666665459e-1f;
    p = p * g + 5.0000001201e-1f;
    p = p * z + g + 1.0f;
    const std::uint32_t keep = n < -126 ? 0u : 0xffffffffu;
    // The mask clears the scale, not the result, so a NaN stays NaN.
    const float scale = as_float(((static_cast<std::uint32_t>(n) + 127u) << 23) & keep);
    return p * scale;
}

// Natural log for positive normal x, relative error about 1 ulp.
VELMAR_INLINE float log_positive(float x) {
    const std::uint32_t bits = as_bits(x);
    // Mantissa in [sqrt(1/2), sqrt(2)), chosen on the bits.
    const std::uint32_t mant = (bits & 0x007fffffu) | 0x3f800000u;  // [1, 2)
    const std::uint32_t big = mant > 0x3fb504f3u ? 1u : 0u;
    const std::int32_t e = static_cast<std::int32_t>(bits >> 23) - 127 + static_cast<std::int32_t>(big);
    const float m = as_float(mant - (big << 23));
    const float f = m - 1.0f;
    const float z = f * f;
    float p = 7.0376836292e-2f;
    p = p * f - 1.1514610310e-1f;
    p = p * f + 1.1676998740e-1f;
    p = p * f - 1.2420140846e-1f;
    p = p * f + 1.4249322787e-1f;
    p = p * f - 1.6668057665e-1f;
    p = p * f + 2.0000714765e-1f;
    p = p * f - 2.4999993993e-1f;
    p = p * f + 3.3333331174e-1f;
    const float fe = static_cast<float>(e);
    float y = p * f * z;
    y = y + fe * -2.12194440e-4f;
    y = y - 0.5f * z;
    return (f + y) + fe * 0.693359375f;
}

// IEEE half to float, exact, branch-free (vectorises; no denormal float is
// formed, so flush-to-zero modes do not change the result).
VELMAR_INLINE float half_to_float(std::uint16_t h) {
    const std::uint32_t em = h & 0x7fffu;
    const std::uint32_t normal = (em << 13) + 0x38000000u;             // rebias 15 -> 127
    // The case masks are arithmetic, not compares: a compare lets GCC prove
    // the subnormal path dead for specials, split the loop and not vectorise.
    const std::uint32_t special = ((em + 0x0400u) >> 15) * 0x7f800000u;  // inf / nan
    const std::uint32_t is_sub = 0u - ((em - 0x0400u) >> 31);
    // Subnormal half: em * 2^-24, formed as (0.5 + em * 2^-24) - 0.5.
    const std::uint32_t sub = as_bits(as_float(0x3f000000u | em) - 0.5f);
    const std::uint32_t mag = ((normal | special) & ~is_sub) | (sub & is_sub);
    return as_float(mag | (static_cast<std::uint32_t>(h & 0x8000u) << 16));
}

VELMAR_INLINE float bf16_to_float(std::uint16_t h) { return as_float(static_cast<std::uint32_t>(h) << 16); }

inline std::int64_t element_size(DType d) {
    switch (d) {
        case DType::F16:
        case DType::BF16: return 2;
        case DType::F64: return 8;
        case DType::F32: break;
    }
    return 4;
}

// The element at `p`, widened (or rounded) to float.
inline float load_one(const void* p, DType dtype) {
    switch (dtype) {
        case DType::F32: return *static_cast<const float*>(p);
        case DType::F16: return half_to_float(*static_cast<const std::uint16_t*>(p));
        case DType::BF16: return bf16_to_float(*static_cast<const std::uint16_t*>(p));
        case DType::F64: return static_cast<float>(*static_cast<const double*>(p));
    }
    return 0.0f;
}

// Points at n elements of `src` (starting at element `offset`) as float: the
// memory itself for float32, else a widened copy in `buf` (n <= kBlock).
VELMAR_INLINE const float* load_block(const void* src, DType dtype, std::int64_t offset, std::int64_t n, float* buf) {
    switch (dtype) {
        case DType::F32: return static_cast<const float*>(src) + offset;
        case DType::F16: {
            const std::uint16_t* s = static_cast<const std::uint16_t*>(src) + offset;
            for (std::int64_t i = 0; i < n; ++i) buf[i] = half_to_float(s[i]);
            return buf;
        }
        case DType::BF16: {
            const std::uint16_t* s = static_cast<const std::uint16_t*>(src) + offset;
            for (std::int64_t i = 0; i < n; ++i) buf[i] = bf16_to_float(s[i]);
            return buf;
        }
        case DType::F64: {
            const double* s = static_cast<const double*>(src) + offset;
            for (std::int64_t i = 0; i < n; ++i) buf[i] = static_cast<float>(s[i]);
            return buf;
        }
    }
    return buf;
}

// Sum of n floats via kLanes float accumulators, returned as double.
VELMAR_INLINE double lane_sum(const float* v, std::int64_t n) {
    float acc[kLanes] = {};
    std::int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (int k = 0; k < kLanes; ++k) acc[k] += v[i + k];
    double s = 0.0;
    for (; i < n; ++i) s += v[i];
    for (int k = 0; k < kLanes; ++k) s += acc[k];
    return s;
}

// Running count, mean and sum of squared deviations; merged across threads
// with the pairwise update, so the variance never suffers cancellation.
struct Moments {
    double n = 0.0;
    double mean = 0.0;
    double m2 = 0.0;

    void add(double x) {
        n += 1.0;
        const double d = x - mean;
        mean += d / n;
        m2 += d * (x - mean);
    }
    void merge(const Moments& o) {
        if (o.n == 0.0) return;
        if (n == 0.0) {
            *this = o;
            return;
        }
        const double tot = n + o.n;
        const double d = o.mean - mean;
        mean += d * (o.n / tot);
        m2 += o.m2 + d * d * (n * o.n / tot);
        n = tot;
    }
    double pop_std() const { return n > 0.0 ? std::sqrt(m2 / n) : std::nan(""); }
};

}  // namespace detail
}  // namespace llm
}  // namespace velmar
