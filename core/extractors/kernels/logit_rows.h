// Softmax statistics of logit rows, written once against a small set of
// vector operations (`Ops`) and compiled once per instruction set: each
// translation unit that includes this header defines its Ops first. The
// header's functions have internal linkage, so no inline function compiled
// for one instruction set can stand in for another's at link time (its
// types hold no code of their own).
//
// Each logit is read from memory once (a block whose exponentials pass B
// must take again, after a wrong RowForecast, reads it again, mostly from
// cache). Pass A walks the row a block at a time: block maximum and minimum,
// running top two, NaN/+inf check, then exp(x - m) against the running
// maximum m, summed into the block's normaliser (and e * (x - m) beside it)
// and, unless the worker expects the row to need no pass B (RowForecast),
// stored in a row buffer; the row's normaliser is rescaled whenever m grows.
// Most rows of a spread-out distribution end there: the sums give each
// block's entropy (the flat form). Pass B walks the buffer (in cache) for
// the other blocks only: p = e * exp(m_block - m) / Z and the sum of p *
// log(p + 1e-8), in one of two forms (block_plogp). The worker's weights
// stream in (WeightFeed) during whichever pass does the arithmetic.
#pragma once

#include "numeric.h"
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
        : w_(w), rows_(rows), pieces_((vocab + kRowBlock - 1) / kRowBlock), vectors_(kRowBlock / vector_width + 1) {}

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
    std::int64_t begin_of(std::int64_t k) const { return lo_ + (hi_ - lo_) * (k < pieces_ ? k : pieces_) / pieces_; }

    const WeightShare& w_;
    std::int64_t rows_, pieces_, vectors_;
    std::int64_t lo_ = 0, hi_ = 0, done_ = 0;
    std::size_t run_ = 0;  // the run that holds the next piece's start
    const char* idle_ = nullptr;
};

// Sums over a block's vectors: `body(i, acc)` adds vector i's terms into
// N vector accumulators, which are folded into `total` (double) every
// kChunkVectors vectors. A float sum of a whole block (2048 terms) drifts by
// up to 1e-5 relative; a chunk's by well under 1e-6.
constexpr std::int64_t kChunkVectors = 32;

template <class Ops, int N, class Body>
VELMAR_INLINE void chunked_sums(std::int64_t nv, double (&total)[N], Body&& body) {
    constexpr std::int64_t W = Ops::kWidth;
    for (std::int64_t c = 0; c < nv; c += kChunkVectors * W) {
        const std::int64_t end = nv - c < kChunkVectors * W ? nv : c + kChunkVectors * W;
        typename Ops::V acc[N];
        for (int k = 0; k < N; ++k) acc[k] = Ops::zero();
        for (std::int64_t i = c; i < end; i += W) body(i, acc);
        for (int k = 0; k < N; ++k) total[k] += static_cast<double>(Ops::hsum(acc[k]));
    }
}

// log1p(u) / u on [0, 1], relative error 7e-5 (1 at u = 0).
template <class Ops>
VELMAR_INLINE typename Ops::V log1p_over_u(typename Ops::V u) {
    typename Ops::V g = Ops::fmadd(Ops::set1(4.3106067926e-02f), u, Ops::set1(-1.6136266291e-01f));
    g = Ops::fmadd(g, u, Ops::set1(3.0922451615e-01f));
    g = Ops::fmadd(g, u, Ops::set1(-4.9777445197e-01f));
    return Ops::fmadd(g, u, Ops::set1(1.0f));
}

