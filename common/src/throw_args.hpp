// Internal: the argument rules of generator/coroutine throw().
#pragma once

#include "velmar/py.hpp"

namespace velmar {

// Sets the Python error that throw(typ[, val[, tb]]) asks for and returns
// true, or sets the TypeError for bad arguments and returns false. Always
// leaves an error set.
bool set_thrown_error(PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace velmar
