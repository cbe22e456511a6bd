"""What the training and the serving watch share: a stated false-alarm rate,
reference rows of normal operation, a fitted monitor with a threshold set on
held-out rows, alerts through a ``Notifier``, and one JSON document."""

from __future__ import annotations

import inspect
import json
import logging
import math
import os
import sys
from dataclasses import asdict, dataclass, field, fields
from typing import Any, Callable, ClassVar, Dict, List, Optional, Sequence, Tuple, Type, TypeVar

import numpy as np
import numpy.typing as npt

from velmar.core.pairwatch import BlockwiseAssociationMonitor
from velmar_server.notifier import Notifier

from . import _saved
from ._alerts import AlertSender
from ._json_ready import json_ready
from ._refit import fit_rows
from ._rng import host_generators_kept
from ._threshold import calibrate_threshold, check_rate, held_out_rows_needed
from ._why import ContextRange, explain

if sys.version_info >= (3, 11):
    from typing import TypedDict
    from typing import Unpack as Unpack  # the watches' **options
else:  # torch depends on typing_extensions
    from typing_extensions import TypedDict
    from typing_extensions import Unpack as Unpack

FORMAT = "velmar_watch_v1"

logger = logging.getLogger("velmar.watch")

# An alert about the stream, not a row: (kind, event, details), e.g. ("drift", "departed", {...}).
Event = Tuple[str, str, Dict[str, Any]]


class WatchOptions(TypedDict, total=False):
    """The keyword arguments every watch takes (see ``Watch``); each watch's constructor takes them
    as ``**options``, so they are declared here once.

    - ``false_alarm_rate`` (float, default 0.01): the fraction of normal rows the host accepts to see flagged.
    - ``notifier`` (``Notifier``, default None): where flagged verdicts and stream alerts go.
    - ``monitor_id`` (str, default the watch's kind): the name alerts carry.
    - ``holdout_fraction`` (float in (0, 1), default 0.3): the share of reference rows the threshold is set on.
    - ``monitor_options`` (dict, default {}): keyword arguments of the ``BlockwiseAssociationMonitor``.
    """

    false_alarm_rate: float
    notifier: Optional[Notifier]
    monitor_id: str
    holdout_fraction: float
    monitor_options: Optional[Dict[str, Any]]


W = TypeVar("W", bound="Watch")


@dataclass
class Verdict:
    """One judged row (a training step or a request).

    ``score`` is the monitor's score of the row (for a request of several
    sequences, of its worst sequence), ``threshold`` the alert threshold it was
    compared with; ``flagged`` is ``score > threshold``, and True for a
    non-finite score. ``details`` holds what the watch adds (step, phase,
    per-sequence scores).
    """

    flagged: bool
    score: float
    threshold: float
    details: Dict[str, Any] = field(default_factory=dict)

    def as_result(self, **extra: Any) -> Dict[str, Any]:
        """The verdict as a plain, JSON-ready result dict for the notifier (see ``json_ready``)."""
        out = {"flagged": self.flagged, "score": self.score, "threshold": self.threshold}
        out.update(self.details)
        out.update(extra)
        return json_ready(out)


@dataclass
class FitReport:
    """What ``fit`` did: rows used, the threshold and the rate it expects.

    ``horizon_factor``: how much the training watch raised the held-out
    threshold for the steps it judges after its window (1 elsewhere);
    ``held_out_flag_rate`` is measured against the raised threshold.
    """

    fitted_rows: int
    held_out_rows: int
    threshold: float
    false_alarm_rate: float
    held_out_flag_rate: float
    notes: List[str] = field(default_factory=list)
    horizon_factor: float = 1.0


