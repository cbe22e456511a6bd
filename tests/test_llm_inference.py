"""Inference signatures on a hand-built model and a tiny GPT-2 with random weights."""

from collections import OrderedDict

import numpy as np
import pytest
import torch
import torch.nn as nn
from support import llm_reference as ref
from support.models import TinyLM, ids

import velmar.core.extractors.llm as llm

E = llm.LLMExtractor
ARG_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


class Continuous(nn.Module):
    """Images in, class scores out (two-dimensional logits)."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3)
        self.fc = nn.Linear(4 * 6 * 6, 10)

    def forward(self, x):
        return self.fc(torch.relu(self.conv(x)).flatten(1))


def expected(ext, x, x_t, logits_fn):
    """S_infer and Z_infer by the formulas, from a forward pass with the same hooks."""
    with torch.no_grad():
        logits = logits_fn(x)
    s = np.concatenate([ref.logit_stats(logits), ref.input_stats(x_t)])
    return s, ref.z_inference(ext.instrumentor.get_activations())


def test_hand_built_model_matches_the_formulas():
    torch.manual_seed(0)
    model = TinyLM()
    ext = E(model)
    x = ids()
    with torch.no_grad():
        s, z = ext.extract_inference(x, None)
    assert s.dtype == z.dtype == np.float32 and s.shape == (7,) and z.shape == (16,)
    want_s, want_z = expected(ext, x, x, model)
    ref.assert_stats_close(s, want_s)
    ref.assert_stats_close(z, want_z)
    assert z[15] == 0.0
    np.testing.assert_array_equal(s[5:], [12 / 512, 0.0])


@pytest.mark.parametrize("as_mapping", [False, True], ids=["tensor", "mapping"])
def test_tiny_gpt2(gpt2, as_mapping):
    ext = E(gpt2)
    x = ids(2, 20, vocab=97)
    batch = {"input_ids": x, "attention_mask": torch.ones_like(x)} if as_mapping else x
    with torch.no_grad():
        s, z = ext.extract_inference(batch, None)
    assert z.shape == (16,) and len(ext.instrumentor.selected) == 3
    want_s, want_z = expected(ext, batch, x, lambda b: llm.forward(gpt2, b))
    ref.assert_stats_close(s, want_s)
    ref.assert_stats_close(z, want_z)
    assert len(ext._tracked_names) == 2  # transformer, lm_head


def test_mapping_and_tensor_batches_agree(gpt2):
    x = ids(2, 10, vocab=97)
    with torch.no_grad():
        a = E(gpt2).extract_inference(x, None)
        b = E(gpt2).extract_inference({"input_ids": x, "attention_mask": torch.ones_like(x)}, None)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])


def test_half_precision_model(gpt2):
    import copy

    model = copy.deepcopy(gpt2).to(torch.bfloat16)
    ext = E(model)
    x = ids(2, 8, vocab=97)
    with torch.no_grad():
        s, z = ext.extract_inference(x, None)
    want_s, want_z = expected(ext, x, x, lambda b: llm.forward(model, b))
    ref.assert_stats_close(s, want_s)
    ref.assert_stats_close(z, want_z)


# ---------------------------------------------------------------- input statistics


@pytest.mark.parametrize(
    "x_t, want",
    [
        (ids(4, 1024, dtype=torch.long), [2.0, 0.0]),
        (ids(1, 1024, dtype=torch.int32), [2.0, 0.0]),
        (ids(2, 100, dtype=torch.int32), [100 / 512, 0.0]),
    ],
)
def test_token_inputs(x_t, want):
    s = E(nn.Module())._s_inference(x_t, torch.zeros(2, 5))
    np.testing.assert_array_equal(s[5:], np.array(want, dtype=np.float32))


@pytest.mark.parametrize(
    "x_t",
    [
        ids(3, 40, dtype=torch.int16),  # not token ids: continuous
        torch.randn(5, 3, 8, 8, generator=torch.Generator().manual_seed(2)),
        torch.randn(4, 7, dtype=torch.float64),
    ],
    ids=["int16", "images", "float64"],
)
def test_continuous_inputs(x_t):
    logits = torch.randn(4, 9)
    s = E(nn.Module())._s_inference(x_t, logits)
    ref.assert_stats_close(s, np.concatenate([ref.logit_stats(logits), ref.input_stats(x_t)]))


def test_continuous_model_end_to_end():
    torch.manual_seed(0)
    model = Continuous()
    ext = E(model)
    x = torch.randn(6, 3, 8, 8)
    with torch.no_grad():
        s, z = ext.extract_inference(x, None)
    want_s, want_z = expected(ext, x, x, model)
    ref.assert_stats_close(s, want_s)
    ref.assert_stats_close(z, want_z)
    assert z.shape == (11,)  # two hooked layers


# ---------------------------------------------------------------- activation statistics

ACTIVATIONS = {
    "3d": lambda: torch.randn(4, 6, 33),
    "single-row": lambda: torch.randn(1, 80),
    "zeros": lambda: torch.zeros(5, 7),
    "sparse": lambda: torch.relu(torch.randn(8, 300)) * (torch.rand(8, 300) < 0.3),
    "offset": lambda: torch.randn(16, 40) * 1e-3 + 500.0,
    "float16": lambda: torch.randn(6, 50).half(),
    "bfloat16": lambda: torch.randn(3, 4, 5).to(torch.bfloat16),
    "batch-strided": lambda: torch.randn(5, 9)[::2],
    "transposed": lambda: torch.randn(20, 6).t(),  # the torch form
    "vector": lambda: torch.randn(12),
    "threaded": lambda: torch.randn(64, 4096),
    "tiny-values": lambda: torch.full((3, 4), 5e-7),
}


@pytest.mark.parametrize("make", ACTIVATIONS.values(), ids=ACTIVATIONS.keys())
def test_activation_statistics(make):
    torch.manual_seed(3)
    acts = OrderedDict(a=make())
    z = E(nn.Module())._z_inference(acts)
    assert z.dtype == np.float32 and z.shape == (6,)
    ref.assert_stats_close(z, ref.z_inference(acts))


def test_edge_activations():
    ext = E(nn.Module())
    z = ext._z_inference({"one": torch.randn(1, 30), "zero": torch.zeros(4, 3)})
    assert z[1] == 0.0 and z[3] == 0.0  # one row: no spread
    np.testing.assert_array_equal(z[5:], [0, 0, 0, 0, 1, 0])  # all zeros: sparsity 1
    np.testing.assert_array_equal(ext._z_inference({}), np.zeros(6, dtype=np.float32))
    np.testing.assert_array_equal(ext._z_inference(OrderedDict()), np.zeros(6, dtype=np.float32))


def test_activation_errors_follow_the_formula():
    ext = E(nn.Module())
    with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'values'$"):
        ext._z_inference(None)
    with pytest.raises(RuntimeError, match="0 elements"):
        ext._z_inference({"empty": torch.zeros(0, 4)})
    with pytest.raises(IndexError):
        ext._z_inference({"scalar": torch.tensor(1.0)})


# ---------------------------------------------------------------- the call


@pytest.fixture
def tiny():
    torch.manual_seed(0)
    return TinyLM()


def test_argument_checks_come_before_any_work(tiny):
    ext = E(tiny)
    tiny.train()
    for kwargs, message in [
        ({"device": torch.device("cpu")}, ARG_MSG.format("device", "str", "torch.device")),
        ({"device": None}, ARG_MSG.format("device", "str", "NoneType")),
        ({"use_sensitivity": 1}, ARG_MSG.format("use_sensitivity", "bool", "int")),
        ({"use_sensitivity": "yes"}, ARG_MSG.format("use_sensitivity", "bool", "str")),
    ]:
        with pytest.raises(TypeError) as info:
            ext.extract_inference(ids(), None, **kwargs)
        assert str(info.value) == message
    assert tiny.training and not ext.instrumentor.selected
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'y'"):
        ext.extract_inference(ids())


def test_use_sensitivity_changes_nothing(tiny):
    ext = E(tiny, use_sensitivity=True)
    outs = [ext.extract_inference(ids(), None, "cpu", flag) for flag in (None, True, False)]
    for s, z in outs[1:]:
        np.testing.assert_array_equal(s, outs[0][0])
        np.testing.assert_array_equal(z, outs[0][1])


def test_first_call_prepares_once_and_leaves_eval_mode(tiny):
    ext = E(tiny)
    probes = []
    real_prepare = ext.prepare

    def spy(batch):
        probes.append(batch)
        return real_prepare(batch)

    ext.prepare = spy
    x = ids(5, 12)
    ext.extract_inference(x, y="ignored")
    ext.extract_inference(x, None, device="cpu")
    assert len(probes) == 1 and torch.equal(probes[0], x[:2])
    assert not tiny.training and all(not m.training for m in tiny.modules())


def test_inference_does_not_disturb_training_history(tiny):
    logits, loss = torch.randn(2, 50), torch.tensor(1.0)
    plain = E(tiny)
    plain.extract_training(logits, loss)
    with torch.no_grad():
        tiny.head.weight.mul_(1.1)
    expected_z = plain.extract_training(logits, loss)[1]
    with torch.no_grad():
        tiny.head.weight.div_(1.1)

    ext = E(tiny)
    ext.extract_training(logits, loss)
    history = (ext._prev_norms, ext._ema_norms)
    ext.extract_inference(ids(), None)
    assert (ext._prev_norms, ext._ema_norms) == history
    with torch.no_grad():
        tiny.head.weight.mul_(1.1)
    # (the division above restored the weights to float rounding only)
    np.testing.assert_allclose(ext.extract_training(logits, loss)[1], expected_z, rtol=1e-6, atol=1e-7)


def test_sibling_errors_propagate(tiny):
    ext = E(tiny)
    with pytest.raises(TypeError, match="a batch must be"):
        ext.extract_inference(object(), None)
    ext.extract_inference(ids(), None)

    class Silent:
        selected = ["x"]

        def get_activations(self):
            return None

    ext.instrumentor = Silent()
    with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'values'$"):
        ext.extract_inference(ids(), None)
