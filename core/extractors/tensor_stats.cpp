// The statistics of the extractor, computed by our kernels straight from a
// tensor's memory when it is a plain CPU tensor of a float type the kernels
// read, and otherwise by the torch formulas (other devices, layouts, dtypes,
// tensor subclasses), so every input gets the same numbers and errors.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kernels/kernel_support.h"
#include "kernels/llm_kernels.h"
#include "llm.hpp"
#include "velmar/fast_paths.hpp"

namespace velmar::llm {
namespace {

// The torch formulas' constants, the same as the kernels': inside the
// entropy's logarithm (so p = 0 adds 0, not NaN), and the magnitude below
// which an activation counts as zero.
constexpr double kLogEps = 1e-8;
constexpr double kNearZero = 1e-6;

PathCounter g_logits_native{"logit_stats.native"};
PathCounter g_logits_torch{"logit_stats.torch"};
PathCounter g_flat_blocks{"logit_stats.flat_blocks"};
PathCounter g_spread_blocks{"logit_stats.spread_blocks"};
PathCounter g_log_blocks{"logit_stats.log_blocks"};
PathCounter g_joint_pass{"training_pass.joint"};
PathCounter g_split_pass{"training_pass.split"};
PathCounter g_acts_native{"activation_stats.native"};
PathCounter g_acts_torch{"activation_stats.torch"};
PathCounter g_norm_native{"weight_norm.native"};
PathCounter g_norm_torch{"weight_norm.torch"};
PathCounter g_isa_base{"kernels.scalar"};
PathCounter g_isa_avx2{"kernels.avx2"};
PathCounter g_isa_avx512{"kernels.avx512"};

// The instruction set the kernels about to run were compiled for.
void note_variant() {
    switch (detail::best_isa()) {
        case detail::Isa::kAvx512: g_isa_avx512.hit(); break;
        case detail::Isa::kAvx2: g_isa_avx2.hit(); break;
        default: g_isa_base.hit(); break;
    }
}

// Logit rows per chunk of the torch form: bounds its temporaries to a few
// times 16 MB of float32 whatever the size of the logits.
constexpr std::int64_t kChunkElements = std::int64_t{1} << 22;

std::vector<std::int64_t> int_sequence(PyObject* seq) {
    Ref fast = Ref::steal(PySequence_Fast(seq, "expected a sequence of ints"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<std::int64_t> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        out[static_cast<std::size_t>(i)] = to_longlong(PySequence_Fast_GET_ITEM(fast.get(), i));
    return out;
}

int thread_count() {
    const long long n = to_longlong(call(globals().get_num_threads).get());
    return n < 1 ? 1 : (n > 256 ? 256 : static_cast<int>(n));
}

using Access = TensorAccess;

Access& access() {
    std::unique_ptr<Access>& cached = globals().access;
    if (cached) return *cached;
    Ref c = getattr(globals().torch, "_C");
    Ref tb = getattr(c, "TensorBase");
    Ref sb = getattr(c, "StorageBase");
    auto out = std::make_unique<Access>();
    out->size = getattr(tb, "size");
    out->stride = getattr(tb, "stride");
    out->data_ptr = getattr(tb, "data_ptr");
    out->storage_offset = getattr(tb, "storage_offset");
    out->untyped_storage = getattr(tb, "untyped_storage");
    out->is_neg = getattr(tb, "is_neg");
    PyObject* dict = reinterpret_cast<PyTypeObject*>(tb.get())->tp_dict;
    const char* getters[] = {"is_cpu", "is_nested", "layout", "dtype"};
    Ref* slots[] = {&out->is_cpu, &out->is_nested, &out->layout, &out->dtype};
    for (int k = 0; k < 4; ++k) {
        PyObject* d = PyDict_GetItemString(dict, getters[k]);
        if (d == nullptr || Py_TYPE(d)->tp_descr_get == nullptr)
            raisef(PyExc_RuntimeError, "torch._C.TensorBase.%s is not a descriptor", getters[k]);
        *slots[k] = Ref::borrow(d);
    }
    out->storage_nbytes = getattr(sb, "nbytes");
    out->storage_data_ptr = getattr(sb, "data_ptr");
    out->mode_enabled = getattr(c, "_is_torch_function_mode_enabled");
    out->disable = getattr(c, "DisableTorchFunction");
    cached = std::move(out);
    return *cached;
}

Ref getter(const Ref& descr, PyObject* t) {
    return Ref::steal(Py_TYPE(descr.get())->tp_descr_get(descr.get(), t, reinterpret_cast<PyObject*>(Py_TYPE(t))));
}

// Holds off every TorchFunctionMode for the scope: a mode (a profiler, a
// flop counter, or a hostile one) may answer shape, stride or data_ptr with
// anything, and the kernels must see the tensor as it is.
class TrueMetadata {
public:
    TrueMetadata() {
        if (!truthy(call(access().mode_enabled).get())) return;
        ctx_ = call(access().disable);
        call_method(ctx_, "__enter__");
    }
    ~TrueMetadata() {
        if (!ctx_ || thread_abandoned()) return;
        SavedError keep;
        Ref r = Ref::steal_or_null(PyObject_CallMethod(ctx_.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
        if (!r) PyErr_Clear();
    }
    TrueMetadata(const TrueMetadata&) = delete;
    TrueMetadata& operator=(const TrueMetadata&) = delete;

private:
    Ref ctx_;
};

// fn() or, when it raises RuntimeError (a wrapper tensor without storage
// refuses data access), a null Ref with the error cleared.
template <class F>
Ref or_null_on_runtime_error(F&& fn) {
    try {
        return fn();
    } catch (const PyError&) {
        if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw;
        PyErr_Clear();
        return Ref();
    }
}

// Whether the kernels may read the view: kNo for what they do not take
// (empty tensors), kYes when every element lies inside the storage and the
// data pointer is where the storage offset puts it, kBroken otherwise.
enum class Fit { kNo, kYes, kBroken };

Fit inside_storage(const TensorView& v, std::int64_t offset, std::int64_t nbytes, const void* storage_data) {
    const std::int64_t es = detail::element_size(v.dtype);
    if (v.shape.size() != v.stride.size()) return Fit::kBroken;
    for (std::size_t k = 0; k < v.shape.size(); ++k)
        if (v.shape[k] < 1 || v.stride[k] < 0) return Fit::kNo;
    if (offset < 0 || nbytes < 0 || storage_data == nullptr) return Fit::kBroken;
    std::int64_t last = offset;
    for (std::size_t k = 0; k < v.shape.size(); ++k) {
        std::int64_t span = 0;
        if (__builtin_mul_overflow(v.shape[k] - 1, v.stride[k], &span)) return Fit::kBroken;
        if (__builtin_add_overflow(last, span, &last)) return Fit::kBroken;
    }
    std::int64_t end = 0;
    if (__builtin_add_overflow(last, std::int64_t{1}, &end) || __builtin_mul_overflow(end, es, &end))
        return Fit::kBroken;
    if (end > nbytes) return Fit::kBroken;
    const char* expected = static_cast<const char*>(storage_data) + offset * es;
    return expected == v.data ? Fit::kYes : Fit::kBroken;
}

// True, with `view` filled, when the kernels can read `t` in place: a
// torch.Tensor or nn.Parameter (not a subclass that may redefine access), on
// the CPU, strided, not nested, no lazy negation, float32/16, bfloat16 or
// float64, non-empty (view.empty tells when that alone failed), every
// element inside a storage that the view now holds. The metadata is read
// from the C accessors with torch-function modes held off, then checked
// against the storage. False otherwise, with no error set; RuntimeError when
// the tensor reaches past its storage.
bool cpu_view(PyObject* t, TensorView& view) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(t));
    if (type != globals().tensor_type.get() && type != globals().parameter_type.get()) return false;
    Access& acc = access();
    TrueMetadata true_metadata;
    if (!truthy(getter(acc.is_cpu, t).get())) return false;
    if (truthy(getter(acc.is_nested, t).get())) return false;
    if (getter(acc.layout, t).get() != globals().strided.get()) return false;
    Ref dtype = getter(acc.dtype, t);
    if (dtype.get() == globals().dtype_float32.get())
        view.dtype = DType::F32;
    else if (dtype.get() == globals().dtype_float16.get())
        view.dtype = DType::F16;
    else if (dtype.get() == globals().dtype_bfloat16.get())
        view.dtype = DType::BF16;
    else if (dtype.get() == globals().dtype_float64.get())
        view.dtype = DType::F64;
    else
        return false;
    if (truthy(call(acc.is_neg, t).get())) return false;
    view.shape = int_sequence(call(acc.size, t).get());
    view.empty = std::find(view.shape.begin(), view.shape.end(), 0) != view.shape.end();
    if (view.empty) return false;
    view.stride = int_sequence(call(acc.stride, t).get());
    Ref ptr = or_null_on_runtime_error([&] { return call(acc.data_ptr, t); });
    if (!ptr) return false;
    Ref storage = or_null_on_runtime_error([&] { return call(acc.untyped_storage, t); });
    if (!storage) return false;
    view.data = PyLong_AsVoidPtr(ptr.get());
    if (view.data == nullptr && PyErr_Occurred()) throw PyError();
    // A tensor that allocates nothing (a lazy zero tensor) hands out a
    // storage that refuses the same access.
    Ref storage_ptr = or_null_on_runtime_error([&] { return call(acc.storage_data_ptr, storage); });
    if (!storage_ptr) return false;
    const void* storage_data = PyLong_AsVoidPtr(storage_ptr.get());
    if (storage_data == nullptr && PyErr_Occurred()) throw PyError();
    const std::int64_t nbytes = to_longlong(call(acc.storage_nbytes, storage).get());
    const std::int64_t offset = to_longlong(call(acc.storage_offset, t).get());
    switch (inside_storage(view, offset, nbytes, storage_data)) {
        case Fit::kNo: return false;
        case Fit::kYes: break;
        case Fit::kBroken:
            // torch itself would read out of bounds here (a storage resized
            // under its tensors): refuse rather than fall back.
            raisef(PyExc_RuntimeError,
                   "tensor with %zd dims (storage offset %lld) reaches past the end of its storage "
                   "of %lld bytes", static_cast<Py_ssize_t>(view.shape.size()),
                   static_cast<long long>(offset), static_cast<long long>(nbytes));
    }
    view.storage = std::move(storage);
    return true;
}

// Dims from `first` on are laid out contiguously (size-1 dims aside).
bool contiguous_from(const TensorView& v, std::size_t first) {
    std::int64_t expected = 1;
    for (std::size_t k = v.shape.size(); k-- > first;) {
        if (v.shape[k] != 1 && v.stride[k] != expected) return false;
        expected *= v.shape[k];
    }
    return true;
}

std::int64_t product(const std::vector<std::int64_t>& v, std::size_t first) {
    std::int64_t p = 1;
    for (std::size_t k = first; k < v.size(); ++k) p *= v[k];
    return p;
}

double as_double(const Ref& scalar) { return to_double(Ref::steal(PyNumber_Float(scalar.get())).get()); }

Ref std_pop(const Ref& t, PyObject* dim = nullptr) {
    Ref method = getattr(t, "std");
    if (dim) return call_kw(method, {}, {{"dim", dim}, {"unbiased", Py_False}});
    return call_kw(method, {}, {{"unbiased", Py_False}});
}

Ref l2_norm(const Ref& t, PyObject* dim = nullptr) {
    Ref method = getattr(t, "norm");
    Ref two = integer(2);
    if (dim) return call_kw(method, {}, {{"p", two}, {"dim", dim}});
    return call_kw(method, {}, {{"p", two}});
}

// Per-row entropy, top-2 margin and largest probability of float logits,
// by the torch formula.
struct RowValues {
    Ref entropy, margin, max_prob;
};

RowValues torch_row_values(const Ref& lf) {
    Ref minus_one = integer(-1);
    Ref probs = call_kw(globals().softmax, {lf.get()}, {{"dim", minus_one}});
    Ref vocab = Ref::steal(PySequence_GetItem(getattr(probs, "shape").get(), -1));
    Ref shifted = Ref::steal(PyNumber_Add(probs.get(), floating(kLogEps).get()));
    Ref logp = call(globals().log, shifted);
    Ref neg = Ref::steal(PyNumber_Negative(probs.get()));
    Ref terms = Ref::steal(PyNumber_Multiply(neg.get(), logp.get()));
    RowValues out;
    out.entropy = call_kw(getattr(terms, "sum"), {}, {{"dim", minus_one}});
    Ref two = integer(2);
    const int small = PyObject_RichCompareBool(vocab.get(), two.get(), Py_LT);
    if (small < 0) throw PyError();
    Ref k = small ? vocab : two;
    Ref top2 = getattr(call_kw(getattr(probs, "topk"), {k.get()}, {{"dim", minus_one}}), "values");
    Ref all = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
    Ref first = Ref::steal(PyObject_GetItem(top2.get(), make_tuple({all.get(), integer(0).get()}).get()));
    if (!small) {
        Ref second = Ref::steal(PyObject_GetItem(top2.get(), make_tuple({all.get(), integer(1).get()}).get()));
        out.margin = Ref::steal(PyNumber_Subtract(first.get(), second.get()));
    } else {
        out.margin = call(globals().zeros_like, first);
    }
    Ref max = call_kw(getattr(probs, "max"), {}, {{"dim", minus_one}});
    out.max_prob = getattr(max, "values");
    return out;
}

std::array<double, 5> reduce_rows(const RowValues& r) {
    return {as_double(call_method(r.entropy, "mean")), as_double(std_pop(r.entropy)),
            as_double(call_method(r.margin, "mean")), as_double(std_pop(r.margin)),
            as_double(call_method(r.max_prob, "mean"))};
}

Ref cat_list(const std::vector<Ref>& parts) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(parts.size())));
    for (std::size_t i = 0; i < parts.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Ref(parts[i]).release());
    return call(globals().cat, list);
}

std::array<double, 5> torch_logit_stats(PyObject* logits) {
    Ref lf = call_method(logits, "detach");
    const long long ndim = to_longlong(getattr(lf, "ndim").get());
    Ref shape = getattr(lf, "shape");
    if (ndim == 3) {
        Ref vocab = Ref::steal(PySequence_GetItem(shape.get(), -1));
        lf = call_method(lf, "reshape", integer(-1), vocab);
        shape = getattr(lf, "shape");
    }
    std::int64_t rows = 0, vocab = 0;
    if (ndim == 2 || ndim == 3) {
        rows = to_longlong(Ref::steal(PySequence_GetItem(shape.get(), 0)).get());
        vocab = to_longlong(Ref::steal(PySequence_GetItem(shape.get(), 1)).get());
    }
    if (rows < 1 || vocab < 1) {
        // Shapes the formula rejects or reduces to NaN: run it as written,
        // so its own error or value comes out.
        return reduce_rows(torch_row_values(call_method(lf, "float")));
    }
    // Row by row the formula is independent, so chunks of rows give the
    // very same per-row values with bounded temporaries.
    const std::int64_t step = std::max<std::int64_t>(1, kChunkElements / vocab);
    std::vector<Ref> ent, margin, max_prob;
    for (std::int64_t start = 0; start < rows; start += step) {
        Ref lo = integer(start), hi = integer(std::min(rows, start + step));
        Ref slice = Ref::steal(PySlice_New(lo.get(), hi.get(), nullptr));
        Ref chunk = call_method(Ref::steal(PyObject_GetItem(lf.get(), slice.get())), "float");
        RowValues r = torch_row_values(chunk);
        ent.push_back(r.entropy);
        margin.push_back(r.margin);
        max_prob.push_back(r.max_prob);
    }
    if (ent.size() == 1) return reduce_rows({ent[0], margin[0], max_prob[0]});
    return reduce_rows({cat_list(ent), cat_list(margin), cat_list(max_prob)});
}

std::array<double, 5> torch_activation_stats(PyObject* h) {
    Ref first = Ref::steal(PySequence_GetItem(getattr(h, "shape").get(), 0));
    Ref hf = call_method(call_method(h, "reshape", first, integer(-1)), "float");
    Ref zero = integer(0), one = integer(1);
    Ref col_mean = call_kw(getattr(hf, "mean"), {}, {{"dim", zero}});
    Ref row_norms = l2_norm(hf, one.get());
    Ref small = Ref::steal(PyObject_RichCompare(call_method(hf, "abs").get(), floating(kNearZero).get(), Py_LT));
    return {as_double(l2_norm(col_mean)), as_double(l2_norm(std_pop(hf, zero.get()))),
            as_double(call_method(row_norms, "mean")), as_double(std_pop(row_norms)),
            as_double(call_method(call_method(small, "float"), "mean"))};
}

}  // namespace

