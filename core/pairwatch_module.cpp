// velmar.core.pairwatch: the blockwise association monitor.
#include "pairwatch.hpp"

namespace velmar::pairwatch {

// Builds the velmar.core.pairwatch extension module and reaches its per-instance state. On import,
// the static definition runs fill_module, which installs an empty Globals and then fills it step
// by step: libraries first, then the callables read from them, then the network class and the
// monitor class. Later steps read what earlier ones stored through globals(), so the order
// matters. Objects meant for Python are also added to the module, while traverse shows the stored
// references to Python's garbage collector.
Globals& globals() { return module_globals<Globals>(); }

// Lists the Globals references first and those of TorchOps after them, so cycles running through
// the module state can be found by the collector.
int Globals::traverse(visitproc visit, void* arg) {
    const TorchOps& o = ops;
    // Adding a Ref to TorchOps changes its size and stops the build until the count and the list
    // are updated. The references held directly in Globals are not counted, so a new one there has
    // to be added to the list by hand.
    static_assert(sizeof(TorchOps) == 49 * sizeof(Ref), "every reference of TorchOps is listed below");
    return visit_refs({&np,
                       &torch,
                       &nn,
                       &engineer_cls,
                       &block_predictor_cls,
                       &monitor_cls,
                       &cpu_device,
                       &float32,
                       &own_score_batch,
                       &engineer_transform,
                       &ndarray_cls,
                       &get_default_device,
                       &flatten_dense_tensors,
                       &function_mode_enabled,
                       &disable_subclass_dispatch,
                       &o.linear,
                       &o.relu,
                       &o.dropout,
                       &o.clamp,
                       &o.exp,
                       &o.pow,
                       &o.stack,
                       &o.randperm,
                       &o.from_numpy,
                       &o.tensor,
                       &o.foreach_norm,
                       &o.foreach_mul_,
                       &o.vector_norm,
                       &o.is_grad_enabled,
                       &o.set_grad_enabled,
                       &o.get_num_threads,
                       &o.set_num_threads,
                       &o.manual_seed,
                       &o.adamw,
                       &o.float32_dtype,
                       &o.parameter_cls,
                       &o.tensor_cls,
                       &o.module_init,
                       &o.linear_cls,
                       &o.relu_cls,
                       &o.dropout_cls,
                       &o.sequential_cls,
                       &o.module_list_cls,
                       &o.global_forward_hooks,
                       &o.global_forward_pre_hooks,
                       &o.global_backward_hooks,
                       &o.global_backward_pre_hooks,
                       &o.asarray,
                       &o.concatenate,
                       &o.einsum,
                       &o.quantile,
                       &o.inv,
                       &o.random_seed,
                       &o.float64,
                       &o.c_two,
                       &o.c_two_f,
                       &o.c_max_norm,
                       &o.c_clip_eps,
                       &o.c_one_f,
                       &o.c_lo,
                       &o.c_hi,
                       &o.c_zero,
                       &o.c_std_eps,
                       &o.c_einsum_spec},
                      visit, arg);
}

namespace {

// `from .neural_detector import NeuralFeatureEngineer`, relative to our package.
Ref import_engineer(PyObject* module) {
    Ref name = getattr(module, "__name__");
    Ref parts = call_method(name, "rpartition", str(".").get());
    // For velmar.core.pairwatch, rpartition gives (velmar.core, ., pairwatch), and item 0 is the
    // package. The pointer is borrowed from parts, which has to outlive its use.
    PyObject* package = PyTuple_GET_ITEM(parts.get(), 0);
    // The import below has level 1, which resolves neural_detector against __package__ in the
    // module's dict, so this is set first.
    setattr(module, "__package__", package);
    Ref fromlist = make_tuple({str("NeuralFeatureEngineer").get()});
    Ref sub = Ref::steal(
            PyImport_ImportModuleLevel("neural_detector", PyModule_GetDict(module), nullptr, fromlist.get(), 1));
    return getattr(sub, "NeuralFeatureEngineer");
}

void fill_module(PyObject* m) {
    // Comes before any use of globals(), which every later step writes to or reads from.
    install_globals<Globals>(m);
    Ref typing = import("typing");
    for (const char* name : {"Any", "Dict", "Iterable", "List", "Tuple"}) add_to_module(m, name, getattr(typing, name));
    globals().np = import("numpy");
    globals().ndarray_cls = getattr(globals().np, "ndarray");
    add_to_module(m, "np", globals().np);
    globals().torch = import("torch");
    add_to_module(m, "torch", globals().torch);
    globals().nn = import("torch.nn");
    add_to_module(m, "nn", globals().nn);
    globals().engineer_cls = import_engineer(m);
    // Keeps the function as it is at import; assigning another transform to the class later does
    // not change this reference.
    globals().engineer_transform = getattr(globals().engineer_cls, "transform");
    add_to_module(m, "NeuralFeatureEngineer", globals().engineer_cls);
    globals().cpu_device = call(getattr(globals().torch, "device"), str("cpu"));
    globals().float32 = getattr(globals().np, "float32");
    // Reads torch, nn and np from globals(), so all three imports have to be done by now.
    init_ops();

    add_to_module(m, "_default_block_sizes", make_function(m, default_block_sizes_spec()));

    globals().block_predictor_cls = make_block_predictor_class(m);
    add_to_module(m, "_BlockPredictor", globals().block_predictor_cls);

    ClassSpec monitor;
    monitor.name = kMonitor;
    monitor.doc = kMonitorDoc;
    // The class body. _resolve_device and from_dict are static, so they receive neither an
    // instance nor the class as first argument; the others take self.
    monitor.members = {
        {"__init__", make_function(m, monitor_init_spec())},
        {"_resolve_device", staticmethod(make_function(m, resolve_device_spec()))},
        {"set_device", make_function(m, set_device_spec())},
        {"_iter_slices", make_function(m, iter_slices_spec())},
        {"_normalize_blocks", make_function(m, normalize_blocks_spec())},
        {"fit", make_function(m, fit_spec())},
        {"score_batch", make_function(m, score_batch_spec())},
        {"score", make_function(m, score_spec())},
        {"to_dict", make_function(m, to_dict_spec())},
        {"from_dict", staticmethod(make_function(m, from_dict_spec()))},
    };
    globals().monitor_cls = make_class(m, monitor);
    add_to_module(m, kMonitor, globals().monitor_cls);
    add_fast_paths_function(m);
}

ModuleDefinition definition("velmar.core.pairwatch", kModuleDoc, fill_module);

}  // namespace
}  // namespace velmar::pairwatch

// CPython looks for PyInit_ followed by the last part of the module's dotted name, so this symbol
// and the name given to the definition have to change together.
PyMODINIT_FUNC PyInit_pairwatch(void) { return velmar::pairwatch::definition.init(); }
