"""Stands in for the reader's `transformers.Trainer` (a tiny GPT-2 on bytes, 30 steps) and notifier;
afterwards the Trainer runs with the callback the block added, and the watch has taken every step."""

from typing import Any, Dict

import torch
import transformers
from _readme_tiny import text_bytes, tiny_gpt2, windows

from velmar_server.notifier import Notifier


class _Windows(torch.utils.data.Dataset):
    def __init__(self, count: int) -> None:
        generator = torch.Generator().manual_seed(0)
        self.rows = windows(text_bytes(), count, 33, generator)

    def __len__(self) -> int:
        return len(self.rows)

    def __getitem__(self, i: int) -> Dict[str, torch.Tensor]:
        return {"input_ids": self.rows[i], "labels": self.rows[i]}


notifier = Notifier()
notifier.configure("training", email="oncall@example.org")
trainer = transformers.Trainer(
    model=tiny_gpt2(),
    args=transformers.TrainingArguments(
        output_dir="trainer-out",
        max_steps=30,
        per_device_train_batch_size=4,
        logging_steps=10,
        save_strategy="no",
        report_to=[],
        use_cpu=True,
        disable_tqdm=True,
    ),
    train_dataset=_Windows(120),
)


def after_block(names: Dict[str, Any]) -> None:
    from velmar.watch.trainer import WatchCallback

    trainer = names["trainer"]
    trainer.train()
    callback = next(c for c in trainer.callback_handler.callbacks if isinstance(c, WatchCallback))
    assert callback.watch is not None and callback.watch.steps == 30, callback.watch
