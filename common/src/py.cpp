/*
 * Wraps the Python C API for C++ callers: failures become a thrown `PyError` with the Python error
 * left set, and results mostly come back as owning `Ref`s. Attribute and keyword names given as C
 * strings go through `intern`, which uses the table installed for the current thread. These
 * helpers therefore need a module to be current, which `StateScope` arranges through
 * `use_intern_table`.
 */
#include "velmar/py.hpp"

#include <cstdarg>
#include <string>
#include <vector>

namespace velmar {

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PyError();
}

void raisef(PyObject* type, const char* format, ...) {
    va_list va;
    va_start(va, format);
    PyErr_FormatV(type, format, va);
    va_end(va);
    throw PyError();
}

Ref str(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }
Ref str(const std::string& s) { return Ref::steal(PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t)s.size())); }
Ref integer(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }
Ref floating(double v) { return Ref::steal(PyFloat_FromDouble(v)); }

PyObject* try_intern(const char* s) noexcept {
    return guarded([&] { return intern(s); });
}

namespace {
// A pointer to the current module's table, not an owner. Null means no module is current, and
// `intern` then raises SystemError.
thread_local InternTable* t_interned = nullptr;
}  // namespace

InternTable::~InternTable() {
    for (auto& entry : names_) Py_DECREF(entry.second);
}

PyObject* InternTable::find_or_add(const char* s) {
    auto it = names_.find(s);
    if (it != names_.end()) return it->second;
    Ref o = Ref::steal(PyUnicode_InternFromString(s));
    // The `Ref` still owns the string while the entry is inserted, so an exception from the
    // insertion does not leak it. Callers get a borrowed reference.
    names_.emplace(s, o.get());
    return o.release();  // the table's reference
}

// Returns the table it replaces so that nested scopes can put it back.
InternTable* use_intern_table(InternTable* table) noexcept {
    InternTable* previous = t_interned;
    t_interned = table;
    return previous;
}

PyObject* intern(const char* s) {
    // Only touched with the GIL held.
    if (t_interned == nullptr) raise(PyExc_SystemError, "velmar: no module is current on this thread");
    return t_interned->find_or_add(s);
}

// Clears the error indicator and returns the exception as an owned reference, or null if none was
// set. Before 3.12 the error is three separate objects, so it is normalized and its traceback
// attached, letting one object carry everything.
PyObject* take_raised() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Consumes the caller's reference to `exc`; null clears the error. It is the counterpart of
// `take_raised`.
void set_raised(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    if (exc == nullptr) {
        PyErr_Clear();
        return;
    }
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

Ref Ref::attr(const char* name) const { return Ref::steal(PyObject_GetAttr(p_, intern(name))); }
Ref Ref::attr(PyObject* name) const { return Ref::steal(PyObject_GetAttr(p_, name)); }
void Ref::set_attr(const char* name, PyObject* value) const {
    if (PyObject_SetAttr(p_, intern(name), value) < 0) throw PyError();
}
void Ref::set_attr(PyObject* name, PyObject* value) const {
    if (PyObject_SetAttr(p_, name, value) < 0) throw PyError();
}

Ref call_array(PyObject* callable, PyObject* const* args, std::size_t n) {
    return Ref::steal(PyObject_Vectorcall(callable, args, n, nullptr));
}

// Lays the arguments out as vectorcall expects: positional values, then keyword values, with the
// keyword names in a tuple. Two of each give 4 stack entries, a count of 2 and 2 names. The stack
// only borrows, so the caller must keep the values alive.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kwargs) {
    std::vector<PyObject*> stack;
    stack.reserve(args.size() + kwargs.size());
    for (PyObject* a : args) stack.push_back(a);
    Ref names = Ref::steal(PyTuple_New((Py_ssize_t)kwargs.size()));
    Py_ssize_t i = 0;
    for (const Kw& kw : kwargs) {
        PyObject* name = intern(kw.name);
        Py_INCREF(name);
        PyTuple_SET_ITEM(names.get(), i++, name);
        stack.push_back(kw.value);
    }
    return Ref::steal(PyObject_Vectorcall(callable, stack.data(), args.size(), names.get()));
}

Ref import(const char* module) { return Ref::steal(PyImport_ImportModule(module)); }

Ref getattr(PyObject* obj, const char* name) { return Ref::steal(PyObject_GetAttr(obj, intern(name))); }

void setattr(PyObject* obj, const char* name, PyObject* value) {
    if (PyObject_SetAttr(obj, intern(name), value) < 0) throw PyError();
}

Ref make_tuple(std::initializer_list<PyObject*> items) {
    Ref t = Ref::steal(PyTuple_New((Py_ssize_t)items.size()));
    Py_ssize_t i = 0;
    for (PyObject* o : items) {
        Py_INCREF(o);
        PyTuple_SET_ITEM(t.get(), i++, o);
    }
    return t;
}

// Returns 1 with a new reference in `out`, 0 if the attribute does not exist, or -1 with the error
// still set. Only AttributeError counts as missing.
int get_optional_attr(PyObject* obj, PyObject* name, PyObject** out) noexcept {
    *out = PyObject_GetAttr(obj, name);
    if (*out != nullptr) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

double to_double(PyObject* o) {
    double v = PyFloat_AsDouble(o);
    // -1.0 is also a legitimate value, so only the error indicator settles it; no error may be
    // pending on entry.
    if (v == -1.0 && PyErr_Occurred()) throw PyError();
    return v;
}

long long to_longlong(PyObject* o) {
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) throw PyError();
    return v;
}

bool truthy(PyObject* o) {
    int r = PyObject_IsTrue(o);
    if (r < 0) throw PyError();
    return r != 0;
}

// Returns a borrowed reference, or null with no error when the key is missing; a failed lookup
// throws.
PyObject* dict_item(PyObject* dict, const char* key) {
    PyObject* v = PyDict_GetItemWithError(dict, intern(key));
    if (v == nullptr && PyErr_Occurred()) throw PyError();
    return v;
}

// Looks only in the given dict, with no fallback to builtins, and returns its own reference, so
// the value survives a rebinding of the name.
Ref global_name(PyObject* module_dict, const char* name) {
    PyObject* value = dict_item(module_dict, name);
    if (value == nullptr) raisef(PyExc_NameError, "name '%s' is not defined", name);
    return Ref::borrow(value);
}

}  // namespace velmar
