// The row splitter of the kernels: a worker count sized to the work, and
// contiguous slices of rows run over std::thread.
#pragma once

#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace velmar {
namespace llm {
namespace detail {

// Worker count for `items` independent items costing `cost_per_item`
// element operations each: no thread is started for less than ~64k.
inline int worker_count(int threads, std::int64_t items, std::int64_t cost_per_item) {
    constexpr std::int64_t kMinWork = 1 << 16;
    if (threads < 1) threads = 1;
    const std::int64_t total = items * (cost_per_item > 0 ? cost_per_item : 1);
    std::int64_t by_work = total / kMinWork;
    if (by_work < 1) by_work = 1;
    std::int64_t w = threads;
    if (w > items) w = items;
    if (w > by_work) w = by_work;
    return static_cast<int>(w < 1 ? 1 : w);
}

// Runs fn(slice, begin, end) over `workers` contiguous slices of [0, items).
// Slice 0 runs on the calling thread. If a thread cannot be started, its
// slice runs on the calling thread instead, so the work always completes.
template <class Fn>
void split_rows(std::int64_t items, int workers, Fn&& fn) {
    if (workers <= 1) {
        fn(0, 0, items);
        return;
    }
    std::vector<std::thread> pool;
    std::vector<int> missed;
    pool.reserve(static_cast<std::size_t>(workers));
    missed.reserve(static_cast<std::size_t>(workers));
    auto bounds = [&](int w) { return items * w / workers; };
    for (int w = 1; w < workers; ++w) {
        try {
            pool.emplace_back([&fn, w, b = bounds(w), e = bounds(w + 1)] { fn(w, b, e); });
        } catch (const std::exception&) {  // no thread (or no memory for one): run it here
            missed.push_back(w);
        }
    }
    fn(0, bounds(0), bounds(1));
    for (int w : missed) fn(w, bounds(w), bounds(w + 1));
    for (auto& t : pool) t.join();
}

}  // namespace detail
}  // namespace llm
}  // namespace velmar
