// One tile of rows through the network and the score (see block_net.hpp),
// written once for every variant: each variant's file includes this after
// choosing its instruction set, and supplies its operations as a struct:
//   kOutputs               outputs a dense layer computes at a time
//   kRowGroups             vectors of outputs one row alone computes at a time
//   mac(acc, w, x)         the lane update acc + w * x (fused or not)
//   root(v)                the square root of each lane
//   kBlockLoads            whether it has rows_block(v, row, col, n, h, z):
//                          columns col .. col + 7 (unit stride) of the rows
//                          gather() reads, z[t] holding column col + t
//
// Included only by the variant files; everything here is inline (or
// static) so each variant gets its own copy compiled for its instruction
// set.
#pragma once

#include "block_net.hpp"

#include <cmath>
#include <cstring>

// Lanes are 32 bytes: passed between these inline helpers only, never
// across a call boundary another file sees, so the ABI note does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace velmar::pairwatch::kernels::tile {

// One vector of floats; a tile is kHalves of them per feature.
constexpr std::int64_t kLaneFloats = 8;
constexpr std::int64_t kHalves = kTileRows / kLaneFloats;
static_assert(kHalves * kLaneFloats == kTileRows, "a tile is whole vectors");
typedef float Lanes __attribute__((vector_size(kLaneFloats * sizeof(float))));
typedef std::int32_t Mask __attribute__((vector_size(kLaneFloats * sizeof(std::int32_t))));  // all ones: true
typedef float Four __attribute__((vector_size(4 * sizeof(float))));
typedef double Quad __attribute__((vector_size(4 * sizeof(double))));

#define VELMAR_TILE_INLINE inline __attribute__((always_inline))

VELMAR_TILE_INLINE Lanes load(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
VELMAR_TILE_INLINE void store(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

// Every lane x, exactly (a zero vector plus x would turn -0 into +0).
template <class V, class T>
VELMAR_TILE_INLINE V splat(T x) {
    V v;
    for (std::size_t k = 0; k < sizeof(V) / sizeof(T); k++) v[k] = x;
    return v;
}

// The lanes holding a NaN or an infinity.
VELMAR_TILE_INLINE Mask unfinite(Lanes v) {
    Mask bits;
    std::memcpy(&bits, &v, sizeof bits);
    const Mask exponent = splat<Mask>(0x7f800000);
    return (bits & exponent) == exponent;
}

VELMAR_TILE_INLINE Quad low_quad(Lanes v) {
    return __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1, 2, 3), Quad);
}
VELMAR_TILE_INLINE Quad high_quad(Lanes v) {
    return __builtin_convertvector(__builtin_shufflevector(v, v, 4, 5, 6, 7), Quad);
}
VELMAR_TILE_INLINE Lanes join(Quad lo, Quad hi) {
    const Four a = __builtin_convertvector(lo, Four), b = __builtin_convertvector(hi, Four);
    return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
}

VELMAR_TILE_INLINE Lanes finish(Lanes acc, bool relu) {
    const Lanes zero = {};
    return relu ? (acc < zero ? zero : acc) : acc;  // NaN stays NaN, as in torch
}

// Column `col` of rows row + 8h .. row + 8h + 7 of `v`; lanes at or past n
// (a tile's last, part-filled one) repeat row n - 1, so every read lies in
// the rows given.
VELMAR_TILE_INLINE Lanes gather(const View2D<float>& v, std::int64_t row, std::int64_t col, std::int64_t n,
                                std::int64_t h) {
    const float* base = v.data + row * v.row_stride + col * v.col_stride;
    Lanes out;
    for (std::int64_t l = 0; l < kLaneFloats; l++) {
        const std::int64_t r = h * kLaneFloats + l < n ? h * kLaneFloats + l : n - 1;
        out[l] = base[r * v.row_stride];
    }
    return out;
}

// ---- the context engineer's transform, a lane per row ----

