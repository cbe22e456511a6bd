// velmar.core.extractors.llm: the signature extractor for language models.
// This file holds the module surface, the class, its constructor, the choice
// of tracked modules, prepare and reset_state; the signatures themselves are
// in llm_training.cpp and llm_inference.cpp.
#include "llm.hpp"
#include "velmar/fast_paths.hpp"

#include <cstring>

namespace velmar::llm {

// Hands out the state that fill_module installs for this module, so it may only be used once
// install_globals has run.
Globals& globals() { return module_globals<Globals>(); }

// Shows the garbage collector the Python references held in this state. A reference left out can
// keep a cycle through the module from being collected, so a new Ref field in Globals has to be
// added to the list below by hand.
int Globals::traverse(visitproc visit, void* arg) {
    // The tensor access table may be absent, and then it has no references to visit.
    if (access) {
        const TensorAccess& a = *access;
        // Adding a Ref to TensorAccess changes its size and stops the build here until the list
        // and the 14 are brought up to date.
        static_assert(sizeof(TensorAccess) == 14 * sizeof(Ref), "every reference of TensorAccess is listed below");
        int r = visit_refs({&a.size, &a.stride, &a.data_ptr, &a.storage_offset, &a.untyped_storage, &a.is_neg,
                            &a.is_cpu, &a.is_nested, &a.layout, &a.dtype, &a.storage_nbytes, &a.storage_data_ptr,
                            &a.mode_enabled, &a.disable},
                           visit, arg);
        // A nonzero result from a visitor must end the traversal at once and be passed up
        // unchanged.
        if (r != 0) return r;
    }
    return visit_refs({&module_dict,     &np,
                       &np_float32,      &np_empty,
                       &torch,           &F,
                       &tensor_type,     &parameter_type,
                       &strided,         &dtype_float32,
                       &dtype_float16,   &dtype_bfloat16,
                       &dtype_float64,   &dtype_long,
                       &dtype_int,       &dtype_int32,
                       &get_num_threads, &cat,
                       &zeros_like,      &log,
                       &softmax,         &output_logits,
                       &unwrap_model,    &local_tensor,
                       &np_float64},
                      visit, arg);
}

// Looks the name up in the module's dict at each call, so a function replaced in the module from
// Python is used from the next call on. The references cached in Globals do not follow such a
// change.
Ref module_global(const char* name) { return global_name(globals().module_dict.get(), name); }

// Copies n doubles into a new one-dimensional float32 array. numpy.empty leaves its memory unset,
// so the loop has to write every one of the n elements.
Ref float32_array(const double* values, std::size_t n) {
    Ref array = call(globals().np_empty, integer(static_cast<long long>(n)), globals().np_float32);
    Py_buffer view;
    if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) throw PyError();
    float* out = static_cast<float*>(view.buf);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(values[i]);
    // The buffer must be released before the array is handed out, or NumPy would still count it as
    // exported.
    PyBuffer_Release(&view);
    return array;
}

