// _BlockPredictor: the per-block network (a torch.nn.Module subclass), and
// the view of its layers that the training loop and the scoring fast path
// use to run it without module dispatch.
#include "pairwatch.hpp"

namespace velmar::pairwatch {
namespace {

// PyList_Append takes a reference of its own, so item still owns its one afterwards and a
// temporary can be passed in.
Ref append_to(PyObject* list, const Ref& item) {
    if (PyList_Append(list, item.get()) < 0) throw PyError();
    return item;
}

Ref new_list() { return Ref::steal(PyList_New(0)); }

// nn.ModuleList([nn.Linear(context_dim, b) for b in block_sizes])
Ref make_heads(PyObject* context_dim, PyObject* block_sizes) {
    TorchOps& o = ops();
    Ref heads = new_list();
    // The tuple macros here check nothing, so block_sizes must already be a tuple; predictor_init
    // makes sure of it. Sizes (4, 2) with a context_dim of 16 give Linear(16, 4) and Linear(16,
    // 2).
    Py_ssize_t n = PyTuple_GET_SIZE(block_sizes);
    for (Py_ssize_t k = 0; k < n; k++)
        append_to(heads.get(), call(o.linear_cls, context_dim, PyTuple_GET_ITEM(block_sizes, k)));
    return call(o.module_list_cls, heads);
}

// The enumerators index the argument array as well as the table below, so both must keep the same
// order. The last one is the count that sizes the table.
enum PredictorInitArg {
    kInitSelf,
    kInitInputDim,
    kInitHidden,
    kInitBlockSizes,
    kInitContextDim,
    kInitDropout,
    kInitArgCount
};
constexpr ParamRow kInitParams[kInitArgCount] = {
    {kInitSelf, "self"},
    {kInitInputDim, "input_dim", "int"},
    {kInitHidden, "hidden", "Tuple[int, ...]"},
    {kInitBlockSizes, "block_sizes", "Tuple[int, ...]"},
    {kInitContextDim, "context_dim", "int"},
    {kInitDropout, "dropout", "float"},
};

enum PredictorForwardArg { kForwardSelf, kForwardX, kForwardArgCount };
constexpr ParamRow kForwardParams[kForwardArgCount] = {{kForwardSelf, "self"}, {kForwardX, "x", "torch.Tensor"}};

// Builds the layers in the order the data meets them. With input_dim 10, hidden (64, 32),
// context_dim 16 and dropout 0.1, the backbone is Linear(10, 64), ReLU, Dropout, Linear(64, 32),
// ReLU, Dropout, and the context layer is Linear(32, 16). Each Linear draws its initial weights
// from torch's random generator when created, so reordering the calls changes the network a given
// seed produces.
Ref predictor_init(PyObject* const* a, PyObject*) {
    PyObject* self = a[kInitSelf];
    Ref input_dim = to_int_arg(a[kInitInputDim], arg_name<kInitParams>(kInitInputDim));
    PyObject* hidden = require_tuple(a[kInitHidden], arg_name<kInitParams>(kInitHidden));
    PyObject* block_sizes = require_tuple(a[kInitBlockSizes], arg_name<kInitParams>(kInitBlockSizes));
    Ref context_dim = to_int_arg(a[kInitContextDim], arg_name<kInitParams>(kInitContextDim));
    Ref dropout = to_float_arg(a[kInitDropout], arg_name<kInitParams>(kInitDropout));
    const bool with_dropout = PyFloat_AS_DOUBLE(dropout.get()) > 0.0;  // NaN adds none

    TorchOps& o = ops();
    // Module.__init__ has to run before the setattr calls below: nn.Module refuses to register a
    // submodule until its own tables exist.
    call(o.module_init, self);
    Ref layers = new_list();
    // prev is the output width of the last Linear so far. With an empty hidden it stays input_dim,
    // the Sequential is empty and the context layer reads the input directly.
    Ref prev = input_dim;
    Py_ssize_t n_hidden = PyTuple_GET_SIZE(hidden);
    for (Py_ssize_t i = 0; i < n_hidden; i++) {
        PyObject* width = PyTuple_GET_ITEM(hidden, i);
        append_to(layers.get(), call(o.linear_cls, prev, width));
        append_to(layers.get(), call(o.relu_cls));
        if (with_dropout) append_to(layers.get(), call(o.dropout_cls, dropout));
        prev = Ref::borrow(width);
    }
    Ref layer_tuple = Ref::steal(PyList_AsTuple(layers.get()));
    // The tuple is passed as the positional arguments, as in Sequential(*layers), so each layer
    // becomes a child of its own that read_layout can find.
    setattr(self, "backbone", Ref::steal(PyObject_Call(o.sequential_cls.get(), layer_tuple.get(), nullptr)));
    setattr(self, "context", call(o.linear_cls, prev, context_dim));
    setattr(self, "mu_heads", make_heads(context_dim.get(), block_sizes));
    setattr(self, "log_var_heads", make_heads(context_dim.get(), block_sizes));
    return none();
}

// Runs the network through its modules, so hooks and replaced layers take effect. forward_direct
// repeats this arithmetic without them, so a change to the formula here must be made there and in
// context_direct too.
Ref predictor_forward(PyObject* const* a, PyObject*) {
    PyObject* self = a[kForwardSelf];
    TorchOps& o = ops();
    Ref h = call(getattr(self, "backbone"), a[kForwardX]);
    Ref ctx = call(o.relu, call(getattr(self, "context"), h));
    Ref mus = new_list();
    Ref log_vars = new_list();
    Ref mu_iter = Ref::steal(PyObject_GetIter(getattr(self, "mu_heads").get()));
    Ref lv_iter = Ref::steal(PyObject_GetIter(getattr(self, "log_var_heads").get()));
    // zip(): the shorter list bounds the walk
    for (;;) {
        Ref mu_head = Ref::steal_or_null(PyIter_Next(mu_iter.get()));
        if (!mu_head) break;
        Ref lv_head = Ref::steal_or_null(PyIter_Next(lv_iter.get()));
        if (!lv_head) break;
        append_to(mus.get(), call(mu_head, ctx));
        // Clamping bounds the log variances between c_lo and c_hi; the means are left unbounded.
        append_to(log_vars.get(), call(o.clamp, call(lv_head, ctx), o.c_lo, o.c_hi));
    }
    // PyIter_Next returns NULL both at the end and on an error, so only the error state tells a
    // finished walk from a failed one.
    if (PyErr_Occurred()) throw PyError();
    return make_tuple({ctx.get(), mus.get(), log_vars.get()});
}

FunctionSpec predictor_init_spec() {
    return describe("__init__", "_BlockPredictor.__init__", params_of<kInitParams>(), nullptr, predictor_init);
}

FunctionSpec predictor_forward_spec() {
    return describe("forward", "_BlockPredictor.forward", params_of<kForwardParams>(),
                    "tuple[torch.Tensor, list[torch.Tensor], list[torch.Tensor]]", predictor_forward);
}

// ---- the layout, read back from a built network ----

bool exact_type(PyObject* obj, const Ref& cls) { return obj != nullptr && (PyObject*)Py_TYPE(obj) == cls.get(); }

// A Linear's step; false when it is not a plain nn.Linear.
bool linear_step(PyObject* module, NetLayout::Step& step) {
    // A subclass may compute something else in its forward, so only the exact class qualifies.
    // This also turns away a null module.
    if (!exact_type(module, ops().linear_cls)) return false;
    Ref d = instance_dict(module);
    PyObject* params = dict_item(d.get(), "_parameters");
    if (params == nullptr || !PyDict_Check(params)) return false;
    PyObject* weight = dict_item(params, "weight");
    PyObject* bias = dict_item(params, "bias");
    // A Linear built with bias=False keeps a None entry under "bias", which is not null and
    // passes; only a missing entry is refused.
    if (weight == nullptr || bias == nullptr) return false;
    step.kind = NetLayout::Step::Linear;
    step.module = Ref::borrow(module);
    step.weight = Ref::borrow(weight);
    step.bias = Ref::borrow(bias);
    return true;
}

// The direct path calls relu and dropout without an inplace argument, so a layer that overwrites
// its input would not be reproduced. A missing flag, or a value other than the False object
// itself, counts as in place.
bool not_inplace(PyObject* module) {
    Ref d = instance_dict(module);
    PyObject* inplace = dict_item(d.get(), "inplace");
    return inplace == Py_False;
}

// The child modules of a container, in order; false when it has none dict.
bool children(PyObject* container, std::vector<PyObject*>& out) {
    Ref d = instance_dict(container);
    PyObject* modules = dict_item(d.get(), "_modules");
    if (modules == nullptr || !PyDict_Check(modules)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(modules, &pos, &key, &value)) out.push_back(value);
    return true;
}

}  // namespace

// Reading the dict directly avoids attribute lookup on the module. PyObject_GenericGetDict returns
// a new reference, which the Ref takes over.
Ref instance_dict(PyObject* obj) { return Ref::steal(PyObject_GenericGetDict(obj, nullptr)); }

// A module without the flag counts as not training.
bool module_training(PyObject* module) {
    Ref d = instance_dict(module);
    PyObject* training = dict_item(d.get(), "training");
    return training != nullptr && truthy(training);
}

bool has_forward_hooks(PyObject* module) {
    Ref d = instance_dict(module);
    for (const char* name : {"_forward_hooks", "_forward_pre_hooks"}) {
        PyObject* hooks = dict_item(d.get(), name);
        // A missing table means no hooks, but one that is not a dict counts as hooked, since its
        // contents cannot be judged.
        if (hooks != nullptr && (!PyDict_Check(hooks) || PyDict_GET_SIZE(hooks) != 0)) return true;
    }
    return false;
}

// Looks at the registries that apply to all modules, as opposed to the tables of a single one. The
// backward registries matter only to a caller that will run a backward pass and says so.
bool global_hooks_present(bool backward) {
    TorchOps& o = ops();
    auto any = [](const Ref& registry) {
        return !PyDict_Check(registry.get()) || PyDict_GET_SIZE(registry.get()) != 0;
    };
    if (any(o.global_forward_hooks) || any(o.global_forward_pre_hooks)) return true;
    return backward && (any(o.global_backward_hooks) || any(o.global_backward_pre_hooks));
}

// Records the layers of a model when each is of a kind the direct path can reproduce, and gives
// false otherwise. A false return can leave out partly filled, so it is usable only after true.
// The steps refer to the weight and bias objects found now: updates made in place show through,
// but a parameter replaced by another object needs a new reading.
bool read_layout(PyObject* model, NetLayout& out) {
    TorchOps& o = ops();
    if (!exact_type(model, globals().block_predictor_cls)) return false;
    Ref d = instance_dict(model);
    PyObject* modules = dict_item(d.get(), "_modules");
    if (modules == nullptr || !PyDict_Check(modules)) return false;
    PyObject* backbone = dict_item(modules, "backbone");
    PyObject* context = dict_item(modules, "context");
    PyObject* mu_heads = dict_item(modules, "mu_heads");
    PyObject* log_var_heads = dict_item(modules, "log_var_heads");
    // exact_type is false for null, so a missing child fails here as well; linear_step does the
    // same for context.
    if (!exact_type(backbone, o.sequential_cls) || !exact_type(mu_heads, o.module_list_cls) ||
        !exact_type(log_var_heads, o.module_list_cls))
        return false;

    std::vector<PyObject*> items;
    if (!children(backbone, items)) return false;
    out.backbone.clear();
    for (PyObject* m : items) {
        NetLayout::Step step;
        if (exact_type(m, o.relu_cls)) {
            if (!not_inplace(m)) return false;
            step.kind = NetLayout::Step::Relu;
            step.module = Ref::borrow(m);
        } else if (exact_type(m, o.dropout_cls)) {
            if (!not_inplace(m)) return false;
            Ref md = instance_dict(m);
            PyObject* p = dict_item(md.get(), "p");
            if (p == nullptr) return false;
            step.kind = NetLayout::Step::Dropout;
            step.module = Ref::borrow(m);
            // The rate is fixed at the time of reading, unlike the training flag, which
            // context_direct looks up on each run.
            step.p = Ref::borrow(p);
        } else if (!linear_step(m, step)) {
            return false;
        }
        out.backbone.push_back(std::move(step));
    }
    if (!linear_step(context, out.context)) return false;
    for (auto [container, heads] :
         {std::make_pair(mu_heads, &out.mu_heads), std::make_pair(log_var_heads, &out.log_var_heads)}) {
        // children only appends, so without this clear the backbone's layers, and then the first
        // list's heads, would be read again as heads.
        items.clear();
        heads->clear();
        if (!children(container, items)) return false;
        for (PyObject* m : items) {
            NetLayout::Step step;
            if (!linear_step(m, step)) return false;
            heads->push_back(std::move(step));
        }
    }
    return true;
}

// Behaves like the Python statement "_, mus, log_vars = result", with the context in place 0
// dropped. Two items give the "got 2" error and four the "too many" one.
void unpack_forward(PyObject* result, Ref& mus, Ref& log_vars) {
    // A list or tuple is used as it is, and another iterable is first collected into a list; a
    // non-iterable raises a TypeError with this text.
    Ref seq = Ref::steal(PySequence_Fast(result, "cannot unpack non-iterable network output"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    if (n < 3) raisef(PyExc_ValueError, "not enough values to unpack (expected 3, got %zd)", n);
    if (n > 3) raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    mus = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 1));
    log_vars = Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 2));
}

