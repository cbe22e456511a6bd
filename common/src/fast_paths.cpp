#include "velmar/fast_paths.hpp"

#include "velmar/args.hpp"
#include "velmar/classes.hpp"
#include "velmar/function.hpp"

namespace velmar {
namespace {

// Constant-initialised, so counters defined in any translation unit of the
// module can register during static initialisation.
PathCounter* g_counters = nullptr;

enum FastPathsArg { kReset, kFastPathsArgCount };
constexpr ParamRow kFastPathsParams[kFastPathsArgCount] = {{kReset, "reset", "bool", [] { return boolean(false); }}};

Ref fast_paths_impl(PyObject* const* a, PyObject*) {
    require_bool(a[kReset], "reset");
    return fast_path_counts(a[kReset] == Py_True);
}

}  // namespace

PathCounter::PathCounter(const char* name) noexcept : name_(name), next_(g_counters) { g_counters = this; }

Ref fast_path_counts(bool reset) {
    Ref out = Ref::steal(PyDict_New());
    for (PathCounter* c = g_counters; c != nullptr; c = c->next_) {
        const long long n = reset ? c->count_.exchange(0) : c->count_.load();
        if (PyDict_SetItemString(out.get(), c->name_, integer(n).get()) < 0) throw PyError();
    }
    return out;
}

void add_fast_paths_function(PyObject* module) {
    add_to_module(module, "_fast_paths",
                  make_function(module, describe("_fast_paths", nullptr, params_of<kFastPathsParams>(),
                                                 "Dict[str, int]", fast_paths_impl,
                                                 "How often each fast path and its fallback ran, by name.\n\n"
                                                 "For tests: reset=True zeroes the counts after reading them.")));
}

}  // namespace velmar
