// Building classes the way Python does: by calling the metaclass of the base
// with a namespace, so a class may derive from `object`, from a Python class
// such as torch.nn.Module, or from an abstract base. Instances are ordinary
// Python objects that keep their state in their __dict__.
#pragma once

#include "velmar/function.hpp"

#include <utility>
#include <vector>

namespace velmar {

struct ClassSpec {
    const char* name;
    const char* doc = nullptr;  // nullptr: the class has no docstring
    PyObject* base = nullptr;   // nullptr: object
    // Namespace entries in definition order (functions, staticmethods, ...).
    std::vector<std::pair<const char*, Ref>> members;
};

// `type(base)(name, (base,), namespace)`; __module__ and __qualname__ are set
// from the module and the class name.
Ref make_class(PyObject* module, const ClassSpec& spec);

// staticmethod(fn)
Ref staticmethod(const Ref& fn);

// module.name = value (a new reference is kept by the module).
void add_to_module(PyObject* module, const char* name, const Ref& value);

}  // namespace velmar
