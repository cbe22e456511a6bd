// Modules with per-module state.
//
// A module initialises in phases: PyInit_* returns its definition, the
// interpreter creates the module object with room for a ModuleState, and
// the exec slot builds the state there and fills the module. Everything the
// module keeps between calls (the layer's types, interned names, fast-path
// counts and the module's own Globals) lives in that state, so two instances
// of one module (a second import through importlib) share nothing, and the
// collector sees every reference the state holds.
//
// Code reaches the state of "its" module through the current module: each
// call into one of the layer's objects (function, generator, coroutine) makes
// the module that created the object's type current on this thread for the
// duration of the call, and restores the previous one after, so calls that
// nest across modules find their own. This keeps the module's impl functions
// free of a state parameter. Worker threads that run without the GIL have no
// current module and must not ask for one.
#pragma once

#include "velmar/py.hpp"

#include <atomic>
#include <initializer_list>
#include <memory>

namespace velmar {

// What a module keeps of its own (its Globals); owned by the module state.
class ModuleGlobals {
public:
    ModuleGlobals() = default;
    ModuleGlobals(const ModuleGlobals&) = delete;
    ModuleGlobals& operator=(const ModuleGlobals&) = delete;
    virtual ~ModuleGlobals() = default;
    // Visits every object reference held (the module's m_traverse).
    virtual int traverse(visitproc visit, void* arg) = 0;
};

// Py_VISIT over a list of handles.
int visit_refs(std::initializer_list<const Ref*> refs, visitproc visit, void* arg);

struct ModuleState {
    PyObject* module = nullptr;  // borrowed: the module object holding this state
    // The layer's heap types, made for this module.
    PyObject* function_type = nullptr;
    PyObject* generator_type = nullptr;
    PyObject* coroutine_type = nullptr;
    // intern()'s names, current on a thread together with this state.
    InternTable interned;
    // One count per PathCounter of the shared object (fast_paths.hpp).
    std::unique_ptr<std::atomic<long long>[]> path_counts;
    std::unique_ptr<ModuleGlobals> globals;

    ModuleState() = default;
    ModuleState(const ModuleState&) = delete;
    ModuleState& operator=(const ModuleState&) = delete;
    ~ModuleState() = default;

    int traverse(visitproc visit, void* arg);
    // Drops the references that may take part in cycles (types, Globals);
    // the interned names stay until the state is destroyed.
    void clear();
};

// The state of an executed module of the layer; null (no error set) for one
// whose exec did not run.
ModuleState* module_state(PyObject* module) noexcept;

// Builds the state in the memory of a module being executed (its exec
// slot); SystemError when the module has none or was executed already.
ModuleState& construct_state(PyObject* module);

// The current module's state; SystemError when there is none (a thread of
// ours, or a module whose state was cleared).
ModuleState& current_state();
ModuleState* current_state_or_null() noexcept;

// Makes a state current for a scope; nests.
class StateScope {
public:
    explicit StateScope(ModuleState* state) noexcept;
    // The module that created `type` (one of the layer's types).
    explicit StateScope(PyTypeObject* type) noexcept;
    ~StateScope();
    StateScope(const StateScope&) = delete;
    StateScope& operator=(const StateScope&) = delete;

private:
    ModuleState* previous_;
    InternTable* previous_names_;
};

// The current module's Globals, as the module's own type.
template <class G>
G& module_globals() {
    ModuleState& s = current_state();
    if (!s.globals) raise(PyExc_SystemError, "velmar: the module's state is not set up");
    return static_cast<G&>(*s.globals);
}

// Installs the module's Globals into the state of the module being executed.
template <class G>
G& install_globals(PyObject* module) {
    ModuleState* s = module_state(module);
    if (s == nullptr) raise(PyExc_SystemError, "velmar: module state missing");
    s->globals = std::make_unique<G>();
    return static_cast<G&>(*s->globals);
}

// A module's definition: static in the module's source, one per shared
// object. `body` fills a new module (its Globals first, with
// install_globals); it runs with that module current.
class ModuleDefinition {
public:
    ModuleDefinition(const char* name, const char* doc, void (*body)(PyObject* module)) noexcept;
    ModuleDefinition(const ModuleDefinition&) = delete;
    ModuleDefinition& operator=(const ModuleDefinition&) = delete;
    // What PyInit_* returns.
    PyObject* init() noexcept;

private:
    static int exec(PyObject* module);
    PyModuleDef def_;  // first: the exec slot finds the definition from it
    void (*body_)(PyObject* module);
    PyModuleDef_Slot slots_[3];
};

}  // namespace velmar
