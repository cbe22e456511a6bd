"""Training signatures: S_train from logits and loss, Z_train from weight-norm history."""

import math

import numpy as np
import pytest
import torch
import torch.nn as nn
from support import llm_reference as ref

import velmar.core.extractors.llm as llm

E = llm.LLMExtractor
LOSS = torch.tensor(2.5)


@pytest.fixture
def ext():
    torch.manual_seed(0)
    return E(nn.Sequential(nn.Linear(4, 3), nn.ReLU(), nn.Linear(3, 2)))


def randn(*shape, scale=1.0, dtype=torch.float32, seed=0):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(*shape, generator=g) * scale).to(dtype)


# ---------------------------------------------------------------- logit statistics

LOGIT_CASES = {
    "2d": lambda: randn(64, 1000),
    "3d": lambda: randn(3, 7, 300, scale=3.0),
    "3d-transposed": lambda: randn(7, 3, 300).transpose(0, 1),
    "row-stride": lambda: randn(40, 700)[:, :500],
    "float16": lambda: randn(4, 9, 257, scale=4.0, dtype=torch.float16),
    "bfloat16": lambda: randn(50, 333, scale=4.0, dtype=torch.bfloat16),
    "float64": lambda: randn(20, 64, dtype=torch.float64),
    "peaked": lambda: randn(30, 200, scale=60.0),
    "vocab-2": lambda: randn(100, 2),
    "vocab-1": lambda: randn(2, 5, 1),
    "single-row": lambda: randn(1, 50),
    "masked": lambda: randn(16, 64).masked_fill(torch.arange(64) % 3 == 0, float("-inf")),
    "threaded": lambda: randn(64, 4100),
    "requires-grad": lambda: randn(6, 40).requires_grad_(),
    # Not readable in place (strided vocabulary, integer type): the torch form.
    "strided-vocab": lambda: randn(12, 90)[:, ::3],
    "int64": lambda: torch.randint(-5, 5, (8, 30)),
}


@pytest.mark.parametrize("make", LOGIT_CASES.values(), ids=LOGIT_CASES.keys())
def test_s_training_matches_the_formula(ext, make):
    logits = make()
    s = ext._s_training(logits, LOSS)
    assert s.dtype == np.float32 and s.shape == (6,)
    assert s[0] == np.float32(2.5)
    ref.assert_stats_close(s[1:], ref.logit_stats(logits))


def test_special_distributions(ext):
    s = ext._s_training(randn(3, 4, 1), LOSS)
    np.testing.assert_array_equal(s[1:], [0.0, 0.0, 0.0, 0.0, 1.0])  # vocabulary of one
    s = ext._s_training(torch.zeros(5, 1000), LOSS)  # uniform
    np.testing.assert_allclose(s[1:], [math.log(1000), 0.0, 0.0, 0.0, 1e-3], rtol=1e-5, atol=1e-7)
    s = ext._s_training(randn(1, 300), LOSS)  # one row: no spread
    assert s[2] == 0.0 and s[4] == 0.0


def test_three_d_logits_equal_their_two_d_reshape(ext):
    logits = randn(2, 6, 128)
    np.testing.assert_array_equal(ext._s_training(logits, LOSS), ext._s_training(logits.reshape(12, 128), LOSS))


@pytest.mark.parametrize("poison", [float("nan"), float("inf")])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_non_finite_logits_give_nan_statistics(ext, poison, dtype):
    logits = randn(6, 3000, dtype=dtype)
    logits[4, 1234] = poison
    s = ext._s_training(logits, LOSS)
    assert s[0] == np.float32(2.5) and np.isnan(s[1:]).all()
    assert np.isnan(ref.logit_stats(logits)).all()


def test_a_fully_masked_row_gives_nan_like_the_formula(ext):
    logits = randn(4, 20)
    logits[2] = float("-inf")
    assert np.isnan(ext._s_training(logits, LOSS)[1:]).all()
    assert np.isnan(ref.logit_stats(logits)).all()


def test_torch_form_chunks_rows_without_changing_results(ext):
    # 4,500 rows of a strided 1,000-word vocabulary: more than one chunk.
    logits = randn(4500, 2000)[:, ::2]
    ref.assert_stats_close(ext._s_training(logits, LOSS)[1:], ref.logit_stats(logits))


def test_kernel_and_torch_form_agree(ext):
    base = randn(9, 5, 400, scale=2.0)
    strided = torch.empty(9, 5, 800)[..., ::2]
    strided.copy_(base)
    ref.assert_stats_close(ext._s_training(base, LOSS), ext._s_training(strided, LOSS))


