// The compiled variants of the logit-row kernel (logit_rows.h) and the
// types they share; kernel_families.h chooses among them.
#pragma once

#include <cmath>
#include <cstdint>

#include "numeric.h"
#include "llm_kernels.h"

namespace velmar {
namespace llm {
// Elements per block of pass A: converted values of a block stay in L1.
constexpr std::int64_t kRowBlock = 2048;

struct RowResult {
    double entropy;
    double margin;
    double max_prob;
    std::int64_t flat_blocks = 0;
    std::int64_t spread_blocks = 0;
    std::int64_t log_blocks = 0;
    // log of the softmax normaliser, max + log(sum exp(x - max)): the log
    // probability of entry i is x_i - log_norm. NaN for a poisoned row.
    double log_norm = std::nan("");
};

struct Partial {
    detail::Moments entropy;
    detail::Moments margin;
    double max_prob_sum = 0.0;
    std::int64_t flat_blocks = 0;
    std::int64_t spread_blocks = 0;
    std::int64_t log_blocks = 0;
};

// What pass A learns of each block of a row: the running maximum m the
// block's exponentials are taken against, the block's smallest logit, and
// the sums of e = exp(x - m) and of e * (x - m).
struct BlockSums {
    float max;
    float min;
    double z;
    double ed;
    // Filled once the row's normaliser Z is known: exp(max - m_row) / Z,
    // which takes e to p, and its log.
    double scale;
    double log_scale;

    // The block's sum of p log p, exact from the sums (ed needed).
    double plogp() const { return scale * (ed + log_scale * z); }
};

// Per-thread buffers of one row: its exponentials, its blocks' sums, and
// one block of converted values.
struct RowScratch {
    float* e;
    BlockSums* block;
    float* conv;
};

// One worker's share of the weights: elements [begin, end) of the runs
// laid end to end (run i starts at start[i]; start has n_runs + 1 entries),
// summed per module into `sums`. runs null: no weights.
struct WeightShare {
    const WeightRun* runs = nullptr;
    const std::int64_t* start = nullptr;
    std::size_t n_runs = 0;
    std::int64_t begin = 0;
    std::int64_t end = 0;
    double* sums = nullptr;
};

namespace variants {

using LogitRows = void (*)(const RowGrid&, std::int64_t, std::int64_t, const RowScratch&, Partial&, const WeightShare&);

void logit_rows_scalar(const RowGrid& grid, std::int64_t begin, std::int64_t end, const RowScratch& s, Partial& out,
                       const WeightShare& w);
#if defined(VELMAR_BUILD_AVX2)
void logit_rows_avx2(const RowGrid& grid, std::int64_t begin, std::int64_t end, const RowScratch& s, Partial& out,
                     const WeightShare& w);
#endif

// Rows rows[begin..end) of the grid, each row's values into out[k] (no
// folding): for statistics per sequence.
using EachRow = void (*)(const RowGrid&, const std::int64_t*, std::int64_t, std::int64_t, const RowScratch&,
                         SoftmaxRow*);
void each_row_scalar(const RowGrid& grid, const std::int64_t* rows, std::int64_t begin, std::int64_t end,
                     const RowScratch& s, SoftmaxRow* out);
#if defined(VELMAR_BUILD_AVX2)
void each_row_avx2(const RowGrid& grid, const std::int64_t* rows, std::int64_t begin, std::int64_t end,
                   const RowScratch& s, SoftmaxRow* out);
#endif

}  // namespace variants
}  // namespace llm
}  // namespace velmar
