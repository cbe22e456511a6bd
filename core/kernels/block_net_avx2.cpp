// The AVX2 + FMA variant of the network tile: one vector per feature of a
// tile, the layer updates fused. The build gives this file -mavx2 -mfma;
// only called after the CPU was found to support both.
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

tile::Lanes mac_fused(tile::Lanes acc, float w, tile::Lanes x) {
    return (tile::Lanes)_mm256_fmadd_ps((__m256)x, _mm256_set1_ps(w), (__m256)acc);
}

}  // namespace

namespace variants {
void net_tile_avx2(const NetRows& p, double* out, std::int64_t row, std::int64_t n, float* ws) noexcept {
    tile::net_tile<mac_fused, 6>(p, out, row, n, ws);
}
}  // namespace variants

}  // namespace velmar::pairwatch::kernels
