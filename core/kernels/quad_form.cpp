/*
 * Scores rows by the quadratic form of their residuals, four at a time and then singly for the
 * remainder. Both loops fill residuals through the same helper, add the terms in the same order
 * and pass the sum through flagged, so a row's score does not depend on which loop handles it.
 * Scratch space comes from the caller and is sized by workspace_size.
 */
#include "quad_form.hpp"

#include <cmath>

namespace velmar::pairwatch::kernels {
namespace {

constexpr int kLanes = 4;  // rows advanced together: independent sums, one order each

// The summed block widths are both the residual length and the side of inv_cov.
std::int64_t dim_of(const BatchProblem& p) noexcept {
    std::int64_t dim = 0;
    for (const BlockRows& b : p.blocks) dim += b.size;
    return dim;
}

// The residual vector of `row` as doubles (exact widening of the float32
// values). True when one of them is not finite.
bool residuals(const BatchProblem& p, std::int64_t row, double* r) noexcept {
    bool bad = false;
    for (const BlockRows& b : p.blocks) {
        for (std::int64_t j = 0; j < b.size; j++) {
            float standardised = (b.z.at(row, j) - b.mean[j * b.mean_stride]) / b.scale[j * b.scale_stride];
            // The subtraction happens in float32 and only its result is widened; widening the
            // operands first would change the rounding.
            const double v = (double)(standardised - b.mu.at(row, j));
            // No early exit: the vector is filled to the end even after a bad value, with the
            // blocks packed one after another.
            bad |= !std::isfinite(v);
            *r++ = v;
        }
    }
    return bad;
}

// The flag is needed beside the NaN test because an infinite residual can also give an infinite
// sum, whose sign depends on the matrix entries.
double flagged(bool unbounded, double total) noexcept { return unbounded || std::isnan(total) ? HUGE_VAL : total; }

}  // namespace

std::size_t workspace_size(const BatchProblem& p) { return (std::size_t)(kLanes * dim_of(p)); }

void score_rows(const BatchProblem& p, double* out, std::int64_t begin, std::int64_t end, double* lanes) noexcept {
    const std::int64_t dim = dim_of(p);
    std::int64_t row = begin;
    // Rows 0 to 10 run as 0-3 and 4-7 here, leaving 8 and 9 to the loop below.
    for (; row + kLanes <= end; row += kLanes) {
        bool unbounded[kLanes];
        for (int t = 0; t < kLanes; t++) unbounded[t] = residuals(p, row + t, lanes + t * dim);
        const double* r0 = lanes;
        const double* r1 = r0 + dim;
        const double* r2 = r1 + dim;
        const double* r3 = r2 + dim;
        double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
        for (std::int64_t i = 0; i < dim; i++) {
            const double* c = p.inv_cov + i * p.cov_row_stride;
            for (std::int64_t j = 0; j < dim; j++) {
                const double cij = c[j * p.cov_col_stride];
                // Keep the bracketing and the i, j order equal to the single-row loop, or scores
                // could differ in their last bits with a row's position in the range.
                a0 += (r0[i] * cij) * r0[j];
                a1 += (r1[i] * cij) * r1[j];
                a2 += (r2[i] * cij) * r2[j];
                a3 += (r3[i] * cij) * r3[j];
            }
        }
        out[row] = flagged(unbounded[0], a0);
        out[row + 1] = flagged(unbounded[1], a1);
        out[row + 2] = flagged(unbounded[2], a2);
        out[row + 3] = flagged(unbounded[3], a3);
    }
    for (; row < end; row++) {
        double* r = lanes;
        const bool unbounded = residuals(p, row, r);
        double total = 0.0;
        for (std::int64_t i = 0; i < dim; i++) {
            const double* c = p.inv_cov + i * p.cov_row_stride;
            for (std::int64_t j = 0; j < dim; j++) total += (r[i] * c[j * p.cov_col_stride]) * r[j];
        }
        out[row] = flagged(unbounded, total);
    }
}

}  // namespace velmar::pairwatch::kernels
