"""Serving with one forward pass: signatures from the output the host already has."""

import threading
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


# Other forward passes between the host's pass of x and the call (of a batch of another size, of the
# same size, or none): the call reads x's own pass, found by its logits, which may also come
# flattened, one row per position, or as the last position only.
@pytest.mark.parametrize("rows", [1, 2, 4])
@pytest.mark.parametrize("other_rows", [None, 1, 2, 4])
@pytest.mark.parametrize("layout", ["batch", "flattened", "last-position"])
def test_reads_the_pass_that_returned_the_output(rows, other_rows, layout):
    torch.manual_seed(0)
    model = TinyLM()
    ext = LLMExtractor(model)
    x = token_batch(rows, 6, seed=1)
    ext.prepare(x)
    with torch.no_grad():
        out = model(x)
        if other_rows is not None:
            model(token_batch(other_rows, 6, seed=2))
    logits = {"batch": out, "flattened": out.reshape(-1, out.shape[-1]), "last-position": out[:, -1]}[layout]
    s, z = ext.extract_inference_from_output(x, logits)
    assert s.shape == (7,)
    np.testing.assert_array_equal(z, ext.extract_inference(x, None)[1])


class Recorded:
    """A host's own instrumentor: hands out the latest pass, whatever it was."""

    def __init__(self, acts):
        self.acts, self.selected = acts, list(acts)

    def get_activations(self):
        return self.acts


def test_an_instrumentor_of_the_hosts_own_is_checked_by_row_count():
    ext = LLMExtractor(TinyLM())
    ext.instrumentor = Recorded({"layer": torch.randn(3, 6, 16)})
    x = token_batch(2, 6)
    with pytest.raises(
        RuntimeError, match=r"^extract_inference_from_output: the activation recorded at layer 'layer' has 3 rows"
    ):
        ext.extract_inference_from_output(x, torch.randn(2, 6, 50))


def rows_of(method, ext, x, out):
    if method == "extract_sequences":
        return ext.extract_sequences(x, out)
    return ext.extract_inference_from_output(x, out)


def run_in_threads(*steps, timeout=30.0):
    """Run each step list on a thread of its own; a step waits for the events it names before it runs
    and sets its own afterwards, so the threads interleave in one fixed order."""
    events, errors, threads = {}, [], []

    def runner(todo):
        try:
            for wait_for, name, fn in todo:
                for w in wait_for:
                    assert events.setdefault(w, threading.Event()).wait(timeout), f"{name} waited for {w}"
                fn()
                events.setdefault(name, threading.Event()).set()
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)
            for ev in list(events.values()):
                ev.set()

    for todo in steps:
        for _, name, _ in todo:
            events.setdefault(name, threading.Event())
        threads.append(threading.Thread(target=runner, args=(todo,)))
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
        assert not t.is_alive()
    if errors:
        raise errors[0]


@pytest.mark.parametrize("method", ["extract_sequences", "extract_inference_from_output"])
def test_threads_sharing_one_model_each_read_their_own_forward_pass(method):
    """Handler A runs its forward pass, handler B runs its own before A reads: each gets its own rows.
    The batches have the same size, so nothing but the pass itself tells them apart."""
    torch.manual_seed(0)
    model = TinyLM().eval()
    ext = LLMExtractor(model)
    ext.prepare(token_batch(2, 6))
    a, b = token_batch(3, 8, seed=1), token_batch(3, 8, vocab=10, seed=2)
    want = {}
    with torch.no_grad():
        for name, x in (("a", a), ("b", b)):
            want[name] = rows_of(method, ext, x, model(x))
    assert not np.array_equal(want["a"][1], want["b"][1])
    got, outs = {}, {}

    def forward(name, x):
        with torch.no_grad():
            outs[name] = model(x)

    def read(name, x):
        got[name] = rows_of(method, ext, x, outs[name])

    run_in_threads(
        [((), "a forward", lambda: forward("a", a)), (("b forward",), "a read", lambda: read("a", a))],
        [(("a forward",), "b forward", lambda: forward("b", b)), (("a read",), "b read", lambda: read("b", b))],
    )
    for name in "ab":
        assert_same(got[name], want[name])
    # A forward pass on a worker thread, read on another (an async server's executor) after that worker
    # ran again: found by its output.
    run_in_threads([((), "worker forward", lambda: forward("a", a)), (("worker forward",), "again", lambda: model(b))])
    assert_same(rows_of(method, ext, a, outs["a"]), want["a"])
    # What the model never returned (a copy), read on a thread that ran no forward pass: refused.
    with pytest.raises(RuntimeError, match="no forward pass ran on this thread"):
        run_in_threads([((), "read a copy", lambda: rows_of(method, ext, a, outs["a"].clone()))])
    # On the thread that ran the pass, a copy reads that thread's latest pass.
    with torch.no_grad():
        out = model(a)
    assert_same(rows_of(method, ext, a, out.clone()), want["a"])


def test_a_pass_is_held_while_its_logits_live_and_no_longer():
    torch.manual_seed(0)
    model = TinyLM().eval()
    ext = LLMExtractor(model)
    ext.prepare(token_batch(2, 6))
    outs = []
    with torch.no_grad():
        for seed in range(20):
            outs.append(model(token_batch(3, 6, seed=seed)))
    held = ext.instrumentor._passes
    assert len(held) == 20
    del outs[:15]
    assert len(held) == 5  # the activations go with the logits, without waiting for the collector

    def boom(*_):
        raise RuntimeError("boom")

    handle = model.layers[1].register_forward_hook(boom)
    with pytest.raises(RuntimeError, match="boom"), torch.no_grad():
        model(token_batch(3, 6))
    handle.remove()
    # A copy is read with the thread's latest pass, which raised: refused. The outputs still read their own.
    x = token_batch(3, 6, seed=15)
    with pytest.raises(RuntimeError, match="did not finish"):
        ext.extract_inference_from_output(x, outs[0].clone())
    np.testing.assert_array_equal(ext.extract_inference_from_output(x, outs[0])[1], ext.extract_inference(x, None)[1])
