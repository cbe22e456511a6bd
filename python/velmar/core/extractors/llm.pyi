"""Signature extractor for language models: one (S, Z) pair of float32 vectors
per training step and per served batch."""

from typing import Any, Dict, List, Mapping, Optional, Tuple

import numpy as np
import numpy.typing as npt
import torch

from velmar.core.extractors.base import SignatureExtractorBase
from velmar.core.instrumentor import AutoInstrumentor

_Vector = npt.NDArray[np.float32]
_Matrix = npt.NDArray[np.float32]

class LLMExtractor(SignatureExtractorBase):
    instrumentor: AutoInstrumentor
    _model: torch.nn.Module
    _max_tracked: int
    _use_sensitivity: bool
    _tracked_names: List[str]
    _prev_norms: Optional[Dict[str, float]]
    _ema_norms: Optional[Dict[str, float]]
    def __init__(self, model: torch.nn.Module, max_tracked_layers: int = 24, use_sensitivity: bool = False) -> None: ...
    @staticmethod
    def _select_tracked_modules(model: torch.nn.Module, n_target: int) -> List[str]: ...
    def prepare(self, example_batch: Any) -> None: ...
    def reset_state(self) -> None: ...
    def extract_training(self, logits: torch.Tensor, loss: torch.Tensor) -> Tuple[_Vector, _Vector]: ...
    def extract_inference(
        self, x: Any, y: Any, device: str = "cpu", use_sensitivity: Optional[bool] = None
    ) -> Tuple[_Vector, _Vector]: ...
    def extract_inference_from_output(self, x: Any, output: Any) -> Tuple[_Vector, _Vector]: ...
    def extract_sequences(
        self, x: Any, output: Any, attention_mask: Any = None, projection_dim: int = 8, projection_seed: int = 0
    ) -> Tuple[_Matrix, _Matrix]: ...
    def _s_inference(self, x_t: torch.Tensor, logits: torch.Tensor) -> _Vector: ...
    def _z_inference(self, acts: Mapping[str, torch.Tensor]) -> _Vector: ...
