"""Which path runs. The monitor's fast paths are chosen by run-time checks of the state and of the
library's behaviour; the numbers are the same on the fallback, so only these counts show that an
upgrade of torch or NumPy made the fast path step aside."""

import numpy as np
import pytest
import torch

import monitor_reference as ref
import velmar.core.pairwatch as pw
from velmar.core.pairwatch import BlockwiseAssociationMonitor as M


def ran():
    """The paths that ran since the last call, with their counts."""
    return {name: n for name, n in pw._fast_paths(reset=True).items() if n}


@pytest.fixture(scope="module")
def rows():
    return ref.make_rows(300, s_dim=7, z_dim=16)


@pytest.fixture(scope="module")
def fitted(rows):
    monitor = M(hidden=(16,), context_dim=8, epochs=2)
    monitor.fit(*rows)
    return monitor


@pytest.fixture(autouse=True)
def fresh_counts():
    ran()


def test_fit_takes_every_fast_path(rows):
    M(hidden=(16,), context_dim=8, epochs=2).fit(*rows)
    assert ran() == {"fit.flat_adamw": 1, "fit.direct_layers": 1, "means.direct_layers": 2,
                     "einsum_order.matches": 1, "score_batch.native": 1}


def test_fit_with_a_global_hook_calls_the_modules(rows):
    handle = torch.nn.modules.module.register_module_forward_hook(lambda m, i, o: None)
    try:
        M(hidden=(16,), context_dim=8, epochs=2).fit(*rows)
    finally:
        handle.remove()
    counts = ran()
    assert counts["fit.module_calls"] == 1 and counts["means.module_calls"] == 2
    assert counts["fit.flat_adamw"] == 1 and counts["score_batch.native"] == 1
    assert "fit.direct_layers" not in counts and "means.direct_layers" not in counts


def override_score_batch(monitor):
    class Sub(M):
        def score_batch(self, S, Z):
            return super().score_batch(S, Z)
    monitor.__class__ = Sub


def float32_inv_cov(monitor):
    monitor.inv_cov = monitor.inv_cov.astype(np.float32)


def list_block_sizes(monitor):
    monitor.block_sizes = list(monitor.block_sizes)


# (change to a restored monitor, how a batch is scored, how one row is scored)
CASES = [
    (None, "native", "own_path"),
    (override_score_batch, "native", "through_override"),
    (float32_inv_cov, "library", "own_path"),
    (list_block_sizes, "library", "own_path"),
]


@pytest.mark.parametrize("change, batch, one_row", CASES,
                         ids=["plain", "score_batch_overridden", "float32_inv_cov", "list_block_sizes"])
def test_scoring_paths(fitted, rows, change, batch, one_row):
    S, Z = rows
    monitor = M.from_dict(fitted.to_dict())
    if change:
        change(monitor)
    ran()
    monitor.score_batch(S, Z)
    monitor.score_batch(S[::-1], np.asfortranarray(Z)[::-1])   # strided views are read in place
    assert ran() == {f"score_batch.{batch}": 2, "means.direct_layers": 2,
                     **({"einsum_order.matches": 2} if batch == "native" else {})}
    monitor.score(S[0], Z[0])
    counts = ran()
    assert counts[f"score.{one_row}"] == 1 and counts[f"score_batch.{batch}"] == 1


def test_a_hooked_network_is_called_module_by_module(fitted, rows):
    S, Z = rows
    handle = fitted._model.register_forward_hook(lambda m, i, o: None)
    try:
        fitted.score_batch(S, Z)
    finally:
        handle.remove()
    assert ran() == {"means.module_calls": 1, "einsum_order.matches": 1, "score_batch.native": 1}


def test_reading_without_reset_keeps_the_counts(fitted, rows):
    fitted.score_batch(*rows)
    assert pw._fast_paths()["score_batch.native"] == 1
    assert pw._fast_paths()["score_batch.native"] == 1
    with pytest.raises(TypeError, match="Argument 'reset' has incorrect type"):
        pw._fast_paths(1)
