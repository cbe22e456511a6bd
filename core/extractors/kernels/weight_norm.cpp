// Sum of squares of a parameter's memory, read in place.
#include <algorithm>
#include <vector>

#include "numeric.h"
#include "parallel_rows.h"
#include "kernel_families.h"
#include "llm_kernels.h"

namespace velmar {
namespace llm {

namespace {

using detail::element_size;
using detail::kBlock;

double squares_range(const void* data, DType dtype, std::int64_t begin, std::int64_t end) {
    return weight_norm_kernels().fns.squares(data, dtype, begin, end);
}

using Dims = std::vector<std::pair<std::int64_t, std::int64_t>>;  // (stride, size)

// The sum does not depend on the order of the elements: the dims ordered
// by decreasing stride, size-1 dims dropped, and dims that are contiguous
// together merged, so a transposed or permuted tensor becomes one run.
Dims memory_order(const std::int64_t* sizes, const std::int64_t* strides, int ndim) {
    Dims dims;
    for (int d = 0; d < ndim; ++d)
        if (sizes[d] != 1) dims.emplace_back(strides[d], sizes[d]);
    std::stable_sort(dims.begin(), dims.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Dims merged;
    for (const auto& d : dims) {
        if (!merged.empty() && merged.back().first == d.first * d.second) {
            merged.back() = {d.first, merged.back().second * d.second};
        } else {
            merged.push_back(d);
        }
    }
    return merged;
}

// Elements in one contiguous run, or 0 when the layout has gaps or repeats.
std::int64_t contiguous_count(const Dims& dims) {
    if (dims.empty()) return 1;
    return dims.size() == 1 && dims[0].first == 1 ? dims[0].second : 0;
}

// A layout with gaps or repeats: rows of the outer dims, each a
// contiguous run or a strided one gathered a block at a time.
double gapped_sum_of_squares(const void* data, DType dtype, Dims merged, int threads) {
    const auto inner = merged.back();
    merged.pop_back();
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

struct Span {
    const void* data;
    DType dtype;
    std::int64_t n;
};

// Contiguous runs of many tensors in one parallel region: each worker
// takes an equal share of all their elements.
double spans_sum_of_squares(const std::vector<Span>& spans, int threads) {
    std::vector<std::int64_t> start(spans.size() + 1, 0);
    for (std::size_t i = 0; i < spans.size(); ++i) start[i + 1] = start[i] + spans[i].n;
    const std::int64_t total = start.back();
    if (total == 0) return 0.0;
    const std::int64_t blocks = (total + kBlock - 1) / kBlock;
    const int workers = detail::worker_count(threads, blocks, kBlock / 16);
    std::vector<double> parts(static_cast<std::size_t>(workers), 0.0);
    detail::split_rows(blocks, workers, [&](int w, std::int64_t b, std::int64_t e) {
        const std::int64_t lo = b * kBlock, hi = std::min(total, e * kBlock);
        double acc = 0.0;
        std::size_t i = static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), lo) - start.begin()) - 1;
        for (; i < spans.size() && start[i] < hi; ++i) {
            const std::int64_t from = std::max(lo, start[i]) - start[i];
            const std::int64_t to = std::min(hi, start[i + 1]) - start[i];
            if (from < to) acc += squares_range(spans[i].data, spans[i].dtype, from, to);
        }
        parts[static_cast<std::size_t>(w)] = acc;
    });
    double s = 0.0;
    for (double p : parts) s += p;
    return s;
}

}  // namespace

double run_sum_of_squares(const void* data, DType dtype, std::int64_t begin, std::int64_t end) {
    return squares_range(data, dtype, begin, end);
}

std::int64_t contiguous_elements(const std::int64_t* sizes, const std::int64_t* strides, int ndim) {
    return contiguous_count(memory_order(sizes, strides, ndim));
}

double strided_sum_of_squares(const void* data, DType dtype, const std::int64_t* sizes, const std::int64_t* strides,
                              int ndim, int threads) {
    const StridedTensor t{data, dtype, sizes, strides, ndim};
    return tensors_sum_of_squares(&t, 1, threads);
}

double tensors_sum_of_squares(const StridedTensor* tensors, std::size_t count, int threads) {
    std::vector<Span> spans;
    double gapped = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const StridedTensor& t = tensors[i];
        Dims dims = memory_order(t.sizes, t.strides, t.ndim);
        const std::int64_t n = contiguous_count(dims);
        if (n > 0)
            spans.push_back({t.data, t.dtype, n});
        else
            gapped += gapped_sum_of_squares(t.data, t.dtype, std::move(dims), threads);
    }
    return gapped + spans_sum_of_squares(spans, threads);
}

}  // namespace llm
}  // namespace velmar
