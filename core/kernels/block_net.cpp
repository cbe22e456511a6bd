// The portable variant of the network tile (baseline instruction set), the
// choice of variant, and the row loop.
#include "block_net_tile.h"

#include "velmar/simd.hpp"

// The lane helpers below pass 32-byte vectors by value inside this file only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace velmar::pairwatch::kernels {
namespace {

// Plain updates (the baseline has no fused multiply-add), two outputs of a
// layer at a time; one row alone, one vector of outputs.
struct Plain {
    // With pairs of outputs, a layer of 7 runs as three pairs and a single; a row alone advances 8
    // outputs at a time.
    static constexpr std::int64_t kOutputs = 2, kRowGroups = 1;
    static VELMAR_TILE_INLINE tile::Lanes mac(tile::Lanes acc, float w, tile::Lanes x) { return acc + w * x; }
    static VELMAR_TILE_INLINE tile::Lanes root(tile::Lanes v) {
        for (std::int64_t l = 0; l < tile::kLaneFloats; l++) v[l] = std::sqrt(v[l]);
        return v;
    }
    // Removes the joined-columns branch of net_tile at compile time, so no rows_block is needed
    // here and Z is gathered block by block.
    static constexpr bool kBlockLoads = false;
};

void dense_row_plain(const Dense& d, const float* x, float* y) { tile::dense_row<Plain, tile::ColumnLoads>(d, x, y); }

using Tile = void (*)(const NetRows&, double*, std::int64_t, std::int64_t, float*) noexcept;
using Row = void (*)(const NetRows&, double*, std::int64_t, float*) noexcept;

// Both functions must come from one variant: a fused tile beside an unfused row would make a score
// depend on how the rows were split.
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
    // Chosen on the first call and kept, so later calls run the same variant.
    static const simd::Variant<NetFns>& v = simd::choose(kVariants);
    return v;
}

}  // namespace

namespace variants {
void net_tile_scalar(const NetRows& p, double* out, std::int64_t row, std::int64_t n, float* ws) noexcept {
    tile::net_tile<Plain>(p, out, row, n, ws);
}
void net_row_scalar(const NetRows& p, double* out, std::int64_t row, float* ws) noexcept {
    tile::net_row<dense_row_plain>(p, out, row, ws);
}
}  // namespace variants

// For C = [[2, 1], [1, 3]] and residuals (1, 2) the inner sums are 4 and 7, and the score is 1 * 4
// + 2 * 7 = 18. All lanes are computed, but only the first n are written.
void score_tile(const NetRows& p, const double* r, std::int64_t dim, const bool* bad, double* out, std::int64_t row,
                std::int64_t n) noexcept {
    double acc[kTileRows] = {};
    for (std::int64_t i = 0; i < dim; i++) {
        double inner[kTileRows] = {};
        const double* c = p.inv_cov + i * p.cov_row_stride;
        for (std::int64_t j = 0; j < dim; j++) {
            const double cij = c[j * p.cov_col_stride];
            const double* rj = r + j * kTileRows;
            for (std::int64_t l = 0; l < kTileRows; l++) inner[l] += cij * rj[l];
        }
        const double* ri = r + i * kTileRows;
        for (std::int64_t l = 0; l < kTileRows; l++) acc[l] += ri[l] * inner[l];
    }
    // The flag is needed besides the NaN test: ReLU turns a negative infinity into 0, so a row
    // with a bad input can still reach a finite sum.
    for (std::int64_t l = 0; l < n; l++) out[row + l] = bad[l] || std::isnan(acc[l]) ? HUGE_VAL : acc[l];
}

double score_row(const NetRows& p, const double* r, std::int64_t dim, bool bad, double* inner) noexcept {
    // the inner sums side by side: independent, so their additions overlap
    for (std::int64_t i = 0; i < dim; i++) inner[i] = 0.0;
    // The loops are swapped against score_tile, yet each inner[i] still adds its terms in order of
    // j, so the rounding is the same.
    for (std::int64_t j = 0; j < dim; j++) {
        const double rj = r[j];
        const double* c = p.inv_cov + j * p.cov_col_stride;
        for (std::int64_t i = 0; i < dim; i++) inner[i] += c[i * p.cov_row_stride] * rj;
    }
    double acc = 0.0;
    for (std::int64_t i = 0; i < dim; i++) acc += r[i] * inner[i];
    return bad || std::isnan(acc) ? HUGE_VAL : acc;
}

