// Internal: the argument rules of generator/coroutine throw().
#pragma once

#include "velmar/py.hpp"

namespace velmar {

// Sets the Python error that throw(typ[, val[, tb]]) asks for (or the
// TypeError for bad arguments). Always leaves an error set.
void set_thrown_error(PyObject* const* args, Py_ssize_t nargs) noexcept;

}  // namespace velmar
