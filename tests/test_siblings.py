"""Tests of the pure-Python helpers that the compiled modules import."""

import json
from collections import namedtuple
from types import SimpleNamespace

import numpy as np
import pytest
import torch
import torch.nn as nn

from velmar.core._model_utils import example_probe, example_tensor, forward, to_device
from velmar.core.extractors.base import SignatureExtractorBase
from velmar.core.instrumentor import AutoInstrumentor
from velmar.core.neural_detector import NeuralFeatureEngineer

# ---------------------------------------------------------------- feature engineer


@pytest.fixture
def S():
    rng = np.random.default_rng(0)
    return (rng.normal(size=(200, 4)) * [1.0, 10.0, 0.01, 3.0] + [0.0, 5.0, -2.0, 100.0]).astype(np.float32)


def test_engineer_standardises_and_adds_row_features(S):
    eng = NeuralFeatureEngineer()
    out = eng.fit_transform(S)
    assert out.dtype == np.float32 and out.shape == (200, 6)
    np.testing.assert_allclose(out[:, :4].mean(axis=0), 0.0, atol=1e-5)
    np.testing.assert_allclose(out[:, :4].std(axis=0), 1.0, atol=1e-4)
    np.testing.assert_allclose(out[:, 4], np.sqrt((out[:, :4] ** 2).mean(axis=1)), rtol=1e-5)
    assert np.all(out[:, 5] == 0.0)
    # transform applies the fitted map without refitting
    shifted = eng.transform(S[:7] + 3.0)
    np.testing.assert_allclose(shifted[:, 3] - out[:7, 3], 3.0 / eng.scales[3], rtol=1e-4)
    np.testing.assert_array_equal(eng.transform(S), out)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_engineer_ignores_non_finite_values_when_fitting(S, bad):
    poisoned = S.copy()
    poisoned[::10, 1] = bad
    eng = NeuralFeatureEngineer().fit(poisoned)
    finite = poisoned[np.isfinite(poisoned[:, 1]), 1].astype(np.float64)
    assert eng.means[1] == pytest.approx(finite.mean())
    assert eng.scales[1] == pytest.approx(finite.std())

    out = eng.transform(poisoned)
    assert np.all(np.isfinite(out))
    assert np.all(out[::10, 1] == 0.0)  # non-finite -> column mean
    np.testing.assert_allclose(out[::10, 5], 1 / 4)  # one of four entries was bad
    assert np.all(out[1::10, 5] == 0.0)


# Statistics over the whole float range, also on the path that skips non-finite entries (where a
# float32 sum overflowed), and for float64 values beyond float32 (taken as float32's largest).
@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("magnitude", [1.0, 1e19, 1e30, 3e38, 1e300])
@pytest.mark.parametrize("poisoned", [False, True])
def test_engineer_statistics_of_huge_columns_stay_finite(S, magnitude, poisoned):
    wide = S.astype(np.float64)
    wide[:, 2] = np.where(np.arange(len(S)) % 2, magnitude, -0.5 * magnitude)
    if poisoned:
        wide[3, 0] = np.nan
    eng = NeuralFeatureEngineer().fit(wide)
    column = np.clip(wide[:, 2], -np.finfo(np.float32).max, np.finfo(np.float32).max).astype(np.float32)
    assert eng.means[2] == pytest.approx(column.astype(np.float64).mean())
    assert eng.scales[2] == pytest.approx(column.astype(np.float64).std())
    out = eng.transform(wide)
    assert np.all(np.isfinite(out)) and np.abs(out[:, 2]).max() == pytest.approx(1.0)
    NeuralFeatureEngineer.from_dict(eng.to_dict())


@pytest.mark.filterwarnings("error")
def test_engineer_constant_and_extreme_columns_stay_finite():
    train = np.zeros((50, 3), dtype=np.float32)
    train[:, 1] = 7.0
    train[:, 2] = np.float32(np.nan)  # no finite value: centre 0, scale 1
    eng = NeuralFeatureEngineer(clip=10.0)
    out = eng.fit_transform(train)
    assert np.all(np.isfinite(out)) and np.all(out[:, :3] == 0.0)

    fmax = np.finfo(np.float32).max
    probe = np.array([[fmax, 7.5, -fmax], [-fmax, 6.5, 1.0], [np.inf, np.nan, -np.inf]], dtype=np.float32)
    res = eng.transform(probe)
    assert np.all(np.isfinite(res))
    np.testing.assert_array_equal(res[:2, :2], [[10.0, 10.0], [-10.0, -10.0]])
    np.testing.assert_array_equal(res[:, 2], [-10.0, 1.0, 0.0])
    # a float64 value beyond float32's range is still a finite value: clipped, not zeroed
    wide = eng.transform(np.array([[-1e300, 7.0, 0.0]]))
    np.testing.assert_array_equal(wide[0, [0, 1, 2, 4]], [-10.0, 0.0, 0.0, 0.0])
    assert np.all(res[:, 3] <= 10.0)