// NumPy's pairwise float32 sum of a[0..n) (context_features.cpp) into
// `sum`, each lane its own sum; a[i] is the vector at sq + i * kTileRows.
// (Written out, not returned: a vector return value would change the ABI
// of this out-of-line function.)
static inline void pairwise_sum(const float* sq, std::int64_t n, float* sum) {
    if (n < 8) {
        Lanes res = splat<Lanes>(-0.0f);
        for (std::int64_t i = 0; i < n; i++) res += load(sq + i * kTileRows);
        store(sum, res);
    } else if (n <= 128) {
        Lanes r[8];
        for (int k = 0; k < 8; k++) r[k] = load(sq + k * kTileRows);
        std::int64_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (int k = 0; k < 8; k++) r[k] += load(sq + (i + k) * kTileRows);
        Lanes res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; i++) res += load(sq + i * kTileRows);
        store(sum, res);
    } else {
        std::int64_t half = n / 2;
        half -= half % 8;
        float first[kLaneFloats], second[kLaneFloats];
        pairwise_sum(sq, half, first);
        pairwise_sum(sq + half * kTileRows, n - half, second);
        store(sum, load(first) + load(second));
    }
}

// The features of the tile's rows of S into a (feature by feature, as the
// network reads them): the same operations as context_features, lane by
// lane. `squares` holds c.cols * kTileRows floats; `bad` gets the lanes
// with a value of S or a feature that is not finite.
template <class Ops>
VELMAR_TILE_INLINE void engineer(const ContextScaling& c, const View2D<float>& s, std::int64_t row, std::int64_t n,
                                 float* a, float* squares, Mask* bad) {
    const std::int64_t d = c.cols;
    const Quad clip = splat<Quad>(c.clip), floor = splat<Quad>(-c.clip), zero = {};
    Lanes unfinite_entries[kHalves] = {};
    for (std::int64_t j = 0; j < d; j++) {
        const Quad mean = splat<Quad>(c.mean[j * c.mean_stride]), scale = splat<Quad>(c.scale[j * c.scale_stride]);
        for (std::int64_t h = 0; h < kHalves; h++) {
            const Lanes v = gather(s, row, j, n, h);
            Quad x[2] = {low_quad(v), high_quad(v)};
            for (Quad& q : x) {
                const auto finite = (q - q) == zero;  // NaN for an infinity or a NaN
                Quad t = (q - mean) / scale;
                t = t < clip ? t : clip;
                t = t > floor ? t : floor;
                q = finite ? t : zero;
            }
            const Lanes f = join(x[0], x[1]);
            unfinite_entries[h] += unfinite(v) ? splat<Lanes>(1.0f) : Lanes{};
            bad[h] |= unfinite(v) | unfinite(f);
            store(a + j * kTileRows + h * kLaneFloats, f);
            store(squares + j * kTileRows + h * kLaneFloats, f * f);
        }
    }
    for (std::int64_t h = 0; h < kHalves; h++) {
        float sum[kLaneFloats];
        pairwise_sum(squares + h * kLaneFloats, d, sum);
        const Lanes rms = Ops::root(load(sum) / (float)d);
        Lanes share = {};
        for (std::int64_t l = 0; l < kLaneFloats; l++)  // 1 - (finite share), in 64 bits as NumPy's mean of the mask
            if (unfinite_entries[h][l] != 0.0f)
                share[l] = (float)(1.0 - (double)(d - (std::int64_t)unfinite_entries[h][l]) / (double)d);
        bad[h] |= unfinite(rms) | unfinite(share);
        store(a + d * kTileRows + h * kLaneFloats, rms);
        store(a + (d + 1) * kTileRows + h * kLaneFloats, share);
    }
}

// ---- the layers ----

// Outputs [j, j + kOutputs) of y = (relu)(b + W x) for every row of the
// tile; x and y hold kTileRows floats per feature. kPass vectors of rows
// at a time: each loaded activation vector meets kOutputs weights, each
// weight kPass vectors; the weights of one input are neighbours in the
// packed layer, and a group's weights are read once per pass, from the
// first level of cache after the first.
constexpr std::int64_t kPass = 2;
static_assert(kHalves % kPass == 0, "a tile is whole passes");

