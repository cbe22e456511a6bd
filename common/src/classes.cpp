/*
 * Creates Python classes at run time from a C++ description, by filling a namespace dict and
 * calling the metaclass as a class statement would. The small helpers wrap static methods and
 * publish objects on a module.
 */
#include "velmar/classes.hpp"

namespace velmar {

Ref make_class(PyObject* module, const ClassSpec& spec) {
    PyObject* base = spec.base ? spec.base : reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    Ref bases = make_tuple({base});
    Ref ns = Ref::steal(PyDict_New());
    Ref module_name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    if (PyDict_SetItemString(ns.get(), "__module__", module_name.get()) < 0) throw PyError();
    Ref qualname = str(spec.name);
    if (PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0) throw PyError();
    if (spec.doc != nullptr) {
        Ref doc = str(spec.doc);
        if (PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0) throw PyError();
    }
    // Members go in last, so one named __doc__ or __module__ replaces the value set above.
    for (const auto& member : spec.members)
        if (PyDict_SetItemString(ns.get(), member.first, member.second.get()) < 0) throw PyError();
    Ref name = str(spec.name);
    // Taking the base's own type keeps a custom metaclass, such as ABCMeta, in force for the new
    // class.
    PyObject* metaclass = reinterpret_cast<PyObject*>(Py_TYPE(base));
    return call(metaclass, name, bases, ns);
}

Ref staticmethod(const Ref& fn) { return Ref::steal(PyStaticMethod_New(fn.get())); }

void add_to_module(PyObject* module, const char* name, const Ref& value) {
    if (PyModule_AddObjectRef(module, name, value.get()) < 0) throw PyError();
}

}  // namespace velmar
