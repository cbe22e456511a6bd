"""Reference safety of the extractor: repeated calls leave the process's memory flat."""

import pytest
import torch
import torch.nn as nn
from support.memory import growth_kb, refusing

import velmar.core.extractors.llm as llm

E = llm.LLMExtractor


def _extractor():
    torch.manual_seed(0)
    ext = E(nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 5)))
    ext.extract_inference(torch.randn(3, 4), None)
    return ext


EXT = _extractor()
LOGITS, LOSS = torch.randn(2, 3, 5), torch.tensor(1.0)
X = torch.randn(3, 4)


CASES = {
    "extract_training": (lambda: EXT.extract_training(LOGITS, LOSS), 20_000),
    "extract_training-torch-form": (lambda: EXT.extract_training(LOGITS[..., ::2], LOSS), 10_000),
    "extract_inference": (lambda: EXT.extract_inference(X, None), 10_000),
    "construct": (lambda: E(EXT._model, 2), 20_000),
    "device": (refusing(TypeError, lambda: EXT.extract_inference(X, None, device=0)), 100_000),
    "use_sensitivity": (refusing(TypeError, lambda: EXT.extract_inference(X, None, use_sensitivity=1)), 100_000),
    "max_tracked_layers": (refusing(TypeError, lambda: E(EXT._model, "x")), 100_000),
    "missing-argument": (refusing(TypeError, lambda: EXT.extract_training(LOGITS)), 100_000),
    "loss-None": (refusing(AttributeError, lambda: EXT.extract_training(LOGITS, None)), 100_000),
    "one-d-logits": (refusing(IndexError, lambda: EXT._s_training(LOGITS[0, 0], LOSS)), 20_000),
    "acts-None": (refusing(AttributeError, lambda: EXT._z_inference(None)), 100_000),
}


@pytest.mark.slow
@pytest.mark.parametrize("action, repeats", CASES.values(), ids=CASES.keys())
@pytest.mark.memory_growth
def test_memory_stays_flat(action, repeats):
    with torch.no_grad():
        # A leak of one small object per call would show as several MB here.
        assert growth_kb(action, repeats) < 1024
