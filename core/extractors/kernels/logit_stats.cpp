// Softmax statistics of logit rows in two passes per row and no temporary
// larger than a block: pass 1 finds the top two logits and the normaliser
// (online, rescaling when the running maximum grows), pass 2 sums
// p * log(p + 1e-8) with p = exp(x - max) / normaliser.
#include <algorithm>
#include <cmath>
#include <vector>

#include "kernel_support.h"
#include "llm_kernels.h"

namespace velmar {
namespace llm {

namespace {

using detail::kBlock;
using detail::kInf;
using detail::kLanes;

struct Partial {
    detail::Moments entropy;
    detail::Moments margin;
    double max_prob_sum = 0.0;
};

struct RowResult {
    double entropy;
    double margin;
    double max_prob;
};

// Pass 1 over one block: folds the block into the per-lane top two and
// counts entries that are NaN or +inf.
VELMAR_INLINE void top2_block(const float* f, std::int64_t n, float* t1, float* t2,
                              std::uint32_t* bad) {
    std::int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (int k = 0; k < kLanes; ++k) {
            const float x = f[i + k];
            const float lo = x < t1[k] ? x : t1[k];
            t1[k] = x > t1[k] ? x : t1[k];
            t2[k] = lo > t2[k] ? lo : t2[k];
            bad[k] |= x < kInf ? 0u : 1u;
        }
    }
    for (; i < n; ++i) {
        const float x = f[i];
        const float lo = x < t1[0] ? x : t1[0];
        t1[0] = x > t1[0] ? x : t1[0];
        t2[0] = lo > t2[0] ? lo : t2[0];
        bad[0] |= x < kInf ? 0u : 1u;
    }
}

VELMAR_INLINE RowResult process_row_impl(const void* row, DType dtype, std::int64_t vocab) {
    const double nan = std::nan("");
    float buf[kBlock];
    float tmp[kBlock];

    // Pass 1: per-lane top two, then the online normaliser.
    float t1[kLanes], t2[kLanes];
    std::uint32_t bad[kLanes];
    for (int k = 0; k < kLanes; ++k) {
        t1[k] = -kInf;
        t2[k] = -kInf;
        bad[k] = 0u;
    }
    float m = -kInf;
    double z = 0.0;
    for (std::int64_t off = 0; off < vocab; off += kBlock) {
        const std::int64_t n = std::min(kBlock, vocab - off);
        const float* f = detail::load_block(row, dtype, off, n, buf);
        top2_block(f, n, t1, t2, bad);
        float bm = m;
        for (int k = 0; k < kLanes; ++k) bm = t1[k] > bm ? t1[k] : bm;
        if (!(bm < kInf)) continue;  // NaN / +inf row: the counter decides below
        if (bm > m) {
            z *= std::exp(static_cast<double>(m) - static_cast<double>(bm));
            m = bm;
        }
        if (m == -kInf) continue;  // all -inf so far
        for (std::int64_t i = 0; i < n; ++i) tmp[i] = detail::exp_nonpositive(f[i] - m);
        z += detail::lane_sum(tmp, n);
    }
    std::uint32_t nbad = 0u;
    for (int k = 0; k < kLanes; ++k) nbad |= bad[k];
    if (nbad != 0u || !(m > -kInf)) return {nan, nan, nan};

    // Merge the lanes' top two into the row's top two.
    float a1 = -kInf, a2 = -kInf;
    for (int k = 0; k < kLanes; ++k) {
        const float lo = std::min(a1, t1[k]);
        a1 = std::max(a1, t1[k]);
        a2 = std::max(a2, std::max(lo, t2[k]));
    }

    // Pass 2: entropy, with the probabilities rounded to float as softmax
    // would produce them.
    const float inv_z = static_cast<float>(1.0 / z);
    double plogp = 0.0;
    for (std::int64_t off = 0; off < vocab; off += kBlock) {
        const std::int64_t n = std::min(kBlock, vocab - off);
        const float* f = detail::load_block(row, dtype, off, n, buf);
        for (std::int64_t i = 0; i < n; ++i) {
            const float p = detail::exp_nonpositive(f[i] - m) * inv_z;
            tmp[i] = p * detail::log_positive(p + 1e-8f);
        }
        plogp += detail::lane_sum(tmp, n);
    }

    const double max_prob = 1.0 / z;
    const double margin =
        vocab >= 2 ? (1.0 - std::exp(static_cast<double>(a2) - static_cast<double>(m))) / z : 0.0;
    return {-plogp, margin, max_prob};
}

VELMAR_MULTIVERSIONED(RowResult, process_row, (const void* row, DType dtype, std::int64_t vocab),
                      (row, dtype, vocab))

const char* row_pointer(const RowGrid& g, std::int64_t r) {
    const std::int64_t i = r / g.n_inner;
    const std::int64_t j = r % g.n_inner;
    std::int64_t elem = 0;
    switch (g.dtype) {
        case DType::F32: elem = 4; break;
        case DType::F16:
        case DType::BF16: elem = 2; break;
        case DType::F64: elem = 8; break;
    }
    return static_cast<const char*>(g.base) + (i * g.outer_stride + j * g.inner_stride) * elem;
}

}  // namespace

LogitStats logit_statistics(const RowGrid& grid, int threads) {
    const std::int64_t rows = grid.n_outer * grid.n_inner;
    const int workers = detail::worker_count(threads, rows, grid.vocab * 8);
    std::vector<Partial> parts(static_cast<std::size_t>(workers));
    detail::split_rows(rows, workers, [&](int w, std::int64_t begin, std::int64_t end) {
        Partial& p = parts[static_cast<std::size_t>(w)];
        for (std::int64_t r = begin; r < end; ++r) {
            const RowResult res = process_row(row_pointer(grid, r), grid.dtype, grid.vocab);
            p.entropy.add(res.entropy);
            p.margin.add(res.margin);
            p.max_prob_sum += res.max_prob;
        }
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