def test_engineer_round_trip_is_json_safe_and_exact(S):
    eng = NeuralFeatureEngineer(min_scale=1e-4, clip=5.0)
    eng.fit(S)
    d = eng.to_dict()
    assert json.loads(json.dumps(d, allow_nan=False)) == d
    back = NeuralFeatureEngineer.from_dict(json.loads(json.dumps(d)))
    fresh = np.random.default_rng(1).normal(size=(500, 4)).astype(np.float32) * 50
    assert back.transform(fresh).tobytes() == eng.transform(fresh).tobytes()

    unfitted = NeuralFeatureEngineer.from_dict(NeuralFeatureEngineer().to_dict())
    with pytest.raises(RuntimeError, match="not fitted"):
        unfitted.transform(S)


@pytest.mark.parametrize(
    "call, arg, message",
    [
        ("fit", np.zeros(5, dtype=np.float32), "2-D"),
        ("fit", np.zeros((5, 0), dtype=np.float32), "at least one column"),
        ("fit", np.zeros((0, 3), dtype=np.float32), "at least one row"),
        ("fit", np.zeros((2, 3, 1), dtype=np.float32), "2-D"),
        ("transform", np.zeros((5, 3), dtype=np.float32), "expects 4 columns"),
        ("transform", np.zeros(4, dtype=np.float32), "2-D"),
    ],
)
def test_engineer_rejects_bad_shapes(S, call, arg, message):
    eng = NeuralFeatureEngineer().fit(S)
    with pytest.raises(ValueError, match=message):
        getattr(eng, call)(arg)


def test_engineer_transform_before_fit_raises():
    with pytest.raises(RuntimeError, match="not fitted"):
        NeuralFeatureEngineer().transform(np.zeros((3, 2), dtype=np.float32))


@pytest.mark.parametrize(
    "mangle",
    [
        lambda d: {**d, "type": "something_else"},
        lambda d: {**d, "scales": d["scales"][:-1]},
        lambda d: {**d, "scales": [0.0] * len(d["scales"])},
        lambda d: {**d, "means": [[1.0, 2.0]] * 2, "scales": [[1.0, 1.0]] * 2},
        lambda d: {**d, "means": None},
        lambda d: {**d, "means": ["a"] * len(d["means"])},
    ],
)
def test_engineer_from_dict_rejects_malformed_state(S, mangle):
    d = NeuralFeatureEngineer().fit(S).to_dict()
    with pytest.raises(ValueError, match="NeuralFeatureEngineer"):
        NeuralFeatureEngineer.from_dict(mangle(d))


# ---------------------------------------------------------------- extractor base


def test_base_declares_exactly_the_four_extractor_methods():
    assert SignatureExtractorBase.__abstractmethods__ == {
        "prepare",
        "reset_state",
        "extract_training",
        "extract_inference",
    }

    def method(self, *args, **kwargs):
        return None

    names = sorted(SignatureExtractorBase.__abstractmethods__)
    # built the way a compiled module creates its subclass: through the metaclass
    full = type(SignatureExtractorBase)("Full", (SignatureExtractorBase,), {n: method for n in names})
    full()
    partial = type(SignatureExtractorBase)("Partial", (SignatureExtractorBase,), {n: method for n in names[1:]})
    with pytest.raises(TypeError, match=names[0]):
        partial()


# ---------------------------------------------------------------- model utilities

Pair = namedtuple("Pair", "ids mask")


def _tensors(x):
    if isinstance(x, torch.Tensor):
        return [x]
    values = x.values() if isinstance(x, dict) else x
    return [v for v in values if isinstance(v, torch.Tensor)]


@pytest.mark.parametrize(
    "batch",
    [
        torch.ones(3, 4),
        {"input_ids": torch.ones(3, 4, dtype=torch.long), "use_cache": False},
        [torch.ones(3, 4), None],
        (torch.ones(3, 4), torch.zeros(3)),
        Pair(torch.ones(3, 4), torch.zeros(3, 4)),
    ],
)
def test_to_device_moves_every_tensor_and_keeps_the_form(batch):
    moved = to_device(batch, "meta")
    assert type(moved) is (dict if isinstance(batch, dict) else type(batch))
    assert all(t.device.type == "meta" for t in _tensors(moved))
    assert [t.shape for t in _tensors(moved)] == [t.shape for t in _tensors(batch)]
    if isinstance(batch, dict):
        assert moved["use_cache"] is False
    if isinstance(batch, list):
        assert moved[1] is None


