// Orchestration of the extractor's statistics: our kernels on a tensor's
// view when it has one, the torch formulas otherwise, the joint pass over
// logits and weights with tied weights read once, and the counts of which
// path and which kernel variant ran.
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kernels/kernel_families.h"
#include "kernels/llm_kernels.h"
#include "llm.hpp"
#include "velmar/fast_paths.hpp"

namespace velmar::llm {
namespace {

// Computes logit, activation and weight statistics by first taking an in-place view of each
// tensor, then running a kernel with the GIL released, or handing the work to the torch formula
// when a view does not fit. Steps that touch Python, the thread count among them, come before the
// GIL is dropped, and the views stay alive across the kernel call because they hold the storage
// being read. The joint pass gathers all its views before computing anything, so it either does
// the whole job or leaves its outputs untouched.
PathCounter g_logits_native{"logit_stats.native"};
PathCounter g_logits_torch{"logit_stats.torch"};
// These three count blocks rather than calls: counted_results adds the tallies the kernel returns.
PathCounter g_flat_blocks{"logit_stats.flat_blocks"};
PathCounter g_spread_blocks{"logit_stats.spread_blocks"};
PathCounter g_log_blocks{"logit_stats.log_blocks"};
PathCounter g_joint_pass{"training_pass.joint"};
PathCounter g_split_pass{"training_pass.split"};
PathCounter g_acts_native{"activation_stats.native"};
PathCounter g_acts_torch{"activation_stats.torch"};
PathCounter g_norm_native{"weight_norm.native"};
PathCounter g_norm_torch{"weight_norm.torch"};

// One counter per variant built, named "kernels.<family>.<variant>".
PathCounter g_logit_rows_scalar{"kernels.logit_rows.scalar"};
PathCounter g_weight_norm_scalar{"kernels.weight_norm.scalar"};
PathCounter g_activation_scalar{"kernels.activation.scalar"};
PathCounter g_weight_sketch_scalar{"kernels.weight_sketch.scalar"};
#if defined(VELMAR_BUILD_AVX2)
PathCounter g_logit_rows_avx2{"kernels.logit_rows.avx2"};
PathCounter g_weight_norm_avx2{"kernels.weight_norm.avx2"};
PathCounter g_activation_avx2{"kernels.activation.avx2"};
PathCounter g_weight_sketch_avx2{"kernels.weight_sketch.avx2"};
#endif
#if defined(VELMAR_BUILD_AVX512)
PathCounter g_weight_norm_avx512{"kernels.weight_norm.avx512"};
PathCounter g_activation_avx512{"kernels.activation.avx512"};
#endif

struct VariantCounter {
    KernelFamily family;
    simd::Isa isa;
    PathCounter& counter;
};
// Rows are found by the pair (family, isa). A new variant needs its counter and its row under the
// same #if, since a pair without a row is silently not counted.
const VariantCounter kVariantCounters[] = {
    {KernelFamily::kLogitRows, simd::Isa::kBase, g_logit_rows_scalar},
    {KernelFamily::kWeightNorm, simd::Isa::kBase, g_weight_norm_scalar},
    {KernelFamily::kActivation, simd::Isa::kBase, g_activation_scalar},
    {KernelFamily::kWeightSketch, simd::Isa::kBase, g_weight_sketch_scalar},
#if defined(VELMAR_BUILD_AVX2)
    {KernelFamily::kLogitRows, simd::Isa::kAvx2, g_logit_rows_avx2},
    {KernelFamily::kWeightNorm, simd::Isa::kAvx2, g_weight_norm_avx2},
    {KernelFamily::kActivation, simd::Isa::kAvx2, g_activation_avx2},
    {KernelFamily::kWeightSketch, simd::Isa::kAvx2, g_weight_sketch_avx2},
#endif
#if defined(VELMAR_BUILD_AVX512)
    {KernelFamily::kWeightNorm, simd::Isa::kAvx512, g_weight_norm_avx512},
    {KernelFamily::kActivation, simd::Isa::kAvx512, g_activation_avx512},
#endif
};

// The kernel's five statistics; counts the entropy form its blocks took.
std::array<double, 5> counted_results(const LogitStats& s) {
    g_flat_blocks.add(s.flat_blocks);
    g_spread_blocks.add(s.spread_blocks);
    g_log_blocks.add(s.log_blocks);
    return {s.entropy_mean, s.entropy_std, s.margin_mean, s.margin_std, s.max_prob_mean};
}

}  // namespace

// The pairs in the table are distinct, so at most one counter moves per call although the loop
// runs to the end.
void count_kernel(KernelFamily family) {
    const simd::Isa isa = kernel_isa(family);
    for (const VariantCounter& c : kVariantCounters)
        if (c.family == family && c.isa == isa) c.counter.hit();
}

// The view must come from the same logits: with a view only its grid is read, without one only the
// tensor is.
std::array<double, 5> tensor_logit_stats(PyObject* logits, const std::optional<LogitView>& view) {
    if (view) {
        // Asks torch for its thread count, so it has to run while the GIL is held.
        const int threads = kernel_threads();
        LogitStats s;
        g_logits_native.hit();
        count_kernel(KernelFamily::kLogitRows);
        {
            NoGil unlocked;
            s = logit_statistics(view->grid, threads);
        }
        return counted_results(s);
    }
    g_logits_torch.hit();
    return torch_logit_stats(logits);
}

// The temporary view lives until the full expression ends, which keeps the storage alive through
// the kernel.
std::array<double, 5> tensor_logit_stats(PyObject* logits) { return tensor_logit_stats(logits, logit_view(logits)); }

// On true, norms has one entry per list, 0 for a null or empty one. On false, stats and norms are
// unchanged and the caller has to get them another way.
bool logit_stats_and_norms(const LogitView& logits, const std::vector<PyObject*>& param_lists,
                           std::array<double, 5>& stats, std::vector<double>& norms) {
    const RowGrid& grid = logits.grid;
    // Every parameter of every list read in place, or nothing is computed here.
    std::vector<TensorView> views;
    // Runs parallel to views: owner[k] is the index of the list that views[k] came from.
    std::vector<std::size_t> owner;
    for (std::size_t m = 0; m < param_lists.size(); ++m) {
        PyObject* list = param_lists[m];
        if (list == nullptr) continue;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            views.emplace_back();
            if (!tensor_view(PyList_GET_ITEM(list, i), views.back())) {
                if (views.back().empty) {  // adds nothing to the norm
                    // Dropping the entry before owner grows keeps the two vectors aligned.
                    views.pop_back();
                    continue;
                }
                g_split_pass.hit();
                return false;
            }
            owner.push_back(m);
        }
    }
    // A tensor tied into several modules (an embedding shared with the output
    // layer) is read once: each distinct tensor is summed into a slot of its
    // own, and the slot is added to every module that holds the tensor.
    std::vector<std::size_t> slot(views.size());
    std::vector<std::size_t> firsts;  // the view that stands for each slot
    // A multimap, because different tensors can start at one address, such as a matrix and its own
    // first row.
    std::unordered_multimap<const void*, std::size_t> slots_at;
    for (std::size_t k = 0; k < views.size(); ++k) {
        const TensorView& v = views[k];
        // One past the last slot means "not seen yet"; a match below replaces it.
        std::size_t j = firsts.size();
        const auto same_address = slots_at.equal_range(v.data);
        for (auto it = same_address.first; it != same_address.second; ++it) {
            const TensorView& u = views[firsts[it->second]];
            // Address alone is not enough: a transposed tie has another shape or stride and gets
            // its own slot.
            if (u.dtype == v.dtype && u.shape == v.shape && u.stride == v.stride) j = it->second;
        }
        if (j == firsts.size()) {
            firsts.push_back(k);
            slots_at.emplace(v.data, j);
        }
        // With lists {A, B} and {A}, the views A, B, A get slots 0, 1, 0, and firsts is {0, 1}.
        slot[k] = j;
    }
    std::vector<WeightRun> runs;
    std::vector<std::size_t> gapped;  // slots with gaps or repeats: summed on their own
    for (std::size_t j = 0; j < firsts.size(); ++j) {
        const TensorView& v = views[firsts[j]];
        const std::int64_t n = contiguous_elements(v.shape.data(), v.stride.data(), static_cast<int>(v.shape.size()));
        if (n > 0)
            runs.push_back({v.data, v.dtype, n, j});
        else
            gapped.push_back(j);
    }
    const int threads = kernel_threads();
    std::vector<double> slot_sums(firsts.size(), 0.0);
    LogitStats s;
    g_joint_pass.hit();
    count_kernel(KernelFamily::kLogitRows);
    if (!runs.empty() || !gapped.empty()) count_kernel(KernelFamily::kWeightNorm);
    {
        NoGil unlocked;
        s = logit_statistics_with_weights(grid, runs.data(), runs.size(), slot_sums.data(), slot_sums.size(), threads);
        // Gapped slots appear in no run, so these assignments overwrite no run's sum.
        for (std::size_t j : gapped) {
            const TensorView& v = views[firsts[j]];
            slot_sums[j] = strided_sum_of_squares(v.data, v.dtype, v.shape.data(), v.stride.data(),
                                                  static_cast<int>(v.shape.size()), threads);
        }
    }
    std::vector<double> sums(param_lists.size(), 0.0);
    // Adds per view, not per slot. If A sums to 9 and B to 16, lists {A, B} and {A} get 25 and 9,
    // so the norms are 5 and 3.
    for (std::size_t k = 0; k < views.size(); ++k) sums[owner[k]] += slot_sums[slot[k]];
    stats = counted_results(s);
    norms.resize(sums.size());
    for (std::size_t m = 0; m < sums.size(); ++m) norms[m] = std::sqrt(sums[m]);
    return true;
}

