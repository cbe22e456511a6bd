"""Judges every served request on its own, from the forward pass the server runs anyway."""

from __future__ import annotations

import math
import os
from typing import Any, Dict, List, Optional, Sequence, Tuple, Type, TypeVar, Union

import numpy as np
import numpy.typing as npt
import torch

from velmar.core.extractors.base import AttentionMask, Batch, ModelOutput
from velmar.core.extractors.llm import LLMExtractor
from velmar_server.notifier import Notifier

from . import _saved
from ._base import Event, FitReport, Unpack, Verdict, Watch, WatchOptions
from ._drift import DriftTest
from ._renamed import warn_renamed
from ._threshold import calibrate_threshold, per_sequence_rate

SW = TypeVar("SW", bound="ServingWatch")

# Column of S that holds a sequence's number of positions / 512.
_LENGTH_COLUMN = 5
# Columns of Z before the per-layer blocks: the observed tokens' likelihood.
_LIKELIHOOD_COLUMNS = 2
# Statistics per hooked layer before its projections.
_LAYER_STATS = 5
S_COLUMNS = ("entropy_mean", "entropy_std", "margin_mean", "margin_std", "top_probability_mean", "positions/512")
LAYER_COLUMNS = ("mean_position_norm", "position_std_norm", "position_norm_mean", "position_norm_std", "near_zero")


def _model_or_extractor(model: Any, extractor: Optional[LLMExtractor], method: str) -> Any:
    """The model, from its old keyword ``extractor=`` too (which warns once)."""
    if extractor is None:
        return model
    warn_renamed("ServingWatch", f"{method}(extractor=...)", f"{method}(model=...)")
    if model is not None:
        raise ValueError("pass the model, or an extractor of it, not both")
    return extractor


