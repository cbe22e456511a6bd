"""A Lightning callback that runs a ``TrainingWatch``.

One line wires it in (``pip install 'velmar[lightning]'``)::

    trainer = lightning.Trainer(callbacks=[WatchCallback(notifier=notifier)])

The watch follows the ``LightningModule``. Each training batch's logits come
from the module's own forward pass (a forward hook: ``training_step`` calls
``self(x)``), or from ``training_step`` itself when it returns a dict with
``"logits"`` beside ``"loss"`` (for a module that calls an inner network);
its loss is what ``training_step`` returned. The step is closed after each
optimizer step, with the learning rate the optimizer used, so gradient
accumulation pools its micro-batches into one row.

Every judged step's ``velmar/score``, ``velmar/threshold`` and
``velmar/flagged`` (1 or 0) go through ``LightningModule.log`` to the
Trainer's loggers (TensorBoard, W&B, CSV); flagged steps also go to the
notifier and to the ``velmar.watch`` logger.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, Mapping, Optional

import torch
from lightning.pytorch import Callback, LightningModule, Trainer

from velmar.core.extractors.base import ModelOutput

from ._base import Verdict
from ._callbacks import WatchRunner
from .training import TrainingWatch


def _logits_of(output: ModelOutput) -> Optional[torch.Tensor]:
    if isinstance(output, torch.Tensor):
        return output
    if isinstance(output, Mapping):
        logits = output.get("logits")
    elif isinstance(output, (tuple, list)):
        logits = output[0] if output else None
    else:
        logits = getattr(output, "logits", None)
    return logits if isinstance(logits, torch.Tensor) else None


class WatchCallback(Callback, WatchRunner):
    """Runs a ``TrainingWatch`` inside a Lightning ``Trainer``.

    ``watch``: a watch to use (a loaded one, say); otherwise one is built on
    the ``LightningModule`` when fitting starts, from ``watch_options``
    (``TrainingWatch``'s keyword arguments: ``notifier``,
    ``false_alarm_rate``...). ``on_verdict(global_step, verdict)`` is called
    for every judged step; ``log_metrics=False`` keeps the verdicts out of the
    Trainer's loggers. ``watch`` and ``last_verdict`` are there to read.
    """

    def __init__(
        self,
        watch: Optional[TrainingWatch] = None,
        *,
        on_verdict: Optional[Callable[[int, Verdict], None]] = None,
        log_metrics: bool = True,
        **watch_options: Any,
    ) -> None:
        WatchRunner.__init__(self, watch, on_verdict, watch_options)
        self.log_metrics = log_metrics
        self._logits: Optional[torch.Tensor] = None
        self._lr: Optional[float] = None
        self._stepped = False

    def _forward_hook(self, module: torch.nn.Module, args: Any, output: ModelOutput) -> None:
        if module.training and torch.is_grad_enabled():
            logits = _logits_of(output)
            self._logits = None if logits is None else logits.detach()

    def on_fit_start(self, trainer: Trainer, pl_module: LightningModule) -> None:
        self._start(pl_module)
        if self._hook is None:
            self._hook = pl_module.register_forward_hook(self._forward_hook)

    def on_before_optimizer_step(
        self, trainer: Trainer, pl_module: LightningModule, optimizer: torch.optim.Optimizer
    ) -> None:
        self._stepped = True
        self._lr = float(optimizer.param_groups[0]["lr"])

    def on_train_batch_end(
        self, trainer: Trainer, pl_module: LightningModule, outputs: Any, batch: Any, batch_idx: int
    ) -> None:
        logits, self._logits = self._logits, None
        loss = outputs
        if isinstance(outputs, Mapping):
            loss = outputs.get("loss")
            logits = _logits_of(outputs) if outputs.get("logits") is not None else logits
        if self.watch is not None and logits is not None and isinstance(loss, torch.Tensor):
            self.watch.add_micro_batch(logits, loss)
        if not self._stepped or self.watch is None or not self.watch.observed:
            return
        self._stepped = False
        verdict = self.watch.step(lr=self._lr)
        if verdict is None:
            return
        self.last_verdict = verdict
        if self.log_metrics:
            metrics: Dict[str, float] = {
                "velmar/score": verdict.score,
                "velmar/threshold": verdict.threshold,
                "velmar/flagged": float(verdict.flagged),
            }
            pl_module.log_dict(metrics, on_step=True, on_epoch=False, batch_size=1)
        if self.on_verdict is not None:
            self.on_verdict(int(trainer.global_step), verdict)

    def on_fit_end(self, trainer: Trainer, pl_module: LightningModule) -> None:
        self._finish()
