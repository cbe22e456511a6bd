"""The blocks of a network that the training watch follows one by one.

A causal LM from transformers has two top-level children, its body and its
head, so a row per top-level child cannot see one part of the body stop
learning. ``find_blocks`` cuts the network at the grain of its blocks: the
embeddings, each block of the stack (or runs of consecutive blocks, so that
the count stays within a cap), the final norm and the head, and whatever
else holds parameters, each under the name of its module.
"""

from __future__ import annotations

from typing import Dict, List, Optional, Sequence, Set, Tuple, Union

import torch.nn as nn

from velmar.core._model_utils import unwrap_model

ModuleRef = Union[str, nn.Module]
BlockSpec = Union[ModuleRef, Sequence[ModuleRef]]
Blocks = List[Tuple[str, List[nn.Parameter]]]

# The name given to the model itself, and to parameters registered on it directly.
ROOT_NAME = "model"


def unwrap(model: nn.Module) -> nn.Module:
    """The network inside the wrappers that only run or shard it (DDP, FSDP, torch.compile)."""
    net: nn.Module = unwrap_model(model)
    return net


def find_blocks(model: nn.Module, *, max_blocks: int = 16, blocks: Optional[Sequence[BlockSpec]] = None) -> Blocks:
    """(name, parameters) of each block of ``model``, in the order the model registers its modules.

    Found automatically: the stack of the network is its longest ``nn.ModuleList`` (or
    ``nn.Sequential``) whose children that hold parameters are all of one type, outside any other
    such list (so a layer's list of experts is not taken for it); for transformers' causal LMs
    (GPT-2, Llama, GPT-NeoX, OPT, ...) the list of decoder layers, for a plain ``nn.Sequential`` its
    own children. Each of its children is a block, or, when the blocks would number more than
    ``max_blocks``, runs of consecutive children (named like ``transformer.h.0-1``). Every other
    module beside the path to the stack (the embeddings, the final norm, the head) is a block under
    its own name, and parameters registered directly on a module of that path are a block under that
    module's name (``model`` for the model itself). Without a stack, the model's children are the
    stack.

    ``blocks`` overrides the choice: each entry is one block, given as a module, a module's name
    (relative to the unwrapped model), or a sequence of those taken together (named ``a+b``);
    parameters outside them are not followed.

    Every parameter counts, trainable or frozen (a frozen block is what the watch should see), and a
    parameter shared by several modules (tied weights) counts once, in its first block; blocks left
    without parameters are dropped (a block passed in ``blocks`` must keep some). Wrappers
    (DataParallel, DistributedDataParallel, torch.compile) are looked through.
    """
    limit = int(max_blocks)
    if limit < 1:
        raise ValueError(f"max_blocks must be at least 1, got {max_blocks!r}")
    net = unwrap(model)
    if blocks is not None:
        return _given_blocks(model, net, blocks)
    found = _found_blocks(net, limit)
    return _merged_to(_owned_once(found, keep_empty=False), limit)


# ---------------------------------------------------------------- blocks given by the host


def _module_name(net: nn.Module, module: nn.Module) -> str:
    for name, m in net.named_modules(remove_duplicate=False):
        if m is module:
            return name or ROOT_NAME
    raise ValueError(f"{type(module).__name__} passed in blocks is not a module of the model")


def _resolve(model: nn.Module, net: nn.Module, ref: ModuleRef) -> Tuple[str, nn.Module]:
    if isinstance(ref, nn.Module):
        return _module_name(net, ref), ref
    if not isinstance(ref, str):
        raise TypeError(f"an entry of blocks must be a module, a module name or a sequence of those, got {ref!r}")
    if ref in ("", ROOT_NAME):
        return ROOT_NAME, net
    for root in (net, model):  # names of the unwrapped model first, then the wrapper's own
        try:
            return ref, root.get_submodule(ref)
        except AttributeError:
            continue
    raise ValueError(f"the model has no module named {ref!r}")


def _given_blocks(model: nn.Module, net: nn.Module, specs: Sequence[BlockSpec]) -> Blocks:
    if isinstance(specs, (str, nn.Module)):
        raise TypeError("blocks must be a sequence of entries, one per block (e.g. ['transformer.h.0', ...])")
    named: List[Tuple[str, List[nn.Parameter]]] = []
    for spec in specs:
        if isinstance(spec, (str, nn.Module)):
            refs: List[ModuleRef] = [spec]
        elif isinstance(spec, Sequence):
            refs = list(spec)
        else:
            raise TypeError(f"an entry of blocks must be a module, a module name or a sequence of those, got {spec!r}")
        if not refs:
            raise ValueError("an entry of blocks is empty")
        resolved = [_resolve(model, net, r) for r in refs]
        params = [p for _, m in resolved for p in m.parameters()]
        named.append(("+".join(name for name, _ in resolved), params))
    owned = _owned_once(named, keep_empty=True)
    for name, params in owned:
        if not params:
            raise ValueError(
                f"block {name!r} has no parameters of its own (none, or only tied ones of an earlier block)"
            )
    return owned


