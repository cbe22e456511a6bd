/*
 * Implements the callable type `velmar.function`, which wraps a native `impl` so that it behaves
 * like a Python function. `make_function` turns a spec into an instance, and a call enters through
 * `fn_vectorcall`, which binds positional and keyword arguments to one slot per parameter, fills
 * in defaults and hands the slots to `impl`. The remaining slot functions serve introspection,
 * method binding, garbage collection and pickling from the same fields. Binding, defaults and
 * signature all rest on one layout: required parameters come first, and parameter i has its
 * default at `defaults[i - nrequired]`. Types are made per module, and `make_function` needs that
 * module's state to hold its type already.
 */
#include "velmar/function.hpp"

#include "layer_types.hpp"

#include <cstring>

namespace velmar {
namespace {

// Object pointers here are owned references, apart from `weakreflist`, which the weak reference
// machinery manages. A new object field needs an initial value in `make_function`, a release in
// `fn_clear` or `fn_dealloc`, and a visit in `fn_traverse` if it can be part of a cycle.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Impl impl;
    Py_ssize_t nparams;
    // Parameters below this index have no default. With 3 parameters and `nrequired` 1, `defaults`
    // has 2 entries, for parameters 1 and 2.
    Py_ssize_t nrequired;
    PyObject* name;         // str
    PyObject* qualname;     // str
    PyObject* module;       // str or None
    PyObject* doc;          // str or None
    PyObject* param_names;  // tuple of interned str
    PyObject* defaults;     // tuple or None
    PyObject* annotations;  // dict of str -> str
    PyObject* globals;      // dict
    PyObject* dict;         // instance __dict__ (lazy)
    PyObject* signature;    // inspect.Signature, built on first use
    PyObject* data;         // handed to impl, may be NULL
    PyObject* weakreflist;
};

// ---- the interpreter's argument errors, worded as CPython words them ----

void too_many_positional(FunctionObject* f, Py_ssize_t given) {
    // With defaults the message gives a range: 3 parameters of which 1 is required yield "takes
    // from 1 to 3 positional arguments". Without them it gives one number, and only exactly 1 is
    // singular.
    Py_ssize_t defcount = f->nparams - f->nrequired;
    Ref sig;
    bool plural;
    if (defcount > 0) {
        plural = true;
        sig = Ref::steal(PyUnicode_FromFormat("from %zd to %zd", f->nrequired, f->nparams));
    } else {
        plural = f->nparams != 1;
        sig = Ref::steal(PyUnicode_FromFormat("%zd", f->nparams));
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", f->qualname, sig.get(),
                 plural ? "s" : "", given, given == 1 ? "was" : "were");
    throw PyError();
}

// Collects the repr of each parameter whose slot below `upto` is still null, then raises
// TypeError. At least one such slot must exist, since the wording below indexes from the end of
// the list.
void missing_arguments(FunctionObject* f, PyObject* const* slots, Py_ssize_t upto) {
    Ref names = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < upto; i++) {
        if (slots[i] == nullptr) {
            Ref r = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(f->param_names, i)));
            if (PyList_Append(names.get(), r.get()) < 0) throw PyError();
        }
    }
    Py_ssize_t n = PyList_GET_SIZE(names.get());
    Ref text;
    if (n == 1) {
        text = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    } else {
        PyObject* last = PyList_GET_ITEM(names.get(), n - 1);
        PyObject* before = PyList_GET_ITEM(names.get(), n - 2);
        // Two names read "'a' and 'b'", three read "'a', 'b', and 'c'". For three, `tail` becomes
        // "'b', and 'c'" and `head` holds just 'a', which is put in front with a comma.
        Ref tail = Ref::steal(PyUnicode_FromFormat(n == 2 ? "%U and %U" : "%U, and %U", before, last));
        if (n == 2) {
            text = tail;
        } else {
            Ref head = Ref::steal(PyList_GetSlice(names.get(), 0, n - 2));
            Ref sep = str(", ");
            Ref joined = Ref::steal(PyUnicode_Join(sep.get(), head.get()));
            text = Ref::steal(PyUnicode_FromFormat("%U, %U", joined.get(), tail.get()));
        }
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->qualname, n,
                 n == 1 ? "" : "s", text.get());
    throw PyError();
}

