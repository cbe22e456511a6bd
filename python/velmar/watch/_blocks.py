"""The blocks of a network the training watch follows one by one.

A causal LM's top-level children are its body and its head: one column for
all the transformer blocks would not see one of them stop learning. The
watch follows the network at the grain of its blocks instead: the
embeddings, each transformer block (or runs of consecutive blocks, so that
there are at most ``max_blocks`` in all), the final norm and the head, each
holding its own parameters. The stack of blocks is found without knowing the
architecture: the ``nn.ModuleList`` (or ``nn.Sequential``) of most
same-type children that hold parameters. Wrappers (DistributedDataParallel's
``module``, torch.compile's ``_orig_mod``) are looked through.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import torch
from torch import nn

Block = Tuple[str, List[nn.Parameter]]
BlockSpec = Union[str, nn.Module, Sequence[Union[str, nn.Module]]]

_WRAPPERS = ("DistributedDataParallel", "DataParallel", "FullyShardedDataParallel")


def unwrap(model: nn.Module) -> nn.Module:
    """The model under the wrappers that training adds around it."""
    seen = set()
    while id(model) not in seen:
        seen.add(id(model))
        inner = getattr(model, "_orig_mod", None)
        if isinstance(inner, nn.Module):
            model = inner
            continue
        inner = getattr(model, "module", None)
        if type(model).__name__ in _WRAPPERS and isinstance(inner, nn.Module):
            model = inner
    return model


def find_blocks(
    model: nn.Module, *, max_blocks: int = 16, blocks: Optional[Sequence[BlockSpec]] = None
) -> List[Block]:
    """``(name, parameters)`` of each block of ``model``, in the order of its parameters.

    ``blocks`` overrides the choice: each entry is one block, given as a
    module, a module's name, or a sequence of those; the parameters no entry
    holds make a last block, ``"other"``. A parameter shared by several
    modules (tied weights) counts once, in the first block that holds it;
    a block left without parameters is dropped.
    """
    if not isinstance(model, nn.Module):
        raise TypeError(f"model must be a torch.nn.Module, got {type(model).__name__}")
    if int(max_blocks) < 1:
        raise ValueError(f"max_blocks must be at least 1, got {max_blocks!r}")
    model = unwrap(model)
    order = {id(p): i for i, (_, p) in enumerate(model.named_parameters())}
    if not order:
        raise ValueError("the model has no parameters to follow")
    if blocks is not None:
        found = _asked(model, blocks)
    else:
        found = _automatic(model, int(max_blocks))
    taken: set = set()
    out: List[Block] = []
    for name, params in found:
        own = [p for p in params if id(p) in order and id(p) not in taken]
        taken.update(id(p) for p in own)
        if own:
            out.append((name, own))
    rest = [p for _, p in model.named_parameters() if id(p) not in taken]
    if rest:
        out.append(("other", rest))
    out.sort(key=lambda block: min(order[id(p)] for p in block[1]))
    return out


def _asked(model: nn.Module, blocks: Sequence[BlockSpec]) -> List[Block]:
    names = {id(m): n for n, m in model.named_modules()}
    out: List[Block] = []
    for entry in blocks:
        members = [entry] if isinstance(entry, (str, nn.Module)) else list(entry)
        if not members:
            raise ValueError("an empty entry in blocks: each entry names at least one module")
        modules: List[Tuple[str, nn.Module]] = []
        for m in members:
            if isinstance(m, str):
                try:
                    modules.append((m, model.get_submodule(m)))
                except AttributeError:
                    raise ValueError(f"blocks names {m!r}, which is not a module of the model") from None
            elif isinstance(m, nn.Module):
                if id(m) not in names:
                    raise ValueError(f"blocks holds a {type(m).__name__} that is not a module of the model")
                modules.append((names[id(m)] or "(model)", m))
            else:
                raise TypeError(f"blocks entries are modules or module names, got {type(m).__name__}")
        name = "+".join(n for n, _ in modules)
        out.append((name, [p for _, m in modules for p in m.parameters()]))
    return out


def _stack(model: nn.Module) -> Optional[Tuple[str, List[nn.Module]]]:
    """The container of most same-type children that hold parameters (the transformer blocks)."""
    best: Optional[Tuple[str, List[nn.Module]]] = None
    for name, module in model.named_modules():
        if not isinstance(module, (nn.ModuleList, nn.Sequential)):
            continue
        children = [c for c in module.children() if any(True for _ in c.parameters())]
        if len(children) < 2 or len({type(c) for c in children}) != 1:
            continue
        if best is None or len(children) > len(best[1]):
            best = (name, children)
    return best


def _automatic(model: nn.Module, max_blocks: int) -> List[Block]:
    stack = _stack(model)
    if stack is None:
        # No stack of like blocks (a small plain network): each child that holds parameters.
        children = [(n, c) for n, c in model.named_children() if any(True for _ in c.parameters())]
        if not children:
            return [("model", list(model.parameters()))]
        return _grouped([n for n, _ in children], [list(c.parameters()) for _, c in children], max_blocks)
    stack_name, layers = stack
    in_stack = {id(p) for layer in layers for p in layer.parameters()}
    # The rest by the module that holds each parameter: embeddings, the final norm, the head.
    extras: Dict[str, List[nn.Parameter]] = {}
    for pname, p in model.named_parameters():
        if id(p) not in in_stack:
            extras.setdefault(pname.rpartition(".")[0] or "(model)", []).append(p)
    room = max(1, max_blocks - len(extras))
    names = [f"{stack_name}.{i}" if stack_name else str(i) for i in range(len(layers))]
    out = _grouped(names, [list(layer.parameters()) for layer in layers], room)
    extra = list(extras.items())
    if len(out) + len(extra) > max_blocks and len(extra) > 1:
        keep = max(0, max_blocks - len(out) - 1)
        lumped = [p for _, ps in extra[keep:] for p in ps]
        extra = extra[:keep] + [("other", lumped)]
    return out + extra


def _grouped(names: List[str], params: List[List[nn.Parameter]], room: int) -> List[Block]:
    """Consecutive entries merged into at most ``room`` groups of sizes as even as possible."""
    n = len(names)
    groups = min(n, max(1, room))
    out: List[Block] = []
    start = 0
    for g in range(groups):
        end = start + (n - start) // (groups - g)
        name = names[start] if end - start == 1 else f"{names[start]}-{names[end - 1].rpartition('.')[2]}"
        out.append((name, [p for ps in params[start:end] for p in ps]))
        start = end
    return out


def block_parameters(blocks: List[Block]) -> List[List[torch.Tensor]]:
    """The tensors of each block, as the weight sketch takes them."""
    return [list(params) for _, params in blocks]


def describe(blocks: List[Block]) -> List[Dict[str, Any]]:
    """Name and size of each block, for reports."""
    return [{"name": name, "elements": int(sum(p.numel() for p in params))} for name, params in blocks]
