"""The training watch: judges every optimizer step of a training run.

This file holds the class and its road through a step (micro-batches in, a
row built, reference or verdict out); its other jobs live beside it:
``_step_pooling`` (a step's micro-batches), ``_warmup`` (when the run has
settled), ``_step_rows`` (the row's columns), ``_learning_rate`` (what the
rate alone says), ``_training_state`` (the attributes its parts share),
``_following`` (horizon, refits, drift), ``_after_faults`` (checkpoint,
rollback, relearn) and ``_training_saved`` (the saved document).
"""

from __future__ import annotations

import math
import os
import warnings
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt
import torch

from velmar.core.extractors.llm import LLMExtractor, ParameterSketch

from . import _distributed, _saved
from ._after_faults import AfterFaults
from ._base import Event, FitReport, Unpack, Verdict, WatchOptions
from ._blocks import BlockSpec, find_blocks
from ._drift import DriftTest
from ._following import DRIFT_SHIFT, REFIT_PATIENCE
from ._learning_rate import LR_ABOVE, LR_TURN, lr_event
from ._refit import RefitJob, start_helper
from ._renamed import warn_renamed
from ._step_pooling import StepMeans
from ._step_rows import DISPLACEMENT_FLOOR, S_COLUMNS, z_row
from ._training_saved import TrainingPersistence
from ._warmup import SettleRule

# Kept under the names they had when all of this lived here.
_StepMeans = StepMeans
_SettleRule = SettleRule

__all__ = ["DISPLACEMENT_FLOOR", "DRIFT_SHIFT", "LR_ABOVE", "LR_TURN", "REFIT_PATIENCE", "S_COLUMNS", "TrainingWatch"]


