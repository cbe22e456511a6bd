// The whole score in C++ on the CPU: the block predictor's trunk and mean
// heads read from the parameters' own memory, then the residuals and the
// quadratic form (kernels/block_net.hpp), rows split over threads.
//
// It runs only for the network _BlockPredictor builds, unhooked, in
// evaluation mode, with plain float32 CPU parameters, and with no
// torch-function mode active; anything else is the tensor library's.
//
// What the parameters are (which tensors, where their memory lies, held by
// reference to their storages) is worked out once per network and kept;
// each call checks, cheaply, that nothing it relies on changed: the same
// modules, parameters and hooks, and per tensor the same version counter
// and data pointer. In-place changes of values need no check: the memory
// is read where it lies, at every call.
#include "native_score.hpp"

#include "kernels/block_net.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace velmar::pairwatch {
namespace {

PathCounter g_variant_scalar{"network.kernel_scalar"};
PathCounter g_variant_avx2{"network.kernel_avx2"};
PathCounter g_network_read{"network.read"};

// Rows per thread below which another thread costs more than it saves.
constexpr std::int64_t kRowsPerThread = 4096;
// Rows a thread takes at a time: whole tiles, a few hundred microseconds.
constexpr std::int64_t kChunkRows = 64 * kernels::kTileRows;
constexpr unsigned kMaxThreads = 8;
// Fewer rows than this are scored holding the GIL: a few microseconds.
constexpr std::int64_t kRowsReleasingGil = 64;
// From this many rows on the layers are packed for the tile (a copy of the
// weights, a few microseconds); fewer are scored one by one.
constexpr std::int64_t kRowsPacked = 8;

// One parameter: the tensor, its storage (held, so the memory stays), and
// what says it is still the same memory.
struct Param {
    Ref tensor, storage;
    long long version = 0;
    const void* data = nullptr;
    std::int64_t rows = 0, cols = 0, row_stride = 0, col_stride = 0;
};

struct Layer {
    Ref module;      // the nn.Linear
    Param weight, bias;
    bool relu = false;
};

// The names the check at every call looks up, interned once per read: the
// check runs at every scored row, where a lookup of each name would cost
// more than the rest of it.
struct CheckNames {
    Ref modules = Ref::borrow(intern("_modules"));
    Ref parameters = Ref::borrow(intern("_parameters"));
    Ref forward_hooks = Ref::borrow(intern("_forward_hooks"));
    Ref forward_pre_hooks = Ref::borrow(intern("_forward_pre_hooks"));
    Ref forward = Ref::borrow(intern("forward"));
    Ref training = Ref::borrow(intern("training"));
    Ref weight = Ref::borrow(intern("weight"));
    Ref bias = Ref::borrow(intern("bias"));
    Ref version = Ref::borrow(intern("_version"));
    Ref data_ptr = Ref::borrow(intern("data_ptr"));
};

// The network as last seen, and the objects whose identity says it still is.
struct Network {
    CheckNames names;
    Ref model;
    std::vector<Ref> modules;  // every module whose hooks count, containers first
    std::vector<std::pair<Ref, std::vector<PyObject*>>> children;  // container -> its child modules
    std::vector<Ref> dropouts;  // must stay in evaluation mode
    std::vector<Layer> trunk, heads;
};

// nn.Parameter's every attribute and method goes through its (disabled)
// __torch_function__ in Python, microseconds a call; for the scope, the
// library answers from C. Only plain tensors and parameters are read here,
// whose answers are the same either way.
class DirectTensorCalls : public EnteredContext {
public:
    DirectTensorCalls() : EnteredContext(call(subclass_dispatch_off())) {}

private:
    static const Ref& subclass_dispatch_off() {
        Ref& cls = globals().disable_subclass_dispatch;
        if (!cls) cls = getattr(getattr(globals().torch, "_C"), "DisableTorchFunctionSubclass");
        return cls;
    }
};

bool is_plain_tensor(PyObject* t) {
    TorchOps& o = ops();
    PyObject* type = (PyObject*)Py_TYPE(t);
    return type == o.tensor_cls.get() || type == o.parameter_cls.get();
}

long long version_of(PyObject* t) { return to_longlong(getattr(t, "_version").get()); }

const void* data_of(PyObject* t) {
    Ref p = call_method(t, "data_ptr");
    void* ptr = PyLong_AsVoidPtr(p.get());
    if (ptr == nullptr && PyErr_Occurred()) throw PyError();
    return ptr;
}

std::vector<std::int64_t> ints(PyObject* seq) {
    Ref fast = Ref::steal(PySequence_Fast(seq, "expected a sequence of ints"));
    std::vector<std::int64_t> out;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); i++)
        out.push_back(to_longlong(PySequence_Fast_GET_ITEM(fast.get(), i)));
    return out;
}