// Returns the index of the parameter named `key`, or -1 if there is none. The first pass compares
// pointers, which is enough when both strings are interned; the second compares by value, for a
// key that is an equal but distinct string object. That comparison can raise, so a negative result
// is an error and not a mismatch.
Py_ssize_t find_param(FunctionObject* f, PyObject* key) {
    for (Py_ssize_t i = 0; i < f->nparams; i++)
        if (PyTuple_GET_ITEM(f->param_names, i) == key) return i;
    for (Py_ssize_t i = 0; i < f->nparams; i++) {
        int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(f->param_names, i), key, Py_EQ);
        if (eq < 0) throw PyError();
        if (eq) return i;
    }
    return -1;
}

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    CallGate gate;
    // Makes the module that created this type current for the duration of the call, which `intern`
    // and `current_state` depend on.
    StateScope scope(Py_TYPE(self));
    return guarded([&]() -> Ref {
        auto* f = reinterpret_cast<FunctionObject*>(self);
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        // The slots hold borrowed references: the caller keeps the arguments alive and
        // `f->defaults` keeps the defaults. Null means not bound yet, so the array has to start
        // out zeroed. `make_function` refuses more than `kMaxParams` parameters, which keeps the
        // indexes in bounds.
        PyObject* slots[kMaxParams] = {};
        // Surplus positional arguments are not copied, as there is no slot for them; the count is
        // checked after the keywords.
        Py_ssize_t npos = nargs < f->nparams ? nargs : f->nparams;
        for (Py_ssize_t i = 0; i < npos; i++) slots[i] = args[i];
        if (kwnames != nullptr) {
            Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; k++) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                Py_ssize_t j = find_param(f, key);
                if (j < 0) {
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
                    throw PyError();
                }
                // The slot was filled by a positional argument or an earlier keyword, as in f(1,
                // a=1) where `a` is the first parameter.
                if (slots[j] != nullptr) {
                    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
                    throw PyError();
                }
                // Keyword values follow all the positional ones in `args`, so the offset is
                // `nargs` and not the capped `npos`. With 1 positional argument, the second
                // keyword's value is `args[2]`.
                slots[j] = args[nargs + k];
            }
        }
        // Checked after the keywords, so a call with both an unknown keyword and too many
        // positional arguments reports the keyword.
        if (nargs > f->nparams) too_many_positional(f, nargs);
        for (Py_ssize_t i = 0; i < f->nrequired; i++)
            if (slots[i] == nullptr) missing_arguments(f, slots, f->nrequired);
        // The required slots are known to be full here, so any gap left belongs to a parameter
        // with a default. When there are no defaults `f->defaults` is None, and this loop does not
        // run.
        for (Py_ssize_t i = f->nrequired; i < f->nparams; i++)
            if (slots[i] == nullptr) slots[i] = PyTuple_GET_ITEM(f->defaults, i - f->nrequired);
        return f->impl(slots, f->data);
    });
}

// ---- attributes ----

PyObject* fn_get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Built once and then shared by later reads. Changes made to the `__annotations__` dict
    // afterwards do not reach a signature that is already cached.
    if (f->signature != nullptr) return Py_NewRef(f->signature);
    StateScope scope(Py_TYPE(self));
    return guarded([&]() -> Ref {
        Ref inspect = import("inspect");
        Ref parameter = inspect.attr("Parameter");
        Ref kind = parameter.attr("POSITIONAL_OR_KEYWORD");
        Ref empty = parameter.attr("empty");
        Ref params = Ref::steal(PyList_New(f->nparams));
        for (Py_ssize_t i = 0; i < f->nparams; i++) {
            PyObject* name = PyTuple_GET_ITEM(f->param_names, i);
            // A borrowed reference, null both for a missing key and for a failed lookup; only the
            // error indicator tells them apart. A missing annotation is passed on as
            // `Parameter.empty`.
            PyObject* ann = PyDict_GetItemWithError(f->annotations, name);
            if (ann == nullptr && PyErr_Occurred()) throw PyError();
            PyObject* def = i >= f->nrequired ? PyTuple_GET_ITEM(f->defaults, i - f->nrequired) : empty.get();
            Ref p = call_kw(parameter, {name, kind.get()}, {{"default", def}, {"annotation", ann ? ann : empty.get()}});
            // The list takes over the reference, hence the release.
            PyList_SET_ITEM(params.get(), i, p.release());
        }
        PyObject* ret = PyDict_GetItemWithError(f->annotations, intern("return"));
        if (ret == nullptr && PyErr_Occurred()) throw PyError();
        Ref sig = call_kw(inspect.attr("Signature"), {params.get()}, {{"return_annotation", ret ? ret : empty.get()}});
        f->signature = Py_NewRef(sig.get());
        return sig;
    });
}

