// Internal: the layer's heap types (function, generator, coroutine) and the
// slot code they share.
#pragma once

#include "velmar/module.hpp"

#include <structmember.h>

#include <cstddef>
#include <vector>

namespace velmar {

// Made once per module in its exec slot (module_definition.cpp).
PyObject* make_function_type(PyObject* module);
PyObject* make_generator_type(PyObject* module);
PyObject* make_coroutine_type(PyObject* module);
std::unique_ptr<std::atomic<long long>[]> make_path_counts();

// What one of the layer's types is made from. Every one is collected
// (traverse, clear), cannot be instantiated or subclassed from Python, and
// its attributes are fixed, like the interpreter's own function and
// generator types.
struct LayerType {
    const char* name;  // "velmar.<name>"; static
    const char* doc;  // nullptr: none
    int basicsize;
    reprfunc repr;
    traverseproc traverse;
    inquiry clear;
    destructor dealloc;
    PyMemberDef* members = nullptr;
    PyGetSetDef* getset = nullptr;
    PyMethodDef* methods = nullptr;
    unsigned int extra_flags = 0;
    iternextfunc iternext = nullptr;  // set: an iterator that is its own iter()
    std::vector<PyType_Slot> slots;   // the type's other slots
    const char* abc = nullptr;        // the collections.abc class it registers with
};

// The heap type of `module` described by `t`.
PyObject* new_layer_type(PyObject* module, const LayerType& t);

// A new instance of one of the current module's types (`member` picks it),
// not yet tracked by the collector.
template <class T>
T* new_instance(PyObject* ModuleState::* member) {
    PyObject* type = current_state().*member;
    if (type == nullptr) raise(PyExc_SystemError, "velmar: the module's types are gone");
    T* obj = PyObject_GC_New(T, reinterpret_cast<PyTypeObject*>(type));
    if (obj == nullptr) throw PyError();
    return obj;
}

// The end of every dealloc: frees the memory, then drops the instance's
// reference to its heap type.
inline void free_instance(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// Py_VISIT of the instance's type and of `refs`.
template <std::size_t N>
int visit_instance(PyObject* self, PyObject* const (&refs)[N], visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    for (PyObject* r : refs) Py_VISIT(r);
    return 0;
}

// Read-only __name__ and __qualname__ of a T with `name` and `qualname` fields.
template <class T>
PyMemberDef name_members[] = {
    {"__name__", T_OBJECT, offsetof(T, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(T, qualname), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// "<kind qualname at address>", as the interpreter writes its own objects.
inline PyObject* layer_repr(const char* kind, PyObject* qualname, PyObject* self) noexcept {
    return PyUnicode_FromFormat("<%s %U at %p>", kind, qualname, self);
}

}  // namespace velmar
