"""Reading a saved watch document field by field.

A document is text the host stores and may edit, so every value is checked
before a watch takes it: its type, finiteness, sign, range and shape. A
malformed one raises ValueError naming the field ("state.lr_ok"); a watch
loaded from a document that passes judges as the saved one did.
"""

from __future__ import annotations

import hashlib
import math
import operator
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

_REQUIRED: Any = object()
# Written by the watches for non-finite scores and ratios (see _base._json_float).
_NONFINITE_TEXT = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf}


class Saved(Dict[str, Any]):
    """A JSON object of a saved document that knows where it sits in it ("state", "state.settle")."""

    def __init__(self, value: Any, path: str) -> None:
        if not isinstance(value, dict):
            raise malformed(path, "must be an object", value)
        super().__init__(value)
        self.path = path


def where(doc: Dict[str, Any], key: str) -> str:
    path = getattr(doc, "path", "")
    return f"{path}.{key}" if path else key


def malformed(field: str, rule: str, value: Any) -> ValueError:
    shown = repr(value)
    if len(shown) > 80:
        shown = shown[:77] + "..."
    return ValueError(f'saved watch has a malformed "{field}": it {rule}, got {shown}')


def _get(doc: Dict[str, Any], key: str, default: Any) -> Any:
    if key in doc:
        return doc[key]
    if default is _REQUIRED:
        raise ValueError(f'saved watch has no "{where(doc, key)}"')
    return default


def section(doc: Dict[str, Any], key: str, *, optional: bool = False) -> Optional[Saved]:
    """The object under ``key`` (None when ``optional`` and absent or null)."""
    value = _get(doc, key, None if optional else _REQUIRED)
    if value is None and optional:
        return None
    return Saved(value, where(doc, key))


def _number(value: Any, field: str, nonfinite: bool) -> float:
    if isinstance(value, str) and nonfinite and value in _NONFINITE_TEXT:
        return _NONFINITE_TEXT[value]
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise malformed(field, "must be a number", value)
    try:
        x = float(value)
    except OverflowError:  # an integer beyond any float
        x = math.inf if value > 0 else -math.inf
    if not nonfinite and not math.isfinite(x):
        raise malformed(field, "must be a finite number", value)
    return x


# ---- one value, with the name of its field ----


def number(
    value: Any,
    field: str,
    *,
    nonfinite: bool = False,
    at_least: Optional[float] = None,
    above: Optional[float] = None,
    at_most: Optional[float] = None,
    below: Optional[float] = None,
) -> float:
    """A number in range, as a float; ``nonfinite`` admits NaN and infinities (as numbers or as the
    texts "nan", "inf", "-inf"), which a range still bounds (NaN passes: it stands for unknown)."""
    x = _number(value, field, nonfinite)
    if at_least is not None and x < at_least:
        raise malformed(field, f"must be at least {at_least:g}", value)
    if above is not None and x <= above:
        raise malformed(field, f"must be above {above:g}", value)
    if at_most is not None and x > at_most:
        raise malformed(field, f"must be at most {at_most:g}", value)
    if below is not None and x >= below:
        raise malformed(field, f"must be below {below:g}", value)
    return x


