// Argument rules shared by the three modules.
//
// - declared tuple / str / dict / bool: exactly that type (no subclass),
//   None only where the declaration allows it;
// - declared int: an int passes unchanged, any other number goes through int();
// - declared float: the interpreter's conversion of a real number to a double.
// A rejected value raises TypeError
// "Argument '<name>' has incorrect type (expected <type>, got <type of value>)".
#pragma once

#include "velmar/py.hpp"

namespace velmar {

// The interpreter's own name of a value's type, as its messages print it
// (`list`, `NoneType`, `numpy.float64`, `torch.device`).
const char* type_name(PyObject* value) noexcept;

[[noreturn]] void raise_arg_type(const char* name, const char* expected, PyObject* value);

// Exact type check; returns the value (borrowed).
PyObject* require_exact(PyObject* value, PyTypeObject* type, const char* name, bool allow_none = false);

inline PyObject* require_tuple(PyObject* v, const char* name, bool allow_none = false) {
    return require_exact(v, &PyTuple_Type, name, allow_none);
}
inline PyObject* require_str(PyObject* v, const char* name, bool allow_none = false) {
    return require_exact(v, &PyUnicode_Type, name, allow_none);
}
inline PyObject* require_dict(PyObject* v, const char* name, bool allow_none = false) {
    return require_exact(v, &PyDict_Type, name, allow_none);
}
inline PyObject* require_bool(PyObject* v, const char* name, bool allow_none = false) {
    return require_exact(v, &PyBool_Type, name, allow_none);
}

// CPython's number test: a type with __index__, __int__ or __float__, or a complex.
bool is_number(PyObject* value) noexcept;

// Declared int: an int unchanged, another number through int() (truncating).
Ref to_int_arg(PyObject* value, const char* name);
// Same, as a C integer (OverflowError beyond long long).
long long to_ll_arg(PyObject* value, const char* name);
// A whole number only: an int or an integer type of another library (numpy,
// torch), as a C integer; a float, a bool or a non-number raises the TypeError
// above, so nothing is truncated (OverflowError beyond long long).
long long to_whole_arg(PyObject* value, const char* name);
// Declared float: a new float object (TypeError "must be real number, not X").
Ref to_float_arg(PyObject* value, const char* name);
double to_double_arg(PyObject* value, const char* name);

}  // namespace velmar
