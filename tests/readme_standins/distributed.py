"""Stands in for one rank of the reader's distributed run: a process group of one (gloo on 127.0.0.1), a tiny
GPT-2 and its optimizer, batches of bytes, a notifier. Afterwards the watch has taken every step. The
multi-process runs themselves are tested in test_watch_distributed.py."""

import socket
from typing import Any, Dict

import torch
import torch.distributed as dist
import torch.nn.functional as F  # noqa: F401  (the block uses it)
from _readme_tiny import text_bytes, tiny_gpt2, windows
from torch.nn.parallel import DistributedDataParallel as DDP  # noqa: F401  (the block uses it)

from velmar.watch import TrainingWatch  # noqa: F401  (the block uses it)
from velmar_server.notifier import Notifier

with socket.socket() as _s:
    _s.bind(("127.0.0.1", 0))
    _port = _s.getsockname()[1]
dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{_port}", rank=0, world_size=1)

model = tiny_gpt2()
optimizer = torch.optim.AdamW(model.parameters(), lr=1e-3)
lr = 1e-3
notifier = Notifier()
notifier.configure("training", email="oncall@example.org")
_generator = torch.Generator().manual_seed(0)
_text = text_bytes()
batches = [(w[:, :-1], w[:, 1:]) for w in (windows(_text, 4, 33, _generator) for _ in range(12))]


def after_block(names: Dict[str, Any]) -> None:
    assert names["watch"].steps == 12
    dist.destroy_process_group()
