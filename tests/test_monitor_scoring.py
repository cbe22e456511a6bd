"""Scoring: readiness, batches and single rows against the plain computation, input checks, and
a drift that the monitor must flag."""

import os
import subprocess
import sys

import numpy as np
import pytest
import torch
from support import monitor_reference as ref
from support.lying_mode import LyingMode, named

import velmar.core.pairwatch as pw
from velmar.core.pairwatch import BlockwiseAssociationMonitor as M

# On the CPU the network runs in our kernel, whose sums run in another order than the library's
# matrix product: the two agree to float32 rounding of the network.
RTOL = 1e-5


def agrees(got, expected):
    np.testing.assert_allclose(got, expected, rtol=RTOL, atol=0)
    return True


def torch_network(monitor):
    """A context in which `monitor` scores through the library's network (a hook that observes it)."""
    return _Hooked(monitor._model)


class _Hooked:
    def __init__(self, model):
        self.model = model

    def __enter__(self):
        self.handle = self.model.register_forward_hook(lambda m, i, o: None)

    def __exit__(self, *exc):
        self.handle.remove()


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
    assert agrees(scores, ref.score_batch(fitted, S, Z))
    small = fitted.score_batch(S[:7].tolist(), Z[:7].astype(np.float64))
    assert agrees(small, ref.score_batch(fitted, S[:7], Z[:7]))
    # every row is summed alone, in one order: its score does not depend on the batch it is in
    assert np.array_equal(small, scores[:7])


def test_large_batch_matches_the_plain_computation(fitted):
    S, Z = ref.make_rows(9_001, s_dim=7, z_dim=16, seed=4)  # split over two threads, odd tail
    Z[::5] *= 1.7
    scores = fitted.score_batch(S, Z)
    assert agrees(scores, ref.score_batch(fitted, S, Z))
    strided = np.asfortranarray(Z)[::-1]
    assert np.array_equal(fitted.score_batch(S[::-1], strided), scores[::-1])


def test_unusual_statistics_take_the_library_path(fitted, fresh):
    S, Z = fresh
    monitor = M.from_dict(fitted.to_dict())
    monitor.z_means = [m.astype(np.float64) for m in monitor.z_means]  # NumPy then computes in 64 bits
    monitor.inv_cov = monitor.inv_cov.astype(np.float32)
    assert agrees(monitor.score_batch(S, Z), ref.score_batch(monitor, S, Z))
    assert agrees(monitor.score(S[0], Z[0]), ref.score_batch(monitor, S[:1], Z[:1])[0])


def test_one_row_matches_the_plain_computation(fitted, fresh):
    S, Z = fresh
    for i in range(0, 300, 7):
        expected = ref.score_batch(fitted, S[i : i + 1], Z[i : i + 1])[0]
        got = fitted.score(S[i], Z[i])
        assert type(got) is float and agrees(got, expected), i
        assert got == fitted.score_batch(S[i : i + 1], Z[i : i + 1])[0]  # score is score_batch on one row
        assert got == fitted.score(S[i : i + 1], Z[i].reshape(1, -1))  # shapes (1, k) and (k,) alike


@pytest.mark.parametrize(
    "register",
    [
        lambda model, hook: model.register_forward_hook(hook),
        lambda model, hook: model.mu_heads[1].register_forward_pre_hook(lambda m, i: hook()),
        lambda model, hook: torch.nn.modules.module.register_module_forward_hook(
            lambda m, i, o: hook() if m is model else None
        ),
    ],
    ids=["network", "head", "global"],
)
def test_library_path_is_taken_when_the_network_is_hooked(fitted, fresh, register):
    S, Z = fresh
    calls = []
    handle = register(fitted._model, lambda *args: calls.append(1))
    try:
        got = fitted.score(S[3], Z[3])
    finally:
        handle.remove()
    assert calls == [1] and agrees(got, ref.score_batch(fitted, S[3:4], Z[3:4])[0])


def test_one_row_sees_parameter_changes(fitted, fresh):
    S, Z = fresh
    model = fitted._model
    original = model.context.weight
    saved = original.detach().clone()
    before = fitted.score(S[0], Z[0])
    try:
        with torch.no_grad():
            model.context.weight.mul_(1.5)  # in place
        changed = fitted.score(S[0], Z[0])
        assert agrees(changed, ref.score_batch(fitted, S[:1], Z[:1])[0]) and changed != before
        model.context.weight = torch.nn.Parameter(original.detach() * 0.5)  # replaced
        assert agrees(fitted.score(S[0], Z[0]), ref.score_batch(fitted, S[:1], Z[:1])[0])
    finally:
        with torch.no_grad():
            original.copy_(saved)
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
    with torch_network(monitor):
        assert monitor.score_batch(S, Z).tolist() == [0.0, 0.0]
    # our kernel's means differ from the library's in the last bits only
    assert np.abs(monitor.score_batch(S, Z)).max() < 1e-9 and abs(monitor.score(S[0], Z[0])) < 1e-9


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


