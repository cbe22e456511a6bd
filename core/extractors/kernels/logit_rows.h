// Softmax statistics of logit rows, written once against a small set of
// vector operations (`Ops`) and compiled once per instruction set: each
// translation unit that includes this header defines its Ops first. The
// header's functions have internal linkage, so no inline function compiled
// for one instruction set can stand in for another's at link time (its
// types hold no code of their own).
//
// Each logit is read from memory once. Pass A walks the row a block at a
// time: block maximum, running top two, NaN/+inf check, then exp(x - m)
// against the running maximum m, stored in a row buffer and summed into the
// normaliser, which is rescaled whenever m grows. Pass B walks the buffer
// (in cache): p = e * exp(m_block - m) / Z and the sum of p * log(p + 1e-8).
#pragma once

#include "kernel_support.h"
#include "llm_kernels.h"
#include "logit_variants.h"

namespace velmar {
namespace llm {
namespace {

inline const char* row_pointer(const RowGrid& g, std::int64_t r) {
    const std::int64_t i = r / g.n_inner;
    const std::int64_t j = r % g.n_inner;
    return static_cast<const char*>(g.base) + (i * g.outer_stride + j * g.inner_stride) * detail::element_size(g.dtype);
}

// A stream of addresses to fetch while a block computes: one prefetch per
// vector, `step` bytes apart (0: the same harmless address each time).
struct Fetch {
    const char* p;
    std::int64_t step;
};

// The weights a worker sums beside its rows. Its share of the weights is
// cut into one slice per row and each slice into one piece per block of
// the row; piece k is summed after block k's logarithms and fetched while
// the block before it computes, so the weights stream in while the
// arithmetic runs instead of after it.
class WeightFeed {
public:
    WeightFeed(const WeightShare& w, std::int64_t rows, std::int64_t vocab, std::int64_t vector_width)
        : w_(w), rows_(rows), pieces_((vocab + kRowBlock - 1) / kRowBlock),
          vectors_(kRowBlock / vector_width + 1) {}

    // Row k of the worker's rows begins; `row` is a harmless address to
    // fetch when there is nothing to fetch.
    void start_row(std::int64_t k, const void* row) {
        idle_ = static_cast<const char*>(row);
        done_ = 0;
        if (w_.runs == nullptr || rows_ == 0) {
            lo_ = hi_ = 0;
            return;
        }
        lo_ = w_.begin + (w_.end - w_.begin) * k / rows_;
        hi_ = w_.begin + (w_.end - w_.begin) * (k + 1) / rows_;
    }

    // Where to fetch piece k while one block computes (only the part in the
    // piece's first run is fetched ahead).
    Fetch fetch(std::int64_t k) {
        const std::int64_t from = begin_of(k), to = begin_of(k + 1);
        if (k >= pieces_ || from >= to) return {idle_, 0};
        std::size_t r = run_;
        while (r + 1 < w_.n_runs && w_.start[r + 1] <= from) ++r;
        const WeightRun& wr = w_.runs[r];
        const std::int64_t es = detail::element_size(wr.dtype);
        const std::int64_t first = (to < w_.start[r + 1] ? to : w_.start[r + 1]) - from;
        return {static_cast<const char*>(wr.data) + (from - w_.start[r]) * es, (first * es + vectors_ - 1) / vectors_};
    }

    // Sums the pieces before k + 1 not summed yet.
    void sum_through(std::int64_t k) {
        const std::int64_t from = begin_of(done_), to = begin_of(k + 1 < pieces_ ? k + 1 : pieces_);
        done_ = k + 1;
        if (from >= to) return;
        while (run_ + 1 < w_.n_runs && w_.start[run_ + 1] <= from) ++run_;
        for (std::size_t i = run_; i < w_.n_runs && w_.start[i] < to; ++i) {
            const std::int64_t a = (from > w_.start[i] ? from : w_.start[i]) - w_.start[i];
            const std::int64_t b = (to < w_.start[i + 1] ? to : w_.start[i + 1]) - w_.start[i];
            if (a < b) w_.sums[w_.runs[i].module] += run_sum_of_squares(w_.runs[i].data, w_.runs[i].dtype, a, b);
        }
    }

    // The row's pieces not summed yet (a row that stopped early).
    void finish_row() { sum_through(pieces_ - 1); }

private:
    std::int64_t begin_of(std::int64_t k) const {
        return lo_ + (hi_ - lo_) * (k < pieces_ ? k : pieces_) / pieces_;
    }