namespace {

// ---- __init__ ----

enum InitArg { kInitSelf, kInitModel, kInitMaxTracked, kInitUseSensitivity, kInitArgCount };
// Here too the defaults are functions that make the Python object, 24 tracked layers and no
// sensitivity.
constexpr ParamRow kInitParams[kInitArgCount] = {
    {kInitSelf, "self"},
    {kInitModel, "model"},
    {kInitMaxTracked, "max_tracked_layers", "int", [] { return integer(24); }},
    {kInitUseSensitivity, "use_sensitivity", "bool", [] { return boolean(false); }},
};

// Stores the model, settings and instrumentor on self, then picks the tracked module names. The
// norm history starts as None, the same state that reset_state restores.
Ref init_impl(PyObject* const* a, PyObject*) {
    PyObject* self = a[kInitSelf];
    PyObject* model = a[kInitModel];
    // Both conversions come first: a bad argument stores nothing.
    Ref max_tracked = to_int_arg(a[kInitMaxTracked], arg_name<kInitParams>(kInitMaxTracked));
    Ref use_sensitivity = boolean(truthy(a[kInitUseSensitivity]));
    setattr(self, "_model", model);
    setattr(self, "_max_tracked", max_tracked);
    setattr(self, "_use_sensitivity", use_sensitivity);
    // The instrumentor gets the model as it was passed in, while the tracked names below come from
    // the unwrapped network.
    setattr(self, "instrumentor", call(module_global("AutoInstrumentor"), model));
    // Wrappers (DDP, FSDP, torch.compile) hold the network as their one child: look through them.
    Ref net = call(globals().unwrap_model, model);
    // Called through self, so a subclass can override the choice; max_tracked has already been
    // converted to an int.
    setattr(self, "_tracked_names", call_method(self, "_select_tracked_modules", net, max_tracked));
    setattr(self, "_prev_norms", Py_None);
    setattr(self, "_ema_norms", Py_None);
    return none();
}

// ---- _select_tracked_modules ----

enum SelectArg { kSelectModel, kSelectTarget, kSelectArgCount };
constexpr ParamRow kSelectParams[kSelectArgCount] = {{kSelectModel, "model"}, {kSelectTarget, "n_target", "int"}};

// Picks up to n_target names of direct children, in their own order. If all of them fit they are
// all taken, otherwise they are sampled at a constant fractional step from the first child on.
Ref select_tracked_impl(PyObject* const* a, PyObject*) {
    Ref n_target = to_int_arg(a[kSelectTarget], arg_name<kSelectParams>(kSelectTarget));
    // named_children yields its (name, module) pairs lazily; the list gives a count and lets the
    // picks below index it.
    Ref children = Ref::steal(PySequence_List(call_method(a[kSelectModel], "named_children").get()));
    const Py_ssize_t count = PyList_GET_SIZE(children.get());
    Ref names = Ref::steal(PyList_New(0));
    auto append_name = [&](Py_ssize_t i) {
        Ref name = Ref::steal(PySequence_GetItem(PyList_GET_ITEM(children.get(), i), 0));
        if (PyList_Append(names.get(), name.get()) < 0) throw PyError();
    };
    // This return comes before the division, so a network without children gives an empty list
    // even when n_target is 0.
    if (count == 0) return names;
    Ref n_children = integer(count);
    // Compared as Python integers, so a target too large for a C integer still counts as "all
    // fit". Past this branch the target is below count.
    const int all_fit = PyObject_RichCompareBool(n_children.get(), n_target.get(), Py_LE);
    if (all_fit < 0) throw PyError();
    if (all_fit) {
        for (Py_ssize_t i = 0; i < count; ++i) append_name(i);
        return names;
    }
    // Fewer picks than children: n_target is below count here, and a zero
    // raises Python's own ZeroDivisionError from the division.
    const double step = to_double(Ref::steal(PyNumber_TrueDivide(n_children.get(), n_target.get())).get());
    // A negative target divides without error and yields no names. If the comparison fails with
    // -1, the error is picked up by the next line.
    if (PyObject_RichCompareBool(n_target.get(), integer(0).get(), Py_LT) == 1) return names;  // range() is empty
    if (PyErr_Occurred()) throw PyError();
    const long long picks = to_longlong(n_target.get());
    // Truncation spreads the picks: 10 children and a target of 4 give a step of 2.5 and the
    // indexes 0, 2, 5 and 7. The step is above 1, so no child is taken twice, and the last index
    // stays below count.
    for (long long i = 0; i < picks; ++i) append_name(static_cast<Py_ssize_t>(static_cast<double>(i) * step));
    return names;
}

// ---- prepare / reset_state ----

enum PrepareArg { kPrepareSelf, kPrepareBatch, kPrepareArgCount };
constexpr ParamRow kPrepareParams[kPrepareArgCount] = {{kPrepareSelf, "self"}, {kPrepareBatch, "example_batch"}};

// Selection has to come first, because the second call enables hooks on the layers that the first
// one chose.
Ref prepare_impl(PyObject* const* a, PyObject*) {
    Ref instrumentor = getattr(a[kPrepareSelf], "instrumentor");
    call_method(instrumentor, "auto_select_layers", a[kPrepareBatch]);
    call_method(instrumentor, "enable_selected_hooks");
    return none();
}

// Clears both parts of the norm history together, so that neither is left to be combined with a
// fresh other half.
Ref reset_state_impl(PyObject* const* a, PyObject*) {
    setattr(a[kOnlySelf], "_prev_norms", Py_None);
    setattr(a[kOnlySelf], "_ema_norms", Py_None);
    return none();
}

// `from <relative> import names...` into the module, in order.
void import_from(PyObject* module, const char* relative, int level, std::initializer_list<const char*> names) {
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over the reference, hence release(); the tuple then owns the string.
    for (const char* name : names) PyTuple_SET_ITEM(fromlist.get(), i++, str(name).release());
    Ref source =
            Ref::steal(PyImport_ImportModuleLevel(relative, PyModule_GetDict(module), nullptr, fromlist.get(), level));
    for (const char* name : names) add_to_module(module, name, getattr(source, name));
}

// Fills the module in an order that matters: state first, then the package name, the imports, the
// cached attributes, and the class last, since it needs the imported base class.
void fill_module(PyObject* m) {
    install_globals<Globals>(m);
    // PyModule_GetDict returns a borrowed reference, so the state takes its own. This must be set
    // before the first module_global call.
    globals().module_dict = Ref::borrow(PyModule_GetDict(m));
    // Relative imports resolve against the package of this module.
    Ref name = getattr(m, "__name__");
    // For "velmar.core.extractors.llm" the part before the last dot is "velmar.core.extractors".
    // Level 1 imports then resolve in that package and level 2 imports in "velmar.core".
    Ref parts = call_method(name, "rpartition", str(".").get());
    setattr(m, "__package__", PyTuple_GET_ITEM(parts.get(), 0));

    globals().np = import("numpy");
    add_to_module(m, "np", globals().np);
    globals().torch = import("torch");
    add_to_module(m, "torch", globals().torch);
    globals().F = import("torch.nn.functional");
    add_to_module(m, "F", globals().F);
    Ref typing = import("typing");
    for (const char* t : {"Dict", "List", "Optional"}) add_to_module(m, t, getattr(typing, t));
    import_from(m, "instrumentor", 2, {"AutoInstrumentor"});
    // The inference code finds these four through module_global at call time, so they must stay in
    // the module under these names.
    import_from(m, "_model_utils", 2, {"to_device", "forward", "example_tensor", "example_probe"});
    import_from(m, "base", 1, {"SignatureExtractorBase"});
    {
        // Kept out of the module's namespace, which holds exactly the names above.
        Ref fromlist = Ref::steal(
                PyTuple_Pack(3, str("output_logits").get(), str("unwrap_model").get(), str("local_tensor").get()));
        Ref utils =
                Ref::steal(PyImport_ImportModuleLevel("_model_utils", PyModule_GetDict(m), nullptr, fromlist.get(), 2));
        // These three are reached through Globals alone, so replacing a module attribute does not
        // affect them.
        globals().output_logits = getattr(utils, "output_logits");
        globals().unwrap_model = getattr(utils, "unwrap_model");
        globals().local_tensor = getattr(utils, "local_tensor");
    }

    bind_attrs(globals(), globals().np.get(),
               {{&Globals::np_float32, "float32"}, {&Globals::np_empty, "empty"}, {&Globals::np_float64, "float64"}});
    // Looked up once at import, so the per-batch code avoids repeated attribute access on torch.
    bind_attrs(globals(), globals().torch.get(),
               {{&Globals::tensor_type, "Tensor"},
                {&Globals::strided, "strided"},
                {&Globals::dtype_float32, "float32"},
                {&Globals::dtype_float16, "float16"},
                {&Globals::dtype_bfloat16, "bfloat16"},
                {&Globals::dtype_float64, "float64"},
                {&Globals::dtype_long, "long"},
                {&Globals::dtype_int, "int"},
                {&Globals::dtype_int32, "int32"},
                {&Globals::get_num_threads, "get_num_threads"},
                {&Globals::cat, "cat"},
                {&Globals::zeros_like, "zeros_like"},
                {&Globals::log, "log"}});
    globals().parameter_type = getattr(getattr(globals().torch, "nn"), "Parameter");
    globals().softmax = getattr(globals().F, "softmax");

    ClassSpec cls;
    cls.name = "LLMExtractor";
    cls.doc = kExtractorDoc;
    // The module's dict still holds the base class, put there by the import above, so it stays
    // alive after this temporary reference is gone.
    cls.base = module_global("SignatureExtractorBase").get();
    cls.members = {
        {"__init__", make_function(m, init_spec())},
        {"_select_tracked_modules", staticmethod(make_function(m, select_tracked_spec()))},
        {"prepare", make_function(m, prepare_spec())},
        {"reset_state", make_function(m, reset_state_spec())},
        {"extract_training", make_function(m, extract_training_spec())},
        {"_s_training", make_function(m, s_training_spec())},
        {"_z_training", make_function(m, z_training_spec())},
        {"_z_from_norms", make_function(m, z_from_norms_spec())},
        {"training_s", make_function(m, training_s_spec())},
        {"training_z", make_function(m, training_z_spec())},
        {"training_z_from_norms", make_function(m, training_z_from_norms_spec())},
        {"tracked_modules", make_function(m, tracked_modules_spec())},
        {"norm_history", make_function(m, norm_history_spec())},
        {"set_norm_history", make_function(m, set_norm_history_spec())},
        {"extract_inference", make_function(m, extract_inference_spec())},
        {"extract_inference_from_output", make_function(m, extract_inference_from_output_spec())},
        {"_s_inference", make_function(m, s_inference_spec())},
        {"_z_inference", make_function(m, z_inference_spec())},
        {"extract_sequences", make_function(m, extract_sequences_spec())},
    };
    add_to_module(m, "LLMExtractor", make_class(m, cls));
    add_to_module(m, "ParameterSketch", make_parameter_sketch_class(m));
    add_fast_paths_function(m);
}

// Ties the full module name to fill_module; PyInit_llm at the end of the file starts it.
ModuleDefinition definition("velmar.core.extractors.llm", kModuleDoc, fill_module);

}  // namespace