std::array<double, 5> tensor_activation_stats(PyObject* h) {
    TensorView v;
    // A zero-dimensional tensor has no row dimension and goes to torch.
    if (tensor_view(h, v) && !v.shape.empty()) {
        const std::int64_t rows = v.shape[0];
        // Trailing dims are flattened into columns: shape {8, 16, 64} gives 8 rows of 1024, and a
        // 1-D tensor has one column.
        const std::int64_t cols = product_from(v.shape, 1);
        // Only the inside of a row must be contiguous; gaps between rows are covered by
        // row_stride.
        if (rows >= 1 && cols >= 1 && contiguous_from(v, 1)) {
            // The stride of a size-1 dim carries no meaning, so a single row uses its own length.
            const std::int64_t row_stride = rows == 1 ? cols : v.stride[0];
            const int threads = kernel_threads();
            ActivationStats s;
            g_acts_native.hit();
            count_kernel(KernelFamily::kActivation);
            {
                NoGil unlocked;
                s = activation_statistics(v.data, v.dtype, rows, cols, row_stride, threads);
            }
            return {s.col_mean_norm, s.col_std_norm, s.row_norm_mean, s.row_norm_std, s.near_zero};
        }
    }
    g_acts_torch.hit();
    return torch_activation_stats(h);
}

