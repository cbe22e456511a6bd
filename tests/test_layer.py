"""The compiled function objects and classes, as a host sees them.

Each compiled callable is compared with a plain Python function of the same
signature: names, defaults, annotations, binding and the interpreter's own
argument errors must be indistinguishable.
"""

import collections.abc
import gc
import inspect
import pydoc
import types
import typing

import numpy as np
import pytest
import torch

import velmar.core.pairwatch as pw

M = pw.BlockwiseAssociationMonitor


def _python_twin_init(
    self,
    hidden: "Tuple[int, ...]" = (64, 64),
    context_dim: "int" = 32,
    epochs: "int" = 120,
    batch_size: "int" = 64,
    lr: "float" = 0.001,
    weight_decay: "float" = 0.0001,
    dropout: "float" = 0.05,
    tau_quantile: "float" = 0.995,
    random_state: "int" = 0,
    patience: "int" = 20,
    device: "str" = "cpu",
    block_sizes: "Tuple[int, ...] | None" = None,
):
    pass


def _python_twin_set_device(self, device: "str") -> "'BlockwiseAssociationMonitor'":
    pass


_python_twin_init.__qualname__ = "BlockwiseAssociationMonitor.__init__"
_python_twin_set_device.__qualname__ = "BlockwiseAssociationMonitor.set_device"