def whole(value: Any, field: str, *, at_least: Optional[int] = None, at_most: Optional[int] = None) -> int:
    """A whole number in range (a float or a bool is refused)."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise malformed(field, "must be a whole number", value)
    number(value, field, at_least=at_least, at_most=at_most)
    return int(value)


def flag(value: Any, field: str) -> bool:
    if not isinstance(value, bool):
        raise malformed(field, "must be true or false", value)
    return value


def text(value: Any, field: str) -> str:
    if not isinstance(value, str):
        raise malformed(field, "must be a string", value)
    return value


def _items(value: Any, field: str, max_len: Optional[int]) -> List[Any]:
    if not isinstance(value, list):
        raise malformed(field, "must be a list", value)
    if max_len is not None and len(value) > max_len:
        raise malformed(field, f"must hold at most {max_len} values", f"{len(value)} values")
    return value


def listed(value: Any, field: str, check: Callable[[Any, str], Any], max_len: Optional[int] = None) -> List[Any]:
    """A list whose every value passes ``check(value, field)``."""
    return [check(v, f"{field}[{i}]") for i, v in enumerate(_items(value, field, max_len))]


def rows_at(
    value: Any, field: str, width: Optional[int], max_len: Optional[int] = None
) -> List[npt.NDArray[np.float32]]:
    """A list of rows of ``width`` numbers each (one width for all when ``width`` is None), as
    float32. Rows hold what the extractor gave, NaN and infinities included."""
    out = []
    for i, row in enumerate(_items(value, field, max_len)):
        values = _items(row, f"{field}[{i}]", None)
        if width is not None and len(values) != width:
            raise malformed(
                f"{field}[{i}]", f"must hold {width} values, the width of the watch's rows", f"{len(values)} values"
            )
        out.append(np.array([_number(v, f"{field}[{i}]", nonfinite=True) for v in values], dtype=np.float32))
        width = len(values)
    return out


# ---- a field of a document, by key ----


def _field(doc: Dict[str, Any], key: str, default: Any, optional: bool, check: Callable[[Any, str], Any]) -> Any:
    value = _get(doc, key, default)
    if value is None and optional:
        return None
    return check(value, where(doc, key))


def finite_float(
    doc: Dict[str, Any], key: str, *, default: Any = _REQUIRED, optional: bool = False, **bounds: Any
) -> Any:
    """A finite number within ``bounds`` (at_least, above, at_most, below), as a float; None where
    ``optional`` allows it."""
    return _field(doc, key, default, optional, lambda v, f: number(v, f, **bounds))


def integer(doc: Dict[str, Any], key: str, *, default: Any = _REQUIRED, optional: bool = False, **bounds: Any) -> Any:
    return _field(doc, key, default, optional, lambda v, f: whole(v, f, **bounds))


def boolean(doc: Dict[str, Any], key: str, *, default: Any = _REQUIRED, optional: bool = False) -> Any:
    return _field(doc, key, default, optional, flag)


def string(doc: Dict[str, Any], key: str, *, default: Any = _REQUIRED, optional: bool = False) -> Any:
    return _field(doc, key, default, optional, text)


def choice(doc: Dict[str, Any], key: str, options: Sequence[str], *, default: Any = _REQUIRED) -> str:
    value = _get(doc, key, default)
    if not isinstance(value, str) or value not in options:
        raise malformed(where(doc, key), "must be one of " + ", ".join(f'"{o}"' for o in options), value)
    return value


def float_list(
    doc: Dict[str, Any],
    key: str,
    *,
    nonfinite: bool = False,
    max_len: Optional[int] = None,
    default: Any = _REQUIRED,
    optional: bool = False,
    **bounds: Any,
) -> Any:
    """A list of numbers within ``bounds``, as floats (see ``number``)."""

    def check(v: Any, f: str) -> float:
        return number(v, f, nonfinite=nonfinite, **bounds)

    return _field(doc, key, default, optional, lambda v, f: listed(v, f, check, max_len))


def int_list(doc: Dict[str, Any], key: str, *, default: Any = _REQUIRED, optional: bool = False, **bounds: Any) -> Any:
    return _field(doc, key, default, optional, lambda v, f: listed(v, f, lambda x, g: whole(x, g, **bounds)))


def string_list(doc: Dict[str, Any], key: str, *, default: Any = _REQUIRED) -> List[str]:
    return _field(doc, key, default, False, lambda v, f: listed(v, f, text))


def elements(
    doc: Dict[str, Any], key: str, *, max_len: Optional[int] = None, default: Any = _REQUIRED
) -> List[Tuple[str, Any]]:
    """The values of the list under ``key``, each with the name of its field ("state.block[3]")."""
    return _field(doc, key, default, False, lambda v, f: listed(v, f, lambda x, g: (g, x), max_len))


def rows(
    doc: Dict[str, Any], key: str, *, width: Optional[int], max_len: Optional[int] = None, default: Any = _REQUIRED
) -> List[npt.NDArray[np.float32]]:
    return _field(doc, key, default, False, lambda v, f: rows_at(v, f, width, max_len))


def known_keys(doc: Dict[str, Any], allowed: Iterable[str], what: str) -> None:
    """Refuse a key that is not one of ``allowed``."""
    names = set(allowed)
    for key in doc:
        if key not in names:
            raise ValueError(f'saved watch has an unknown "{where(doc, key)}": not {what}')


def whole_number(value: Any, name: str) -> int:
    """An argument that counts or seeds: an int or another library's integer, never truncated
    (a float or a bool raises TypeError naming the argument)."""
    if isinstance(value, (bool, np.bool_)) or isinstance(value, float):
        raise TypeError(f"{name} must be a whole number, got {type(value).__name__} {value!r}")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be a whole number, got {type(value).__name__} {value!r}") from None


def fingerprint(*parts: Any) -> str:
    """A short digest of what decides a row's columns, to tell that a loaded watch reads the saved ones."""
    return hashlib.sha256(repr(parts).encode()).hexdigest()[:16]
