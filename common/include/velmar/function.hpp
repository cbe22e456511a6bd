// A function object with Python's own calling convention.
//
// Parameters are positional-or-keyword, bound by name with defaults, and the
// interpreter's usual TypeErrors for missing, extra or duplicate arguments.
// The object carries `__name__`, `__qualname__`, `__module__`, `__doc__`,
// `__defaults__`, `__annotations__` (strings, never evaluated),
// `__globals__` (its module's namespace, so typing.get_type_hints resolves
// the strings), `__signature__` (built on first use, for inspect and help())
// and a `__dict__`. It binds as a method when stored on a class and works
// under staticmethod.
#pragma once

#include "velmar/module.hpp"
#include "velmar/py.hpp"

#include <vector>

namespace velmar {

// Receives the bound arguments in declaration order (borrowed, never NULL)
// and the function's `data` object (borrowed, may be NULL). Returns a new
// reference or throws.
using Impl = Ref (*)(PyObject* const* args, PyObject* data);

struct Param {
    const char* name;
    const char* annotation = nullptr;  // stored as a string; nullptr: none
    Ref default_value = nullptr;       // nullptr: required
};

struct FunctionSpec {
    const char* name;
    const char* qualname;  // nullptr: same as name
    const char* doc = nullptr;
    std::vector<Param> params;
    const char* return_annotation = nullptr;
    Impl impl = nullptr;
    Ref data = nullptr;  // handed to impl on every call
};

constexpr int kMaxParams = 24;

// A spec in one expression (no data).
inline FunctionSpec describe(const char* name, const char* qualname, std::vector<Param> params,
                             const char* return_annotation, Impl impl, const char* doc = nullptr) {
    FunctionSpec s;
    s.name = name;
    s.qualname = qualname;
    s.doc = doc;
    s.params = std::move(params);
    s.return_annotation = return_annotation;
    s.impl = impl;
    return s;
}

// Creates the function object; `module` is the module it belongs to (its
// name goes to __module__, its namespace to __globals__).
Ref make_function(PyObject* module, const FunctionSpec& spec);

// The type of these objects in the current module (each module has its own).
PyTypeObject* function_type();

}  // namespace velmar