// A float32 CPU tensor of `ndim` dimensions whose every element lies inside
// its storage, which `p` then holds; false otherwise. (No function mode is
// active here, so the tensor's answers are its own.)
bool read_param(PyObject* t, int ndim, Param& p) {
    TorchOps& o = ops();
    if (!is_plain_tensor(t)) return false;
    if (getattr(t, "dtype").get() != o.float32_dtype.get() || getattr(t, "is_cpu").get() != Py_True ||
        getattr(t, "is_nested").get() != Py_False || getattr(t, "is_sparse").get() != Py_False ||
        truthy(call_method(t, "is_neg").get()))
        return false;
    const std::vector<std::int64_t> shape = ints(getattr(t, "shape").get());
    const std::vector<std::int64_t> stride = ints(call_method(t, "stride").get());
    if ((int)shape.size() != ndim || stride.size() != shape.size()) return false;
    p.storage = call_method(t, "untyped_storage");
    const void* base = PyLong_AsVoidPtr(call_method(p.storage, "data_ptr").get());
    if (PyErr_Occurred()) throw PyError();
    const long long nbytes = to_longlong(call_method(p.storage, "nbytes").get());
    const long long offset = to_longlong(call_method(t, "storage_offset").get());
    p.version = version_of(t);
    p.data = data_of(t);
    if (base == nullptr || p.data != static_cast<const char*>(base) + offset * (long long)sizeof(float)) return false;
    long long last = offset;
    for (size_t k = 0; k < shape.size(); k++) {
        if (shape[k] < 1 || stride[k] < 0) return false;
        long long span = 0;
        if (__builtin_mul_overflow(shape[k] - 1, stride[k], &span) || __builtin_add_overflow(last, span, &last))
            return false;
    }
    if (offset < 0 || last >= nbytes / (long long)sizeof(float)) return false;
    p.tensor = Ref::borrow(t);
    p.rows = shape[0];
    p.cols = ndim == 2 ? shape[1] : 1;
    p.row_stride = stride[0];
    p.col_stride = ndim == 2 ? stride[1] : 1;
    return true;
}

bool read_layer(const NetLayout::Step& step, bool relu, Layer& layer) {
    if (step.bias.is_none()) return false;
    if (!read_param(step.weight.get(), 2, layer.weight) || !read_param(step.bias.get(), 1, layer.bias)) return false;
    if (layer.bias.rows != layer.weight.rows) return false;
    layer.module = step.module;
    layer.relu = relu;
    return true;
}