IDS = torch.arange(12).reshape(3, 4)
MASK = torch.ones(3, 4, dtype=torch.long)


@pytest.mark.parametrize(
    "batch, expected",
    [
        (IDS, IDS),
        ({"attention_mask": MASK, "input_ids": IDS}, IDS),
        ({"past": None, "x": IDS}, IDS),
        ((None, IDS, MASK), IDS),
    ],
)
def test_example_tensor_finds_the_input(batch, expected):
    assert example_tensor(batch) is expected


@pytest.mark.parametrize("batch", [{"use_cache": True}, (None,), 3.0, None])
def test_example_tensor_rejects_batches_without_tensor(batch):
    with pytest.raises(TypeError):
        example_tensor(batch)


def test_example_probe_cuts_batch_first_tensors_only():
    ids = torch.arange(30).reshape(5, 6)
    probe = example_probe(
        {"input_ids": ids, "attention_mask": torch.ones(5, 6), "position_ids": torch.arange(6)[None], "flag": True}
    )
    assert torch.equal(probe["input_ids"], ids[:2])
    assert probe["attention_mask"].shape == (2, 6)
    assert probe["position_ids"].shape == (1, 6)  # shared, not a batch dimension
    assert probe["flag"] is True
    assert torch.equal(example_probe(ids[:1]), ids[:1])


class _Returns(nn.Module):
    def __init__(self, wrap):
        super().__init__()
        self.wrap = wrap

    def forward(self, ids, attention_mask=None):
        logits = ids.float()[..., None] * torch.ones(3)
        if attention_mask is not None:
            logits = logits * attention_mask[..., None]
        return self.wrap(logits)


@pytest.mark.parametrize(
    "wrap",
    [
        lambda t: t,
        lambda t: (t, "cache"),
        lambda t: [t],
        lambda t: {"loss": None, "logits": t},
        lambda t: SimpleNamespace(logits=t, hidden_states=None),
    ],
)
@pytest.mark.parametrize("as_mapping", [False, True])
def test_forward_returns_the_logits(wrap, as_mapping):
    ids = torch.arange(6).reshape(2, 3)
    mask = torch.tensor([[1, 1, 0], [1, 1, 1]])
    batch = {"ids": ids, "attention_mask": mask} if as_mapping else ids
    logits = forward(_Returns(wrap), batch)
    expected = ids.float()[..., None] * torch.ones(3) * (mask[..., None] if as_mapping else 1)
    assert torch.equal(logits, expected)


@pytest.mark.parametrize(
    "wrap", [lambda t: (), lambda t: {"hidden": t}, lambda t: None, lambda t: SimpleNamespace(logits=None)]
)
def test_forward_rejects_outputs_without_logits(wrap):
    with pytest.raises(TypeError, match="logits"):
        forward(_Returns(wrap), torch.ones(2, 3))


# ---------------------------------------------------------------- instrumentor


class _Scale(nn.Module):
    """A parameter-owning leaf whose output is a tuple."""

    def __init__(self, dim):
        super().__init__()
        self.weight = nn.Parameter(torch.full((dim,), 0.5))

    def forward(self, h):
        return h * self.weight, "aux"


class _Toy(nn.Module):
    """Registration order differs from run order; `pos` gives a shared
    (1, T, D) output, `unused` never runs, `act` owns no parameters."""

    def __init__(self, vocab=10, dim=8):
        super().__init__()
        self.head = nn.Linear(dim, vocab)
        self.tok = nn.Embedding(vocab, dim)
        self.pos = nn.Embedding(16, dim)
        self.norm = nn.LayerNorm(dim)
        self.act = nn.ReLU()
        self.scale = _Scale(dim)
        self.unused = nn.Linear(dim, dim)

    def forward(self, ids, skip_scale=False):
        h = self.tok(ids) + self.pos(torch.arange(ids.shape[1])[None])
        h = self.act(self.norm(h))
        if not skip_scale:
            h, _ = self.scale(h)
        return self.head(h)


@pytest.fixture
def toy():
    torch.manual_seed(0)
    return _Toy()


@pytest.fixture
def ids():
    return torch.randint(0, 10, (4, 6))


@pytest.mark.parametrize(
    "max_layers, expected", [(3, ["tok", "scale", "head"]), (10, ["tok", "norm", "scale", "head"]), (1, ["scale"])]
)
@pytest.mark.parametrize("rows", [1, 4])
def test_selection_keeps_batch_first_layers_in_run_order(toy, ids, max_layers, expected, rows):
    inst = AutoInstrumentor(toy, max_layers=max_layers)
    assert not inst.selected
    assert inst.auto_select_layers(example_probe(ids[:rows])) == expected
    assert inst.selected == expected


