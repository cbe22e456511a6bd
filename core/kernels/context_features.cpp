/*
 * Turns each row of S into clipped, standardised features plus two summary values, matching
 * NumPy's results to the bit. One pass over a row writes its features and leaves their squares in
 * the caller's scratch buffer, which pairwise_sum then reduces for the root mean square. The
 * buffer is overwritten row by row, so concurrent calls need separate ones.
 */
#include "context_features.hpp"

#include <cmath>

namespace velmar::pairwatch::kernels {
namespace {

// NumPy's pairwise float32 sum: short runs one by one, up to 128 in eight
// running sums, longer ones halved.
float pairwise_sum(const float* a, std::int64_t n) noexcept {
    if (n < 8) {
        float res = -0.0f;
        for (std::int64_t i = 0; i < n; i++) res += a[i];
        return res;
    }
    if (n <= 128) {
        float r[8];
        for (int k = 0; k < 8; k++) r[k] = a[k];
        std::int64_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (int k = 0; k < 8; k++) r[k] += a[i + k];
        // This bracketing fixes the rounding; adding the eight sums in another order can change
        // the last bits.
        float res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; i++) res += a[i];
        return res;
    }
    std::int64_t half = n / 2;
    // Keeps the left part a multiple of 8: n = 200 gives 100, then 96, leaving 104 on the right.
    half -= half % 8;
    return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

}  // namespace

void context_features(const ContextScaling& c, View2D<float> s, std::int64_t begin, std::int64_t end, float* out,
                      float* squares) noexcept {
    const std::int64_t d = c.cols;
    for (std::int64_t row = begin; row < end; row++, out += d + 2) {
        std::int64_t unfinite = 0;
        for (std::int64_t j = 0; j < d; j++) {
            const float v = s.at(row, j);
            double x = 0.0;
            if (std::isfinite(v)) {
                x = ((double)v - c.mean[j * c.mean_stride]) / c.scale[j * c.scale_stride];
                x = x < c.clip ? x : c.clip;
                x = x > -c.clip ? x : -c.clip;
            } else {
                // x stays 0 here, yet the entry still counts in d: one such entry in four gives a
                // fraction of 1 - 3/4 = 0.25.
                unfinite++;
            }
            const float f = (float)x;
            out[j] = f;
            // Squares the narrowed value, not the 64-bit x, since the root mean square is taken
            // over the float32 features.
            squares[j] = f * f;
        }
        out[d] = std::sqrt(pairwise_sum(squares, d) / (float)d);
        // 1 - (finite share), in 64 bits as NumPy's mean of the mask
        out[d + 1] = unfinite == 0 ? 0.0f : (float)(1.0 - (double)(d - unfinite) / (double)d);
    }
}

}  // namespace velmar::pairwatch::kernels
