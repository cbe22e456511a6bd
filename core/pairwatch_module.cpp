// velmar.core.pairwatch: the blockwise association monitor.
#include "pairwatch.hpp"

namespace velmar::pairwatch {

Globals& globals() {
    // never destroyed: its references must not be dropped after the
    // interpreter has shut down
    static auto* g = new Globals();
    return *g;
}

namespace {

// `from .neural_detector import NeuralFeatureEngineer`, relative to our package.
Ref import_engineer(PyObject* module) {
    Ref name = getattr(module, "__name__");
    Ref parts = call_method(name, "rpartition", str(".").get());
    PyObject* package = PyTuple_GET_ITEM(parts.get(), 0);
    setattr(module, "__package__", package);
    Ref fromlist = make_tuple({str("NeuralFeatureEngineer").get()});
    Ref sub = Ref::steal(
        PyImport_ImportModuleLevel("neural_detector", PyModule_GetDict(module), nullptr, fromlist.get(), 1));
    return getattr(sub, "NeuralFeatureEngineer");
}

void fill_module(PyObject* m) {
    Globals& g = globals();
    Ref typing = import("typing");
    for (const char* name : {"Any", "Dict", "Iterable", "List", "Tuple"}) add_to_module(m, name, getattr(typing, name));
    g.np = import("numpy");
    add_to_module(m, "np", g.np);
    g.torch = import("torch");
    add_to_module(m, "torch", g.torch);
    g.nn = import("torch.nn");
    add_to_module(m, "nn", g.nn);
    g.engineer_cls = import_engineer(m);
    add_to_module(m, "NeuralFeatureEngineer", g.engineer_cls);
    g.cpu_device = call(getattr(g.torch, "device"), str("cpu"));
    g.float32 = getattr(g.np, "float32");
    init_ops();

    add_to_module(m, "_default_block_sizes", make_function(m, default_block_sizes_spec()));

    g.block_predictor_cls = make_block_predictor_class(m);
    add_to_module(m, "_BlockPredictor", g.block_predictor_cls);

    ClassSpec monitor;
    monitor.name = kMonitor;
    monitor.doc = kMonitorDoc;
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
    g.monitor_cls = make_class(m, monitor);
    add_to_module(m, kMonitor, g.monitor_cls);
    add_fast_paths_function(m);
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "velmar.core.pairwatch",
    kModuleDoc,
    -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace velmar::pairwatch

PyMODINIT_FUNC PyInit_pairwatch(void) {
    return velmar::create_module(&velmar::pairwatch::module_def, velmar::pairwatch::fill_module);
}
