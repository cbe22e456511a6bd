// The block predictor's mean heads and the score, run natively on rows:
// backbone (linear, ReLU), context layer (linear, ReLU), the mean heads,
// then each row's residuals and their quadratic form with the inverse
// covariance. Pure C++; the parameters are read where they lie.
//
// Rows go through in tiles of kTileRows; within a tile every activation is
// stored feature by feature with one lane per row, so a layer is a run of
// scalar-times-vector updates over the lanes. Each output is summed over
// its inputs in order, one sum per row: no reassociation, so a row's
// numbers do not depend on its tile or position, one row alone gets the
// same ones, and a sum differs from the tensor library's matrix product
// only by float32 rounding. The quadratic form r' C r runs in 64 bits as
// sum over i of r_i * (sum over j of c_ij * r_j), each sum in index order
// and nothing fused, in every variant: half the multiplications of the
// einsum order (quad_form.hpp), from which it differs by float64 rounding.
//
// The tile reads the layers packed (pack_network): each weight matrix
// transposed, so the weights of neighbouring outputs for one input lie
// side by side, and the mean heads as one layer. One row alone reads the
// parameters where they lie.
#pragma once

#include "context_features.hpp"
#include "quad_form.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmar::pairwatch::kernels {

constexpr std::int64_t kTileRows = 16;

// y = W x + b (then ReLU when `relu`); W is out x in, strides in elements.
struct Dense {
    std::int64_t in = 0, out = 0;
    const float* w = nullptr;
    std::int64_t w_row = 0, w_col = 1;
    const float* b = nullptr;
    std::int64_t b_stride = 1;
    bool relu = false;
};

// A layer as the tile reads it: wt[i * out + j] is W[j][i], b[j] the bias.
struct Packed {
    std::int64_t in = 0, out = 0;
    const float* wt = nullptr;
    const float* b = nullptr;
    bool relu = false;
};

struct NetRows {
    std::int64_t rows = 0;
    // The network's input, rows x trunk[0].in; or, with `scaling`, the rows
    // of S (rows x scaling->cols), which the kernel engineers itself.
    View2D<float> x;
    const ContextScaling* scaling = nullptr;
    std::vector<Dense> trunk;   // backbone linears, then the context layer
    std::vector<Dense> heads;   // one mean head per block, in block order
    std::vector<BlockRows> blocks;  // Z, means and scales per block (mu unused)
    const double* inv_cov = nullptr;
    std::int64_t cov_row_stride = 0, cov_col_stride = 1;
    // The trunk's layers, then the heads as one layer; empty until packed.
    std::vector<Packed> packed;
    // Set when packed and the blocks' Z columns lie side by side with unit
    // stride: all of them as one view, and their means and scales (dim
    // floats each); the tile may then read eight columns of a row at once.
    bool z_joined = false;
    View2D<float> z;
    const float* z_mean = nullptr;
    const float* z_scale = nullptr;
};

// Copies the trunk and the heads into `store` in the tile's layout and
// points p.packed at them. Until then rows are scored one by one.
void pack_network(NetRows& p, std::vector<float>& store);

// Floats of scratch space one caller of net_score_rows needs.
std::size_t net_workspace_size(const NetRows& p);

// Scores of rows [begin, end) into out[begin..end). A row with a NaN or an
// infinity among its values of S (when engineered here), the network's
// inputs or its Z values, or whose score comes out NaN, scores +inf.
// `workspace` holds net_workspace_size(p) floats. Cannot fail.
void net_score_rows(const NetRows& p, double* out, std::int64_t begin, std::int64_t end, float* workspace) noexcept;

// Which compiled variant net_score_rows runs ("scalar" or "avx2"), after
// the CPU and the VELMAR_SIMD cap.
const char* net_variant() noexcept;

// The quadratic form of a tile's residuals (dim x kTileRows, feature by
// feature) into out[row..row + n): compiled for the baseline instruction
// set only, so no variant fuses its multiply-adds. `bad` flags rows scored
// +inf.
void score_tile(const NetRows& p, const double* r, std::int64_t dim, const bool* bad, double* out, std::int64_t row,
                std::int64_t n) noexcept;

// The same for one row's residuals (dim doubles): its score. `inner` holds
// dim doubles of scratch space.
double score_row(const NetRows& p, const double* r, std::int64_t dim, bool bad, double* inner) noexcept;

namespace variants {
void net_tile_scalar(const NetRows& p, double* out, std::int64_t row, std::int64_t n, float* ws) noexcept;
void net_row_scalar(const NetRows& p, double* out, std::int64_t row, float* ws) noexcept;
#if defined(VELMAR_BUILD_AVX2)
void net_tile_avx2(const NetRows& p, double* out, std::int64_t row, std::int64_t n, float* ws) noexcept;
void net_row_avx2(const NetRows& p, double* out, std::int64_t row, float* ws) noexcept;
// score_tile four rows a vector, two inner sums at a time, nothing fused:
// the same numbers.
void score_tile_avx(const NetRows& p, const double* r, std::int64_t dim, const bool* bad, double* out, std::int64_t row,
                    std::int64_t n) noexcept;
#endif
}  // namespace variants

}  // namespace velmar::pairwatch::kernels
