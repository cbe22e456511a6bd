// The inner loop of the weight sketch: signed sums of a contiguous run's
// chunks, scattered into the sketch's buckets. One body, built once per
// instruction set by the per-ISA sources; every variant adds the same
// numbers in the same order, so they agree to the bit.
//
// A run is read in groups of 64 elements, each with a word of 64 sign bits.
// A big tensor's group is 8 chunks, the 8 lanes of a vector sum (lane l
// holds elements l, l + 8, ..., l + 56), each with a bucket of its own: the
// lanes cost nothing extra to keep apart, and the elements that share a
// bucket are spread out, so mass that sits in a few neighbouring elements
// (a row, a bias) still lands in several buckets. A small tensor, whose few
// elements may carry most of a block's change (an output bias often does),
// gives every element its own bucket.
#pragma once

#include <cstdint>
#include <cstring>

#include "llm_kernels.h"
#include "numeric.h"

namespace velmar {
namespace llm {

// Elements that share one word of sign bits.
constexpr std::int64_t kSketchGroup = 64;
// Lanes of a group's sum: the chunks of a big tensor's group.
constexpr int kSketchLanes = 8;

// What one tensor's hashes start from; drawn from (seed, block, tensor).
// Hash h(key, j) = mix64(key + j * kGolden); a bucket is a 16-bit slice s
// of a hash scaled to [0, dim) as s * dim >> 16 (dim <= 65536).
struct SketchKeys {
    std::uint64_t signs;    // group g's 64 sign bits: h(signs, g)
    std::uint64_t buckets;  // lanes: lane l of group g from h(buckets, 2g + l / 4), slice l % 4;
                            // elements: element i from h(buckets, i / 4), slice i % 4
    bool per_element;
    std::int64_t dim;
};

constexpr std::uint64_t kGolden = 0x9e3779b97f4a7c15ull;

namespace variants {

// Elements [first, first + n) of a tensor, laid out contiguously from
// `data` (element `first` at data[0]; first a multiple of kSketchGroup):
// each chunk's signed sum added into partial[its bucket].
using SketchRun = void (*)(const void* data, DType dtype, std::int64_t n, std::int64_t first, const SketchKeys& keys,
                           double* partial);

#define VELMAR_SKETCH_VARIANTS(ISA)                                                                                    \
    void sketch_run_##ISA(const void* data, DType dtype, std::int64_t n, std::int64_t first, const SketchKeys& keys,   \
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

VELMAR_INLINE std::uint64_t key_hash(std::uint64_t key, std::int64_t j) {
    return mix64(key + static_cast<std::uint64_t>(j) * kGolden);
}

// Slice s (0..3) of a hash as a bucket.
VELMAR_INLINE std::int64_t bucket_slice(std::uint64_t h, int s, std::int64_t dim) {
    return static_cast<std::int64_t>(((h >> (16 * s)) & 0xffffu) * static_cast<std::uint64_t>(dim) >> 16);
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

// The 8 lane sums of a whole group in the portable form; a variant may
// bring its own, which must add in the same order (lane l: elements l,
// l + 8, ..., l + 56, in turn, from 0.0).
struct PortableGroup {
    template <class T>
    void operator()(const T* x, std::uint64_t signs, double* lane) const {
        for (int l = 0; l < kSketchLanes; ++l) lane[l] = 0.0;
        for (int k = 0; k < kSketchGroup; k += kSketchLanes)
            for (int l = 0; l < kSketchLanes; ++l) lane[l] += signed_by(static_cast<double>(x[k + l]), signs, k + l);
    }
};

// Group `g` of a big tensor (len values from `x`) into the partial sums.
template <class T, class Group>
VELMAR_INLINE void lanes_into_buckets(const T* x, std::int64_t len, std::int64_t g, const SketchKeys& keys,
                                      double* partial, const Group& group) {
    const std::uint64_t signs = key_hash(keys.signs, g);
    double lane[kSketchLanes] = {};
    if (len == kSketchGroup) {
        group(x, signs, lane);
    } else {  // the last, partial group of a tensor
        for (std::int64_t k = 0; k < len; ++k) lane[k % kSketchLanes] += signed_by(static_cast<double>(x[k]), signs, k);
    }
    const std::uint64_t low = key_hash(keys.buckets, 2 * g), high = key_hash(keys.buckets, 2 * g + 1);
    for (int l = 0; l < kSketchLanes; ++l) partial[bucket_slice(l < 4 ? low : high, l % 4, keys.dim)] += lane[l];
}

// Group `g` of a small tensor: every element to a bucket of its own.
template <class T>
VELMAR_INLINE void elements_into_buckets(const T* x, std::int64_t len, std::int64_t g, const SketchKeys& keys,
                                         double* partial) {
    const std::uint64_t signs = key_hash(keys.signs, g);
    for (std::int64_t k = 0; k < len; k += 4) {
        const std::uint64_t h = key_hash(keys.buckets, (g * kSketchGroup + k) / 4);
        for (std::int64_t s = 0; s < 4 && k + s < len; ++s)
            partial[bucket_slice(h, static_cast<int>(s), keys.dim)] +=
                    signed_by(static_cast<double>(x[k + s]), signs, k + s);
    }
}

// Elements fetched ahead of the group being summed: the hashing and
// scattering between groups leave the hardware prefetcher behind, and the
// pass would run at half the memory's speed.
constexpr std::int64_t kSketchPrefetch = 4 * kSketchGroup;

template <class Group>
VELMAR_INLINE void sketch_run_body(const void* data, DType dtype, std::int64_t n, std::int64_t first,
                                   const SketchKeys& keys, double* partial, const Group& group) {
    float buf[kSketchGroup];
    const std::int64_t es = detail::element_size(dtype);
    const char* bytes = static_cast<const char*>(data);
    for (std::int64_t off = 0; off < n; off += kSketchGroup) {
        const std::int64_t len = n - off < kSketchGroup ? n - off : kSketchGroup;
        if (off + kSketchPrefetch + kSketchGroup <= n)
            for (std::int64_t b = 0; b < kSketchGroup * es; b += 64)
                __builtin_prefetch(bytes + (off + kSketchPrefetch) * es + b);
        const std::int64_t g = (first + off) / kSketchGroup;
        if (dtype == DType::F64) {
            const double* x = static_cast<const double*>(data) + off;
            if (keys.per_element)
                elements_into_buckets(x, len, g, keys, partial);
            else
                lanes_into_buckets(x, len, g, keys, partial, group);
        } else {
            // Half types widen exactly to float first, a whole group at a time.
            const float* x = detail::load_block(data, dtype, off, len, buf);
            if (keys.per_element)
                elements_into_buckets(x, len, g, keys, partial);
            else
                lanes_into_buckets(x, len, g, keys, partial, group);
        }
    }
}

}  // namespace

// Defines the variant for ISA in the file that includes this, with GROUP
// summing whole groups: the build gives that file the ISA's compiler flags.
#define VELMAR_DEFINE_SKETCH_VARIANTS(ISA, GROUP)                                                                      \
    void variants::sketch_run_##ISA(const void* data, DType dtype, std::int64_t n, std::int64_t first,                 \
                                    const SketchKeys& keys, double* partial) {                                         \
        sketch_run_body(data, dtype, n, first, keys, partial, GROUP());                                                \
    }

}  // namespace llm
}  // namespace velmar
