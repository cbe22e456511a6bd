"""What the training frameworks' callbacks share: the watch they run, given or built on the model when
training starts, the verdict callback, and the forward hook they keep on the model while training."""

from __future__ import annotations

from typing import Any, Callable, Dict, Optional

import torch

from ._base import Verdict
from .training import TrainingWatch


class WatchRunner:
    def __init__(
        self,
        watch: Optional[TrainingWatch],
        on_verdict: Optional[Callable[[int, Verdict], None]],
        watch_options: Dict[str, Any],
    ) -> None:
        if watch is not None and watch_options:
            raise ValueError("pass either a watch or the options to build one, not both")
        self.watch = watch
        self.watch_options = watch_options
        self.on_verdict = on_verdict
        self.last_verdict: Optional[Verdict] = None
        self._hook: Optional[torch.utils.hooks.RemovableHandle] = None

    def _start(self, model: torch.nn.Module) -> TrainingWatch:
        """The watch, on ``model``: built from the options, or a given one attached if it has no model yet."""
        if self.watch is None:
            self.watch = TrainingWatch(model, **self.watch_options)
        elif self.watch.extractor is None:
            self.watch.attach(model)
        return self.watch

    def _finish(self) -> None:
        """Take the hook off (later forward passes are not training steps) and deliver pending alerts."""
        if self._hook is not None:
            self._hook.remove()
            self._hook = None
        if self.watch is not None:
            self.watch.flush()