// Hands out the function's own dict and not a copy, so a caller's changes stay with the function.
PyObject* fn_get_annotations(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->annotations);
}

// Parameters are all positional-or-keyword, so there are no keyword-only defaults to report.
PyObject* fn_get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// Pickled by reference, as the interpreter's functions are: the qualified
// name, which pickle looks up in __module__ (and checks is this object).
PyObject* fn_reduce(PyObject* self, PyObject*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname); }

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef fn_getset[] = {
    {"__signature__", fn_get_signature, nullptr, nullptr, nullptr},
    {"__annotations__", fn_get_annotations, nullptr, nullptr, nullptr},
    {"__kwdefaults__", fn_get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The last three entries are not meant as attributes: the type machinery reads them to learn where
// the instance dict, the weak reference list and the vectorcall pointer lie. `__doc__` is the one
// writable member, and T_OBJECT reads a null field as None.
PyMemberDef fn_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__defaults__", T_OBJECT, offsetof(FunctionObject, defaults), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(FunctionObject, globals), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakreflist), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A heap type's `__module__` is an entry of its dict, the type's own
// ("velmar"); the instance's is a field, read and written here.
bool is_module_name(PyObject* name) {
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}

PyObject* fn_getattro(PyObject* self, PyObject* name) {
    if (!is_module_name(name)) return PyObject_GenericGetAttr(self, name);
    PyObject* module = reinterpret_cast<FunctionObject*>(self)->module;
    return Py_NewRef(module ? module : Py_None);
}

// Deleting `__module__` arrives as a null `value` and leaves the field null, which `fn_getattro`
// reports as None. The old value is released last because its release may run code that reads the
// field again.
int fn_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (!is_module_name(name)) return PyObject_GenericSetAttr(self, name, value);
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject* old = f->module;
    f->module = Py_XNewRef(value);
    Py_XDECREF(old);
    return 0;
}

// Looked up on a class, `obj` is null or None and the function itself is returned; looked up on an
// instance, it becomes a method bound to that instance.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
    return layer_repr("function", reinterpret_cast<FunctionObject*>(self)->qualname, self);
}

// The name, the qualified name and the parameter names are strings or a tuple of strings, which
// cannot form a cycle, so they are not visited.
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject* const refs[] = {f->module,  f->doc,  f->defaults,  f->annotations,
                              f->globals, f->dict, f->signature, f->data};
    return visit_instance(self, refs, visit, arg);
}

// Breaks cycles but keeps the name fields until dealloc, so `fn_repr` still has a qualified name
// to print for a cleared function.
int fn_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->data);
    return 0;
}

void fn_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Untracking comes first so that the collector cannot traverse a half-cleared object, and weak
    // references are cleared while the fields are still intact.
    PyObject_GC_UnTrack(self);
    if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->param_names);
    free_instance(self);
}

}  // namespace

