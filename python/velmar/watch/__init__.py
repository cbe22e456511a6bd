"""Watches that run the modules end to end.

``TrainingWatch`` judges every optimizer step of a training run;
``ServingWatch`` judges every served request. Both share one shape (see
``Watch``): a false-alarm rate the host states, reference rows of normal
operation, ``fit``, a ``Verdict`` per step or request, alerts through a
``Notifier``, and one JSON document for save and load.
"""

from ._alerts import AlertSender
from ._base import FitReport, Verdict, Watch
from ._threshold import calibrate_threshold, held_out_rows_needed, per_sequence_rate
from .serving import ServingWatch
from .training import TrainingWatch

__all__ = [
    "AlertSender",
    "FitReport",
    "TrainingWatch",
    "Verdict",
    "ServingWatch",
    "Watch",
    "calibrate_threshold",
    "held_out_rows_needed",
    "per_sequence_rate",
]