// The spec functions have external linkage, and fill_module uses them above their definitions, so
// their declarations must be visible before it.
FunctionSpec init_spec() {
    return describe("__init__", "LLMExtractor.__init__", params_of<kInitParams>(), nullptr, init_impl);
}

FunctionSpec select_tracked_spec() {
    FunctionSpec s = describe("_select_tracked_modules", "LLMExtractor._select_tracked_modules",
                              params_of<kSelectParams>(), "List[str]", select_tracked_impl);
    // Describes the method as seen from Python, where n_target is an upper limit and not a
    // promised count.
    s.doc = "Sample up to n_target named top-level children evenly across depth.";
    return s;
}

FunctionSpec prepare_spec() {
    return describe("prepare", "LLMExtractor.prepare", params_of<kPrepareParams>(), "None", prepare_impl, kPrepareDoc);
}

FunctionSpec reset_state_spec() {
    return describe("reset_state", "LLMExtractor.reset_state", params_of<kSelfOnlyParams>(), "None", reset_state_impl,
                    kResetStateDoc);
}

}  // namespace velmar::llm

// Python finds this entry point by name: it must be PyInit_ followed by the last part of the
// module's dotted name.
PyMODINIT_FUNC PyInit_llm(void) { return velmar::llm::definition.init(); }
