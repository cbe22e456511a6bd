"""What goes wrong on purpose: the training faults, step by step, and the corrupted layer at serving."""

from __future__ import annotations

from typing import Tuple

import torch

from .config import VOCAB

FAULTS = ("corrupted labels", "learning-rate spike", "random bytes")


class FaultPlan:
    """Which phase each step of a run is in: healthy, then the three faults one after another
    (each from a checkpoint, rolled back after it), then healthy to the end."""

    def __init__(self, healthy_before: int, fault_steps: int) -> None:
        self.healthy_before = healthy_before
        self.fault_steps = fault_steps
        self.judged_healthy = 0
        self.fault_index = -1  # -1: before the faults, len(FAULTS): after them
        self.in_fault = 0

    @property
    def phase(self) -> str:
        return FAULTS[self.fault_index] if 0 <= self.fault_index < len(FAULTS) else "normal"

    def next_step(self, watching: bool) -> Tuple[str, bool]:
        """The phase of the coming step, and whether a checkpoint is to be taken before it."""
        if self.fault_index == -1 and watching and self.judged_healthy >= self.healthy_before:
            self.fault_index, self.in_fault = 0, 0
            return self.phase, True
        return self.phase, False

    def step_done(self, judged: bool) -> bool:
        """After a step: True when a fault just ended and the model is to be rolled back."""
        if self.phase == "normal":
            self.judged_healthy += judged
            return False
        self.in_fault += 1
        if self.in_fault < self.fault_steps:
            return False
        self.fault_index, self.in_fault = self.fault_index + 1, 0
        return True


def text_batch(
    text: torch.Tensor, batch: int, context: int, phase: str, gen: torch.Generator
) -> Tuple[torch.Tensor, torch.Tensor]:
    """Inputs and next-byte labels of a training batch, spoiled as the phase says."""
    if phase == "random bytes":
        window = torch.randint(0, VOCAB, (batch, context + 1), generator=gen)
    else:
        starts = torch.randint(0, len(text) - context - 1, (batch,), generator=gen)
        window = torch.stack([text[int(i) : int(i) + context + 1] for i in starts])
    x, y = window[:, :-1], window[:, 1:]
    if phase == "corrupted labels":
        y = torch.randint(0, VOCAB, y.shape, generator=gen)
    return x, y


def corrupt_layer(model: torch.nn.Module, gen: torch.Generator) -> Tuple[torch.Tensor, torch.Tensor]:
    """Noise ten times the weights' spread over the first block's attention; returns (weight, original copy)."""
    weight = model.transformer.h[0].attn.c_attn.weight  # type: ignore[union-attr, index]
    original = weight.detach().clone()
    with torch.no_grad():
        weight.add_(torch.randn(weight.shape, generator=gen) * 10.0 * original.std())
    return weight, original
