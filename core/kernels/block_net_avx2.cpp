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
    tile::net_tile<mac_fused, 6>(p, out, row, n, ws);
}
void net_row_avx2(const NetRows& p, double* out, std::int64_t row, float* ws) noexcept {
    tile::net_row<mac_fused, tile::column_loads>(p, out, row, ws);
}
}  // namespace variants

}  // namespace velmar::pairwatch::kernels

#pragma GCC pop_options

#endif
