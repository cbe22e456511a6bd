/*
 * Builds a heap type from a `LayerType` description by turning its set fields into a slot list and
 * creating the type for the given module. That link to the module is what later lets a
 * `StateScope` find the module's state from an instance's type.
 */
#include "layer_types.hpp"

#include <vector>

namespace velmar {

PyObject* new_layer_type(PyObject* module, const LayerType& t) {
    std::vector<PyType_Slot> slots = {
        {Py_tp_repr, reinterpret_cast<void*>(t.repr)},
        {Py_tp_traverse, reinterpret_cast<void*>(t.traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(t.clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(t.dealloc)},
    };
    if (t.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(t.doc)});
    if (t.members != nullptr) slots.push_back({Py_tp_members, t.members});
    if (t.getset != nullptr) slots.push_back({Py_tp_getset, t.getset});
    if (t.methods != nullptr) slots.push_back({Py_tp_methods, t.methods});
    if (t.iternext != nullptr) {
        slots.push_back({Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)});
        slots.push_back({Py_tp_iternext, reinterpret_cast<void*>(t.iternext)});
    }
    // The type's own slots go after the shared ones, and the zero entry must stay last because it
    // ends the list.
    slots.insert(slots.end(), t.slots.begin(), t.slots.end());
    slots.push_back({0, nullptr});
    const auto flags = static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                                                 Py_TPFLAGS_DISALLOW_INSTANTIATION) |
            t.extra_flags;
    PyType_Spec spec = {t.name, t.basicsize, 0, flags, slots.data()};
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
    // Registration makes isinstance checks against the abstract class succeed without inheriting
    // from it.
    if (t.abc != nullptr) call_method(import("collections.abc").attr(t.abc), "register", type);
    return type.release();
}

}  // namespace velmar
