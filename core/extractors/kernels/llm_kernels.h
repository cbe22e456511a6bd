// Numeric kernels of the language-model extractor: plain C++ on raw memory,
// no Python objects, safe to run with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmar {
namespace llm {

// Element types the kernels read. Every value is widened (or, for F64,
// rounded) to float32 first, exactly as tensor.float() would do.
enum class DType { F32, F16, BF16, F64 };

// A set of rows of `vocab` contiguous elements each, addressed by a two-level
// index (outer i, inner j) -> base + i * outer_stride + j * inner_stride.
// Strides are in elements. A 2-D (N, V) tensor is {N, s0, 1, 0}; a 3-D
// (B, L, V) tensor is {B, s0, L, s1}, so neither needs a copy.
struct RowGrid {
    const void* base = nullptr;
    DType dtype = DType::F32;
    std::int64_t vocab = 0;
    std::int64_t n_outer = 0;
    std::int64_t outer_stride = 0;
    std::int64_t n_inner = 1;
    std::int64_t inner_stride = 0;
};

// Statistics of the softmax of each row: entropy (natural log, 1e-8 inside
// the log), top-2 margin and largest probability, reduced over the rows.
// Standard deviations are population deviations.
struct LogitStats {
    double entropy_mean = 0.0;
    double entropy_std = 0.0;
    double margin_mean = 0.0;
    double margin_std = 0.0;
    double max_prob_mean = 0.0;
    // Blocks (of 2048 logits) by the way their entropy was taken: from the
    // first pass's sums alone (flat), by the short form for spread-out
    // distributions, or by one logarithm per element.
    std::int64_t flat_blocks = 0;
    std::int64_t spread_blocks = 0;
    std::int64_t log_blocks = 0;
};

// Rows must be non-empty (vocab >= 1, at least one row). A row holding a NaN
// or +inf, or only -inf, makes every statistic NaN, as the torch formula
// does; a -inf entry (or any entry more than 104 below the row's maximum)
// among finite ones is a probability of zero. Every value is widened to
// float32 first, like tensor.float(), so float64 beyond its range is +-inf.
// Accuracy against the formula in float64: relative 2e-5 plus 2e-6 of the
// largest statistic, over the whole range of each dtype. Each logit is read
// from memory once (a few blocks twice, mostly from cache, when a worker
// guessed a row wrong); runs on up to `threads` threads.
LogitStats logit_statistics(const RowGrid& grid, int threads);

// A contiguous run of weights that belongs to module `module`.
struct WeightRun {
    const void* data;
    DType dtype;
    std::int64_t n;
    std::size_t module;
};

// logit_statistics, and at the same time the sum of squares of every run
// added into sums[run.module] (sums has n_modules entries, zeroed first).
// The logits cost arithmetic and the weights memory traffic: each worker
// takes a share of both, fetching its next slice of weights while it
// computes a row, so the weights are read in the shadow of the logits.
LogitStats logit_statistics_with_weights(const RowGrid& grid, const WeightRun* runs, std::size_t n_runs, double* sums,
                                         std::size_t n_modules, int threads);

// Sum of the squares of elements [begin, end) of a contiguous run.
double run_sum_of_squares(const void* data, DType dtype, std::int64_t begin, std::int64_t end);

// The number of elements when the strided tensor is one contiguous run in
// some order of its dims (a transposed weight is), else 0.
std::int64_t contiguous_elements(const std::int64_t* sizes, const std::int64_t* strides, int ndim);

// Sum of the squares of every element of a strided tensor: element
// (i_0, ..., i_k) at data + sum(i_d * strides[d]) elements. Sizes >= 1,
// strides >= 0 (a stride of 0 repeats an element, as a copy would). Any
// layout is read in place, in the order of its memory.
double strided_sum_of_squares(const void* data, DType dtype, const std::int64_t* sizes, const std::int64_t* strides,
                              int ndim, int threads);

// The same over several tensors at once; those laid out as one contiguous
// run (in any dim order) are summed in a single parallel region.
struct StridedTensor {
    const void* data;
    DType dtype;
    const std::int64_t* sizes;
    const std::int64_t* strides;
    int ndim;
};
double tensors_sum_of_squares(const StridedTensor* tensors, std::size_t count, int threads);

// Statistics of a (rows x cols) block: row r starts at data + r * row_stride
// elements, its cols elements are contiguous.
struct ActivationStats {
    double col_mean_norm = 0.0;   // L2 norm of the column means
    double col_std_norm = 0.0;    // L2 norm of the column population stds
    double row_norm_mean = 0.0;   // mean of the row L2 norms
    double row_norm_std = 0.0;    // population std of the row L2 norms
    double near_zero = 0.0;       // fraction of |x| < 1e-6
};

// rows >= 1 and cols >= 1. Temporaries are O(cols) per thread.
ActivationStats activation_statistics(const void* data, DType dtype, std::int64_t rows, std::int64_t cols,
                                      std::int64_t row_stride, int threads);

// ---- weight sketch ----

// One tensor of a sketched block: element (i_0, ..., i_k) at data +
// sum(i_d * strides[d]) elements, taken in row-major order of the indices,
// so a tensor's sketch does not depend on its memory layout.
struct SketchTensor {
    const void* data;
    DType dtype;
    const std::int64_t* sizes;
    const std::int64_t* strides;
    int ndim;
    std::int64_t numel;    // product of sizes, >= 1
    std::uint32_t block;   // the row of the sketch it adds to
    std::uint32_t index;   // its place among the block's tensors: part of its hash keys
};

// A CountSketch of each block's values, read as doubles: out[b * dim + k]
// (n_blocks * dim entries, overwritten) is the sum over the block's
// elements that hash to bucket k of +-value. Linear in the values, and
// E ||row b||^2 is the block's squared L2 norm. Each element has a sign of
// its own; a tensor of 32 * dim elements or more sends its elements in
// chunks of 8 (every 8th element of a run of 64) to a bucket, a smaller one
// each element on its own (sketch_kernels.h). The hashes depend on (seed,
// block, index, element) alone, and each sum is taken in an order fixed by
// the tensors, so equal values give a bit-identical sketch at any thread
// count. On up to `threads` threads; temporaries of about dim doubles per
// 2^18 elements.
void weight_sketch(const SketchTensor* tensors, std::size_t n_tensors, std::size_t n_blocks, std::int64_t dim,
                   std::uint64_t seed, double* out, int threads);

// ---- per sequence ----

// One logit row's softmax values; log_norm is max + log(sum exp(x - max)),
// so the log probability of entry i is x_i - log_norm. A row the formula
// cannot normalise (NaN, +inf, all -inf) gives NaN values.
struct SoftmaxRow {
    double entropy;
    double margin;
    double max_prob;
    double log_norm;
};

// The values of rows rows[0..n) of the grid (row r is (r / n_inner, r % n_inner)),
// each with the accuracy of logit_statistics; on up to `threads` threads.
void softmax_rows(const RowGrid& grid, const std::int64_t* rows, std::int64_t n, SoftmaxRow* out, int threads);

// An activation seen as sequences of positions: position t of sequence b
// starts at data + b * seq_stride + t * pos_stride elements and holds `cols`
// contiguous elements.
struct SequenceBlock {
    const void* data = nullptr;
    DType dtype = DType::F32;
    std::int64_t n_seq = 0;
    std::int64_t seq_stride = 0;
    std::int64_t positions = 0;
    std::int64_t pos_stride = 0;
    std::int64_t cols = 0;
};

// Values per sequence written by sequence_activation_statistics: the five
// statistics of ActivationStats over the sequence's own positions (rows =
// positions), then k projections of its mean position.
constexpr int kSequenceActivationStats = 5;

// For each sequence b, over its positions t with mask[b * positions + t]
// nonzero (mask null: every position; a sequence needs at least one):
// the five statistics, then the column means times `proj` (cols x k,
// row-major; k may be 0), into out[b * (5 + k) ...]. On up to `threads`
// threads, one sequence at a time each; O(cols) temporaries per thread.
void sequence_activation_statistics(const SequenceBlock& blk, const unsigned char* mask, const float* proj, int k,
                                    double* out, int threads);

// A cols x k matrix of +-1/sqrt(cols), row-major, drawn from `seed` alone
// (the same on every platform): the random projection of a mean position.
void rademacher_projection(std::uint64_t seed, std::int64_t cols, int k, float* out);

}  // namespace llm
}  // namespace velmar
