"""Association monitor: learns how the inner signals Z of a network follow
from its context S, and scores how far new (S, Z) rows depart from that."""

from typing import Any, Dict, Iterator, List, Optional, Tuple

import numpy as np
import numpy.typing as npt
import torch
from torch import nn

from velmar.core.neural_detector import NeuralFeatureEngineer

def _default_block_sizes(z_dim: int) -> Tuple[int, ...]: ...

class _BlockPredictor(nn.Module):
    backbone: nn.Sequential
    context: nn.Linear
    mu_heads: nn.ModuleList
    log_var_heads: nn.ModuleList
    def __init__(
        self, input_dim: int, hidden: Tuple[int, ...], block_sizes: Tuple[int, ...], context_dim: int, dropout: float
    ) -> None: ...
    def forward(self, x: torch.Tensor) -> Tuple[torch.Tensor, List[torch.Tensor], List[torch.Tensor]]: ...

class BlockwiseAssociationMonitor:
    hidden: Tuple[int, ...]
    context_dim: int
    epochs: int
    batch_size: int
    lr: float
    weight_decay: float
    dropout: float
    tau_quantile: float
    random_state: int
    patience: int
    device: str
    block_sizes: Optional[Tuple[int, ...]]
    tau: Optional[float]
    s_dim: Optional[int]
    z_dim: Optional[int]
    input_dim: Optional[int]
    s_engineer: NeuralFeatureEngineer
    z_means: List[npt.NDArray[np.float32]]
    z_scales: List[npt.NDArray[np.float32]]
    _model: Optional[_BlockPredictor]
    inv_cov: Optional[npt.NDArray[np.float64]]
    _torch_device: torch.device
    def __init__(
        self,
        hidden: Tuple[int, ...] = (64, 64),
        context_dim: int = 32,
        epochs: int = 120,
        batch_size: int = 64,
        lr: float = 0.001,
        weight_decay: float = 0.0001,
        dropout: float = 0.05,
        tau_quantile: float = 0.995,
        random_state: int = 0,
        patience: int = 20,
        device: str = "cpu",
        block_sizes: Optional[Tuple[int, ...]] = None,
    ) -> None: ...
    @staticmethod
    def _resolve_device(device: str) -> torch.device: ...
    def set_device(self, device: str) -> BlockwiseAssociationMonitor: ...
    def _iter_slices(self) -> Iterator[Tuple[int, int]]: ...
    def _normalize_blocks(self, Z: npt.NDArray[Any]) -> List[npt.NDArray[np.float32]]: ...
    def fit(self, S: npt.ArrayLike, Z: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Train on n >= 3 rows of normal operation (ValueError for fewer, and for a Z
        column that is not finite or cannot be standardised in float32, naming it);
        returns the training rows' scores, each >= 0."""
    # A row holding a NaN or an infinity scores +inf (never NaN), so `score > tau` flags it.
    # Torch tensors of any real floating dtype are accepted; complex ones raise TypeError.
    def score_batch(self, S: npt.ArrayLike, Z: npt.ArrayLike) -> npt.NDArray[np.float64]: ...
    def score(self, s: npt.ArrayLike, z: npt.ArrayLike) -> float: ...
    def to_dict(self) -> Dict[str, Any]: ...
    @staticmethod
    def from_dict(d: Dict[str, Any]) -> BlockwiseAssociationMonitor: ...