namespace {

// True, with `grid` (and the view holding its storage) filled, when the
// logit kernel reads `logits` in place.
bool logit_grid(PyObject* logits, TensorView& v, RowGrid& grid) {
    if (!cpu_view(logits, v) || (v.shape.size() != 2 && v.shape.size() != 3)) return false;
    grid.base = v.data;
    grid.dtype = v.dtype;
    grid.vocab = v.shape.back();
    grid.n_outer = v.shape[0];
    grid.outer_stride = v.stride[0];
    if (v.shape.size() == 3) {
        grid.n_inner = v.shape[1];
        grid.inner_stride = v.stride[1];
    }
    const bool rows_contiguous = v.stride.back() == 1 || grid.vocab == 1;
    return rows_contiguous && grid.vocab >= 1 && grid.n_outer >= 1 && grid.n_inner >= 1;
}

// The kernel's five statistics; counts the entropy form its blocks took.
std::array<double, 5> counted_results(const LogitStats& s) {
    g_flat_blocks.add(s.flat_blocks);
    g_spread_blocks.add(s.spread_blocks);
    g_log_blocks.add(s.log_blocks);
    return {s.entropy_mean, s.entropy_std, s.margin_mean, s.margin_std, s.max_prob_mean};
}

}  // namespace

std::array<double, 5> tensor_logit_stats(PyObject* logits) {
    TensorView v;
    RowGrid grid;
    if (logit_grid(logits, v, grid)) {
        const int threads = thread_count();
        LogitStats s;
        g_logits_native.hit();
        note_variant();
        {
            NoGil unlocked;
            s = logit_statistics(grid, threads);
        }
        return counted_results(s);
    }
    g_logits_torch.hit();
    return torch_logit_stats(logits);
}