def test_inputs_are_left_untouched(ext):
    logits = randn(3, 4, 50).requires_grad_()
    before = logits.detach().clone()
    s, _ = ext.extract_training(logits, LOSS.clone().requires_grad_())
    assert torch.equal(logits.detach(), before) and logits.grad is None and s.dtype == np.float32


@pytest.mark.parametrize(
    "logits, loss, error, message",
    [
        (randn(50), LOSS, IndexError, "too many indices"),
        (randn(2, 5), torch.tensor([1.0, 2.0]), ValueError, "only one element tensors"),
        (randn(2, 5), None, AttributeError, "'NoneType' object has no attribute 'detach'"),
        (randn(2, 5), 1.5, AttributeError, "'float' object has no attribute 'detach'"),
    ],
)
def test_bad_inputs_raise_and_leave_history(ext, logits, loss, error, message):
    ext.extract_training(randn(2, 5), LOSS)
    prev, ema = ext._prev_norms, ext._ema_norms
    with pytest.raises(error, match=message):
        ext.extract_training(logits, loss)
    assert ext._prev_norms is prev and ext._ema_norms is ema


# ---------------------------------------------------------------- Z_train


def scale_weights(model, factor):
    with torch.no_grad():
        for p in model.parameters():
            p.mul_(factor)


def test_first_call_seeds_and_returns_zeros(ext):
    s, z = ext.extract_training(randn(2, 5), LOSS)
    assert s.shape == (6,) and z.dtype == np.float32
    np.testing.assert_array_equal(z, np.zeros(2 * 3 + 2, dtype=np.float32))
    norms = {name: ref.module_norm(child) for name, child in ext._model.named_children()}
    assert ext._prev_norms == pytest.approx(norms, rel=1e-6) and ext._ema_norms == ext._prev_norms
    assert ext._prev_norms is not ext._ema_norms
    assert all(type(v) is float for v in ext._prev_norms.values())
    assert ext._prev_norms["1"] == 0.0  # the ReLU has no parameters


def test_unchanged_weights_give_zero_deltas(ext):
    ext.extract_training(randn(2, 5), LOSS)
    seeded = dict(ext._prev_norms)
    _, z = ext.extract_training(randn(2, 5), LOSS)
    ema = np.array([seeded[k] for k in ext._tracked_names], dtype=np.float32)
    np.testing.assert_array_equal(z, np.concatenate([np.zeros(3), ema, [0.0, 0.0]]).astype(np.float32))


def expected_z(delta, avg):
    d32, e32 = delta.astype(np.float32), avg.astype(np.float32)
    cos = np.dot(d32, e32) / (np.linalg.norm(d32) * np.linalg.norm(e32) + 1e-8)
    return np.concatenate([d32, e32, [np.linalg.norm(d32), cos]]).astype(np.float32)


