"""What the job keeps track of on the side: time spent in our modules, and progress bars."""

from __future__ import annotations

import time
from collections import defaultdict
from typing import Any, Dict


class Clock:
    """Time spent in our modules, per kind of call."""

    def __init__(self) -> None:
        self.total: Dict[str, float] = defaultdict(float)
        self.calls: Dict[str, int] = defaultdict(int)
        self._started = 0.0
        self._name = ""
        self.last = 0.0  # seconds of the last timed call

    def __call__(self, name: str) -> "Clock":
        self._name = name
        return self

    def __enter__(self) -> None:
        self._started = time.perf_counter()

    def __exit__(self, *exc: object) -> None:
        self.last = time.perf_counter() - self._started
        self.record(self._name, self.last)

    def record(self, name: str, seconds: float) -> None:
        self.total[name] += seconds
        self.calls[name] += 1

    def ms_per_call(self, name: str) -> float:
        return 1000.0 * self.total[name] / max(1, self.calls[name])


def progress(total: int, desc: str, unit: str) -> Any:
    from tqdm import tqdm  # type: ignore[import-untyped]

    return tqdm(total=total, desc=desc, unit=unit, leave=False)