// Pass B of one block: the sum of p * log(p + 1e-8) over its elements.
//
// Every block can take the formula as it stands: p = e * scale, one
// logarithm per element. A block whose probabilities are all at least 1e-8
// (every block of a spread-out distribution, as early in training) takes
// a cheaper form of the same sum: p log(p + eps) = p log p + p log1p(u)
// with u = eps / p in (0, 1], where log p = (x - m) + log(scale) is known
// from pass A and p log1p(u) = eps * log1p(u) / u needs only a reciprocal
// and a short polynomial. The polynomial and the reciprocal err by 1e-4
// relative at most, on a term below eps per element: below 3e-7 in all for
// a vocabulary of 256k.
template <class Ops>
VELMAR_INLINE double block_plogp(const float* e, std::int64_t n, const BlockSums& blk, bool spread, Fetch fetch) {
    using V = typename Ops::V;
    constexpr std::int64_t W = Ops::kWidth;
    constexpr float kEps = 1e-8f;
    const std::int64_t nv = n - n % W;
    const double scale = blk.scale;
    const float fscale = static_cast<float>(scale);
    double sum[1] = {0.0};
    if (spread) {
        const V eps_over_scale = Ops::set1(static_cast<float>(kEps / scale));
        chunked_sums<Ops>(nv, sum, [&](std::int64_t i, V* acc) {
            __builtin_prefetch(fetch.p, 0, 2);
            fetch.p += fetch.step;
            const V u = Ops::mul(Ops::reciprocal(Ops::load(e + i)), eps_over_scale);
            acc[0] = Ops::add(acc[0], log1p_over_u<Ops>(u));
        });
        for (std::int64_t i = nv; i < n; ++i) {
            const float u = kEps / (e[i] * fscale);
            sum[0] += static_cast<double>(std::log1p(u) / u);
        }
        return blk.plogp() + kEps * sum[0];
    }
    const V vs = Ops::set1(fscale), eps = Ops::set1(kEps);
    chunked_sums<Ops>(nv, sum, [&](std::int64_t i, V* acc) {
        __builtin_prefetch(fetch.p, 0, 2);
        fetch.p += fetch.step;
        const V x = Ops::load(e + i);
        acc[0] = Ops::fmadd(x, Ops::log_positive(Ops::fmadd(x, vs, eps)), acc[0]);
    });
    for (std::int64_t i = nv; i < n; ++i)
        sum[0] += static_cast<double>(e[i] * detail::log_positive(e[i] * fscale + kEps));
    return sum[0] * static_cast<double>(fscale);
}

// What a worker expects of its next row, from the row before it.
struct RowForecast {
    // Some block could take a short form (which pass A's maxima and minima
    // tell even without it): pass A also sums e * (x - m).
    bool spread = true;
    // Every block takes the flat form, so no block needs pass B: pass A
    // keeps no exponentials and sums the weights itself. Expected only after
    // two flat rows in a row: rows that alternate between flat and not never
    // make the worker guess wrong, which costs block_exponentials.
    bool flat = false;
    int flat_rows = 0;  // flat rows in a row, up to 2
};

// x - m for the exponential, floored where it flushes to zero (so e * (x - m)
// stays finite); pass A and block_exponentials take it alike.
template <class Ops>
VELMAR_INLINE typename Ops::V shifted(const float* f, typename Ops::V vm) {
    return Ops::max(Ops::set1(detail::kExpFloor), Ops::sub(Ops::load(f), vm));
}
VELMAR_INLINE float shifted_tail(float x, float m) { return x - m < detail::kExpFloor ? detail::kExpFloor : x - m; }

// One block's exponentials again, exactly as pass A took them: for a block
// that needs pass B in a row whose exponentials pass A did not keep.
template <class Ops>
VELMAR_INLINE void block_exponentials(const void* row, DType dtype, std::int64_t off, std::int64_t n, float m,
                                      const RowScratch& s) {
    constexpr std::int64_t W = Ops::kWidth;
    float* e = s.e + off;
    if (m == -detail::kInf) {
        for (std::int64_t i = 0; i < n; ++i) e[i] = 0.0f;
        return;
    }
    const float* f = detail::load_block(row, dtype, off, n, s.conv);
    const std::int64_t nv = n - n % W;
    const typename Ops::V vm = Ops::set1(m);
    for (std::int64_t i = 0; i < nv; i += W) Ops::store(e + i, Ops::exp_floored(shifted<Ops>(f + i, vm)));
    for (std::int64_t i = nv; i < n; ++i) e[i] = detail::exp_nonpositive(shifted_tail(f[i], m));
}

