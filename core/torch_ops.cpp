// The tensor library's callables, looked up once, and small helpers around
// them shared by training, scoring and persistence.
#include "pairwatch.hpp"

namespace velmar::pairwatch {

void init_ops() {
    TorchOps& o = ops();
    PyObject* torch = globals().torch.get();
    Ref torch_c = getattr(torch, "_C");
    o.linear = getattr(getattr(torch_c, "_nn"), "linear");
    bind_attrs(o, torch,
               {{&TorchOps::relu, "relu"},
                {&TorchOps::dropout, "dropout"},
                {&TorchOps::clamp, "clamp"},
                {&TorchOps::exp, "exp"},
                {&TorchOps::pow, "pow"},
                {&TorchOps::stack, "stack"},
                {&TorchOps::randperm, "randperm"},
                {&TorchOps::from_numpy, "from_numpy"},
                {&TorchOps::tensor, "tensor"},
                {&TorchOps::foreach_norm, "_foreach_norm"},
                {&TorchOps::foreach_mul_, "_foreach_mul_"},
                {&TorchOps::is_grad_enabled, "is_grad_enabled"},
                {&TorchOps::get_num_threads, "get_num_threads"},
                {&TorchOps::set_num_threads, "set_num_threads"},
                {&TorchOps::manual_seed, "manual_seed"},
                {&TorchOps::float32_dtype, "float32"},
                {&TorchOps::tensor_cls, "Tensor"}});
    o.vector_norm = getattr(getattr(torch, "linalg"), "vector_norm");
    // The plain function from torch._C, which just sets the flag; torch.set_grad_enabled is a
    // context manager class.
    o.set_grad_enabled = getattr(torch_c, "_set_grad_enabled");
    o.adamw = getattr(getattr(torch, "optim"), "AdamW");

    PyObject* nn = globals().nn.get();
    // Taken from the class and therefore unbound: a caller passes the instance as first argument.
    o.module_init = getattr(getattr(nn, "Module"), "__init__");
    bind_attrs(o, nn,
               {{&TorchOps::linear_cls, "Linear"},
                {&TorchOps::relu_cls, "ReLU"},
                {&TorchOps::dropout_cls, "Dropout"},
                {&TorchOps::sequential_cls, "Sequential"},
                {&TorchOps::module_list_cls, "ModuleList"},
                {&TorchOps::parameter_cls, "Parameter"}});
    // The registries are held as the dict objects themselves, not as copies, so hooks registered
    // after import are visible through them.
    Ref module_mod = import("torch.nn.modules.module");
    bind_attrs(o, module_mod.get(),
               {{&TorchOps::global_forward_hooks, "_global_forward_hooks"},
                {&TorchOps::global_forward_pre_hooks, "_global_forward_pre_hooks"},
                {&TorchOps::global_backward_hooks, "_global_backward_hooks"},
                {&TorchOps::global_backward_pre_hooks, "_global_backward_pre_hooks"}});

    PyObject* np = globals().np.get();
    bind_attrs(o, np,
               {{&TorchOps::asarray, "asarray"},
                {&TorchOps::concatenate, "concatenate"},
                {&TorchOps::einsum, "einsum"},
                {&TorchOps::quantile, "quantile"},
                {&TorchOps::float64, "float64"}});
    o.inv = getattr(getattr(np, "linalg"), "inv");
    o.random_seed = getattr(getattr(np, "random"), "seed");

    o.c_two = integer(2);
    o.c_two_f = floating(2.0);
    o.c_max_norm = floating(kMaxGradNorm);
    o.c_clip_eps = floating(kClipEps);
    o.c_one_f = floating(1.0);
    o.c_lo = floating(kLogVarMin);
    o.c_hi = floating(kLogVarMax);
    o.c_zero = integer(0);
    o.c_std_eps = floating(kScaleEps);
    // For each row r and a matrix A this sums r[i] * A[i, j] * r[j], giving one number per row.
    // With r = (1, 2) and the identity matrix the result is 5.
    o.c_einsum_spec = str("ni,ij,nj->n");
}

// Remembers the current state before switching it off, so scopes can nest. PyTorch keeps this flag
// per thread, so a scope has to end on the thread that opened it.
NoGrad::NoGrad() {
    TorchOps& o = ops();
    previous_ = truthy(call(o.is_grad_enabled).get());
    call(o.set_grad_enabled, Py_False);
}

NoGrad::~NoGrad() {
    if (thread_abandoned()) return;
    // Runs while an exception may be pending: keep it, and never let the
    // restore itself raise.
    SavedError keep;
    // Puts back the remembered state rather than turning tracking on: an inner scope that found it
    // off leaves it off for the outer one.
    PyObject* r = PyObject_CallOneArg(ops().set_grad_enabled.get(), previous_ ? Py_True : Py_False);
    if (r == nullptr)
        PyErr_Clear();
    else
        Py_DECREF(r);
}

// An input that is already a float32 array comes back as the same object, so writing into the
// result can change the caller's data.
Ref as_float32(PyObject* x) { return call_kw(ops().asarray, {x}, {{"dtype", globals().float32}}); }

long long ndim_of(PyObject* array) { return to_longlong(getattr(array, "ndim").get()); }

long long dim_of(PyObject* array, int axis) {
    Ref shape = getattr(array, "shape");
    // A negative axis counts from the end; one past the last dimension is an IndexError.
    Ref extent = Ref::steal(PySequence_GetItem(shape.get(), axis));
    return to_longlong(extent.get());
}

// Compares axis 0 only, so column counts may differ, and two arrays without rows pass.
void require_equal_rows(PyObject* S, PyObject* Z) {
    long long s_rows = dim_of(S, 0), z_rows = dim_of(Z, 0);
    if (s_rows != z_rows) raisef(PyExc_ValueError, "S has %lld rows but Z has %lld", s_rows, z_rows);
}

}  // namespace velmar::pairwatch
