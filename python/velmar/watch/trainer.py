"""A ``transformers.Trainer`` callback that runs a ``TrainingWatch``.

One line wires it in::

    trainer.add_callback(WatchCallback(notifier=notifier))

Callbacks never see the logits or the loss of a step, so the callback puts a
forward hook on the model: every forward pass in training mode with
gradients on (the Trainer's micro-batches; evaluation runs in eval mode under
``no_grad``) hands its logits and loss to ``TrainingWatch.add_micro_batch``. After
each optimizer step (``on_optimizer_step``, so once per step whatever the
gradient accumulation) it closes the step with the learning rate the
optimizer just used. The model must compute its own loss (``labels`` among
the inputs). Where the Trainer passes ``num_items_in_batch`` to the model,
each micro-batch's loss is its share of the step's loss, and the shares are
summed; otherwise the step's loss is the micro-batches' mean.

Under ``torchrun`` or ``accelerate launch`` every rank runs the callback and
the watch spans the process group (see ``TrainingWatch``): rank 0 judges and
alerts, every rank gets the verdict. ``on_save`` writes the watch as
``WATCH_FILE`` into the checkpoint's folder (on the Trainer's world process
zero), and a run resumed from that checkpoint takes it back on every rank, so
it goes on judging without a new warm-up.
"""

from __future__ import annotations

import os
from typing import Any, Callable, Optional

import torch
from transformers import TrainerCallback

from ._base import Verdict
from .training import TrainingWatch

# The watch's file in a Trainer checkpoint's folder.
WATCH_FILE = "velmar_watch.json"


def _logits_and_loss(output: Any) -> "tuple[Any, Any]":
    if isinstance(output, dict) or hasattr(output, "keys"):
        return output.get("logits"), output.get("loss")
    if isinstance(output, (tuple, list)):
        # Transformers' tuple outputs put the loss first when there is one.
        if len(output) > 1 and getattr(output[0], "ndim", None) == 0:
            return output[1], output[0]
        return (output[0] if output else None), None
    return getattr(output, "logits", None), getattr(output, "loss", None)


class WatchCallback(TrainerCallback):
    """Runs a ``TrainingWatch`` inside ``transformers.Trainer``.

    ``watch``: a watch to use (a loaded one, say); otherwise one is built on
    the Trainer's model at the start of training from ``watch_options``
    (``TrainingWatch``'s keyword arguments: ``notifier``,
    ``false_alarm_rate``...). ``on_verdict(global_step, verdict)`` is called
    for every judged step. ``watch`` and ``last_verdict`` are there to read.
    """

    def __init__(
        self,
        watch: Optional[TrainingWatch] = None,
        *,
        on_verdict: Optional[Callable[[int, Verdict], None]] = None,
        **watch_options: Any,
    ) -> None:
        if watch is not None and watch_options:
            raise ValueError("pass either a watch or the options to build one, not both")
        self.watch = watch
        self.watch_options = watch_options
        self.on_verdict = on_verdict
        self.last_verdict: Optional[Verdict] = None
        self._hook: Optional[torch.utils.hooks.RemovableHandle] = None

    def _forward_hook(self, module: torch.nn.Module, args: Any, kwargs: Any, output: Any) -> None:
        if not module.training or not torch.is_grad_enabled() or self.watch is None:
            return
        logits, loss = _logits_and_loss(output)
        if logits is None or loss is None:
            return
        self.watch.add_micro_batch(logits, loss, summed=kwargs.get("num_items_in_batch") is not None)

    def on_train_begin(self, args: Any, state: Any, control: Any, model: Any = None, **kwargs: Any) -> None:
        if model is None:
            raise RuntimeError("the Trainer passed no model to the callback")
        saved = self._resumed_from(args, state)
        if saved is not None:
            self._load(saved, model)
        elif self.watch is None:
            self.watch = TrainingWatch(model, **self.watch_options)
        elif self.watch.extractor is None:
            self.watch.attach(model)
        if self._hook is None:
            self._hook = model.register_forward_hook(self._forward_hook, with_kwargs=True)
        exchange = self.watch.distributed
        if exchange is not None:
            # Where the Trainer counts the items of all ranks, each rank's loss is its share of the step's.
            exchange.global_loss_shares = bool(getattr(args, "average_tokens_across_devices", False))

    @staticmethod
    def _resumed_from(args: Any, state: Any) -> Optional[str]:
        """The watch saved in the checkpoint the Trainer resumed from, if there is one."""
        step = int(getattr(state, "global_step", 0) or 0)
        if step <= 0:
            return None
        candidates = [os.path.join(str(args.output_dir), f"checkpoint-{step}")]
        if isinstance(getattr(args, "resume_from_checkpoint", None), str):
            candidates.insert(0, args.resume_from_checkpoint)
        for folder in candidates:
            path = os.path.join(folder, WATCH_FILE)
            if os.path.isfile(path):
                return path
        return None

    def _load(self, path: str, model: Any) -> None:
        old = self.watch
        notifier = old.alerts.notifier if old is not None else self.watch_options.get("notifier")
        objects = {k: v for k, v in self.watch_options.items() if k == "process_group"}
        self.watch = TrainingWatch.load(path, notifier=notifier, model=model, **objects)
        # The weights are the checkpoint's, as the saved norm history is.

    def on_save(self, args: Any, state: Any, control: Any, **kwargs: Any) -> None:
        if self.watch is None or not state.is_world_process_zero:
            return
        folder = os.path.join(str(args.output_dir), f"checkpoint-{state.global_step}")
        os.makedirs(folder, exist_ok=True)
        self.watch.save(os.path.join(folder, WATCH_FILE))

    def on_optimizer_step(self, args: Any, state: Any, control: Any, optimizer: Any = None, **kwargs: Any) -> None:
        # Across a process group every rank closes every step: the step's collectives need them all.
        if self.watch is None or (not self.watch.observed and self.watch.distributed is None):
            return
        lr = float(optimizer.param_groups[0]["lr"]) if optimizer is not None else None
        verdict = self.watch.step(lr=lr)
        if verdict is not None:
            self.last_verdict = verdict
            if self.on_verdict is not None:
                self.on_verdict(int(state.global_step) + 1, verdict)

    def on_train_end(self, args: Any, state: Any, control: Any, **kwargs: Any) -> None:
        if self._hook is not None:
            self._hook.remove()
            self._hook = None
        if self.watch is not None:
            self.watch.flush()
