"""A drift verdict: a sequential test of the stream of scores against held-out normal ones.

A fault of the model that moves every request a little stays under the
per-request threshold, request after request; summed over the stream it
shows. Each judged item (a request, a training step) is turned into a
p-value against the scores of held-out normal rows, the p-value into a
standard normal score (0 on average for normal traffic, higher when the
stream scores higher), and a CUSUM adds those up:

    C <- max(0, C + min(z, clip) - shift)

and the stream has departed once C exceeds ``h``. Clipping bounds what one
odd item can add (``clip - shift``), so a single odd request never raises
a drift alert on its own: that is the per-request verdict's job. ``h`` is
set for a stated number of normal items between false drift alerts
(``false_alarms_per``, by default one per 10,000) from Siegmund's
approximation of the CUSUM's run length. Once departed, a mirror CUSUM
(``max(0, R + shift - z)``) decides when the stream has returned.
"""

from __future__ import annotations

import math
from statistics import NormalDist
from typing import Any, Dict, Optional

import numpy as np
import numpy.typing as npt

DEPARTED = "departed"
RETURNED = "returned"

_NORMAL = NormalDist()
# Siegmund's correction of the CUSUM's boundary for normal increments.
_SIEGMUND = 1.166


def cusum_boundary(false_alarms_per: float, shift: float) -> float:
    """The boundary ``h`` at which a CUSUM of standard normal increments minus
    ``shift`` runs ``false_alarms_per`` steps on average before crossing it."""
    target = float(false_alarms_per)
    k = float(shift)
    if not (target > 1.0 and math.isfinite(target)) or not (k > 0.0 and math.isfinite(k)):
        raise ValueError(f"need false_alarms_per > 1 and shift > 0, got {false_alarms_per!r} and {shift!r}")

    def run_length(h: float) -> float:
        a = 2.0 * k * (h + _SIEGMUND)
        return (math.expm1(a) - a) / (2.0 * k * k) if a < 700.0 else math.inf

    lo, hi = 0.0, 1.0
    while run_length(hi) < target:
        hi *= 2.0
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if run_length(mid) < target else (lo, mid)
    return hi


class DriftTest:
    """CUSUM of normal scores of p-values against ``null_scores`` (see the module docstring).

    ``update(score, items)`` takes the worst score of ``items`` rows judged
    together (a request of several sequences: its p-value is that of the
    worst of ``items`` normal rows) and returns ``"departed"`` or
    ``"returned"`` when the stream crosses, None otherwise.
    """

    def __init__(
        self, null_scores: npt.ArrayLike, *, false_alarms_per: float = 10_000.0, shift: float = 0.5, clip: float = 3.0
    ) -> None:
        null = np.asarray(null_scores, dtype=np.float64).ravel()
        null = null[np.isfinite(null)]
        if null.size < 10:
            raise ValueError(f"a drift test needs at least 10 finite normal scores, got {null.size}")
        if not (clip > shift > 0.0):
            raise ValueError(f"need clip > shift > 0, got clip={clip!r}, shift={shift!r}")
        self.null = np.sort(null)
        self.false_alarms_per = float(false_alarms_per)
        self.shift = float(shift)
        self.clip = float(clip)
        self.boundary = cusum_boundary(self.false_alarms_per, self.shift)
        self.statistic = 0.0  # C: evidence that the stream scores higher than normal
        self.back = 0.0  # R: once departed, evidence that it scores as normal again
        self.drifting = False
        self.items = 0
        self.events = 0
        self.since: Optional[int] = None  # the item at which the current drift was declared

    def p_value(self, score: float, items: int = 1) -> float:
        """The chance that the worst of ``items`` normal rows scores ``score`` or higher."""
        n = self.null.size
        if not math.isfinite(score):
            p_one = 1.0 / (n + 1) if score > 0 or math.isnan(score) else 1.0
        else:
            above = n - int(np.searchsorted(self.null, score, side="left"))
            p_one = (above + 1.0) / (n + 1.0)
        k = max(1, int(items))
        return -math.expm1(k * math.log1p(-p_one)) if p_one < 1.0 else 1.0

    def z_score(self, score: float, items: int = 1) -> float:
        p = min(max(self.p_value(score, items), 1e-300), 1.0 - 1e-16)
        return min(max(_NORMAL.inv_cdf(1.0 - p), -self.clip), self.clip)

    def update(self, score: float, items: int = 1) -> Optional[str]:
        z = self.z_score(score, items)
        self.items += 1
        if not self.drifting:
            self.statistic = max(0.0, self.statistic + z - self.shift)
            if self.statistic > self.boundary:
                self.drifting, self.back, self.since = True, 0.0, self.items
                self.events += 1
                return DEPARTED
            return None
        self.back = max(0.0, self.back + self.shift - z)
        if self.back > self.boundary:
            self.drifting, self.statistic, self.back, self.since = False, 0.0, 0.0, None
            self.events += 1
            return RETURNED
        return None

    def reset(self) -> None:
        """Forget the stream so far (after the host fixed what drifted)."""
        self.statistic = self.back = 0.0
        self.drifting, self.since = False, None

    def summary(self) -> Dict[str, Any]:
        """What a verdict's ``details`` carry of the test."""
        return {
            "drifting": self.drifting,
            "statistic": round(self.back if self.drifting else self.statistic, 4),
            "boundary": round(self.boundary, 4),
        }

    def state(self) -> Dict[str, Any]:
        return {
            "false_alarms_per": self.false_alarms_per,
            "shift": self.shift,
            "clip": self.clip,
            "statistic": self.statistic,
            "back": self.back,
            "drifting": self.drifting,
            "items": self.items,
            "events": self.events,
            "since": self.since,
        }

    @classmethod
    def restore(cls, null_scores: npt.ArrayLike, state: Dict[str, Any]) -> "DriftTest":
        test = cls(
            null_scores,
            false_alarms_per=float(state.get("false_alarms_per", 10_000.0)),
            shift=float(state.get("shift", 0.5)),
            clip=float(state.get("clip", 3.0)),
        )
        statistic, back = float(state.get("statistic", 0.0)), float(state.get("back", 0.0))
        if not (math.isfinite(statistic) and statistic >= 0.0 and math.isfinite(back) and back >= 0.0):
            raise ValueError("saved drift test has a malformed \"statistic\": it must be a finite number >= 0")
        test.statistic, test.back = statistic, back
        test.drifting = bool(state.get("drifting", False))
        test.items = int(state.get("items", 0))
        test.events = int(state.get("events", 0))
        since = state.get("since")
        test.since = None if since is None else int(since)
        return test
