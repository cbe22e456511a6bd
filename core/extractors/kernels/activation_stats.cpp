// Batch statistics of a (rows x cols) activation block in two passes:
// pass 1 gathers column sums, row norms and the near-zero count; pass 2 sums
// the squared deviations from the column means. Centring before squaring
// keeps the column spread exact even when the means dwarf it.
#include <algorithm>
#include <cmath>
#include <vector>

#include "kernel_support.h"
#include "llm_kernels.h"

namespace velmar {
namespace llm {

namespace {

using detail::kBlock;
using detail::kLanes;

struct Pass1 {
    detail::Moments row_norms;
    std::int64_t near_zero = 0;
};

std::int64_t element_size(DType dtype) {
    switch (dtype) {
        case DType::F32: return 4;
        case DType::F16:
        case DType::BF16: return 2;
        case DType::F64: return 8;
    }
    return 4;
}

VELMAR_INLINE void first_pass_impl(const char* data, DType dtype, std::int64_t row_bytes,
                                   std::int64_t begin, std::int64_t end, std::int64_t cols,
                                   double* col_sum, Pass1& out) {
    float buf[kBlock];
    for (std::int64_t r = begin; r < end; ++r) {
        const void* row = data + r * row_bytes;
        double sq[kLanes] = {};
        std::int32_t zeros[kLanes] = {};
        double sq_tail = 0.0;
        std::int64_t zero_tail = 0;
        for (std::int64_t off = 0; off < cols; off += kBlock) {
            const std::int64_t n = std::min(kBlock, cols - off);
            const float* f = detail::load_block(row, dtype, off, n, buf);
            double* cs = col_sum + off;
            for (std::int64_t i = 0; i < n; ++i) cs[i] += f[i];
            // Separate loops: GCC vectorises each lane set alone, not mixed.
            std::int64_t i = 0;
            for (; i + kLanes <= n; i += kLanes)
                for (int k = 0; k < kLanes; ++k) {
                    const double d = f[i + k];
                    sq[k] += d * d;
                }
            for (i = 0; i + kLanes <= n; i += kLanes)
                for (int k = 0; k < kLanes; ++k) zeros[k] += std::fabs(f[i + k]) < 1e-6f ? 1 : 0;
            for (; i < n; ++i) {
                const double d = f[i];
                sq_tail += d * d;
                zero_tail += std::fabs(f[i]) < 1e-6f ? 1 : 0;
            }
        }
        for (int k = 0; k < kLanes; ++k) {
            sq_tail += sq[k];
            zero_tail += zeros[k];
        }
        out.row_norms.add(std::sqrt(sq_tail));
        out.near_zero += zero_tail;
    }
}

VELMAR_MULTIVERSIONED(void, first_pass,
                      (const char* data, DType dtype, std::int64_t row_bytes, std::int64_t begin,
                       std::int64_t end, std::int64_t cols, double* col_sum, Pass1& out),
                      (data, dtype, row_bytes, begin, end, cols, col_sum, out))

VELMAR_INLINE double second_pass_impl(const char* data, DType dtype, std::int64_t row_bytes,
                                      std::int64_t begin, std::int64_t end, std::int64_t cols,
                                      const double* col_mean) {
    float buf[kBlock];
    double acc[kLanes] = {};
    double tail = 0.0;
    for (std::int64_t r = begin; r < end; ++r) {
        const void* row = data + r * row_bytes;
        for (std::int64_t off = 0; off < cols; off += kBlock) {
            const std::int64_t n = std::min(kBlock, cols - off);
            const float* f = detail::load_block(row, dtype, off, n, buf);
            const double* mu = col_mean + off;
            std::int64_t i = 0;
            for (; i + kLanes <= n; i += kLanes)
                for (int k = 0; k < kLanes; ++k) {
                    const double d = f[i + k] - mu[i + k];
                    acc[k] += d * d;
                }
            for (; i < n; ++i) {
                const double d = f[i] - mu[i];
                tail += d * d;
            }
        }
    }
    for (int k = 0; k < kLanes; ++k) tail += acc[k];
    return tail;
}

VELMAR_MULTIVERSIONED(double, second_pass,
                      (const char* data, DType dtype, std::int64_t row_bytes, std::int64_t begin,
                       std::int64_t end, std::int64_t cols, const double* col_mean),
                      (data, dtype, row_bytes, begin, end, cols, col_mean))

}  // namespace

ActivationStats activation_statistics(const void* data, DType dtype, std::int64_t rows,
                                      std::int64_t cols, std::int64_t row_stride, int threads) {
    const char* base = static_cast<const char*>(data);
    const std::int64_t row_bytes = row_stride * element_size(dtype);
    const int workers = detail::worker_count(threads, rows, cols * 2);
    const std::size_t ucols = static_cast<std::size_t>(cols);

    // One column-sum vector per worker, allocated here so workers never allocate.
    std::vector<std::vector<double>> col_sums(static_cast<std::size_t>(workers),
                                              std::vector<double>(ucols, 0.0));
    std::vector<Pass1> firsts(static_cast<std::size_t>(workers));
    detail::split_rows(rows, workers, [&](int w, std::int64_t b, std::int64_t e) {
        const std::size_t uw = static_cast<std::size_t>(w);
        first_pass(base, dtype, row_bytes, b, e, cols, col_sums[uw].data(), firsts[uw]);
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
        spreads[static_cast<std::size_t>(w)] =
            second_pass(base, dtype, row_bytes, b, e, cols, col_mean.data());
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
