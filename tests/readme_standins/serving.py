"""Stands in for the reader's model, notifier and traffic: a tiny GPT-2, 320 right-padded sequences of
normal traffic in batches of 8, and one batch of 7 sequences for three requests."""

from typing import Any, Dict, List

import torch
from _readme_tiny import text_bytes, tiny_gpt2, windows

from velmar_server.notifier import Notifier


def _padded(count: int, generator: torch.Generator) -> Dict[str, torch.Tensor]:
    """Sequences of 16 to 48 bytes, right-padded as a server batches them."""
    ids = windows(_text, count, 48, generator)
    mask = torch.zeros_like(ids)
    for row, length in enumerate(torch.randint(16, 49, (count,), generator=generator).tolist()):
        mask[row, :length] = 1
    return {"input_ids": ids * mask, "attention_mask": mask}


_generator = torch.Generator().manual_seed(0)
_text = text_bytes()
model = tiny_gpt2().eval()
notifier = Notifier()
notifier.configure("serving", email="oncall@example.org")
normal_traffic: List[Dict[str, torch.Tensor]] = [_padded(8, _generator) for _ in range(40)]
batch = _padded(7, _generator)


def after_block(names: Dict[str, Any]) -> None:
    verdicts = names["verdicts"]
    assert len(verdicts) == 3 and all(v.threshold > 0 for v in verdicts), verdicts
    with open("serving_watch.json", encoding="utf-8") as f:
        assert f.read().startswith('{"type": "velmar_watch_v1"')
