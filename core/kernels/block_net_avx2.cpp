// The AVX2 + FMA variant of the network tile: one vector per feature of a
// tile, the layer updates fused. Only called after the CPU was found to
// support both.
//
// Shared headers come before the target pragma, so only this file's own
// functions are built for AVX2.
#include "block_net.hpp"

#include <cmath>
#include <cstring>

#if defined(VELMAR_PAIRWATCH_AVX2)

#pragma GCC push_options
#pragma GCC target("avx2,fma")
#include <immintrin.h>

#include "block_net_tile.h"

// The lane helpers below pass 32-byte vectors by value inside this file only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace velmar::pairwatch::kernels {
namespace {

static_assert(sizeof(tile::Lanes) == sizeof(__m256), "a lane vector is one AVX vector of floats");

tile::Lanes mac_fused(tile::Lanes acc, float w, tile::Lanes x) {
    return (tile::Lanes)_mm256_fmadd_ps((__m256)x, _mm256_set1_ps(w), (__m256)acc);
}

}  // namespace

namespace variants {
void net_tile_avx2(const NetRows& p, double* out, std::int64_t row, std::int64_t n, float* ws) noexcept {
    tile::net_tile<mac_fused, 6, variants::score_tile_avx>(p, out, row, n, ws);
}
void net_row_avx2(const NetRows& p, double* out, std::int64_t row, float* ws) noexcept {
    tile::net_row<mac_fused, tile::column_loads>(p, out, row, ws);
}
}  // namespace variants

}  // namespace velmar::pairwatch::kernels

#pragma GCC pop_options

// AVX without FMA: no multiply and add can be fused here, so each sum
// rounds as score_tile's does, in its order.
#pragma GCC push_options
#pragma GCC target("avx")

namespace velmar::pairwatch::kernels::variants {

void score_tile_avx(const NetRows& p, const double* r, std::int64_t dim, const bool* bad, double* out, std::int64_t row,
                    std::int64_t n) noexcept {
    typedef double Quad __attribute__((vector_size(4 * sizeof(double))));
    constexpr std::int64_t kQuads = kTileRows / 4;
    auto load = [](const double* at) {
        Quad v;
        std::memcpy(&v, at, sizeof v);
        return v;
    };
    Quad acc[kQuads] = {};
    for (std::int64_t i = 0; i < dim; i++) {
        Quad ri[kQuads];
        for (std::int64_t h = 0; h < kQuads; h++) ri[h] = load(r + i * kTileRows + 4 * h);
        const double* c = p.inv_cov + i * p.cov_row_stride;
        for (std::int64_t j = 0; j < dim; j++) {
            const double cij = c[j * p.cov_col_stride];
            const double* rj = r + j * kTileRows;
            for (std::int64_t h = 0; h < kQuads; h++) acc[h] += (ri[h] * cij) * load(rj + 4 * h);
        }
    }
    for (std::int64_t l = 0; l < n; l++) {
        const double total = acc[l / 4][l % 4];
        out[row + l] = bad[l] || std::isnan(total) ? HUGE_VAL : total;
    }
}

}  // namespace velmar::pairwatch::kernels::variants

#pragma GCC pop_options

#endif
