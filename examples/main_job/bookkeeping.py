"""What the job keeps track of on the side: time spent in our modules, and progress bars."""

from __future__ import annotations

import sys
import time
from collections import defaultdict
from typing import Dict, Optional, Protocol, TextIO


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


class Progress(Protocol):
    def update(self, n: int = 1) -> object: ...
    def close(self) -> None: ...


class StageLine:
    """A progress bar's stand-in for a log (a file, a pipe): one line when the stage ends, no redrawn bar."""

    def __init__(self, total: int, desc: str, unit: str, stream: TextIO) -> None:
        self.total, self.desc, self.unit, self.stream = total, desc, unit, stream
        self.done = 0
        self._started = time.perf_counter()
        self._closed = False

    def update(self, n: int = 1) -> None:
        self.done += n

    def close(self) -> None:
        if not self._closed:
            self._closed = True
            seconds = time.perf_counter() - self._started
            print(f"{self.desc}: {self.done}/{self.total} {self.unit} in {seconds:.1f} s", file=self.stream, flush=True)


def progress(total: int, desc: str, unit: str, stream: Optional[TextIO] = None) -> Progress:
    """A bar on a terminal; in a log, one line per stage."""
    out = sys.stderr if stream is None else stream
    if not out.isatty():
        return StageLine(total, desc, unit, out)
    from tqdm import tqdm  # type: ignore[import-untyped]

    bar: Progress = tqdm(total=total, desc=desc, unit=unit, leave=False, file=out)
    return bar
