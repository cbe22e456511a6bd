"""LLMExtractor as a host sees it: module surface, class, constructor, tracked modules."""

import inspect

import numpy as np
import pytest
import torch
import torch.nn as nn

import velmar.core.extractors.llm as llm
from velmar.core.extractors.base import SignatureExtractorBase
from velmar.core.instrumentor import AutoInstrumentor

E = llm.LLMExtractor
ARG_MSG = "Argument '{}' has incorrect type (expected {}, got {})"


def chain(n):
    return nn.Sequential(*[nn.Linear(2, 2) for _ in range(n)])


def test_module_binds_its_names_in_order():
    from typing import Dict, List, Optional

    import torch.nn.functional as F

    from velmar.core import _model_utils as mu

    names = [k for k in vars(llm) if not k.startswith("__") and k != "_fast_paths"]  # the tests' hook
    assert names == [
        "np",
        "torch",
        "F",
        "Dict",
        "List",
        "Optional",
        "AutoInstrumentor",
        "to_device",
        "forward",
        "example_tensor",
        "example_probe",
        "SignatureExtractorBase",
        "LLMExtractor",
        "ParameterSketch",
    ]
    assert llm.np is np and llm.torch is torch and llm.F is F
    assert (llm.Dict, llm.List, llm.Optional) == (Dict, List, Optional)
    assert llm.AutoInstrumentor is AutoInstrumentor and llm.SignatureExtractorBase is SignatureExtractorBase
    assert (llm.to_device, llm.forward, llm.example_tensor, llm.example_probe) == (
        mu.to_device,
        mu.forward,
        mu.example_tensor,
        mu.example_probe,
    )


def test_class_is_a_real_subclass_of_the_abstract_base():
    assert E.__bases__ == (SignatureExtractorBase,)
    assert type(E) is type(SignatureExtractorBase)
    assert not E.__abstractmethods__
    assert E.__module__ == "velmar.core.extractors.llm" and E.__qualname__ == "LLMExtractor"
    assert E.__doc__.startswith("S/Z extractor for large language models and generative transformers.")
    for size in ("Z_train: 2T + 2", "S_train: 6", "Z_infer: 5H + 1", "S_infer: 7"):
        assert size in E.__doc__
    assert [k for k in vars(E) if k == "__init__" or not k.startswith("_") or k.startswith(("_s", "_z"))] == [
        "__init__",
        "_select_tracked_modules",
        "prepare",
        "reset_state",
        "extract_training",
        "_s_training",
        "_z_training",
        "_z_from_norms",
        "training_s",
        "training_z",
        "training_z_from_norms",
        "tracked_modules",
        "norm_history",
        "set_norm_history",
        "extract_inference",
        "extract_inference_from_output",
        "_s_inference",
        "_z_inference",
        "extract_sequences",
    ]