class ServingWatch(Watch):
    """One verdict per served request, from one row per sequence.

    The server runs its model as it always does (batched, padded, with an
    attention mask); the watch reads that forward pass through
    ``LLMExtractor.extract_sequences``, which gives each sequence a row of its
    own, so a request is judged by its own sequences whatever it was batched
    with. The road::

        watch = ServingWatch(model, notifier=notifier)
        watch.prepare(example_batch)          # chooses the layers to read
        watch.learn(x, model(x))              # normal traffic, until fitted
        verdicts = watch.judge(x, model(x), requests=[2, 1])

    1. ``learn(x, output)`` after forward passes of normal traffic adds
       their sequences to the reference (a few thousand sequences of the
       lengths served); ``add_reference(S, Z)`` adds rows already extracted;
    2. at the first ``judge`` once the reference holds
       ``reference_sequences`` rows (by default ``rows_needed()``), the watch
       fits itself on all of them: the monitor, and the threshold set on
       held-out normal rows for ``false_alarm_rate`` (the fit report says the
       rate it expects); ``fit()`` fits on every reference row at any time;
    3. ``judge(x, output, requests=...)`` returns one ``Verdict`` per request:
       a request of k sequences is flagged when its worst sequence scores
       above the threshold for k sequences, set so that a normal request of
       any size is flagged at ``false_alarm_rate``. Flagged requests go to the
       ``Notifier``, from synchronous or asynchronous server code.

    Drift: a fault of the model can move every request a little, each one
    under the threshold. After each request a sequential test of the
    stream (``DriftTest``: a CUSUM of the requests' p-values against the
    held-out normal scores) is updated; it raises one alert (``"kind":
    "drift"``, ``"event": "departed"``) when the stream departs from normal
    and one (``"returned"``) when it comes back, at a stated rate of one
    false drift alert per ``drift_false_alarms_per`` normal requests
    (None: no drift test). ``watch.drift`` holds the test;
    ``details["drift"]`` of every verdict says where it stands.

    Lengths the reference never held are scored, not refused: between
    reference lengths the monitor interpolates and normal requests keep their
    rate; shorter or longer ones than any in the reference extrapolate and
    are flagged more often (``Verdict.details["length_in_reference"]`` says
    which). Put the shortest and longest lengths served into the reference.

    ``projection_dim`` and ``projection_seed`` choose the random projections
    of each hooked layer's mean position (see ``extract_sequences``); they
    are saved, so a loaded watch reads the same columns.

    ``model`` is the served model, as for ``TrainingWatch(model)``: one road
    for both watches, and the model is what the host holds (the watch builds
    its ``LLMExtractor``). An ``LLMExtractor`` of the model, already set up,
    is taken as it is; ``load(path, model=model)`` takes the model back.
    """

    kind = "serving"
    _option_checks = {
        "projection_dim": lambda doc, key: _saved.integer(doc, key, at_least=0, at_most=256),
        "projection_seed": lambda doc, key: _saved.integer(doc, key, at_least=-(2**63), at_most=2**63 - 1),
        "reference_sequences": lambda doc, key: _saved.integer(doc, key, at_least=2),
    }

    def __init__(
        self,
        model: Union[torch.nn.Module, LLMExtractor, None] = None,
        *,
        projection_dim: int = 16,
        projection_seed: int = 0,
        drift_false_alarms_per: Optional[float] = 10_000.0,
        reference_sequences: Optional[int] = None,
        extractor: Optional[LLMExtractor] = None,
        **options: Unpack[WatchOptions],
    ) -> None:
        """``options``: the keyword arguments of every watch (``WatchOptions``: ``false_alarm_rate``,
        ``notifier``, ``monitor_id`` (default "serving"), ``holdout_fraction``, ``monitor_options``).
        ``extractor=`` is the old name of ``model`` for an ``LLMExtractor``."""
        options.setdefault("monitor_id", "serving")
        super().__init__(**options)
        model = _model_or_extractor(model, extractor, "__init__")
        self.extractor: Optional[LLMExtractor] = (
            model if model is None or isinstance(model, LLMExtractor) else LLMExtractor(model)
        )
        if reference_sequences is not None and _saved.whole_number(reference_sequences, "reference_sequences") < 2:
            raise ValueError(f"reference_sequences must be at least 2, got {reference_sequences!r}")
        self._reference_sequences = None if reference_sequences is None else int(reference_sequences)
        self.projection_dim = _saved.whole_number(projection_dim, "projection_dim")
        self.projection_seed = _saved.whole_number(projection_seed, "projection_seed")
        self.held_out_scores: Optional[npt.NDArray[np.float64]] = None
        self.reference_lengths: Optional[Tuple[int, int]] = None
        self._thresholds: Dict[int, float] = {}
        if drift_false_alarms_per is not None and not float(drift_false_alarms_per) > 1.0:
            raise ValueError(f"drift_false_alarms_per must be > 1 (or None), got {drift_false_alarms_per!r}")
        self.drift_false_alarms_per = None if drift_false_alarms_per is None else float(drift_false_alarms_per)
        self.drift: Optional[DriftTest] = None

    # ------------------------------------------------------------ rows ----

    def rows(
        self, x: Batch, output: ModelOutput, attention_mask: Optional[AttentionMask] = None
    ) -> Tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]:
        """(S, Z), one row per sequence of the batch, from the forward pass just run on ``x``."""
        return self._require_extractor().extract_sequences(
            x, output, attention_mask, self.projection_dim, self.projection_seed
        )

    def _require_extractor(self) -> LLMExtractor:
        if self.extractor is None:
            raise RuntimeError(
                "the serving watch has no model (no extractor): pass it to the constructor, ServingWatch(model) "
                "(or to from_json/load, model=model)"
            )
        return self.extractor

    def prepare(self, example_batch: Any) -> None:
        """Choose the model's layers to read from a typical batch (``LLMExtractor.prepare``): once,
        before the first ``learn`` or ``judge``."""
        self._require_extractor().prepare(example_batch)

    @property
    def reference_sequences(self) -> int:
        """Reference rows (sequences) with which the watch fits itself at its first ``judge``."""
        return self.rows_needed() if self._reference_sequences is None else self._reference_sequences

    def _reference_target(self) -> Optional[int]:
        return self.reference_sequences

    def learn(self, x: Batch, output: ModelOutput, attention_mask: Optional[AttentionMask] = None) -> None:
        """Add every sequence of a forward pass of normal traffic to the reference (the watch fits
        itself at the first ``judge`` once it holds ``reference_sequences``)."""
        self.add_reference(*self.rows(x, output, attention_mask))

    def observe(self, x: Batch, output: ModelOutput, attention_mask: Optional[AttentionMask] = None) -> None:
        """Deprecated name of ``learn``."""
        warn_renamed("ServingWatch", "observe", "learn")
        self.learn(x, output, attention_mask)

    # ------------------------------------------------------------- fit ----

    def fit(self) -> FitReport:
        """Fit on the reference rows; the threshold is set on held-out rows (see ``Watch.fit``)."""
        if self.reference_S and "block_sizes" not in self.monitor_options:
            self.monitor_options["block_sizes"] = self._block_sizes(self.reference_Z[0].shape[1])
        self._thresholds = {}
        report = super().fit()
        lengths = np.concatenate(self.reference_S)[:, _LENGTH_COLUMN] * 512.0
        self.reference_lengths = (int(round(float(lengths.min()))), int(round(float(lengths.max()))))
        self.drift = self._new_drift_test()
        return report

    def _new_drift_test(self) -> Optional[DriftTest]:
        if self.drift_false_alarms_per is None or self.held_out_scores is None:
            return None
        if np.isfinite(self.held_out_scores).sum() < 10:
            return None
        return DriftTest(self.held_out_scores, false_alarms_per=self.drift_false_alarms_per)

    def column_names(self) -> Dict[str, List[str]]:
        """Names of the S and Z columns of the rows (the hooked layers' names once the extractor is prepared)."""
        layers: List[str] = []
        if self.extractor is not None:
            layers = [str(n) for n in getattr(self.extractor.instrumentor, "selected", [])]
        if not layers and self.monitor is not None and self.monitor.z_dim is not None:
            count = (int(self.monitor.z_dim) - _LIKELIHOOD_COLUMNS) // (_LAYER_STATS + self.projection_dim)
            layers = [f"layer {i}" for i in range(count)]
        z = ["nll_mean", "nll_std"]
        for layer in layers:
            z += [f"{layer}.{c}" for c in LAYER_COLUMNS]
            z += [f"{layer}.projection[{j}]" for j in range(self.projection_dim)]
        return {"S": list(S_COLUMNS), "Z": z}

    def _block_sizes(self, z_dim: int) -> Tuple[int, ...]:
        """The likelihood, then each layer's statistics and each layer's projections, one block each."""
        per_layer = _LAYER_STATS + self.projection_dim
        layers = (z_dim - _LIKELIHOOD_COLUMNS) // per_layer
        if layers * per_layer + _LIKELIHOOD_COLUMNS != z_dim:
            raise ValueError(
                f"Z has {z_dim} columns, not 2 + layers * (5 + {self.projection_dim}): rows of another projection_dim?"
            )
        blocks: List[int] = [_LIKELIHOOD_COLUMNS]
        for _ in range(layers):
            blocks.append(_LAYER_STATS)
            if self.projection_dim:
                blocks.append(self.projection_dim)
        return tuple(blocks)

    def _threshold_from(self, held_out_scores: npt.NDArray[np.float64]) -> float:
        self.held_out_scores = np.sort(np.asarray(held_out_scores, dtype=np.float64))
        return calibrate_threshold(self.held_out_scores, self.false_alarm_rate)

    def threshold_for(self, sequences: int) -> float:
        """The threshold a request of ``sequences`` sequences is judged by (its worst one against it):
        set on the held-out rows for the per-sequence rate that makes the request's rate the stated one."""
        base = self._require_threshold()
        k = max(1, int(sequences))
        if k == 1 or self.held_out_scores is None:
            return base
        if k not in self._thresholds:
            self._thresholds[k] = calibrate_threshold(self.held_out_scores, per_sequence_rate(self.false_alarm_rate, k))
        return self._thresholds[k]

    # ----------------------------------------------------------- judge ----

    def scores(self, S: npt.ArrayLike, Z: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The monitor's score of every sequence row."""
        return self._require_monitor().score_batch(
            np.atleast_2d(np.asarray(S, dtype=np.float32)), np.atleast_2d(np.asarray(Z, dtype=np.float32))
        )

    def judge(
        self,
        x: Batch,
        output: ModelOutput,
        requests: Optional[Sequence[int]] = None,
        attention_mask: Optional[AttentionMask] = None,
        request_ids: Optional[Sequence[Any]] = None,
    ) -> List[Verdict]:
        """One verdict per request of the forward pass just run on ``x``.

        ``requests`` gives the number of sequences of each request, in the
        batch's order (they sum to the batch size); None: every sequence is a
        request of its own. ``request_ids`` (optional, one per request) go
        into the verdicts and the alerts.
        """
        S, Z = self.rows(x, output, attention_mask)
        return self.judge_rows(S, Z, requests, request_ids)

    def judge_rows(
        self,
        S: npt.ArrayLike,
        Z: npt.ArrayLike,
        requests: Optional[Sequence[int]] = None,
        request_ids: Optional[Sequence[Any]] = None,
    ) -> List[Verdict]:
        """``judge`` on rows already extracted (one per sequence)."""
        self._fit_if_due()
        verdicts, events = self._judge_requests(S, Z, requests, request_ids)
        self._deliver(verdicts, events)
        return verdicts

    def _judge_requests(
        self,
        S: npt.ArrayLike,
        Z: npt.ArrayLike,
        requests: Optional[Sequence[int]],
        request_ids: Optional[Sequence[Any]],
    ) -> Tuple[List[Verdict], List[Optional[Event]]]:
        """The requests' verdicts and the drift alert each raised (None: none); sends nothing."""
        S = np.atleast_2d(np.asarray(S, dtype=np.float32))
        scores = self.scores(S, Z)
        n = scores.shape[0]
        sizes = (
            [1] * n if requests is None else [_saved.whole_number(k, f"requests[{i}]") for i, k in enumerate(requests)]
        )
        if any(k < 1 for k in sizes) or sum(sizes) != n:
            raise ValueError(f"requests {sizes} do not cut the batch's {n} sequences into requests of at least one")
        if request_ids is not None and len(request_ids) != len(sizes):
            raise ValueError(f"{len(request_ids)} request ids for {len(sizes)} requests")
        lo, hi = self.reference_lengths or (0, 1 << 62)
        lengths = np.rint(S[:, _LENGTH_COLUMN] * 512.0).astype(np.int64)
        Z = np.atleast_2d(np.asarray(Z, dtype=np.float32))
        verdicts: List[Verdict] = []
        worst_rows: List[int] = []
        events: List[Optional[Event]] = []
        start = 0
        for i, k in enumerate(sizes):
            own = scores[start : start + k]
            own_lengths = lengths[start : start + k]
            # NaN counts as worst (argmax of a NaN-free copy would hide it).
            worst = int(np.argmax(np.where(np.isfinite(own), own, np.inf)))
            details: Dict[str, Any] = {
                "sequences": k,
                "worst_sequence": worst,
                "sequence_scores": [float(v) if math.isfinite(v) else str(v) for v in own],
                "lengths": [int(v) for v in own_lengths],
                "length_in_reference": bool(((own_lengths >= lo) & (own_lengths <= hi)).all()),
            }
            if request_ids is not None:
                details["request"] = request_ids[i]
            drift = self._drift_update(float(own[worst]), k, details)
            verdicts.append(self._judged(float(own[worst]), self.threshold_for(k), details))
            worst_rows.append(start + worst)
            events.append(
                None if drift is None else ("drift", drift, dict(details["drift"], **self._request_of(details)))
            )
            start += k
        flagged = [i for i, v in enumerate(verdicts) if v.flagged]
        rows = [worst_rows[i] for i in flagged]
        self._explain([verdicts[i].details for i in flagged], S[rows], Z[rows])
        return verdicts, events

    row_kind = "request"

    def _drift_update(self, worst: float, sequences: int, details: Dict[str, Any]) -> Optional[str]:
        """Feed the request to the drift test; its standing (and an event) goes into ``details``."""
        if self.drift is None:
            return None
        event = self.drift.update(worst, sequences)
        details["drift"] = dict(self.drift.summary(), requests=self.drift.items)
        if event is not None:
            details["drift"]["event"] = event
            details["fired"] = ["drift"]
        return event

    @staticmethod
    def _request_of(details: Dict[str, Any]) -> Dict[str, Any]:
        return {"request": details["request"]} if "request" in details else {}

    # ------------------------------------------------------ persistence ----

    def _options(self) -> Dict[str, Any]:
        return {
            "projection_dim": self.projection_dim,
            "projection_seed": self.projection_seed,
            "drift_false_alarms_per": self.drift_false_alarms_per,
            # Only when set: a document without it loads in versions that do not know it.
            **({} if self._reference_sequences is None else {"reference_sequences": self._reference_sequences}),
        }

    def _columns(self) -> Optional[str]:
        """What decides the monitor's Z columns: the projections and the width they give."""
        if self.monitor is None:
            return None
        return _saved.fingerprint("sequence rows", self.projection_dim, self.projection_seed, self.monitor.z_dim)

    def _state(self) -> Dict[str, Any]:
        return {
            "held_out_scores": None if self.held_out_scores is None else [float(v) for v in self.held_out_scores],
            "reference_lengths": None if self.reference_lengths is None else list(self.reference_lengths),
            "drift": None if self.drift is None else self.drift.state(),
            "columns": self._columns(),
        }

    def _restore(self, state: Dict[str, Any]) -> None:
        held = _saved.float_list(state, "held_out_scores", at_least=0.0, nonfinite=True, optional=True, default=None)
        if self.monitor is not None and not held:
            raise _saved.malformed("state.held_out_scores", "must hold the held-out scores of a fitted watch", held)
        self.held_out_scores = None if held is None else np.asarray(held, dtype=np.float64)
        lengths = _saved.int_list(state, "reference_lengths", at_least=1, optional=True, default=None)
        if lengths is not None and (len(lengths) != 2 or lengths[0] > lengths[1]):
            raise _saved.malformed("state.reference_lengths", "must be [shortest, longest]", lengths)
        self.reference_lengths = None if lengths is None else (lengths[0], lengths[1])
        if self.monitor is not None:
            self._check_columns(state)
        drift = _saved.section(state, "drift", optional=True)
        if self.held_out_scores is not None and self.drift_false_alarms_per is not None:
            # A document saved before the drift test starts one afresh.
            self.drift = self._new_drift_test() if drift is None else DriftTest.restore(self.held_out_scores, drift)

    def _check_columns(self, state: Dict[str, Any]) -> None:
        """The saved monitor reads rows of this watch's projections (documents saved before the
        fingerprint was kept are checked by width alone)."""
        assert self.monitor is not None
        s_dim, z_dim, per_layer = self.monitor.s_dim, self.monitor.z_dim, _LAYER_STATS + self.projection_dim
        if s_dim != _LENGTH_COLUMN + 1 or z_dim is None or z_dim < _LIKELIHOOD_COLUMNS:
            raise _saved.malformed("monitor", "must be fitted on sequence rows (S of 6 columns)", (s_dim, z_dim))
        if (z_dim - _LIKELIHOOD_COLUMNS) % per_layer:
            raise _saved.malformed(
                "options.projection_dim",
                f"must give the monitor's {z_dim} Z columns (2 + layers * (5 + projection_dim))",
                self.projection_dim,
            )
        saved = _saved.string(state, "columns", optional=True, default=None)
        if saved is not None and saved != self._columns():
            raise ValueError(
                'saved watch has a malformed "options": projection_dim or projection_seed is not the one the '
                "monitor was fitted with, so the columns would differ (its \"state.columns\" fingerprint "
                "does not match)"
            )

    @classmethod
    def from_json(
        cls: Type[SW],
        text: str,
        *,
        notifier: Optional[Notifier] = None,
        model: Union[torch.nn.Module, LLMExtractor, None] = None,
        extractor: Optional[LLMExtractor] = None,
        **objects: Any,
    ) -> SW:
        """Rebuild a saved watch; the notifier and the model (or an extractor of it) are passed again.
        ``extractor=`` is the old name of ``model`` for an ``LLMExtractor``."""
        model = _model_or_extractor(model, extractor, "from_json")
        return super().from_json(text, notifier=notifier, model=model, **objects)

    @classmethod
    def load(
        cls: Type[SW],
        path: "str | os.PathLike[str]",
        *,
        notifier: Optional[Notifier] = None,
        model: Union[torch.nn.Module, LLMExtractor, None] = None,
        extractor: Optional[LLMExtractor] = None,
        **objects: Any,
    ) -> SW:
        """``from_json`` on the file at ``path``: ``ServingWatch.load(path, model=model, notifier=notifier)``."""
        model = _model_or_extractor(model, extractor, "load")
        with open(path, encoding="utf-8") as f:
            return cls.from_json(f.read(), notifier=notifier, model=model, **objects)
