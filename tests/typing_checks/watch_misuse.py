"""A user's script that misuses the watches; every line marked `# error` must draw an error from mypy --strict
and from pyright, and no other line."""

import torch

from velmar.core.extractors.llm import LLMExtractor
from velmar.watch import ServingWatch, TrainingWatch


def misuse(model: torch.nn.Module, logits: torch.Tensor, loss: torch.Tensor) -> None:
    TrainingWatch("not a model").step("not logits", [1, 2, 3])  # error
    TrainingWatch(model).step(logits, loss, lr="3e-4")  # error
    TrainingWatch(model).add_micro_batch(logits, 0.5)  # error
    TrainingWatch(model, false_alarm_rate="1%")  # error
    ServingWatch("not a model")  # error
    ServingWatch(LLMExtractor(model)).judge("some text", logits)  # error
    ServingWatch(LLMExtractor(model)).learn({"input_ids": logits}, logits, attention_mask="all")  # error
    verdict = TrainingWatch(model).step(logits, loss)
    verdict.flagged  # error
    LLMExtractor(model).prepare("a batch")  # error