double parameter_norm(PyObject* params) {
    const Py_ssize_t n = PyList_GET_SIZE(params);
    std::vector<TensorView> views(static_cast<std::size_t>(n));
    bool in_place = true;
    for (Py_ssize_t i = 0; i < n && in_place; ++i) {
        TensorView& v = views[static_cast<std::size_t>(i)];
        // An empty tensor yields no view but sets v.empty; it adds nothing to the norm, so it does
        // not force the torch path.
        in_place = tensor_view(PyList_GET_ITEM(params, i), v) || v.empty;
    }
    if (in_place) {
        const int threads = kernel_threads();
        // These entries point into the shape and stride vectors of views, which must not change
        // until the kernel returns.
        std::vector<StridedTensor> tensors;
        tensors.reserve(views.size());
        for (const TensorView& v : views)
            if (!v.empty)
                tensors.push_back({v.data, v.dtype, v.shape.data(), v.stride.data(), static_cast<int>(v.shape.size())});
        double sum = 0.0;
        g_norm_native.hit();
        count_kernel(KernelFamily::kWeightNorm);
        {
            NoGil unlocked;
            sum = tensors_sum_of_squares(tensors.data(), tensors.size(), threads);
        }
        // Squares are summed over all tensors and the root taken once: norms 3 and 4 combine to 5,
        // not 7.
        return std::sqrt(sum);
    }
    // One unreadable tensor sends the whole list here, with no partial sum to carry over.
    g_norm_torch.hit();
    return torch_parameter_norm(params);
}

}  // namespace velmar::llm
