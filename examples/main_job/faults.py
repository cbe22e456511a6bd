"""What goes wrong on purpose: the training faults, step by step, and the corrupted layers at serving."""

from __future__ import annotations

from contextlib import contextmanager
from dataclasses import dataclass
from typing import Iterator, Optional, Tuple

import torch

from .config import VOCAB

# Faults of the data (the batches), of the optimizer (the rate) and of the model (its weights).
FAULTS = ("corrupted labels", "learning-rate spike", "random bytes", "a block frozen", "weights x3 once")


class FaultPlan:
    """Which phase each step of a run is in: healthy, then the faults one after another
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

    @property
    def starting(self) -> bool:
        """Whether the coming step is a fault's first (where a fault of the model is put in)."""
        return self.phase != "normal" and self.in_fault == 0

    def next_step(self, watching: bool) -> Tuple[str, bool]:
        """The phase of the coming step, and whether a checkpoint is to be taken before it."""
        if self.fault_index == -1 and watching and self.judged_healthy >= self.healthy_before:
            self.fault_index, self.in_fault = 0, 0
            return self.phase, True
        return self.phase, False

    def step_done(self, judged: bool) -> Optional[str]:
        """After a step: the fault that just ended (the model is to be rolled back), else None."""
        if self.phase == "normal":
            self.judged_healthy += judged
            return None
        self.in_fault += 1
        if self.in_fault < self.fault_steps:
            return None
        ended = self.phase
        self.fault_index, self.in_fault = self.fault_index + 1, 0
        return ended


def middle_block(model: torch.nn.Module) -> torch.nn.Module:
    blocks: torch.nn.ModuleList = model.transformer.h  # type: ignore[union-attr, assignment]
    block: torch.nn.Module = blocks[len(blocks) // 2]
    return block


def start_model_fault(phase: str, model: torch.nn.Module) -> None:
    """At a fault's first step, what a fault of the model does to it (faults of the data do nothing here)."""
    block = middle_block(model)
    if phase == "a block frozen":
        block.requires_grad_(False)  # the optimizer skips parameters left without a gradient
    elif phase == "weights x3 once":
        with torch.no_grad():
            for p in block.parameters():
                if p.dim() == 2:  # the block's weight matrices, not its norms' gains or its biases
                    p.mul_(3.0)


def end_model_fault(phase: str, model: torch.nn.Module) -> None:
    """After the rollback (which restores the weights): what the checkpoint does not hold."""
    if phase == "a block frozen":
        middle_block(model).requires_grad_(True)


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


@dataclass(frozen=True)
class LayerNoise:
    """Noise of ``scale`` times a weight's spread, added to one weight of the served model."""

    kind: str  # the kind of traffic it makes, as the report names it
    block: str  # "first" or "middle" transformer block
    weight: str  # the weight's path inside the block
    scale: float

    def describe(self) -> str:
        return "noise %gx its spread on the %s block's %s" % (self.scale, self.block, self.weight)

    def parameter(self, model: torch.nn.Module) -> torch.nn.Parameter:
        block = model.transformer.h[0] if self.block == "first" else middle_block(model)  # type: ignore[union-attr, index]
        return block.get_parameter(self.weight)  # type: ignore[union-attr, no-any-return]


ATTENTION_10X = LayerNoise("corrupted layer", "first", "attn.c_attn.weight", 10.0)
MLP_1X = LayerNoise("mlp noise 1x", "middle", "mlp.c_fc.weight", 1.0)


@contextmanager
def corrupt_layer(model: torch.nn.Module, noise: LayerNoise, gen: torch.Generator) -> Iterator[None]:
    """The model with ``noise`` added to one weight while the block runs; the weight restored after."""
    weight = noise.parameter(model)
    original = weight.detach().clone()
    with torch.no_grad():
        weight.add_(torch.randn(weight.shape, generator=gen) * noise.scale * original.std())
    try:
        yield
    finally:
        with torch.no_grad():
            weight.copy_(original)
