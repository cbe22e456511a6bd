"""Stands in for the reader's LightningModule, data and notifier: a tiny byte-level model whose
`training_step` calls its own forward, 40 batches; afterwards the watch has taken every step."""

from typing import Any, Dict

import lightning
import torch
import torch.nn.functional as F
from _readme_tiny import VOCAB, text_bytes, windows

from velmar_server.notifier import Notifier


class _ByteModel(lightning.LightningModule):
    def __init__(self) -> None:
        super().__init__()
        self.embed = torch.nn.Embedding(VOCAB, 32)
        self.body = torch.nn.Sequential(*(torch.nn.Linear(32, 32) for _ in range(3)))
        self.head = torch.nn.Linear(32, VOCAB)

    def forward(self, ids: torch.Tensor) -> torch.Tensor:
        return self.head(torch.tanh(self.body(self.embed(ids))))

    def training_step(self, window: torch.Tensor, batch_idx: int) -> torch.Tensor:
        logits = self(window[:, :-1])
        return F.cross_entropy(logits.reshape(-1, VOCAB), window[:, 1:].reshape(-1))

    def configure_optimizers(self) -> torch.optim.Optimizer:
        return torch.optim.AdamW(self.parameters(), lr=3e-3)


torch.manual_seed(0)
notifier = Notifier()
notifier.configure("training", email="oncall@example.org")
module = _ByteModel()
data = torch.utils.data.DataLoader(windows(text_bytes(), 320, 33, torch.Generator().manual_seed(0)), batch_size=8)


def after_block(names: Dict[str, Any]) -> None:
    from velmar.watch.lightning import WatchCallback

    callback = next(c for c in names["trainer"].callbacks if isinstance(c, WatchCallback))
    assert callback.watch is not None and callback.watch.steps == 40, callback.watch
