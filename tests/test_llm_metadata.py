"""Tensors whose metadata Python code can fake, and storages smaller than the
tensor claims: the extractor reads only memory that exists, and gives the
true numbers or a clean exception."""

import numpy as np
import pytest
import torch
import torch.nn as nn
from support import llm_reference as ref
from support.lying_mode import LyingMode

import velmar.core.extractors.llm as llm

LOSS = torch.tensor(1.0)
TOKENS = torch.zeros(2, 8, dtype=torch.long)


def _getter(name):
    return getattr(torch.Tensor, name).__get__


LIES = {
    # name: (is this the accessor?, the answer given instead of the real one)
    "more-rows": (
        lambda f: f in (torch.Tensor.size, _getter("shape")),
        lambda out: torch.Size([out[0] * 1000] + list(out[1:])) if len(out) else out,
    ),
    "fake-strides": (
        lambda f: f is torch.Tensor.stride or getattr(f, "__name__", "") == "stride",
        lambda out: tuple(s * 4096 for s in out) if isinstance(out, tuple) else out * 4096,
    ),
    "shifted-data-ptr": (lambda f: getattr(f, "__name__", "") == "data_ptr", lambda out: out + (1 << 30)),
    "wider-dtype": (lambda f: f == _getter("dtype"), lambda out: torch.float64),
    "offset": (lambda f: getattr(f, "__name__", "") == "storage_offset", lambda out: out + 10**9),
    "small-storage": (
        lambda f: getattr(f, "__name__", "") == "untyped_storage",
        lambda out: torch.empty(1).untyped_storage(),
    ),
}


class Big(nn.Module):
    def __init__(self):
        super().__init__()
        self.a = nn.Linear(300, 200)
        self.b = nn.Linear(50, 3)


def _calls():
    torch.manual_seed(0)
    ext = llm.LLMExtractor(Big())
    logits = torch.randn(3, 40, 500)
    acts = {"a": torch.randn(16, 400), "b": torch.randn(4, 6, 7)}
    return {
        "s_training": lambda: ext._s_training(logits, LOSS),
        "s_inference": lambda: ext._s_inference(TOKENS, logits[0])[:5],  # the input statistics follow the mode
        "z_inference": lambda: ext._z_inference(acts),
        "norms": lambda: (ext.reset_state(), ext._z_training(), dict(ext._prev_norms))[2],
        "extract_training": lambda: (ext.reset_state(), ext.extract_training(logits, LOSS)[0], dict(ext._prev_norms))[
            1:
        ],
    }


@pytest.mark.parametrize("lie", LIES.values(), ids=LIES.keys())
@pytest.mark.parametrize("what", list(_calls()))
def test_a_lying_mode_cannot_redirect_the_kernels(lie, what):
    call = _calls()[what]
    want = call()
    with LyingMode(lie):
        try:
            got = call()
        except (RuntimeError, ValueError, TypeError, IndexError):
            return  # a clean error is acceptable; a crash or a wrong number is not
    if isinstance(want, tuple):
        np.testing.assert_array_equal(got[0], want[0])
        assert got[1] == pytest.approx(want[1], rel=1e-12)
    elif isinstance(want, dict):
        assert got == pytest.approx(want, rel=1e-12)
    else:
        np.testing.assert_array_equal(got, want)


class Liar(torch.Tensor):
    """A subclass that reports twice its rows through every metadata accessor."""

    @classmethod
    def __torch_function__(cls, func, types, args=(), kwargs=None):
        out = super().__torch_function__(func, types, args, kwargs or {})
        if func in (torch.Tensor.size, _getter("shape")) and isinstance(out, torch.Size) and len(out):
            return torch.Size([out[0] * 2] + list(out[1:]))
        return out


def test_a_lying_subclass_gets_the_torch_form():
    ext = llm.LLMExtractor(nn.Linear(2, 2))
    logits = torch.randn(6, 50)
    try:
        got = ext._s_training(logits.as_subclass(Liar), LOSS)
    except (RuntimeError, ValueError, TypeError, IndexError):
        return
    ref.assert_stats_close(got[1:], ref.logit_stats(logits))


def _weights(ext, t):
    child = nn.Module()
    child.p = nn.Parameter(t)
    ext._model.w = child
    return ext._z_training()


SHRUNK = {
    "logits": lambda ext, t: ext._s_training(t, LOSS),
    "activations": lambda ext, t: ext._z_inference({"h": t}),
    "weights": _weights,
    "weights-with-logits": lambda ext, t: (
        _weights(ext, torch.zeros(1, 1)),
        ext._model.w.__setattr__("p", nn.Parameter(t)),
        ext.extract_training(torch.randn(4, 50), LOSS),
    ),
}


@pytest.mark.parametrize("use", SHRUNK.values(), ids=SHRUNK.keys())
def test_a_storage_shrunk_under_the_tensor_is_not_read(use):
    # Resizing the storage leaves the tensor's sizes as they were: they now
    # point past its end. torch refuses such a tensor; so must we, cleanly.
    ext = llm.LLMExtractor(nn.Module())
    ext._tracked_names = ["w"]
    t = torch.randn(400, 1000)
    t.untyped_storage().resize_(64)
    with pytest.raises(RuntimeError, match="past the end of its storage"):
        use(ext, t)


def test_a_tensor_without_storage_gets_the_torch_form():
    # A zero tensor that allocates nothing: its storage refuses data access,
    # so the kernels cannot read it, but the formulas still apply.
    ext = llm.LLMExtractor(nn.Module())
    ext._tracked_names = ["w"]
    t = torch._efficientzerotensor(4, 50)
    ref.assert_stats_close(ext._s_training(t, LOSS)[1:], ref.logit_stats(t))
    np.testing.assert_array_equal(ext._z_inference({"h": t}), np.append(ref.activation_stats(t), 0.0))
    for use in (SHRUNK["weights"], SHRUNK["weights-with-logits"]):
        ext.reset_state()
        use(ext, t)
        assert ext._prev_norms == {"w": 0.0}
