"""After a fault: the training watch's checkpoint and rollback, a fresh norm history, or a new reference."""

from __future__ import annotations

import copy

from ._step_pooling import StepMeans
from ._training_state import TrainingState
from ._warmup import SettleRule


class AfterFaults(TrainingState):
    """The training watch's part that acts on what the host did after a fault (mixed into ``TrainingWatch``)."""

    def reset_history(self) -> None:
        """Call after loading weights (a rollback, a resumed run): the jump is not a step.

        The next step only re-seeds the norm history; judging then goes on
        with the same monitor.
        """
        self._require_extractor().reset_state()
        self._prev_sketch = None
        self._pending, self._single = StepMeans(), None
        self._block, self._block_new = [], 0

    # What a fault's steps can change in the watch, restored by rollback(); the monitor is replaced at a
    # refit, never changed in place, so it is kept by reference.
    _LEARNED = (
        "phase", "warmup_reason", "refits", "monitor", "threshold", "fit_report", "context_range",
        "reference_S", "reference_Z", "_settle", "_per_lr", "_reference_lrs", "_lr_reference", "_lr_ok",
        "_lr_top", "_base_threshold", "horizon_factor", "_horizon", "_block", "_block_new", "_window", "drift",
        "_refit_job",
    )  # fmt: skip

    def checkpoint(self) -> None:
        """Call when the host saves weights it may roll back to: the watch keeps the training history
        of this moment, and what it has learnt so far, for ``rollback()``."""
        extractor = self.extractor  # None for rows handed in without a model (a replay)
        learned = {k: getattr(self, k) for k in self._LEARNED}
        self._checkpoint = {
            "norms": None if extractor is None else extractor.norm_history(),
            "learned": {k: v if k == "monitor" else copy.deepcopy(v) for k, v in learned.items()},
            "sketch": None if self._prev_sketch is None else self._prev_sketch.copy(),
        }

    def rollback(self) -> None:
        """Call after restoring the weights saved at the last ``checkpoint()``.

        The extractor's norm history returns to that moment, so the next step
        is judged exactly as if the steps since had not been taken, and
        everything those steps added to the watch is discarded: reference
        rows, the horizon pool, the unfinished stretch, refits and the drift
        test's evidence (a drift that was on is reported as returned).
        Without a checkpoint it is ``reset_history()``.
        """
        if self._checkpoint is None:
            self.reset_history()
            return
        saved = self._checkpoint
        if self.extractor is not None:
            self.extractor.set_norm_history(saved["norms"])
        self._prev_sketch = None if saved["sketch"] is None else saved["sketch"].copy()
        was_drifting = self.drift is not None and self.drift.drifting
        for k, v in saved["learned"].items():
            setattr(self, k, v if k == "monitor" else copy.deepcopy(v))
        if was_drifting and not (self.drift is not None and self.drift.drifting):
            self._send_event("drift", "returned", {"by": "rollback", "step": self.steps})
        self._pending, self._single = StepMeans(), None

    def relearn(self) -> None:
        """Forget the reference and learn a new one: a new warm-up, reference rows and fit."""
        self.reset_history()
        self.monitor, self.threshold, self.fit_report = None, None, None
        self.reference_S, self.reference_Z, self._window = [], [], []
        self._per_lr, self._reference_lrs, self._lr_reference = None, [], None
        self._lr_ok, self._lr_top, self.drift, self.context_range = None, None, None, None
        self._base_threshold, self._horizon, self.horizon_factor = None, [], 1.0
        self.phase, self.warmup_reason, self._refit_job = "warm-up", "", None
        self._settle = SettleRule(self.settle_window, self.warmup_min_steps, self.warmup_max_steps)
