"""Training: the same numbers as the plain computation, the layout and input checks, early
stopping, the thread count, and what a failed fit leaves behind."""

import subprocess
import sys

import numpy as np
import pytest
import torch
from support import monitor_reference as ref

from velmar.core.neural_detector import NeuralFeatureEngineer
from velmar.core.pairwatch import BlockwiseAssociationMonitor as M
from velmar.core.pairwatch import _BlockPredictor, _default_block_sizes

SMALL = dict(hidden=(16, 16), context_dim=8, epochs=4, batch_size=64)


@pytest.fixture(scope="module")
def rows():
    return ref.make_rows(437)  # not a multiple of the batch size


@pytest.mark.parametrize(
    "settings",
    [
        dict(SMALL),
        dict(SMALL, dropout=0.0, hidden=(12,), lr=5e-3, weight_decay=0.0),
        dict(SMALL, batch_size=1000, epochs=3),  # one batch per epoch
        dict(SMALL, epochs=30, patience=2, lr=0.05),  # stops early
        dict(SMALL, hidden=(), random_state=7, tau_quantile=0.5, block_sizes=(1, 5)),
    ],
    ids=["small", "no-dropout", "one-batch", "early-stop", "no-hidden"],
)
def test_fit_matches_the_plain_computation(rows, settings):
    S, Z = rows
    monitor = M(**settings)
    scores = monitor.fit(S, Z)
    blocks = settings.get("block_sizes", _default_block_sizes(Z.shape[1]))
    plain = dict(settings)
    plain.pop("block_sizes", None)
    want = ref.fit(S, Z, engineer=NeuralFeatureEngineer(), block_sizes=blocks, **plain)
    for (name, a), (name_b, b) in zip(monitor._model.state_dict().items(), want["model"].state_dict().items()):
        assert name == name_b and torch.equal(a, b), name
    for got, expect in zip(monitor.z_means + monitor.z_scales, want["z_means"] + want["z_scales"]):
        assert got.dtype == np.float32 and np.array_equal(got, expect)
    assert monitor.inv_cov.dtype == np.float64 and np.array_equal(monitor.inv_cov, want["inv_cov"])
    # the network's sums run in another order than the library's matrix product: float32 rounding
    assert monitor.tau == pytest.approx(want["tau"], rel=1e-5) and type(monitor.tau) is float
    assert scores.dtype == np.float64 and scores.shape == (len(S),)
    np.testing.assert_allclose(scores, want["scores"], rtol=1e-5)
    assert monitor.tau == float(np.quantile(scores, monitor.tau_quantile))
    assert np.array_equal(monitor.score_batch(S, Z), scores)
    assert not monitor._model.training


def test_global_module_hooks_still_run_during_training(rows):
    S, Z = rows
    seen = set()
    handle = torch.nn.modules.module.register_module_forward_hook(lambda m, i, o: seen.add(type(m).__name__))
    try:
        hooked = M(**SMALL).fit(S, Z)
    finally:
        handle.remove()
    assert {"_BlockPredictor", "Sequential", "Linear", "ReLU", "Dropout"} <= seen
    # the same training; the hooked fit scores through the library's network, the other through ours
    np.testing.assert_allclose(hooked, M(**SMALL).fit(S, Z), rtol=1e-5)


def test_fitted_state(rows):
    S, Z = rows
    monitor = M(**SMALL)
    monitor.fit(S.astype(np.float64).tolist(), Z)  # array-likes are converted
    assert (monitor.s_dim, monitor.z_dim, monitor.block_sizes) == (5, 6, (2, 2, 2))
    assert monitor.input_dim == monitor.s_engineer.transform(S).shape[1]
    assert [m.shape for m in monitor.z_means] == [(2,)] * 3 and [s.shape for s in monitor.z_scales] == [(2,)] * 3
    assert isinstance(monitor._model, _BlockPredictor) and monitor.inv_cov.shape == (6, 6)
    # parameters own their storage after training
    storages = {p.untyped_storage().data_ptr() for p in monitor._model.parameters()}
    assert len(storages) == len(list(monitor._model.parameters()))


