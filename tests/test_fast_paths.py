"""Which path runs. The monitor's fast paths are chosen by run-time checks of the state and of the
library's behaviour; the numbers are the same on the fallback, so only these counts show that an
upgrade of torch or NumPy made the fast path step aside."""

import numpy as np
import pytest
import torch
from support import fast_paths
from support import monitor_reference as ref

import velmar.core.pairwatch as pw
from velmar.core.pairwatch import BlockwiseAssociationMonitor as M

pytestmark = pytest.mark.usefixtures("fresh_counts")


def ran():
    """The paths that ran since the last call, with their counts; the network kernel's variant (which
    depends on the CPU and VELMAR_SIMD) counts as "network.kernel"."""
    return fast_paths.ran(pw, fold=lambda name: "network.kernel" if name.startswith("network.kernel_") else name)


# the whole score in our kernel, n calls, the network read once
def native(n, reads=1):
    return {"scores.native_network": n, "network.kernel": n, **({"network.read": reads} if reads else {})}


@pytest.fixture(scope="module")
def rows():
    return ref.make_rows(300, s_dim=7, z_dim=16)


@pytest.fixture(scope="module")
def fitted(rows):
    monitor = M(hidden=(16,), context_dim=8, epochs=2)
    monitor.fit(*rows)
    return monitor


@pytest.mark.slow
def test_fit_takes_every_fast_path(rows):
    M(hidden=(16,), context_dim=8, epochs=2).fit(*rows)
    assert ran() == {"fit.flat_adamw": 1, "fit.direct_layers": 1, "means.direct_layers": 1, **native(1)}


def test_fit_with_a_global_hook_calls_the_modules(rows):
    handle = torch.nn.modules.module.register_module_forward_hook(lambda m, i, o: None)
    try:
        M(hidden=(16,), context_dim=8, epochs=2).fit(*rows)
    finally:
        handle.remove()
    counts = ran()
    assert counts["fit.module_calls"] == 1 and counts["means.module_calls"] == 2
    assert counts["fit.flat_adamw"] == 1 and counts["score_batch.native"] == 1
    assert counts["scores.torch_network"] == 1 and "scores.native_network" not in counts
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


def train_a_dropout_layer(monitor):
    monitor._model.backbone[2].train()


def replace_a_head(monitor):
    head = monitor._model.mu_heads[0]
    monitor._model.mu_heads[0] = type("OwnLinear", (torch.nn.Linear,), {})(head.in_features, head.out_features)


def float64_parameters(monitor):
    monitor._model.double()


def torch_library(residuals):
    """The library's network, then `residuals` (our pass or NumPy's)."""
    return {
        "scores.torch_network": 2,
        "means.direct_layers": 2,
        f"score_batch.{residuals}": 2,
        **({"einsum_order.matches": 2} if residuals == "native" else {}),
    }


# (change to a restored monitor, the paths of two batches, how one row is scored)
CASES = [
    (None, native(2), "own_path"),
    (override_score_batch, native(2), "through_override"),
    (float32_inv_cov, torch_library("library"), "own_path"),
    (list_block_sizes, torch_library("library"), "own_path"),
    (
        train_a_dropout_layer,
        {"scores.torch_network": 2, "means.direct_layers": 2, "score_batch.native": 2, "einsum_order.matches": 2},
        "own_path",
    ),
    (
        replace_a_head,
        {"scores.torch_network": 2, "means.module_calls": 2, "score_batch.native": 2, "einsum_order.matches": 2},
        "own_path",
    ),
]


@pytest.mark.parametrize(
    "change, batch, one_row",
    CASES,
    ids=["plain", "score_batch_overridden", "float32_inv_cov", "list_block_sizes", "dropout_training", "head_replaced"],
)
def test_scoring_paths(fitted, rows, change, batch, one_row):
    S, Z = rows
    monitor = M.from_dict(fitted.to_dict())
    if change:
        change(monitor)
    ran()
    monitor.score_batch(S, Z)
    monitor.score_batch(S[::-1], np.asfortranarray(Z)[::-1])  # strided views are read in place
    counts = ran()
    if "scores.torch_network" in counts:
        counts.pop("network.read", None)  # how far the network was read before it was turned down
    assert counts == batch
    monitor.score(S[0], Z[0])
    counts = ran()
    assert counts[f"score.{one_row}"] == 1
    assert counts.get("scores.native_network", 0) == batch.get("scores.native_network", 0) // 2


def test_float64_parameters_take_the_library_network(fitted, rows):
    S, Z = rows
    monitor = M.from_dict(fitted.to_dict())
    float64_parameters(monitor)
    ran()
    with pytest.raises(RuntimeError):  # the library refuses float32 input to a float64 network
        monitor.score_batch(S, Z)
    assert ran()["scores.torch_network"] == 1


def test_the_network_is_read_once_and_checked_at_every_call(fitted, rows):
    S, Z = rows
    monitor = M.from_dict(fitted.to_dict())
    for _ in range(3):
        monitor.score(S[0], Z[0])
    assert ran() == {**native(3), "score.own_path": 3}
    with torch.no_grad():
        monitor._model.context.bias.add_(1.0)  # in place: read where it lies, then read afresh
    monitor.score(S[0], Z[0])
    assert ran() == {**native(1), "score.own_path": 1}


def test_a_hooked_network_is_called_module_by_module(fitted, rows):
    S, Z = rows
    handle = fitted._model.register_forward_hook(lambda m, i, o: None)
    try:
        fitted.score_batch(S, Z)
    finally:
        handle.remove()
    counts = ran()
    counts.pop("network.read", None)
    assert counts == {
        "scores.torch_network": 1,
        "means.module_calls": 1,
        "einsum_order.matches": 1,
        "score_batch.native": 1,
    }


def test_reading_without_reset_keeps_the_counts(fitted, rows):
    fitted.score_batch(*rows)
    assert pw._fast_paths()["scores.native_network"] == 1
    assert pw._fast_paths()["scores.native_network"] == 1
    with pytest.raises(TypeError, match="Argument 'reset' has incorrect type"):
        pw._fast_paths(1)