SIGNATURES = [
    (
        M,
        "(hidden: 'Tuple[int, ...]' = (64, 64), context_dim: 'int' = 32, epochs: 'int' = 120, "
        "batch_size: 'int' = 64, lr: 'float' = 0.001, weight_decay: 'float' = 0.0001, "
        "dropout: 'float' = 0.05, tau_quantile: 'float' = 0.995, random_state: 'int' = 0, "
        "patience: 'int' = 20, device: 'str' = 'cpu', block_sizes: 'Tuple[int, ...] | None' = None)",
    ),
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


@pytest.mark.parametrize(
    "do",
    [
        lambda f: f(),
        lambda f: f(None),
        lambda f: f(None, "cpu", "x"),
        lambda f: f(None, device="cpu", other=1),
        lambda f: f(None, "cpu", device="cpu"),
    ],
)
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


# ------------------------------------------------- the generator used against itself while it runs


def _python_twin_iter_slices(self):
    sizes = self.block_sizes
    if sizes is None:
        return
    start = 0
    for size in sizes:
        end = start + int(size)
        yield (start, end)
        start = end


def _outcome(op, *args):
    try:
        value = op(*args)
    except StopIteration as stop:
        return ("StopIteration", stop.value)
    except BaseException as exc:  # noqa: B902 - the outcome is what is compared
        return (type(exc).__name__, str(exc))
    return ("returned", value)


class _Escape:
    def __int__(self):
        raise StopIteration("from int()")


def _drop_and_collect(box):
    del box["gen"]
    gc.collect()


# What the iterable of block sizes does, from inside its first __next__, to the
# generator that is iterating it.
REENTRANT = [
    ("close", lambda box: box["gen"].close()),
    ("next", lambda box: next(box["gen"])),
    ("send", lambda box: box["gen"].send(None)),
    ("throw", lambda box: box["gen"].throw(KeyError("k"))),
    ("throw a non-exception", lambda box: box["gen"].throw(42)),
    ("list", lambda box: list(box["gen"])),
    ("gi_running", lambda box: box["gen"].gi_running),
    ("drop every reference", _drop_and_collect),
]


def _run_reentrant(make_gen, owner, action, sizes=(2, 3)):
    calls = []
    box = {}

    class It:
        def __init__(self):
            self.left = list(sizes)

        def __next__(self):
            if not calls:
                calls.append(_outcome(action, box))
            if not self.left:
                raise StopIteration
            return self.left.pop(0)

    class Sizes:
        def __iter__(self):
            return It()

    owner.block_sizes = Sizes()
    gen = box["gen"] = make_gen(owner)
    steps = [_outcome(next, gen) for _ in range(4)]
    return calls, steps


@pytest.mark.parametrize("name, action", REENTRANT, ids=[r[0] for r in REENTRANT])
def test_reentrant_generator_use_is_refused_as_pythons(name, action):
    ours = _run_reentrant(M._iter_slices, M(), action)
    theirs = _run_reentrant(_python_twin_iter_slices, types.SimpleNamespace(), action)
    assert ours == theirs
    if name not in ("gi_running", "drop every reference"):
        assert ours[0][0][0] in ("ValueError", "TypeError")


def test_a_stop_iteration_escaping_the_generator_is_an_error_not_an_end():
    for make, owner in ((M._iter_slices, M()), (_python_twin_iter_slices, types.SimpleNamespace())):
        owner.block_sizes = (2, _Escape())
        gen = make(owner)
        assert next(gen) == (0, 2)
        with pytest.raises(RuntimeError, match="generator raised StopIteration") as info:
            next(gen)
        assert isinstance(info.value.__cause__, StopIteration)
        assert next(gen, "ended") == "ended"


def test_closing_the_running_generator_from_inside_fit_is_refused():
    refused = []

    class Sizes:
        def __iter__(self):
            for size in (2, 2):
                for obj in gc.get_objects():
                    if type(obj).__module__ == "velmar" and type(obj).__name__ == "generator" and obj.gi_running:
                        refused.append(_outcome(obj.close))
                yield size

    m = M(epochs=1, hidden=(4,), context_dim=2)
    m.block_sizes = Sizes()
    rng = np.random.default_rng(0)
    try:
        m.fit(rng.random((40, 6), dtype=np.float32), rng.random((40, 4), dtype=np.float32))
    except Exception:  # noqa: B902 - surviving is the point; fit's own checks are tested elsewhere
        pass
    assert refused and set(refused) == {("ValueError", "generator already executing")}


# ------------------------------------------------- a function whose arguments call back into Python


class _PythonTwinNotifier:
    def __init__(self):
        self._configs = {}

    def configure(self, monitor_id, webhook_url=None, email=None, slack_webhook=None):
        self._configs[monitor_id] = {"webhook_url": webhook_url, "email": email, "slack_webhook": slack_webhook}


def _vandalise(cls, obj):
    """Drops the method being called and the instance's state, then collects."""
    del cls.configure
    obj.__dict__.clear()
    gc.collect()


def _hostile_key(cls, obj):
    class Key:
        def __hash__(self):
            _vandalise(cls, obj)
            return 1

    return (Key(), "http://h/x"), {}


def _hostile_keyword(cls, obj):
    class Name(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            if not getattr(self, "done", False):
                self.done = True
                _vandalise(cls, obj)
            return str.__eq__(self, other)

    return ("m",), {Name("email"): "ops"}


@pytest.mark.parametrize("hostile", [_hostile_key, _hostile_keyword], ids=["key's hash", "keyword's eq"])
def test_arguments_that_drop_the_function_and_its_owner_mid_call(hostile):
    from velmar_server import notifier as nt

    def run(base):
        cls = type("Sub", (base,), {"configure": base.__dict__["configure"]})
        obj = cls()
        configs = obj._configs
        args, kwargs = hostile(cls, obj)
        outcome = _outcome(lambda: obj.configure(*args, **kwargs))
        return outcome, vars(obj), [(type(k).__name__, v) for k, v in configs.items()]

    assert run(nt.Notifier) == run(_PythonTwinNotifier)


# ---------------------------------------------------------------- pickling by reference

import concurrent.futures  # noqa: E402
import pickle  # noqa: E402

import velmar.core.extractors.llm as llm  # noqa: E402
import velmar_server.notifier as nt  # noqa: E402

PICKLED_FUNCTIONS = [
    M.from_dict,
    M.fit,
    M.score_batch,
    M.__init__,
    pw._default_block_sizes,
    pw._BlockPredictor.forward,
    llm.LLMExtractor.extract_training,
    llm.LLMExtractor._select_tracked_modules,
    nt.Notifier.configure,
    nt.Notifier.dispatch,
    nt.Notifier._post_json,
]


@pytest.mark.parametrize("func", PICKLED_FUNCTIONS, ids=lambda f: f.__module__ + "." + f.__qualname__)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_functions_pickle_by_reference_as_pythons(func, protocol):
    data = pickle.dumps(func, protocol)
    assert func.__qualname__.split(".")[-1].encode() in data and len(data) < 200
    assert pickle.loads(data) is func


def _qualified_name(func):
    return func.__module__ + "." + func.__qualname__


def test_functions_travel_to_a_process_pool():
    with concurrent.futures.ProcessPoolExecutor(1) as pool:
        names = list(pool.map(_qualified_name, PICKLED_FUNCTIONS))
    assert names == [_qualified_name(f) for f in PICKLED_FUNCTIONS]


def test_a_function_its_name_no_longer_finds_refuses_to_pickle_as_pythons():
    def twin(self):
        pass

    fit = M.__dict__["fit"]
    twin.__module__, twin.__qualname__ = fit.__module__, fit.__qualname__
    try:
        M.fit = lambda self: None
        for func in (fit, twin):
            with pytest.raises(pickle.PicklingError, match="not the same object"):
                pickle.dumps(func)
    finally:
        M.fit = fit
