"""find_blocks: the blocks of a network that the training watch follows, found in transformers'
causal LMs and in plain stacks, looked for through wrappers, or given by the host."""

import numpy as np
import pytest
import torch
import torch.nn as nn
from support.models import TinyLM, tiny_gpt2

from velmar.core.extractors.llm import ParameterSketch
from velmar.watch._blocks import find_blocks

transformers = pytest.importorskip("transformers")


def gpt2(layers=2):
    torch.manual_seed(0)
    config = transformers.GPT2Config(vocab_size=97, n_positions=64, n_embd=32, n_layer=layers, n_head=2)
    return transformers.GPT2LMHeadModel(config)


def llama():
    torch.manual_seed(0)
    config = transformers.LlamaConfig(
        vocab_size=97,
        hidden_size=32,
        intermediate_size=64,
        num_hidden_layers=3,
        num_attention_heads=2,
        num_key_value_heads=1,
        max_position_embeddings=64,
    )
    return transformers.LlamaForCausalLM(config)


class Experts(nn.Module):
    """A layer holding a longer list than the stack of layers itself: the stack is still the layers."""

    def __init__(self):
        super().__init__()
        self.router = nn.Linear(8, 4)
        self.experts = nn.ModuleList([nn.Linear(8, 8) for _ in range(4)])


class MoE(nn.Module):
    def __init__(self):
        super().__init__()
        self.embed = nn.Embedding(10, 8)
        self.layers = nn.ModuleList([Experts(), Experts()])
        self.scale = nn.Parameter(torch.ones(1))


def names(blocks):
    return [name for name, _ in blocks]


FOUND = {
    # model: (builder, max_blocks, expected names)
    "gpt2": (
        tiny_gpt2,
        16,
        ["transformer.wte", "transformer.wpe", "transformer.h.0", "transformer.h.1", "transformer.ln_f"],
    ),
    "gpt2-12-layers-in-8-blocks": (
        lambda: gpt2(12),
        8,
        ["transformer.wte", "transformer.wpe"]
        + [f"transformer.h.{r}" for r in ("0-2", "3-5", "6-7", "8-9", "10-11")]
        + ["transformer.ln_f"],
    ),
    "llama": (
        llama,
        16,
        ["model.embed_tokens", "model.layers.0", "model.layers.1", "model.layers.2", "model.norm", "lm_head"],
    ),
    "sequential": (
        lambda: nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 8), nn.ReLU(), nn.Linear(8, 2)),
        16,
        ["0", "2", "4"],
    ),
    "mixed-sequential": (
        lambda: nn.Sequential(nn.Embedding(10, 4), nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 2)),
        16,
        ["0", "1", "3"],
    ),
    "module-list-stack": (TinyLM, 4, ["embed", "layers.0-1", "layers.2-3", "head"]),
    "experts-inside-layers": (MoE, 16, ["model", "embed", "layers.0", "layers.1"]),
    "no-stack": (lambda: nn.Linear(3, 3), 16, ["model"]),
}


@pytest.mark.parametrize("build, max_blocks, expected", FOUND.values(), ids=FOUND.keys())
def test_blocks_are_found_and_hold_every_parameter_once(build, max_blocks, expected):
    model = build()
    blocks = find_blocks(model, max_blocks=max_blocks)
    assert names(blocks) == expected
    held = [id(p) for _, params in blocks for p in params]
    assert len(held) == len(set(held)) and set(held) == {id(p) for p in model.parameters()}


def test_tied_weights_count_in_their_first_block():
    model = tiny_gpt2()
    blocks = dict(find_blocks(model))
    assert model.lm_head.weight is model.transformer.wte.weight and "lm_head" not in blocks
    assert any(p is model.lm_head.weight for p in blocks["transformer.wte"])


def test_frozen_parameters_are_followed():
    model = tiny_gpt2()
    model.transformer.h[1].requires_grad_(False)
    blocks = dict(find_blocks(model))
    assert len(blocks["transformer.h.1"]) == len(list(model.transformer.h[1].parameters()))


