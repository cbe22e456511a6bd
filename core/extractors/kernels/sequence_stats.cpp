// Statistics per sequence: the softmax values of chosen logit rows, kept row
// by row, and the statistics of an activation over each sequence's own
// positions. Nothing is taken across sequences, so a sequence's numbers do
// not depend on what else was in its batch.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "numeric.h"
#include "parallel_rows.h"
#include "llm_kernels.h"
#include "kernel_families.h"
#include "logit_variants.h"

namespace velmar {
namespace llm {

// Slices divide the list `rows`, not the grid: begin and end are positions in that list, and
// `rows` and `out` are passed whole, so the variant gets absolute positions.
void softmax_rows(const RowGrid& grid, const std::int64_t* rows, std::int64_t n, SoftmaxRow* out, int threads) {
    if (n <= 0) return;
    const int workers = detail::worker_count(threads, n, grid.vocab * 8);
    const auto each = logit_row_kernels().fns.each;
    const std::int64_t blocks = (grid.vocab + kRowBlock - 1) / kRowBlock;
    const std::size_t uworkers = static_cast<std::size_t>(workers);
    const std::size_t per_worker = static_cast<std::size_t>(grid.vocab + kRowBlock);
    // Allocated before any thread starts, so a failure reaches the caller as an exception; one
    // escaping inside a std::thread would end the process.
    std::vector<float> scratch(per_worker * uworkers);
    std::vector<BlockSums> block_sums(static_cast<std::size_t>(blocks) * uworkers);
    detail::split_rows(n, workers, [&](int w, std::int64_t begin, std::int64_t end) {
        const std::size_t uw = static_cast<std::size_t>(w);
        float* mine = scratch.data() + per_worker * uw;
        const RowScratch s{mine, block_sums.data() + static_cast<std::size_t>(blocks) * uw, mine + grid.vocab};
        each(grid, rows, begin, end, s, out);
    });
}

namespace {

using detail::kBlock;

// One sequence: pass 1 gathers column sums, row norms and near-zero counts
// over its positions, pass 2 the squared deviations from the column means.
void one_sequence(const SequenceBlock& blk, std::int64_t b, const unsigned char* mask, const float* proj, int k,
                  double* col, double* out) {
    const std::int64_t es = detail::element_size(blk.dtype);
    // Strides count elements, so they are scaled to bytes here: sequence 2 with a stride of 1000
    // half floats starts at byte 4000.
    const char* base = static_cast<const char*>(blk.data) + b * blk.seq_stride * es;
    // The mask is packed, one byte per position, whatever strides the data has.
    const unsigned char* used = mask != nullptr ? mask + b * blk.positions : nullptr;
    const std::size_t ucols = static_cast<std::size_t>(blk.cols);
    // The worker reuses this buffer for its next sequence, so the old means must be cleared first.
    std::fill(col, col + ucols, 0.0);
    float buf[kBlock];
    detail::Moments norms;
    std::int64_t near_zero = 0, rows = 0;
    for (std::int64_t t = 0; t < blk.positions; ++t) {
        if (used != nullptr && used[t] == 0) continue;
        const void* row = base + t * blk.pos_stride * es;
        double sq = 0.0;
        for (std::int64_t off = 0; off < blk.cols; off += kBlock) {
            const std::int64_t n = std::min(kBlock, blk.cols - off);
            // For float32 this points into the activation itself and buf stays unused; other types
            // are widened into buf, which is why n may not exceed kBlock.
            const float* f = detail::load_block(row, blk.dtype, off, n, buf);
            double* cs = col + off;
            for (std::int64_t i = 0; i < n; ++i) {
                const double d = f[i];
                cs[i] += d;
                sq += d * d;
                // A NaN fails the comparison, so it is not counted as near zero.
                near_zero += std::fabs(f[i]) < 1e-6f ? 1 : 0;
            }
        }
        norms.add(std::sqrt(sq));
        ++rows;
    }
    const int width = kSequenceActivationStats + k;
    double* o = out + b * width;
    // With no position in use every output, projections included, becomes NaN, and the division by
    // rows below is never reached.
    if (rows == 0) {
        std::fill(o, o + width, std::nan(""));
        return;
    }
    const double inv_rows = 1.0 / static_cast<double>(rows);
    double mean_sq = 0.0;
    for (std::size_t j = 0; j < ucols; ++j) {
        // From here on col holds means instead of sums; the second pass and the projections rely
        // on that.
        col[j] *= inv_rows;
        mean_sq += col[j] * col[j];
    }
    // A second pass over the same positions, since deviations need the finished means; subtracting
    // squared means from a sum of squares would lose digits when the spread is small.
    double spread = 0.0;
    for (std::int64_t t = 0; t < blk.positions; ++t) {
        if (used != nullptr && used[t] == 0) continue;
        const void* row = base + t * blk.pos_stride * es;
        for (std::int64_t off = 0; off < blk.cols; off += kBlock) {
            const std::int64_t n = std::min(kBlock, blk.cols - off);
            const float* f = detail::load_block(row, blk.dtype, off, n, buf);
            const double* mu = col + off;
            for (std::int64_t i = 0; i < n; ++i) {
                const double d = f[i] - mu[i];
                spread += d * d;
            }
        }
    }
    // Worked case: positions (1, 0) and (3, 0) have mean (2, 0), so o[0] = 2 and o[1] = sqrt(2 /
    // 2) = 1. Their norms 1 and 3 give o[2] = 2 and o[3] = 1, and two zeros among four values give
    // o[4] = 0.5.
    o[0] = std::sqrt(mean_sq);
    o[1] = std::sqrt(spread * inv_rows);
    o[2] = norms.mean;
    o[3] = norms.pop_std();
    o[4] = static_cast<double>(near_zero) * inv_rows / static_cast<double>(blk.cols);
    // Dot product of the mean vector with column c of proj, which is stored row by row with k
    // entries per activation column. With k = 0 proj is never read.
    for (int c = 0; c < k; ++c) {
        double acc = 0.0;
        for (std::size_t j = 0; j < ucols; ++j)
            acc += col[j] * static_cast<double>(proj[j * static_cast<std::size_t>(k) + static_cast<std::size_t>(c)]);
        o[kSequenceActivationStats + c] = acc;
    }
}

}  // namespace

void sequence_activation_statistics(const SequenceBlock& blk, const unsigned char* mask, const float* proj, int k,
                                    double* out, int threads) {
    // The factor 2 stands for the two passes over each sequence.
    const int workers = detail::worker_count(threads, blk.n_seq, blk.positions * blk.cols * 2);
    std::vector<double> cols(static_cast<std::size_t>(blk.cols) * static_cast<std::size_t>(workers));
    detail::split_rows(blk.n_seq, workers, [&](int w, std::int64_t begin, std::int64_t end) {
        double* col = cols.data() + static_cast<std::size_t>(blk.cols) * static_cast<std::size_t>(w);
        // Each sequence writes only its own stretch of `out`, found from b, so workers need no
        // lock.
        for (std::int64_t b = begin; b < end; ++b) one_sequence(blk, b, mask, proj, k, col, out);
    });
}

void rademacher_projection(std::uint64_t seed, std::int64_t cols, int k, float* out) {
    // splitmix64: a fixed, portable stream of bits.
    std::uint64_t state = seed;
    // Each of the k columns has `cols` entries of this size, so its length is 1 up to rounding:
    // cols = 4 gives entries of 0.5 or -0.5.
    const float scale = 1.0f / std::sqrt(static_cast<float>(cols));
    const std::int64_t n = cols * k;
    std::uint64_t bits = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        // One 64-bit word supplies the signs of 64 entries, lowest bit first, and i = 0 draws the
        // first word. Entries run in the row-by-row order one_sequence reads, so changing k
        // reassigns the signs.
        if (i % 64 == 0) {
            state += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            bits = z ^ (z >> 31);
        }
        out[i] = (bits >> (i % 64)) & 1u ? scale : -scale;
    }
}

}  // namespace llm
}  // namespace velmar