@pytest.mark.parametrize("attribute, value", [("_model", None), ("z_means", []), ("z_scales", []), ("inv_cov", None)])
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


@pytest.mark.parametrize(
    "S_shape, Z_shape, error, message",
    [
        ((3, 7), (4, 16), ValueError, "^S has 3 rows but Z has 4$"),
        ((1, 7), (5, 16), ValueError, "^S has 1 rows but Z has 5$"),
        ((3, 7), (16,), ValueError, r"^Z must be a two-dimensional array \(rows x columns\), got shape \(16,\)$"),
        # rows of another kind (training S has 6 columns, serving S 7): the argument and both widths
        ((3, 7), (3, 15), ValueError, "^Z has 15 columns, but the monitor was fitted with z_dim=16$"),
        ((3, 7), (3, 19), ValueError, "^Z has 19 columns, but the monitor was fitted with z_dim=16$"),
        ((3, 6), (3, 16), ValueError, "^S has 6 columns, but the monitor was fitted with s_dim=7$"),
        ((3, 8), (3, 6), ValueError, "^S has 8 columns, but the monitor was fitted with s_dim=7$"),
        ((7,), (3, 16), ValueError, "2-D"),
    ],
)
def test_input_errors(fitted, S_shape, Z_shape, error, message):
    rng = np.random.default_rng(0)
    with pytest.raises(error, match=message):
        fitted.score_batch(rng.normal(size=S_shape), rng.normal(size=Z_shape))


@pytest.mark.parametrize(
    "s, z, message",
    [
        (np.zeros(6), np.zeros(16), "^s has 6 values, but the monitor was fitted with s_dim=7$"),
        (np.zeros((1, 8)), np.zeros(16), "^s has 8 values, but the monitor was fitted with s_dim=7$"),
        (np.zeros(7), np.zeros(15), "^z has 15 values, but the monitor was fitted with z_dim=16$"),
        (np.zeros(7), np.zeros(17), "^z has 17 values, but the monitor was fitted with z_dim=16$"),
        ("abc", np.zeros(16), "could not convert"),
    ],
)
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


# What a function mode (as profilers install) answers about tensors instead of the truth.
MISREPORTS = {
    "fewer rows": (named("numpy"), lambda out: out[:1]),
    "more rows": (named("numpy"), lambda out: np.zeros((out.shape[0] + 1000, out.shape[1]), np.float32)),
    "larger shape": (
        named("__get__", "size"),
        lambda out: torch.Size((out[0] * 100, out[1])) if isinstance(out, torch.Size) and len(out) == 2 else out,
    ),
}


@pytest.mark.parametrize("kind", MISREPORTS)
def test_memory_is_read_as_held_whatever_a_function_mode_answers(fitted, fresh, kind):
    S, Z = fresh
    with LyingMode(MISREPORTS[kind]):
        got = fitted.score_batch(S, Z)
        expected = ref.score_batch(fitted, S, Z)  # the plain computation, told the same
    assert np.array_equal(got, expected)


def float64_means(monitor):
    monitor.z_means = [m.astype(np.float64) for m in monitor.z_means]  # NumPy then computes in 64 bits


def hook_network(monitor):
    monitor._model.register_forward_hook(lambda m, i, o: None)


# how a restored monitor is made to score: our network kernel, the library's network with our
# residual pass, and the library's network with NumPy's residuals
SCORING_PATHS = {"native network": None, "library network": hook_network, "library residuals": float64_means}


