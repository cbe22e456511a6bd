// Native scoring of one (engineered context, Z) row: the trunk and mean
// heads of the block predictor in evaluation mode, the block residuals and
// their quadratic form with the inverse covariance. Pure C++: no Python
// objects, so callers may run it without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmar::pairwatch::kernels {

// y = W x + b (W row-major, out x in), optionally followed by ReLU.
struct Dense {
    const float* weight;
    const float* bias;
    std::int64_t out;
    std::int64_t in;
    bool relu;
};

// A strided run of values; the stride counts elements.
template <class T>
struct Strided {
    const T* data = nullptr;
    std::int64_t stride = 1;
    T operator[](std::int64_t i) const { return data[i * stride]; }
};

struct RowProblem {
    std::vector<Dense> trunk;   // backbone linears, then the context layer
    std::vector<Dense> heads;   // mean head of block k
    Strided<float> x;           // engineered context, trunk[0].in values
    Strided<float> z;           // the Z row
    std::vector<std::int64_t> block_start, block_size;
    std::vector<Strided<float>> means, scales;  // per block
    const double* inv_cov = nullptr;            // dim x dim
    std::int64_t cov_row_stride = 0, cov_col_stride = 0;  // elements
};

// Checks that the shapes chain (each layer's input width is the previous
// output width, head k has block_size[k] outputs, blocks tile 0..dim).
bool shapes_agree(const RowProblem& p);

// The score: the quadratic form of the residual vector (quad_form.hpp).
double score_row(const RowProblem& p, std::vector<float>& work);

}  // namespace velmar::pairwatch::kernels
