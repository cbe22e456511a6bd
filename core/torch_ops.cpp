// The tensor library's callables, looked up once, and small helpers around
// them shared by training, scoring and persistence.
#include "pairwatch.hpp"

namespace velmar::pairwatch {

TorchOps& ops() {
    // never destroyed: its references must not be dropped after the
    // interpreter has shut down
    static auto* o = new TorchOps();
    return *o;
}

void init_ops() {
    Globals& g = globals();
    TorchOps& o = ops();
    PyObject* torch = g.torch.get();
    Ref torch_c = getattr(torch, "_C");
    o.linear = getattr(getattr(torch_c, "_nn"), "linear");
    o.relu = getattr(torch, "relu");
    o.dropout = getattr(torch, "dropout");
    o.clamp = getattr(torch, "clamp");
    o.exp = getattr(torch, "exp");
    o.pow = getattr(torch, "pow");
    o.stack = getattr(torch, "stack");
    o.randperm = getattr(torch, "randperm");
    o.from_numpy = getattr(torch, "from_numpy");
    o.tensor = getattr(torch, "tensor");
    o.foreach_norm = getattr(torch, "_foreach_norm");
    o.foreach_mul_ = getattr(torch, "_foreach_mul_");
    o.vector_norm = getattr(getattr(torch, "linalg"), "vector_norm");
    o.is_grad_enabled = getattr(torch, "is_grad_enabled");
    o.set_grad_enabled = getattr(torch_c, "_set_grad_enabled");
    o.get_num_threads = getattr(torch, "get_num_threads");
    o.set_num_threads = getattr(torch, "set_num_threads");
    o.manual_seed = getattr(torch, "manual_seed");
    o.adamw = getattr(getattr(torch, "optim"), "AdamW");
    o.float32_dtype = getattr(torch, "float32");
    o.tensor_cls = getattr(torch, "Tensor");

    PyObject* nn = g.nn.get();
    Ref module_cls = getattr(nn, "Module");
    o.module_init = getattr(module_cls, "__init__");
    o.linear_cls = getattr(nn, "Linear");
    o.relu_cls = getattr(nn, "ReLU");
    o.dropout_cls = getattr(nn, "Dropout");
    o.sequential_cls = getattr(nn, "Sequential");
    o.module_list_cls = getattr(nn, "ModuleList");
    o.parameter_cls = getattr(nn, "Parameter");
    Ref module_mod = import("torch.nn.modules.module");
    o.global_forward_hooks = getattr(module_mod, "_global_forward_hooks");
    o.global_forward_pre_hooks = getattr(module_mod, "_global_forward_pre_hooks");
    o.global_backward_hooks = getattr(module_mod, "_global_backward_hooks");
    o.global_backward_pre_hooks = getattr(module_mod, "_global_backward_pre_hooks");

    PyObject* np = g.np.get();
    o.asarray = getattr(np, "asarray");
    o.concatenate = getattr(np, "concatenate");
    o.einsum = getattr(np, "einsum");
    o.quantile = getattr(np, "quantile");
    o.inv = getattr(getattr(np, "linalg"), "inv");
    o.random_seed = getattr(getattr(np, "random"), "seed");
    o.float64 = getattr(np, "float64");

    o.c_two = integer(2);
    o.c_two_f = floating(2.0);
    o.c_max_norm = floating(kMaxGradNorm);
    o.c_clip_eps = floating(kClipEps);
    o.c_one_f = floating(1.0);
    o.c_lo = floating(kLogVarMin);
    o.c_hi = floating(kLogVarMax);
    o.c_zero = integer(0);
    o.c_std_eps = floating(kScaleEps);
    o.c_einsum_spec = str("ni,ij,nj->n");
}

NoGrad::NoGrad() {
    TorchOps& o = ops();
    previous_ = truthy(call(o.is_grad_enabled).get());
    call(o.set_grad_enabled, Py_False);
}

NoGrad::~NoGrad() {
    // Runs while an exception may be pending: keep it, and never let the
    // restore itself raise.
    SavedError keep;
    PyObject* r = PyObject_CallOneArg(ops().set_grad_enabled.get(), previous_ ? Py_True : Py_False);
    if (r == nullptr)
        PyErr_Clear();
    else
        Py_DECREF(r);
}

Ref as_float32(PyObject* x) { return call_kw(ops().asarray, {x}, {{"dtype", globals().float32}}); }

long long ndim_of(PyObject* array) { return to_longlong(getattr(array, "ndim").get()); }

long long dim_of(PyObject* array, int axis) {
    Ref shape = getattr(array, "shape");
    Ref extent = Ref::steal(PySequence_GetItem(shape.get(), axis));
    return to_longlong(extent.get());
}

void require_equal_rows(PyObject* S, PyObject* Z) {
    long long s_rows = dim_of(S, 0), z_rows = dim_of(Z, 0);
    if (s_rows != z_rows) raisef(PyExc_ValueError, "S has %lld rows but Z has %lld", s_rows, z_rows);
}

}  // namespace velmar::pairwatch
