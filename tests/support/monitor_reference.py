"""The monitor's training and scoring written out in plain PyTorch, step by step.

The compiled monitor must give the same numbers bit for bit on the CPU: the
same seeded initial weights, the same batches, the same per-block loss,
clipping and AdamW steps (here with the optimizer's default implementation),
the same early stopping, covariance, inverse and threshold.
"""

import numpy as np
import torch

from velmar.core.pairwatch import _BlockPredictor


def normalize(Z, blocks, means, scales):
    out, start = [], 0
    for k, size in enumerate(blocks):
        out.append(((Z[:, start : start + size] - means[k]) / scales[k]).astype(np.float32))
        start += size
    return out


def residuals(model, S_eng, z_blocks):
    with torch.no_grad():
        _, mus, _ = model(torch.from_numpy(S_eng))
        parts = [(torch.from_numpy(b) - mu).numpy() for b, mu in zip(z_blocks, mus)]
    return np.concatenate(parts, axis=1)


def score_batch(monitor, S, Z):
    """score_batch on the library path, from the monitor's fitted state."""
    S = np.asarray(S, dtype=np.float32)
    Z = np.asarray(Z, dtype=np.float32)
    S_eng = monitor.s_engineer.transform(S)
    z_blocks = normalize(Z, monitor.block_sizes, monitor.z_means, monitor.z_scales)
    r = residuals(monitor._model, S_eng, z_blocks)
    scores = np.einsum("ni,ij,nj->n", r, monitor.inv_cov, r).astype(np.float64)
    # a row with a non-finite value (in S, or in its residuals) is flagged: +inf, which every
    # threshold flags, where the sum would say NaN, which none does
    flagged = ~np.isfinite(r).all(axis=1) | np.isnan(scores)
    S2 = S.reshape(1, -1) if S.ndim == 1 else S
    if len(S2) == len(scores):
        flagged |= ~np.isfinite(S2).all(axis=1)
    scores[flagged] = np.inf
    return scores


def psd_inverse(cov, share=1e-10, floor=1e-12):
    """The plain inverse of a well-conditioned covariance; otherwise the inverse through its
    eigenvalues, each raised to `share` of the largest (at least `floor`)."""
    cov = (cov + cov.T) / 2
    w, V = np.linalg.eigh(cov)
    least = max(w[-1] * share, floor)
    if w[0] >= least:
        inverse = np.linalg.inv(cov)
    else:
        inverse = (V / np.maximum(w, least)) @ V.T
    return (inverse + inverse.T) / 2