def _flag_record(kind: str, monitor_id: str, verdict: Verdict) -> str:
    """One line for the log: which row, its score against the threshold, and why (what fired, the Z columns
    that took most of the score, the context columns far out of their range)."""
    d = verdict.details
    why = d.get("why") or {}

    def listed(entries: List[Dict[str, Any]], value: str, form: str) -> str:
        return ", ".join(
            f"{e.get('column')} {format(e[value], form) if isinstance(e.get(value), float) else e.get(value)}"
            for e in entries
        )

    parts = [
        f"{kind} watch {monitor_id!r} flagged"
        + "".join(f" {key} {d[key]}" for key in ("step", "request") if key in d)
        + f": score {verdict.score:.4g} > threshold {verdict.threshold:.4g}"
    ]
    if d.get("fired"):
        parts.append("fired: " + ", ".join(map(str, d["fired"])))
    if why.get("columns"):
        parts.append("columns: " + listed(why["columns"], "share", ".0%"))
    if why.get("context"):
        parts.append("context out of range (z): " + listed(why["context"], "z", ".1f"))
    return "; ".join(parts)


def _json_float(x: float) -> Any:
    return float(x) if math.isfinite(x) else str(x)


# Ranges of the monitor's numeric settings that a refit can train with.
_MONITOR_OPTION_RANGES: Dict[str, Dict[str, float]] = {
    "context_dim": {"at_least": 1},
    "epochs": {"at_least": 1},
    "batch_size": {"at_least": 1},
    "patience": {"at_least": 0},
    "lr": {"above": 0.0},
    "weight_decay": {"at_least": 0.0},
    "dropout": {"at_least": 0.0, "below": 1.0},
    "tau_quantile": {"above": 0.0, "below": 1.0},
    "random_state": {},
}


def _saved_monitor_options(doc: Dict[str, Any], monitor: Optional[BlockwiseAssociationMonitor]) -> Dict[str, Any]:
    """The saved options of the monitor a refit builds: accepted by its constructor, the block
    layout covering the saved monitor's Z."""
    options = _saved.section(doc, "monitor_options")
    assert options is not None
    out: Dict[str, Any] = dict(options)
    for key, bounds in _MONITOR_OPTION_RANGES.items():
        if key in options:  # the constructor takes its own types; the ranges a refit needs are checked here
            _saved.finite_float(options, key, **bounds)
    for key in ("hidden", "block_sizes"):
        if options.get(key) is not None:  # lists in JSON, tuples for the constructor
            out[key] = tuple(_saved.int_list(options, key, at_least=1))
    if isinstance(options.get("block_sizes"), list) and monitor is not None and monitor.z_dim is not None:
        if sum(out["block_sizes"]) != monitor.z_dim:
            raise _saved.malformed(
                "monitor_options.block_sizes",
                f"must cover the monitor's {monitor.z_dim} Z columns",
                options["block_sizes"],
            )
    try:
        BlockwiseAssociationMonitor(**out)
    except (TypeError, ValueError, RuntimeError, OverflowError) as e:
        raise ValueError(f'saved watch has a malformed "monitor_options": {e}') from e
    return out


def _saved_fit_report(report: Dict[str, Any]) -> FitReport:
    known = {f.name for f in fields(FitReport)}
    _saved.known_keys(report, known, "a field of a fit report")
    checked: Dict[str, Any] = dict(report)
    checked.update(
        fitted_rows=_saved.integer(report, "fitted_rows", at_least=0),
        held_out_rows=_saved.integer(report, "held_out_rows", at_least=0),
        threshold=_saved.finite_float(report, "threshold", at_least=0.0),
        false_alarm_rate=_saved.finite_float(report, "false_alarm_rate", above=0.0, at_most=0.5),
        held_out_flag_rate=_saved.finite_float(report, "held_out_flag_rate", at_least=0.0, at_most=1.0),
        horizon_factor=_saved.finite_float(report, "horizon_factor", at_least=1.0, default=1.0),
    )
    checked["notes"] = _saved.string_list(report, "notes", default=[])
    return FitReport(**checked)