def test_selection_without_batch_uses_registration_order(toy):
    assert AutoInstrumentor(toy).auto_select_layers() == ["head", "pos", "unused"]
    assert AutoInstrumentor(nn.Sequential(nn.ReLU(), nn.Tanh())).auto_select_layers() == ["0", "1"]


def test_selection_leaves_the_model_as_it_was():
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(4, 4), nn.BatchNorm1d(4), nn.Dropout(0.5), nn.Linear(4, 2))
    model[3].eval()
    before = {k: v.clone() for k, v in model.state_dict().items()}
    inst = AutoInstrumentor(model)
    assert inst.auto_select_layers(torch.randn(5, 4) * 10) == ["0", "1", "3"]
    assert [m.training for m in model.modules()] == [True, True, True, True, False]
    for k, v in model.state_dict().items():
        assert torch.equal(v, before[k]), k
    assert all(not m._forward_hooks for m in model.modules())


def test_hooks_keep_detached_outputs_in_selection_order(toy, ids):
    inst = AutoInstrumentor(toy)
    inst.auto_select_layers(example_probe(ids))
    inst.enable_selected_hooks()
    inst.enable_selected_hooks()  # must not add a second set
    assert all(len(m._forward_hooks) == 1 for n, m in toy.named_modules() if n in inst.selected)
    assert inst.get_activations() == {}

    logits = toy(ids)  # grad mode on
    acts = inst.get_activations()
    assert list(acts) == ["tok", "scale", "head"]
    assert all(not a.requires_grad and a.shape[0] == 4 for a in acts.values())
    assert acts["scale"].shape == (4, 6, 8)  # first tensor of the tuple
    assert torch.equal(acts["head"], logits.detach())

    toy(ids, skip_scale=True)  # a layer that did not run shows nothing
    assert list(inst.get_activations()) == ["tok", "head"]

    inst.remove_hooks()
    toy(ids)
    assert inst.get_activations() == {}
    assert all(not m._forward_hooks and not m._forward_pre_hooks for m in toy.modules())


def test_failed_reselection_drops_old_choice_and_hooks(toy, ids):
    inst = AutoInstrumentor(toy)
    inst.auto_select_layers(ids)
    inst.enable_selected_hooks()
    with pytest.raises(ValueError, match="no rows"):
        inst.auto_select_layers(ids[:0])
    assert not inst.selected
    assert all(not m._forward_hooks for m in toy.modules())


@pytest.mark.parametrize("max_layers", [0, -2])
def test_instrumentor_rejects_non_positive_layer_count(toy, max_layers):
    with pytest.raises(ValueError, match="max_layers"):
        AutoInstrumentor(toy, max_layers=max_layers)


# ---------------------------------------------------------------- tiny GPT-2


@pytest.fixture(scope="module")
def gpt2():
    transformers = pytest.importorskip("transformers")
    config = transformers.GPT2Config(
        n_layer=2, n_embd=32, n_head=2, vocab_size=100, n_positions=64, bos_token_id=0, eos_token_id=0
    )
    torch.manual_seed(0)
    return transformers.GPT2LMHeadModel(config).eval()


@pytest.mark.parametrize("as_mapping", [True, False])
@pytest.mark.parametrize("rows", [1, 3])
def test_gpt2_three_layers_with_batch_first_outputs(gpt2, as_mapping, rows):
    ids = torch.randint(0, 100, (rows, 7))
    batch = {"input_ids": ids, "attention_mask": torch.ones_like(ids)} if as_mapping else ids
    batch = to_device(batch, "cpu")
    inst = AutoInstrumentor(gpt2)
    inst.auto_select_layers(example_probe(batch))
    inst.enable_selected_hooks()
    try:
        with torch.no_grad():
            logits = forward(gpt2, batch)
        acts = inst.get_activations()
    finally:
        inst.remove_hooks()
    assert logits.shape == (rows, 7, 100)
    assert list(acts) == inst.selected and len(acts) == 3
    assert inst.selected[0] == "transformer.wte" and inst.selected[-1] == "lm_head"
    assert all(a.shape[0] == rows for a in acts.values())


@pytest.mark.parametrize("rows", [1, 2])
def test_gpt2_shared_position_embedding_is_never_chosen(gpt2, rows):
    inst = AutoInstrumentor(gpt2, max_layers=100)
    chosen = inst.auto_select_layers(torch.randint(0, 100, (rows, 5)))
    assert "transformer.wpe" not in chosen
    assert len(chosen) == 15
