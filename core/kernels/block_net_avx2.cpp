// The AVX2 + FMA variant of the network tile: one vector per feature of a
// tile, the layer updates fused. The build gives this file -mavx2 -mfma and
// -ffp-contract=off (only the explicit fused updates fuse, so the quadratic
// form rounds as the portable one does); only called after the CPU was found
// to support both.
#include "block_net.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "block_net_tile.h"

#if !defined(__AVX2__) || !defined(__FMA__)
#error "built without the AVX2 and FMA flags the build gives this file"
#endif

// The lane helpers below pass 32-byte vectors by value inside this file only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace velmar::pairwatch::kernels {
namespace {

static_assert(sizeof(tile::Lanes) == sizeof(__m256), "a lane vector is one AVX vector of floats");

// Eight rows of a matrix, eight columns on: the columns, lane q holding
// row q.
VELMAR_TILE_INLINE void transpose8(__m256 r[8]) {
    __m256 t[8], u[8];
    for (int k = 0; k < 8; k += 2) {
        t[k] = _mm256_unpacklo_ps(r[k], r[k + 1]);
        t[k + 1] = _mm256_unpackhi_ps(r[k], r[k + 1]);
    }
    for (int k = 0; k < 8; k += 4) {
        u[k] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[k + 1] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int k = 0; k < 4; k++) {
        r[k] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x20);
        r[k + 4] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x31);
    }
}

// Fused updates, six outputs of a layer at a time: twelve accumulators,
// two activation vectors and a broadcast weight fill the sixteen registers.
// One row alone: four vectors of outputs.
struct Fused {
    static constexpr std::int64_t kOutputs = 6, kRowGroups = 4;
    static VELMAR_TILE_INLINE tile::Lanes mac(tile::Lanes acc, float w, tile::Lanes x) {
        return (tile::Lanes)_mm256_fmadd_ps((__m256)x, _mm256_set1_ps(w), (__m256)acc);
    }
    static VELMAR_TILE_INLINE tile::Lanes root(tile::Lanes v) { return (tile::Lanes)_mm256_sqrt_ps((__m256)v); }
    static constexpr bool kBlockLoads = true;
    static VELMAR_TILE_INLINE void rows_block(const View2D<float>& v, std::int64_t row, std::int64_t col,
                                              std::int64_t n, std::int64_t h, tile::Lanes* z) {
        __m256 r[8];
        for (std::int64_t l = 0; l < 8; l++) {
            const std::int64_t at = h * 8 + l < n ? h * 8 + l : n - 1;  // as tile::gather
            r[l] = _mm256_loadu_ps(v.data + (row + at) * v.row_stride + col);
        }
        transpose8(r);
        for (int t = 0; t < 8; t++) z[t] = (tile::Lanes)r[t];
    }
};

// Weights with contiguous rows: eight inputs of eight rows loaded as
// vectors and transposed instead of 64 single loads.
struct TransposedLoads {
    static VELMAR_TILE_INLINE tile::Lanes at(const float* const* w, std::int64_t i) {
        return tile::ColumnLoads::at(w, i);
    }
    static VELMAR_TILE_INLINE void block(const float* const* w, std::int64_t i, tile::Lanes* c) {
        __m256 r[8];
        for (int q = 0; q < 8; q++) r[q] = _mm256_loadu_ps(w[q] + i);
        transpose8(r);
        for (int t = 0; t < 8; t++) c[t] = (tile::Lanes)r[t];
    }
};

void dense_row_fused(const Dense& d, const float* x, float* y) { tile::dense_row<Fused, TransposedLoads>(d, x, y); }

}  // namespace

namespace variants {
void net_tile_avx2(const NetRows& p, double* out, std::int64_t row, std::int64_t n, float* ws) noexcept {
    tile::net_tile<Fused, variants::score_tile_avx>(p, out, row, n, ws);
}
void net_row_avx2(const NetRows& p, double* out, std::int64_t row, float* ws) noexcept {
    tile::net_row<dense_row_fused>(p, out, row, ws);
}
}  // namespace variants

}  // namespace velmar::pairwatch::kernels

// Four rows a vector with nothing fused (the file's -ffp-contract=off), so
// each sum rounds as score_tile's does, in its order. Eight rows at a time
// and four inner sums side by side: each loaded residual vector meets four
// weights, and the additions of the eight sums overlap.
namespace velmar::pairwatch::kernels::variants {

void score_tile_avx(const NetRows& p, const double* r, std::int64_t dim, const bool* bad, double* out, std::int64_t row,
                    std::int64_t n) noexcept {
    using tile::Quad;
    constexpr std::int64_t kQuads = kTileRows / 4, kPassQuads = 2, kSums = 4;
    static_assert(kQuads % kPassQuads == 0, "a tile is whole passes");
    auto load = [](const double* at) {
        Quad v;
        std::memcpy(&v, at, sizeof v);
        return v;
    };
    double total[kTileRows];
    for (std::int64_t h0 = 0; h0 < kQuads; h0 += kPassQuads) {
        const double* rows = r + 4 * h0;
        Quad acc[kPassQuads] = {};
        std::int64_t i = 0;
        for (; i + kSums <= dim; i += kSums) {
            Quad inner[kSums][kPassQuads] = {};
            const double* c[kSums];
            for (std::int64_t k = 0; k < kSums; k++) c[k] = p.inv_cov + (i + k) * p.cov_row_stride;
            for (std::int64_t j = 0; j < dim; j++) {
                Quad rj[kPassQuads];
                for (std::int64_t h = 0; h < kPassQuads; h++) rj[h] = load(rows + j * kTileRows + 4 * h);
                for (std::int64_t k = 0; k < kSums; k++) {
                    const double ckj = c[k][j * p.cov_col_stride];
                    for (std::int64_t h = 0; h < kPassQuads; h++) inner[k][h] += ckj * rj[h];
                }
            }
            for (std::int64_t k = 0; k < kSums; k++)
                for (std::int64_t h = 0; h < kPassQuads; h++)
                    acc[h] += load(rows + (i + k) * kTileRows + 4 * h) * inner[k][h];
        }
        for (; i < dim; i++) {
            Quad inner[kPassQuads] = {};
            const double* c = p.inv_cov + i * p.cov_row_stride;
            for (std::int64_t j = 0; j < dim; j++) {
                const double cij = c[j * p.cov_col_stride];
                for (std::int64_t h = 0; h < kPassQuads; h++) inner[h] += cij * load(rows + j * kTileRows + 4 * h);
            }
            for (std::int64_t h = 0; h < kPassQuads; h++) acc[h] += load(rows + i * kTileRows + 4 * h) * inner[h];
        }
        std::memcpy(total + 4 * h0, acc, sizeof acc);
    }
    for (std::int64_t l = 0; l < n; l++) out[row + l] = bad[l] || std::isnan(total[l]) ? HUGE_VAL : total[l];
}

}  // namespace velmar::pairwatch::kernels::variants
