"""Watches that run the modules end to end.

``TrainingWatch`` judges every optimizer step of a training run;
``ServingWatch`` judges every served request. Both share one shape (see
``Watch``): built on the model they watch, a false-alarm rate the host
states, reference rows of normal operation (``add_reference``) after which
they fit themselves (``fit`` refits), a ``Verdict`` per step or request
(``judge_rows``), alerts through a ``Notifier``, and one JSON document for
save and load (``load(path, model=model)``). Every flagged verdict is also a
WARNING record on the ``velmar.watch`` logger, one line with its score,
threshold and why. ``velmar.watch.trainer`` and ``velmar.watch.lightning``
hold the callbacks for ``transformers.Trainer`` and Lightning.

Alerts are delivered from an event loop of each watch's own; at interpreter
exit, those still pending are waited for up to ``EXIT_FLUSH_TIMEOUT`` seconds
(10) in total, and any not delivered by then are counted in an ERROR record
on the ``velmar.watch`` logger. Set ``velmar.watch.EXIT_FLUSH_TIMEOUT`` to
change the wait.
"""

from ._alerts import EXIT_FLUSH_TIMEOUT, AlertSender
from ._base import FitReport, Verdict, Watch, WatchOptions
from ._json_ready import json_ready
from ._threshold import calibrate_threshold, held_out_rows_needed, per_sequence_rate
from .serving import ServingWatch
from .training import TrainingWatch

__all__ = [
    "EXIT_FLUSH_TIMEOUT",
    "AlertSender",
    "FitReport",
    "TrainingWatch",
    "Verdict",
    "ServingWatch",
    "Watch",
    "WatchOptions",
    "calibrate_threshold",
    "held_out_rows_needed",
    "json_ready",
    "per_sequence_rate",
]
