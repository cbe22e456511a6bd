"""What the parts of the training watch share: its settings and state (declared here, set by
``TrainingWatch.__init__``) and the model it reads."""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

from velmar.core.extractors.llm import LLMExtractor, ParameterSketch

from . import _distributed
from ._base import Watch
from ._drift import DriftTest
from ._refit import RefitJob
from ._step_pooling import StepMeans
from ._step_rows import S_COLUMNS
from ._warmup import SettleRule


class TrainingState(Watch):
    """The training watch's attributes; its parts (following, after faults, saving) build on them."""

    # settings
    warmup_min_steps: int
    warmup_max_steps: int
    settle_window: int
    reference_steps: int
    follow_every: int
    follow_bound: float
    follow_guard: int
    drift_false_alarms_per: Optional[float]
    lr_jump: float
    lr_floor: float
    background_refits: bool
    max_blocks: int
    sketch_dim: int
    # the model
    extractor: Optional[LLMExtractor]
    block_names: List[str]
    _blocks_asked: Optional[List[Any]]
    _sketch: Optional[ParameterSketch]
    _prev_sketch: Optional[npt.NDArray[np.float64]]
    _norm_columns: Optional[int]
    _saved_history: Optional[Dict[str, Any]]
    _group: Any
    _exchange: Optional[_distributed.StepExchange]
    # the run
    phase: str
    steps: int
    warmup_reason: str
    refits: int
    skipped: int
    horizon_factor: float
    drift: Optional[DriftTest]
    _settle: SettleRule
    _pending: StepMeans
    _single: Optional[npt.NDArray[np.float32]]
    _lr_ok: Optional[float]
    _lr_top: Optional[float]
    _per_lr: Optional[bool]
    _reference_lrs: List[float]
    _lr_reference: Optional[float]
    _base_threshold: Optional[float]
    _horizon: List[float]
    _block: List[Tuple[bool, float, npt.NDArray[np.float32]]]
    _block_new: int
    _window: List[npt.NDArray[np.float32]]
    _checkpoint: Optional[Dict[str, Any]]
    _refit_job: Optional[RefitJob]
    _refit_stretches: int

    @property
    def tracked(self) -> int:
        """T: how many top-level children of the model the extractor follows."""
        return len(self._require_extractor().tracked_modules())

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