namespace {

// backbone, then relu(context(h)): the shared trunk of forward_direct and means_direct.
Ref context_direct(const NetLayout& net, PyObject* x) {
    TorchOps& o = ops();
    Ref h = Ref::borrow(x);
    for (const NetLayout::Step& step : net.backbone) {
        switch (step.kind) {
            case NetLayout::Step::Linear: h = call(o.linear, h, step.weight, step.bias); break;
            case NetLayout::Step::Relu: h = call(o.relu, h); break;
            case NetLayout::Step::Dropout:
                // Looking the flag up here lets a switch between train() and eval() take effect
                // without reading the layout again.
                h = call(o.dropout, h, step.p, module_training(step.module.get()) ? Py_True : Py_False);
                break;
        }
    }
    return call(o.relu, call(o.linear, h, net.context.weight, net.context.bias));
}

}  // namespace

// Gives the same two lists as predictor_forward followed by unpack_forward, for a network
// read_layout accepted. Module calls are bypassed, so hooks do not fire; network_hooked tells
// whether there are some that would be missed.
void forward_direct(const NetLayout& net, PyObject* x, Ref& mus, Ref& log_vars) {
    TorchOps& o = ops();
    Ref ctx = context_direct(net, x);
    mus = Ref::steal(PyList_New(0));
    log_vars = Ref::steal(PyList_New(0));
    // Same bound as the zip-like walk in predictor_forward: three mean heads and two log-variance
    // heads give two pairs.
    size_t n = std::min(net.mu_heads.size(), net.log_var_heads.size());
    for (size_t k = 0; k < n; k++) {
        const NetLayout::Step& mu = net.mu_heads[k];
        const NetLayout::Step& lv = net.log_var_heads[k];
        append_to(mus.get(), call(o.linear, ctx, mu.weight, mu.bias));
        append_to(log_vars.get(), call(o.clamp, call(o.linear, ctx, lv.weight, lv.bias), o.c_lo, o.c_hi));
    }
}