def test_default_blocks_for_sixteen_columns():
    S, Z = ref.make_rows(200, z_dim=16)
    monitor = M(hidden=(8,), context_dim=4, epochs=1)
    monitor.fit(S, Z)
    assert monitor.block_sizes == (5, 5, 5, 1)
    assert [len(m) for m in monitor.z_means] == [5, 5, 5, 1]


def test_constant_column_gets_a_tiny_scale(rows):
    S, Z = rows
    Z = Z.copy()
    Z[:, 3] = 0.0
    monitor = M(**SMALL)
    monitor.fit(S, Z)
    assert monitor.z_means[1][1] == 0.0 and monitor.z_scales[1][1] == np.float32(1e-6)


def test_refit_replaces_everything_and_repeats_itself(rows):
    S, Z = rows
    monitor = M(**SMALL)
    first = monitor.fit(S, Z)
    model, inv_cov = monitor._model, monitor.inv_cov
    second = monitor.fit(S, Z)
    assert monitor._model is not model and monitor.inv_cov is not inv_cov
    assert np.array_equal(first, second)


def test_epochs_run_until_patience_runs_out():
    # With lr 0 the loss never improves after the first epoch: epochs 1 + patience run, each drawing
    # one permutation from the seeded generator.
    S, Z = ref.make_rows(128)
    monitor = M(hidden=(4,), context_dim=2, epochs=50, batch_size=32, lr=0.0, dropout=0.0, patience=3)
    monitor.fit(S, Z)
    after_fit = torch.rand(3)
    torch.manual_seed(0)
    _BlockPredictor(7, (4,), (2, 2, 2), 2, 0.0)
    for _ in range(4):
        torch.randperm(128)
    assert torch.equal(torch.rand(3), after_fit)


def test_threads_limited_during_training_and_restored():
    torch.set_num_threads(2)
    seen = []

    class Spy(NeuralFeatureEngineer):
        def fit_transform(self, S):
            seen.append(torch.get_num_threads())
            return super().fit_transform(S)

    S, Z = ref.make_rows(100)
    monitor = M(hidden=(4,), context_dim=2, epochs=2)
    monitor.s_engineer = Spy()
    monitor.fit(S, Z)
    assert seen == [2] and torch.get_num_threads() == 2


@pytest.mark.parametrize("epochs", [0, -3])
def test_no_epoch_fails_to_train_and_restores_threads(epochs):
    torch.set_num_threads(2)
    S, Z = ref.make_rows(50)
    monitor = M(epochs=epochs)
    with pytest.raises(RuntimeError, match="^Association monitor failed to train$"):
        monitor.fit(S, Z)
    assert torch.get_num_threads() == 2
    assert monitor._model is None and monitor.inv_cov is None and monitor.tau is None
    assert monitor.z_dim == 6 and len(monitor.z_means) == 3  # assigned before the failure


def test_error_inside_the_loop_restores_threads():
    torch.set_num_threads(2)
    S = np.random.default_rng(0).normal(size=(40, 3)).astype(np.float32)
    monitor = M(hidden=(4,), epochs=2, block_sizes=())
    with pytest.raises(RuntimeError, match="stack expects a non-empty TensorList"):
        monitor.fit(S, np.zeros((40, 0), np.float32))
    assert torch.get_num_threads() == 2


# A column whose statistics or standardised values cannot be stored as float32 is refused by its
# index in Z, before any network is built.
@pytest.mark.parametrize(
    "column, values, message",
    [
        (1, {5: np.nan}, "not a finite number"),
        (4, {0: np.inf}, "not a finite number"),
        (0, {9: -np.inf}, "not a finite number"),
        (3, {2: 1e300}, "not a finite number"),  # beyond float32 before conversion
        (2, {i: (3e38 if i % 3 else -3e38) for i in range(100)}, "spreads wider than float32"),
    ],
    ids=["nan", "inf", "-inf", "float64-beyond-float32", "spread-overflows"],
)
def test_column_that_cannot_be_stored_is_refused(column, values, message):
    S, Z = ref.make_rows(100)
    Z = Z.astype(np.float64)
    for row, value in values.items():
        Z[row, column] = value
    monitor = M(hidden=(4,), epochs=3)
    with pytest.raises(ValueError, match=f"^Z column {column} .*{message}"):
        monitor.fit(S, Z)
    assert monitor._model is None and monitor.inv_cov is None


