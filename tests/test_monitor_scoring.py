"""Scoring: readiness, batches and single rows against the plain computation, input checks, and
a drift that the monitor must flag."""

import numpy as np
import pytest
import torch
from torch.overrides import TorchFunctionMode

import monitor_reference as ref
from velmar.core.pairwatch import BlockwiseAssociationMonitor as M

@pytest.fixture(scope="module")
def fitted():
    S, Z = ref.make_rows(800, s_dim=7, z_dim=16)
    monitor = M(hidden=(32, 32), context_dim=16, epochs=4)
    monitor.fit(S, Z)
    return monitor


@pytest.fixture(scope="module")
def fresh():
    S, Z = ref.make_rows(300, s_dim=7, z_dim=16, seed=11)
    Z[:50] += 2.5  # some rows far off
    return S, Z


def test_batch_matches_the_plain_computation(fitted, fresh):
    S, Z = fresh
    scores = fitted.score_batch(S, Z)
    assert scores.dtype == np.float64 and scores.shape == (300,)
    assert np.array_equal(scores, ref.score_batch(fitted, S, Z))
    small = fitted.score_batch(S[:7].tolist(), Z[:7].astype(np.float64))
    assert np.array_equal(small, ref.score_batch(fitted, S[:7], Z[:7]))
    # The library's matrix product may block a batch of another size differently (it does with
    # MKL on AVX2 AMD cores): the same rows then agree within float32 rounding, not bit for bit.
    np.testing.assert_allclose(small, scores[:7], rtol=1e-5)


def test_large_batch_matches_the_plain_computation(fitted):
    S, Z = ref.make_rows(9_001, s_dim=7, z_dim=16, seed=4)  # split over two threads, odd tail
    Z[::5] *= 1.7
    assert np.array_equal(fitted.score_batch(S, Z), ref.score_batch(fitted, S, Z))
    strided = np.asfortranarray(Z)[::-1]
    assert np.array_equal(fitted.score_batch(S[::-1], strided), ref.score_batch(fitted, S[::-1], strided))


def test_unusual_statistics_take_the_library_path(fitted, fresh):
    S, Z = fresh
    monitor = M.from_dict(fitted.to_dict())
    monitor.z_means = [m.astype(np.float64) for m in monitor.z_means]   # NumPy then computes in 64 bits
    monitor.inv_cov = monitor.inv_cov.astype(np.float32)
    assert np.array_equal(monitor.score_batch(S, Z), ref.score_batch(monitor, S, Z))
    assert monitor.score(S[0], Z[0]) == ref.score_batch(monitor, S[:1], Z[:1])[0]


def test_one_row_matches_the_plain_computation(fitted, fresh):
    S, Z = fresh
    for i in range(0, 300, 7):
        expected = ref.score_batch(fitted, S[i:i + 1], Z[i:i + 1])[0]
        got = fitted.score(S[i], Z[i])
        assert type(got) is float and got == expected, i
        assert got == fitted.score_batch(S[i:i + 1], Z[i:i + 1])[0]   # score is score_batch on one row
        assert got == fitted.score(S[i:i + 1], Z[i].reshape(1, -1))   # shapes (1, k) and (k,) alike


@pytest.mark.parametrize("register", [
    lambda model, hook: model.register_forward_hook(hook),
    lambda model, hook: model.mu_heads[1].register_forward_pre_hook(lambda m, i: hook()),
    lambda model, hook: torch.nn.modules.module.register_module_forward_hook(
        lambda m, i, o: hook() if m is model else None),
], ids=["network", "head", "global"])
def test_library_path_is_taken_when_the_network_is_hooked(fitted, fresh, register):
    S, Z = fresh
    calls = []
    handle = register(fitted._model, lambda *args: calls.append(1))
    try:
        got = fitted.score(S[3], Z[3])
    finally:
        handle.remove()
    assert calls == [1] and got == ref.score_batch(fitted, S[3:4], Z[3:4])[0]


def test_one_row_sees_parameter_changes(fitted, fresh):
    S, Z = fresh
    model = fitted._model
    original = model.context.weight
    before = fitted.score(S[0], Z[0])
    try:
        with torch.no_grad():
            model.context.weight.mul_(1.5)      # in place
        changed = fitted.score(S[0], Z[0])
        assert changed == ref.score_batch(fitted, S[:1], Z[:1])[0] and changed != before
        model.context.weight = torch.nn.Parameter(original.detach() * 0.5)  # replaced
        assert fitted.score(S[0], Z[0]) == ref.score_batch(fitted, S[:1], Z[:1])[0]
    finally:
        with torch.no_grad():
            original.div_(1.5)
        model.context.weight = original
    assert fitted.score(S[0], Z[0]) == before


