// The portable variant of the network tile (baseline instruction set), the
// choice of variant, and the row loop.
#include "block_net_tile.h"

#include "velmar/simd.hpp"

// The lane helpers below pass 32-byte vectors by value inside this file only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace velmar::pairwatch::kernels {
namespace {

tile::Lanes mac_plain(tile::Lanes acc, float w, tile::Lanes x) { return acc + w * x; }

using Tile = void (*)(const NetRows&, double*, std::int64_t, std::int64_t, float*) noexcept;
using Row = void (*)(const NetRows&, double*, std::int64_t, float*) noexcept;

struct NetFns {
    Tile tile;
    Row row;
};

// Below this many rows a part-filled tile costs more than the rows alone.
constexpr std::int64_t kRowsAlone = 4;

// The variants built, best first; VELMAR_SIMD=scalar forces the portable one.
const simd::Variant<NetFns> kVariants[] = {
#if defined(VELMAR_BUILD_AVX2)
    {simd::Isa::kAvx2, {variants::net_tile_avx2, variants::net_row_avx2}},
#endif
    {simd::Isa::kBase, {variants::net_tile_scalar, variants::net_row_scalar}},
};

const simd::Variant<NetFns>& chosen() {
    static const simd::Variant<NetFns>& v = simd::choose(kVariants);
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

const char* net_variant() noexcept { return simd::isa_name(chosen().isa); }

void net_score_rows(const NetRows& p, double* out, std::int64_t begin, std::int64_t end, float* workspace) noexcept {
    const NetFns& v = chosen().fns;
    std::int64_t row = begin;
    for (; end - row >= kRowsAlone; row += kTileRows)
        v.tile(p, out, row, end - row < kTileRows ? end - row : kTileRows, workspace);
    for (; row < end; row++) v.row(p, out, row, workspace);
}

}  // namespace velmar::pairwatch::kernels