class Watch:
    """Base of the watches. Subclasses turn what the host has into (S, Z) rows.

    The shape every watch follows:

    - ``false_alarm_rate`` (default 0.01): the fraction of normal rows the host
      accepts to see flagged. The threshold is set for it on held-out rows.
    - both are built on the model they watch (``TrainingWatch(model)``,
      ``ServingWatch(model)``) and loaded with it (``load(path, model=model)``).
    - reference rows are collected first (``add_reference(S, Z)``, or from
      what the host has: the serving watch's ``learn``, the training watch's
      ``step`` while it collects its reference); once there are enough the
      watch fits itself, and ``fit`` (at any time) fits a
      ``BlockwiseAssociationMonitor`` on part of them and sets the
      threshold on the rest (every ``1/holdout_fraction``-th row, so the
      held-out rows span the whole reference window).
    - judging (``judge_rows(S, Z)``, or from what the host has: the serving
      watch's ``judge``, the training watch's ``step``) gives ``Verdict``
      objects; flagged ones go to the ``Notifier`` (if one is given) under
      ``monitor_id``, from synchronous or asynchronous code (``AlertSender``).
    - ``to_json``/``from_json`` (and ``save``/``load`` for files) keep the
      whole watch as one JSON document.
    """

    kind: ClassVar[str] = "watch"

    def __init__(
        self,
        *,
        false_alarm_rate: float = 0.01,
        notifier: Optional[Notifier] = None,
        monitor_id: str = "velmar",
        holdout_fraction: float = 0.3,
        monitor_options: Optional[Dict[str, Any]] = None,
    ) -> None:
        self.false_alarm_rate = check_rate(false_alarm_rate)
        if not (0.0 < float(holdout_fraction) < 1.0):
            raise ValueError(f"holdout_fraction must lie in (0, 1), got {holdout_fraction!r}")
        self.holdout_fraction = float(holdout_fraction)
        self.monitor_id = str(monitor_id)
        self.monitor_options: Dict[str, Any] = dict(monitor_options or {})
        if isinstance(self.monitor_options.get("block_sizes"), list):  # as JSON gives it back
            self.monitor_options["block_sizes"] = tuple(self.monitor_options["block_sizes"])
        self.monitor: Optional[BlockwiseAssociationMonitor] = None
        self.threshold: Optional[float] = None
        self.fit_report: Optional[FitReport] = None
        self.reference_S: List[npt.NDArray[np.float32]] = []
        self.reference_Z: List[npt.NDArray[np.float32]] = []
        self.context_range: Optional[ContextRange] = None
        self.alerts = AlertSender(notifier, self.monitor_id)

    # ------------------------------------------------------------ rows ----

    @property
    def fitted(self) -> bool:
        return self.monitor is not None and self.threshold is not None

    @property
    def reference_rows(self) -> int:
        return sum(len(s) for s in self.reference_S)

    def rows_needed(self) -> int:
        """Reference rows needed for the stated rate: held-out rows for the
        threshold plus at least as many again to fit on."""
        held = held_out_rows_needed(self.false_alarm_rate)
        return max(2 * held, int(math.ceil(held / self.holdout_fraction)))

    def add_reference(self, S: npt.ArrayLike, Z: npt.ArrayLike) -> None:
        """Add rows of normal operation (2-d arrays, or one row each) to the reference.

        A watch fits itself once its reference is complete, before it judges
        (the training watch at the step that completes its
        ``reference_steps``, the serving watch at the first ``judge`` once it
        holds ``reference_sequences``); ``fit()`` fits on every reference row
        at any time.
        """
        s = np.atleast_2d(np.asarray(S, dtype=np.float32))
        z = np.atleast_2d(np.asarray(Z, dtype=np.float32))
        if s.shape[0] != z.shape[0]:
            raise ValueError(f"S has {s.shape[0]} rows and Z {z.shape[0]}")
        self.reference_S.append(s)
        self.reference_Z.append(z)

    def _reference_target(self) -> Optional[int]:
        """Reference rows with which the watch fits itself before it judges; None: only ``fit()`` fits."""
        return None

    def _fit_if_due(self) -> None:
        """Fit before judging when the reference is complete and no fit was made yet."""
        target = self._reference_target()
        if target is not None and not self.fitted and self.reference_rows >= target:
            self.fit()

    def reference_arrays(self) -> Tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]:
        """The reference rows collected so far, (S, Z) stacked, to merge with other processes' rows.

        Rows observed by several workers make one fit: each worker hands its
        arrays to one process, which adds them with ``add_reference`` in a
        fixed order (by worker), fits and saves; every worker loads that file.
        The same rows in the same order give the same monitor and threshold.
        """
        if not self.reference_S:
            return np.zeros((0, 0), np.float32), np.zeros((0, 0), np.float32)
        return np.concatenate(self.reference_S), np.concatenate(self.reference_Z)

    def _held_out(self, n: int) -> npt.NDArray[np.bool_]:
        """Which of ``n`` rows are held out: every ``1/holdout_fraction``-th, so they span the window."""
        held = np.zeros(n, dtype=bool)
        held[np.unique(np.floor(np.arange(0.0, n, 1.0 / self.holdout_fraction)).astype(np.int64))] = True
        return held

    def _fit_rows(
        self, S: npt.NDArray[np.float32], Z: npt.NDArray[np.float32]
    ) -> Tuple[BlockwiseAssociationMonitor, npt.NDArray[np.bool_], npt.NDArray[np.float64]]:
        """A monitor fitted on the rows not held out, which rows were held out, and their scores."""
        held = self._held_out(S.shape[0])
        with host_generators_kept():
            monitor, scores = fit_rows(self.monitor_options, S, Z, held)
        return monitor, held, scores

    # ------------------------------------------------------------- fit ----

    def fit(self) -> FitReport:
        """Fit the monitor on the reference rows and set the threshold on the held-out ones.

        Raises ValueError with fewer reference rows than the monitor can be
        fitted on; with fewer than ``rows_needed()`` it fits and says so in
        the report's notes (the threshold is then less certain).
        """
        if not self.reference_S:
            raise ValueError("no reference rows: add rows of normal operation before fit")
        S = np.concatenate(self.reference_S)
        Z = np.concatenate(self.reference_Z)
        monitor, held, held_scores = self._fit_rows(S, Z)
        return self._fitted(S, monitor, held, held_scores)

    def _fitted(
        self,
        S: npt.NDArray[np.float32],
        monitor: BlockwiseAssociationMonitor,
        held: npt.NDArray[np.bool_],
        held_scores: npt.NDArray[np.float64],
    ) -> FitReport:
        """Take a monitor fitted on ``S`` (and Z) less the ``held`` rows: threshold, context range, report."""
        notes: List[str] = []
        need = self.rows_needed()
        if S.shape[0] < need:
            notes.append(
                f"{S.shape[0]} reference rows, fewer than the {need} needed for a false-alarm "
                f"rate of {self.false_alarm_rate:g}: the threshold is less certain"
            )
        threshold = self._threshold_from(held_scores)
        self.monitor, self.threshold = monitor, threshold
        self.context_range = ContextRange(S)
        flagged = self.flags(held_scores)
        self.fit_report = FitReport(
            fitted_rows=int((~held).sum()),
            held_out_rows=int(held.sum()),
            threshold=threshold,
            false_alarm_rate=self.false_alarm_rate,
            held_out_flag_rate=float(np.mean(flagged)),
            notes=notes,
        )
        return self.fit_report

    def _threshold_from(self, held_out_scores: npt.NDArray[np.float64]) -> float:
        return calibrate_threshold(held_out_scores, self.false_alarm_rate)

    def flags(self, scores: npt.ArrayLike, threshold: Optional[float] = None) -> npt.NDArray[np.bool_]:
        """``score > threshold`` per score, a non-finite score flagged."""
        t = self._require_threshold() if threshold is None else threshold
        s = np.asarray(scores, dtype=np.float64)
        return ~np.isfinite(s) | (s > t)

    def _require_threshold(self) -> float:
        if self.threshold is None or self.monitor is None:
            target = self._reference_target()
            held = (
                "" if target is None else f" (it fits itself at {target} reference rows, it has {self.reference_rows})"
            )
            raise RuntimeError(f"the {self.kind} watch is not fitted{held}: collect reference rows and call fit()")
        return self.threshold

    def _require_monitor(self) -> BlockwiseAssociationMonitor:
        self._require_threshold()
        assert self.monitor is not None
        return self.monitor

    def column_names(self) -> Dict[str, List[str]]:
        """Names of the S and Z columns of the watch's rows (``why`` names columns by them)."""
        return {"S": [], "Z": []}

    def _judged(
        self,
        score: float,
        threshold: float,
        details: Dict[str, Any],
        s: Optional[npt.NDArray[np.float32]] = None,
        z: Optional[npt.NDArray[np.float32]] = None,
        fired: Optional[str] = None,
    ) -> Verdict:
        """The verdict on one row; a flagged row says why (``fired``: what flagged it, by default the row's
        score). Without ``s`` and ``z`` the why is left to the caller (``_explain`` on many rows at once)."""
        flagged = (not math.isfinite(score)) or score > threshold
        details.setdefault("fired", [])
        if flagged:
            details["fired"].insert(0, fired or self.row_kind)
            if s is not None and z is not None:
                self._explain([details], np.atleast_2d(s), np.atleast_2d(z))
        return Verdict(flagged=bool(flagged), score=float(score), threshold=float(threshold), details=details)

    row_kind: ClassVar[str] = "row"

    def _explain(self, details: List[Dict[str, Any]], S: npt.ArrayLike, Z: npt.ArrayLike) -> None:
        """Put each row's why into its details, for all the rows at once."""
        if self.monitor is None or not details:
            return
        try:
            names = self.column_names()
            whys = explain(self.monitor, S, Z, names["Z"], names["S"], self.context_range)
        except Exception as exc:  # an explanation must never cost the alert
            whys = [{"error": f"{type(exc).__name__}: {exc}"}] * len(details)
        for d, why in zip(details, whys):
            d["why"] = why

    def _send(self, verdict: Verdict) -> None:
        """Hand a verdict that fired to the notifier."""
        if verdict.flagged:
            logger.warning("%s", _flag_record(self.kind, self.monitor_id, verdict))
            self.alerts.send(verdict.as_result(monitor_id=self.monitor_id, watch=self.kind))

    def _deliver(self, verdicts: Sequence[Verdict], events: Sequence[Optional[Event]]) -> None:
        """Send what judging found: each flagged verdict, then the stream alert its row raised (if any).

        The one place that sends: judging only returns verdicts and events."""
        for verdict, event in zip(verdicts, events):
            self._send(verdict)
            if event is not None:
                self._send_event(*event)

    def _send_event(self, kind: str, event: str, details: Dict[str, Any]) -> None:
        """An alert about the stream, not a row (a drift departed or returned)."""
        self.alerts.send(
            json_ready({"kind": kind, "event": event, "monitor_id": self.monitor_id, "watch": self.kind, **details})
        )

    # ------------------------------------------------------ persistence ----

    def _state(self) -> Dict[str, Any]:
        """What the subclass adds to the saved document (JSON-ready)."""
        return {}

    def _restore(self, state: Dict[str, Any]) -> None:
        """Take back what ``_state`` saved."""

    def _options(self) -> Dict[str, Any]:
        """Constructor arguments of the subclass, saved and passed back on load."""
        return {}

    def to_json(self) -> str:
        """The whole watch (options, monitor, threshold, state) as one JSON document.

        Reference rows are not saved: a loaded watch judges, it does not refit.
        """
        doc = {
            "type": FORMAT,
            "kind": self.kind,
            "false_alarm_rate": self.false_alarm_rate,
            "holdout_fraction": self.holdout_fraction,
            "monitor_id": self.monitor_id,
            "monitor_options": self.monitor_options,
            "options": self._options(),
            "threshold": self.threshold,
            "fit_report": asdict(self.fit_report) if self.fit_report is not None else None,
            "context_range": self.context_range.state() if self.context_range is not None else None,
            "monitor": self.monitor.to_dict() if self.monitor is not None else None,
            "state": self._state(),
        }
        return json.dumps(doc)

    @classmethod
    def from_json(
        cls: Type[W], text: str, *, notifier: Optional[Notifier] = None, model: Any = None, **objects: Any
    ) -> W:
        """Rebuild a watch saved with ``to_json``; the ``notifier`` and the ``model`` are not saved
        and are passed again (the model the watch was fitted on).

        ``objects`` go to the constructor as they are: what a subclass needs
        besides its saved options (the training watch's process group).
        Every field is checked before the watch takes it: a malformed one
        raises ValueError naming the field.
        """
        if model is not None:
            objects["model"] = model
        try:
            doc = json.loads(text)
        except RecursionError:
            raise ValueError("not a saved watch: nested too deeply") from None
        if not isinstance(doc, dict) or doc.get("type") != FORMAT:
            raise ValueError(f"not a saved watch: the \"type\" must be \"{FORMAT}\"")
        if doc.get("kind") != cls.kind:
            raise ValueError(f"a saved {doc.get('kind')!r} watch cannot be loaded as a {cls.kind!r} watch")
        monitor = None
        if _saved.section(doc, "monitor", optional=True) is not None:
            try:
                monitor = BlockwiseAssociationMonitor.from_dict(doc["monitor"])
            except (KeyError, TypeError, ValueError, RuntimeError, AttributeError, OverflowError) as e:
                raise ValueError(f'saved watch has a malformed "monitor": {e}') from e
        options = cls._saved_options(_saved.Saved(doc.get("options", {}), "options"))
        watch = cls(
            false_alarm_rate=_saved.finite_float(doc, "false_alarm_rate", above=0.0, at_most=0.5),
            notifier=notifier,
            monitor_id=_saved.string(doc, "monitor_id"),
            holdout_fraction=_saved.finite_float(doc, "holdout_fraction", above=0.0, below=1.0),
            monitor_options=_saved_monitor_options(doc, monitor),
            **options,
            **objects,
        )
        watch.monitor = monitor
        watch.threshold = _saved.finite_float(doc, "threshold", at_least=0.0, optional=True)
        if (watch.threshold is None) != (monitor is None):
            raise ValueError(
                'saved watch has a malformed "threshold": a fitted watch saves both a monitor and a threshold, '
                "an unfitted one neither"
            )
        report = _saved.section(doc, "fit_report", optional=True)
        if report is not None:
            watch.fit_report = _saved_fit_report(report)
        context = doc.get("context_range")
        if context is not None and monitor is not None and monitor.s_dim is not None:
            watch.context_range = ContextRange.restore(context, int(monitor.s_dim))
        watch._restore(_saved.Saved(doc.get("state") or {}, "state"))
        return watch

    # How a subclass's saved constructor options are checked: name -> checker(options, name).
    _option_checks: ClassVar[Dict[str, Callable[[Dict[str, Any], str], Any]]] = {}

    @classmethod
    def _saved_options(cls, options: Dict[str, Any]) -> Dict[str, Any]:
        """The saved constructor options: the subclass's keyword options only, each through its checker."""
        base = inspect.signature(Watch.__init__).parameters
        known = [
            name
            for name, p in inspect.signature(cls.__init__).parameters.items()
            if p.kind is inspect.Parameter.KEYWORD_ONLY and name not in base
        ]
        _saved.known_keys(options, known, f"an option of a {cls.kind} watch")
        return {
            key: cls._option_checks[key](options, key) if key in cls._option_checks else v for key, v in options.items()
        }

    def save(self, path: "str | os.PathLike[str]") -> None:
        with open(path, "w", encoding="utf-8") as f:
            f.write(self.to_json())

    @classmethod
    def load(
        cls: Type[W],
        path: "str | os.PathLike[str]",
        *,
        notifier: Optional[Notifier] = None,
        model: Any = None,
        **objects: Any,
    ) -> W:
        """``from_json`` on the file at ``path``: ``Watch.load(path, model=model, notifier=notifier)``."""
        with open(path, encoding="utf-8") as f:
            return cls.from_json(f.read(), notifier=notifier, model=model, **objects)

    # ----------------------------------------------------------- alerts ----

    def flush(self, timeout: Optional[float] = 30.0) -> bool:
        """Wait until the alerts sent so far are delivered (or failed); False if ``timeout`` ran out."""
        return self.alerts.flush(timeout)

    async def aflush(self, timeout: Optional[float] = None) -> bool:
        """``flush`` from a coroutine, without blocking its loop."""
        return await self.alerts.aflush(timeout)

    def close(self, timeout: Optional[float] = 30.0) -> bool:
        """Deliver pending alerts and stop the background alert loop; False if some were given up."""
        return self.alerts.close(timeout)