# The statistics are taken in double precision over the whole float32 range: a column of any size
# keeps a finite mean and scale, standardises to its spread, and a row far off in it is flagged.
@pytest.mark.parametrize(
    "scale, offset",
    [
        (1e-30, 0.0),
        (1e-3, 1e4),
        (1.0, 0.0),
        (1e12, 0.0),
        (1e19, 0.0),
        (1e19, -1e21),
        (1e30, 0.0),
        (1e30, 1e32),
        (1e37, 0.0),
        (4e37, 1e38),
    ],
)
def test_column_statistics_over_the_float_range(scale, offset):
    S, Z = ref.make_rows(300)
    Z[:, 2] = (Z[:, 2].astype(np.float64) * scale + offset).astype(np.float32)
    monitor = M(hidden=(8,), context_dim=4, epochs=3)
    scores = monitor.fit(S, Z)
    column = Z[:, 2].astype(np.float64)
    mean, scale_ = monitor.z_means[1][0], monitor.z_scales[1][0]
    assert mean == np.float32(column.mean()) and scale_ == np.float32(column.std() + 1e-6)
    assert np.isfinite(scores).all() and np.isfinite(monitor.tau)
    far = Z[:20].copy()
    far[:, 2] = (np.float64(mean) - np.copysign(8.0, mean) * np.float64(scale_)).astype(np.float32)
    assert (monitor.score_batch(S[:20], far) > monitor.tau).all()
    back = M.from_dict(monitor.to_dict())
    assert np.array_equal(back.score_batch(S, Z), scores)


def test_non_finite_s_values_still_train():
    S, Z = ref.make_rows(200)
    S[::7, 2] = np.inf
    S[3] = np.nan
    monitor = M(hidden=(8,), epochs=2)
    scores = monitor.fit(S, Z)
    # rows holding a non-finite value score +inf, as at scoring; the others train and set tau
    bad = ~np.isfinite(S).all(axis=1)
    assert np.isposinf(scores[bad]).all() and np.isfinite(scores[~bad]).all()
    assert monitor.tau == float(np.quantile(scores[~bad], monitor.tau_quantile))
    back = M.from_dict(monitor.to_dict())
    assert back.tau == monitor.tau and np.array_equal(back.score_batch(S, Z), scores)


def test_layout_error_text_and_what_it_leaves():
    S, Z = ref.make_rows(30, z_dim=10)
    monitor = M(block_sizes=(4, 4))
    with pytest.raises(ValueError) as info:
        monitor.fit(S, Z)
    assert str(info.value) == "Block sizes (4, 4) do not sum to z_dim=10"
    assert (monitor.s_dim, monitor.z_dim, monitor.input_dim) == (5, 10, None)
    assert monitor.s_engineer.means is None  # the engineer was not fitted


def test_default_layout_stays_for_the_next_fit():
    S, Z = ref.make_rows(60)
    monitor = M(hidden=(4,), epochs=1)
    monitor.fit(S, Z)
    with pytest.raises(ValueError, match=r"^Block sizes \(2, 2, 2\) do not sum to z_dim=16$"):
        monitor.fit(*ref.make_rows(60, z_dim=16))


