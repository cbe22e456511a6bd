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

#include <cstddef>
#include <iterator>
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

// ---- parameter tables ----
//
// A function declares its parameters once: an enum names the positions of
// the bound argument array (and ends in their count), and a table holds one
// row per position, in that order, from which the signature is built:
//
//     enum FitArg { kFitSelf, kFitS, kFitZ, kFitArgCount };
//     constexpr ParamRow kFitParams[kFitArgCount] = {
//         {kFitSelf, "self"}, {kFitS, "S", "np.ndarray"}, {kFitZ, "Z", "np.ndarray"}};
//     ... describe("fit", ..., params_of<kFitParams>(), ...), and the impl reads a[kFitS].
//
// params_of does not compile unless row i holds position i, so a row moved,
// dropped or added without its enum entry cannot rebind the others.

struct ParamRow {
    int position;                      // the enum entry that names it
    const char* name;
    const char* annotation = nullptr;  // stored as a string; nullptr: none
    Ref (*make_default)() = nullptr;   // nullptr: required
};

template <std::size_t N>
constexpr bool rows_in_position_order(const ParamRow (&rows)[N]) {
    for (std::size_t i = 0; i < N; i++)
        if (rows[i].position != static_cast<int>(i) || rows[i].name == nullptr) return false;
    return true;
}

template <const auto& Rows>
std::vector<Param> params_of() {
    static_assert(rows_in_position_order(Rows), "parameter rows must stand at their positions 0, 1, 2, ...");
    static_assert(std::size(Rows) <= static_cast<std::size_t>(kMaxParams),
                  "too many parameters for a compiled function");
    std::vector<Param> params;
    params.reserve(std::size(Rows));
    for (const ParamRow& row : Rows)
        params.push_back({row.name, row.annotation, row.make_default ? row.make_default() : Ref()});
    return params;
}

// The name in the row at `position`, for the messages that name an argument.
template <const auto& Rows>
constexpr const char* arg_name(int position) {
    return Rows[position].name;
}

// The table of a method that takes nothing but self.
enum SelfOnlyArg { kOnlySelf, kSelfOnlyArgCount };
inline constexpr ParamRow kSelfOnlyParams[kSelfOnlyArgCount] = {{kOnlySelf, "self"}};

// Creates the function object; `module` is the module it belongs to (its
// name goes to __module__, its namespace to __globals__).
Ref make_function(PyObject* module, const FunctionSpec& spec);

// The type of these objects in the current module (each module has its own).
PyTypeObject* function_type();

}  // namespace velmar