PyObject* make_function_type(PyObject* module) {
    // No type docstring: it would take the place of the instances' __doc__ in the type's dict.
    LayerType t{"velmar.function", nullptr, sizeof(FunctionObject), fn_repr, fn_traverse, fn_clear, fn_dealloc};
    t.members = fn_members;
    t.getset = fn_getset;
    t.methods = fn_methods;
    // The vectorcall flag lets callers jump straight to the `vectorcall` field, while `tp_call`
    // leads ordinary calls to the same place. The method descriptor flag lets the interpreter call
    // obj.f(x) as f(obj, x) without creating a bound method, which holds only as long as
    // `fn_descr_get` binds in the plain way.
    t.extra_flags = Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.slots = {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
               {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
               {Py_tp_getattro, reinterpret_cast<void*>(fn_getattro)},
               {Py_tp_setattro, reinterpret_cast<void*>(fn_setattro)}};
    Ref type = Ref::steal(new_layer_type(module, t));
    // Some versions leave the offset's member on the type; a function shows no such attribute.
    PyObject* dict = reinterpret_cast<PyTypeObject*>(type.get())->tp_dict;
    if (PyDict_GetItemString(dict, "__vectorcalloffset__") != nullptr) {
        if (PyDict_DelItemString(dict, "__vectorcalloffset__") < 0) throw PyError();
        // The dict was edited directly, so the type's cached lookups must be invalidated.
        PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
    }
    return type.release();
}

// A borrowed reference from the current module's state; raises SystemError when no module is
// current on this thread.
PyTypeObject* function_type() { return reinterpret_cast<PyTypeObject*>(current_state().function_type); }

Ref make_function(PyObject* module, const FunctionSpec& spec) {
    if (spec.params.size() > static_cast<std::size_t>(kMaxParams))
        raise(PyExc_SystemError, "velmar: too many parameters for a compiled function");
    Py_ssize_t nparams = static_cast<Py_ssize_t>(spec.params.size());
    // Counts the leading parameters without a default. For (a, b=1, c=2) it stops at 1; the next
    // loop then rejects a required parameter after that point, since `defaults` has no way to
    // express a gap.
    Py_ssize_t nrequired = 0;
    while (nrequired < nparams && !spec.params[nrequired].default_value) nrequired++;
    for (Py_ssize_t i = nrequired; i < nparams; i++)
        if (!spec.params[i].default_value)
            raise(PyExc_SystemError, "velmar: a parameter without default follows one with a default");

    Ref names = Ref::steal(PyTuple_New(nparams));
    Ref annotations = Ref::steal(PyDict_New());
    for (Py_ssize_t i = 0; i < nparams; i++) {
        PyObject* name = intern(spec.params[i].name);
        // `intern` returns a reference that the table owns, while the tuple takes over the one it
        // is given, so a new one is needed.
        PyTuple_SET_ITEM(names.get(), i, Py_NewRef(name));
        if (spec.params[i].annotation != nullptr) {
            Ref ann = str(spec.params[i].annotation);
            if (PyDict_SetItem(annotations.get(), name, ann.get()) < 0) throw PyError();
        }
    }
    if (spec.return_annotation != nullptr) {
        Ref ann = str(spec.return_annotation);
        if (PyDict_SetItem(annotations.get(), intern("return"), ann.get()) < 0) throw PyError();
    }
    Ref defaults = none();
    if (nrequired < nparams) {
        defaults = Ref::steal(PyTuple_New(nparams - nrequired));
        for (Py_ssize_t i = nrequired; i < nparams; i++)
            PyTuple_SET_ITEM(defaults.get(), i - nrequired, Py_NewRef(spec.params[i].default_value.get()));
    }
    Ref name = str(spec.name);
    Ref qualname = str(spec.qualname ? spec.qualname : spec.name);
    Ref module_name = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    Ref globals = Ref::borrow(PyModule_GetDict(module));
    Ref doc = spec.doc ? str(spec.doc) : none();

    // Taken from `module` itself and not from the current state, so the function gets the type
    // that belongs to its own module.
    ModuleState* state = module_state(module);
    if (state == nullptr || state->function_type == nullptr)
        raise(PyExc_SystemError, "velmar: make_function for a module that is not set up");
    // The memory is not zeroed, so every field must be set before tracking. The steps that can
    // fail with an exception are done above, while the values are still held by Refs that clean up
    // after themselves.
    auto* f = PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(state->function_type));
    if (f == nullptr) throw PyError();
    f->vectorcall = fn_vectorcall;
    f->impl = spec.impl;
    f->nparams = nparams;
    f->nrequired = nrequired;
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = module_name.release();
    f->doc = doc.release();
    f->param_names = names.release();
    f->defaults = defaults.release();
    f->annotations = annotations.release();
    f->globals = globals.release();
    f->dict = nullptr;
    f->signature = nullptr;
    f->data = Ref(spec.data).release();
    f->weakreflist = nullptr;
    // Comes last, because from here on a collection may traverse the fields.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace velmar