@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")  # NumPy's, on the 3e38 row
@pytest.mark.parametrize("path", SCORING_PATHS)
def test_empty_batch_and_non_finite_rows(fitted, fresh, path):
    S, Z = fresh
    monitor = M.from_dict(fitted.to_dict())
    if SCORING_PATHS[path]:
        SCORING_PATHS[path](monitor)
    empty = monitor.score_batch(np.zeros((0, 7)), np.zeros((0, 16)))
    assert empty.dtype == np.float64 and empty.shape == (0,)
    # A row holding a NaN or an infinity (in Z, or in S, which the engineer would quietly map to the
    # training mean), or an activation that overflows float32, scores +inf: `score > tau`, the
    # documented comparison, flags it, where NaN would never be flagged.
    z_cells = [
        None,
        {4: np.nan},
        {0: np.inf},
        {3: -np.inf},
        {7: 3e38},
        {1: np.inf, 9: -np.inf},
        {2: np.inf, 5: np.nan},
        None,
        None,
    ]
    s_cells = [None] * 7 + [{2: np.nan}, {0: -np.inf}]
    n = len(z_cells)
    S, Z = S[:n].copy(), Z[:n].copy()
    for row in range(n):
        for column, value in (z_cells[row] or {}).items():
            Z[row, column] = value
        for column, value in (s_cells[row] or {}).items():
            S[row, column] = value
    scores = monitor.score_batch(S, Z)
    assert np.isfinite(scores[0]) and (scores[1:] == np.inf).all()
    assert agrees([monitor.score(S[i], Z[i]) for i in range(n)], scores)
    assert np.array_equal(ref.score_batch(monitor, S, Z) == np.inf, scores == np.inf)


def test_a_non_finite_weight_flags_every_row(fitted, fresh):
    S, Z = fresh
    monitor = M.from_dict(fitted.to_dict())
    with torch.no_grad():
        monitor._model.backbone[0].weight[0, 0] = float("nan")  # a diverged network
    assert (monitor.score_batch(S[:20], Z[:20]) == np.inf).all() and monitor.score(S[0], Z[0]) == np.inf
    with torch_network(monitor):
        assert (monitor.score_batch(S[:20], Z[:20]) == np.inf).all()


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16, torch.float32, torch.float64])
def test_real_floating_tensors_are_scored(fitted, fresh, dtype):
    S, Z = fresh
    S_t, Z_t = torch.from_numpy(S[:9]).to(dtype), torch.from_numpy(Z[:9]).to(dtype).requires_grad_()
    # the same values as float32 arrays: the tensors' own rounding is all that differs
    expected = fitted.score_batch(S_t.float().numpy(), Z_t.detach().float().numpy())
    assert np.array_equal(fitted.score_batch(S_t, Z_t), expected)
    assert fitted.score(S_t[4], Z_t[4]) == expected[4]


@pytest.mark.parametrize("call", ["score_batch", "score"])
def test_complex_tensors_are_refused(fitted, fresh, call):
    S, Z = fresh
    s, z = torch.from_numpy(S[:2]), torch.from_numpy(Z[:2]).to(torch.complex64)
    arg = "Z" if call == "score_batch" else "z"
    with pytest.raises(TypeError, match=rf"^{arg} is a complex tensor \(torch.complex64\): scores take real values$"):
        getattr(fitted, call)(s if call == "score_batch" else s[0], z if call == "score_batch" else z[0])


def _rows_for(s_dim, z_dim, n, seed):
    return ref.make_rows(n, s_dim=s_dim, z_dim=z_dim, seed=seed)


# layouts the kernel must run like the library: widths, depth, dropout layers, block splits
LAYOUTS = [
    dict(hidden=(), context_dim=5, block_sizes=(1, 5)),
    dict(hidden=(16,), context_dim=8, dropout=0.0),
    dict(hidden=(32, 32), context_dim=16),
    dict(hidden=(7, 13, 5), context_dim=3, block_sizes=(2, 2, 2), dropout=0.2),
    dict(hidden=(64, 64), context_dim=32),
]


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda d: "-".join(f"{k}={v}" for k, v in d.items()))
def test_every_layout_agrees_with_the_library_network(layout):
    z_dim = sum(layout.get("block_sizes", (5, 5, 5, 1)))
    S, Z = _rows_for(7, z_dim, 300, 5)
    monitor = M(epochs=2, **layout)
    pw._fast_paths(reset=True)
    scores = monitor.fit(S, Z)
    assert pw._fast_paths()["scores.native_network"] == 1
    S2, Z2 = _rows_for(7, z_dim, 40, 6)
    Z2[::3] += 1.5
    with torch_network(monitor):
        expected = monitor.score_batch(S2, Z2)
        fit_scores = monitor.score_batch(S, Z)
    batch = monitor.score_batch(S2, Z2)
    assert agrees(batch, expected)
    # one row alone runs its own kernel: the same sums as the row's in a batch
    assert [monitor.score(s, z) for s, z in zip(S2[:4], Z2[:4])] == batch[:4].tolist()
    assert agrees(scores, fit_scores)
    assert monitor.tau == pytest.approx(float(np.quantile(fit_scores, monitor.tau_quantile)), rel=RTOL)


