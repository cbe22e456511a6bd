// The inner loop of the weight sketch: signed sums of the chunks of a
// contiguous run, scattered into the sketch's buckets. One body, built once
// per instruction set by the per-ISA sources; every variant adds the same
// numbers in the same order, so they agree to the bit.
#pragma once

#include <cstdint>
#include <cstring>

#include "llm_kernels.h"
#include "numeric.h"

namespace velmar {
namespace llm {

// Elements that share one word of sign bits, and the longest chunk.
constexpr std::int64_t kSketchGroup = 64;

// What one tensor's hashes start from; drawn from (seed, block, tensor).
struct SketchKeys {
    std::uint64_t signs;    // group g's 64 sign bits: mix64(signs + g * kGolden)
    std::uint64_t buckets;  // chunk q's bucket: mix64(buckets + q * kGolden) * dim / 2^64
    int chunk_shift;        // log2 of the chunk length, 0..6
    std::int64_t dim;
};

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;

namespace variants {

// Elements [first, first + n) of a tensor, laid out contiguously from
// `data` (element `first` at data[0]; first a multiple of kSketchGroup):
// each chunk's signed sum added into partial[its bucket].
using SketchRun = void (*)(const void* data, DType dtype, std::int64_t n, std::int64_t first, const SketchKeys& keys,
                           double* partial);

#define VELMAR_SKETCH_VARIANTS(ISA)                                                                              \
    void sketch_run_##ISA(const void* data, DType dtype, std::int64_t n, std::int64_t first, const SketchKeys& keys, \
                          double* partial);
VELMAR_SKETCH_VARIANTS(scalar)
#if defined(VELMAR_BUILD_AVX2)
VELMAR_SKETCH_VARIANTS(avx2)
#endif

}  // namespace variants

namespace {

// splitmix64's finaliser: every output bit depends on every input bit.
VELMAR_INLINE std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

VELMAR_INLINE std::uint64_t sign_word(const SketchKeys& k, std::int64_t group) {
    return mix64(k.signs + static_cast<std::uint64_t>(group) * kGolden);
}

// The hash scaled to [0, dim) by the high half of a 64 x 64-bit product:
// no division in the loop.
VELMAR_INLINE std::int64_t bucket_of(const SketchKeys& k, std::int64_t chunk) {
    __extension__ typedef unsigned __int128 Wide;
    const Wide h = mix64(k.buckets + static_cast<std::uint64_t>(chunk) * kGolden);
    return static_cast<std::int64_t>((h * static_cast<Wide>(k.dim)) >> 64);
}

// x with its sign flipped when bit `bit` of `signs` is set: exact, and the
// same in every lane width.
VELMAR_INLINE double signed_by(double x, std::uint64_t signs, std::int64_t bit) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    u ^= (signs << (63 - bit)) & 0x8000000000000000ull;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

constexpr int kSketchLanes = 8;

// The order every variant adds in: lane l sums elements l, l + 8, l + 16,
// ... of the chunk, the lanes meet in a fixed tree, then the tail (the
// elements past the last multiple of 8) is added in order.
VELMAR_INLINE double lane_tree(const double* lane, double tail) {
    return (((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]))) + tail;
}

// Signed sum of n <= 64 values, value k signed by bit (bit0 + k) of `signs`.
template <class T>
VELMAR_INLINE double signed_sum(const T* x, std::int64_t n, std::uint64_t signs, std::int64_t bit0) {
    double lane[kSketchLanes] = {};
    std::int64_t k = 0;
    for (; k + kSketchLanes <= n; k += kSketchLanes)
        for (int l = 0; l < kSketchLanes; ++l)
            lane[l] += signed_by(static_cast<double>(x[k + l]), signs, bit0 + k + l);
    double tail = 0.0;
    for (; k < n; ++k) tail += signed_by(static_cast<double>(x[k]), signs, bit0 + k);
    return lane_tree(lane, tail);
}

// A whole group of 64 as one chunk, in the portable form (signed_sum's
// order, no tail); a variant may bring its own, which must add in the same
// order.
struct PortableGroup {
    template <class T>
    double operator()(const T* x, std::uint64_t signs) const {
        double lane[kSketchLanes] = {};
        for (int k = 0; k < kSketchGroup; k += kSketchLanes)
            for (int l = 0; l < kSketchLanes; ++l) lane[l] += signed_by(static_cast<double>(x[k + l]), signs, k + l);
        return lane_tree(lane, 0.0);
    }
};

// A whole group in chunks of 2^Shift < 64, the chunk length known to the
// compiler so that each chunk's sum is unrolled.
template <int Shift, class T>
VELMAR_INLINE void short_chunks(const T* x, std::uint64_t signs, std::int64_t g, const SketchKeys& keys,
                                double* partial) {
    constexpr std::int64_t kChunk = std::int64_t{1} << Shift;
    for (std::int64_t j = 0; j < kSketchGroup; j += kChunk)
        partial[bucket_of(keys, (g * kSketchGroup + j) >> Shift)] += signed_sum(x + j, kChunk, signs, j);
}

// Group `g`'s values (len of them, from `x`) into the partial sums.
template <class T, class Group>
VELMAR_INLINE void sketch_group(const T* x, std::int64_t len, std::int64_t g, const SketchKeys& keys, double* partial,
                                const Group& group) {
    const std::uint64_t signs = sign_word(keys, g);
    if (len == kSketchGroup) {
        switch (keys.chunk_shift) {
            case 0: return short_chunks<0>(x, signs, g, keys, partial);
            case 1: return short_chunks<1>(x, signs, g, keys, partial);
            case 2: return short_chunks<2>(x, signs, g, keys, partial);
            case 3: return short_chunks<3>(x, signs, g, keys, partial);
            case 4: return short_chunks<4>(x, signs, g, keys, partial);
            case 5: return short_chunks<5>(x, signs, g, keys, partial);
            default: partial[bucket_of(keys, g)] += group(x, signs); return;
        }
    }
    // The last, partial group of a tensor.
    const std::int64_t chunk = std::int64_t{1} << keys.chunk_shift;
    for (std::int64_t j = 0; j < len; j += chunk) {
        const std::int64_t m = len - j < chunk ? len - j : chunk;
        partial[bucket_of(keys, (g * kSketchGroup + j) >> keys.chunk_shift)] += signed_sum(x + j, m, signs, j);
    }
}

template <class Group>
VELMAR_INLINE void sketch_run_body(const void* data, DType dtype, std::int64_t n, std::int64_t first,
                                   const SketchKeys& keys, double* partial, const Group& group) {
    float buf[kSketchGroup];
    for (std::int64_t off = 0; off < n; off += kSketchGroup) {
        const std::int64_t len = n - off < kSketchGroup ? n - off : kSketchGroup;
        const std::int64_t g = (first + off) / kSketchGroup;
        if (dtype == DType::F64) {
            sketch_group(static_cast<const double*>(data) + off, len, g, keys, partial, group);
        } else {
            // Half types widen exactly to float first, a whole group at a time.
            const float* f = detail::load_block(data, dtype, off, len, buf);
            sketch_group(f, len, g, keys, partial, group);
        }
    }
}

}  // namespace

// Defines the variant for ISA in the file that includes this, with GROUP
// summing whole groups: the build gives that file the ISA's compiler flags.
#define VELMAR_DEFINE_SKETCH_VARIANTS(ISA, GROUP)                                                              \
    void variants::sketch_run_##ISA(const void* data, DType dtype, std::int64_t n, std::int64_t first,         \
                                    const SketchKeys& keys, double* partial) {                                 \
        sketch_run_body(data, dtype, n, first, keys, partial, GROUP());                                        \
    }

}  // namespace llm
}  // namespace velmar