// Softmax statistics of one row; `forecast` says what pass A prepares and
// is updated from what the row turned out to be.
template <class Ops>
VELMAR_INLINE RowResult row_statistics(const void* row, DType dtype, std::int64_t vocab, const RowScratch& s,
                                       WeightFeed& feed, RowForecast& forecast) {
    using V = typename Ops::V;
    constexpr std::int64_t W = Ops::kWidth;
    const double nan = std::nan("");
    // A row the formula cannot normalise: NaN statistics, except the margin of a
    // one-token vocabulary, which the formula sets to zero without looking.
    const RowResult poisoned{nan, vocab >= 2 ? nan : 0.0, nan};
    const float inf = detail::kInf;
    const std::int64_t es = detail::element_size(dtype);
    const bool kept = !forecast.flat;  // pass A stores the exponentials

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
        BlockSums& blk = s.block[b];
        // Max and min keep the non-NaN operand, so NaN never enters the top
        // two (nor the block's minimum).
        V lowest = Ops::set1(inf);
        for (std::int64_t i = 0; i < nv; i += W) {
            const V x = Ops::load(f + i);
            const V lo = Ops::min(x, t1);
            t1 = Ops::max(x, t1);
            t2 = Ops::max(lo, t2);
            lowest = Ops::min(x, lowest);
        }
        blk.min = Ops::hmin(lowest);
        for (std::int64_t i = nv; i < n; ++i) {
            const float x = f[i];
            bad |= !(x < inf);
            const float lo = x < s1 ? x : s1;
            s1 = x > s1 ? x : s1;
            s2 = lo > s2 ? lo : s2;
            blk.min = x < blk.min ? x : blk.min;
        }
        const float hm = Ops::hmax(t1);
        const float bm = hm > s1 ? hm : s1;
        if (bm > m) {
            z *= std::exp(static_cast<double>(m) - static_cast<double>(bm));
            m = bm;
        }
        blk.max = m;
        blk.z = blk.ed = 0.0;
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
        double sums[2] = {0.0, 0.0};  // of e, of e * (x - m)
        // The block after next is fetched from memory while this one
        // computes (prefetches never fault, past the row's end included:
        // there they fetch the next row's start when rows are adjacent), and
        // beside it the weights pass A or pass B sums next.
        const char* next = static_cast<const char*>(row) + (off + 2 * kRowBlock) * es;
        Fetch fetch = forecast.flat ? feed.fetch(b + 1) : b == 0 ? feed.fetch(0) : Fetch{next, 0};
        // Compiled once for each thing pass A may leave out: the sum of
        // e * (x - m), and storing e.
        const auto exponentials = [&](auto with_ed, auto store) {
            chunked_sums<Ops>(nv, sums, [&](std::int64_t i, V* acc) {
                __builtin_prefetch(next + i * es, 0, 3);
                __builtin_prefetch(fetch.p, 0, 2);
                fetch.p += fetch.step;
                const V d = shifted<Ops>(f + i, vm);
                const V x = Ops::exp_floored(d);
                if constexpr (decltype(store)::value) Ops::store(e + i, x);
                acc[0] = Ops::add(acc[0], x);
                if constexpr (decltype(with_ed)::value) acc[1] = Ops::fmadd(x, d, acc[1]);
            });
        };
        if (!kept)
            exponentials(std::true_type{}, std::false_type{});
        else if (forecast.spread)
            exponentials(std::true_type{}, std::true_type{});
        else
            exponentials(std::false_type{}, std::true_type{});
        for (std::int64_t i = nv; i < n; ++i) {
            const float d = shifted_tail(f[i], m);
            e[i] = detail::exp_nonpositive(d);
            sums[0] += static_cast<double>(e[i]);
            sums[1] += static_cast<double>(e[i]) * d;
        }
        blk.z = sums[0];
        blk.ed = sums[1];
        if (!kept) feed.sum_through(b);
        z += blk.z;
        if (z != z) return poisoned;  // stop reading a NaN row
    }
    // Every entry -inf is 0/0 in the formula; NaN or +inf poisons the row.
    if (bad || !(m > -inf) || !(m < inf) || z != z) return poisoned;
    const std::int64_t blocks = b;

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

    // The entropy, a block at a time; each block's scale takes its
    // exponentials to probabilities. With the sums of e * (x - m), the sum of
    // p log p is exact from pass A (BlockSums::plogp).
    // p log(p + eps) = p log p + eps log1p(u) / u, with u = eps / p:
    // - spread (every p of the block in [eps, 1/4)): the second term per
    //   element, by block_plogp's short form;
    // - flat: a spread block whose u are all small enough that the second
    //   term is eps per element, to within eps u / 2: no second pass at all.
    //   A block is flat when that bound, summed as if every block of the row
    //   had the block's largest u, is at most 1e-6 of the row's entropy;
    // - otherwise one logarithm per element (block_plogp's long form).
    const double inv_z = 1.0 / z;
    const double log_z = std::log(z);
    const double log_eps = std::log(1e-8);
    double entropy = 0.0;  // -sum p log p, when pass A summed e * (x - m)
    for (b = 0; b < blocks; ++b) {
        BlockSums& blk = s.block[b];
        blk.log_scale = static_cast<double>(blk.max) - m - log_z;
        blk.scale = std::exp(blk.log_scale);
        if (forecast.spread && blk.scale > 0.0) entropy -= blk.plogp();
    }
    // The largest u of a flat block, as a log.
    const double log_u_flat =
            forecast.spread ? std::log(2e-6 * entropy / (static_cast<double>(vocab) * 1e-8)) : -detail::kInf;
    double plogp = 0.0;
    std::int64_t flat_blocks = 0, spread_blocks = 0;
    bool any_could_spread = false;
    b = 0;
    for (std::int64_t off = 0; off < vocab; off += kRowBlock, ++b) {
        const std::int64_t n = vocab - off < kRowBlock ? vocab - off : kRowBlock;
        const BlockSums& blk = s.block[b];
        const double scale = blk.scale;
        // The block's largest u, from its smallest probability (from its
        // smallest logit), as a log. Its largest probability is at most
        // scale: from 1/4 on, float rounds p + 1e-8 to p, so the formula's
        // term is p log p exactly, which only the long form reproduces.
        const double log_u = log_eps - (static_cast<double>(blk.min) - blk.max + blk.log_scale);
        const bool could_spread = scale < 0.25 && log_u <= 0.0;
        any_could_spread |= could_spread;
        const bool spread = forecast.spread && could_spread;
        if (spread && log_u <= log_u_flat) {
            plogp += blk.plogp() + 1e-8 * static_cast<double>(n);
            ++flat_blocks;
            continue;
        }
        spread_blocks += spread ? 1 : 0;
        if (!kept) block_exponentials<Ops>(row, dtype, off, n, blk.max, s);
        const Fetch fetch = kept ? feed.fetch(b + 1) : Fetch{reinterpret_cast<const char*>(s.e), 0};
        plogp += block_plogp<Ops>(s.e + off, n, blk, spread, fetch);
        if (kept) feed.sum_through(b);
    }
    forecast.spread = any_could_spread;
    forecast.flat_rows = flat_blocks < blocks ? 0 : forecast.flat_rows < 2 ? forecast.flat_rows + 1 : 2;
    forecast.flat = forecast.flat_rows >= 2;

    const double margin = vocab >= 2 ? (1.0 - std::exp(static_cast<double>(a2) - static_cast<double>(m))) * inv_z : 0.0;
    return {-plogp,
            margin,
            inv_z,
            flat_blocks,
            spread_blocks,
            blocks - flat_blocks - spread_blocks,
            static_cast<double>(m) + log_z};
}