    const WeightShare& w_;
    std::int64_t rows_, pieces_, vectors_;
    std::int64_t lo_ = 0, hi_ = 0, done_ = 0;
    std::size_t run_ = 0;  // the run that holds the next piece's start
    const char* idle_ = nullptr;
};

template <class Ops>
VELMAR_INLINE RowResult row_statistics(const void* row, DType dtype, std::int64_t vocab, const RowScratch& s,
                                       WeightFeed& feed) {
    using V = typename Ops::V;
    constexpr std::int64_t W = Ops::kWidth;
    const double nan = std::nan("");
    // A row the formula cannot normalise: NaN statistics, except the margin of a
    // one-token vocabulary, which the formula sets to zero without looking.
    const RowResult poisoned{nan, vocab >= 2 ? nan : 0.0, nan};
    const float inf = detail::kInf;
    const std::int64_t es = detail::element_size(dtype);

    V t1 = Ops::set1(-inf), t2 = Ops::set1(-inf);
    float s1 = -inf, s2 = -inf;  // top two of the elements outside full vectors
    bool bad = false;            // a NaN or +inf seen where no exponential shows it
    float m = -inf;
    double z = 0.0;
    std::int64_t b = 0;
    for (std::int64_t off = 0; off < vocab; off += kRowBlock, ++b) {
        const std::int64_t n = vocab - off < kRowBlock ? vocab - off : kRowBlock;
        const float* f = detail::load_block(row, dtype, off, n, s.conv);
        const std::int64_t nv = n - n % W;
        // Max and min keep the non-NaN operand, so NaN never enters the top two.
        for (std::int64_t i = 0; i < nv; i += W) {
            const V x = Ops::load(f + i);
            const V lo = Ops::min(x, t1);
            t1 = Ops::max(x, t1);
            t2 = Ops::max(lo, t2);
        }
        for (std::int64_t i = nv; i < n; ++i) {
            const float x = f[i];
            bad |= !(x < inf);
            const float lo = x < s1 ? x : s1;
            s1 = x > s1 ? x : s1;
            s2 = lo > s2 ? lo : s2;
        }
        const float hm = Ops::hmax(t1);
        const float bm = hm > s1 ? hm : s1;
        if (bm > m) {
            z *= std::exp(static_cast<double>(m) - static_cast<double>(bm));
            m = bm;
        }
        s.block_max[b] = m;
        float* e = s.e + off;
        if (m == -inf) {  // all -inf (or NaN) so far: probabilities of zero
            for (std::int64_t i = 0; i < n; ++i) {
                bad |= f[i] != f[i];
                e[i] = 0.0f;
            }
            continue;
        }
        // A NaN, or +inf (which becomes m), gives a NaN exponential: the
        // normaliser carries it to the check below.
        const V vm = Ops::set1(m);
        V acc = Ops::zero();
        // The next block is fetched from memory while this one computes
        // (prefetches never fault, past the row's end included), and during
        // the first block the first piece of weights.
        const char* next = static_cast<const char*>(row) + (off + kRowBlock) * es;
        Fetch fetch = b == 0 ? feed.fetch(0) : Fetch{next, 0};
        for (std::int64_t i = 0; i < nv; i += W) {
            __builtin_prefetch(next + i * es, 0, 3);
            __builtin_prefetch(fetch.p, 0, 2);
            fetch.p += fetch.step;
            const V x = Ops::exp_nonpositive(Ops::sub(Ops::load(f + i), vm));
            Ops::store(e + i, x);
            acc = Ops::add(acc, x);
        }
        double tail = 0.0;
        for (std::int64_t i = nv; i < n; ++i) {
            e[i] = detail::exp_nonpositive(f[i] - m);
            tail += e[i];
        }
        z += static_cast<double>(Ops::hsum(acc)) + tail;
        if (z != z) return poisoned;  // stop reading a NaN row
    }
    // Every entry -inf is 0/0 in the formula; NaN or +inf poisons the row.
    if (bad || !(m > -inf) || !(m < inf) || z != z) return poisoned;

    // The row's top two from the lanes' top twos.
    float a1 = s1, a2 = s2;
    float l1[Ops::kWidth], l2[Ops::kWidth];
    Ops::store(l1, t1);
    Ops::store(l2, t2);
    for (std::int64_t k = 0; k < W; ++k) {
        const float lo = a1 < l1[k] ? a1 : l1[k];
        a1 = a1 > l1[k] ? a1 : l1[k];
        const float c = lo > l2[k] ? lo : l2[k];
        a2 = a2 > c ? a2 : c;
    }

    // Pass B: the block's sum of e * log(e * scale + 1e-8), times its scale
    // (p = e * scale).
    const double inv_z = 1.0 / z;
    const V eps = Ops::set1(1e-8f);
    double plogp = 0.0;
    b = 0;
    for (std::int64_t off = 0; off < vocab; off += kRowBlock, ++b) {
        const std::int64_t n = vocab - off < kRowBlock ? vocab - off : kRowBlock;
        const std::int64_t nv = n - n % W;
        const float scale = static_cast<float>(std::exp(static_cast<double>(s.block_max[b]) - m) * inv_z);
        const V vs = Ops::set1(scale);
        const float* e = s.e + off;
        V acc = Ops::zero();
        Fetch fetch = feed.fetch(b + 1);
        for (std::int64_t i = 0; i < nv; i += W) {
            __builtin_prefetch(fetch.p, 0, 2);
            fetch.p += fetch.step;
            const V x = Ops::load(e + i);
            acc = Ops::fmadd(x, Ops::log_positive(Ops::fmadd(x, vs, eps)), acc);
        }
        double tail = 0.0;
        for (std::int64_t i = nv; i < n; ++i)
            tail += static_cast<double>(e[i] * detail::log_positive(e[i] * scale + 1e-8f));
        plogp += (static_cast<double>(Ops::hsum(acc)) + tail) * scale;
        feed.sum_through(b);
    }

    const double margin = vocab >= 2 ? (1.0 - std::exp(static_cast<double>(a2) - static_cast<double>(m))) * inv_z : 0.0;
    return {-plogp, margin, inv_z};
}

// Rows [begin, end) of the grid folded into `out`, and with a weight share
// (w.runs non-null) the share's sums of squares (see WeightFeed).
template <class Ops>
VELMAR_INLINE void rows_into(const RowGrid& grid, std::int64_t begin, std::int64_t end, const RowScratch& s,
                             Partial& out, const WeightShare& w) {
    WeightFeed feed(w, end - begin, grid.vocab, Ops::kWidth);
    for (std::int64_t r = begin; r < end; ++r) {
        const void* row = row_pointer(grid, r);
        feed.start_row(r - begin, row);
        const RowResult res = row_statistics<Ops>(row, grid.dtype, grid.vocab, s, feed);
        feed.finish_row();
        out.entropy.add(res.entropy);
        out.margin.add(res.margin);
        out.max_prob_sum += res.max_prob;
    }
}

}  // namespace
}  // namespace llm
}  // namespace velmar
