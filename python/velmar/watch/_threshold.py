"""Alert thresholds set for a false-alarm rate the host states.

A monitor's own ``tau`` is a quantile of the scores of the rows it was fitted
on, and those rows score lower than new normal rows do: a threshold taken from
them sits too high and flags too little, or, where the rows drift, too low.
The watches therefore hold some normal rows out of the fit and set the
threshold on their scores instead.
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

# Below this many held-out rows above the threshold the empirical quantile is
# a coin toss; the tail beyond it is extrapolated instead.
_EMPIRICAL_TAIL_ROWS = 10
# The tail model is fitted on the largest fifth of the held-out scores, and on
# at least this many of them.
_TAIL_FRACTION = 0.2
_TAIL_MIN_ROWS = 20


def check_rate(false_alarm_rate: float) -> float:
    """The rate as a float in (0, 0.5], or ValueError naming the argument."""
    rate = float(false_alarm_rate)
    if not (0.0 < rate <= 0.5):
        raise ValueError(f"false_alarm_rate must lie in (0, 0.5], got {false_alarm_rate!r}")
    return rate


def held_out_rows_needed(false_alarm_rate: float) -> int:
    """How many held-out normal rows a threshold for this rate needs.

    With at least ``_TAIL_MIN_ROWS / _TAIL_FRACTION`` rows the tail model has
    enough exceedances to fit; rates that the empirical quantile can serve
    need ``_EMPIRICAL_TAIL_ROWS / rate`` rows at most.
    """
    rate = check_rate(false_alarm_rate)
    tail = math.ceil(_TAIL_MIN_ROWS / _TAIL_FRACTION)
    return min(tail, math.ceil(_EMPIRICAL_TAIL_ROWS / rate)) if rate * tail >= _EMPIRICAL_TAIL_ROWS else tail


def calibrate_threshold(scores: npt.ArrayLike, false_alarm_rate: float) -> float:
    """The score above which a fraction ``false_alarm_rate`` of normal rows lies.

    ``scores`` are the scores of held-out normal rows. Where at least
    ``_EMPIRICAL_TAIL_ROWS`` of them lie above the quantile, it is their
    empirical quantile. Beyond that, the tail is extrapolated: the excesses
    over the upper ``_TAIL_FRACTION`` quantile are modelled as exponential
    (a squared Mahalanobis distance has a gamma-like tail), so the threshold
    for rate r is u + beta * log(p_u / r), with p_u the fraction above u and
    beta the mean excess. Non-finite scores count as above any threshold.
    """
    rate = check_rate(false_alarm_rate)
    s = np.asarray(scores, dtype=np.float64).ravel()
    if s.size == 0:
        raise ValueError("no held-out scores to set a threshold on")
    finite = np.sort(s[np.isfinite(s)])
    if finite.size == 0:
        raise ValueError("every held-out score is non-finite; the monitor cannot separate normal rows")
    n = s.size
    if rate * n >= _EMPIRICAL_TAIL_ROWS:
        # Quantile over all rows, non-finite ones ranked last.
        ranked = np.concatenate([finite, np.full(n - finite.size, np.inf)])
        return float(np.quantile(ranked, 1.0 - rate))
    k = max(_TAIL_MIN_ROWS, int(math.ceil(_TAIL_FRACTION * n)))
    k = min(k, finite.size - 1) if finite.size > 1 else 0
    if k < 2:
        return float(finite[-1])
    u = float(finite[-k - 1])
    excess = finite[-k:] - u
    p_u = (k + (n - finite.size)) / n
    beta = float(excess.mean())
    if beta <= 0.0 or p_u <= rate:
        return float(finite[-1])
    return u + beta * math.log(p_u / rate)


def per_sequence_rate(false_alarm_rate: float, sequences: int) -> float:
    """The per-sequence rate at which a request of ``sequences`` independent
    normal sequences, flagged by its worst one, is flagged at ``false_alarm_rate``."""
    rate = check_rate(false_alarm_rate)
    k = max(1, int(sequences))
    return 1.0 - (1.0 - rate) ** (1.0 / k)
