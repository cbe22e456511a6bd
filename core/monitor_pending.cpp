// Placeholders for the training, scoring and persistence steps and the
// per-block network, until they are built.
#include "pairwatch.hpp"

namespace velmar::pairwatch {
namespace {

// Ignores both arguments, so this one function can serve as the impl of each spec built here,
// whatever its parameters. It needs no return value because raise leaves by exception.
Ref not_yet(PyObject* const*, PyObject*) { raise(PyExc_NotImplementedError, "not available yet"); }

// Fills in a real signature around the shared failing impl, so name, parameters and annotations
// are described although a call only raises. ret may be null, as fit and __init__ pass it.
FunctionSpec pending(const char* name, const char* qualname, std::vector<Param> params, const char* ret) {
    FunctionSpec s;
    s.name = name;
    s.qualname = qualname;
    s.params = std::move(params);
    s.return_annotation = ret;
    s.impl = not_yet;
    return s;
}

}  // namespace

FunctionSpec fit_spec() {
    return pending("fit", "BlockwiseAssociationMonitor.fit", {{"self"}, {"S", "np.ndarray"}, {"Z", "np.ndarray"}},
                   nullptr);
}
FunctionSpec score_batch_spec() {
    return pending("score_batch", "BlockwiseAssociationMonitor.score_batch",
                   {{"self"}, {"S", "np.ndarray"}, {"Z", "np.ndarray"}}, "np.ndarray");
}
// Lower-case s and z stand for one row, at the same positions as the S and Z of score_batch.
FunctionSpec score_spec() {
    return pending("score", "BlockwiseAssociationMonitor.score", {{"self"}, {"s", "np.ndarray"}, {"z", "np.ndarray"}},
                   "float");
}
FunctionSpec to_dict_spec() {
    return pending("to_dict", "BlockwiseAssociationMonitor.to_dict", {{"self"}}, "Dict[str, Any]");
}
// d is the sole parameter: there is no self, since the monitor does not exist yet.
FunctionSpec from_dict_spec() {
    return pending("from_dict", "BlockwiseAssociationMonitor.from_dict", {{"d", "Dict[str, Any]"}},
                   "'BlockwiseAssociationMonitor'");
}

// The class itself can be created, but its __init__ raises NotImplementedError.
Ref make_block_predictor_class(PyObject* module) {
    ClassSpec spec;
    spec.name = "_BlockPredictor";
    spec.base = getattr(globals().nn, "Module").release();  // kept alive by torch.nn
    // Gives back the reference that release() handed over, leaving spec.base borrowed: it stays
    // valid only while the nn module still holds Module.
    Py_DECREF(spec.base);
    // Keep these parameter names: from_dict passes all five by keyword, in a different order.
    spec.members = {
        {"__init__", make_function(module, pending("__init__", "_BlockPredictor.__init__",
                                                   {{"self"}, {"input_dim", "int"}, {"hidden", "Tuple[int, ...]"},
                                                    {"block_sizes", "Tuple[int, ...]"}, {"context_dim", "int"},
                                                    {"dropout", "float"}},
                                                   nullptr))},
    };
    return make_class(module, spec);
}

}  // namespace velmar::pairwatch
