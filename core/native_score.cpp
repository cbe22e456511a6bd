#include "native_score.hpp"

#include "kernels/row_score.hpp"

#include <cstring>
#include <map>
#include <system_error>
#include <thread>

namespace velmar::pairwatch {

// A strided view of an object's memory through the buffer protocol.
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
    bool open(PyObject* obj, const char* fmt, int ndim, int flags = PyBUF_RECORDS_RO) {
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) {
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
    T* data() const {
        return static_cast<T*>(view_.buf);
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

namespace {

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
    if (global_hooks_present(false)) return true;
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


bool on_cpu(PyObject* self) {
    Ref device_type = getattr(getattr(self, "_torch_device"), "type");
    return PyUnicode_Check(device_type.get()) && PyUnicode_CompareWithASCIIString(device_type.get(), "cpu") == 0;
}

// ---- the statistics both paths read ----

// block_sizes (a tuple of non-negative ints), z_means and z_scales (float32
// vectors of the block widths) and inv_cov (float64, dim x dim).
struct Stats {
    std::vector<std::int64_t> start, size;
    std::int64_t dim = 0;
    std::vector<Buffer> means, scales;
    Buffer cov;
};

bool block_vectors(PyObject* list, const std::vector<std::int64_t>& sizes, std::vector<Buffer>& buffers) {
    if (!PyList_CheckExact(list) || (size_t)PyList_GET_SIZE(list) < sizes.size()) return false;
    buffers = std::vector<Buffer>(sizes.size());
    for (size_t k = 0; k < sizes.size(); k++)
        if (!buffers[k].open(PyList_GET_ITEM(list, (Py_ssize_t)k), "f", 1) || buffers[k].shape(0) != sizes[k])
            return false;
    return true;
}

bool load_stats(PyObject* self, Stats& st) {
    Ref sizes = getattr(self, "block_sizes");
    if (!PyTuple_CheckExact(sizes.get()) || PyTuple_GET_SIZE(sizes.get()) == 0) return false;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(sizes.get()); k++) {
        PyObject* item = PyTuple_GET_ITEM(sizes.get(), k);
        if (!PyLong_CheckExact(item)) return false;
        int overflow = 0;
        long long b = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow != 0 || b < 0 || b > (1LL << 30)) return false;
        st.start.push_back(st.dim);
        st.size.push_back(b);
        st.dim += b;
    }
    if (!block_vectors(getattr(self, "z_means").get(), st.size, st.means) ||
        !block_vectors(getattr(self, "z_scales").get(), st.size, st.scales))
        return false;
    Ref inv_cov = getattr(self, "inv_cov");
    return st.cov.open(inv_cov.get(), "d", 2) && st.cov.shape(0) == st.dim && st.cov.shape(1) == st.dim;
}

// ---- the order of einsum's sums ----

// True when the native pass sums like np.einsum("ni,ij,nj->n") for this
// width: both run on random residuals (with zero means, unit scales and
// zero predictions the residuals are the Z values themselves).
bool einsum_order_matches(std::int64_t dim) {
    static auto* known = new std::map<std::int64_t, bool>();
    auto it = known->find(dim);
    if (it != known->end()) return it->second;
    TorchOps& o = ops();
    Ref np = globals().np;
    const std::int64_t rows = 67;  // groups of four rows and a remainder
    Ref rng = call(getattr(getattr(np, "random"), "default_rng"), integer(7321));
    Ref r = call_kw(getattr(rng, "standard_normal"), {make_tuple({integer(rows).get(), integer(dim).get()}).get()},
                    {{"dtype", globals().float32}});
    Ref c = call(getattr(rng, "standard_normal"), make_tuple({integer(dim).get(), integer(dim).get()}));
    Ref expected = call(o.einsum, o.c_einsum_spec, r, c, r);
    Buffer rb, cb, eb;
    bool ok = rb.open(r.get(), "f", 2) && cb.open(c.get(), "d", 2) && eb.open(expected.get(), "d", 1);
    if (ok) {
        std::vector<float> zeros((size_t)dim, 0.0f), ones((size_t)dim, 1.0f), mu((size_t)(rows * dim), 0.0f);
        kernels::BatchProblem p;
        p.rows = rows;
        kernels::BlockRows block;
        block.size = dim;
        block.z = {rb.data<float>(), rb.stride(0), rb.stride(1)};
        block.mean = zeros.data();
        block.scale = ones.data();
        block.mu = {mu.data(), dim, 1};
        p.blocks.push_back(block);
        p.inv_cov = cb.data<double>();
        p.cov_row_stride = cb.stride(0);
        p.cov_col_stride = cb.stride(1);
        std::vector<double> got((size_t)rows), workspace(kernels::workspace_size(p));
        kernels::score_rows(p, got.data(), 0, rows, workspace.data());
        for (std::int64_t i = 0; ok && i < rows; i++) ok = std::memcmp(&got[i], eb.data<double>() + i * eb.stride(0), sizeof(double)) == 0;
    }
    (*known)[dim] = ok;
    return ok;
}

// A CPU float32 tensor that NumPy can view without copying.
bool plain_cpu_float(PyObject* t) {
    TorchOps& o = ops();
    return (PyObject*)Py_TYPE(t) == o.tensor_cls.get() && attr_is(t, "dtype", o.float32_dtype.get()) &&
           attr_is(t, "is_cpu", Py_True) && attr_is(t, "requires_grad", Py_False) &&
           !truthy(call_method(t, "is_neg").get());
}

}  // namespace

// ---- one row ----

bool score_row_native(PyObject* self, PyObject* S_eng, PyObject* Z, double& score) {
    if (!on_cpu(self)) return false;
    Stats st;
    if (!load_stats(self, st)) return false;
    const size_t blocks = st.size.size();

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
    kernels::RowProblem p;
    if (!trunk_of(net, *cached, p.trunk)) return false;
    for (size_t k = 0; k < blocks; k++) {
        const CachedParam& w = cached->params[2 * (p.trunk.size() + k)];
        const CachedParam& b = cached->params[2 * (p.trunk.size() + k) + 1];
        p.heads.push_back({static_cast<const float*>(w.ptr), static_cast<const float*>(b.ptr), w.rows, w.cols, false});
        p.means.push_back({st.means[k].data<float>(), st.means[k].stride(0)});
        p.scales.push_back({st.scales[k].data<float>(), st.scales[k].stride(0)});
    }
    p.block_start = st.start;
    p.block_size = st.size;

    // the row
    Buffer x_buf, z_buf;
    if (!x_buf.open(S_eng, "f", 2) || x_buf.shape(0) != 1 || x_buf.shape(1) != p.trunk.front().in) return false;
    if (!z_buf.open(Z, "f", 2) || z_buf.shape(0) != 1 || z_buf.shape(1) < st.dim) return false;
    p.x = {x_buf.data<float>(), x_buf.stride(1)};
    p.z = {z_buf.data<float>(), z_buf.stride(1)};
    p.inv_cov = st.cov.data<double>();
    p.cov_row_stride = st.cov.stride(0);
    p.cov_col_stride = st.cov.stride(1);
    if (!kernels::shapes_agree(p)) return false;

    static auto* work = new std::vector<float>();
    score = kernels::score_row(p, *work);
    return true;
}

// ---- batches ----

struct NativeBatch::State {
    Stats st;
    Buffer z;
    std::int64_t rows = 0;
};

NativeBatch::NativeBatch() = default;
NativeBatch::~NativeBatch() = default;

bool NativeBatch::prepare(PyObject* self, PyObject* Z) {
    if (!on_cpu(self)) return false;
    auto s = std::make_unique<State>();
    if (!load_stats(self, s->st)) return false;
    if (!s->z.open(Z, "f", 2) || s->z.shape(1) < s->st.dim) return false;
    s->rows = s->z.shape(0);
    if (!einsum_order_matches(s->st.dim)) return false;
    s_ = std::move(s);
    return true;
}

Ref NativeBatch::finish(PyObject* mus) {
    State& s = *s_;
    const size_t blocks = s.st.size.size();
    Ref seq = Ref::steal(PySequence_Fast(mus, "network means must be a sequence"));
    if ((size_t)PySequence_Fast_GET_SIZE(seq.get()) < blocks) return nullptr;
    std::vector<Buffer> mu_bufs(blocks);
    std::vector<Ref> mu_arrays;
    kernels::BatchProblem p;
    p.rows = s.rows;
    for (size_t k = 0; k < blocks; k++) {
        PyObject* mu = PySequence_Fast_GET_ITEM(seq.get(), (Py_ssize_t)k);
        if (!plain_cpu_float(mu)) return nullptr;
        mu_arrays.push_back(call_method(mu, "numpy"));
        Buffer& mb = mu_bufs[k];
        if (!mb.open(mu_arrays.back().get(), "f", 2) || mb.shape(0) != s.rows || mb.shape(1) != s.st.size[k]) return nullptr;
        kernels::BlockRows b;
        b.size = s.st.size[k];
        b.z = {s.z.data<float>() + s.st.start[k] * s.z.stride(1), s.z.stride(0), s.z.stride(1)};
        b.mean = s.st.means[k].data<float>();
        b.mean_stride = s.st.means[k].stride(0);
        b.scale = s.st.scales[k].data<float>();
        b.scale_stride = s.st.scales[k].stride(0);
        b.mu = {mb.data<float>(), mb.stride(0), mb.stride(1)};
        p.blocks.push_back(b);
    }
    p.inv_cov = s.st.cov.data<double>();
    p.cov_row_stride = s.st.cov.stride(0);
    p.cov_col_stride = s.st.cov.stride(1);

    Ref out = call(getattr(globals().np, "empty"), integer(s.rows), ops().float64);
    Buffer ob;
    if (!ob.open(out.get(), "d", 1, PyBUF_RECORDS) || ob.stride(0) != 1) raise(PyExc_SystemError, "unexpected score array layout");
    double* scores = ob.data<double>();
    const size_t scratch = kernels::workspace_size(p);
    std::vector<double> workspace(2 * scratch);
    {
        NoGil released;
        const std::int64_t half = s.rows / 2;
        std::thread second;
        if (s.rows >= 8192 && std::thread::hardware_concurrency() > 1) {
            try {
                second = std::thread([&] { kernels::score_rows(p, scores, half, s.rows, workspace.data() + scratch); });
            } catch (const std::system_error&) {
                // no second thread to be had: this one does all rows
            }
        }
        kernels::score_rows(p, scores, 0, second.joinable() ? half : s.rows, workspace.data());
        if (second.joinable()) second.join();
    }
    return out;
}

}  // namespace velmar::pairwatch
