"""The warm-up rule: when a training run has settled enough to learn its reference from."""

from __future__ import annotations

from typing import Any, Dict, List

import numpy as np

from . import _saved


class SettleRule:
    """Ends the warm-up once the loss and the weight-norm increments settle.

    Every ``window`` steps the last window is compared with the one before:
    the loss has settled when its median moved by less than its spread
    within the window (population deviation), and the increments have when
    the median size of a step's norm deltas (per unit of learning rate, when
    the host gives it) moved by less than a quarter.
    The warm-up ends at the first comparison where both hold, once at least
    ``min_steps`` steps were seen, and after ``max_steps`` steps whatever the
    comparisons say.
    """

    SIZE_TOLERANCE = 0.25

    def __init__(self, window: int, min_steps: int, max_steps: int) -> None:
        self.window = window
        self.min_steps = min_steps
        self.max_steps = max_steps
        self.steps = 0
        self.loss: List[float] = []
        self.size: List[float] = []
        self.reason = ""

    def add(self, loss: float, size: float) -> bool:
        """Take one step's loss and delta size; True once the warm-up is over."""
        self.steps += 1
        self.loss.append(loss)
        self.size.append(size)
        del self.loss[: -2 * self.window], self.size[: -2 * self.window]
        if self.steps >= self.max_steps:
            self.reason = f"ceiling of {self.max_steps} steps"
            return True
        if self.steps < max(self.min_steps, 2 * self.window) or self.steps % self.window:
            return False
        w = self.window
        losses = np.asarray(self.loss, dtype=np.float64)
        sizes = np.asarray(self.size, dtype=np.float64)
        loss_moved = abs(float(np.median(losses[w:]) - np.median(losses[:w])))
        size_level = float(np.median(sizes[w:]))
        size_moved = abs(float(np.median(sizes[:w])) - size_level)
        if loss_moved < float(np.std(losses[w:])) and size_moved <= self.SIZE_TOLERANCE * size_level:
            self.reason = f"loss and increments settled after {self.steps} steps"
            return True
        return False

    def state(self) -> Dict[str, Any]:
        return {"steps": self.steps, "loss": list(self.loss), "size": list(self.size)}

    def restore(self, state: Dict[str, Any]) -> None:
        kept = 2 * self.window
        self.steps = _saved.integer(state, "steps", at_least=0, default=0)
        self.loss = _saved.float_list(state, "loss", nonfinite=True, max_len=kept, default=[])
        self.size = _saved.float_list(state, "size", at_least=0.0, nonfinite=True, max_len=kept, default=[])
        if len(self.loss) != len(self.size) or len(self.loss) > self.steps:
            raise _saved.malformed(
                _saved.where(state, "size"), "must hold one value per kept step, as \"loss\" does", self.size
            )