@pytest.mark.parametrize(
    "S_shape, Z_shape, batch_size, message",
    [
        ((50, 5), (49, 6), 64, "^S has 50 rows but Z has 49$"),
        ((50, 5), (50, 6), 0, "^batch_size must be at least 1, got 0$"),
        ((50, 5), (50, 6), -4, "^batch_size must be at least 1, got -4$"),
        ((5,), (50, 6), 64, r"^S must be a two-dimensional array \(rows x columns\), got shape \(5,\)$"),
        ((50, 5), (50, 6, 1), 64, r"^Z must be a two-dimensional array \(rows x columns\), got shape \(50, 6, 1\)$"),
    ],
)
def test_input_errors_before_anything_is_learned(S_shape, Z_shape, batch_size, message):
    rng = np.random.default_rng(0)
    monitor = M(batch_size=batch_size)
    with pytest.raises(ValueError, match=message):
        monitor.fit(rng.normal(size=S_shape), rng.normal(size=Z_shape))
    assert monitor.input_dim is None and monitor.s_engineer.means is None


@pytest.mark.parametrize(
    "S, Z, error",
    [
        (np.zeros((0, 5)), np.zeros((0, 6)), ValueError),  # the engineer needs a row
        (np.zeros((4, 0)), np.zeros((4, 6)), ValueError),  # ... and a column
        ([["a", "b"]], [[1.0, 2.0]], ValueError),  # not numbers
    ],
)
def test_degenerate_inputs_raise(S, Z, error):
    with pytest.raises(error):
        M(hidden=(4,), epochs=2).fit(S, Z)


@pytest.mark.parametrize("rows", [1, 2])
def test_too_few_rows_are_refused_before_anything_is_learned(rows):
    S, Z = ref.make_rows(rows)
    monitor = M(hidden=(4,), epochs=2)
    with pytest.raises(ValueError, match=f"^fit needs at least 3 rows of S and Z, got {rows}: "):
        monitor.fit(S, Z)
    assert monitor.s_engineer.means is None and monitor._model is None


def _repeated(n_distinct, times):
    S, Z = ref.make_rows(n_distinct)
    return np.repeat(S, times, axis=0), np.repeat(Z, times, axis=0)


def _constant_z(n):
    S, Z = ref.make_rows(n)
    return S, np.ones_like(Z)


# Fits where the residuals leave directions without spread: the inverse covariance stays positive
# semi-definite, so no row scores below zero.
@pytest.mark.parametrize(
    "rows",
    [
        lambda: ref.make_rows(3),  # the fewest rows
        lambda: _repeated(2, 10),  # two rows, repeated: no shrinkage
        lambda: _repeated(1, 8),  # one row, repeated: no spread at all
        lambda: _constant_z(50),
        lambda: (ref.make_rows(40)[0], np.repeat(ref.make_rows(40)[1][:, :1], 6, axis=1)),  # equal columns
    ],
    ids=["three-rows", "two-rows-repeated", "one-row-repeated", "constant-z", "equal-columns"],
)
def test_degenerate_fits_keep_the_inverse_covariance_positive_semidefinite(rows):
    S, Z = rows()
    monitor = M(hidden=(4,), context_dim=2, epochs=3)
    scores = monitor.fit(S, Z)
    inv_cov = monitor.inv_cov
    assert np.array_equal(inv_cov, inv_cov.T)
    eigenvalues = np.linalg.eigvalsh(inv_cov)
    assert eigenvalues.min() >= -1e-9 * eigenvalues.max()
    assert (scores >= 0).all() and np.isfinite(scores).all() and monitor.tau >= 0
    S_new, Z_new = ref.make_rows(30, seed=5)
    assert (monitor.score_batch(S_new, Z_new) >= 0).all()


def test_bad_hyperparameters_raise_the_library_errors():
    S, Z = ref.make_rows(40)
    with pytest.raises(ValueError, match="Invalid learning rate"):
        M(lr=-1.0).fit(S, Z)
    with pytest.raises(ValueError, match="Quantiles must be in the range"):
        M(hidden=(4,), epochs=1, tau_quantile=1.5).fit(S, Z)


@pytest.mark.slow
def test_scikit_learn_is_loaded_only_by_fit():
    code = (
        "import sys, numpy as np; import velmar.core.pairwatch as p; "
        "assert 'sklearn' not in sys.modules; "
        "p.BlockwiseAssociationMonitor(hidden=(4,), epochs=1).fit(np.random.rand(20, 3), np.random.rand(20, 4)); "
        "assert 'sklearn.covariance' in sys.modules"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
