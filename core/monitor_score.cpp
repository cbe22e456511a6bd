// BlockwiseAssociationMonitor.score_batch and score.
//
// Batches run through the tensor library exactly as the training code
// does. A single row on the CPU takes a native path instead: the network's
// parameters are read in place (the cache below holds views of them) and
// the trunk, mean heads and quadratic form run in C++, without dispatching
// a dozen tiny tensor operations. Anything the native path does not
// recognise (another device, hooks, dropout in training mode, unusual
// dtypes or shapes) falls back to the library path.
#include "pairwatch.hpp"

#include "kernels/row_score.hpp"

#include <cstring>

namespace velmar::pairwatch {
namespace {

// ---- buffers ----

class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    // A strided view of `obj` with element format `fmt` ("f" or "d") and
    // `ndim` dimensions; false (no error set) when it has none such.
    bool open(PyObject* obj, const char* fmt, int ndim) {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        if (view_.ndim != ndim || view_.format == nullptr || std::strcmp(view_.format, fmt) != 0) return false;
        for (int i = 0; i < ndim; i++)
            if (view_.strides[i] % view_.itemsize != 0) return false;
        return true;
    }
    Py_ssize_t shape(int i) const { return view_.shape[i]; }
    std::int64_t stride(int i) const { return view_.strides[i] / view_.itemsize; }
    template <class T>
    const T* data() const {
        return static_cast<const T*>(view_.buf);
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// ---- cached views of the network's parameters ----

struct CachedParam {
    Ref param;  // the live Parameter (kept, so its identity stays meaningful)
    Ref view;   // a detached view: keeps the storage we read alive
    void* ptr = nullptr;
    std::int64_t rows = 0, cols = 0;  // cols 0 for a bias
};

struct CachedNet {
    Ref weak;  // weak reference to the model
    std::vector<CachedParam> params;
};

constexpr size_t kCacheSize = 8;
std::vector<CachedNet>& net_cache() {
    // never destroyed: its references must not be dropped after the
    // interpreter has shut down
    static auto* cache = new std::vector<CachedNet>();
    return *cache;
}

void* data_ptr(PyObject* tensor) {
    Ref p = call_method(tensor, "data_ptr");
    void* v = PyLong_AsVoidPtr(p.get());
    if (v == nullptr && PyErr_Occurred()) throw PyError();
    return v;
}

bool attr_is(PyObject* obj, const char* name, PyObject* expected) { return getattr(obj, name).get() == expected; }

// A float32, contiguous, CPU, plain-layout tensor of `ndim` dimensions.
bool readable_param(PyObject* p, int ndim, CachedParam& out) {
    TorchOps& o = ops();
    PyObject* cls = (PyObject*)Py_TYPE(p);
    if (cls != o.parameter_cls.get() && cls != o.tensor_cls.get()) return false;
    if (!attr_is(p, "dtype", o.float32_dtype.get()) || !attr_is(p, "is_cpu", Py_True)) return false;
    if (!attr_is(p, "layout", getattr(globals().torch, "strided").get())) return false;
    if (truthy(call_method(p, "is_neg").get()) || !truthy(call_method(p, "is_contiguous").get())) return false;
    Ref shape = getattr(p, "shape");
    if (!PyTuple_Check(shape.get()) || PyTuple_GET_SIZE(shape.get()) != ndim) return false;
    out.rows = to_longlong(PyTuple_GET_ITEM(shape.get(), 0));
    out.cols = ndim == 2 ? to_longlong(PyTuple_GET_ITEM(shape.get(), 1)) : 0;
    out.param = Ref::borrow(p);
    out.view = call_method(p, "detach");
    out.ptr = data_ptr(out.view.get());
    return true;
}

// The linears the native path reads, in order: the trunk's, then the first
// `blocks` mean heads. Each contributes its weight and its bias.
std::vector<const NetLayout::Step*> linears_of(const NetLayout& net, size_t blocks) {
    std::vector<const NetLayout::Step*> out;
    for (const NetLayout::Step& s : net.backbone)
        if (s.kind == NetLayout::Step::Linear) out.push_back(&s);
    out.push_back(&net.context);
    for (size_t k = 0; k < blocks; k++) out.push_back(&net.mu_heads[k]);
    return out;
}

// The cache entry of `model` whose views match the live parameters, built
// anew when the parameters were replaced or moved; NULL when a parameter is
// not one the kernel can read.
const CachedNet* cached_net(PyObject* model, const std::vector<const NetLayout::Step*>& linears) {
    std::vector<CachedNet>& cache = net_cache();
    CachedNet* entry = nullptr;
    for (size_t i = 0; i < cache.size();) {
        PyObject* target = PyWeakref_GetObject(cache[i].weak.get());
        if (target == Py_None) {
            cache.erase(cache.begin() + (std::ptrdiff_t)i);
            continue;
        }
        if (target == model) entry = &cache[i];
        i++;
    }
    if (entry != nullptr && entry->params.size() == 2 * linears.size()) {
        bool same = true;
        for (size_t i = 0; same && i < linears.size(); i++) {
            const CachedParam& w = entry->params[2 * i];
            const CachedParam& b = entry->params[2 * i + 1];
            same = w.param.get() == linears[i]->weight.get() && b.param.get() == linears[i]->bias.get() &&
                   data_ptr(w.param.get()) == w.ptr && data_ptr(b.param.get()) == b.ptr;
        }
        if (same) return entry;
    }
    CachedNet fresh;
    for (const NetLayout::Step* s : linears) {
        CachedParam w, b;
        if (!readable_param(s->weight.get(), 2, w) || !readable_param(s->bias.get(), 1, b) || b.rows != w.rows)
            return nullptr;
        fresh.params.push_back(std::move(w));
        fresh.params.push_back(std::move(b));
    }
    if (entry != nullptr) {
        entry->params = std::move(fresh.params);
        return entry;
    }
    fresh.weak = Ref::steal(PyWeakref_NewRef(model, nullptr));
    if (cache.size() >= kCacheSize) cache.erase(cache.begin());
    cache.push_back(std::move(fresh));
    return &cache.back();
}

bool any_hooks(const NetLayout& net, PyObject* model, PyObject* backbone) {
    TorchOps& o = ops();
    if (PyDict_Size(o.global_forward_hooks.get()) != 0 || PyDict_Size(o.global_forward_pre_hooks.get()) != 0) return true;
    if (has_forward_hooks(model) || has_forward_hooks(backbone) || has_forward_hooks(net.context.module.get()))
        return true;
    for (const auto* steps : {&net.backbone, &net.mu_heads, &net.log_var_heads})
        for (const NetLayout::Step& s : *steps)
            if (has_forward_hooks(s.module.get())) return true;
    return false;
}

// The trunk as dense layers (ReLU folded into the layer before it); false
// for any order of layers other than linear, ReLU, [dropout in eval mode].
bool trunk_of(const NetLayout& net, const CachedNet& cached, std::vector<kernels::Dense>& trunk) {
    size_t next = 0;
    auto dense_at = [&](size_t i, bool relu) {
        const CachedParam& w = cached.params[2 * i];
        const CachedParam& b = cached.params[2 * i + 1];
        return kernels::Dense{static_cast<const float*>(w.ptr), static_cast<const float*>(b.ptr), w.rows, w.cols, relu};
    };
    for (const NetLayout::Step& s : net.backbone) {
        switch (s.kind) {
            case NetLayout::Step::Linear:
                trunk.push_back(dense_at(next++, false));
                break;
            case NetLayout::Step::Relu:
                if (trunk.empty() || trunk.back().relu) return false;
                trunk.back().relu = true;
                break;
            case NetLayout::Step::Dropout:
                if (module_training(s.module.get())) return false;  // random masks: library path
                break;
        }
    }
    trunk.push_back(dense_at(next++, true));  // context, then ReLU
    return true;
}

// The per-block means or scales as strided float32 runs of block widths.
bool block_vectors(PyObject* list, const std::vector<std::int64_t>& sizes, std::vector<Buffer>& buffers,
                   std::vector<kernels::Strided<float>>& out) {
    if (!PyList_CheckExact(list) || (size_t)PyList_GET_SIZE(list) < sizes.size()) return false;
    for (size_t k = 0; k < sizes.size(); k++) {
        Buffer& buf = buffers[k];
        if (!buf.open(PyList_GET_ITEM(list, (Py_ssize_t)k), "f", 1) || buf.shape(0) != sizes[k]) return false;
        out.push_back({buf.data<float>(), buf.stride(0)});
    }
    return true;
}

// Readiness test shared by both scoring entries.
void require_ready(PyObject* self) {
    if (getattr(self, "_model").is_none() || !truthy(getattr(self, "z_means").get()) ||
        !truthy(getattr(self, "z_scales").get()) || getattr(self, "inv_cov").is_none())
        raise(PyExc_RuntimeError, "Detector not fit/loaded");
}

// The library path: one forward pass for all rows, residuals moved to the
// CPU once per block, one einsum.
Ref score_with_torch(PyObject* self, PyObject* S_eng, PyObject* Z) {
    TorchOps& o = ops();
    Ref z_blocks = normalize_blocks(self, Z);
    Ref device = getattr(self, "_torch_device");
    Ref x_tensor = call_method(call(o.from_numpy, S_eng), "to", device);
    std::vector<Ref> z_tensors = tensors_on(z_blocks.get(), device.get());
    Ref r = residual_matrix(getattr(self, "_model").get(), x_tensor.get(), z_tensors);
    Ref scores = call(o.einsum, o.c_einsum_spec, r, getattr(self, "inv_cov"), r);
    return call_method(scores, "astype", o.float64);
}

Ref score_array(double value) {
    Ref list = Ref::steal(PyList_New(1));
    PyList_SET_ITEM(list.get(), 0, floating(value).release());
    return call_kw(ops().asarray, {list.get()}, {{"dtype", ops().float64}});
}

// Steps 2 to 7 on converted inputs; `value` gets the single score when the
// native path took the row (and the result is then NULL).
Ref score_converted(PyObject* self, PyObject* S, PyObject* Z, double* value) {
    // one S row must not be broadcast over many Z rows, nor the reverse
    if (ndim_of(Z) != 2) {
        Ref shape = getattr(Z, "shape");
        PyErr_Format(PyExc_ValueError, "Z must be a two-dimensional array (rows x columns), got shape %S", shape.get());
        throw PyError();
    }
    if (ndim_of(S) == 2) require_equal_rows(S, Z);
    Ref S_eng = call_method(getattr(self, "s_engineer"), "transform", S);
    if (dim_of(Z, 0) == 1 && score_row_native(self, S_eng.get(), Z, *value)) return nullptr;
    return score_with_torch(self, S_eng.get(), Z);
}

Ref score_batch(PyObject* const* a, PyObject*) {
    PyObject* self = a[0];
    require_ready(self);
    Ref S = as_float32(a[1]);
    Ref Z = as_float32(a[2]);
    double value = 0.0;
    Ref scores = score_converted(self, S.get(), Z.get(), &value);
    return scores ? scores : score_array(value);
}

Ref one_row(PyObject* x) {
    Ref reshaped = call_method(as_float32(x), "reshape", integer(1), integer(-1));
    return reshaped;
}

Ref score(PyObject* const* a, PyObject*) {
    PyObject* self = a[0];
    Ref S = one_row(a[1]);
    Ref Z = one_row(a[2]);
    // score is score_batch on one row: honour an override of score_batch
    static PyObject* own = getattr(globals().monitor_cls, "score_batch").release();
    Ref cls_fn = Ref::steal(PyObject_GetAttr((PyObject*)Py_TYPE(self), intern("score_batch")));
    if (cls_fn.get() != own) {
        Ref scores = call_method(self, "score_batch", S, Z);
        return Ref::steal(PyNumber_Float(Ref::steal(PySequence_GetItem(scores.get(), 0)).get()));
    }
    require_ready(self);
    double value = 0.0;
    Ref scores = score_converted(self, S.get(), Z.get(), &value);
    if (!scores) return floating(value);
    return Ref::steal(PyNumber_Float(Ref::steal(PySequence_GetItem(scores.get(), 0)).get()));
}

}  // namespace

std::vector<Ref> tensors_on(PyObject* arrays, PyObject* device) {
    TorchOps& o = ops();
    std::vector<Ref> out;
    Ref it = Ref::steal(PyObject_GetIter(arrays));
    while (Ref b = Ref::steal_or_null(PyIter_Next(it.get()))) out.push_back(call_method(call(o.from_numpy, b), "to", device));
    if (PyErr_Occurred()) throw PyError();
    return out;
}

Ref residual_matrix(PyObject* model, PyObject* x_tensor, const std::vector<Ref>& z_tensors) {
    Ref block_residuals = Ref::steal(PyList_New(0));
    {
        NoGrad no_grad;
        Ref mus, log_vars;
        unpack_forward(call(model, x_tensor).get(), mus, log_vars);
        Ref mu_iter = Ref::steal(PyObject_GetIter(mus.get()));
        for (const Ref& z : z_tensors) {
            Ref mu = Ref::steal_or_null(PyIter_Next(mu_iter.get()));
            if (!mu) break;
            Ref diff = Ref::steal(PyNumber_Subtract(z.get(), mu.get()));
            if (PyList_Append(block_residuals.get(), call_method(call_method(diff, "cpu"), "numpy").get()) < 0)
                throw PyError();
        }
        if (PyErr_Occurred()) throw PyError();
    }
    return call_kw(ops().concatenate, {block_residuals.get()}, {{"axis", integer(1)}});
}

bool score_row_native(PyObject* self, PyObject* S_eng, PyObject* Z, double& score) {
    // the device: CPU only
    Ref device = getattr(self, "_torch_device");
    Ref device_type = getattr(device, "type");
    if (!PyUnicode_Check(device_type.get()) || PyUnicode_CompareWithASCIIString(device_type.get(), "cpu") != 0)
        return false;

    // the block layout: a tuple of non-negative ints
    Ref sizes_obj = getattr(self, "block_sizes");
    if (!PyTuple_CheckExact(sizes_obj.get()) || PyTuple_GET_SIZE(sizes_obj.get()) == 0) return false;
    kernels::RowProblem p;
    std::int64_t dim = 0;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(sizes_obj.get()); k++) {
        PyObject* item = PyTuple_GET_ITEM(sizes_obj.get(), k);
        if (!PyLong_CheckExact(item)) return false;
        int overflow = 0;
        long long b = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow != 0 || b < 0 || b > (1LL << 30)) return false;
        p.block_start.push_back(dim);
        p.block_size.push_back(b);
        dim += b;
    }
    const size_t blocks = p.block_size.size();

