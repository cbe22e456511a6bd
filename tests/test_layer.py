"""The compiled function objects and classes, as a host sees them.

Each compiled callable is compared with a plain Python function of the same
signature: names, defaults, annotations, binding and the interpreter's own
argument errors must be indistinguishable.
"""

import collections.abc
import inspect
import pydoc
import typing

import pytest
import torch

import velmar.core.pairwatch as pw

M = pw.BlockwiseAssociationMonitor


def _python_twin_init(self, hidden: "Tuple[int, ...]" = (64, 64), context_dim: "int" = 32,
                      epochs: "int" = 120, batch_size: "int" = 64, lr: "float" = 0.001,
                      weight_decay: "float" = 0.0001, dropout: "float" = 0.05,
                      tau_quantile: "float" = 0.995, random_state: "int" = 0, patience: "int" = 20,
                      device: "str" = "cpu", block_sizes: "Tuple[int, ...] | None" = None):
    pass


def _python_twin_set_device(self, device: "str") -> "'BlockwiseAssociationMonitor'":
    pass


_python_twin_init.__qualname__ = "BlockwiseAssociationMonitor.__init__"
_python_twin_set_device.__qualname__ = "BlockwiseAssociationMonitor.set_device"

SIGNATURES = [
    (M, "(hidden: 'Tuple[int, ...]' = (64, 64), context_dim: 'int' = 32, epochs: 'int' = 120, "
        "batch_size: 'int' = 64, lr: 'float' = 0.001, weight_decay: 'float' = 0.0001, "
        "dropout: 'float' = 0.05, tau_quantile: 'float' = 0.995, random_state: 'int' = 0, "
        "patience: 'int' = 20, device: 'str' = 'cpu', block_sizes: 'Tuple[int, ...] | None' = None)"),
    (M._resolve_device, "(device: 'str') -> 'torch.device'"),
    (M.set_device, "(self, device: 'str') -> \"'BlockwiseAssociationMonitor'\""),
    (M._iter_slices, "(self) -> 'Iterable[tuple[int, int]]'"),
    (M._normalize_blocks, "(self, Z: 'np.ndarray') -> 'list[np.ndarray]'"),
    (M.fit, "(self, S: 'np.ndarray', Z: 'np.ndarray')"),
    (M.score_batch, "(self, S: 'np.ndarray', Z: 'np.ndarray') -> 'np.ndarray'"),
    (M.score, "(self, s: 'np.ndarray', z: 'np.ndarray') -> 'float'"),
    (M.to_dict, "(self) -> 'Dict[str, Any]'"),
    (M.from_dict, "(d: 'Dict[str, Any]') -> \"'BlockwiseAssociationMonitor'\""),
    (pw._default_block_sizes, "(z_dim: 'int') -> 'Tuple[int, ...]'"),
]


@pytest.mark.parametrize("obj, expected", SIGNATURES, ids=lambda v: getattr(v, "__qualname__", None))
def test_signatures_match_python(obj, expected):
    assert str(inspect.signature(obj)) == expected


def test_function_metadata_is_pythons():
    f = M.__dict__["set_device"]
    assert f.__name__ == "set_device"
    assert f.__qualname__ == "BlockwiseAssociationMonitor.set_device"
    assert f.__module__ == "velmar.core.pairwatch"
    assert f.__annotations__ == {"device": "str", "return": "'BlockwiseAssociationMonitor'"}
    assert f.__defaults__ is None and f.__kwdefaults__ is None
    assert M.__init__.__defaults__ == _python_twin_init.__defaults__
    assert M.__init__.__annotations__ == _python_twin_init.__annotations__
    # annotations are plain strings, resolvable in the module's namespace on request
    assert all(type(v) is str for v in M.__init__.__annotations__.values())
    hints = typing.get_type_hints(M.set_device)
    assert hints["device"] is str and hints["return"] is M
    # a function keeps attributes set on it, as Python's do
    f.marker = 1
    assert f.__dict__["marker"] == 1
    del f.marker


def test_help_shows_signatures():
    text = pydoc.render_doc(M, renderer=pydoc.plaintext)
    assert "set_device(self, device: 'str')" in text
    assert "Watches whether the inner signature Z of a network still matches its context S." in text
    assert "from_dict(d: 'Dict[str, Any]') -> \"'BlockwiseAssociationMonitor'\"" in text


def test_binding_like_python_methods():
    m = M()
    bound = m.set_device
    assert inspect.ismethod(bound) and bound.__self__ is m
    assert str(inspect.signature(bound)) == "(device: 'str') -> \"'BlockwiseAssociationMonitor'\""
    assert isinstance(M.__dict__["_resolve_device"], staticmethod)
    assert isinstance(M.__dict__["from_dict"], staticmethod)
    assert m._resolve_device("cpu") == M._resolve_device("cpu") == torch.device("cpu")
    # an unbound call passes self explicitly
    assert M.set_device(m, "cpu") is m


CALLS = [
    ("too many positional", lambda f: f(None, *range(13))),
    ("unexpected keyword", lambda f: f(None, bogus=1)),
    ("duplicate", lambda f: f(None, (1,), hidden=(2,))),
    ("missing self", lambda f: f()),
]


@pytest.mark.parametrize("case, do", CALLS, ids=[c[0] for c in CALLS])
def test_argument_errors_are_the_interpreters(case, do):
    with pytest.raises(TypeError) as python_error:
        do(_python_twin_init)
    with pytest.raises(TypeError) as ours:
        do(M.__init__)
    assert str(ours.value) == str(python_error.value)


@pytest.mark.parametrize("do", [
    lambda f: f(),
    lambda f: f(None),
    lambda f: f(None, "cpu", "x"),
    lambda f: f(None, device="cpu", other=1),
    lambda f: f(None, "cpu", device="cpu"),
])
def test_errors_for_required_parameters(do):
    with pytest.raises(TypeError) as python_error:
        do(_python_twin_set_device)
    with pytest.raises(TypeError) as ours:
        do(M.set_device)
    assert str(ours.value) == str(python_error.value)


def test_keyword_names_bind_by_value_not_identity():
    name = "".join(["dev", "ice"])  # a str that is not the interned one
    m = M(**{name: "cpu"})
    assert m.device == "cpu"


def test_classes_built_like_python_classes():
    assert M.__module__ == "velmar.core.pairwatch"
    assert M.__qualname__ == "BlockwiseAssociationMonitor"
    assert M.__bases__ == (object,)
    assert issubclass(pw._BlockPredictor, torch.nn.Module)
    assert pw._BlockPredictor.__doc__ is None

    class Custom(M):
        resolved = []

        def _resolve_device(self, device):
            Custom.resolved.append(device)
            return torch.device("cpu")

    c = Custom(device="elsewhere")
    assert Custom.resolved == ["elsewhere"] and c.device == "elsewhere"
    assert isinstance(c, M)


def test_iter_slices_is_a_lazy_generator():
    m = M(block_sizes=(1, 2))
    gen = m._iter_slices()
    assert isinstance(gen, collections.abc.Generator)
    m.block_sizes = (5, 5, 2)  # read when iteration begins, not at the call
    assert next(gen) == (0, 5)
    assert gen.send(None) == (5, 10)
    gen.close()
    with pytest.raises(StopIteration):
        next(gen)
    gen = m._iter_slices()
    with pytest.raises(KeyError):
        gen.throw(KeyError("x"))
    assert list(gen) == []
    with pytest.raises(TypeError, match="just-started"):
        m._iter_slices().send(1)
