"""Why a row scored high: its score split over the columns of Z, and the context columns out of range.

The monitor's score is the quadratic form r' P r of the row's residual r
(the standardised Z minus what the context predicts) with the inverse
residual covariance P; column i's share of it is r_i (P r)_i, and the shares
add up to the score. A column can take a negative share (a residual that the
covariance expects to go with another one); the top ones are named. The
context S is not in the score; a context column far outside the reference
rows (a loss three times its usual spread above the reference's) is named
beside, because it says what the host changed.
"""

from __future__ import annotations

import math
from typing import Any, Dict, List, Optional, Sequence

import numpy as np
import numpy.typing as npt
import torch

from velmar.core.pairwatch import BlockwiseAssociationMonitor

# Columns named per verdict, and the |z| from which a context column counts as out of range.
TOP_COLUMNS = 3
CONTEXT_Z = 3.0


def column_shares(monitor: BlockwiseAssociationMonitor, S: npt.ArrayLike, Z: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Each Z column's share r_i (P r)_i of each row's score (a row's shares sum to its score), one
    forward pass of the monitor's network for all the rows."""
    S = np.atleast_2d(np.asarray(S, dtype=np.float32))
    Z = np.atleast_2d(np.asarray(Z, dtype=np.float32))
    features = np.asarray(monitor.s_engineer.transform(S), dtype=np.float32)
    blocks = monitor._normalize_blocks(Z)
    model = monitor._model
    assert model is not None and monitor.inv_cov is not None
    with torch.no_grad():
        _, mus, _ = model(torch.from_numpy(features).to(monitor._torch_device))
        r = np.concatenate(
            [b.astype(np.float64) - m.detach().cpu().numpy().astype(np.float64) for b, m in zip(blocks, mus)], axis=1
        )
    return r * (r @ np.asarray(monitor.inv_cov, dtype=np.float64).T)


class ContextRange:
    """Mean and spread of each context column over the reference rows."""

    def __init__(self, S: npt.ArrayLike) -> None:
        rows = np.asarray(S, dtype=np.float64)
        self.mean = rows.mean(axis=0)
        self.scale = np.maximum(rows.std(axis=0), 1e-12 + 1e-6 * np.abs(self.mean))

    def z(self, s: npt.ArrayLike) -> npt.NDArray[np.float64]:
        return (np.asarray(s, dtype=np.float64).ravel() - self.mean) / self.scale

    def state(self) -> Dict[str, List[float]]:
        return {"mean": [float(v) for v in self.mean], "scale": [float(v) for v in self.scale]}

    @classmethod
    def restore(cls, state: Dict[str, Any], width: int) -> "ContextRange":
        mean = np.asarray(state.get("mean"), dtype=np.float64)
        scale = np.asarray(state.get("scale"), dtype=np.float64)
        if mean.shape != (width,) or scale.shape != (width,):
            raise ValueError(f"saved watch has a malformed \"context_range\": it must hold {width} means and scales")
        if not (np.isfinite(mean).all() and np.isfinite(scale).all() and (scale > 0).all()):
            raise ValueError("saved watch has a malformed \"context_range\": finite means and positive scales")
        out = cls.__new__(cls)
        out.mean, out.scale = mean, scale
        return out


def explain(
    monitor: BlockwiseAssociationMonitor,
    S: npt.ArrayLike,
    Z: npt.ArrayLike,
    z_names: Sequence[str],
    s_names: Sequence[str],
    context: Optional[ContextRange],
    top: int = TOP_COLUMNS,
) -> List[Dict[str, Any]]:
    """The ``why`` of each row's verdict: the top Z columns by share of the score, and context columns
    out of range."""
    S = np.atleast_2d(np.asarray(S, dtype=np.float64))
    Z = np.atleast_2d(np.asarray(Z, dtype=np.float64))
    finite = np.isfinite(Z).all(axis=1) & np.isfinite(S).all(axis=1)
    shares = np.zeros(Z.shape)
    if finite.any():
        shares[finite] = column_shares(monitor, S[finite], Z[finite])
    out: List[Dict[str, Any]] = []
    for i in range(Z.shape[0]):
        why: Dict[str, Any] = {}
        if not finite[i]:
            bad = np.flatnonzero(~np.isfinite(Z[i]))[:top]
            why["columns"] = [{"column": _name(z_names, int(j)), "share": "non-finite value"} for j in bad]
        else:
            total = float(shares[i].sum())
            why["columns"] = [
                {"column": _name(z_names, int(j)), "share": round(float(shares[i, j]) / total, 4) if total > 0 else 0.0}
                for j in np.argsort(-shares[i])[:top]
                if shares[i, j] > 0
            ]
        if context is not None:
            zs = context.z(S[i])
            far = [int(j) for j in np.argsort(-np.abs(np.nan_to_num(zs, nan=np.inf))) if not abs(zs[j]) < CONTEXT_Z]
            why["context"] = [
                {"column": _name(s_names, j), "z": round(float(zs[j]), 2) if math.isfinite(zs[j]) else str(zs[j])}
                for j in far[:top]
            ]
        out.append(why)
    return out


def _name(names: Sequence[str], i: int) -> str:
    return names[i] if 0 <= i < len(names) else f"column {i}"