class TrainingWatch(AfterFaults, TrainingPersistence):
    """Judges every optimizer step of a training run; call it once per step.

    Road::

        watch = TrainingWatch(model, notifier=notifier)   # false_alarm_rate=0.01
        for x, y in batches:
            logits = model(x).logits
            loss = F.cross_entropy(logits.flatten(0, 1), y.flatten())
            optimizer.zero_grad(); loss.backward(); optimizer.step()
            verdict = watch.step(logits, loss, lr=optimizer.param_groups[0]["lr"])
            if verdict is not None and verdict.flagged: ...   # already sent to the notifier

    With gradient accumulation, call ``add_micro_batch(logits, loss)`` after
    each micro-batch's forward pass and ``step(lr=...)`` after the optimizer
    step.

    The verbs are those of every watch (see ``Watch``): ``step`` adds the
    step's row to the reference while the watch collects it and fits the
    watch once there are ``reference_steps``, then judges; ``add_reference``
    (rows), ``judge_rows`` (rows of steps, once fitted) and ``fit`` are
    there for rows built elsewhere (a replay). ``model`` is the model the
    watch follows, as for ``ServingWatch(model)``: the steps' rows are read
    from its weights, so the watch is built on the model, not on an
    extractor; ``load(path, model=model)`` takes it back.

    Phases (``phase``): ``"warm-up"`` until the loss and the increments
    settle (``_SettleRule``: a floor of ``warmup_min_steps`` and a ceiling of
    ``warmup_max_steps``), ``"reference"`` while ``reference_steps`` rows are
    collected (by default ``rows_needed()`` for the stated rate), then the
    monitor is fitted, the threshold set, and ``"watching"``: every step gets
    a ``Verdict``. ``step`` returns None for a step it does not judge: during
    the warm-up and the reference, and for a step whose learning rate is
    below ``lr_floor`` times the reference's median rate (the weights then
    move by little more than their rounding; ``skipped`` counts them).

    Rows: S is the extractor's S_train (the loss and five statistics of the
    predicted distributions, pooled over the step's micro-batches). Z is how
    far the step moved the weights: the extractor's T norm deltas and their
    L2 norm, divided by the step's learning rate when the host gives it.
    An AdamW step moves the weights in proportion to the rate, so these
    columns hold still while a schedule decays the rate by orders of
    magnitude. The extractor's moving averages of the norms, and the cosine
    with them, are left out: they rise while the model learns, and their
    step-to-step increments are a smoothed copy of the deltas that carries
    one transient over a dozen steps.

    Threshold: fitted on a window, a monitor scores the steps after the
    window higher than the held-out rows inside it, more so the further
    training has moved on. The threshold is the held-out one times a
    horizon factor: the (1 - rate / 2) quantile of the ratio of a step's
    score to that held-out threshold, over the last ``reference_steps``
    steps judged in calm stretches (half the rate because those steps come
    in correlated runs and are few for a tail: the factor errs high). At the
    first fit a rehearsal gives it: a monitor fitted on the first half of
    the reference scores the second half, steps as far from its window as
    any the first monitor judges, and further.

    Schedules: the reference follows slow healthy drift. Every
    ``follow_every`` judged steps, if at most ``follow_bound`` of them were
    flagged, their ratios join the horizon factor's rows and the monitor is
    refitted on the last ``reference_steps`` rows that passed; a fault flags
    more than that and is never absorbed. The refit runs in a helper process
    while the host trains on (``background_refits``; False fits on the
    training thread, at once) and judges from the first step after its fit is
    done; while a fit runs, the next one waits for it, and a fit still running
    when the next stretch ends is waited for then. Flagged steps, the ``follow_guard``
    steps before a flagged one, and the last ``follow_guard`` steps of a
    stretch (held over to the next one, which may turn out to be a fault's)
    never join: a stretch that closes a few steps into a fault leaves its
    scores out of the factor. The learning rate: a rate above ``lr_jump``
    times every rate the run has used (warm-up included) is flagged at every
    such step ("learning-rate jump": with the rate divided out the rows alone
    would not show it); a rate that moves by more than ``lr_jump`` times from
    one judged step to the next but stays within the rates used (a warm
    restart, a step cut) is the schedule turning: that step alone is flagged
    ("learning-rate turn"), and the new rate holds from then on.

    Drift: beside the per-step verdict, a sequential test of the stream
    (``DriftTest``, a CUSUM of each step's score ratio against the ratios of
    calm steps) raises one alert when the steps depart from normal and one
    when they return (``details["drift"]``; None for
    ``drift_false_alarms_per=None``). A fault that lasts, each of its steps a
    little above normal, shows there.

    After a fault the watch keeps flagging, and stops following, until the
    host acts: ``rollback()`` after restoring the weights saved when it last
    called ``checkpoint()`` (the training history returns to that moment, so
    the next step is judged as if the faulty steps had not happened);
    ``reset_history()`` after loading weights the watch has no checkpoint of
    (the norm history starts afresh: the next step only seeds it); or
    ``relearn()`` to accept the model as it now is (a new warm-up and
    reference).
    """

    kind = "training"
    _option_checks = {
        **{
            key: lambda doc, key, least=least: _saved.integer(doc, key, at_least=least)
            for key, least in (
                ("warmup_min_steps", 0),
                ("warmup_max_steps", 0),
                ("settle_window", 1),
                ("reference_steps", 2),
                ("follow_every", 1),
            )
        },
        "follow_bound": lambda doc, key: _saved.finite_float(doc, key, at_least=0.0, below=1.0),
        "lr_jump": lambda doc, key: _saved.finite_float(doc, key, above=1.0),
        "lr_floor": lambda doc, key: _saved.finite_float(doc, key, at_least=0.0),
        "background_refits": lambda doc, key: _saved.boolean(doc, key),
    }

    def __init__(
        self,
        model: Optional[torch.nn.Module] = None,
        *,
        warmup_min_steps: int = 500,
        warmup_max_steps: int = 3000,
        settle_window: int = 100,
        reference_steps: Optional[int] = None,
        follow_every: int = 50,
        follow_bound: float = 0.3,
        lr_jump: float = 2.0,
        lr_floor: float = 1e-3,
        follow_guard: int = 10,
        drift_false_alarms_per: Optional[float] = 10_000.0,
        blocks: Optional[Sequence[BlockSpec]] = None,
        max_blocks: int = 16,
        sketch_dim: int = 256,
        process_group: Any = "default",
        background_refits: bool = True,
        **options: Unpack[WatchOptions],
    ) -> None:
        """``options``: the keyword arguments of every watch (``WatchOptions``: ``false_alarm_rate``,
        ``notifier``, ``monitor_id`` (default "training"), ``holdout_fraction``, ``monitor_options``)."""
        options.setdefault("monitor_id", "training")
        super().__init__(**options)
        if int(settle_window) <= 0 or int(warmup_min_steps) > int(warmup_max_steps):
            raise ValueError("need settle_window > 0 and warmup_min_steps <= warmup_max_steps")
        self.warmup_min_steps = int(warmup_min_steps)
        self.warmup_max_steps = int(warmup_max_steps)
        self.settle_window = int(settle_window)
        self.reference_steps = int(reference_steps) if reference_steps is not None else self.rows_needed()
        if self.reference_steps < 2:
            raise ValueError("reference_steps must be at least 2")
        if self.reference_steps < self.rows_needed():
            warnings.warn(
                f"{self.reference_steps} reference rows are fewer than the {self.rows_needed()} that a "
                f"false-alarm rate of {self.false_alarm_rate:g} needs: healthy steps will be flagged "
                "more often than stated",
                UserWarning,
                stacklevel=2,
            )
        if int(follow_every) <= 0 or not (0.0 <= float(follow_bound) < 1.0):
            raise ValueError("need follow_every > 0 and follow_bound in [0, 1)")
        if not (float(lr_floor) >= 0.0 and float(lr_jump) > 1.0):
            raise ValueError("need lr_floor >= 0 and lr_jump > 1")
        if not (0 <= int(follow_guard) < int(follow_every)):
            raise ValueError("need 0 <= follow_guard < follow_every")
        if drift_false_alarms_per is not None and not float(drift_false_alarms_per) > 1.0:
            raise ValueError(f"drift_false_alarms_per must be > 1 (or None), got {drift_false_alarms_per!r}")
        self.follow_every = int(follow_every)
        self.follow_bound = float(follow_bound)
        self.follow_guard = int(follow_guard)
        self.drift_false_alarms_per = None if drift_false_alarms_per is None else float(drift_false_alarms_per)
        self.drift: Optional[DriftTest] = None
        self.lr_jump = float(lr_jump)
        self.lr_floor = float(lr_floor)
        if int(max_blocks) < 1 or not (1 <= int(sketch_dim) <= 65536):
            raise ValueError("need max_blocks >= 1 and sketch_dim in [1, 65536]")
        self.background_refits = bool(background_refits)
        self._refit_job: Optional[RefitJob] = None  # the refit running in the helper
        self._refit_stretches = 0  # stretches closed while it runs
        self.max_blocks = int(max_blocks)
        self.sketch_dim = int(sketch_dim)
        self._blocks_asked = None if blocks is None else list(blocks)
        self.block_names: List[str] = []
        self._sketch: Optional[ParameterSketch] = None
        self._prev_sketch: Optional[npt.NDArray[np.float64]] = None
        self._norm_columns: Optional[int] = None  # T, the extractor's tracked children
        self.extractor: Optional[LLMExtractor] = None
        self._saved_history: Optional[Dict[str, Any]] = None
        self._group = _distributed.resolve_group(process_group)
        self._exchange: Optional[_distributed.StepExchange] = None
        if model is not None:
            self.attach(model)
        self.phase = "warm-up"
        self.steps = 0
        self.warmup_reason = ""
        self.refits = 0
        self.skipped = 0
        self.horizon_factor = 1.0
        self._settle = SettleRule(self.settle_window, self.warmup_min_steps, self.warmup_max_steps)
        self._pending = StepMeans()
        self._single: Optional[npt.NDArray[np.float32]] = None
        self._lr_ok: Optional[float] = None  # the rate of the last judged step (or reference row)
        self._lr_top: Optional[float] = None  # the highest rate the run has used, warm-up included
        self._per_lr: Optional[bool] = None  # whether the reference rows were divided by the rate
        self._reference_lrs: List[float] = []
        self._lr_reference: Optional[float] = None  # the reference rows' median rate
        self._base_threshold: Optional[float] = None  # the held-out threshold, before the horizon factor
        self._horizon: List[float] = []  # judged steps' score / held-out threshold
        # (flagged, ratio or NaN while drifting, row) of the steps since the last follow, held-over ones first
        self._block: List[Tuple[bool, float, npt.NDArray[np.float32]]] = []
        self._block_new = 0  # steps of the block judged since the last follow
        self._window: List[npt.NDArray[np.float32]] = []  # recent rows that passed, S and Z side by side
        self._checkpoint: Optional[Dict[str, Any]] = None

    # ----------------------------------------------------------- wiring ----

    def attach(self, model: torch.nn.Module) -> None:
        """Follow ``model`` (a loaded watch needs its model again)."""
        extractor = LLMExtractor(model)
        found = find_blocks(model, max_blocks=self.max_blocks, blocks=self._blocks_asked)
        # A block frozen from the start (embeddings kept fixed in a fine-tuning run) never moves: a column of
        # zeros the monitor cannot standardise. Blocks the host names are followed whatever their state.
        if self._blocks_asked is None:
            found = [(name, params) for name, params in found if any(p.requires_grad for p in params)] or found
        if self._group is not None:
            self._exchange = _distributed.StepExchange(self._group, model)
            self._sketch = self._exchange.block_sketch([params for _, params in found], self.sketch_dim)
            self._exchange.track(model, extractor.tracked_modules())
        else:
            self._sketch = ParameterSketch([params for _, params in found], self.sketch_dim, 0)
        self.block_names = [name for name, _ in found]
        self.extractor, self._prev_sketch = extractor, None
        self._norm_columns = len(extractor.tracked_modules())
        self._restore_history()

    @property
    def distributed(self) -> Optional[_distributed.StepExchange]:
        """The process group's exchange when the watch spans several ranks (call ``step`` on every rank)."""
        return self._exchange

    def column_names(self) -> Dict[str, List[str]]:
        """Names of the S and Z columns of the watch's rows (``why`` names columns by them)."""
        if self.extractor is None:  # rows handed in without a model (a replay): columns by position
            width = self.monitor.z_dim if self.monitor is not None and self.monitor.z_dim is not None else 0
            return {"S": list(S_COLUMNS), "Z": [f"z[{i}]" for i in range(int(width))]}
        names = self.extractor.tracked_modules()
        z = [f"norm_delta[{n}]" for n in names] + ["delta_l2"]
        if self._sketch is not None:
            z += [f"displacement[{n}]" for n in self.block_names] + ["displacement_l2"]
        return {"S": list(S_COLUMNS), "Z": z}

    # ------------------------------------------------------------ steps ----

    @property
    def observed(self) -> int:
        """Micro-batches taken by ``add_micro_batch`` for the step not yet closed."""
        return self._pending.count

    def add_micro_batch(self, logits: torch.Tensor, loss: torch.Tensor, *, summed: bool = False) -> None:
        """Take one micro-batch's logits and loss (call after its forward pass).

        ``summed=True`` when the micro-batches' losses add up to the step's
        loss (each divided by the step's token count); by default the step's
        loss is their mean weighted by rows.
        """
        s = self._require_extractor().training_s(logits, loss)
        shape = getattr(logits, "shape", None)
        rows = int(np.prod(shape[:-1])) if shape is not None and len(shape) > 1 else 1
        self._single = s if not self._pending else None
        self._pending.add(s, rows, summed)

    def observe(self, logits: torch.Tensor, loss: torch.Tensor, *, summed: bool = False) -> None:
        """Deprecated name of ``add_micro_batch``."""
        warn_renamed("TrainingWatch", "observe", "add_micro_batch")
        self.add_micro_batch(logits, loss, summed=summed)

    def step(
        self, logits: Optional[torch.Tensor] = None, loss: Optional[torch.Tensor] = None, *, lr: Optional[float] = None
    ) -> Optional[Verdict]:
        """Close one optimizer step (call after ``optimizer.step()``).

        ``logits`` and ``loss``, if given, are the step's (or its last
        micro-batch's, on top of what ``add_micro_batch`` took). ``lr`` is the
        learning rate the step used (pass it at every step or at none; a NaN,
        an infinity or a negative rate is refused with ValueError, and the
        step's micro-batches stay taken). Returns the step's ``Verdict``
        once the watch is fitted; None during the warm-up and the reference,
        and for a step it does not judge (see the class docstring).
        """
        if self._exchange is None:
            rate = None if lr is None else float(lr)
            if rate is not None and not (math.isfinite(rate) and rate >= 0.0):
                raise ValueError(f"lr must be a finite learning rate >= 0, got {lr!r}")
        if logits is not None or loss is not None:
            if logits is None or loss is None:
                raise ValueError("step() takes both logits and loss, or neither (after add_micro_batch())")
            self.add_micro_batch(logits, loss)
        if self._exchange is not None:  # every rank is here: a bad argument is raised after the exchange
            return _distributed.step(self, lr)
        if not self._pending:
            raise RuntimeError("no micro-batch observed for this step: pass logits and loss, or call add_micro_batch()")
        extractor = self._require_extractor()
        pending, single = self._pending, self._single
        self._pending, self._single = StepMeans(), None
        # One micro-batch: the extractor's row as it stands.
        s = single if single is not None else pending.s_row()
        z = extractor.training_z()
        return self._close_step(s, z, rate, self._displacement())

    def _close_step(
        self,
        s: npt.NDArray[np.float32],
        z: npt.NDArray[np.float32],
        rate: Optional[float],
        displacement: Optional[npt.NDArray[np.float64]],
    ) -> Optional[Verdict]:
        self.steps += 1
        row = self._z_row(z, rate, displacement)
        if row is None:
            return None
        return self._take(s, row, rate)

    def _displacement(self) -> Optional[npt.NDArray[np.float64]]:
        """How far each block's weights moved since the last step, from their sketches (None at the first)."""
        if self._sketch is None:
            return None
        now = self._sketch.sketch()
        prev, self._prev_sketch = self._prev_sketch, now
        return None if prev is None else np.linalg.norm(now - prev, axis=1)

    def _reference_target(self) -> Optional[int]:
        return self.reference_steps

    # The row's Z (see ``z_row``); a replay may put its own in its place.
    _z_row = staticmethod(z_row)

    def judge_rows(
        self, S: npt.ArrayLike, Z: npt.ArrayLike, *, lr: Optional[Sequence[float]] = None
    ) -> List[Optional[Verdict]]:
        """Judge rows built elsewhere (a replay), one per optimizer step in order, as ``step`` judges.

        ``S`` holds the ``S_COLUMNS``, ``Z`` the row's Z (per unit of rate
        when ``lr`` gives the steps' rates, one each). The watch must be
        fitted; a step below ``lr_floor`` gets None, as at ``step``.
        """
        self._require_threshold()
        s_rows = np.atleast_2d(np.asarray(S, dtype=np.float32))
        z_rows = np.atleast_2d(np.asarray(Z, dtype=np.float32))
        rates = [None] * s_rows.shape[0] if lr is None else [float(r) for r in lr]
        if z_rows.shape[0] != s_rows.shape[0] or len(rates) != s_rows.shape[0]:
            raise ValueError(f"S has {s_rows.shape[0]} rows, Z {z_rows.shape[0]} and lr {len(rates)}")
        verdicts: List[Optional[Verdict]] = []
        for s, z, rate in zip(s_rows, z_rows, rates):
            self.steps += 1
            verdicts.append(self._take(s, z, rate))
        return verdicts

    def _take(self, s: npt.NDArray[np.float32], z: npt.NDArray[np.float32], lr: Optional[float]) -> Optional[Verdict]:
        if lr is not None and self.phase != "watching":
            self._lr_top = lr if self._lr_top is None else max(self._lr_top, lr)
        if self.phase == "warm-up":
            if self._settle.add(float(s[0]), float(np.abs(z[: self._norm_columns or z.shape[0] - 1]).sum())):
                self.phase, self.warmup_reason = "reference", self._settle.reason
            self._lr_ok = lr if lr is not None else self._lr_ok
            return None
        per_lr = lr is not None
        if self._per_lr is None:
            self._per_lr = per_lr
        elif per_lr != self._per_lr:
            raise ValueError(
                "this watch's rows are "
                + (
                    "per unit of learning rate: pass lr= at every step"
                    if self._per_lr
                    else "taken without lr: pass lr= at no step"
                )
            )
        if self.phase == "reference":
            self.add_reference(s, z)
            self._window.append(np.concatenate([s, z]))
            if lr is not None:
                self._reference_lrs.append(lr)
                self._lr_ok = lr
            if self.reference_rows >= self.reference_steps:
                if self._reference_lrs:
                    self._lr_reference = float(np.median(self._reference_lrs))
                self.fit()
                self.phase = "watching"
            return None
        if lr is not None and self._lr_reference is not None and lr < self.lr_floor * self._lr_reference:
            self.skipped += 1
            return None
        verdict, event, ratio = self._judge(s, z, lr)
        self._deliver([verdict], [event])
        self._record(verdict, ratio, s, z)
        return verdict

    def _send(self, verdict: Verdict) -> None:
        exchange = self._exchange
        if exchange is not None:
            if exchange.rank != 0:
                return
            if verdict.flagged:
                reference = np.concatenate(self.reference_S) if self.reference_S else None
                verdict.details["distributed"] = exchange.origin(reference)
        super()._send(verdict)

    def _send_event(self, kind: str, event: str, details: Dict[str, Any]) -> None:
        if self._exchange is not None:
            if self._exchange.rank != 0:
                return
            details = dict(details, world=self._exchange.world)
        super()._send_event(kind, event, details)

    # ------------------------------------------------------------- fit ----

    def fit(self) -> FitReport:
        """Fit on the reference rows; the threshold is the held-out one times the horizon factor.

        With no judged steps to take the factor from yet, a rehearsal gives
        it (see the class docstring).
        """
        if self.reference_S and "block_sizes" not in self.monitor_options:
            sizes = self._block_sizes(self.reference_Z[0].shape[1])
            if sizes is not None:
                self.monitor_options["block_sizes"] = sizes
        if not self._horizon and self.reference_S:
            self._horizon = self._rehearse(np.concatenate(self.reference_S), np.concatenate(self.reference_Z))
        report = super().fit()
        if self.background_refits:
            start_helper()
        report.horizon_factor = self.horizon_factor
        self._renew_drift()
        return report

    def _block_sizes(self, z_dim: int) -> Optional[Tuple[int, ...]]:
        """The norm deltas and their L2 norm as one block of the monitor, the displacements and theirs as another."""
        t = self._norm_columns
        if t is None or self._sketch is None or z_dim != t + 1 + len(self.block_names) + 1:
            return None
        return (t + 1, len(self.block_names) + 1)

    # ----------------------------------------------------------- judge ----

    row_kind = "step"

    def _judge(
        self, s: npt.NDArray[np.float32], z: npt.NDArray[np.float32], lr: Optional[float]
    ) -> Tuple[Verdict, Optional[Event], float]:
        """The step's verdict, the drift alert it raised (if any) and its score ratio; sends nothing."""
        if self._refit_job is not None and self._refit_job.ready():
            self._take_refit()
        monitor = self._require_monitor()
        threshold = self._require_threshold()
        score = float(monitor.score(s, z))
        base = self._base_threshold if self._base_threshold is not None else threshold
        ratio = score / base if base > 0.0 else math.inf
        details: Dict[str, Any] = {"step": self.steps, "phase": self.phase, "loss": float(s[0])}
        if lr is not None:
            details["lr"] = lr
        lr_says, self._lr_top = lr_event(lr, self._lr_top, self._lr_ok, self.lr_jump)
        drift = self._drift_update(ratio, details)
        verdict = self._judged(score, threshold, details, s, z)
        if lr_says is not None:
            details["reason"] = lr_says
            if not verdict.flagged:
                verdict.flagged = True
                details["fired"].insert(0, lr_says)
            details.setdefault("why", {})["lr"] = {"lr": lr, "previous": self._lr_ok, "highest": self._lr_top}
        if lr_says != LR_ABOVE:
            self._lr_ok = lr if lr is not None else self._lr_ok
        event: Optional[Event] = None
        if drift is not None:
            event = ("drift", drift, dict(details["drift"], step=self.steps))
        return verdict, event, ratio

    def _record(self, verdict: Verdict, ratio: float, s: npt.NDArray[np.float32], z: npt.NDArray[np.float32]) -> None:
        """Keep the judged step for the stretch the reference follows; close the stretch when it is full."""
        # A step while the stream drifts stays out of the pool (its ratio is the fault's, if one lasts) but
        # not out of the window: a healthy slow drift is what the refits follow, and it ends the drift.
        drifting = self.drift is not None and self.drift.drifting
        self._block.append((verdict.flagged, math.nan if drifting else ratio, np.concatenate([s, z])))
        self._block_new += 1
        if self._block_new >= self.follow_every:
            self._follow()

    # ------------------------------------------------------ persistence ----

    def save(self, path: "str | os.PathLike[str]") -> None:
        """Write the watch to ``path``; across a process group only rank 0 writes (it alone holds the
        monitor), and every rank loads the file."""
        if self._exchange is not None and self._exchange.rank != 0:
            return
        super().save(path)