// Covers the places where a forward hook could sit: the global registries, the model, its three
// containers, the context layer and each recorded step. Backward hooks are not looked at. The
// steps come from net, so it must have been read from this same model.
bool network_hooked(PyObject* model, const NetLayout& net) {
    if (global_hooks_present(false) || has_forward_hooks(model)) return true;
    Ref d = instance_dict(model);
    PyObject* modules = dict_item(d.get(), "_modules");
    for (const char* name : {"backbone", "mu_heads", "log_var_heads"}) {
        PyObject* container = modules ? dict_item(modules, name) : nullptr;
        if (container != nullptr && has_forward_hooks(container)) return true;
    }
    if (has_forward_hooks(net.context.module.get())) return true;
    for (const auto* steps : {&net.backbone, &net.mu_heads, &net.log_var_heads})
        for (const NetLayout::Step& s : *steps)
            if (has_forward_hooks(s.module.get())) return true;
    return false;
}

Ref means_direct(const NetLayout& net, PyObject* x) {
    TorchOps& o = ops();
    Ref ctx = context_direct(net, x);
    Ref mus = Ref::steal(PyList_New(0));
    // The log-variance heads are not run but still limit the count, so the list is as long as the
    // one forward_direct gives.
    size_t n = std::min(net.mu_heads.size(), net.log_var_heads.size());
    for (size_t k = 0; k < n; k++)
        append_to(mus.get(), call(o.linear, ctx, net.mu_heads[k].weight, net.mu_heads[k].bias));
    return mus;
}

Ref make_block_predictor_class(PyObject* module) {
    ClassSpec spec;
    spec.name = "_BlockPredictor";
    // spec holds just the bare pointer, so this Ref has to live until make_class has returned.
    Ref base = getattr(globals().nn, "Module");
    spec.base = base.get();
    spec.members = {
        {"__init__", make_function(module, predictor_init_spec())},
        {"forward", make_function(module, predictor_forward_spec())},
    };
    return make_class(module, spec);
}

}  // namespace velmar::pairwatch
