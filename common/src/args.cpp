/*
 * Checks and converts the arguments Python callers pass to compiled functions. Failures leave as
 * C++ exceptions with a Python error set, and the helpers build on each other: the exact-type and
 * whole-number checks end in raise_arg_type, while the 64-bit conversion goes through to_int_arg.
 */
#include "velmar/args.hpp"

namespace velmar {

const char* type_name(PyObject* value) noexcept { return Py_TYPE(value)->tp_name; }

void raise_arg_type(const char* name, const char* expected, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
                 type_name(value));
    throw PyError();
}

PyObject* require_exact(PyObject* value, PyTypeObject* type, const char* name, bool allow_none) {
    // The exact type is compared, so an instance of a subclass is refused, such as a bool where
    // int is asked for.
    if (Py_TYPE(value) == type || (allow_none && value == Py_None)) return value;
    raise_arg_type(name, type->tp_name, value);
}

bool is_number(PyObject* value) noexcept {
    PyNumberMethods* nb = Py_TYPE(value)->tp_as_number;
    if (nb != nullptr && (nb->nb_index != nullptr || nb->nb_int != nullptr || nb->nb_float != nullptr)) return true;
    return PyComplex_Check(value);
}

Ref to_int_arg(PyObject* value, const char* name) {
    if (PyLong_CheckExact(value)) return Ref::borrow(value);
    // Without this test a string would get through, as PyNumber_Long parses "12" into 12. A float
    // passes and is truncated, 3.7 to 3; a complex passes too and gets PyNumber_Long's own
    // TypeError.
    if (!is_number(value)) raise_arg_type(name, "int", value);
    return Ref::steal(PyNumber_Long(value));
}

long long to_ll_arg(PyObject* value, const char* name) {
    Ref v = to_int_arg(value, name);
    return to_longlong(v.get());
}

long long to_whole_arg(PyObject* value, const char* name) {
    // numpy.bool_ has no __index__; Python's bool has one and is refused here.
    if (PyBool_Check(value) || PyFloat_Check(value) || !PyIndex_Check(value)) raise_arg_type(name, "int", value);
    Ref v = Ref::steal(PyNumber_Index(value));
    return to_longlong(v.get());
}

Ref to_float_arg(PyObject* value, const char* name) {
    if (PyFloat_CheckExact(value)) return Ref::borrow(value);
    return floating(to_double_arg(value, name));
}

double to_double_arg(PyObject* value, const char* /*name*/) {
    // The interpreter's double conversion: "must be real number, not str" for
    // non-numbers, the type's own error for a complex.
    return to_double(value);
}

}  // namespace velmar
