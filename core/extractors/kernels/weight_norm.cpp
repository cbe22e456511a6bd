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
using detail::element_size;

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

double strided_sum_of_squares(const void* data, DType dtype, const std::int64_t* sizes,
                              const std::int64_t* strides, int ndim, int threads) {
    // The sum does not depend on the order of the elements: order the dims
    // by decreasing stride and merge the ones that are contiguous together,
    // so a transposed or permuted tensor becomes one contiguous run.
    std::vector<std::pair<std::int64_t, std::int64_t>> dims;  // (stride, size)
    for (int d = 0; d < ndim; ++d)
        if (sizes[d] != 1) dims.emplace_back(strides[d], sizes[d]);
    std::stable_sort(dims.begin(), dims.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::pair<std::int64_t, std::int64_t>> merged;
    for (const auto& d : dims) {
        if (!merged.empty() && merged.back().first == d.first * d.second) {
            merged.back() = {d.first, merged.back().second * d.second};
        } else {
            merged.push_back(d);
        }
    }
    if (merged.empty()) return sum_of_squares(data, dtype, 1, 1);
    const auto inner = merged.back();
    merged.pop_back();
    if (merged.empty() && inner.first == 1) return sum_of_squares(data, dtype, inner.second, threads);

    std::int64_t rows = 1;
    for (const auto& d : merged) rows *= d.second;
    const std::int64_t es = element_size(dtype);
    const char* base = static_cast<const char*>(data);
    // Row r's first element, from r's digits in the outer dims.
    auto row_offset = [&](std::int64_t r) {
        std::int64_t off = 0;
        for (std::size_t k = merged.size(); k-- > 0;) {
            off += (r % merged[k].second) * merged[k].first;
            r /= merged[k].second;
        }
        return off;
    };
    const int workers = detail::worker_count(threads, rows, inner.second);
    std::vector<double> parts(static_cast<std::size_t>(workers), 0.0);
    detail::split_rows(rows, workers, [&](int w, std::int64_t b, std::int64_t e) {
        double acc = 0.0;
        float buf[kBlock];
        for (std::int64_t r = b; r < e; ++r) {
            const char* row = base + row_offset(r) * es;
            if (inner.first == 1) {
                acc += squares_range(row, dtype, 0, inner.second);
                continue;
            }
            // A strided run: gather it a block at a time.
            for (std::int64_t off = 0; off < inner.second; off += kBlock) {
                const std::int64_t n = std::min(kBlock, inner.second - off);
                for (std::int64_t i = 0; i < n; ++i)
                    buf[i] = detail::load_one(row + (off + i) * inner.first * es, dtype);
                acc += squares_range(buf, DType::F32, 0, n);
            }
        }
        parts[static_cast<std::size_t>(w)] = acc;
    });
    double s = 0.0;
    for (double p : parts) s += p;
    return s;
}

}  // namespace llm
}  // namespace velmar