bool kernel_reads_logits(PyObject* logits) {
    TensorView v;
    RowGrid grid;
    return logit_grid(logits, v, grid);
}

bool logit_stats_and_norms(PyObject* logits, const std::vector<PyObject*>& param_lists,
                           std::array<double, 5>& stats, std::vector<double>& norms) {
    TensorView lv;
    RowGrid grid;
    if (!logit_grid(logits, lv, grid)) return false;
    // Every parameter of every list read in place, or nothing is computed here.
    std::vector<TensorView> views;
    std::vector<std::size_t> owner;
    for (std::size_t m = 0; m < param_lists.size(); ++m) {
        PyObject* list = param_lists[m];
        if (list == nullptr) continue;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            views.emplace_back();
            if (!cpu_view(PyList_GET_ITEM(list, i), views.back())) {
                if (views.back().empty) {  // adds nothing to the norm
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
    std::unordered_multimap<const void*, std::size_t> slots_at;
    for (std::size_t k = 0; k < views.size(); ++k) {
        const TensorView& v = views[k];
        std::size_t j = firsts.size();
        const auto same_address = slots_at.equal_range(v.data);
        for (auto it = same_address.first; it != same_address.second; ++it) {
            const TensorView& u = views[firsts[it->second]];
            if (u.dtype == v.dtype && u.shape == v.shape && u.stride == v.stride) j = it->second;
        }
        if (j == firsts.size()) {
            firsts.push_back(k);
            slots_at.emplace(v.data, j);
        }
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
    const int threads = thread_count();
    std::vector<double> slot_sums(firsts.size(), 0.0);
    LogitStats s;
    g_joint_pass.hit();
    note_variant();
    {
        NoGil unlocked;
        s = logit_statistics_with_weights(grid, runs.data(), runs.size(), slot_sums.data(), slot_sums.size(),
                                          threads);
        for (std::size_t j : gapped) {
            const TensorView& v = views[firsts[j]];
            slot_sums[j] = strided_sum_of_squares(v.data, v.dtype, v.shape.data(), v.stride.data(),
                                                  static_cast<int>(v.shape.size()), threads);
        }
    }
    std::vector<double> sums(param_lists.size(), 0.0);
    for (std::size_t k = 0; k < views.size(); ++k) sums[owner[k]] += slot_sums[slot[k]];
    stats = counted_results(s);
    norms.resize(sums.size());
    for (std::size_t m = 0; m < sums.size(); ++m) norms[m] = std::sqrt(sums[m]);
    return true;
}

std::array<double, 5> tensor_activation_stats(PyObject* h) {
    TensorView v;
    if (cpu_view(h, v) && !v.shape.empty()) {
        const std::int64_t rows = v.shape[0];
        const std::int64_t cols = product(v.shape, 1);
        if (rows >= 1 && cols >= 1 && contiguous_from(v, 1)) {
            const std::int64_t row_stride = rows == 1 ? cols : v.stride[0];
            const int threads = thread_count();
            ActivationStats s;
            g_acts_native.hit();
            note_variant();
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
        in_place = cpu_view(PyList_GET_ITEM(params, i), v) || v.empty;
    }
    if (in_place) {
        const int threads = thread_count();
        std::vector<StridedTensor> tensors;
        tensors.reserve(views.size());
        for (const TensorView& v : views)
            if (!v.empty)
                tensors.push_back({v.data, v.dtype, v.shape.data(), v.stride.data(), static_cast<int>(v.shape.size())});
        double sum = 0.0;
        g_norm_native.hit();
        note_variant();
        {
            NoGil unlocked;
            sum = tensors_sum_of_squares(tensors.data(), tensors.size(), threads);
        }
        return std::sqrt(sum);
    }
    g_norm_torch.hit();
    // The formula: one float32 vector of all the weights. reshape, not view:
    // a transposed weight is a valid parameter that no flat view can show.
    Ref flat_parts = Ref::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref p = call_method(PyList_GET_ITEM(params, i), "detach");
        Ref flat = call_method(call_method(p, "reshape", integer(-1)), "float");
        PyList_SET_ITEM(flat_parts.get(), i, flat.release());
    }
    return as_double(l2_norm(call(globals().cat, flat_parts)));
}

bool tensor_view(PyObject* t, TensorView& view) { return cpu_view(t, view); }

int kernel_threads() { return thread_count(); }

void count_kernel_variant() { note_variant(); }

}  // namespace velmar::llm