template <class Ops, std::int64_t kOutputs>
VELMAR_TILE_INLINE void dense_group(const Packed& d, const float* x, float* y, std::int64_t j) {
    for (std::int64_t h0 = 0; h0 < kHalves; h0 += kPass) {
        Lanes acc[kOutputs][kPass];
        for (std::int64_t q = 0; q < kOutputs; q++) {
            const Lanes b = splat<Lanes>(d.b[j + q]);
            for (std::int64_t h = 0; h < kPass; h++) acc[q][h] = b;
        }
        const float* w = d.wt + j;
        const float* xs = x + h0 * kLaneFloats;
        for (std::int64_t i = 0; i < d.in; i++, w += d.out, xs += kTileRows) {
            Lanes xi[kPass];
            for (std::int64_t h = 0; h < kPass; h++) xi[h] = load(xs + h * kLaneFloats);
            for (std::int64_t q = 0; q < kOutputs; q++) {
                const float wqi = w[q];
                for (std::int64_t h = 0; h < kPass; h++) acc[q][h] = Ops::mac(acc[q][h], wqi, xi[h]);
            }
        }
        for (std::int64_t q = 0; q < kOutputs; q++)
            for (std::int64_t h = 0; h < kPass; h++)
                store(y + (j + q) * kTileRows + (h0 + h) * kLaneFloats, finish(acc[q][h], d.relu));
    }
}

// The whole layer: Ops::kOutputs outputs at a time (independent sums
// enough to cover the latency of a multiply-add), the rest in groups of 4,
// 2 and 1, so a layer's last outputs do not run as one long chain. Each
// output's sum is the same whatever group computes it.
template <class Ops>
VELMAR_TILE_INLINE void dense(const Packed& d, const float* x, float* y) {
    constexpr std::int64_t kOutputs = Ops::kOutputs;
    std::int64_t j = 0;
    for (; j + kOutputs <= d.out; j += kOutputs) dense_group<Ops, kOutputs>(d, x, y, j);
    if (kOutputs > 4 && j + 4 <= d.out) {
        dense_group<Ops, 4>(d, x, y, j);
        j += 4;
    }
    if (kOutputs > 2 && j + 2 <= d.out) {
        dense_group<Ops, 2>(d, x, y, j);
        j += 2;
    }
    for (; j < d.out; j++) dense_group<Ops, 1>(d, x, y, j);
}

// ---- one row alone ----

// The lanes are outputs instead of rows. Each output is still summed over
// its inputs in order with the same update, so the numbers are those the
// tile gives that row, without computing 15 others. Up to Ops::kRowGroups
// vectors of outputs advance together (independent sums); `Columns::at(w, i)`
// loads the weights W[j..j+8][i] of eight outputs whose rows start at w[0..8)
// (outputs past the layer's repeat its first, so every load lies in the
// weight), and `Columns::block(w, i, c)` may load eight inputs' worth at
// once (returning false when it cannot).
template <class Ops, class Columns, std::int64_t kGroups>
VELMAR_TILE_INLINE void dense_row_groups(const Dense& d, const float* x, float* y, std::int64_t j) {
    const float* w[kGroups][kLaneFloats];
    Lanes acc[kGroups];
    for (std::int64_t g = 0; g < kGroups; g++) {
        const std::int64_t first = j + g * kLaneFloats;
        for (std::int64_t q = 0; q < kLaneFloats; q++) {
            const std::int64_t o = first + q < d.out ? first + q : j;
            w[g][q] = d.w + o * d.w_row;
            acc[g][q] = d.b[o * d.b_stride];
        }
    }
    std::int64_t i = 0;
    if (d.w_col == 1)
        for (; i + kLaneFloats <= d.in; i += kLaneFloats) {
            Lanes c[kGroups][kLaneFloats];
            for (std::int64_t g = 0; g < kGroups; g++) Columns::block(w[g], i, c[g]);
            for (std::int64_t t = 0; t < kLaneFloats; t++)
                for (std::int64_t g = 0; g < kGroups; g++) acc[g] = Ops::mac(acc[g], x[i + t], c[g][t]);
        }
    for (; i < d.in; i++)
        for (std::int64_t g = 0; g < kGroups; g++) acc[g] = Ops::mac(acc[g], x[i], Columns::at(w[g], i * d.w_col));
    for (std::int64_t g = 0; g < kGroups; g++) {
        const Lanes v = finish(acc[g], d.relu);
        for (std::int64_t q = 0; q < kLaneFloats && j + g * kLaneFloats + q < d.out; q++)
            y[j + g * kLaneFloats + q] = v[q];
    }
}