@pytest.mark.parametrize(
    "name, signature",
    [
        ("__init__", "(self, model, max_tracked_layers: 'int' = 24, use_sensitivity: 'bool' = False)"),
        ("_select_tracked_modules", "(model, n_target: 'int') -> 'List[str]'"),
        ("prepare", "(self, example_batch) -> 'None'"),
        ("reset_state", "(self) -> 'None'"),
        ("extract_training", "(self, logits, loss) -> 'tuple[np.ndarray, np.ndarray]'"),
        ("_s_training", "(self, logits, loss) -> 'np.ndarray'"),
        ("_z_training", "(self) -> 'np.ndarray'"),
        (
            "extract_inference",
            "(self, x, y, device: 'str' = 'cpu', use_sensitivity: 'bool' = None) -> 'tuple[np.ndarray, np.ndarray]'",
        ),
        ("_s_inference", "(self, x_t, logits) -> 'np.ndarray'"),
        ("_z_inference", "(self, acts) -> 'np.ndarray'"),
        (
            "extract_sequences",
            "(self, x, output, attention_mask=None, projection_dim: 'int' = 8, projection_seed: 'int' = 0)"
            " -> 'tuple[np.ndarray, np.ndarray]'",
        ),
    ],
)
def test_signatures_and_string_annotations(name, signature):
    fn = getattr(E, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__qualname__ == "LLMExtractor." + name


def test_select_is_a_documented_static_method():
    raw = vars(E)["_select_tracked_modules"]
    assert isinstance(raw, staticmethod)
    assert E._select_tracked_modules.__doc__ == "Sample up to n_target named top-level children evenly across depth."
    model = chain(3)
    ext = E(model)
    assert ext._select_tracked_modules(model, 2) == E._select_tracked_modules(model=model, n_target=2) == ["0", "1"]


def test_constructor_state_in_order():
    model = chain(3)
    ext = E(model)
    assert list(vars(ext)) == [
        "_model",
        "_max_tracked",
        "_use_sensitivity",
        "instrumentor",
        "_tracked_names",
        "_prev_norms",
        "_ema_norms",
    ]
    assert ext._model is model and ext._max_tracked == 24 and ext._use_sensitivity is False
    assert isinstance(ext.instrumentor, AutoInstrumentor) and ext.instrumentor.model is model
    assert not ext.instrumentor.selected
    assert ext._tracked_names == ["0", "1", "2"]
    assert ext._prev_norms is None and ext._ema_norms is None
    assert isinstance(ext, SignatureExtractorBase)


@pytest.mark.parametrize("value, stored", [(7.9, 7), (np.int64(5), 5), (True, 1), (-3.5, -3)])
def test_max_tracked_layers_is_converted_with_int(value, stored):
    ext = E(chain(10), value)
    assert type(ext._max_tracked) is int and ext._max_tracked == stored
    assert len(ext._tracked_names) == max(stored, 0)


@pytest.mark.parametrize("value, stored", [([1], True), (0, False), ("", False), (np.float32(2), True)])
def test_use_sensitivity_is_reduced_to_its_truth_value(value, stored):
    assert E(chain(1), use_sensitivity=value)._use_sensitivity is stored


@pytest.mark.parametrize("value, got", [("4", "str"), (None, "NoneType"), ([4], "list")])
def test_non_numeric_max_tracked_layers_raises_before_storing(value, got):
    class Spy(nn.Module):
        def named_children(self):
            raise AssertionError("touched the model")

    with pytest.raises(TypeError) as info:
        E(Spy(), value)
    assert str(info.value) == ARG_MSG.format("max_tracked_layers", "int", got)


@pytest.mark.parametrize(
    "children, n_target, picks",
    [
        (0, 24, []),
        (5, 24, [0, 1, 2, 3, 4]),
        (10, 4, [0, 2, 5, 7]),
        (48, 24, list(range(0, 48, 2))),
        (10, 7, [0, 1, 2, 4, 5, 7, 8]),
        (0, 0, []),
        (6, -2, []),
        (3, 3, [0, 1, 2]),
    ],
)
def test_tracked_module_picks(children, n_target, picks):
    model = chain(children)
    assert E(model, n_target)._tracked_names == [str(i) for i in picks]


def test_tracked_names_follow_registration_order_of_top_level_children():
    class Net(nn.Module):
        def __init__(self):
            super().__init__()
            self.head = nn.Linear(2, 2)
            self.body = nn.Sequential(nn.Linear(2, 2), nn.ReLU())  # nested modules are not children
            self.act = nn.ReLU()

    assert E(Net())._tracked_names == ["head", "body", "act"]


def test_zero_targets_with_children_divides_by_zero():
    with pytest.raises(ZeroDivisionError):
        E(chain(2), 0)


def test_select_converts_n_target_and_rejects_non_numbers():
    assert E._select_tracked_modules(chain(10), 4.9) == ["0", "2", "5", "7"]
    with pytest.raises(TypeError) as info:
        E._select_tracked_modules(chain(10), "4")
    assert str(info.value) == ARG_MSG.format("n_target", "int", "str")


def test_constructor_uses_an_overridden_selection():
    class Two(E):
        @staticmethod
        def _select_tracked_modules(model, n_target):
            return ["1", "0"]

    assert Two(chain(3))._tracked_names == ["1", "0"]


def test_constructor_errors_of_the_model_propagate():
    with pytest.raises(AttributeError):
        E(object())


def test_prepare_selects_layers_and_installs_hooks():
    model = chain(4)
    ext = E(model)
    assert ext.prepare(torch.zeros(3, 2)) is None
    assert ext.instrumentor.selected
    model(torch.zeros(5, 2))
    assert list(ext.instrumentor.get_activations()) == ext.instrumentor.selected


def test_reset_state_forgets_history_only():
    ext = E(chain(2))
    assert ext.reset_state() is None
    assert ext._prev_norms is None and ext._ema_norms is None
    ext.extract_training(torch.zeros(2, 3), torch.tensor(1.0))
    instrumentor, names = ext.instrumentor, ext._tracked_names
    ext.reset_state()
    assert ext._prev_norms is None and ext._ema_norms is None
    assert ext.instrumentor is instrumentor and ext._tracked_names is names


@pytest.mark.parametrize("wrap", [torch.nn.DataParallel, torch.compile], ids=["DataParallel", "compiled"])
def test_a_wrapped_model_is_tracked_as_the_plain_one(wrap):
    from support.models import tiny_gpt2

    model = tiny_gpt2()
    plain = llm.LLMExtractor(model)._tracked_names
    assert llm.LLMExtractor(wrap(model))._tracked_names == plain == ["transformer", "lm_head"]
