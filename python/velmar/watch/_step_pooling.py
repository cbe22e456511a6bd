"""Pooling of the micro-batches of one optimizer step into the step's S row."""

from __future__ import annotations

import math
from typing import Optional

import numpy as np
import numpy.typing as npt


class StepMeans:
    """Pools the extractor's S_train of the micro-batches of one optimizer step.

    The five logit statistics are means and population deviations over the
    micro-batch's rows; pooled with the row counts they are those of all the
    step's rows, so the step's S does not depend on how the batch was cut.
    """

    def __init__(self) -> None:
        self.count = 0
        self.rows = 0.0
        self.loss_weight = 0.0
        self.loss = 0.0
        self.summed_loss: Optional[bool] = None
        self.sums = np.zeros(5, dtype=np.float64)  # entropy mean, its square mean, margin mean, its square mean, top-p

    def add(self, s: npt.NDArray[np.float32], rows: int, summed: bool) -> None:
        if self.summed_loss is not None and self.summed_loss != summed:
            raise ValueError("the micro-batches of one step mix summed and averaged losses")
        self.summed_loss = summed
        self.count += 1
        v = s.astype(np.float64)
        w = float(rows)
        self.rows += w
        if summed:
            self.loss += v[0]
        else:
            self.loss += w * v[0]
            self.loss_weight += w
        self.sums += w * np.array([v[1], v[2] ** 2 + v[1] ** 2, v[3], v[4] ** 2 + v[3] ** 2, v[5]])

    def __bool__(self) -> bool:
        return self.rows > 0

    def s_row(self) -> npt.NDArray[np.float32]:
        m = self.sums / self.rows
        loss = self.loss if self.summed_loss else self.loss / self.loss_weight
        ent_std = math.sqrt(max(m[1] - m[0] ** 2, 0.0))
        margin_std = math.sqrt(max(m[3] - m[2] ** 2, 0.0))
        return np.array([loss, m[0], ent_std, m[2], margin_std, m[4]], dtype=np.float32)