# ---------------------------------------------------------------- blocks found


def _units(lst: nn.Module) -> List[Tuple[str, nn.Module]]:
    """The children of a list that hold parameters."""
    return [(n, c) for n, c in lst.named_children() if next(c.parameters(), None) is not None]


def _same_type(units: List[Tuple[str, nn.Module]]) -> bool:
    return len({type(c) for _, c in units}) == 1


def _find_stack(net: nn.Module) -> Optional[str]:
    """The name of the stack's list ('' for the model itself), or None when the model has no list.

    The longest list of two or more same-type units that lies inside no other such list; failing
    that (a one-layer model, a stack of mixed layers), the outermost list with the most units."""
    lists = [(name, m, _units(m)) for name, m in net.named_modules() if isinstance(m, (nn.ModuleList, nn.Sequential))]
    lists = [entry for entry in lists if entry[2]]

    def inside(name: str, other: str) -> bool:
        return name != other and (other == "" or name.startswith(other + "."))

    def rank(entry: Tuple[str, nn.Module, List[Tuple[str, nn.Module]]]) -> Tuple[int, int]:
        return len(entry[2]), sum(p.numel() for p in entry[1].parameters())

    stacks = [e for e in lists if len(e[2]) >= 2 and _same_type(e[2])]
    outer = [e for e in stacks if not any(inside(e[0], o[0]) for o in stacks)]
    if not outer:
        outer = [e for e in lists if not any(inside(e[0], o[0]) for o in lists)]
    return max(outer, key=rank)[0] if outer else None


def _join(path: str, child: str) -> str:
    return f"{path}.{child}" if path else child


def _found_blocks(net: nn.Module, limit: int) -> Blocks:
    stack = _find_stack(net)
    if stack is None:
        stack = ""  # the model's own children are the stack
    stack_module = net.get_submodule(stack)
    sides: List[Tuple[int, str, List[nn.Parameter]]] = []  # (0 before the stack, 1 after it), name, parameters
    after = 0

    def walk(path: str, module: nn.Module) -> None:
        nonlocal after
        own = list(module.parameters(recurse=False))
        if own:
            sides.append((after, path or ROOT_NAME, own))
        for child_name, child in module.named_children():
            child_path = _join(path, child_name)
            if child is stack_module:
                after = 1
            elif stack == child_path or stack.startswith(child_path + "."):
                walk(child_path, child)
            else:
                sides.append((after, child_path, list(child.parameters())))

    if stack_module is net:
        own = list(net.parameters(recurse=False))
        if own:
            sides.append((0, ROOT_NAME, own))
    else:
        walk("", net)
    units = _units(stack_module)
    # Side modules that end up empty (tied to an earlier block, or holding nothing) take no share of the cap.
    side_count = len([s for s in _owned_once([(n, p) for _, n, p in sides], keep_empty=False)])
    groups = _grouped(stack, units, max(1, limit - side_count))
    return [(n, p) for when, n, p in sides if when == 0] + groups + [(n, p) for when, n, p in sides if when == 1]


def _grouped(stack: str, units: List[Tuple[str, nn.Module]], count: int) -> Blocks:
    """The units in `count` runs of consecutive ones, as even as they come (longer runs first)."""
    n = len(units)
    count = min(count, n)
    out: Blocks = []
    start = 0
    for g in range(count):
        size = n // count + (1 if g < n % count else 0)
        run = units[start : start + size]
        start += size
        first, last = run[0][0], run[-1][0]
        name = _join(stack, first if first == last else f"{first}-{last}")
        out.append((name, [p for _, m in run for p in m.parameters()]))
    return out


def _owned_once(named: Blocks, keep_empty: bool) -> Blocks:
    """Each parameter in the first block that has it."""
    seen: Set[int] = set()
    out: Blocks = []
    for name, params in named:
        mine = []
        for p in params:
            if id(p) not in seen:
                seen.add(id(p))
                mine.append(p)
        if mine or keep_empty:
            out.append((name, mine))
    return out


def _merged_to(blocks: Blocks, limit: int) -> Blocks:
    """Adjacent blocks merged, the smallest pair first, until at most `limit` remain."""
    blocks = list(blocks)
    sizes: Dict[int, int] = {}
    while len(blocks) > limit:
        for i, (_, params) in enumerate(blocks):
            sizes[i] = sum(p.numel() for p in params)
        i = min(range(len(blocks) - 1), key=lambda k: sizes[k] + sizes[k + 1])
        (a, pa), (b, pb) = blocks[i], blocks[i + 1]
        blocks[i : i + 2] = [(f"{a}+{b}", pa + pb)]
        sizes.clear()
    return blocks
