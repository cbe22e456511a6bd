// The portable variant of the network tile (baseline instruction set), the
// choice of variant, and the row loop.
#include "block_net_tile.h"

#include <cstdlib>
#include <cstring>

// The lane helpers below pass 32-byte vectors by value inside this file only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace velmar::pairwatch::kernels {
namespace {

tile::Lanes mac_plain(tile::Lanes acc, float w, tile::Lanes x) { return acc + w * x; }

using Tile = void (*)(const NetRows&, double*, std::int64_t, std::int64_t, float*) noexcept;
using Row = void (*)(const NetRows&, double*, std::int64_t, float*) noexcept;

struct Variant {
    Tile tile;
    Row row;
    const char* name;
};

// Below this many rows a part-filled tile costs more than the rows alone.
constexpr std::int64_t kRowsAlone = 4;

// The best variant for this CPU, capped by VELMAR_SIMD=scalar (read once),
// so the portable one can be forced and tested.
Variant pick() {
#if defined(VELMAR_PAIRWATCH_AVX2)
    __builtin_cpu_init();
    const char* cap = std::getenv("VELMAR_SIMD");
    const bool capped = cap != nullptr && std::strcmp(cap, "scalar") == 0;
    if (!capped && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return {variants::net_tile_avx2, variants::net_row_avx2, "avx2"};
#endif
    return {variants::net_tile_scalar, variants::net_row_scalar, "scalar"};
}

const Variant& chosen() {
    static const Variant v = pick();
    return v;
}

}  // namespace

namespace variants {
void net_tile_scalar(const NetRows& p, double* out, std::int64_t row, std::int64_t n, float* ws) noexcept {
    tile::net_tile<mac_plain, 2>(p, out, row, n, ws);
}
void net_row_scalar(const NetRows& p, double* out, std::int64_t row, float* ws) noexcept {
    tile::net_row<tile::dense_row<mac_plain, tile::column_loads>>(p, out, row, ws);
}
}  // namespace variants

void score_tile(const NetRows& p, const double* r, std::int64_t dim, const bool* bad, double* out, std::int64_t row,
                std::int64_t n) noexcept {
    double acc[kTileRows] = {};
    for (std::int64_t i = 0; i < dim; i++) {
        const double* ri = r + i * kTileRows;
        const double* c = p.inv_cov + i * p.cov_row_stride;
        for (std::int64_t j = 0; j < dim; j++) {
            const double cij = c[j * p.cov_col_stride];
            const double* rj = r + j * kTileRows;
            for (std::int64_t l = 0; l < kTileRows; l++) acc[l] += (ri[l] * cij) * rj[l];
        }
    }
    for (std::int64_t l = 0; l < n; l++) out[row + l] = bad[l] || std::isnan(acc[l]) ? HUGE_VAL : acc[l];
}

double score_row(const NetRows& p, const double* r, std::int64_t dim, bool bad) noexcept {
    double acc = 0.0;
    for (std::int64_t i = 0; i < dim; i++) {
        const double ri = r[i];
        const double* c = p.inv_cov + i * p.cov_row_stride;
        for (std::int64_t j = 0; j < dim; j++) acc += (ri * c[j * p.cov_col_stride]) * r[j];
    }
    return bad || std::isnan(acc) ? HUGE_VAL : acc;
}

std::size_t net_workspace_size(const NetRows& p) { return tile::workspace_floats(p); }

const char* net_variant() noexcept { return chosen().name; }

void net_score_rows(const NetRows& p, double* out, std::int64_t begin, std::int64_t end, float* workspace) noexcept {
    const Variant& v = chosen();
    std::int64_t row = begin;
    for (; end - row >= kRowsAlone; row += kTileRows)
        v.tile(p, out, row, end - row < kTileRows ? end - row : kTileRows, workspace);
    for (; row < end; row++) v.row(p, out, row, workspace);
}

}  // namespace velmar::pairwatch::kernels