@pytest.mark.parametrize("s_dim", [3, 9, 20])  # NumPy sums the squares one by one below 8 columns, pairwise above
def test_the_native_engineer_gives_the_python_features(s_dim):
    S, Z = _rows_for(s_dim, 6, 200, 8)
    monitor = M(hidden=(8,), context_dim=4, epochs=1)
    monitor.fit(S, Z)
    S2, Z2 = _rows_for(s_dim, 6, 30, 9)
    S2[::4] *= 40.0  # beyond the clip
    S2[1, 0] = np.nan  # non-finite entries: scored +inf
    S2[2, s_dim - 1] = -np.inf
    S2[3, 1] = np.float32(3e38)
    expected = monitor.score_batch(S2, Z2)
    own = [monitor.score(s, z) for s, z in zip(S2, Z2)]
    # another class runs the transform as written in Python
    monitor.s_engineer.__class__ = type("Engineer", (type(monitor.s_engineer),), {})
    pw._fast_paths(reset=True)
    assert np.array_equal(monitor.score_batch(S2, Z2), expected) and own == expected.tolist()
    assert pw._fast_paths()["scores.native_network"] == 1
    assert np.isinf(expected[1:3]).all() and np.isfinite(expected[3])


@pytest.mark.slow
@pytest.mark.skipif("VELMAR_SIMD" in os.environ, reason="this run already forces a variant")
def test_the_portable_kernel_agrees_with_the_vector_one(fitted, fresh, tmp_path):
    S, Z = fresh
    saved = tmp_path / "monitor.pt"
    torch.save({"monitor": fitted.to_dict(), "S": S, "Z": Z}, saved)
    child = (
        "import sys, numpy as np, torch; import velmar.core.pairwatch as pw\n"
        f"d = torch.load({str(saved)!r}, weights_only=False)\n"
        "m = pw.BlockwiseAssociationMonitor.from_dict(d['monitor'])\n"
        "np.save(sys.argv[1], m.score_batch(d['S'], d['Z']))\n"
        "print(sorted(k for k, v in pw._fast_paths().items() if v and k.startswith('network.kernel')))\n"
    )
    out = tmp_path / "scalar.npy"
    run = subprocess.run(
        [sys.executable, "-c", child, str(out)],
        env=dict(os.environ, VELMAR_SIMD="scalar"),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "['network.kernel_scalar']"
    assert agrees(np.load(out), fitted.score_batch(S, Z))


@pytest.mark.parametrize(
    "change",
    [
        lambda m: setattr(m.mu_heads[0], "weight", torch.nn.Parameter(m.mu_heads[0].weight.detach() * 2)),
        lambda m: setattr(m.context.weight, "data", m.context.weight.data * 2),  # same tensor, new memory
        lambda m: m.context.weight.data.mul_(2),  # in place, no version bump
        lambda m: setattr(m, "context", torch.nn.Linear(m.context.in_features, m.context.out_features)),
        lambda m: m.backbone[0].bias.zero_(),
    ],
    ids=["parameter replaced", "data reassigned", "data changed in place", "module replaced", "bias zeroed"],
)
def test_a_changed_network_is_never_scored_stale(fitted, fresh, change):
    S, Z = fresh
    monitor = M.from_dict(fitted.to_dict())
    before = monitor.score_batch(S[:20], Z[:20])
    assert monitor.score(S[0], Z[0]) == before[0]
    with torch.no_grad():
        change(monitor._model)
    after = monitor.score_batch(S[:20], Z[:20])
    assert not np.array_equal(after, before)
    assert monitor.score(S[0], Z[0]) == after[0]
    assert agrees(after, ref.score_batch(monitor, S[:20], Z[:20]))


@pytest.mark.parametrize("attribute", ["inv_cov", "z_means", "z_scales"])
def test_a_reassigned_statistic_is_never_scored_stale(fitted, fresh, attribute):
    S, Z = fresh
    monitor = M.from_dict(fitted.to_dict())
    before = monitor.score(S[0], Z[0])
    value = getattr(monitor, attribute)
    setattr(monitor, attribute, 2 * value if attribute == "inv_cov" else [v * 2 for v in value])
    after = monitor.score(S[0], Z[0])
    assert after != before and agrees(after, ref.score_batch(monitor, S[:1], Z[:1])[0])


@pytest.mark.slow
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
