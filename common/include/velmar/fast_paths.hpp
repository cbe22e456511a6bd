// Which fast path ran. A path that is chosen by a run-time check (the state
// fits, the library behaves as expected) can silently stop being chosen after
// an upgrade of the library; numbers alone would not show it, only time. Each
// such choice counts here, and the module's private `_fast_paths()` returns the
// counts so that tests can assert the path that ran.
//
// Counters are objects with static storage, one per path, defined next to
// the choice: they name the path, and the counts live in the state of the
// module the counting code runs for (each module instance has its own).
#pragma once

#include "velmar/module.hpp"
#include "velmar/py.hpp"

#include <atomic>

namespace velmar {

class PathCounter {
public:
    explicit PathCounter(const char* name) noexcept;
    PathCounter(const PathCounter&) = delete;
    PathCounter& operator=(const PathCounter&) = delete;
    // Counts for the current module; a thread with none (a worker of ours)
    // does not count.
    void hit() noexcept { add(1); }
    void add(long long n) noexcept {
        if (ModuleState* s = current_state_or_null()) s->path_counts[index_].fetch_add(n, std::memory_order_relaxed);
    }

private:
    friend Ref fast_path_counts(bool reset);
    friend std::unique_ptr<std::atomic<long long>[]> make_path_counts();
    const char* name_;
    std::size_t index_;
    PathCounter* next_;
};

// {name: count} of every counter of the current module; `reset` zeroes them after reading.
Ref fast_path_counts(bool reset);

// Adds `_fast_paths(reset=False)` to the module.
void add_fast_paths_function(PyObject* module);

}  // namespace velmar
