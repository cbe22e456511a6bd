"""The training watch: judges every optimizer step of a training run."""

from __future__ import annotations

import copy
import math
import os
import warnings
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt
import torch

from velmar.core.extractors.llm import LLMExtractor, ParameterSketch
from velmar_server.notifier import Notifier

from . import _distributed, _saved
from ._base import FitReport, Verdict, Watch, _json_float
from ._blocks import BlockSpec, find_blocks
from ._drift import DriftTest
from ._refit import RefitJob, start_helper
from ._threshold import calibrate_threshold

LR_ABOVE = "learning-rate jump"  # above every rate the run has used: flagged at every such step
LR_TURN = "learning-rate turn"  # a restart or a cut of the schedule: one alert, then the new rate holds
# The drift test's shift over steps: a whole standard deviation, not half of one as at serving. Healthy
# steps come in correlated runs (a step's score ratio correlates about 0.5 with the next one's), which a
# half-deviation CUSUM reads as drift every few hundred steps; a fault that lasts moves the ratios by far more.
DRIFT_SHIFT = 1.0
# Added to a displacement per unit of rate before its log: far under any healthy movement (an AdamW step
# moves each weight by about the rate, so a block of n weights moves about sqrt(n) per unit of rate).
DISPLACEMENT_FLOOR = 1e-6
# Stretches a refit may run in the helper before the loop waits for it.
REFIT_PATIENCE = 2

# Names of the row's columns, for reports and for hosts that read the rows.
S_COLUMNS = ("loss", "entropy_mean", "entropy_std", "margin_mean", "margin_std", "top_probability_mean")


class _StepMeans:
    """Pools the extractor's S_train of the micro-batches of one optimizer step.

    The five logit statistics are means and population deviations over the
    micro-batch's rows; pooled with the row counts they are those of all the
    step's rows, so the step's S does not depend on how the batch was cut.
    """

    def __init__(self) -> None:
        self.count = 0
        self.rows = 0.0
        self.loss_weight = 0.0
        self.loss = 0.0
        self.summed_loss: Optional[bool] = None
        self.sums = np.zeros(5, dtype=np.float64)  # entropy mean, its square mean, margin mean, its square mean, top-p

    def add(self, s: npt.NDArray[np.float32], rows: int, summed: bool) -> None:
        if self.summed_loss is not None and self.summed_loss != summed:
            raise ValueError("the micro-batches of one step mix summed and averaged losses")
        self.summed_loss = summed
        self.count += 1
        v = s.astype(np.float64)
        w = float(rows)
        self.rows += w
        if summed:
            self.loss += v[0]
        else:
            self.loss += w * v[0]
            self.loss_weight += w
        self.sums += w * np.array([v[1], v[2] ** 2 + v[1] ** 2, v[3], v[4] ** 2 + v[3] ** 2, v[5]])

    def __bool__(self) -> bool:
        return self.rows > 0

    def s_row(self) -> npt.NDArray[np.float32]:
        m = self.sums / self.rows
        loss = self.loss if self.summed_loss else self.loss / self.loss_weight
        ent_std = math.sqrt(max(m[1] - m[0] ** 2, 0.0))
        margin_std = math.sqrt(max(m[3] - m[2] ** 2, 0.0))
        return np.array([loss, m[0], ent_std, m[2], margin_std, m[4]], dtype=np.float32)


