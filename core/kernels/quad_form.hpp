// Squared Mahalanobis distances of block residuals, computed in one pass
// over the rows: standardise each Z block, subtract the predicted means,
// and take the quadratic form with the inverse covariance. Pure C++.
//
// The arithmetic is the library path's: float32 standardisation and
// residuals, then sum over i, j of (r_i * c_ij) * r_j in 64 bits, added in
// row-major order into one accumulator per row, as NumPy's einsum does it.
// A row with a residual that is not finite, or whose sum comes out NaN,
// scores +infinity: the comparison with the threshold must flag it, and
// no comparison flags NaN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmar::pairwatch::kernels {

// A strided 2-D view (strides in elements).
template <class T>
struct View2D {
    const T* data = nullptr;
    std::int64_t row_stride = 0, col_stride = 1;
    T at(std::int64_t r, std::int64_t c) const { return data[r * row_stride + c * col_stride]; }
};

struct BlockRows {
    std::int64_t size = 0;       // columns of the block
    View2D<float> z;             // the block's columns of Z (column 0 = block start)
    const float* mean = nullptr;
    std::int64_t mean_stride = 1;
    const float* scale = nullptr;
    std::int64_t scale_stride = 1;
    View2D<float> mu;            // predicted means, rows x size
};

struct BatchProblem {
    std::int64_t rows = 0;
    std::vector<BlockRows> blocks;
    const double* inv_cov = nullptr;
    std::int64_t cov_row_stride = 0, cov_col_stride = 1;
};

// Doubles of scratch space that score_rows needs.
std::size_t workspace_size(const BatchProblem& p);

// Scores of rows [begin, end) into out[begin..end); `workspace` holds
// workspace_size(p) doubles. Allocates nothing and cannot fail.
void score_rows(const BatchProblem& p, double* out, std::int64_t begin, std::int64_t end, double* workspace) noexcept;

}  // namespace velmar::pairwatch::kernels
