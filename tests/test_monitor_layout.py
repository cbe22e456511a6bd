"""Monitor construction, device resolution and the block layout of Z."""

import numpy as np
import pytest
import torch

import velmar.core.pairwatch as pw
from velmar.core.neural_detector import NeuralFeatureEngineer

M = pw.BlockwiseAssociationMonitor
ARG_TYPE = "Argument '%s' has incorrect type (expected %s, got %s)"


def test_module_surface_in_order():
    names = [n for n in vars(pw) if not n.startswith("__") and n != "_fast_paths"]  # the tests' hook
    assert names == [
        "Any",
        "Dict",
        "Iterable",
        "List",
        "Tuple",
        "np",
        "torch",
        "nn",
        "NeuralFeatureEngineer",
        "_default_block_sizes",
        "_BlockPredictor",
        "BlockwiseAssociationMonitor",
    ]
    assert pw.np is np and pw.torch is torch and pw.nn is torch.nn
    assert pw.NeuralFeatureEngineer is NeuralFeatureEngineer


def test_defaults_and_attribute_order():
    m = M()
    assert list(vars(m)) == [
        "hidden",
        "context_dim",
        "epochs",
        "batch_size",
        "lr",
        "weight_decay",
        "dropout",
        "tau_quantile",
        "random_state",
        "patience",
        "device",
        "block_sizes",
        "tau",
        "s_dim",
        "z_dim",
        "input_dim",
        "s_engineer",
        "z_means",
        "z_scales",
        "_model",
        "inv_cov",
        "_torch_device",
    ]
    assert (m.hidden, m.context_dim, m.epochs, m.batch_size) == ((64, 64), 32, 120, 64)
    assert (m.lr, m.weight_decay, m.dropout, m.tau_quantile) == (0.001, 0.0001, 0.05, 0.995)
    assert (m.random_state, m.patience, m.device, m.block_sizes) == (0, 20, "cpu", None)
    assert m._torch_device == torch.device("cpu")
    assert m.z_means == [] and m.z_scales == [] and m.z_means is not m.z_scales
    assert [m.tau, m.s_dim, m.z_dim, m.input_dim, m._model, m.inv_cov] == [None] * 6
    assert type(m.s_engineer) is NeuralFeatureEngineer
    assert M().s_engineer is not m.s_engineer


@pytest.mark.parametrize(
    "kwargs, attr, expected",
    [
        (dict(context_dim=32.9), "context_dim", 32),
        (dict(epochs=True), "epochs", 1),
        (dict(lr=1), "lr", 1.0),
        (dict(patience=np.float64(-2.5)), "patience", -2),
        (dict(dropout=np.float32(0.5)), "dropout", 0.5),
        (dict(block_sizes=(4, 4)), "block_sizes", (4, 4)),
        (dict(hidden=()), "hidden", ()),
    ],
)
def test_conversions(kwargs, attr, expected):
    value = getattr(M(**kwargs), attr)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(hidden=[64, 64]), ARG_TYPE % ("hidden", "tuple", "list")),
        (dict(hidden=None), ARG_TYPE % ("hidden", "tuple", "NoneType")),
        (dict(block_sizes=[4, 4]), ARG_TYPE % ("block_sizes", "tuple", "list")),
        (dict(device=None), ARG_TYPE % ("device", "str", "NoneType")),
        (dict(device=torch.device("cpu")), ARG_TYPE % ("device", "str", "torch.device")),
        (dict(epochs="3"), ARG_TYPE % ("epochs", "int", "str")),
        (dict(random_state=None), ARG_TYPE % ("random_state", "int", "NoneType")),
        (dict(lr="0.1"), "must be real number, not str"),
        (dict(tau_quantile=None), "must be real number, not NoneType"),
    ],
)
def test_argument_type_errors(kwargs, message):
    with pytest.raises(TypeError) as err:
        M(**kwargs)
    assert str(err.value) == message


def test_subclass_of_tuple_or_str_is_rejected():
    class T(tuple):
        pass

    class S(str):
        pass

    with pytest.raises(TypeError, match=r"expected tuple, got T"):
        M(hidden=T((1,)))
    with pytest.raises(TypeError, match=r"expected str, got S"):
        M(device=S("cpu"))


