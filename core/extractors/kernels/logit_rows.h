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

// A stream of addresses to fetch while a row computes: one prefetch per
// vector of pass A, `step` bytes apart (0: none).
struct Fetch {
    const char* p;
    std::int64_t step;
};

template <class Ops>
VELMAR_INLINE RowResult row_statistics(const void* row, DType dtype, std::int64_t vocab, const RowScratch& s,
                                       Fetch fetch) {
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
        // (prefetches never fault, past the row's end included).
        const char* next = static_cast<const char*>(row) + (off + kRowBlock) * es;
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

    // Pass B: the probabilities rounded to float, as softmax produces them.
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
        for (std::int64_t i = 0; i < nv; i += W) {
            const V p = Ops::mul(Ops::load(e + i), vs);
            acc = Ops::fmadd(p, Ops::log_positive(Ops::add(p, eps)), acc);
        }
        double tail = 0.0;
        for (std::int64_t i = nv; i < n; ++i) {
            const float p = e[i] * scale;
            tail += static_cast<double>(p * detail::log_positive(p + 1e-8f));
        }
        plogp += static_cast<double>(Ops::hsum(acc)) + tail;
    }

    const double margin = vocab >= 2 ? (1.0 - std::exp(static_cast<double>(a2) - static_cast<double>(m))) * inv_z : 0.0;
    return {-plogp, margin, inv_z};
}

// Rows [begin, end) of the grid folded into `out`. With a weight share
// (w.runs non-null), after each row the next slice of the share is summed
// (its first part was fetched while the row computed).
template <class Ops>
VELMAR_INLINE void rows_into(const RowGrid& grid, std::int64_t begin, std::int64_t end, const RowScratch& s,
                             Partial& out, const WeightShare& w) {
    const std::int64_t rows = end - begin;
    const std::int64_t vectors = grid.vocab / Ops::kWidth + 1;
    std::size_t run = 0;  // the run that holds the next slice's start
    for (std::int64_t r = begin; r < end; ++r) {
        Fetch fetch{nullptr, 0};
        std::int64_t lo = 0, hi = 0;
        if (w.runs != nullptr && rows > 0) {
            const std::int64_t k = r - begin;
            lo = w.begin + (w.end - w.begin) * k / rows;
            hi = w.begin + (w.end - w.begin) * (k + 1) / rows;
            while (run + 1 < w.n_runs && w.start[run + 1] <= lo) ++run;
            if (hi > lo && run < w.n_runs) {
                // Only the part of the slice in its first run is fetched ahead.
                const WeightRun& wr = w.runs[run];
                const std::int64_t es = detail::element_size(wr.dtype);
                const std::int64_t first = (hi < w.start[run + 1] ? hi : w.start[run + 1]) - lo;
                fetch.p = static_cast<const char*>(wr.data) + (lo - w.start[run]) * es;
                fetch.step = (first * es + vectors - 1) / vectors;
            }
        }
        if (fetch.p == nullptr) fetch.p = static_cast<const char*>(row_pointer(grid, r));
        const RowResult res = row_statistics<Ops>(row_pointer(grid, r), grid.dtype, grid.vocab, s, fetch);
        out.entropy.add(res.entropy);
        out.margin.add(res.margin);
        out.max_prob_sum += res.max_prob;
        for (std::size_t i = run; hi > lo && i < w.n_runs && w.start[i] < hi; ++i) {
            const std::int64_t from = (lo > w.start[i] ? lo : w.start[i]) - w.start[i];
            const std::int64_t to = (hi < w.start[i + 1] ? hi : w.start[i + 1]) - w.start[i];
            if (from < to) w.sums[w.runs[i].module] += run_sum_of_squares(w.runs[i].data, w.runs[i].dtype, from, to);
        }
    }
}

}  // namespace
}  // namespace llm
}  // namespace velmar