    // the network: plain layers, no hooks, dropout idle
    Ref model = getattr(self, "_model");
    NetLayout net;
    if (!read_layout(model.get(), net)) return false;
    if (std::min(net.mu_heads.size(), net.log_var_heads.size()) < blocks) return false;
    Ref model_dict = instance_dict(model.get());
    PyObject* backbone = dict_item(dict_item(model_dict.get(), "_modules"), "backbone");
    if (any_hooks(net, model.get(), backbone)) return false;
    const CachedNet* cached = cached_net(model.get(), linears_of(net, blocks));
    if (cached == nullptr) return false;
    if (!trunk_of(net, *cached, p.trunk)) return false;
    for (size_t k = 0; k < blocks; k++) {
        const CachedParam& w = cached->params[2 * (p.trunk.size() + k)];
        const CachedParam& b = cached->params[2 * (p.trunk.size() + k) + 1];
        p.heads.push_back({static_cast<const float*>(w.ptr), static_cast<const float*>(b.ptr), w.rows, w.cols, false});
    }

    // the inputs and the statistics
    Buffer x_buf, z_buf, cov_buf;
    if (!x_buf.open(S_eng, "f", 2) || x_buf.shape(0) != 1 || x_buf.shape(1) != p.trunk.front().in) return false;
    if (!z_buf.open(Z, "f", 2) || z_buf.shape(0) != 1 || z_buf.shape(1) < dim) return false;
    p.x = {x_buf.data<float>(), x_buf.stride(1)};
    p.z = {z_buf.data<float>(), z_buf.stride(1)};
    std::vector<Buffer> mean_bufs(blocks), scale_bufs(blocks);
    Ref z_means = getattr(self, "z_means");
    Ref z_scales = getattr(self, "z_scales");
    if (!block_vectors(z_means.get(), p.block_size, mean_bufs, p.means) ||
        !block_vectors(z_scales.get(), p.block_size, scale_bufs, p.scales))
        return false;
    Ref inv_cov = getattr(self, "inv_cov");
    if (!cov_buf.open(inv_cov.get(), "d", 2) || cov_buf.shape(0) != dim || cov_buf.shape(1) != dim) return false;
    p.inv_cov = cov_buf.data<double>();
    p.cov_row_stride = cov_buf.stride(0);
    p.cov_col_stride = cov_buf.stride(1);
    if (!kernels::shapes_agree(p)) return false;

    static std::vector<float> work;
    score = kernels::score_row(p, work);
    return true;
}

FunctionSpec score_batch_spec() {
    FunctionSpec s;
    s.name = "score_batch";
    s.qualname = "BlockwiseAssociationMonitor.score_batch";
    s.params = {{"self"}, {"S", "np.ndarray"}, {"Z", "np.ndarray"}};
    s.return_annotation = "np.ndarray";
    s.impl = score_batch;
    return s;
}

FunctionSpec score_spec() {
    FunctionSpec s;
    s.name = "score";
    s.qualname = "BlockwiseAssociationMonitor.score";
    s.params = {{"self"}, {"s", "np.ndarray"}, {"z", "np.ndarray"}};
    s.return_annotation = "float";
    s.impl = score;
    return s;
}

}  // namespace velmar::pairwatch
