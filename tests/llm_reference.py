"""The extractor's statistics written out with torch ops, for comparison.

Tolerance: the compiled kernels accumulate in double and evaluate exp/log
with their own float polynomials, so they agree with these float32 torch
formulas to float32 rounding: a relative 2e-5, plus an absolute 2e-6 times
the largest statistic of the vector (a population deviation that is tiny
next to its mean carries the mean's rounding in the float32 formula).
"""

import numpy as np
import torch
import torch.nn.functional as F

RTOL = 2e-5
ATOL_SCALE = 2e-6


def assert_stats_close(got, want):
    got = np.asarray(got, dtype=np.float64)
    want = np.asarray(want, dtype=np.float64)
    finite = np.abs(want[np.isfinite(want)])
    scale = max(1.0, float(finite.max())) if finite.size else 1.0
    np.testing.assert_allclose(got, want, rtol=RTOL, atol=ATOL_SCALE * scale)


def _logit_formula(lf):
    if lf.ndim == 3:
        lf = lf.reshape(-1, lf.shape[-1])
    probs = F.softmax(lf, dim=-1)
    V = probs.shape[-1]
    ent = (-probs * torch.log(probs + 1e-8)).sum(dim=-1)
    top2 = probs.topk(min(2, V), dim=-1).values
    margin = top2[:, 0] - top2[:, 1] if V >= 2 else torch.zeros_like(top2[:, 0])
    return [float(ent.mean()), float(ent.std(unbiased=False)), float(margin.mean()),
            float(margin.std(unbiased=False)), float(probs.max(dim=-1).values.mean())]


def logit_stats(logits):
    return np.array(_logit_formula(logits.detach().float()), dtype=np.float32)


def logit_stats64(logits):
    """The logit statistics with every step after the float32 conversion in
    float64: the formula's values free of float32 rounding. A row holding a
    NaN or +inf, or only -inf, is NaN and makes every statistic NaN, as in
    the float32 formula."""
    return np.array(_logit_formula(logits.detach().float().double()))


def activation_stats(h):
    hf = h.reshape(h.shape[0], -1).float()
    return np.array([float(hf.mean(dim=0).norm(p=2)), float(hf.std(dim=0, unbiased=False).norm(p=2)),
                     float(hf.norm(p=2, dim=1).mean()), float(hf.norm(p=2, dim=1).std(unbiased=False)),
                     float((hf.abs() < 1e-6).float().mean())], dtype=np.float32)


def input_stats(x_t):
    xt = x_t.detach()
    if xt.dtype in (torch.long, torch.int32):
        return np.array([xt.shape[-1] / 512, 0.0], dtype=np.float32)
    xf = xt.float().reshape(xt.shape[0], -1)
    return np.array([float(xf.norm(dim=1).mean()), float(xf.std(dim=1, unbiased=False).mean())],
                    dtype=np.float32)


def z_inference(acts):
    feats = [v for h in acts.values() for v in activation_stats(h)]
    return np.array((feats or [0.0] * 5) + [0.0], dtype=np.float32)


def module_norm(module, exact=False):
    """The L2 norm of a module's weights gathered as float32; `exact` takes
    it in float64 from those float32 values instead of torch's float32 sum."""
    params = list(module.parameters())
    if not params:
        return 0.0
    flat = torch.cat([p.detach().reshape(-1).float() for p in params])
    return float((flat.double() if exact else flat).norm(p=2))

