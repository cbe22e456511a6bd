// The context engineer's transform, natively: each S column standardised
// with the fitted mean and scale (in 64 bits), a non-finite entry set to 0,
// clipped to [-clip, clip] and narrowed to float32; then the root mean
// square of the row's features and the fraction of its entries that were
// not finite. The same operations in the same order as the engineer's
// NumPy code, so the features come out bit for bit alike (the sum of
// squares is NumPy's pairwise float32 sum).
#pragma once

#include "quad_form.hpp"

#include <cstdint>

namespace velmar::pairwatch::kernels {

struct ContextScaling {
    std::int64_t cols = 0;  // S columns; a row gets cols + 2 features
    const double* mean = nullptr;
    std::int64_t mean_stride = 1;
    const double* scale = nullptr;
    std::int64_t scale_stride = 1;
    double clip = 0.0;
};

// Features of rows [begin, end) of `s` into out, cols + 2 floats a row,
// row `begin` first. `squares` holds cols floats. Cannot fail.
void context_features(const ContextScaling& c, View2D<float> s, std::int64_t begin, std::int64_t end, float* out,
                      float* squares) noexcept;

}  // namespace velmar::pairwatch::kernels