def test_norm_sequence_a_b_c(ext):
    model = ext._model
    norms, zs = [], []
    for factor in (1.0, 1.5, 0.8):
        scale_weights(model, factor)
        norms.append(np.array([ref.module_norm(c, exact=True) for _, c in model.named_children()]))
        zs.append(ext._z_training())
    a, b, c = norms
    np.testing.assert_array_equal(zs[0], np.zeros(8, dtype=np.float32))
    # second call: delta b - a, average a; third: delta c - b, average 0.9 a + 0.1 b
    np.testing.assert_allclose(zs[1], expected_z(b - a, a), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(zs[2], expected_z(c - b, 0.9 * a + 0.1 * b), rtol=1e-5, atol=1e-6)
    assert zs[1][7] == pytest.approx(1.0, abs=1e-6)  # growing weights: deltas parallel to the averages
    assert ext._ema_norms == pytest.approx(dict(zip(ext._tracked_names, 0.81 * a + 0.09 * b + 0.1 * c)), rel=1e-6)
    assert ext._prev_norms == pytest.approx(dict(zip(ext._tracked_names, c)), rel=1e-6)


def test_reset_state_reseeds(ext):
    ext._z_training()
    scale_weights(ext._model, 3.0)
    ext.reset_state()
    np.testing.assert_array_equal(ext._z_training(), np.zeros(8, dtype=np.float32))
    assert ext._prev_norms["0"] == pytest.approx(ref.module_norm(ext._model[0]), rel=1e-6)


def test_no_tracked_modules():
    ext = E(nn.Module())
    assert ext._tracked_names == []
    for _ in range(3):
        _, z = ext.extract_training(randn(2, 5), LOSS)
        np.testing.assert_array_equal(z, np.zeros(2, dtype=np.float32))


class Mixed(nn.Module):
    """Children whose weights the kernels cannot all read in place, and some they can."""

    def __init__(self):
        super().__init__()
        self.half = nn.Linear(8, 8).half()
        self.bf = nn.Linear(8, 4).to(torch.bfloat16)
        self.wide = nn.Linear(3, 5).double()
        self.strided = nn.Linear(6, 6)
        self.strided.weight = nn.Parameter(torch.randn(6, 12)[:, ::2])  # not contiguous
        self.big = nn.Embedding(3000, 1000)  # threaded sum
        self.transposed = nn.Linear(7, 5)
        self.transposed.weight = nn.Parameter(torch.randn(7, 5).t())  # no flat view exists
        self.transposed_big = nn.Linear(600, 300)
        self.transposed_big.weight = nn.Parameter(torch.randn(600, 300).t())
        self.permuted = nn.Module()
        self.permuted.w = nn.Parameter(torch.randn(4, 3, 5, dtype=torch.float64).permute(2, 0, 1))
        self.permuted.h = nn.Parameter(torch.randn(6, 8).half().t()[::2])
        self.permuted.e = nn.Parameter(torch.randn(3, 1).expand(3, 4))  # an element repeated
        self.permuted.s = nn.Parameter(torch.tensor(3.0))  # zero-dimensional
        self.permuted.z = nn.Parameter(torch.empty(0, 4))  # no elements


def test_weight_norms_of_every_layout_and_dtype():
    torch.manual_seed(1)
    model = Mixed()
    ext = E(model)
    ext._z_training()
    # Against the exact norm of the float32 weights: torch's float32 norm of
    # the 3M-weight embedding itself drifts by 6e-5 relative.
    want = {name: ref.module_norm(child, exact=True) for name, child in model.named_children()}
    assert ext._prev_norms == pytest.approx(want, rel=1e-6)
    # Contiguous copies of the same weights give the same norms (to the
    # rounding of float partial sums taken in another order).
    with torch.no_grad():
        for p in model.parameters():
            p.set_(p.contiguous())
    copied = E(model)
    copied._z_training()
    assert copied._prev_norms == pytest.approx(ext._prev_norms, rel=3e-8)


def test_a_child_that_disappears_counts_as_zero(ext):
    ext._z_training()
    del ext._model[2]
    z = ext._z_training()
    seeded = ext._ema_norms  # advanced: 0.9 * old + 0.1 * 0
    assert ext._prev_norms["2"] == 0.0 and seeded["2"] > 0.0
    assert z[2] == pytest.approx(-z[5], rel=1e-6)


def test_history_dicts_may_be_edited_by_the_host(ext):
    ext._z_training()
    ext._prev_norms = {}  # missing names count as 0.0
    ext._ema_norms = {"0": 1.0}
    z = ext._z_training()
    norms = np.array([ext._prev_norms[k] for k in ext._tracked_names], dtype=np.float32)
    np.testing.assert_array_equal(z[:3], norms)
    np.testing.assert_array_equal(z[3:6], [1.0, 0.0, 0.0])


def test_extract_training_equals_its_two_parts():
    # extract_training reads logits and weights in one pass; the parts read
    # them one after the other. Same numbers, same history.
    torch.manual_seed(2)
    model = Mixed()
    fused, parts = E(model), E(model)
    for step in range(3):
        logits = randn(3, 50, 700, seed=step)
        s1, z1 = fused.extract_training(logits, LOSS)
        s2, z2 = parts._s_training(logits, LOSS), parts._z_training()
        np.testing.assert_array_equal(s1, s2)
        np.testing.assert_allclose(z1, z2, rtol=1e-6, atol=1e-6)
        # the same sums, cut into other partial sums
        assert fused._prev_norms == pytest.approx(parts._prev_norms, rel=3e-8)
        with torch.no_grad():
            for p in model.parameters():
                if 0 not in p.stride():  # an expanded weight cannot be written in place
                    p.mul_(1.1)


class Tied(nn.Module):
    """Weights held by more than one child: an embedding tied to the output
    layer, and parameters that start at the same address but differ."""

    def __init__(self):
        super().__init__()
        self.embed = nn.Embedding(300, 40)
        self.head = nn.Linear(40, 300, bias=False)
        self.head.weight = self.embed.weight
        base = torch.randn(300, 40)
        self.part = nn.Module()
        self.part.w = nn.Parameter(base[:10])  # same address as `whole`, fewer rows
        self.whole = nn.Module()
        self.whole.w = nn.Parameter(base)
        self.flipped = nn.Module()
        self.flipped.w = nn.Parameter(base.t())  # same address and elements, other layout
        self.flipped.h = nn.Parameter(base[:, :20].half())


def test_tied_weights_count_in_every_child_that_holds_them():
    torch.manual_seed(3)
    model = Tied()
    fused, parts = E(model), E(model)
    for step in range(2):
        _, z1 = fused.extract_training(randn(4, 300, seed=step), LOSS)
        z2 = (parts._s_training(randn(4, 300, seed=step), LOSS), parts._z_training())[1]
        want = {name: ref.module_norm(child, exact=True) for name, child in model.named_children()}
        assert fused._prev_norms == pytest.approx(want, rel=1e-6)
        assert parts._prev_norms == pytest.approx(want, rel=1e-6)
        np.testing.assert_allclose(z1, z2, rtol=1e-6, atol=1e-6)
        with torch.no_grad():
            model.embed.weight.mul_(1.1)


def test_overridden_parts_are_called():
    class Sub(E):
        def _s_training(self, logits, loss):
            return np.full(6, 7.0, dtype=np.float32)

    s, z = Sub(nn.Sequential(nn.Linear(3, 3))).extract_training(randn(2, 5), LOSS)
    np.testing.assert_array_equal(s, np.full(6, 7.0, dtype=np.float32))
    assert z.shape == (4,)


# ---------------------------------------------------------------- the public face of the history


def test_public_training_methods_are_the_hooks_and_the_history_round_trips(ext):
    logits, loss = randn(5, 7), torch.tensor(2.5)
    np.testing.assert_array_equal(ext.training_s(logits, loss), ext._s_training(logits, loss))
    assert ext.norm_history() is None
    ext.training_z()
    kept = ext.norm_history()
    assert kept == {"prev_norms": ext._prev_norms, "ema_norms": ext._ema_norms}
    kept["prev_norms"]["0"] = 99.0  # a copy: the extractor's history is its own
    assert ext._prev_norms["0"] != 99.0
    ext.tracked_modules().append("x")
    assert ext.tracked_modules() == ["0", "1", "2"]

    kept = ext.norm_history()
    with torch.no_grad():
        ext._model[0].weight.mul_(2.0)
    moved = ext.training_z()
    after = ext.norm_history()["prev_norms"]
    ext.set_norm_history(kept)  # back to before the step: the same step gives the same Z
    np.testing.assert_array_equal(ext.training_z(), moved)
    ext.set_norm_history(kept)
    np.testing.assert_array_equal(ext.training_z_from_norms([after[n] for n in ext.tracked_modules()]), moved)
    ext.set_norm_history(None)
    assert ext.norm_history() is None and not ext.training_z().any()


GOOD = {"prev_norms": {"0": 1.0, "1": 0.0, "2": 2.0}, "ema_norms": {"0": 1.5, "1": 0.0, "2": 2.5}}


@pytest.mark.parametrize(
    "history, error, message",
    [
        ([1.0], TypeError, "must be None or a dict"),
        ({"prev_norms": GOOD["prev_norms"]}, ValueError, "exactly"),
        ({**GOOD, "extra": {}}, ValueError, "exactly"),
        ({**GOOD, "ema_norms": [1.0, 2.0]}, TypeError, "must be a dict"),
        ({**GOOD, "ema_norms": {"0": 1.0}}, ValueError, "must name the 3 tracked modules"),
        ({**GOOD, "ema_norms": {"0": 1.0, "1": 1.0, "x": 1.0}}, ValueError, "no norm for the tracked module '2'"),
        ({**GOOD, "ema_norms": {"0": 1.0, "1": 0.0, "2": float("nan")}}, ValueError, "finite and >= 0"),
        ({**GOOD, "prev_norms": {"0": -1.0, "1": 0.0, "2": 1.0}}, ValueError, "finite and >= 0"),
        ({**GOOD, "prev_norms": {"0": "big", "1": 0.0, "2": 1.0}}, ValueError, "could not convert"),
    ],
)
def test_a_bad_history_raises_and_changes_nothing(ext, history, error, message):
    ext.training_z()
    before = ext.norm_history()
    with pytest.raises(error, match=message):
        ext.set_norm_history(history)
    assert ext.norm_history() == before
    ext.set_norm_history(GOOD)
    assert ext.norm_history() == GOOD and ext._prev_norms is not GOOD["prev_norms"]
