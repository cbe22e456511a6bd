"""Result dicts as JSON holds them, whatever the host put into them."""

from __future__ import annotations

import math
import sys
from collections.abc import Mapping
from typing import Any

# Containers nested deeper than this are sent as their text.
_MAX_DEPTH = 64


def json_ready(value: Any) -> Any:
    """``value`` as JSON holds it: numpy and torch scalars (0-d arrays and tensors too) as Python
    numbers, arrays and tensors as lists, tuples as lists, mappings as dicts, recursively; a
    non-finite float, and anything else JSON has no form for (a UUID, a set, bytes), as its text."""
    return _ready(value, 0)


def _ready(value: Any, depth: int) -> Any:
    kind = type(value)
    if value is None or kind is str or kind is bool or kind is int:
        return value
    if kind is float:
        return value if math.isfinite(value) else str(value)
    if kind is dict or kind is list or kind is tuple or isinstance(value, Mapping):
        if depth >= _MAX_DEPTH:
            return _text(value)
        if isinstance(value, Mapping):
            return {_key(k, depth): _ready(v, depth + 1) for k, v in value.items()}
        return [_ready(v, depth + 1) for v in value]
    # Looked up, not imported: a value of either library means it is loaded already.
    numpy = sys.modules.get("numpy")
    torch = sys.modules.get("torch")
    if (numpy is not None and isinstance(value, (numpy.generic, numpy.ndarray))) or (
        torch is not None and isinstance(value, torch.Tensor)
    ):
        try:
            plain = value.tolist()  # a Python number for a scalar or a 0-d one
        except Exception:  # a meta or sparse tensor: its text
            return _text(value)
        return _ready(plain, depth)
    if isinstance(value, bool):
        return bool(value)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return _ready(float(value), depth)
    if isinstance(value, (list, tuple)):
        return _ready(list(value), depth)
    return _text(value)


def _key(key: Any, depth: int) -> Any:
    if type(key) is str:
        return key
    ready = _ready(key, depth + 1)
    return ready if ready is None or isinstance(ready, (str, int, float)) else _text(ready)


def _text(value: Any) -> str:
    try:
        return str(value)
    except Exception:
        return "<%s that has no text>" % type(value).__name__
