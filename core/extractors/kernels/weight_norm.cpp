// Sum of squares of a parameter's memory, read in place.
#include <algorithm>
#include <vector>

#include "kernel_support.h"
#include "llm_kernels.h"

namespace velmar {
namespace llm {

namespace {

using detail::kBlock;
using detail::kLanes;

VELMAR_INLINE double squares_range_impl(const void* data, DType dtype, std::int64_t begin,
                                        std::int64_t end) {
    float buf[kBlock];
    double acc[kLanes] = {};
    double tail = 0.0;
    for (std::int64_t off = begin; off < end; off += kBlock) {
        const std::int64_t n = std::min(kBlock, end - off);
        const float* f = detail::load_block(data, dtype, off, n, buf);
        std::int64_t i = 0;
        for (; i + kLanes <= n; i += kLanes)
            for (int k = 0; k < kLanes; ++k) {
                const double x = f[i + k];
                acc[k] += x * x;
            }
        for (; i < n; ++i) {
            const double x = f[i];
            tail += x * x;
        }
    }
    for (int k = 0; k < kLanes; ++k) tail += acc[k];
    return tail;
}

VELMAR_MULTIVERSIONED(double, squares_range,
                      (const void* data, DType dtype, std::int64_t begin, std::int64_t end),
                      (data, dtype, begin, end))

}  // namespace

double sum_of_squares(const void* data, DType dtype, std::int64_t n, int threads) {
    if (n <= 0) return 0.0;
    // Memory-bound: a second thread only pays off on large parameters.
    const std::int64_t blocks = (n + kBlock - 1) / kBlock;
    const int workers = detail::worker_count(threads, blocks, kBlock / 16);
    std::vector<double> parts(static_cast<std::size_t>(workers), 0.0);
    detail::split_rows(blocks, workers, [&](int w, std::int64_t b, std::int64_t e) {
        parts[static_cast<std::size_t>(w)] =
            squares_range(data, dtype, b * kBlock, std::min(n, e * kBlock));
    });
    double s = 0.0;
    for (double p : parts) s += p;
    return s;
}

}  // namespace llm
}  // namespace velmar
