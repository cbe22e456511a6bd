// Tensor views: a tensor's memory as the kernels read it, taken from
// torch's C accessors with torch-function modes held off and checked against
// the storage that the view keeps alive.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kernels/numeric.h"
#include "llm.hpp"

namespace velmar::llm {
namespace {

std::vector<std::int64_t> int_sequence(PyObject* seq) {
    Ref fast = Ref::steal(PySequence_Fast(seq, "expected a sequence of ints"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    std::vector<std::int64_t> out(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        out[static_cast<std::size_t>(i)] = to_longlong(PySequence_Fast_GET_ITEM(fast.get(), i));
    return out;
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
class TrueMetadata : public EnteredContext {
public:
    TrueMetadata() : EnteredContext(truthy(call(access().mode_enabled).get()) ? call(access().disable) : Ref()) {}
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
bool read_view(PyObject* t, TensorView& view) {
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
                   "of %lld bytes",
                   static_cast<Py_ssize_t>(view.shape.size()), static_cast<long long>(offset),
                   static_cast<long long>(nbytes));
    }
    view.storage = std::move(storage);
    view.storage_data = storage_data;
    view.storage_nbytes = nbytes;
    return true;
}

// True, with `grid` filled, when the logit kernel reads the rows of `v`.
bool as_row_grid(const TensorView& v, RowGrid& grid) {
    if (v.shape.size() != 2 && v.shape.size() != 3) return false;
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

}  // namespace

bool tensor_view(PyObject* t, TensorView& view) { return read_view(t, view); }

bool view_still_holds(const TensorView& v) {
    TrueMetadata true_metadata;
    Ref data = or_null_on_runtime_error([&] { return call(access().storage_data_ptr, v.storage); });
    if (!data) return false;
    const void* storage_data = PyLong_AsVoidPtr(data.get());
    if (storage_data == nullptr && PyErr_Occurred()) throw PyError();
    const std::int64_t nbytes = to_longlong(call(access().storage_nbytes, v.storage).get());
    return storage_data == v.storage_data && nbytes == v.storage_nbytes;
}

std::optional<LogitView> logit_view(PyObject* logits) {
    std::optional<LogitView> out(std::in_place);
    if (!read_view(logits, out->view) || !as_row_grid(out->view, out->grid)) out.reset();
    return out;
}

int kernel_threads() {
    const long long n = to_longlong(call(globals().get_num_threads).get());
    return n < 1 ? 1 : (n > 256 ? 256 : static_cast<int>(n));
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

std::int64_t product_from(const std::vector<std::int64_t>& v, std::size_t first) {
    std::int64_t p = 1;
    for (std::size_t k = first; k < v.size(); ++k) p *= v[k];
    return p;
}

}  // namespace velmar::llm