// Lays out each trunk layer, the joined heads, then the means and scales in one allocation. p
// keeps pointers into store, so store must outlive its use and not be resized. These are copies,
// while single rows read the original parameters: after a change to those, pack again or the two
// paths disagree.
void pack_network(NetRows& p, std::vector<float>& store) {
    std::size_t floats = 0;
    // Weights plus one bias per output: 3 inputs and 2 outputs take (3 + 1) * 2 = 8 floats.
    for (const Dense& d : p.trunk) floats += (std::size_t)((d.in + 1) * d.out);
    for (const Dense& d : p.heads) floats += (std::size_t)((d.in + 1) * d.out);
    std::int64_t dim = 0;
    for (const BlockRows& b : p.blocks) dim += b.size;
    store.assign(floats + 2 * (std::size_t)dim, 0.0f);
    p.packed.clear();
    float* at = store.data();
    // W transposed, then the biases
    auto pack = [&](const Dense& d, std::int64_t j0, std::int64_t ld, float* wt, float* b) {
        // j0 is the layer's first output within a packed layer of ld outputs. For heads of 2 and 3
        // outputs, ld is 5 and the second head has j0 = 2, so its weight for output 1 and input 4
        // lands at 4 * 5 + 2 + 1 = 23.
        for (std::int64_t j = 0; j < d.out; j++) {
            for (std::int64_t i = 0; i < d.in; i++) wt[i * ld + j0 + j] = d.w[j * d.w_row + i * d.w_col];
            b[j0 + j] = d.b[j * d.b_stride];
        }
    };
    for (const Dense& d : p.trunk) {
        Packed k{d.in, d.out, at, at + d.in * d.out, d.relu};
        pack(d, 0, d.out, at, at + d.in * d.out);
        at += (d.in + 1) * d.out;
        p.packed.push_back(k);
    }
    std::int64_t out = 0;
    for (const Dense& d : p.heads) out += d.out;
    // The heads must all have the same input width, as they read the same activations and share
    // one packed matrix.
    const std::int64_t in = p.heads.empty() ? 0 : p.heads.front().in;
    Packed heads{in, out, at, at + in * out, false};
    std::int64_t j0 = 0;
    for (const Dense& d : p.heads) {
        pack(d, j0, out, at, at + in * out);
        j0 += d.out;
    }
    // Must be pushed last: net_tile takes the final entry as the heads and runs those before it as
    // the trunk.
    p.packed.push_back(heads);
    // Z's columns, means and scales
    float* mean = at + (in + 1) * out;
    float* scale = mean + dim;
    p.z_joined = !p.blocks.empty();
    std::int64_t col = 0;
    for (const BlockRows& b : p.blocks) {
        const BlockRows& first = p.blocks.front();
        // Blocks of 2, 3 and 1 columns are joined only if their data start 0, 2 and 5 floats after
        // the first block's, with equal row strides.
        p.z_joined = p.z_joined && b.z.col_stride == 1 && b.z.row_stride == first.z.row_stride &&
                b.z.data == first.z.data + col;
        for (std::int64_t j = 0; j < b.size; j++, col++) {
            mean[col] = b.mean[j * b.mean_stride];
            scale[col] = b.scale[j * b.scale_stride];
        }
    }
    // Filled in whenever there are blocks, but meaningful as a view of all columns only when
    // z_joined is set.
    p.z = p.blocks.empty() ? View2D<float>{} : View2D<float>{p.blocks.front().z.data, p.blocks.front().z.row_stride, 1};
    p.z_mean = mean;
    p.z_scale = scale;
}

std::size_t net_workspace_size(const NetRows& p) { return tile::workspace_floats(p); }

const char* net_variant() noexcept { return simd::isa_name(chosen().isa); }

void net_score_rows(const NetRows& p, double* out, std::int64_t begin, std::int64_t end, float* workspace) noexcept {
    const NetFns& v = chosen().fns;
    std::int64_t row = begin;
    // Without packed layers the tile has nothing to read, so every row takes the loop below.
    // Otherwise 19 rows give one full tile and 3 single rows, while 21 give a full tile and one of
    // 5; row then passes end and the last loop does not run.
    if (!p.packed.empty())
        for (; end - row >= kRowsAlone; row += kTileRows)
            v.tile(p, out, row, end - row < kTileRows ? end - row : kTileRows, workspace);
    for (; row < end; row++) v.row(p, out, row, workspace);
}

}  // namespace velmar::pairwatch::kernels
