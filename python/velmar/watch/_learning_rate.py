"""What a step's learning rate says on its own, whatever its row scores."""

from __future__ import annotations

from typing import Optional, Tuple

LR_ABOVE = "learning-rate jump"  # above every rate the run has used: flagged at every such step
LR_TURN = "learning-rate turn"  # a restart or a cut of the schedule: one alert, then the new rate holds


def lr_event(
    lr: Optional[float], highest: Optional[float], previous: Optional[float], jump: float
) -> Tuple[Optional[str], Optional[float]]:
    """(``LR_ABOVE``, ``LR_TURN`` or None; the highest rate used once this step counts).

    A rate above ``jump`` times every rate used so far does not raise the
    highest one: it stays a jump at every step it lasts.
    """
    if lr is None:
        return None, highest
    if highest is not None and lr > jump * highest:
        return LR_ABOVE, highest
    highest = lr if highest is None else max(highest, lr)
    if previous is not None and previous > 0.0 and (lr > jump * previous or lr * jump < previous):
        return LR_TURN, highest
    return None, highest
