"""How the training watch follows healthy drift: the horizon factor, the stretches of judged steps,
the refits on the rows that passed, and the drift test of the stream."""

from __future__ import annotations

import math
from typing import Any, Dict, List, Optional

import numpy as np
import numpy.typing as npt

from ._drift import DriftTest
from ._refit import RefitJob
from ._step_rows import S_COLUMNS
from ._threshold import calibrate_threshold
from ._training_state import TrainingState

# The drift test's shift over steps: a whole standard deviation, not half of one as at serving. Healthy
# steps come in correlated runs (a step's score ratio correlates about 0.5 with the next one's), which a
# half-deviation CUSUM reads as drift every few hundred steps; a fault that lasts moves the ratios by far more.
DRIFT_SHIFT = 1.0
# Stretches a refit may run in the helper before the loop waits for it.
REFIT_PATIENCE = 1


class Following(TrainingState):
    """The training watch's part that follows the run (mixed into ``TrainingWatch``)."""

    def _renew_drift(self) -> None:
        """The drift test against the current pool of calm steps' ratios; where the stream stood carries over."""
        if self.drift_false_alarms_per is None or len(self._horizon) < 10:
            return
        old = self.drift
        self.drift = DriftTest(self._horizon, false_alarms_per=self.drift_false_alarms_per, shift=DRIFT_SHIFT)
        if old is not None:
            self.drift = DriftTest.restore(self._horizon, old.state())

    def _rehearse(self, S: npt.NDArray[np.float32], Z: npt.NDArray[np.float32]) -> List[float]:
        """Score / held-out threshold of the reference's second half, for a monitor fitted on its first."""
        later = S.shape[0] // 2
        if later < 10:
            return []
        monitor, _, held_scores = self._fit_rows(S[:-later], Z[:-later])
        base = calibrate_threshold(held_scores, self.false_alarm_rate)
        if not base > 0.0:
            return []
        return [float(x) for x in monitor.score_batch(S[-later:], Z[-later:]) / base]

    def _threshold_from(self, held_out_scores: npt.NDArray[np.float64]) -> float:
        base = calibrate_threshold(held_out_scores, self.false_alarm_rate)
        self._base_threshold = base
        # At half the rate: the pool is a few hundred steps that come in correlated runs (one
        # transient moves the weights for 5-10 steps), a few dozen independent draws for a tail
        # quantile, so the factor is taken from an upper estimate: an error there costs detection,
        # not false alarms.
        factor = calibrate_threshold(self._horizon, self.false_alarm_rate / 2) if self._horizon else 1.0
        self.horizon_factor = max(1.0, factor) if math.isfinite(factor) else 1.0
        return base * self.horizon_factor

    def _drift_update(self, ratio: float, details: Dict[str, Any]) -> Optional[str]:
        if self.drift is None:
            return None
        event = self.drift.update(ratio)
        details["drift"] = dict(self.drift.summary(), steps=self.drift.items)
        if event is not None:
            details["drift"]["event"] = event
            details["fired"] = ["drift"]
        return event

    def _follow(self) -> None:
        """Close a stretch: if calm, its steps that passed join the horizon pool and the window, and the
        monitor is refitted; the last ``follow_guard`` steps are held over to the next stretch."""
        block = self._block
        calm = float(np.mean([suspect for suspect, _, _ in block])) <= self.follow_bound
        self._block_new = 0
        if self._refit_job is not None:
            # On a busy machine the helper may not keep up: at the end of the next stretch the loop waits for
            # it rather than judge on with an ever older monitor (a monitor two stretches behind let a healthy
            # run's slow drift raise a drift alert).
            self._refit_stretches += 1
            if self._refit_stretches >= REFIT_PATIENCE:
                self._take_refit()
        if not calm:
            self._block = []
            return
        keep = len(block) - self.follow_guard
        suspect = np.array([f for f, _, _ in block], dtype=bool)
        # A step is taken when neither it nor any of the follow_guard steps after it is suspect.
        ahead = np.convolve(suspect[::-1].astype(np.int64), np.ones(self.follow_guard + 1, np.int64))[: len(block)][
            ::-1
        ]
        for i in range(keep):
            if ahead[i] == 0:
                if not math.isnan(block[i][1]):
                    self._horizon.append(block[i][1])
                self._window.append(block[i][2])
        del self._horizon[: -self.reference_steps]
        del self._window[: -self.reference_steps]
        self._block = block[keep:]
        # One fit at a time: while the last one still runs in the helper, the window grows on and the next
        # fit starts at the first follow after it is taken, so a slow fit never holds the loop up.
        if len(self._window) >= self.reference_steps and self._refit_job is None:
            self._ask_refit()

    def _ask_refit(self, rows: Optional[npt.NDArray[np.float32]] = None) -> None:
        """Fit on the window as it stands (or on ``rows``, S and Z side by side): here and now with
        ``background_refits=False``, else in the helper process while the host trains on; the new monitor
        then judges from the first step after its fit is done."""
        if rows is None:
            S, Z = self.recent_rows()
        else:
            S, Z = rows[:, : len(S_COLUMNS)], rows[:, len(S_COLUMNS) :]
        held = self._held_out(S.shape[0])
        self._refit_job = RefitJob(self.monitor_options, S, Z, held, background=self.background_refits)
        if not self.background_refits:
            self._take_refit()

    def _take_refit(self) -> None:
        job, self._refit_job, self._refit_stretches = self._refit_job, None, 0
        if job is None:
            return
        monitor, held_scores = job.result()
        self.reference_S, self.reference_Z = [job.S], [job.Z]
        if not self._horizon:
            self._horizon = self._rehearse(job.S, job.Z)
        report = self._fitted(job.S, monitor, job.held, held_scores)
        report.horizon_factor = self.horizon_factor
        self._renew_drift()
        self.refits += 1