// Rows [begin, end) of the grid folded into `out`, and with a weight share
// (w.runs non-null) the share's sums of squares (see WeightFeed).
template <class Ops>
VELMAR_INLINE void rows_into(const RowGrid& grid, std::int64_t begin, std::int64_t end, const RowScratch& s,
                             Partial& out, const WeightShare& w) {
    WeightFeed feed(w, end - begin, grid.vocab, Ops::kWidth);
    RowForecast forecast;
    for (std::int64_t r = begin; r < end; ++r) {
        const void* row = row_pointer(grid, r);
        feed.start_row(r - begin, row);
        const RowResult res = row_statistics<Ops>(row, grid.dtype, grid.vocab, s, feed, forecast);
        feed.finish_row();
        out.entropy.add(res.entropy);
        out.margin.add(res.margin);
        out.max_prob_sum += res.max_prob;
        out.flat_blocks += res.flat_blocks;
        out.spread_blocks += res.spread_blocks;
        out.log_blocks += res.log_blocks;
    }
}

// The chosen rows of the grid one by one, each row's values kept.
template <class Ops>
VELMAR_INLINE void each_row_into(const RowGrid& grid, const std::int64_t* rows, std::int64_t begin, std::int64_t end,
                                 const RowScratch& s, SoftmaxRow* out) {
    const WeightShare none;
    WeightFeed feed(none, end - begin, grid.vocab, Ops::kWidth);
    RowForecast forecast;
    for (std::int64_t k = begin; k < end; ++k) {
        const void* row = row_pointer(grid, rows[k]);
        feed.start_row(k - begin, row);
        const RowResult res = row_statistics<Ops>(row, grid.dtype, grid.vocab, s, feed, forecast);
        out[k] = {res.entropy, res.margin, res.max_prob, res.log_norm};
    }
}

}  // namespace
}  // namespace llm
}  // namespace velmar
