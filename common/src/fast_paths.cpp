/*
 * Counts how often named code paths run and reports the totals to Python as a dict. Counters link
 * themselves into one process-wide list during static initialisation, while the numbers live in an
 * array in each module's state, indexed by the counter. The array is sized from the list, so
 * counters must be registered before it is made.
 */
#include "velmar/fast_paths.hpp"

#include "velmar/args.hpp"
#include "velmar/classes.hpp"
#include "velmar/function.hpp"
#include "layer_types.hpp"

namespace velmar {
namespace {

// The registry of names, constant-initialised, so counters defined in any
// translation unit can register during static initialisation; it is fixed
// before any module of this shared object is created.
PathCounter* g_counters = nullptr;
std::size_t g_counter_count = 0;

enum FastPathsArg { kReset, kFastPathsArgCount };
constexpr ParamRow kFastPathsParams[kFastPathsArgCount] = {{kReset, "reset", "bool", [] { return boolean(false); }}};

Ref fast_paths_impl(PyObject* const* a, PyObject*) {
    require_bool(a[kReset], "reset");
    return fast_path_counts(a[kReset] == Py_True);
}

}  // namespace

// Takes the next free index, 0 for the first counter and 1 for the second, and becomes the new
// list head.
PathCounter::PathCounter(const char* name) noexcept : name_(name), index_(g_counter_count++), next_(g_counters) {
    g_counters = this;
}

std::unique_ptr<std::atomic<long long>[]> make_path_counts() {
    // The trailing parentheses zero the array.
    return std::unique_ptr<std::atomic<long long>[]>(new std::atomic<long long>[g_counter_count]());
}

Ref fast_path_counts(bool reset) {
    std::atomic<long long>* counts = current_state().path_counts.get();
    Ref out = Ref::steal(PyDict_New());
    for (PathCounter* c = g_counters; c != nullptr; c = c->next_) {
        std::atomic<long long>& count = counts[c->index_];
        // The exchange reads and zeroes in one atomic step, so an increment made meanwhile lands
        // in this report or the next.
        const long long n = reset ? count.exchange(0) : count.load();
        if (PyDict_SetItemString(out.get(), c->name_, integer(n).get()) < 0) throw PyError();
    }
    return out;
}

void add_fast_paths_function(PyObject* module) {
    add_to_module(module, "_fast_paths",
                  make_function(module,
                                describe("_fast_paths", nullptr, params_of<kFastPathsParams>(), "Dict[str, int]",
                                         fast_paths_impl,
                                         "How often each fast path and its fallback ran, by name.\n\n"
                                         "For tests: reset=True zeroes the counts after reading them.")));
}

}  // namespace velmar
