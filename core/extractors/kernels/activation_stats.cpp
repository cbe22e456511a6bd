// Batch statistics of a (rows x cols) activation block in two passes:
// pass 1 gathers column sums, row norms and the near-zero count; pass 2 sums
// the squared deviations from the column means. Centring before squaring
// keeps the column spread exact even when the means dwarf it.
#include <algorithm>
#include <cmath>
#include <vector>

#include "numeric.h"
#include "parallel_rows.h"
#include "kernel_families.h"
#include "llm_kernels.h"

namespace velmar {
namespace llm {

ActivationStats activation_statistics(const void* data, DType dtype, std::int64_t rows, std::int64_t cols,
                                      std::int64_t row_stride, int threads) {
    const char* base = static_cast<const char*>(data);
    const std::int64_t row_bytes = row_stride * detail::element_size(dtype);
    const int workers = detail::worker_count(threads, rows, cols * 2);
    const std::size_t ucols = static_cast<std::size_t>(cols);
    const ActivationKernels passes = activation_kernels().fns;

    // One column-sum vector per worker, allocated here so workers never allocate.
    std::vector<std::vector<double>> col_sums(static_cast<std::size_t>(workers), std::vector<double>(ucols, 0.0));
    std::vector<Pass1> firsts(static_cast<std::size_t>(workers));
    detail::split_rows(rows, workers, [&](int w, std::int64_t b, std::int64_t e) {
        const std::size_t uw = static_cast<std::size_t>(w);
        passes.first(base, dtype, row_bytes, b, e, cols, col_sums[uw].data(), firsts[uw]);
    });

    std::vector<double>& col_mean = col_sums[0];
    for (std::size_t w = 1; w < col_sums.size(); ++w)
        for (std::size_t j = 0; j < ucols; ++j) col_mean[j] += col_sums[w][j];
    const double inv_rows = 1.0 / static_cast<double>(rows);
    double mean_sq = 0.0;
    for (std::size_t j = 0; j < ucols; ++j) {
        col_mean[j] *= inv_rows;
        mean_sq += col_mean[j] * col_mean[j];
    }

    std::vector<double> spreads(static_cast<std::size_t>(workers), 0.0);
    detail::split_rows(rows, workers, [&](int w, std::int64_t b, std::int64_t e) {
        spreads[static_cast<std::size_t>(w)] = passes.second(base, dtype, row_bytes, b, e, cols, col_mean.data());
    });

    detail::Moments norms;
    std::int64_t near_zero = 0;
    for (const Pass1& p : firsts) {
        norms.merge(p.row_norms);
        near_zero += p.near_zero;
    }
    double spread = 0.0;
    for (double s : spreads) spread += s;

    ActivationStats out;
    out.col_mean_norm = std::sqrt(mean_sq);
    out.col_std_norm = std::sqrt(spread * inv_rows);
    out.row_norm_mean = norms.mean;
    out.row_norm_std = norms.pop_std();
    out.near_zero = static_cast<double>(near_zero) / (static_cast<double>(rows) * static_cast<double>(cols));
    return out;
}

}  // namespace llm
}  // namespace velmar
