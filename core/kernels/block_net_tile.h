// One tile of rows through the network and the score (see block_net.hpp),
// written once for every variant: each variant's file includes this after
// choosing its instruction set, and supplies `mac`, the lane update
// acc + w * x (fused or not).
//
// Included only by the variant files; everything here is inline so each
// variant gets its own copy compiled for its instruction set.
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

#define VELMAR_TILE_INLINE inline __attribute__((always_inline))

VELMAR_TILE_INLINE Lanes load(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
VELMAR_TILE_INLINE void store(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

VELMAR_TILE_INLINE Lanes finish(Lanes acc, bool relu) {
    const Lanes zero = {};
    return relu ? (acc < zero ? zero : acc) : acc;  // NaN stays NaN, as in torch
}

// Outputs [j, j + kOutputs) of y = (relu)(b + W x) for every row of the
// tile; x and y hold kTileRows floats per feature. Each output over the
// whole tile, each loaded weight used kHalves times.
template <Lanes (*mac)(Lanes, float, Lanes), std::int64_t kOutputs>
VELMAR_TILE_INLINE void dense_group(const Dense& d, const float* x, float* y, std::int64_t j) {
    const Lanes zero = {};
    Lanes acc[kOutputs][kHalves];
    const float* w[kOutputs];
    for (std::int64_t q = 0; q < kOutputs; q++) {
        for (std::int64_t h = 0; h < kHalves; h++) acc[q][h] = zero + d.b[(j + q) * d.b_stride];
        w[q] = d.w + (j + q) * d.w_row;
    }
    for (std::int64_t i = 0; i < d.in; i++) {
        Lanes xi[kHalves];
        for (std::int64_t h = 0; h < kHalves; h++) xi[h] = load(x + i * kTileRows + h * kLaneFloats);
        for (std::int64_t q = 0; q < kOutputs; q++) {
            const float wqi = w[q][i * d.w_col];
            for (std::int64_t h = 0; h < kHalves; h++) acc[q][h] = mac(acc[q][h], wqi, xi[h]);
        }
    }
    for (std::int64_t q = 0; q < kOutputs; q++)
        for (std::int64_t h = 0; h < kHalves; h++)
            store(y + (j + q) * kTileRows + h * kLaneFloats, finish(acc[q][h], d.relu));
}

// The whole layer: kOutputs outputs at a time (independent sums enough to
// cover the latency of a multiply-add), the rest in groups of 4, 2 and 1,
// so a narrow head or a layer's last outputs do not run as one long chain.
// Each output's sum is the same whatever group computes it.
template <Lanes (*mac)(Lanes, float, Lanes), std::int64_t kOutputs>
VELMAR_TILE_INLINE void dense(const Dense& d, const float* x, float* y) {
    std::int64_t j = 0;
    for (; j + kOutputs <= d.out; j += kOutputs) dense_group<mac, kOutputs>(d, x, y, j);
    if (kOutputs > 4 && j + 4 <= d.out) {
        dense_group<mac, 4>(d, x, y, j);
        j += 4;
    }
    if (kOutputs > 2 && j + 2 <= d.out) {
        dense_group<mac, 2>(d, x, y, j);
        j += 2;
    }
    for (; j < d.out; j++) dense_group<mac, 1>(d, x, y, j);
}

// One row alone: the lanes are outputs instead of rows. Each output is
// still summed over its inputs in order with the same update, so the
// numbers are those the tile gives that row, without computing 15 others.
// `column` loads the weights W[j..j+8][i] of eight rows (rows past the
// layer's outputs repeat its first, so every load lies in the weight).
template <Lanes (*mac)(Lanes, float, Lanes), Lanes (*column)(const float* const*, std::int64_t)>
VELMAR_TILE_INLINE void dense_row(const Dense& d, const float* x, float* y) {
    for (std::int64_t j = 0; j < d.out; j += kLaneFloats) {
        const std::int64_t k = d.out - j < kLaneFloats ? d.out - j : kLaneFloats;
        const float* w[kLaneFloats];
        Lanes acc = {};
        for (std::int64_t q = 0; q < kLaneFloats; q++) {
            const std::int64_t o = q < k ? j + q : j;
            w[q] = d.w + o * d.w_row;
            acc[q] = d.b[o * d.b_stride];
        }
        for (std::int64_t i = 0; i < d.in; i++) acc = mac(acc, x[i], column(w, i * d.w_col));
        acc = finish(acc, d.relu);
        for (std::int64_t q = 0; q < k; q++) y[j + q] = acc[q];
    }
}

// Eight weights one by one (any strides).
VELMAR_TILE_INLINE Lanes column_loads(const float* const* w, std::int64_t at) {
    Lanes v;
    for (std::int64_t q = 0; q < kLaneFloats; q++) v[q] = w[q][at];
    return v;
}

struct Work {
    float* a;     // activations, widest layer x lanes
    float* b;     // the next layer's
    float* mu;    // predicted means, dim x lanes
    double* r;    // residuals, dim x lanes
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
    w.r = reinterpret_cast<double*>(w.mu + dim * kTileRows);  // offsets are multiples of 8 floats
    return w;
}

inline std::size_t workspace_floats(const NetRows& p) {
    return (std::size_t)((2 * widest(p) + 3 * dim_of(p)) * kTileRows);
}

// Rows [row, row + n) with n <= kTileRows; the lanes past n compute on
// zeros and are not written.
using ScoreTile = void (*)(const NetRows&, const double*, std::int64_t, const bool*, double*, std::int64_t,
                           std::int64_t) noexcept;

template <Lanes (*mac)(Lanes, float, Lanes), std::int64_t kOutputs, ScoreTile score = score_tile>
VELMAR_TILE_INLINE void net_tile(const NetRows& p, double* out, std::int64_t row, std::int64_t n, float* ws) {
    Work w = carve(p, ws);
    bool bad[kTileRows] = {};
    const std::int64_t in = p.trunk.front().in;
    for (std::int64_t i = 0; i < in; i++)
        for (std::int64_t l = 0; l < kTileRows; l++) {
            const float v = l < n ? p.x.at(row + l, i) : 0.0f;
            bad[l] |= !std::isfinite(v);
            w.a[i * kTileRows + l] = v;
        }
    for (const Dense& d : p.trunk) {
        dense<mac, kOutputs>(d, w.a, w.b);
        float* t = w.a;
        w.a = w.b;
        w.b = t;
    }
    std::int64_t col = 0;
    for (const Dense& d : p.heads) {
        dense<mac, kOutputs>(d, w.a, w.mu + col * kTileRows);
        col += d.out;
    }
    // residuals: the float32 standardisation and difference of the library path
    const std::int64_t dim = col;
    col = 0;
    for (const BlockRows& b : p.blocks) {
        for (std::int64_t j = 0; j < b.size; j++, col++) {
            const float mean = b.mean[j * b.mean_stride], scale = b.scale[j * b.scale_stride];
            float z[kTileRows];
            for (std::int64_t l = 0; l < kTileRows; l++) {
                z[l] = l < n ? b.z.at(row + l, j) : 0.0f;
                bad[l] |= !std::isfinite(z[l]);
            }
            // gathered first, so this runs on whole vectors
            for (std::int64_t l = 0; l < kTileRows; l++) {
                const float standardised = (z[l] - mean) / scale;
                w.r[col * kTileRows + l] = (double)(standardised - w.mu[col * kTileRows + l]);
            }
        }
    }
    score(p, w.r, dim, bad, out, row, n);
}

// Row `row` alone through the network and the score into out[row]; the
// workspace is the tile's.
using DenseRow = void (*)(const Dense&, const float*, float*);

template <DenseRow layer>
VELMAR_TILE_INLINE void net_row(const NetRows& p, double* out, std::int64_t row, float* ws) {
    Work w = carve(p, ws);
    bool bad = false;
    const std::int64_t in = p.trunk.front().in;
    for (std::int64_t i = 0; i < in; i++) {
        const float v = p.x.at(row, i);
        bad |= !std::isfinite(v);
        w.a[i] = v;
    }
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
    out[row] = score_row(p, w.r, dim, bad);
}

}  // namespace velmar::pairwatch::kernels::tile

#pragma GCC diagnostic pop