class _SettleRule:
    """Ends the warm-up once the loss and the weight-norm increments settle.

    Every ``window`` steps the last window is compared with the one before:
    the loss has settled when its median moved by less than its spread
    within the window (population deviation), and the increments have when
    the median size of a step's norm deltas (per unit of learning rate, when
    the host gives it) moved by less than a quarter.
    The warm-up ends at the first comparison where both hold, once at least
    ``min_steps`` steps were seen, and after ``max_steps`` steps whatever the
    comparisons say.
    """

    SIZE_TOLERANCE = 0.25

    def __init__(self, window: int, min_steps: int, max_steps: int) -> None:
        self.window = window
        self.min_steps = min_steps
        self.max_steps = max_steps
        self.steps = 0
        self.loss: List[float] = []
        self.size: List[float] = []
        self.reason = ""

    def add(self, loss: float, size: float) -> bool:
        """Take one step's loss and delta size; True once the warm-up is over."""
        self.steps += 1
        self.loss.append(loss)
        self.size.append(size)
        del self.loss[: -2 * self.window], self.size[: -2 * self.window]
        if self.steps >= self.max_steps:
            self.reason = f"ceiling of {self.max_steps} steps"
            return True
        if self.steps < max(self.min_steps, 2 * self.window) or self.steps % self.window:
            return False
        w = self.window
        losses = np.asarray(self.loss, dtype=np.float64)
        sizes = np.asarray(self.size, dtype=np.float64)
        loss_moved = abs(float(np.median(losses[w:]) - np.median(losses[:w])))
        size_level = float(np.median(sizes[w:]))
        size_moved = abs(float(np.median(sizes[:w])) - size_level)
        if loss_moved < float(np.std(losses[w:])) and size_moved <= self.SIZE_TOLERANCE * size_level:
            self.reason = f"loss and increments settled after {self.steps} steps"
            return True
        return False

    def state(self) -> Dict[str, Any]:
        return {"steps": self.steps, "loss": list(self.loss), "size": list(self.size)}

    def restore(self, state: Dict[str, Any]) -> None:
        kept = 2 * self.window
        self.steps = _saved.integer(state, "steps", at_least=0, default=0)
        self.loss = _saved.float_list(state, "loss", nonfinite=True, max_len=kept, default=[])
        self.size = _saved.float_list(state, "size", at_least=0.0, nonfinite=True, max_len=kept, default=[])
        if len(self.loss) != len(self.size) or len(self.loss) > self.steps:
            raise _saved.malformed(
                _saved.where(state, "size"), "must hold one value per kept step, as \"loss\" does", self.size
            )


def _saved_norms(history: Dict[str, Any]) -> Dict[str, Dict[str, float]]:
    """The extractor's saved norm history: one finite norm >= 0 per tracked module, in both maps."""
    out = {}
    for key in ("prev_norms", "ema_norms"):
        norms = _saved.section(history, key)
        assert norms is not None
        out[key] = {name: _saved.finite_float(norms, name, at_least=0.0) for name in norms}
    if sorted(out["prev_norms"]) != sorted(out["ema_norms"]):
        raise _saved.malformed(_saved.where(history, "ema_norms"), "must name the modules of \"prev_norms\"", out)
    return out


