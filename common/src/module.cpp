#include "velmar/module.hpp"

#include <new>

namespace velmar {
namespace {

// The module's state memory: the interpreter zero-fills it when it creates
// the module, so `constructed` tells an executed module from one whose exec
// never ran (or failed before building the state).
struct StateSlot {
    bool constructed;
    alignas(ModuleState) unsigned char storage[sizeof(ModuleState)];
};

// Per thread, so threads that run calls into different modules at once (one
// holds the GIL while the other waits in NoGil) do not see each other's.
thread_local ModuleState* t_current = nullptr;

// Leaves a pending error alone: callers run with one set (throw(), finalizers).
StateSlot* slot_of(PyObject* module) noexcept {
    if (module == nullptr || !PyModule_Check(module)) return nullptr;
    return static_cast<StateSlot*>(PyModule_GetState(module));
}

ModuleState* constructed_state(PyObject* module) noexcept {
    StateSlot* slot = slot_of(module);
    if (slot == nullptr || !slot->constructed) return nullptr;
    return std::launder(reinterpret_cast<ModuleState*>(slot->storage));
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* s = constructed_state(module);
    return s ? s->traverse(visit, arg) : 0;
}

int module_clear(PyObject* module) {
    ModuleState* s = constructed_state(module);
    if (s != nullptr) s->clear();
    return 0;
}

void module_free(void* module) {
    StateSlot* slot = slot_of(static_cast<PyObject*>(module));
    if (slot == nullptr || !slot->constructed) return;
    ModuleState* s = std::launder(reinterpret_cast<ModuleState*>(slot->storage));
    s->clear();
    slot->constructed = false;
    s->~ModuleState();
}

// The state of the module that created `type`: the field PyType_GetModule
// reads, without its error (the collector may have cleared it on a type that
// is garbage).
ModuleState* module_of_type(PyTypeObject* type) noexcept {
    PyObject* module = PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)
            ? reinterpret_cast<PyHeapTypeObject*>(type)->ht_module
            : nullptr;
    return constructed_state(module);
}

}  // namespace

int visit_refs(std::initializer_list<const Ref*> refs, visitproc visit, void* arg) {
    for (const Ref* r : refs) Py_VISIT(r->get());
    return 0;
}

int ModuleState::traverse(visitproc visit, void* arg) {
    Py_VISIT(function_type);
    Py_VISIT(generator_type);
    Py_VISIT(coroutine_type);
    if (globals) return globals->traverse(visit, arg);
    return 0;
}

void ModuleState::clear() {
    // Taken out of the state before they are dropped: what their release runs
    // may call back into the module, and must find the state consistent.
    std::unique_ptr<ModuleGlobals> g = std::move(globals);
    PyObject* types[] = {function_type, generator_type, coroutine_type};
    function_type = generator_type = coroutine_type = nullptr;
    g.reset();
    for (PyObject* t : types) Py_XDECREF(t);
}

ModuleState* module_state(PyObject* module) noexcept { return constructed_state(module); }

ModuleState* current_state_or_null() noexcept { return t_current; }

ModuleState& current_state() {
    if (t_current == nullptr) raise(PyExc_SystemError, "velmar: no module is current on this thread");
    return *t_current;
}

StateScope::StateScope(ModuleState* state) noexcept
    : previous_(t_current), previous_names_(use_intern_table(state ? &state->interned : nullptr)) {
    t_current = state;
}

StateScope::StateScope(PyTypeObject* type) noexcept : StateScope(module_of_type(type)) {}

StateScope::~StateScope() {
    t_current = previous_;
    use_intern_table(previous_names_);
}

ModuleDefinition::ModuleDefinition(const char* name, const char* doc, void (*body)(PyObject* module)) noexcept
    : def_{PyModuleDef_HEAD_INIT, name,         doc,        static_cast<Py_ssize_t>(sizeof(StateSlot)), nullptr, slots_,
           module_traverse,       module_clear, module_free},
      body_(body), slots_{{Py_mod_exec, reinterpret_cast<void*>(&ModuleDefinition::exec)},
#if PY_VERSION_HEX >= 0x030C0000
                          {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
                          {0, nullptr}} {
}

PyObject* ModuleDefinition::init() noexcept { return PyModuleDef_Init(&def_); }

ModuleState& construct_state(PyObject* module) {
    StateSlot* slot = slot_of(module);
    if (slot == nullptr) raise(PyExc_SystemError, "velmar: module without its state");
    if (slot->constructed) raise(PyExc_SystemError, "velmar: module executed twice");
    auto* state = new (slot->storage) ModuleState();
    slot->constructed = true;
    state->module = module;
    return *state;
}

}  // namespace velmar
