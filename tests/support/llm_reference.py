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
    return [
        float(ent.mean()),
        float(ent.std(unbiased=False)),
        float(margin.mean()),
        float(margin.std(unbiased=False)),
        float(probs.max(dim=-1).values.mean()),
    ]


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
    return np.array(
        [
            float(hf.mean(dim=0).norm(p=2)),
            float(hf.std(dim=0, unbiased=False).norm(p=2)),
            float(hf.norm(p=2, dim=1).mean()),
            float(hf.norm(p=2, dim=1).std(unbiased=False)),
            float((hf.abs() < 1e-6).float().mean()),
        ],
        dtype=np.float32,
    )


def input_stats(x_t):
    xt = x_t.detach()
    if xt.dtype in (torch.long, torch.int32):
        return np.array([xt.shape[-1] / 512, 0.0], dtype=np.float32)
    xf = xt.float().reshape(xt.shape[0], -1)
    return np.array([float(xf.norm(dim=1).mean()), float(xf.std(dim=1, unbiased=False).mean())], dtype=np.float32)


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


# ---- rows per sequence (extract_sequences), in float64 ----

_MASK64 = (1 << 64) - 1


def rademacher_projection(seed, cols, k):
    """The extractor's +-1/sqrt(cols) projection: splitmix64 bits, 64 entries per draw."""
    out = np.empty(cols * k, dtype=np.float32)
    state, bits = seed & _MASK64, 0
    scale = np.float32(1.0) / np.sqrt(np.float32(cols))
    for i in range(cols * k):
        if i % 64 == 0:
            state = (state + 0x9E3779B97F4A7C15) & _MASK64
            z = state
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK64
            bits = z ^ (z >> 31)
        out[i] = scale if (bits >> (i % 64)) & 1 else -scale
    return out.reshape(cols, k)


def projection_seed(seed, hook, cols):
    h = ((seed * 0x9E3779B97F4A7C15) ^ ((hook + 1) * 0xC2B2AE3D27D4EB4F) ^ (cols * 0x165667B19E3779F9)) & _MASK64
    return h ^ (h >> 29)


def sequence_rows(ids, logits, acts, mask=None, k=8, seed=0):
    """(S, Z) per sequence: every statistic over the sequence's own masked positions, in float64
    from the values widened to float32 (as the kernels read them)."""
    lf = logits.detach().float().double()
    B, L = lf.shape[0], lf.shape[1]
    m = torch.ones(B, L, dtype=torch.bool) if mask is None else torch.as_tensor(mask).bool()
    S, Z = [], []
    for b in range(B):
        pos = m[b].nonzero()[:, 0]
        rows = lf[b, pos]
        p = torch.softmax(rows, -1)
        ent = -(p * torch.log(p + 1e-8)).sum(-1)
        top = p.topk(min(2, p.shape[-1]), -1).values
        margin = top[:, 0] - top[:, 1]
        S.append(
            [
                ent.mean(),
                ent.std(unbiased=False),
                margin.mean(),
                margin.std(unbiased=False),
                top[:, 0].mean(),
                len(pos) / 512.0,
            ]
        )
        logp = torch.log_softmax(lf[b], -1)
        pairs = [t for t in pos.tolist() if t + 1 < L and m[b, t + 1]]
        nll = torch.tensor([-logp[t, ids[b, t + 1]] for t in pairs], dtype=torch.float64)
        z = [float(nll.mean()), float(nll.std(unbiased=False))] if len(pairs) else [0.0, 0.0]
        for h_index, a in enumerate(acts):
            a = a.detach().float().double()
            h = a[b][m[b]] if a.dim() >= 3 and a.shape[1] == L else a[b].reshape(1, -1)
            h = h.reshape(h.shape[0], -1)
            norms = h.norm(dim=1)
            mean = h.mean(0)
            z += [
                float(mean.norm()),
                float(h.std(0, unbiased=False).norm()),
                float(norms.mean()),
                float(norms.std(unbiased=False)),
                float((h.abs() < 1e-6).double().mean()),
            ]
            if k:
                proj = torch.from_numpy(
                    rademacher_projection(projection_seed(seed, h_index, h.shape[1]), h.shape[1], k)
                ).double()
                z += (mean @ proj).tolist()
        Z.append(z)
    return np.array(S, dtype=np.float64), np.array(Z, dtype=np.float64)
