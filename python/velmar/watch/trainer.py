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

Each time the Trainer logs, the callback adds the watch's latest verdict to
the record: ``velmar/score``, ``velmar/threshold``, ``velmar/flagged`` (1 when
a step judged since the previous record was flagged) and
``velmar/flagged_steps`` (how many were), so they reach TensorBoard, W&B and
``trainer.state.log_history`` with no extra code.

Under ``torchrun`` or ``accelerate launch`` every rank runs the callback and
the watch spans the process group (see ``TrainingWatch``): rank 0 judges and
alerts, every rank gets the verdict. ``on_save`` writes the watch as
``WATCH_FILE`` into the checkpoint's folder (on the Trainer's world process
zero), and a run resumed from that checkpoint takes it back on every rank, so
it goes on judging without a new warm-up.
"""

from __future__ import annotations

import inspect
import os
from typing import Any, Callable, Dict, Optional

import torch
from transformers import TrainerCallback, TrainerControl, TrainerState, TrainingArguments
from transformers.trainer_callback import CallbackHandler

from ._base import Verdict
from ._callbacks import WatchRunner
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


class _VerdictRecords(TrainerCallback):
    """Adds a ``WatchCallback``'s verdicts to each record the Trainer logs. The callback itself does it from its
    own place (for the callbacks after it) until it has put one of these at the front of the Trainer's list."""

    def __init__(self, owner: WatchCallback) -> None:
        self.owner = owner

    def on_log(
        self,
        args: TrainingArguments,
        state: TrainerState,
        control: TrainerControl,
        logs: Optional[Dict[str, float]] = None,
        **kwargs: Any,
    ) -> None:
        self.owner._add_to_record(state, logs)


class WatchCallback(_VerdictRecords, WatchRunner):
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
        WatchRunner.__init__(self, watch, on_verdict, watch_options)
        _VerdictRecords.__init__(self, self)
        self._flagged_since_log = 0
        self._judged_since_log = 0

    def _forward_hook(self, module: torch.nn.Module, args: Any, kwargs: Any, output: Any) -> None:
        if not module.training or not torch.is_grad_enabled() or self.watch is None:
            return
        logits, loss = _logits_and_loss(output)
        if logits is None or loss is None:
            return
        self.watch.add_micro_batch(logits, loss, summed=kwargs.get("num_items_in_batch") is not None)

    def on_train_begin(
        self,
        args: TrainingArguments,
        state: TrainerState,
        control: TrainerControl,
        model: Optional[torch.nn.Module] = None,
        **kwargs: Any,
    ) -> None:
        self._log_before_reporters()
        if model is None:
            raise RuntimeError("the Trainer passed no model to the callback")
        saved = self._resumed_from(args, state)
        if saved is not None:
            self._load(saved, model)
        else:
            self._start(model)
        if self._hook is None:
            self._hook = model.register_forward_hook(self._forward_hook, with_kwargs=True)
        assert self.watch is not None
        exchange = self.watch.distributed
        if exchange is not None:
            # Where the Trainer counts the items of all ranks, each rank's loss is its share of the step's.
            exchange.global_loss_shares = bool(getattr(args, "average_tokens_across_devices", False))

    @staticmethod
    def _resumed_from(args: TrainingArguments, state: TrainerState) -> Optional[str]:
        """The watch saved in the checkpoint the Trainer resumed from, if there is one."""
        step = int(getattr(state, "global_step", 0) or 0)
        if step <= 0:
            return None
        candidates = [os.path.join(str(args.output_dir), f"checkpoint-{step}")]
        if isinstance(getattr(args, "resume_from_checkpoint", None), str):
            candidates.insert(0, str(args.resume_from_checkpoint))
        for folder in candidates:
            path = os.path.join(folder, WATCH_FILE)
            if os.path.isfile(path):
                return path
        return None

    def _load(self, path: str, model: torch.nn.Module) -> None:
        old = self.watch
        notifier = old.alerts.notifier if old is not None else self.watch_options.get("notifier")
        objects = {k: v for k, v in self.watch_options.items() if k == "process_group"}
        # The weights are the checkpoint's, as the saved norm history is.
        self.watch = TrainingWatch.load(path, notifier=notifier, model=model, **objects)

    def on_save(self, args: TrainingArguments, state: TrainerState, control: TrainerControl, **kwargs: Any) -> None:
        if self.watch is None or not state.is_world_process_zero:
            return
        folder = os.path.join(str(args.output_dir), f"checkpoint-{state.global_step}")
        os.makedirs(folder, exist_ok=True)
        self.watch.save(os.path.join(folder, WATCH_FILE))

    def on_optimizer_step(
        self,
        args: TrainingArguments,
        state: TrainerState,
        control: TrainerControl,
        optimizer: Optional[torch.optim.Optimizer] = None,
        **kwargs: Any,
    ) -> None:
        # Across a process group every rank closes every step: the step's collectives need them all.
        if self.watch is None or (not self.watch.observed and self.watch.distributed is None):
            return
        lr = float(optimizer.param_groups[0]["lr"]) if optimizer is not None else None
        verdict = self.watch.step(lr=lr)
        if verdict is not None:
            self.last_verdict = verdict
            self._judged_since_log += 1
            self._flagged_since_log += int(verdict.flagged)
            if self.on_verdict is not None:
                self.on_verdict(int(state.global_step) + 1, verdict)

    def _add_to_record(self, state: TrainerState, logs: Optional[Dict[str, float]]) -> None:
        if logs is None or self.last_verdict is None or not self._judged_since_log:
            return
        ours = {
            "velmar/score": float(self.last_verdict.score),
            "velmar/threshold": float(self.last_verdict.threshold),
            "velmar/flagged": float(self._flagged_since_log > 0),
            "velmar/flagged_steps": float(self._flagged_since_log),
        }
        self._judged_since_log = self._flagged_since_log = 0
        logs.update(ours)
        # The Trainer keeps a copy of the record it made before the callbacks ran.
        if state.log_history and state.log_history[-1].get("step") == state.global_step:
            state.log_history[-1].update(ours)

    def _log_before_reporters(self) -> None:
        """Put a callback that adds the verdicts to the Trainer's records ahead of its reporters (TensorBoard,
        W&B...), which the Trainer places before every callback added later; this one keeps its own place.

        Callbacks get no handle on the Trainer's list, so it is found on the caller's frame: the handler
        dispatching this event.
        """
        frame = inspect.currentframe()
        try:
            for _ in range(4):
                frame = frame.f_back if frame is not None else None
                handler = frame.f_locals.get("self") if frame is not None else None
                if isinstance(handler, CallbackHandler) and self in handler.callbacks:
                    if not any(type(c) is _VerdictRecords and c.owner is self for c in handler.callbacks):
                        # A new list: the handler goes on walking the one it started with.
                        handler.callbacks = [_VerdictRecords(self), *handler.callbacks]
                    return
        finally:
            del frame  # a frame held in a local keeps its callers alive until the collector runs

    def on_train_end(
        self, args: TrainingArguments, state: TrainerState, control: TrainerControl, **kwargs: Any
    ) -> None:
        self._finish()
