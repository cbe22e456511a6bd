// Which fast path ran. A path that is chosen by a run-time check (the state
// fits, the library behaves as expected) can silently stop being chosen after
// an upgrade of the library; numbers alone would not show it, only time. Each
// such choice counts here, and the module's private `_fast_paths()` returns the
// counts so that tests can assert the path that ran.
//
// Counters are objects with static storage, one per path, defined next to
// the choice; each module (shared object) has its own set.
#pragma once

#include "velmar/py.hpp"

#include <atomic>

namespace velmar {

class PathCounter {
public:
    explicit PathCounter(const char* name) noexcept;
    PathCounter(const PathCounter&) = delete;
    PathCounter& operator=(const PathCounter&) = delete;
    // May be called without the GIL.
    void hit() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }

private:
    friend Ref fast_path_counts(bool reset);
    const char* name_;
    std::atomic<long long> count_{0};
    PathCounter* next_;
};

// {name: count} of every counter of this module; `reset` zeroes them after reading.
Ref fast_path_counts(bool reset);

// Adds `_fast_paths(reset=False)` to the module.
void add_fast_paths_function(PyObject* module);

}  // namespace velmar