def test_the_cap_holds_when_the_modules_beside_the_stack_fill_it():
    blocks = find_blocks(gpt2(12), max_blocks=2)
    assert names(blocks) == ["transformer.wte+transformer.wpe", "transformer.h.0-11+transformer.ln_f"]


def _data_parallel(model):
    return nn.DataParallel(model)


def _distributed(model):
    return nn.parallel.DistributedDataParallel(model)


WRAPPERS = {
    "compiled": torch.compile,
    "data-parallel": _data_parallel,
    "distributed": _distributed,
    "compiled-data-parallel": lambda m: torch.compile(_data_parallel(m)),
}


@pytest.fixture
def one_process_group():
    """A process group of this process alone, for DistributedDataParallel; taken down after the test."""
    dist = torch.distributed
    if not dist.is_available() or dist.is_initialized():
        pytest.skip("no process group of our own to make here")
    dist.init_process_group("gloo", store=dist.HashStore(), rank=0, world_size=1)
    yield
    dist.destroy_process_group()


@pytest.mark.parametrize("wrap", WRAPPERS.values(), ids=WRAPPERS.keys())
def test_wrappers_are_looked_through(wrap, request):
    if wrap is _distributed:
        request.getfixturevalue("one_process_group")
    model = tiny_gpt2()
    want = find_blocks(model)
    got = find_blocks(wrap(model))
    assert names(got) == names(want)
    assert all(p is q for (_, a), (_, b) in zip(got, want) for p, q in zip(a, b))


def test_blocks_given_by_name_module_or_several_together():
    model = tiny_gpt2()
    given = ["transformer.h.0", model.transformer.h[1], ["transformer.wte", "lm_head"], "module.transformer.ln_f"]
    blocks = find_blocks(nn.DataParallel(model), blocks=given)
    assert names(blocks) == ["transformer.h.0", "transformer.h.1", "transformer.wte+lm_head", "module.transformer.ln_f"]
    assert [p for p in blocks[2][1]] == [model.transformer.wte.weight]  # the head is the embedding


REFUSED = {
    "unknown-name": (["transformer.h.9"], ValueError, "no module named 'transformer.h.9'"),
    "foreign-module": ([nn.Linear(2, 2)], ValueError, "not a module of the model"),
    "no-parameters": ([["transformer.drop"]], ValueError, "block 'transformer.drop' has no parameters"),
    "only-tied": (["transformer.wte", "lm_head"], ValueError, "block 'lm_head' has no parameters of its own"),
    "one-name": ("transformer.h.0", TypeError, "sequence of entries"),
    "not-a-module": ([3], TypeError, "an entry of blocks must be"),
}


@pytest.mark.parametrize("given, error, message", REFUSED.values(), ids=REFUSED.keys())
def test_blocks_given_wrongly_are_refused(given, error, message):
    with pytest.raises(error, match=message):
        find_blocks(tiny_gpt2(), blocks=given)


def test_max_blocks_must_leave_room_for_one():
    with pytest.raises(ValueError, match="max_blocks must be at least 1"):
        find_blocks(tiny_gpt2(), max_blocks=0)


def test_the_blocks_feed_a_sketch_that_sees_a_frozen_block():
    # The road the training watch takes: a block frozen by the host reads a displacement of 0.
    torch.manual_seed(0)
    model = llama()
    blocks = find_blocks(model)
    sketch = ParameterSketch([params for _, params in blocks])
    model.model.layers[1].requires_grad_(False)
    opt = torch.optim.AdamW([p for p in model.parameters() if p.requires_grad], lr=1e-3)
    ids = torch.randint(0, 97, (2, 16), generator=torch.Generator().manual_seed(0))
    before = sketch.sketch()
    model(ids, labels=ids).loss.backward()
    opt.step()
    moved = dict(zip(names(blocks), np.linalg.norm(sketch.sketch() - before, axis=1)))
    assert moved.pop("model.layers.1") == 0.0
    assert all(v > 0 for v in moved.values())
