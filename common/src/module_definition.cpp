// The exec slot of every module: builds the module's state, makes the
// layer's types for it, then fills the module.
#include "velmar/module.hpp"

#include "layer_types.hpp"

namespace velmar {
namespace {

// Statics of the shared object are one for all interpreters of the process
// (the exit gate's counts and its closing flag, the post watchdog and its
// audit hook, the fast-path counter table), so a module loads in the main
// interpreter only.
bool in_main_interpreter() noexcept { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

}  // namespace

int ModuleDefinition::exec(PyObject* module) {
    return guarded_status([&] {
        PyModuleDef* def = PyModule_GetDef(module);
        if (def == nullptr) raise(PyExc_SystemError, "velmar: module without its state");
        // The slot refuses isolated sub-interpreters before this runs (3.12
        // and later); this refuses the others.
        if (!in_main_interpreter()) {
            Ref name = Ref::steal(PyModule_GetNameObject(module));
            raisef(PyExc_ImportError, "module %U does not support loading in subinterpreters", name.get());
        }
        auto* self = reinterpret_cast<ModuleDefinition*>(def);
        ModuleState& state = construct_state(module);
        state.path_counts = make_path_counts();
        StateScope scope(&state);
        state.function_type = make_function_type(module);
        state.generator_type = make_generator_type(module);
        state.coroutine_type = make_coroutine_type(module);
        watch_interpreter_exit();
        self->body_(module);
    });
}

}  // namespace velmar
