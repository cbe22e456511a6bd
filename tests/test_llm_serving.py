"""Serving with one forward pass: signatures from the output the host already has."""

from types import SimpleNamespace

import numpy as np
import pytest
import torch
import torch.nn as nn
from support import models

from velmar.core.extractors.llm import LLMExtractor


class TinyLM(models.TinyLM):
    """The inference tests' model, counting its forward passes."""

    calls = 0

    def forward(self, ids, attention_mask=None):
        self.calls += 1
        return super().forward(ids, attention_mask)


class Continuous(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc1 = nn.Linear(12, 8)
        self.fc2 = nn.Linear(8, 5)

    def forward(self, x):
        return self.fc2(torch.tanh(self.fc1(x)))


def token_batch(batch, length, vocab=50, seed=1):
    return torch.randint(0, vocab, (batch, length), generator=torch.Generator().manual_seed(seed))


def assert_same(a, b):
    for u, v in zip(a, b):
        assert u.dtype == v.dtype == np.float32
        np.testing.assert_array_equal(u, v)


# How a host's model may hand back its logits.
WRAPS = {
    "tensor": lambda t: t,
    "tuple": lambda t: (t, None),
    "list": lambda t: [t],
    "dict": lambda t: {"logits": t, "past": None},
    "object": lambda t: SimpleNamespace(logits=t),
}


@pytest.mark.parametrize("wrap", sorted(WRAPS))
def test_hand_built_model_matches_extract_inference(wrap):
    torch.manual_seed(0)
    model = TinyLM()
    ext = LLMExtractor(model)
    for seed, (batch, length) in enumerate([(3, 9), (1, 17), (5, 4)]):
        x = token_batch(batch, length, seed=seed)
        want = ext.extract_inference(x, None)
        calls = model.calls
        with torch.no_grad():
            out = model(x)
        got = ext.extract_inference_from_output(x, WRAPS[wrap](out))
        assert model.calls == calls + 1  # the host's pass only
        assert_same(got, want)


def test_gpt2_mapping_batch_matches_extract_inference(gpt2):
    ext = LLMExtractor(gpt2)
    for batch, length in [(2, 16), (4, 7), (1, 33)]:
        x = {
            "input_ids": token_batch(batch, length, vocab=97, seed=length),
            "attention_mask": torch.ones(batch, length, dtype=torch.long),
        }
        want = ext.extract_inference(x, None)
        with torch.no_grad():
            out = gpt2(**x)  # a ModelOutput
        got = ext.extract_inference_from_output(x, out)
        assert_same(got, want)
        assert got[1].shape == (5 * len(ext.instrumentor.selected) + 1,)


def test_continuous_input_after_prepare():
    torch.manual_seed(0)
    model = Continuous()
    ext = LLMExtractor(model)
    x = torch.randn(6, 12)
    ext.prepare(x[:2])
    with torch.no_grad():
        out = model(x)
    got = ext.extract_inference_from_output(x, out)
    assert_same(got, ext.extract_inference(x, None))


def test_leaves_mode_and_training_history_alone():
    torch.manual_seed(0)
    model = TinyLM()
    ext = LLMExtractor(model)
    ext.extract_inference(token_batch(2, 5), None)  # hooks in, model now in eval mode
    model.train()
    ext.extract_training(torch.randn(2, 5, 50), torch.tensor(1.0))
    history = (dict(ext._prev_norms), dict(ext._ema_norms))
    x = token_batch(2, 5)
    out = model(x)
    ext.extract_inference_from_output(x, out)
    assert model.training and all(m.training for m in model.modules())
    assert (ext._prev_norms, ext._ema_norms) == history


def test_reads_the_latest_forward_pass():
    torch.manual_seed(0)
    model = TinyLM()
    ext = LLMExtractor(model)
    a, b = token_batch(2, 6, seed=1), token_batch(2, 6, seed=2)
    ext.prepare(a)
    with torch.no_grad():
        out_a = model(a)
        model(b)
    # The activations are b's now: the call belongs right after a's forward pass.
    _, z_stale = ext.extract_inference_from_output(a, out_a)
    assert not np.array_equal(z_stale, ext.extract_inference(a, None)[1])


# Another batch between the host's forward pass of x and the call: refused when its row count tells
# it apart (a batch of the same size cannot be told; see above). Logits may also come flattened,
# one row per position.
@pytest.mark.parametrize("rows", [1, 2, 4])
@pytest.mark.parametrize("other_rows", [None, 1, 2, 4])
@pytest.mark.parametrize("layout", ["batch", "flattened", "last-position"])
def test_activations_of_another_batch_are_refused(rows, other_rows, layout):
    torch.manual_seed(0)
    model = TinyLM()
    ext = LLMExtractor(model)
    x = token_batch(rows, 6, seed=1)
    ext.prepare(x)
    with torch.no_grad():
        out = model(x)
        if other_rows is not None:
            model(token_batch(other_rows, 3, seed=2))
    logits = {"batch": out, "flattened": out.reshape(-1, out.shape[-1]), "last-position": out[:, -1]}[layout]
    if other_rows in (None, rows):
        s, z = ext.extract_inference_from_output(x, logits)
        assert s.shape == (7,) and z.shape == (5 * len(ext.instrumentor.selected) + 1,)
    else:
        with pytest.raises(
            RuntimeError,
            match=rf"^extract_inference_from_output: the activation recorded at layer "
            rf"'\w+' has {other_rows} rows but the batch x has {rows}, so it "
            "comes from another forward pass",
        ):
            ext.extract_inference_from_output(x, logits)


@pytest.mark.parametrize(
    "x, output, exc, match",
    [
        (token_batch(2, 5), object(), TypeError, "could not find logits"),
        (token_batch(2, 5), (), TypeError, "empty sequence"),
        ("not a batch", torch.zeros(2, 5, 50), TypeError, "batch must be a tensor"),
        # what generate() returns: token ids, not logits
        (token_batch(2, 5), token_batch(2, 9), TypeError, r"holds a torch.int64 tensor, not floating-point logits"),
        (token_batch(2, 5), {"logits": torch.zeros(2, 5, 50, dtype=torch.int32)}, TypeError, "torch.int32 tensor"),
        (token_batch(2, 5), torch.zeros(2, 5, 50, dtype=torch.bool), TypeError, "torch.bool tensor"),
        (token_batch(2, 5), torch.zeros(2, 5, 50, dtype=torch.complex64), TypeError, "torch.complex64 tensor"),
        # the output of another batch than x
        (
            token_batch(2, 5),
            torch.zeros(3, 5, 50),
            RuntimeError,
            "the output's logits have 3 rows but the batch x has 2",
        ),
        (token_batch(4, 5), torch.zeros(6, 50), RuntimeError, "the output's logits have 6 rows but the batch x has 4"),
    ],
    ids=[
        "no-logits",
        "empty",
        "not-a-batch",
        "token-ids",
        "int32",
        "bool",
        "complex",
        "other-batch",
        "other-batch-flat",
    ],
)
def test_bad_inputs_raise(x, output, exc, match):
    model = TinyLM()
    ext = LLMExtractor(model)
    ext.prepare(token_batch(2, 5))
    with pytest.raises(exc, match=match):
        ext.extract_inference_from_output(x, output)


def test_unprepared_extractor_raises_and_points_to_prepare():
    model = TinyLM()
    ext = LLMExtractor(model)
    x = token_batch(2, 5)
    with pytest.raises(RuntimeError, match=r"prepare\(example_batch\) or extract_inference"):
        ext.extract_inference_from_output(x, model(x))
    assert not ext.instrumentor.selected and model.calls == 1