def test_training_mode_draws_dropout_masks(fresh):
    S, Z = ref.make_rows(200, s_dim=7, z_dim=16)
    monitor = M(hidden=(16,), context_dim=8, epochs=2, dropout=0.5)
    monitor.fit(S, Z)
    eval_score = monitor.score(S[0], Z[0])
    monitor._model.train()
    draws = {monitor.score(S[0], Z[0]) for _ in range(5)}
    assert len(draws) > 1 and eval_score not in draws


def test_a_row_exactly_at_the_prediction_scores_zero(fitted):
    S = np.random.default_rng(2).normal(size=(2, 7)).astype(np.float32)
    monitor = M.from_dict(fitted.to_dict())
    monitor.z_means = [np.zeros(b, np.float32) for b in monitor.block_sizes]
    monitor.z_scales = [np.ones(b, np.float32) for b in monitor.block_sizes]
    with torch.no_grad():
        _, mus, _ = monitor._model(torch.from_numpy(monitor.s_engineer.transform(S)))
    Z = torch.cat(mus, dim=1).numpy()
    assert monitor.score_batch(S, Z).tolist() == [0.0, 0.0]
    # one row takes the library's matrix-vector kernel, whose sums may differ from the batch's last bits
    assert monitor.score(S[0], Z[0]) == ref.score_batch(monitor, S[:1], Z[:1])[0]
    assert abs(monitor.score(S[0], Z[0])) < 1e-9


def test_tau_is_not_needed_for_scoring(fitted, fresh):
    S, Z = fresh
    monitor = M.from_dict(fitted.to_dict())
    monitor.tau = None
    assert np.array_equal(monitor.score_batch(S[:5], Z[:5]), fitted.score_batch(S[:5], Z[:5]))


def test_other_devices_take_the_library_path(fitted, fresh):
    S, Z = fresh
    monitor = M.from_dict(fitted.to_dict())
    monitor._torch_device = torch.device("meta")  # not a CPU device: the native path steps aside
    with pytest.raises((NotImplementedError, RuntimeError)):
        monitor.score(S[0], Z[0])
    assert monitor.set_device("cpu") is monitor and monitor.score(S[0], Z[0]) == fitted.score(S[0], Z[0])


def test_score_follows_an_overridden_score_batch(fitted, fresh):
    class Doubled(M):
        def score_batch(self, S, Z):
            return 2 * super().score_batch(S, Z)

    S, Z = fresh
    monitor = Doubled.from_dict(fitted.to_dict())
    monitor.__class__ = Doubled
    assert monitor.score(S[0], Z[0]) == 2 * fitted.score(S[0], Z[0])


@pytest.mark.parametrize("attribute, value", [
    ("_model", None), ("z_means", []), ("z_scales", []), ("inv_cov", None)])
def test_not_ready(fitted, attribute, value):
    monitor = M.from_dict(fitted.to_dict())
    setattr(monitor, attribute, value)
    for call in (lambda: monitor.score_batch("not", "touched"), lambda: monitor.score([1.0] * 7, [0.0] * 16)):
        with pytest.raises(RuntimeError, match="^Detector not fit/loaded$"):
            call()


def test_new_monitor_is_not_ready():
    with pytest.raises(RuntimeError, match="^Detector not fit/loaded$"):
        M().score_batch(np.zeros((1, 3)), np.zeros((1, 3)))
    with pytest.raises(RuntimeError, match="^Detector not fit/loaded$"):
        M().score(np.zeros(3), np.zeros(3))


@pytest.mark.parametrize("S_shape, Z_shape, error, message", [
    ((3, 7), (4, 16), ValueError, "^S has 3 rows but Z has 4$"),
    ((1, 7), (5, 16), ValueError, "^S has 1 rows but Z has 5$"),
    ((3, 7), (16,), ValueError, r"^Z must be a two-dimensional array \(rows x columns\), got shape \(16,\)$"),
    # rows of another kind (training S has 6 columns, serving S 7): the argument and both widths
    ((3, 7), (3, 15), ValueError, "^Z has 15 columns, but the monitor was fitted with z_dim=16$"),
    ((3, 7), (3, 19), ValueError, "^Z has 19 columns, but the monitor was fitted with z_dim=16$"),
    ((3, 6), (3, 16), ValueError, "^S has 6 columns, but the monitor was fitted with s_dim=7$"),
    ((3, 8), (3, 6), ValueError, "^S has 8 columns, but the monitor was fitted with s_dim=7$"),
    ((7,), (3, 16), ValueError, "2-D"),
])
def test_input_errors(fitted, S_shape, Z_shape, error, message):
    rng = np.random.default_rng(0)
    with pytest.raises(error, match=message):
        fitted.score_batch(rng.normal(size=S_shape), rng.normal(size=Z_shape))


@pytest.mark.parametrize("s, z, message", [
    (np.zeros(6), np.zeros(16), "^s has 6 values, but the monitor was fitted with s_dim=7$"),
    (np.zeros((1, 8)), np.zeros(16), "^s has 8 values, but the monitor was fitted with s_dim=7$"),
    (np.zeros(7), np.zeros(15), "^z has 15 values, but the monitor was fitted with z_dim=16$"),
    (np.zeros(7), np.zeros(17), "^z has 17 values, but the monitor was fitted with z_dim=16$"),
    ("abc", np.zeros(16), "could not convert"),
])
def test_one_row_input_errors(fitted, s, z, message):
    with pytest.raises(ValueError, match=message):
        fitted.score(s, z)


