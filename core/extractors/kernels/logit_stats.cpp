// Softmax statistics of logit rows (see logit_rows.h): the portable variant,
// and the driver that splits rows over threads and runs the family's chosen
// variant.
#include <cmath>
#include <cstdint>
#include <vector>

#include "numeric.h"
#include "parallel_rows.h"
#include "llm_kernels.h"
#include "logit_rows.h"
#include "kernel_families.h"
#include "logit_variants.h"

namespace velmar {
namespace llm {

namespace {

// One float per "vector": the plain C++ variant every CPU runs.
struct ScalarOps {
    using V = float;
    static constexpr std::int64_t kWidth = 1;
    static V set1(float x) { return x; }
    static V zero() { return 0.0f; }
    static V load(const float* p) { return *p; }
    static void store(float* p, V x) { *p = x; }
    static V add(V a, V b) { return a + b; }
    static V sub(V a, V b) { return a - b; }
    static V mul(V a, V b) { return a * b; }
    static V fmadd(V a, V b, V c) { return a * b + c; }
    // A false comparison yields b, so a NaN in either operand returns the second one, as the AVX2
    // min does; max follows the same rule.
    static V min(V a, V b) { return a < b ? a : b; }
    static V max(V a, V b) { return a > b ? a : b; }
    static float hmax(V x) { return x; }
    static float hmin(V x) { return x; }
    static float hsum(V x) { return x; }
    // The clamp to kExpFloor sits inside exp_nonpositive, so arguments below the floor are fine
    // here, while the AVX2 version expects them already floored.
    static V exp_floored(V x) { return detail::exp_nonpositive(x); }
    static V reciprocal(V x) { return 1.0f / x; }
    static V log_positive(V x) { return detail::log_positive(x); }
};

}  // namespace

namespace variants {
void logit_rows_scalar(const RowGrid& grid, std::int64_t begin, std::int64_t end, const RowScratch& s, Partial& out,
                       const WeightShare& w) {
    rows_into<ScalarOps>(grid, begin, end, s, out, w);
}
void each_row_scalar(const RowGrid& grid, const std::int64_t* rows, std::int64_t begin, std::int64_t end,
                     const RowScratch& s, SoftmaxRow* out) {
    each_row_into<ScalarOps>(grid, rows, begin, end, s, out);
}
}  // namespace variants

// Each worker fills its own Partial and its own module sums, and both are merged once every slice
// has finished. `sums` needs n_modules slots and is overwritten, not added to.
LogitStats logit_statistics_with_weights(const RowGrid& grid, const WeightRun* runs, std::size_t n_runs, double* sums,
                                         std::size_t n_modules, int threads) {
    const std::int64_t rows = grid.n_outer * grid.n_inner;
    // Sized by the logits alone, not the weights: 16 rows of vocab 1000 cost 128000 operations,
    // less than two units of 65536, so one worker runs.
    const int workers = detail::worker_count(threads, rows, grid.vocab * 8);
    const auto rows_of = logit_row_kernels().fns.rows;
    // Rounded up so that a short last block gets its own BlockSums: vocab 5000 gives 7047 / 2048 =
    // 3 blocks.
    const std::int64_t blocks = (grid.vocab + kRowBlock - 1) / kRowBlock;
    const std::size_t uworkers = static_cast<std::size_t>(workers);
    std::vector<Partial> parts(uworkers);
    // Everything the workers use is allocated here, so workers never allocate:
    // row-sized scratch, O(vocab) whatever the number of rows, and per-module sums.
    const std::size_t per_worker = static_cast<std::size_t>(grid.vocab + kRowBlock);
    std::vector<float> scratch(per_worker * uworkers);
    std::vector<BlockSums> block_sums(static_cast<std::size_t>(blocks) * uworkers);
    // Prefix sums with a leading 0: runs of 3 and 5 elements give 0, 3, 8. Without runs the lone 0
    // keeps back() valid and total at 0.
    std::vector<std::int64_t> start(n_runs + 1, 0);
    for (std::size_t i = 0; i < n_runs; ++i) start[i + 1] = start[i] + runs[i].n;
    const std::int64_t total = start.back();
    std::vector<double> worker_sums(n_modules * uworkers, 0.0);
    detail::split_rows(rows, workers, [&](int w, std::int64_t begin, std::int64_t end) {
        const std::size_t uw = static_cast<std::size_t>(w);
        // Buffers go by slice index, not by thread, because split_rows may run several slices on
        // the calling thread. The vocab exponentials come first, then one block of converted
        // values.
        float* mine = scratch.data() + per_worker * uw;
        const RowScratch s{mine, block_sums.data() + static_cast<std::size_t>(blocks) * uw, mine + grid.vocab};
        WeightShare share;
        if (n_runs > 0) {
            share.runs = runs;
            share.start = start.data();
            share.n_runs = n_runs;
            // Multiplying before dividing makes neighbouring shares meet exactly and the last one
            // end at total: 10 elements over 4 workers split at 0, 2, 5, 7, 10.
            share.begin = total * w / workers;
            share.end = total * (w + 1) / workers;
            share.sums = worker_sums.data() + n_modules * uw;
        }
        rows_of(grid, begin, end, s, parts[uw], share);
    });
    for (std::size_t m = 0; m < n_modules; ++m) {
        sums[m] = 0.0;
        // Added in slice order, so thread timing cannot change the rounding, though another worker
        // count can.
        for (std::size_t w = 0; w < uworkers; ++w) sums[m] += worker_sums[n_modules * w + m];
    }
    Partial all;
    for (const Partial& p : parts) {
        all.entropy.merge(p.entropy);
        all.margin.merge(p.margin);
        all.max_prob_sum += p.max_prob_sum;
        all.flat_blocks += p.flat_blocks;
        all.spread_blocks += p.spread_blocks;
        all.log_blocks += p.log_blocks;
    }
    LogitStats out;
    out.entropy_mean = all.entropy.mean;
    out.entropy_std = all.entropy.pop_std();
    out.margin_mean = all.margin.mean;
    out.margin_std = all.margin.pop_std();
    out.max_prob_mean = all.max_prob_sum / static_cast<double>(rows);
    out.flat_blocks = all.flat_blocks;
    out.spread_blocks = all.spread_blocks;
    out.log_blocks = all.log_blocks;
    return out;
}

LogitStats logit_statistics(const RowGrid& grid, int threads) {
    // Without runs each worker keeps the default, empty share, and with zero modules the null
    // `sums` is never written.
    return logit_statistics_with_weights(grid, nullptr, 0, nullptr, 0, threads);
}

}  // namespace llm
}  // namespace velmar
