"""The training watch in a saved document: its options and state, written and checked on load."""

from __future__ import annotations

from typing import Any, Dict, Optional

import numpy as np
import numpy.typing as npt

from . import _saved
from ._base import _json_float
from ._drift import DriftTest
from ._following import Following
from ._step_rows import S_COLUMNS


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


class TrainingPersistence(Following):
    """The training watch's part that saves and restores it (mixed into ``TrainingWatch``)."""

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
            "extractor": None if ext is None else ext.norm_history(),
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
                # Straight in: a reference taken back is not one that just filled up.
                self.reference_S.append(stacked[:, :s_dim])
                self.reference_Z.append(stacked[:, s_dim:])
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
            tracked = sorted(self.extractor.tracked_modules())
            if sorted(saved["prev_norms"]) != tracked:
                raise ValueError(
                    'saved watch has a malformed "state.extractor": its norm history names the modules '
                    f"{sorted(saved['prev_norms'])}, the model tracks {tracked}"
                )
            self.extractor.set_norm_history(saved)
