/*
 * Scores one row by running its context through the trunk, then each head, and taking the
 * quadratic form of the resulting residuals. score_row does no shape checks of its own, so
 * shapes_agree must hold for the problem first. Intermediate values live in one caller-owned
 * vector that can be reused between calls.
 */
#include "row_score.hpp"

#include "quad_form.hpp"

#include <algorithm>

namespace velmar::pairwatch::kernels {
namespace {

// torch.relu keeps NaN.
inline float relu(float v) { return v > 0.0f || v != v ? v : 0.0f; }

// out = W in + b; accumulated in 64 bits, then rounded once.
void dense(const Dense& d, const float* in, float* out) {
    // Each output reads the whole input, so in and out must not overlap.
    for (std::int64_t o = 0; o < d.out; o++) {
        const float* w = d.weight + o * d.in;
        double acc = 0.0;
        for (std::int64_t k = 0; k < d.in; k++) acc += (double)w[k] * (double)in[k];
        // The bias is added in float32, after the 64-bit sum has been narrowed.
        float v = (float)acc + d.bias[o];
        out[o] = d.relu ? relu(v) : v;
    }
}

}  // namespace

bool shapes_agree(const RowProblem& p) {
    // The list lengths are compared first because the loops below index them together and
    // trunk.back() needs a non-empty trunk.
    if (p.trunk.empty() || p.heads.size() != p.block_size.size() || p.means.size() != p.block_size.size() ||
        p.scales.size() != p.block_size.size() || p.block_start.size() != p.block_size.size())
        return false;
    for (size_t i = 1; i < p.trunk.size(); i++)
        if (p.trunk[i].in != p.trunk[i - 1].out) return false;
    std::int64_t ctx = p.trunk.back().out;
    std::int64_t next = 0;
    for (size_t k = 0; k < p.heads.size(); k++) {
        // Blocks must follow each other without gap or overlap: sizes 3 and 2 need starts 0 and 3.
        if (p.heads[k].in != ctx || p.heads[k].out != p.block_size[k] || p.block_start[k] != next) return false;
        next += p.block_size[k];
    }
    return true;
}

double score_row(const RowProblem& p, std::vector<float>& work) {
    std::int64_t widest = p.trunk.front().in;
    for (const Dense& d : p.trunk) widest = std::max(widest, d.out);
    std::int64_t dim = 0;
    std::int64_t widest_head = 0;
    for (std::int64_t b : p.block_size) {
        dim += b;
        widest_head = std::max(widest_head, b);
    }
    // Two layer buffers, one head output and the residuals: widths 10, 64, 16 with blocks 3 and 2
    // need 2 * 64 + 3 + 5 = 136 floats. Pointers are taken afterwards because assign may
    // reallocate.
    work.assign((size_t)(2 * widest + widest_head + dim), 0.0f);
    float* a = work.data();
    float* b = a + widest;
    float* mu = b + widest;
    float* r = mu + widest_head;

    for (std::int64_t k = 0; k < p.trunk.front().in; k++) a[k] = p.x[k];
    for (const Dense& d : p.trunk) {
        dense(d, a, b);
        // Swaps pointers only, so the newest output becomes the next layer's input.
        std::swap(a, b);
    }
    // a holds the context; block residuals follow in block order
    std::int64_t pos = 0;
    for (size_t k = 0; k < p.heads.size(); k++) {
        // mu is reused by the next head, so this block's residuals must be finished within the
        // same iteration.
        dense(p.heads[k], a, mu);
        const Strided<float>& mean = p.means[k];
        const Strided<float>& scale = p.scales[k];
        for (std::int64_t j = 0; j < p.block_size[k]; j++) {
            float standardised = (p.z[p.block_start[k] + j] - mean[j]) / scale[j];
            r[pos++] = standardised - mu[j];
        }
    }
    return quadratic_form(r, dim, p.inv_cov, p.cov_row_stride, p.cov_col_stride);
}

}  // namespace velmar::pairwatch::kernels