@pytest.mark.parametrize("kind", ref.CARELESS_EMPTY)
def test_a_replaced_numpy_empty_is_not_written_past(fitted, fresh, monkeypatch, kind):
    S, Z = fresh
    expected = fitted.score_batch(S, Z)
    monkeypatch.setattr(np, "empty", ref.careless_empty(kind, only=np.float64))
    with pytest.raises(RuntimeError, match="^numpy.empty did not return a writable contiguous float64 array"):
        fitted.score_batch(S, Z)
    monkeypatch.undo()
    assert np.array_equal(fitted.score_batch(S, Z), expected)


class Misreport(TorchFunctionMode):
    """A function mode (as profilers install) whose answers about tensors are not the truth."""

    def __init__(self, kind):
        super().__init__()
        self.kind = kind

    def __torch_function__(self, func, types, args=(), kwargs=None):
        out = func(*args, **(kwargs or {}))
        name = getattr(func, "__name__", "")
        if name == "numpy" and self.kind == "fewer rows":
            return out[:1]
        if name == "numpy" and self.kind == "more rows":
            return np.zeros((out.shape[0] + 1000, out.shape[1]), np.float32)
        if name in ("__get__", "size") and self.kind == "larger shape" and isinstance(out, torch.Size) and len(out) == 2:
            return torch.Size((out[0] * 100, out[1]))
        return out


@pytest.mark.parametrize("kind", ["fewer rows", "more rows", "larger shape"])
def test_memory_is_read_as_held_whatever_a_function_mode_answers(fitted, fresh, kind):
    S, Z = fresh
    with Misreport(kind):
        got = fitted.score_batch(S, Z)
        expected = ref.score_batch(fitted, S, Z)   # the plain computation, told the same
    assert np.array_equal(got, expected)


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")  # NumPy's, on the 3e38 row
@pytest.mark.parametrize("path", ["native", "library"])
def test_empty_batch_and_non_finite_rows(fitted, fresh, path):
    S, Z = fresh
    monitor = M.from_dict(fitted.to_dict())
    if path == "library":
        monitor.z_means = [m.astype(np.float64) for m in monitor.z_means]
    empty = monitor.score_batch(np.zeros((0, 7)), np.zeros((0, 16)))
    assert empty.dtype == np.float64 and empty.shape == (0,)
    # an infinite (or overflowing) activation lies infinitely far: +inf, never the NaN of inf - inf,
    # which no threshold flags; a NaN stays NaN
    cells = [None, {4: np.nan}, {0: np.inf}, {3: -np.inf}, {7: 3e38}, {1: np.inf, 9: -np.inf}, {2: np.inf, 5: np.nan}]
    expected = [None, "nan", "inf", "inf", "inf", "inf", "nan"]
    Z = Z[:len(cells)].copy()
    for row, changes in enumerate(cells):
        for column, value in (changes or {}).items():
            Z[row, column] = value
    scores = monitor.score_batch(S[:len(cells)], Z)
    assert np.isfinite(scores[0])
    assert ["nan" if np.isnan(x) else "inf" if x == np.inf else None for x in scores[1:]] == expected[1:]
    assert np.array_equal(scores, ref.score_batch(monitor, S[:len(cells)], Z), equal_nan=True)
    assert np.isnan(monitor.score(S[1], Z[1])) and monitor.score(S[2], Z[2]) == np.inf
    bad_s = S[0].copy()
    bad_s[2] = np.nan  # the engineer maps it to the training mean
    assert np.isfinite(fitted.score(bad_s, Z[0]))


def test_drift_is_flagged_far_more_often_than_normal_rows():
    S, Z = ref.make_rows(20_000, s_dim=7, z_dim=16)
    monitor = M(epochs=6)
    monitor.fit(S, Z)
    S_new, Z_new = ref.make_rows(4_000, s_dim=7, z_dim=16, seed=123)
    normal = np.mean(monitor.score_batch(S_new, Z_new) > monitor.tau)
    shift = Z.std(axis=0)  # every column moved by one standard deviation
    shifted = np.mean(monitor.score_batch(S_new, Z_new + shift) > monitor.tau)
    shuffled = np.mean(monitor.score_batch(S_new, Z_new[np.random.default_rng(1).permutation(4_000)]) > monitor.tau)
    assert normal < 0.02
    assert shifted > 0.9 and shuffled > 0.9
    assert min(shifted, shuffled) > 20 * normal
    one = [monitor.score(s, z) > monitor.tau for s, z in zip(S_new[:200], Z_new[:200] + shift)]
    assert np.mean(one) > 0.9
