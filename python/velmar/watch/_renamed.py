"""Old names of the watches' methods: they keep working, and say once what replaced them."""

from __future__ import annotations

import warnings
from typing import Set, Tuple

_warned: Set[Tuple[str, str]] = set()


def warn_renamed(owner: str, old: str, new: str) -> None:
    """One DeprecationWarning per old name and class, pointing at the caller of the old name."""
    if (owner, old) in _warned:
        return
    _warned.add((owner, old))
    warnings.warn(f"{owner}.{old} is deprecated: use {owner}.{new}", DeprecationWarning, stacklevel=3)
