"""The training watch's row: which columns S holds, and Z per unit of learning rate."""

from __future__ import annotations

from typing import Optional

import numpy as np
import numpy.typing as npt

# Added to a displacement per unit of rate before its log: far under any healthy movement (an AdamW step
# moves each weight by about the rate, so a block of n weights moves about sqrt(n) per unit of rate).
DISPLACEMENT_FLOOR = 1e-6

# Names of the row's columns, for reports and for hosts that read the rows.
S_COLUMNS = ("loss", "entropy_mean", "entropy_std", "margin_mean", "margin_std", "top_probability_mean")


def z_row(
    z: npt.NDArray[np.float32], lr: Optional[float], displacement: Optional[npt.ArrayLike] = None
) -> Optional[npt.NDArray[np.float32]]:
    """The row's Z, per unit of ``lr`` when given: the norm deltas and their L2 norm, then (with a
    model's sketch) each block's displacement and theirs.

    None for a row there is nothing to judge in: the first after a
    (re)start (the extractor then only seeds its history and returns
    zeros, and the sketch has no step to compare with) and a step at a
    learning rate of zero or less.
    """
    t = (z.shape[0] - 2) // 2
    if not np.any(z[t : 2 * t]) or (lr is not None and not lr > 0.0):
        return None
    scale = 1.0 if lr is None else 1.0 / lr
    parts = [scale * z[:t].astype(np.float64), scale * z[2 * t : 2 * t + 1].astype(np.float64)]
    if displacement is not None:
        d = np.asarray(displacement, dtype=np.float64).ravel()
        d = scale * np.append(d, np.sqrt(np.sum(d * d)))
        # On a log scale: a block's movement spreads by factors, and one that stops (0) lies
        # far outside any healthy spread instead of a few deviations below it.
        parts.append(np.log(d + DISPLACEMENT_FLOOR))
    return np.concatenate(parts).astype(np.float32)