class TrainingWatch(Watch):
    """Judges every optimizer step of a training run; call it once per step.

    Road::

        watch = TrainingWatch(model, notifier=notifier)   # false_alarm_rate=0.01
        for x, y in batches:
            logits = model(x).logits
            loss = F.cross_entropy(logits.flatten(0, 1), y.flatten())
            optimizer.zero_grad(); loss.backward(); optimizer.step()
            verdict = watch.step(logits, loss, lr=optimizer.param_groups[0]["lr"])
            if verdict is not None and verdict.flagged: ...   # already sent to the notifier

    With gradient accumulation, call ``observe(logits, loss)`` after each
    micro-batch's forward pass and ``step(lr=...)`` after the optimizer step.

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
    after ``REFIT_PATIENCE`` stretches is waited for. Flagged steps, the ``follow_guard``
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
        false_alarm_rate: float = 0.01,
        notifier: Optional[Notifier] = None,
        monitor_id: str = "training",
        holdout_fraction: float = 0.3,
        monitor_options: Optional[Dict[str, Any]] = None,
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
    ) -> None:
        options = dict(monitor_options or {})
        if isinstance(options.get("block_sizes"), list):  # as JSON gives it back
            options["block_sizes"] = tuple(options["block_sizes"])
        super().__init__(
            false_alarm_rate=false_alarm_rate,
            notifier=notifier,
            monitor_id=monitor_id,
            holdout_fraction=holdout_fraction,
            monitor_options=options,
        )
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
        self._settle = _SettleRule(self.settle_window, self.warmup_min_steps, self.warmup_max_steps)
        self._pending = _StepMeans()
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
            self._exchange.track(model, extractor._tracked_names)
        else:
            self._sketch = ParameterSketch([params for _, params in found], self.sketch_dim, 0)
        self.block_names = [name for name, _ in found]
        self.extractor, self._prev_sketch = extractor, None
        self._norm_columns = len(extractor._tracked_names)
        self._restore_history()

    @property
    def distributed(self) -> Optional[_distributed.StepExchange]:
        """The process group's exchange when the watch spans several ranks (call ``step`` on every rank)."""
        return self._exchange

    @property
    def tracked(self) -> int:
        """T: how many top-level children of the model the extractor follows."""
        return len(self._require_extractor()._tracked_names)

    def column_names(self) -> Dict[str, List[str]]:
        """Names of the S and Z columns of the watch's rows (``why`` names columns by them)."""
        if self.extractor is None:  # rows handed in without a model (a replay): columns by position
            width = self.monitor.z_dim if self.monitor is not None and self.monitor.z_dim is not None else 0
            return {"S": list(S_COLUMNS), "Z": [f"z[{i}]" for i in range(int(width))]}
        names = list(self.extractor._tracked_names)
        z = [f"norm_delta[{n}]" for n in names] + ["delta_l2"]
        if self._sketch is not None:
            z += [f"displacement[{n}]" for n in self.block_names] + ["displacement_l2"]
        return {"S": list(S_COLUMNS), "Z": z}

    def recent_rows(self) -> "tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]":
        """The (S, Z) rows the reference follows: the last unflagged rows, oldest first."""
        if not self._window:
            width = len(S_COLUMNS)
            return np.zeros((0, width), np.float32), np.zeros((0, 0), np.float32)
        rows = np.stack(self._window)
        return rows[:, : len(S_COLUMNS)], rows[:, len(S_COLUMNS) :]

    def _require_extractor(self) -> LLMExtractor:
        if self.extractor is None:
            raise RuntimeError("the training watch has no model: pass it to TrainingWatch(model) or attach(model)")
        return self.extractor

    # ------------------------------------------------------------ steps ----

    @property
    def observed(self) -> int:
        """Micro-batches taken by ``observe`` for the step not yet closed."""
        return self._pending.count

    def observe(self, logits: torch.Tensor, loss: torch.Tensor, *, summed: bool = False) -> None:
        """Take one micro-batch's logits and loss (call after its forward pass).

        ``summed=True`` when the micro-batches' losses add up to the step's
        loss (each divided by the step's token count); by default the step's
        loss is their mean weighted by rows.
        """
        extractor = self._require_extractor()
        s = extractor._s_training(logits, loss)
        shape = getattr(logits, "shape", None)
        rows = int(np.prod(shape[:-1])) if shape is not None and len(shape) > 1 else 1
        self._single = s if not self._pending else None
        self._pending.add(s, rows, summed)

    def step(
        self, logits: Optional[torch.Tensor] = None, loss: Optional[torch.Tensor] = None, *, lr: Optional[float] = None
    ) -> Optional[Verdict]:
        """Close one optimizer step (call after ``optimizer.step()``).

        ``logits`` and ``loss``, if given, are the step's (or its last
        micro-batch's, on top of what ``observe`` took). ``lr`` is the
        learning rate the step used (pass it at every step or at none; a NaN,
        an infinity or a negative rate is refused with ValueError, and the
        step's micro-batches stay observed). Returns the step's ``Verdict``
        once the watch is fitted; None during the warm-up and the reference,
        and for a step it does not judge (see the class docstring).
        """
        if self._exchange is None:
            rate = None if lr is None else float(lr)
            if rate is not None and not (math.isfinite(rate) and rate >= 0.0):
                raise ValueError(f"lr must be a finite learning rate >= 0, got {lr!r}")
        if logits is not None or loss is not None:
            if logits is None or loss is None:
                raise ValueError("step() takes both logits and loss, or neither (after observe())")
            self.observe(logits, loss)
        if self._exchange is not None:  # every rank is here: a bad argument is raised after the exchange
            return _distributed.step(self, lr)
        if not self._pending:
            raise RuntimeError("no micro-batch observed for this step: pass logits and loss, or call observe()")
        extractor = self._require_extractor()
        pending, single = self._pending, self._single
        self._pending, self._single = _StepMeans(), None
        # One micro-batch: the extractor's row as it stands.
        s = single if single is not None else pending.s_row()
        z = extractor._z_training()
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

    @staticmethod
    def _z_row(
        z: npt.NDArray[np.float32], lr: Optional[float], displacement: Optional[npt.ArrayLike] = None
    ) -> Optional[npt.NDArray[np.float32]]:
        """The row's Z, per unit of ``lr`` when given: the norm deltas and their L2 norm, then (with a
        model's sketch) each block's displacement and theirs.

        None for a row there is nothing to judge in: the first after a
        (re)start (the extractor then only seeds its history and returns
        zeros, and the sketch has no step to compare with) and a step at a
        learning rate of zero or less.
        """
        t = (z.shape[0] - 2) // 2
        if not np.any(z[t : 2 * t]) or (lr is not None and not lr > 0.0):
            return None
        scale = 1.0 if lr is None else 1.0 / lr
        parts = [scale * z[:t].astype(np.float64), scale * z[2 * t : 2 * t + 1].astype(np.float64)]
        if displacement is not None:
            d = np.asarray(displacement, dtype=np.float64).ravel()
            d = scale * np.append(d, np.sqrt(np.sum(d * d)))
            # On a log scale: a block's movement spreads by factors, and one that stops (0) lies
            # far outside any healthy spread instead of a few deviations below it.
            parts.append(np.log(d + DISPLACEMENT_FLOOR))
        return np.concatenate(parts).astype(np.float32)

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
        return self._judge(s, z, lr)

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

    # ----------------------------------------------------------- judge ----

    row_kind = "step"

    def _judge(self, s: npt.NDArray[np.float32], z: npt.NDArray[np.float32], lr: Optional[float]) -> Verdict:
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
        lr_event = self._lr_event(lr)
        event = self._drift_update(ratio, details)
        verdict = self._judged(score, threshold, details, s, z)
        if lr_event is not None:
            details["reason"] = lr_event
            if not verdict.flagged:
                verdict.flagged = True
                details["fired"].insert(0, lr_event)
            details.setdefault("why", {})["lr"] = {"lr": lr, "previous": self._lr_ok, "highest": self._lr_top}
        if lr_event != LR_ABOVE:
            self._lr_ok = lr if lr is not None else self._lr_ok
        self._send(verdict)
        if event is not None:
            self._send_event("drift", event, dict(details["drift"], step=self.steps))
        # A step while the stream drifts stays out of the pool (its ratio is the fault's, if one lasts) but
        # not out of the window: a healthy slow drift is what the refits follow, and it ends the drift.
        drifting = self.drift is not None and self.drift.drifting
        self._block.append((verdict.flagged, math.nan if drifting else ratio, np.concatenate([s, z])))
        self._block_new += 1
        if self._block_new >= self.follow_every:
            self._follow()
        return verdict

    def _lr_event(self, lr: Optional[float]) -> Optional[str]:
        """What the step's rate says on its own: above every rate used, a turn of the schedule, or nothing."""
        if lr is None:
            return None
        if self._lr_top is not None and lr > self.lr_jump * self._lr_top:
            return LR_ABOVE
        self._lr_top = lr if self._lr_top is None else max(self._lr_top, lr)
        prev = self._lr_ok
        if prev is not None and prev > 0.0 and (lr > self.lr_jump * prev or lr * self.lr_jump < prev):
            return LR_TURN
        return None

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
            # The helper runs below the host's priority and may get no CPU on a busy machine: after a few
            # stretches the loop waits for it rather than judge on with an ever older monitor.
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

    # ------------------------------------------------------- after faults ----

    def reset_history(self) -> None:
        """Call after loading weights (a rollback, a resumed run): the jump is not a step.

        The next step only re-seeds the norm history; judging then goes on
        with the same monitor.
        """
        self._require_extractor().reset_state()
        self._prev_sketch = None
        self._pending, self._single = _StepMeans(), None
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
            "prev_norms": None if extractor is None or extractor._prev_norms is None else dict(extractor._prev_norms),
            "ema_norms": None if extractor is None or extractor._ema_norms is None else dict(extractor._ema_norms),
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
            self.extractor._prev_norms = None if saved["prev_norms"] is None else dict(saved["prev_norms"])
            self.extractor._ema_norms = None if saved["ema_norms"] is None else dict(saved["ema_norms"])
        self._prev_sketch = None if saved["sketch"] is None else saved["sketch"].copy()
        was_drifting = self.drift is not None and self.drift.drifting
        for k, v in saved["learned"].items():
            setattr(self, k, v if k == "monitor" else copy.deepcopy(v))
        if was_drifting and not (self.drift is not None and self.drift.drifting):
            self._send_event("drift", "returned", {"by": "rollback", "step": self.steps})
        self._pending, self._single = _StepMeans(), None

    def relearn(self) -> None:
        """Forget the reference and learn a new one: a new warm-up, reference rows and fit."""
        self.reset_history()
        self.monitor, self.threshold, self.fit_report = None, None, None
        self.reference_S, self.reference_Z, self._window = [], [], []
        self._per_lr, self._reference_lrs, self._lr_reference = None, [], None
        self._lr_ok, self._lr_top, self.drift, self.context_range = None, None, None, None
        self._base_threshold, self._horizon, self.horizon_factor = None, [], 1.0
        self.phase, self.warmup_reason, self._refit_job = "warm-up", "", None
        self._settle = _SettleRule(self.settle_window, self.warmup_min_steps, self.warmup_max_steps)

    # ------------------------------------------------------ persistence ----

    def save(self, path: "str | os.PathLike[str]") -> None:
        """Write the watch to ``path``; across a process group only rank 0 writes (it alone holds the
        monitor), and every rank loads the file."""
        if self._exchange is not None and self._exchange.rank != 0:
            return
        super().save(path)

    def _options(self) -> Dict[str, Any]:
        return {
            "warmup_min_steps": self.warmup_min_steps,
            "warmup_max_steps": self.warmup_max_steps,
            "settle_window": self.settle_window,
            "reference_steps": self.reference_steps,
            "follow_every": self.follow_every,
            "follow_bound": self.follow_bound,
            "lr_jump": self.lr_jump,
            "lr_floor": self.lr_floor,
            "follow_guard": self.follow_guard,
            "drift_false_alarms_per": self.drift_false_alarms_per,
            "blocks": None if self._blocks_asked is None else list(self.block_names),
            "max_blocks": self.max_blocks,
            "sketch_dim": self.sketch_dim,
            "background_refits": self.background_refits,
        }

    def _state(self) -> Dict[str, Any]:
        ext = self.extractor
        return {
            "phase": self.phase,
            "steps": self.steps,
            "warmup_reason": self.warmup_reason,
            "refits": self.refits,
            "settle": self._settle.state(),
            "skipped": self.skipped,
            "lr_ok": self._lr_ok,
            "per_lr": self._per_lr,
            "reference_lrs": list(self._reference_lrs),
            "lr_reference": self._lr_reference,
            "base_threshold": self._base_threshold,
            "horizon_factor": self.horizon_factor,
            "horizon": [_json_float(r) for r in self._horizon],
            "lr_top": self._lr_top,
            "block": [[flagged, _json_float(r), row.tolist()] for flagged, r, row in self._block],
            "block_new": self._block_new,
            "drift": None if self.drift is None else self.drift.state(),
            "block_names": list(self.block_names),
            "sketch": None if self._prev_sketch is None else self._prev_sketch.tolist(),
            "window": [r.tolist() for r in self._window],
            # A refit still running: its rows, so that a loaded watch asks for the same fit again.
            "refit_rows": None
            if self._refit_job is None
            else np.concatenate([self._refit_job.S, self._refit_job.Z], axis=1).tolist(),
            "reference": [np.concatenate([s, z], axis=1).tolist() for s, z in zip(self.reference_S, self.reference_Z)]
            if self.phase == "reference"
            else [],
            "extractor": None
            if ext is None or ext._prev_norms is None or ext._ema_norms is None
            else {"prev_norms": dict(ext._prev_norms), "ema_norms": dict(ext._ema_norms)},
        }

    def _restore(self, state: Dict[str, Any]) -> None:
        fitted = self.monitor is not None
        self.phase = _saved.choice(
            state, "phase", ("warm-up", "reference", "watching"), default="watching" if fitted else "warm-up"
        )
        if self.phase == "watching" and not fitted:
            raise _saved.malformed("state.phase", "is \"watching\" only for a watch saved with its monitor", self.phase)
        self.steps = _saved.integer(state, "steps", at_least=0, default=0)
        self.warmup_reason = _saved.string(state, "warmup_reason", default="")
        self.refits = _saved.integer(state, "refits", at_least=0, default=0)
        settle = _saved.section(state, "settle", optional=True)
        self._settle.restore(settle if settle is not None else {})
        self.skipped = _saved.integer(state, "skipped", at_least=0, default=0)
        # Rates are those of judged steps: finite and above zero (step() refuses others).
        self._lr_ok = _saved.finite_float(state, "lr_ok", above=0.0, optional=True, default=None)
        self._per_lr = _saved.boolean(state, "per_lr", optional=True, default=None)
        self._reference_lrs = _saved.float_list(state, "reference_lrs", above=0.0, default=[])
        self._lr_reference = _saved.finite_float(state, "lr_reference", above=0.0, optional=True, default=None)
        self._base_threshold = _saved.finite_float(state, "base_threshold", at_least=0.0, optional=True, default=None)
        self.horizon_factor = _saved.finite_float(state, "horizon_factor", at_least=1.0, default=1.0)
        # Ratios of scores to a threshold: not negative; infinite or NaN for a non-finite score.
        self._horizon = _saved.float_list(
            state, "horizon", at_least=0.0, nonfinite=True, max_len=self.reference_steps, default=[]
        )
        self._lr_top = _saved.finite_float(state, "lr_top", above=0.0, optional=True, default=self._lr_ok)
        if "block_names" not in state and self.monitor is not None and self.extractor is not None:
            if self.monitor.z_dim == self.tracked + 1:
                # Saved before the blocks' columns: it goes on judging on the columns its monitor was fitted on.
                self._sketch, self.block_names = None, []
        width = self._row_width()
        self._window = _saved.rows(state, "window", width=width, max_len=self.reference_steps, default=[])
        width = self._window[0].shape[0] if self._window else width
        self._block = []
        entries = _saved.elements(state, "block", max_len=self.follow_every + self.follow_guard, default=[])
        for field, entry in entries:
            if not isinstance(entry, list) or len(entry) not in (2, 3):
                raise _saved.malformed(field, "must be [flagged, ratio, row]", entry)
            flagged = _saved.flag(entry[0], field + "[0]")
            ratio = _saved.number(entry[1], field + "[1]", at_least=0.0, nonfinite=True)
            if len(entry) == 2:
                continue  # a stretch saved without its rows (an older document) starts afresh
            row = _saved.rows_at([entry[2]], field + "[2]", width)[0]
            width = row.shape[0]
            self._block.append((flagged, ratio, row))
        self._block_new = _saved.integer(state, "block_new", at_least=0, default=len(self._block))
        s_dim = len(S_COLUMNS)
        for field, block in _saved.elements(state, "reference", default=[]):
            rows = _saved.rows_at(block, field, width)
            if rows:
                width = rows[0].shape[0]
                if width <= s_dim:
                    raise _saved.malformed(field, f"must hold rows of {s_dim} S columns and Z after them", width)
                stacked = np.stack(rows)
                self.add_reference(stacked[:, :s_dim], stacked[:, s_dim:])
        history = _saved.section(state, "extractor", optional=True)
        self._saved_history = None if history is None else _saved_norms(history)
        saved_blocks = _saved.string_list(state, "block_names", default=[]) if "block_names" in state else None
        if self.extractor is not None and saved_blocks is not None and saved_blocks != self.block_names:
            raise ValueError(
                f"saved watch follows the blocks {saved_blocks}, but this model's are {self.block_names}: "
                "load it with the model it watched (or the same blocks=)"
            )
        sketch = state.get("sketch")
        if sketch is not None:
            prev = np.asarray(sketch, dtype=np.float64) if isinstance(sketch, list) else np.zeros(0)
            if prev.shape != (len(saved_blocks or []), self.sketch_dim) or not np.isfinite(prev).all():
                raise _saved.malformed("state.sketch", "must hold one row of sketch_dim finite values per block", "...")
            self._saved_sketch: Optional[npt.NDArray[np.float64]] = prev
        if self.extractor is not None:
            self._restore_history()
        if self._exchange is not None and self._exchange.sharded:
            self._prev_sketch = None  # rank 0's sketch of its own shard: each rank's first step seeds its own
        refit_rows = (
            _saved.rows(state, "refit_rows", width=width, max_len=self.reference_steps)
            if state.get("refit_rows") is not None
            else None
        )
        if refit_rows:
            self._ask_refit(np.stack(refit_rows))
        drift = state.get("drift")
        if drift is not None and self.drift_false_alarms_per is not None and len(self._horizon) >= 10:
            self.drift = DriftTest.restore(self._horizon, drift)
        else:
            self._renew_drift()

    def _row_width(self) -> Optional[int]:
        """Width of a saved row (S then Z), from the monitor or the model; None when neither tells."""
        if self.monitor is not None:
            if self.monitor.s_dim != len(S_COLUMNS):
                raise _saved.malformed("monitor", "must be fitted on rows of 6 S columns", self.monitor.s_dim)
            if self.extractor is not None and self.monitor.z_dim != self._z_width():
                raise _saved.malformed(
                    "monitor", f"must be fitted on this model's {self._z_width()} Z columns", self.monitor.z_dim
                )
            return len(S_COLUMNS) + int(self.monitor.z_dim or 0)
        if self.extractor is not None:
            return len(S_COLUMNS) + self._z_width()
        return None

    def _z_width(self) -> int:
        """Z's width on this model: the norm deltas and theirs, then each block's displacement and theirs."""
        blocks = len(self.block_names) + 1 if self._sketch is not None else 0
        return self.tracked + 1 + blocks

    def _restore_history(self) -> None:
        saved_sketch = getattr(self, "_saved_sketch", None)
        if saved_sketch is not None and self._sketch is not None:
            self._prev_sketch = saved_sketch.copy()
        saved = self._saved_history
        if saved is not None and self.extractor is not None:
            if sorted(saved["prev_norms"]) != sorted(self.extractor._tracked_names):
                raise ValueError(
                    'saved watch has a malformed "state.extractor": its norm history names the modules '
                    f"{sorted(saved['prev_norms'])}, the model tracks {sorted(self.extractor._tracked_names)}"
                )
            self.extractor._prev_norms = {k: float(v) for k, v in saved["prev_norms"].items()}
            self.extractor._ema_norms = {k: float(v) for k, v in saved["ema_norms"].items()}