template <class Ops, class Columns>
VELMAR_TILE_INLINE void dense_row(const Dense& d, const float* x, float* y) {
    constexpr std::int64_t kGroups = Ops::kRowGroups, kSpan = kGroups * kLaneFloats;
    static_assert(kGroups >= 1 && kGroups <= 4, "one to four vectors of outputs at a time");
    std::int64_t j = 0;
    for (; j + kSpan <= d.out; j += kSpan) dense_row_groups<Ops, Columns, kGroups>(d, x, y, j);
    switch ((d.out - j + kLaneFloats - 1) / kLaneFloats) {
        case 3: dense_row_groups<Ops, Columns, (kGroups >= 3 ? 3 : 1)>(d, x, y, j); break;
        case 2: dense_row_groups<Ops, Columns, (kGroups >= 2 ? 2 : 1)>(d, x, y, j); break;
        case 1: dense_row_groups<Ops, Columns, 1>(d, x, y, j); break;
        default: break;
    }
}

// Weights one by one (any strides).
struct ColumnLoads {
    static VELMAR_TILE_INLINE Lanes at(const float* const* w, std::int64_t at) {
        Lanes v;
        for (std::int64_t q = 0; q < kLaneFloats; q++) v[q] = w[q][at];
        return v;
    }
    static VELMAR_TILE_INLINE void block(const float* const* w, std::int64_t i, Lanes* c) {
        for (std::int64_t t = 0; t < kLaneFloats; t++) c[t] = at(w, i + t);
    }
};

// ---- the tile ----

struct Work {
    float* a;        // activations, widest layer x lanes
    float* b;        // the next layer's
    float* mu;       // predicted means, dim x lanes
    double* r;       // residuals, dim x lanes (one row alone: its residuals, then the inner sums)
    float* squares;  // the engineer's squared features, S columns x lanes
};

inline std::int64_t widest(const NetRows& p) {
    std::int64_t w = p.trunk.empty() ? 0 : p.trunk.front().in;
    for (const Dense& d : p.trunk) w = d.out > w ? d.out : w;
    return w;
}

inline std::int64_t dim_of(const NetRows& p) {
    std::int64_t dim = 0;
    for (const BlockRows& b : p.blocks) dim += b.size;
    return dim;
}

inline Work carve(const NetRows& p, float* ws) {
    const std::int64_t wide = widest(p), dim = dim_of(p);
    Work w;
    w.a = ws;
    w.b = w.a + wide * kTileRows;
    w.mu = w.b + wide * kTileRows;
    w.r = reinterpret_cast<double*>(w.mu + dim * kTileRows);  // offsets are multiples of 16 floats
    w.squares = reinterpret_cast<float*>(w.r + dim * kTileRows);
    return w;
}

inline std::size_t workspace_floats(const NetRows& p) {
    const std::int64_t s_cols = p.scaling != nullptr ? p.scaling->cols : 0;
    return (std::size_t)((2 * widest(p) + 3 * dim_of(p) + s_cols) * kTileRows);
}

// Rows [row, row + n) with 0 < n <= kTileRows; the lanes past n repeat
// row n - 1 and are not written.
using ScoreTile = void (*)(const NetRows&, const double*, std::int64_t, const bool*, double*, std::int64_t,
                           std::int64_t) noexcept;