@pytest.mark.parametrize(
    "z_dim, expected",
    [
        (0, (0,)),
        (1, (1,)),
        (2, (2,)),
        (3, (3,)),
        (4, (2, 2)),
        (5, (5,)),
        (6, (2, 2, 2)),
        (7, (7,)),
        (8, (2, 2, 2, 2)),
        (9, (9,)),
        (10, (5, 5)),
        (11, (5, 5, 1)),
        (12, (5, 5, 2)),
        (14, (5, 5, 4)),
        (15, (5, 5, 5)),
        (16, (5, 5, 5, 1)),
        (23, (5, 5, 5, 5, 3)),
        (32, (5,) * 6 + (2,)),
        (-3, (-3,)),
        (16.0, (5, 5, 5, 1)),
        (True, (1,)),
    ],
)
def test_default_block_sizes(z_dim, expected):
    result = pw._default_block_sizes(z_dim)
    assert result == expected and all(type(v) is int for v in result)


def test_default_block_sizes_rejects_non_numbers():
    with pytest.raises(TypeError, match=r"^Argument 'z_dim' has incorrect type \(expected int, got str\)$"):
        pw._default_block_sizes("16")


@pytest.mark.parametrize(
    "sizes, expected",
    [
        ((5, 5, 2), [(0, 5), (5, 10), (10, 12)]),
        (None, []),
        ((), []),
        ((3, 0, 2), [(0, 3), (3, 3), (3, 5)]),
        ((2, -1), [(0, 2), (2, 1)]),
        ((2.7, np.int64(3)), [(0, 2), (2, 5)]),
    ],
)
def test_iter_slices(sizes, expected):
    m = M()
    m.block_sizes = sizes
    assert list(m._iter_slices()) == expected


@pytest.mark.parametrize("device", ["cpu", "mps", "", "CUDA ", " cuda:1", "xpu"])
def test_resolve_device_without_cuda(device, monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    assert M._resolve_device(device) == torch.device("cpu")


def test_resolve_device_with_cuda_uses_the_string_as_given(monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    assert M._resolve_device("cuda:1") == torch.device("cuda:1")
    with pytest.raises(RuntimeError):
        M._resolve_device(" cuda ")  # torch.device's own error for the blanks


def test_resolve_device_consults_cuda_only_for_cuda(monkeypatch):
    calls = []
    monkeypatch.setattr(torch.cuda, "is_available", lambda: calls.append(1) or False)
    M._resolve_device("mps")
    assert calls == []
    M._resolve_device("cuda")
    assert calls == [1]


def test_set_device_on_unfitted_monitor():
    m = M()
    before = dict(vars(m))
    assert m.set_device("mps") is m
    assert m.device == "mps" and m._torch_device == torch.device("cpu")
    changed = {k for k in vars(m) if vars(m)[k] is not before[k]}
    assert changed <= {"device", "_torch_device"}


def test_set_device_moves_the_model():
    m = M()
    m._model = torch.nn.Linear(2, 2)
    m.set_device("cpu")
    assert isinstance(m._model, torch.nn.Linear)


def test_set_device_stores_the_string_before_resolving(monkeypatch):
    m = M()
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    with pytest.raises(RuntimeError):
        m.set_device(" cuda ")
    assert m.device == " cuda " and m._torch_device == torch.device("cpu")
    with pytest.raises(TypeError, match=r"expected str, got int"):
        m.set_device(3)


def _layout_monitor():
    m = M(block_sizes=(2, 1))
    m.z_means = [np.array([1, 2], np.float32), np.array([0], np.float32)]
    m.z_scales = [np.array([1, 2], np.float32), np.array([2], np.float32)]
    return m


def test_normalize_blocks():
    Z = np.array([[3, 6, 4, 9]], np.float32)
    out = _layout_monitor()._normalize_blocks(Z)
    assert len(out) == 2
    np.testing.assert_array_equal(out[0], [[2, 2]])
    np.testing.assert_array_equal(out[1], [[2]])
    assert all(b.dtype == np.float32 for b in out)
    np.testing.assert_array_equal(Z, [[3, 6, 4, 9]])  # input untouched


def test_normalize_blocks_float64_input_gives_float32():
    out = _layout_monitor()._normalize_blocks(np.arange(6, dtype=np.float64).reshape(2, 3))
    assert [b.shape for b in out] == [(2, 2), (2, 1)] and all(b.dtype == np.float32 for b in out)


def test_normalize_blocks_refuses_a_narrower_z():
    with pytest.raises(ValueError, match=r"^Z has 2 columns; the block layout needs 3$"):
        _layout_monitor()._normalize_blocks(np.ones((4, 2), np.float32))


def test_normalize_blocks_on_unfitted_monitor():
    assert M()._normalize_blocks(np.ones((2, 3), np.float32)) == []
    with pytest.raises(IndexError):
        M(block_sizes=(3,))._normalize_blocks(np.ones((2, 3), np.float32))
