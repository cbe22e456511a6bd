"""The training watch: judges every optimizer step of a training run."""

from __future__ import annotations

import math
import warnings
from typing import Any, Dict, List, Optional

import numpy as np
import numpy.typing as npt

from velmar.core.extractors.llm import LLMExtractor
from velmar_server.notifier import Notifier

from ._base import Verdict, Watch

# Names of the row's columns, for reports and for hosts that read the rows.
S_COLUMNS = ("loss", "entropy_mean", "entropy_std", "margin_mean", "margin_std", "top_probability_mean")
# Weight of the previous value in the extractor's moving average of the weight norms.
_EMA_KEEP = 0.9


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
        self.steps = int(state.get("steps", 0))
        self.loss = [float(x) for x in state.get("loss", [])]
        self.size = [float(x) for x in state.get("size", [])]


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
    monitor is fitted, the threshold set on held-out reference rows, and
    ``"watching"``: every step gets a ``Verdict``; ``step`` returns None
    before that.

    Rows: S is the extractor's S_train (the loss and five statistics of the
    predicted distributions, pooled over the step's micro-batches); Z is its
    Z_train with the moving averages of the weight norms turned into
    step-to-step increments (the averages themselves rise while the model
    learns): T norm deltas, T increments, the deltas' L2 norm and their
    cosine with the averages.

    Schedules: the reference follows slow healthy drift (a falling learning
    rate, a falling loss). Every ``follow_every`` judged steps, if at most
    ``follow_bound`` of them were flagged, the monitor is refitted on the
    last ``reference_steps`` unflagged rows; a fault flags more than that and
    is never absorbed. A learning rate that rises by more than ``lr_jump``
    times the last unflagged step's is flagged outright: decaying schedules
    never do that.

    After a fault the watch keeps flagging, and stops following, until the
    host acts: ``rollback()`` after restoring the weights saved when it last
    called ``checkpoint()`` (the training history returns to that moment, so
    the next step is judged as if the faulty steps had not happened);
    ``reset_history()`` after loading weights the watch has no checkpoint of
    (the moving averages start afresh, and the first steps after it can be
    flagged while they settle); or ``relearn()`` to accept the model as it
    now is (a new warm-up and reference).
    """

    kind = "training"

    def __init__(
        self,
        model: Any = None,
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
        follow_bound: float = 0.1,
        lr_jump: float = 2.0,
    ) -> None:
        super().__init__(
            false_alarm_rate=false_alarm_rate,
            notifier=notifier,
            monitor_id=monitor_id,
            holdout_fraction=holdout_fraction,
            monitor_options=monitor_options,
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
        self.follow_every = int(follow_every)
        self.follow_bound = float(follow_bound)
        self.lr_jump = float(lr_jump)
        self.extractor: Optional[LLMExtractor] = None
        self._saved_history: Optional[Dict[str, Any]] = None
        if model is not None:
            self.attach(model)
        self.phase = "warm-up"
        self.steps = 0
        self.warmup_reason = ""
        self.refits = 0
        self._settle = _SettleRule(self.settle_window, self.warmup_min_steps, self.warmup_max_steps)
        self._pending = _StepMeans()
        self._single: Optional[npt.NDArray[np.float32]] = None
        self._prev_ema: Optional[npt.NDArray[np.float64]] = None
        self._lr_ok: Optional[float] = None
        self._window: List[npt.NDArray[np.float32]] = []  # recent unflagged rows, S and Z side by side
        self._recent_flags: List[bool] = []
        self._checkpoint: Optional[Dict[str, Any]] = None

    # ----------------------------------------------------------- wiring ----

    def attach(self, model: Any) -> None:
        """Follow ``model`` (a loaded watch needs its model again)."""
        self.extractor = LLMExtractor(model)
        self._restore_history()

    @property
    def tracked(self) -> int:
        """T: how many top-level children of the model the extractor follows."""
        return len(self._require_extractor()._tracked_names)

    def column_names(self) -> Dict[str, List[str]]:
        """Names of the S and Z columns of the watch's rows."""
        names = list(self._require_extractor()._tracked_names)
        return {
            "S": list(S_COLUMNS),
            "Z": [f"norm_delta[{n}]" for n in names]
            + [f"norm_average_increment[{n}]" for n in names]
            + ["delta_l2", "delta_average_cosine"],
        }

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

    def observe(self, logits: Any, loss: Any, *, summed: bool = False) -> None:
        """Take one micro-batch's logits and loss (call after its forward pass).

        ``summed=True`` when the micro-batches' losses add up to the step's
        loss (each divided by the step's token count); by default the step's
        loss is their mean weighted by rows.
        """
        extractor = self._require_extractor()
        s = extractor._s_training(logits, loss)  # type: ignore[attr-defined]
        shape = getattr(logits, "shape", None)
        rows = int(np.prod(shape[:-1])) if shape is not None and len(shape) > 1 else 1
        self._single = s if not self._pending else None
        self._pending.add(s, rows, summed)

    def step(self, logits: Any = None, loss: Any = None, *, lr: Optional[float] = None) -> Optional[Verdict]:
        """Close one optimizer step (call after ``optimizer.step()``).

        ``logits`` and ``loss``, if given, are the step's (or its last
        micro-batch's, on top of what ``observe`` took). ``lr`` is the
        learning rate the step used. Returns the step's ``Verdict`` once the
        watch is fitted, None during the warm-up and the reference.
        """
        if logits is not None or loss is not None:
            if logits is None or loss is None:
                raise ValueError("step() takes both logits and loss, or neither (after observe())")
            self.observe(logits, loss)
        if not self._pending:
            raise RuntimeError("no micro-batch observed for this step: pass logits and loss, or call observe()")
        extractor = self._require_extractor()
        pending, single = self._pending, self._single
        self._pending, self._single = _StepMeans(), None
        # One micro-batch: the extractor's row as it stands.
        s = single if single is not None else pending.s_row()
        z = extractor._z_training()  # type: ignore[attr-defined]
        self.steps += 1
        row = self._z_row(z)
        if row is None:
            return None
        return self._take(s, row, None if lr is None else float(lr))

    def _z_row(self, z: npt.NDArray[np.float32]) -> Optional[npt.NDArray[np.float32]]:
        t = (z.shape[0] - 2) // 2
        ema = z[t : 2 * t].astype(np.float64)
        previous, self._prev_ema = self._prev_ema, ema
        # The first row after a (re)start is all zeros and the second still has no previous average.
        if previous is None or not np.any(previous) or not np.any(ema):
            return None
        row = z.copy()
        row[t : 2 * t] = (ema - previous).astype(np.float32)
        return row

    def _take(self, s: npt.NDArray[np.float32], z: npt.NDArray[np.float32], lr: Optional[float]) -> Optional[Verdict]:
        if self.phase == "warm-up":
            t = (z.shape[0] - 2) // 2
            # Per unit of learning rate: a decaying schedule shrinks the deltas steadily.
            size = float(np.abs(z[:t]).sum()) / (lr if lr else 1.0)
            if self._settle.add(float(s[0]), size):
                self.phase, self.warmup_reason = "reference", self._settle.reason
            self._lr_ok = lr if lr is not None else self._lr_ok
            return None
        if self.phase == "reference":
            self.add_reference(s, z)
            self._window.append(np.concatenate([s, z]))
            self._lr_ok = lr if lr is not None else self._lr_ok
            if self.reference_rows >= self.reference_steps:
                self.fit()
                self.phase = "watching"
            return None
        return self._judge(s, z, lr)

    def _judge(self, s: npt.NDArray[np.float32], z: npt.NDArray[np.float32], lr: Optional[float]) -> Verdict:
        monitor = self._require_monitor()
        threshold = self._require_threshold()
        score = float(monitor.score(s, z))
        details: Dict[str, Any] = {"step": self.steps, "phase": self.phase, "loss": float(s[0])}
        if lr is not None:
            details["lr"] = lr
        jumped = lr is not None and self._lr_ok is not None and lr > self.lr_jump * self._lr_ok
        if jumped:
            details["reason"] = "learning-rate jump"
            verdict = Verdict(flagged=True, score=score, threshold=threshold, details=details)
            self.alerts.send(verdict.as_result(monitor_id=self.monitor_id, watch=self.kind))
        else:
            verdict = self._verdict(score, threshold, details)
        self._recent_flags.append(verdict.flagged)
        if not verdict.flagged:
            self._lr_ok = lr if lr is not None else self._lr_ok
            self._window.append(np.concatenate([s, z]))
            del self._window[: -self.reference_steps]
        if len(self._recent_flags) >= self.follow_every:
            calm = float(np.mean(self._recent_flags)) <= self.follow_bound
            self._recent_flags = []
            if calm and len(self._window) >= self.reference_steps:
                self._refit()
        return verdict

    def _refit(self) -> None:
        S, Z = self.recent_rows()
        self.reference_S, self.reference_Z = [S], [Z]
        self.fit()
        self.refits += 1

    # ------------------------------------------------------- after faults ----

    def reset_history(self) -> None:
        """Call after loading weights (a rollback, a resumed run): the jump is not a step.

        The next two steps only re-seed the step-to-step columns; judging then
        goes on with the same monitor.
        """
        self._require_extractor().reset_state()
        self._prev_ema = None
        self._pending, self._single = _StepMeans(), None
        self._recent_flags = []

    def checkpoint(self) -> None:
        """Call when the host saves weights it may roll back to: the watch keeps
        the training history of this moment for ``rollback()``."""
        extractor = self._require_extractor()
        self._checkpoint = {
            "prev_norms": None if extractor._prev_norms is None else dict(extractor._prev_norms),
            "ema_norms": None if extractor._ema_norms is None else dict(extractor._ema_norms),
            "prev_ema": None if self._prev_ema is None else self._prev_ema.copy(),
        }

    def rollback(self) -> None:
        """Call after restoring the weights saved at the last ``checkpoint()``.

        The extractor's moving averages and the watch's step-to-step columns
        return to that moment, so the next step is judged exactly as if the
        steps since had not been taken. Without a checkpoint it is
        ``reset_history()``.
        """
        if self._checkpoint is None:
            self.reset_history()
            return
        extractor = self._require_extractor()
        saved = self._checkpoint
        extractor._prev_norms = None if saved["prev_norms"] is None else dict(saved["prev_norms"])
        extractor._ema_norms = None if saved["ema_norms"] is None else dict(saved["ema_norms"])
        self._prev_ema = None if saved["prev_ema"] is None else saved["prev_ema"].copy()
        self._pending, self._single = _StepMeans(), None
        self._recent_flags = []

    def relearn(self) -> None:
        """Forget the reference and learn a new one: a new warm-up, reference rows and fit."""
        self.reset_history()
        self.monitor, self.threshold, self.fit_report = None, None, None
        self.reference_S, self.reference_Z, self._window = [], [], []
        self.phase, self.warmup_reason = "warm-up", ""
        self._settle = _SettleRule(self.settle_window, self.warmup_min_steps, self.warmup_max_steps)

    # ------------------------------------------------------ persistence ----

    def _options(self) -> Dict[str, Any]:
        return {
            "warmup_min_steps": self.warmup_min_steps,
            "warmup_max_steps": self.warmup_max_steps,
            "settle_window": self.settle_window,
            "reference_steps": self.reference_steps,
            "follow_every": self.follow_every,
            "follow_bound": self.follow_bound,
            "lr_jump": self.lr_jump,
        }

    def _state(self) -> Dict[str, Any]:
        ext = self.extractor
        return {
            "phase": self.phase,
            "steps": self.steps,
            "warmup_reason": self.warmup_reason,
            "refits": self.refits,
            "settle": self._settle.state(),
            "prev_ema": None if self._prev_ema is None else self._prev_ema.tolist(),
            "lr_ok": self._lr_ok,
            "window": [r.tolist() for r in self._window],
            "recent_flags": list(self._recent_flags),
            "reference": [np.concatenate([s, z], axis=1).tolist() for s, z in zip(self.reference_S, self.reference_Z)]
            if self.phase == "reference"
            else [],
            "extractor": None
            if ext is None or ext._prev_norms is None or ext._ema_norms is None
            else {"prev_norms": dict(ext._prev_norms), "ema_norms": dict(ext._ema_norms)},
        }

    def _restore(self, state: Dict[str, Any]) -> None:
        self.phase = state.get("phase", "watching" if self.monitor is not None else "warm-up")
        self.steps = int(state.get("steps", 0))
        self.warmup_reason = str(state.get("warmup_reason", ""))
        self.refits = int(state.get("refits", 0))
        self._settle.restore(state.get("settle") or {})
        prev = state.get("prev_ema")
        self._prev_ema = None if prev is None else np.asarray(prev, dtype=np.float64)
        self._lr_ok = state.get("lr_ok")
        self._window = [np.asarray(r, dtype=np.float32) for r in state.get("window", [])]
        self._recent_flags = [bool(f) for f in state.get("recent_flags", [])]
        s_dim = len(S_COLUMNS)
        for block in state.get("reference", []):
            rows = np.asarray(block, dtype=np.float32)
            self.add_reference(rows[:, :s_dim], rows[:, s_dim:])
        self._saved_history = state.get("extractor")
        if self.extractor is not None:
            self._restore_history()

    def _restore_history(self) -> None:
        saved = self._saved_history
        if saved is not None and self.extractor is not None:
            self.extractor._prev_norms = {k: float(v) for k, v in saved["prev_norms"].items()}
            self.extractor._ema_norms = {k: float(v) for k, v in saved["ema_norms"].items()}
