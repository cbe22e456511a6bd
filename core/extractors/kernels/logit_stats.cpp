// Softmax statistics of logit rows (see logit_rows.h), the portable variant
// and the driver that splits rows over threads and picks the variant the
// CPU runs best.
#include <cmath>
#include <cstdint>
#include <vector>

#include "kernel_support.h"
#include "llm_kernels.h"
#include "logit_rows.h"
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
    static V min(V a, V b) { return a < b ? a : b; }
    static V max(V a, V b) { return a > b ? a : b; }
    static float hmax(V x) { return x; }
    static float hsum(V x) { return x; }
    static V exp_nonpositive(V x) { return detail::exp_nonpositive(x); }
    static V log_positive(V x) { return detail::log_positive(x); }
};

}  // namespace

namespace variants {
void logit_rows_scalar(const RowGrid& grid, std::int64_t begin, std::int64_t end, const RowScratch& s,
                       Partial& out) {
    rows_into<ScalarOps>(grid, begin, end, s, out);
}
}  // namespace variants

LogitStats logit_statistics(const RowGrid& grid, int threads) {
    const std::int64_t rows = grid.n_outer * grid.n_inner;
    const int workers = detail::worker_count(threads, rows, grid.vocab * 8);
    const auto rows_of = variants::logit_rows();
    const std::int64_t blocks = (grid.vocab + kRowBlock - 1) / kRowBlock;
    std::vector<Partial> parts(static_cast<std::size_t>(workers));
    // Row-sized scratch per worker, O(vocab) whatever the number of rows,
    // allocated here so that workers never allocate.
    const std::size_t per_worker = static_cast<std::size_t>(grid.vocab + blocks + kRowBlock);
    std::vector<float> scratch(per_worker * static_cast<std::size_t>(workers));
    detail::split_rows(rows, workers, [&](int w, std::int64_t begin, std::int64_t end) {
        float* mine = scratch.data() + per_worker * static_cast<std::size_t>(w);
        const RowScratch s{mine, mine + grid.vocab, mine + grid.vocab + blocks};
        rows_of(grid, begin, end, s, parts[static_cast<std::size_t>(w)]);
    });
    Partial all;
    for (const Partial& p : parts) {
        all.entropy.merge(p.entropy);
        all.margin.merge(p.margin);
        all.max_prob_sum += p.max_prob_sum;
    }
    LogitStats out;
    out.entropy_mean = all.entropy.mean;
    out.entropy_std = all.entropy.pop_std();
    out.margin_mean = all.margin.mean;
    out.margin_std = all.margin.pop_std();
    out.max_prob_mean = all.max_prob_sum / static_cast<double>(rows);
    return out;
}

}  // namespace llm
}  // namespace velmar