template <class Ops, ScoreTile score = score_tile>
VELMAR_TILE_INLINE void net_tile(const NetRows& p, double* out, std::int64_t row, std::int64_t n, float* ws) {
    Work w = carve(p, ws);
    Mask bad[kHalves] = {};
    if (p.scaling != nullptr) {
        engineer<Ops>(*p.scaling, p.x, row, n, w.a, w.squares, bad);
    } else {
        const std::int64_t in = p.trunk.front().in;
        for (std::int64_t i = 0; i < in; i++)
            for (std::int64_t h = 0; h < kHalves; h++) {
                const Lanes v = gather(p.x, row, i, n, h);
                bad[h] |= unfinite(v);
                store(w.a + i * kTileRows + h * kLaneFloats, v);
            }
    }
    const std::size_t layers = p.packed.size();
    for (std::size_t k = 0; k + 1 < layers; k++) {
        dense<Ops>(p.packed[k], w.a, w.b);
        float* t = w.a;
        w.a = w.b;
        w.b = t;
    }
    dense<Ops>(p.packed.back(), w.a, w.mu);  // the heads, block after block
    // residuals: the float32 standardisation and difference of the library path
    auto residual = [&](std::int64_t col, std::int64_t h, Lanes z, Lanes mean, Lanes scale) {
        bad[h] |= unfinite(z);
        const Lanes r = (z - mean) / scale - load(w.mu + col * kTileRows + h * kLaneFloats);
        const Quad lo = low_quad(r), hi = high_quad(r);
        double* to = w.r + col * kTileRows + h * kLaneFloats;
        std::memcpy(to, &lo, sizeof lo);
        std::memcpy(to + 4, &hi, sizeof hi);
    };
    std::int64_t col = 0;
    if constexpr (Ops::kBlockLoads) {
        if (p.z_joined) {
            const std::int64_t dim = p.packed.back().out;
            for (; col + kLaneFloats <= dim; col += kLaneFloats)
                for (std::int64_t h = 0; h < kHalves; h++) {
                    Lanes z[kLaneFloats];
                    Ops::rows_block(p.z, row, col, n, h, z);
                    for (std::int64_t t = 0; t < kLaneFloats; t++)
                        residual(col + t, h, z[t], splat<Lanes>(p.z_mean[col + t]), splat<Lanes>(p.z_scale[col + t]));
                }
            for (; col < dim; col++)
                for (std::int64_t h = 0; h < kHalves; h++)
                    residual(col, h, gather(p.z, row, col, n, h), splat<Lanes>(p.z_mean[col]),
                             splat<Lanes>(p.z_scale[col]));
        }
    }
    if (col == 0)
        for (const BlockRows& b : p.blocks) {
            for (std::int64_t j = 0; j < b.size; j++, col++) {
                const Lanes mean = splat<Lanes>(b.mean[j * b.mean_stride]),
                            scale = splat<Lanes>(b.scale[j * b.scale_stride]);
                for (std::int64_t h = 0; h < kHalves; h++) residual(col, h, gather(b.z, row, j, n, h), mean, scale);
            }
        }
    bool flags[kTileRows];
    for (std::int64_t l = 0; l < kTileRows; l++) flags[l] = bad[l / kLaneFloats][l % kLaneFloats] != 0;
    score(p, w.r, col, flags, out, row, n);
}

// Row `row` alone through the network and the score into out[row]; the
// workspace is the tile's.
using DenseRow = void (*)(const Dense&, const float*, float*);

template <DenseRow layer>
VELMAR_TILE_INLINE void net_row(const NetRows& p, double* out, std::int64_t row, float* ws) {
    Work w = carve(p, ws);
    bool bad = false;
    const std::int64_t in = p.trunk.front().in;
    if (p.scaling != nullptr) {
        context_features(*p.scaling, p.x, row, row + 1, w.a, w.squares);
        for (std::int64_t j = 0; j < p.scaling->cols; j++) bad |= !std::isfinite(p.x.at(row, j));
    } else {
        for (std::int64_t i = 0; i < in; i++) w.a[i] = p.x.at(row, i);
    }
    for (std::int64_t i = 0; i < in; i++) bad |= !std::isfinite(w.a[i]);
    for (const Dense& d : p.trunk) {
        layer(d, w.a, w.b);
        float* t = w.a;
        w.a = w.b;
        w.b = t;
    }
    std::int64_t col = 0;
    for (const Dense& d : p.heads) {
        layer(d, w.a, w.mu + col);
        col += d.out;
    }
    const std::int64_t dim = col;
    col = 0;
    for (const BlockRows& b : p.blocks) {
        for (std::int64_t j = 0; j < b.size; j++, col++) {
            const float z = b.z.at(row, j);
            bad |= !std::isfinite(z);
            const float standardised = (z - b.mean[j * b.mean_stride]) / b.scale[j * b.scale_stride];
            w.r[col] = (double)(standardised - w.mu[col]);
        }
    }
    out[row] = score_row(p, w.r, dim, bad, w.r + dim);
}

}  // namespace velmar::pairwatch::kernels::tile

#pragma GCC diagnostic pop