def fit(
    S,
    Z,
    *,
    engineer,
    block_sizes,
    hidden=(64, 64),
    context_dim=32,
    epochs=120,
    batch_size=64,
    lr=1e-3,
    weight_decay=1e-4,
    dropout=0.05,
    tau_quantile=0.995,
    random_state=0,
    patience=20,
):
    """Returns dict(model, z_means, z_scales, inv_cov, tau, scores, epochs_run)."""
    from sklearn.covariance import LedoitWolf

    torch.manual_seed(random_state)
    np.random.seed(random_state)
    S = np.asarray(S, dtype=np.float32)
    Z = np.asarray(Z, dtype=np.float32)
    S_eng = engineer.fit_transform(S)
    means, scales, start = [], [], 0
    for size in block_sizes:
        block = Z[:, start : start + size]
        means.append(block.mean(axis=0, dtype=np.float64).astype(np.float32))
        scales.append((block.std(axis=0, dtype=np.float64) + 1e-6).astype(np.float32))
        start += size
    z_blocks = normalize(Z, block_sizes, means, scales)
    model = _BlockPredictor(
        input_dim=S_eng.shape[1], hidden=hidden, block_sizes=block_sizes, context_dim=context_dim, dropout=dropout
    )
    optimizer = torch.optim.AdamW(model.parameters(), lr=lr, weight_decay=weight_decay)
    x = torch.from_numpy(S_eng)
    zs = [torch.from_numpy(b) for b in z_blocks]
    n = x.shape[0]
    best_state, best_loss, stagnant, epochs_run = None, float("inf"), 0, 0
    previous = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        for _ in range(epochs):
            epochs_run += 1
            permutation = torch.randperm(n)
            epoch_loss, batches = 0.0, 0
            for start in range(0, n, batch_size):
                idx = permutation[start : start + batch_size]
                optimizer.zero_grad(set_to_none=True)
                _, mus, log_vars = model(x[idx])
                losses = [((t[idx] - mu) ** 2 * torch.exp(-lv) + lv).mean() for t, mu, lv in zip(zs, mus, log_vars)]
                loss = torch.stack(losses).mean()
                loss.backward()
                torch.nn.utils.clip_grad_norm_(model.parameters(), max_norm=5.0)
                optimizer.step()
                epoch_loss += float(loss.item())
                batches += 1
            mean_loss = epoch_loss / max(1, batches)
            if mean_loss + 1e-5 < best_loss:
                best_loss, stagnant = mean_loss, 0
                best_state = {k: v.detach().cpu().clone() for k, v in model.state_dict().items()}
            else:
                stagnant += 1
                if stagnant >= patience:
                    break
    finally:
        torch.set_num_threads(previous)
    model.load_state_dict(best_state)
    model.eval()
    r = residuals(model, S_eng, z_blocks)
    inv_cov = psd_inverse(np.asarray(LedoitWolf().fit(r).covariance_, dtype=np.float64))

    class Fitted:
        pass

    fitted = Fitted()
    fitted.s_engineer, fitted.block_sizes, fitted.z_means, fitted.z_scales = engineer, block_sizes, means, scales
    fitted._model, fitted.inv_cov = model, inv_cov
    scores = score_batch(fitted, S, Z)
    return dict(
        model=model,
        z_means=means,
        z_scales=scales,
        inv_cov=inv_cov,
        tau=float(np.quantile(scores, tau_quantile)),
        scores=scores,
        epochs_run=epochs_run,
    )


def make_rows(n, s_dim=5, z_dim=6, seed=0, mix_seed=99):
    """Synthetic (S, Z) rows of normal operation: Z follows S non-linearly, plus noise."""
    mix = np.random.default_rng(mix_seed)
    A = mix.normal(size=(s_dim, z_dim)) / np.sqrt(s_dim)
    B = mix.normal(size=(s_dim, z_dim)) / np.sqrt(s_dim)
    rng = np.random.default_rng(seed)
    S = rng.normal(size=(n, s_dim))
    Z = np.tanh(S @ A) + 0.5 * np.sin(S @ B) + 0.1 * rng.normal(size=(n, z_dim))
    return S.astype(np.float32), Z.astype(np.float32)


def careless_empty(kind, only=None):
    """numpy.empty as a careless replacement might answer: fewer rows, a narrower dtype, read-only or
    strided memory, or no array at all; calls for another dtype than `only` are served normally."""
    real = np.empty

    def empty(shape, dtype=float, *args, **kwargs):
        if only is not None and np.dtype(dtype) != only:
            return real(shape, dtype, *args, **kwargs)
        shape = (shape,) if isinstance(shape, int) else tuple(shape)
        if kind == "fewer rows":
            return real((max(shape[0] - 1, 0),) + shape[1:], dtype)
        if kind == "narrower dtype":
            return real(shape, np.float16 if np.dtype(dtype) == np.float32 else np.float32)
        if kind == "read-only":
            array = real(shape, dtype)
            array.flags.writeable = False
            return array
        if kind == "strided":
            return real((2 * shape[0],) + shape[1:], dtype)[::2]
        return bytearray(8 * int(np.prod(shape)))

    return empty


CARELESS_EMPTY = ["fewer rows", "narrower dtype", "read-only", "strided", "bytes"]