// The child modules of a container in order (borrowed from its _modules).
bool children_of(PyObject* container, std::vector<PyObject*>& out) {
    Ref d = instance_dict(container);
    PyObject* modules = dict_item(d.get(), "_modules");
    if (modules == nullptr || !PyDict_CheckExact(modules)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    out.clear();
    while (PyDict_Next(modules, &pos, &key, &value)) out.push_back(value);
    return true;
}

// Reads the network of `model` afresh; false when it is not one the kernel runs.
bool read_network(PyObject* model, Network& net) {
    NetLayout layout;
    if (!read_layout(model, layout)) return false;
    net.model = Ref::borrow(model);
    Ref d = instance_dict(model);
    PyObject* modules = dict_item(d.get(), "_modules");
    net.modules.push_back(net.model);
    net.children.push_back({net.model, {}});
    if (!children_of(model, net.children.back().second)) return false;
    for (const char* name : {"backbone", "mu_heads", "log_var_heads"}) {
        PyObject* container = dict_item(modules, name);
        net.modules.push_back(Ref::borrow(container));
        net.children.push_back({Ref::borrow(container), {}});
        if (!children_of(container, net.children.back().second)) return false;
    }
    // backbone: Linear, ReLU, (Dropout) per width
    for (size_t i = 0; i < layout.backbone.size(); i++) {
        const NetLayout::Step& step = layout.backbone[i];
        net.modules.push_back(step.module);
        if (step.kind == NetLayout::Step::Linear) {
            const bool relu = i + 1 < layout.backbone.size() && layout.backbone[i + 1].kind == NetLayout::Step::Relu;
            if (!relu) return false;
            net.trunk.emplace_back();
            if (!read_layer(step, true, net.trunk.back())) return false;
        } else if (step.kind == NetLayout::Step::Relu) {
            if (i == 0 || layout.backbone[i - 1].kind != NetLayout::Step::Linear) return false;
        } else {
            if (i < 2 || layout.backbone[i - 1].kind != NetLayout::Step::Relu) return false;
            net.dropouts.push_back(step.module);
        }
    }
    net.modules.push_back(layout.context.module);
    net.trunk.emplace_back();
    if (!read_layer(layout.context, true, net.trunk.back())) return false;
    for (const NetLayout::Step& head : layout.mu_heads) {
        net.modules.push_back(head.module);
        net.heads.emplace_back();
        if (!read_layer(head, false, net.heads.back())) return false;
    }
    for (const NetLayout::Step& head : layout.log_var_heads) net.modules.push_back(head.module);
    // each layer takes what the one before gives
    std::int64_t width = net.trunk.front().weight.cols;
    for (const Layer& l : net.trunk) {
        if (l.weight.cols != width) return false;
        width = l.weight.rows;
    }
    for (const Layer& l : net.heads)
        if (l.weight.cols != width) return false;
    return true;
}

PyObject* entry(PyObject* dict, const Ref& key) {
    PyObject* v = PyDict_GetItemWithError(dict, key.get());
    if (v == nullptr && PyErr_Occurred()) throw PyError();
    return v;
}

// The tensor's version counter and data pointer are still those read.
bool same_memory(const Param& p, const CheckNames& n) {
    PyObject* t = p.tensor.get();
    if (!is_plain_tensor(t)) return false;
    Ref version = Ref::steal(PyObject_GetAttr(t, n.version.get()));
    if (to_longlong(version.get()) != p.version) return false;
    PyObject* args[1] = {t};
    Ref data =
            Ref::steal(PyObject_VectorcallMethod(n.data_ptr.get(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    void* ptr = PyLong_AsVoidPtr(data.get());
    if (ptr == nullptr && PyErr_Occurred()) throw PyError();
    return ptr == p.data;
}

// True when `net` still describes `model` exactly as it was read.
bool still_current(const Network& net, PyObject* model) {
    if (net.model.get() != model) return false;
    const CheckNames& n = net.names;
    for (const auto& [container, kids] : net.children) {
        Ref d = instance_dict(container.get());
        PyObject* modules = entry(d.get(), n.modules);
        if (modules == nullptr || !PyDict_CheckExact(modules) || (size_t)PyDict_GET_SIZE(modules) != kids.size())
            return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        for (size_t k = 0; PyDict_Next(modules, &pos, &key, &value); k++)
            if (value != kids[k]) return false;
    }
    for (const Ref& m : net.modules) {
        Ref d = instance_dict(m.get());
        for (const Ref* name : {&n.forward_hooks, &n.forward_pre_hooks}) {
            PyObject* hooks = entry(d.get(), *name);
            if (hooks != nullptr && (!PyDict_Check(hooks) || PyDict_GET_SIZE(hooks) != 0)) return false;
        }
        if (entry(d.get(), n.forward) != nullptr) return false;  // an instance's forward replaces the class's
    }
    for (const Ref& m : net.dropouts) {
        Ref d = instance_dict(m.get());
        PyObject* training = entry(d.get(), n.training);
        if (training != nullptr && truthy(training)) return false;
    }
    for (const auto* layers : {&net.trunk, &net.heads})
        for (const Layer& l : *layers) {
            Ref d = instance_dict(l.module.get());
            PyObject* params = entry(d.get(), n.parameters);
            if (params == nullptr || !PyDict_CheckExact(params) || entry(params, n.weight) != l.weight.tensor.get() ||
                entry(params, n.bias) != l.bias.tensor.get() || !same_memory(l.weight, n) || !same_memory(l.bias, n))
                return false;
        }
    return true;
}

// A function mode (a profiler, a flop counter) sees the library's calls; it
// must keep seeing them.
bool function_mode_active() {
    Ref& probe = globals().function_mode_enabled;
    if (!probe) probe = getattr(getattr(globals().torch, "_C"), "_is_torch_function_mode_enabled");
    return truthy(call(probe).get());
}

}  // namespace

struct NetworkCache {
    Network net;
};

bool native_network_scores(PyObject* self, const ContextRows& x, const kernels::View2D<float>& z, std::int64_t z_rows,
                           std::int64_t z_cols, double* one, Ref* many) {
    if (!on_cpu(self) || global_hooks_present(false) || function_mode_active()) return false;
    Ref model = getattr(self, "_model");
    std::shared_ptr<NetworkCache>& cache = globals().network_cache;
    if (!cache || !still_current(cache->net, model.get())) {
        cache.reset();
        g_network_read.hit();
        auto fresh = std::make_shared<NetworkCache>();
        {
            DirectTensorCalls direct;
            if (!read_network(model.get(), fresh->net)) return false;
        }
        if (!still_current(fresh->net, model.get())) return false;
        cache = std::move(fresh);
    }
    const Network& net = cache->net;
    Stats st;
    if (!load_stats(self, st)) return false;
    const std::int64_t rows = x.rows;
    if (z_rows != rows || x.cols != net.trunk.front().weight.cols || z_cols < st.dim) return false;
    if (st.size.size() > net.heads.size()) return false;

    kernels::NetRows p;
    p.rows = rows;
    p.x = x.x;
    auto dense = [](const Layer& l) {
        kernels::Dense d;
        d.in = l.weight.cols;
        d.out = l.weight.rows;
        d.w = static_cast<const float*>(l.weight.data);
        d.w_row = l.weight.row_stride;
        d.w_col = l.weight.col_stride;
        d.b = static_cast<const float*>(l.bias.data);
        d.b_stride = l.bias.row_stride;
        d.relu = l.relu;
        return d;
    };
    for (const Layer& l : net.trunk) p.trunk.push_back(dense(l));
    for (size_t k = 0; k < st.size.size(); k++) {
        // the mean heads pair with the blocks; a head of another width is not this layout
        if (net.heads[k].weight.rows != st.size[k]) return false;
        p.heads.push_back(dense(net.heads[k]));
        kernels::BlockRows b;
        b.size = st.size[k];
        b.z = {z.data + st.start[k] * z.col_stride, z.row_stride, z.col_stride};
        b.mean = st.means[k].data<float>();
        b.mean_stride = st.means[k].stride(0);
        b.scale = st.scales[k].data<float>();
        b.scale_stride = st.scales[k].stride(0);
        p.blocks.push_back(b);
    }
    p.inv_cov = st.cov.data<double>();
    p.cov_row_stride = st.cov.stride(0);
    p.cov_col_stride = st.cov.stride(1);

    double* scores = one;
    Buffer ob;
    if (one == nullptr) {
        *many = call(getattr(globals().np, "empty"), integer(rows), ops().float64);
        // whatever numpy.empty stands for now, write only into what it handed back as asked
        if (!ob.open(many->get(), "d", 1, PyBUF_RECORDS) || ob.shape(0) != rows || ob.stride(0) != 1)
            raise(PyExc_RuntimeError,
                  "numpy.empty did not return a writable contiguous float64 array of the requested length");
        scores = ob.data<double>();
    } else if (rows != 1) {
        return false;
    }
    (std::strcmp(kernels::net_variant(), "avx2") == 0 ? g_variant_avx2 : g_variant_scalar).hit();

    // S engineered by the kernel, row by row as it scores them
    if (x.native) p.scaling = &x.scaling;
    // the tile's copy of the layers, read with the GIL held
    std::vector<float> packed;
    if (rows >= kRowsPacked) kernels::pack_network(p, packed);
    // Rounded to whole cache lines: each part's workspace holds doubles, so it has to start 8-byte aligned.
    const size_t scratch = (kernels::net_workspace_size(p) + 15) / 16 * 16;
    auto run = [&](std::int64_t begin, std::int64_t end, float* ws) {
        kernels::net_score_rows(p, scores, begin, end, ws);
    };
    if (rows < kRowsReleasingGil) {
        std::unique_ptr<float[]> workspace(new float[scratch]);
        run(0, rows, workspace.get());
        return true;
    }
    const unsigned hw = std::max(1u, std::min(kMaxThreads, std::thread::hardware_concurrency()));
    const unsigned parts = (unsigned)std::max<std::int64_t>(1, std::min<std::int64_t>(hw, rows / kRowsPerThread));
    std::vector<float> workspace(scratch * parts);
    {
        NoGil released;
        // The threads take chunks of whole tiles in turn: one slowed by a busy core takes fewer.
        std::atomic<std::int64_t> next{0};
        auto work = [&](float* ws) {
            for (std::int64_t begin; (begin = next.fetch_add(kChunkRows, std::memory_order_relaxed)) < rows;)
                run(begin, std::min(rows, begin + kChunkRows), ws);
        };
        std::vector<std::thread> helpers;
        for (unsigned k = 1; k < parts; k++) {
            try {
                helpers.emplace_back(work, workspace.data() + scratch * k);
            } catch (const std::system_error&) {
                break;  // no more threads to be had: those running do the rest
            }
        }
        work(workspace.data());
        for (std::thread& t : helpers) t.join();
    }
    return true;
}

}  // namespace velmar::pairwatch
