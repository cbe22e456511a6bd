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


def column_shares(monitor: BlockwiseAssociationMonitor, s: npt.ArrayLike, z: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Each Z column's share r_i (P r)_i of the row's score (they sum to the score)."""
    S = np.asarray(s, dtype=np.float32).reshape(1, -1)
    Z = np.asarray(z, dtype=np.float32).reshape(1, -1)
    features = np.asarray(monitor.s_engineer.transform(S), dtype=np.float32)
    blocks = monitor._normalize_blocks(Z)
    model = monitor._model
    assert model is not None and monitor.inv_cov is not None
    with torch.no_grad():
        _, mus, _ = model(torch.from_numpy(features).to(monitor._torch_device))
        r = np.concatenate(
            [b.astype(np.float64) - m.detach().cpu().numpy().astype(np.float64) for b, m in zip(blocks, mus)], axis=1
        )[0]
    return r * (np.asarray(monitor.inv_cov, dtype=np.float64) @ r)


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
    s: npt.ArrayLike,
    z: npt.ArrayLike,
    z_names: Sequence[str],
    s_names: Sequence[str],
    context: Optional[ContextRange],
    top: int = TOP_COLUMNS,
) -> Dict[str, Any]:
    """The ``why`` of a verdict: the top Z columns by share of the score, and context columns out of range."""
    out: Dict[str, Any] = {}
    z_row = np.asarray(z, dtype=np.float64).ravel()
    if not np.isfinite(z_row).all():
        out["columns"] = [
            {"column": _name(z_names, i), "share": "non-finite value"} for i in np.flatnonzero(~np.isfinite(z_row))[:top]
        ]
    else:
        shares = column_shares(monitor, s, z_row)
        total = float(shares.sum())
        order = np.argsort(-shares)[:top]
        out["columns"] = [
            {"column": _name(z_names, int(i)), "share": round(float(shares[i]) / total, 4) if total > 0 else 0.0}
            for i in order
            if shares[i] > 0
        ]
    if context is not None:
        zs = context.z(s)
        far = [int(i) for i in np.argsort(-np.abs(np.nan_to_num(zs, nan=np.inf))) if not abs(zs[i]) < CONTEXT_Z]
        out["context"] = [
            {"column": _name(s_names, i), "z": round(float(zs[i]), 2) if math.isfinite(zs[i]) else str(zs[i])}
            for i in far[:top]
        ]
    return out


def _name(names: Sequence[str], i: int) -> str:
    return names[i] if 0 <= i < len(names) else f"column {i}"
