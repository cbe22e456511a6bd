"""Training, judged step by step: plain PyTorch loops with ``TrainingWatch`` (a constant rate, and a cosine
schedule with warm restarts), then ``transformers.Trainer`` with ``WatchCallback``, each run with its faults
and rollbacks."""

from __future__ import annotations

import copy
from collections import defaultdict
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import torch
import torch.nn.functional as F

from velmar.watch import TrainingWatch
from velmar.watch.training import LR_TURN
from velmar_server.notifier import Notifier

from .bookkeeping import Clock, progress
from .config import VOCAB, Config
from .faults import FAULTS, FaultPlan, end_model_fault, start_model_fault, text_batch
from .model import build_model
from .report import flag_rates


@dataclass
class TrainingLog:
    """Every judged step of one training run: what was done to it and what the watch said."""

    name: str
    phase: List[str] = field(default_factory=list)
    score: List[float] = field(default_factory=list)
    threshold: List[float] = field(default_factory=list)
    flagged: List[bool] = field(default_factory=list)
    drifting: List[bool] = field(default_factory=list)  # the drift verdict, after this step
    departed: List[bool] = field(default_factory=list)  # a drift alert raised at this step
    turn: List[bool] = field(default_factory=list)  # flagged as the schedule turning

    def add(self, phase: str, verdict: Any) -> None:
        drift = verdict.details.get("drift", {})
        self.phase.append(phase)
        self.score.append(verdict.score)
        self.threshold.append(verdict.threshold)
        self.flagged.append(verdict.flagged)
        self.drifting.append(bool(drift.get("drifting", False)))
        self.departed.append(drift.get("event") == "departed")
        self.turn.append(verdict.details.get("reason") == LR_TURN)

    def summary(self, watch: TrainingWatch, steps: int) -> Dict[str, Any]:
        flags: Dict[str, List[bool]] = defaultdict(list)
        caught: Dict[str, List[bool]] = defaultdict(list)
        drifting: Dict[str, List[bool]] = defaultdict(list)
        for phase, f, d in zip(self.phase, self.flagged, self.drifting):
            flags[phase].append(f)
            caught[phase].append(f or d)
            drifting[phase].append(d)
        healthy = flags.get("normal", [])
        for phase in ("normal",) + FAULTS:  # a run too short to reach its faults says so
            flags.setdefault(phase, [])
            caught.setdefault(phase, [])
        healthy_steps = [p == "normal" for p in self.phase]
        return {
            "steps": steps,
            "warmup_end": watch.warmup_reason or "not over",
            "reference_rows": watch.reference_steps,
            "rows_needed": watch.rows_needed(),
            "refits": watch.refits,
            "horizon_factor": watch.horizon_factor,
            "skipped": watch.skipped,
            "threshold": watch.fit_report.threshold if watch.fit_report is not None else float("nan"),
            "healthy_steps": len(healthy),
            "flag_rates": flag_rates(flags),
            "healthy_last_100": float(np.mean(healthy[-100:])) if healthy else float("nan"),
            # A fault's step is caught when it is flagged, or when the drift verdict is on at it.
            "caught_rates": flag_rates(caught),
            "drift": {fault: drift_onset(drifting.get(fault, [])) for fault in FAULTS},
            "false_drift_alerts": int(sum(d for d, h in zip(self.departed, healthy_steps) if h)),
            "learning_rate_turns": int(sum(t for t, h in zip(self.turn, healthy_steps) if h)),
            "alerts_sent": watch.alerts.sent,
            "alerts_delivered": watch.flush(),
        }


def drift_onset(drifting: List[bool]) -> Dict[str, Any]:
    """The fault's judged step (from 1) at which the drift verdict came on, and whether it held to the end."""
    if not any(drifting):
        return {"onset": None, "held": False}
    onset = drifting.index(True)
    return {"onset": onset + 1, "held": all(drifting[onset:])}


def watch_options(cfg: Config) -> Dict[str, Any]:
    return {
        "warmup_min_steps": cfg.warmup_min_steps,
        "warmup_max_steps": cfg.warmup_max_steps,
        "settle_window": cfg.settle_window,
        "reference_steps": cfg.reference_steps,
        "monitor_options": {"epochs": cfg.monitor_epochs},
    }


def train(
    cfg: Config, model: torch.nn.Module, text: torch.Tensor, notifier: Notifier, clock: Clock, restarts: bool = False
) -> Tuple[TrainingWatch, TrainingLog, Dict[str, Any]]:
    """A plain PyTorch loop with AdamW, judged by a TrainingWatch step by step: at a constant learning rate,
    or (``restarts``) on a cosine schedule that restarts every ``cfg.restart_period`` steps."""
    gen = torch.Generator().manual_seed(cfg.seed)
    optimizer = torch.optim.AdamW(model.parameters(), lr=cfg.lr)
    schedule = (
        torch.optim.lr_scheduler.CosineAnnealingWarmRestarts(optimizer, T_0=cfg.restart_period) if restarts else None
    )
    name = "plain loop, cosine with warm restarts" if restarts else "plain loop, constant learning rate"
    watch = TrainingWatch(
        model, notifier=notifier, monitor_id="training-restarts" if restarts else "training", **watch_options(cfg)
    )
    log = TrainingLog(name)
    plan = FaultPlan(cfg.healthy_steps // 2, cfg.fault_steps)
    checkpoint: Optional[Tuple[Dict[str, Any], Dict[str, Any], Dict[str, Any]]] = None
    bar = progress(cfg.trainer_steps, "training: " + name, "step")
    model.train()
    steps = restarts_judged = 0
    while plan.phase != "normal" or plan.judged_healthy < cfg.healthy_steps:
        phase = plan.phase
        if plan.starting:
            start_model_fault(phase, model)
        restart = schedule is not None and steps > 0 and schedule.T_cur == 0
        lr = float(schedule.get_last_lr()[0] if schedule is not None else cfg.lr) * (
            cfg.lr_spike if phase == "learning-rate spike" else 1.0
        )
        for group in optimizer.param_groups:
            group["lr"] = lr
        x, y = text_batch(text, cfg.batch, cfg.context, phase, gen)
        with clock("training step"):
            logits = model(x).logits
            loss = F.cross_entropy(logits.reshape(-1, VOCAB), y.reshape(-1))
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
        if schedule is not None:  # the schedule's rate comes from its step count, not from the rate set above
            schedule.step()
        watching = watch.phase == "watching"
        with clock("watch.step"):
            verdict = watch.step(logits, loss, lr=lr)
        if watching:  # the steady cost, once the watch is fitted: judging and its share of the refits
            clock.record("watch.step, watching", clock.last)
        steps += 1
        bar.update(1)
        if verdict is not None:
            log.add(phase, verdict)
            restarts_judged += restart
        ended = plan.step_done(verdict is not None)
        if ended is not None and checkpoint is not None:
            # Roll back (copies: loading hands the optimizer the checkpoint's own tensors) and tell the watch.
            model.load_state_dict(copy.deepcopy(checkpoint[0]))
            optimizer.load_state_dict(copy.deepcopy(checkpoint[1]))
            if schedule is not None:  # the schedule resumes where the checkpoint left it, as a resumed run does
                schedule.load_state_dict(copy.deepcopy(checkpoint[2]))
            end_model_fault(ended, model)
            watch.rollback()
        if plan.next_step(watch.phase == "watching")[1]:
            checkpoint = (
                copy.deepcopy(model.state_dict()),
                copy.deepcopy(optimizer.state_dict()),
                {} if schedule is None else copy.deepcopy(schedule.state_dict()),
            )
            watch.checkpoint()
    bar.close()
    if checkpoint is not None:  # the healthy model is the one served: the last faults are rolled back too
        model.load_state_dict(checkpoint[0])
    summary = log.summary(watch, steps)
    if schedule is not None:
        summary["restarts_judged"] = restarts_judged
    return watch, log, summary


class ByteWindows(torch.utils.data.Dataset):  # type: ignore[type-arg]
    """Training windows for the Trainer, spoiled while a fault is on (``plan.phase``)."""

    def __init__(self, text: torch.Tensor, context: int, length: int, plan: FaultPlan, seed: int) -> None:
        self.text, self.context, self.length, self.plan = text, context, length, plan
        self.gen = torch.Generator().manual_seed(seed)

    def __len__(self) -> int:
        return self.length

    def __getitem__(self, index: int) -> Dict[str, torch.Tensor]:
        # Healthy windows only: the loader draws a micro-batch ahead of the step it belongs to, so
        # faults are applied at the forward pass (``spoil``), where the step's phase is known.
        x, y = text_batch(self.text, 1, self.context, "normal", self.gen)
        return {"input_ids": x[0], "labels": as_labels(x[0], y[0])}

    def spoil(self, module: torch.nn.Module, args: Any, kwargs: Dict[str, Any]) -> Any:
        """Forward pre-hook: a training micro-batch spoiled as the current step's phase says."""
        phase = self.plan.phase
        if not module.training or phase not in ("corrupted labels", "random bytes"):
            return None
        ids = kwargs["input_ids"]
        x, y = text_batch(self.text, ids.shape[0], ids.shape[1], phase, self.gen)
        kwargs = dict(kwargs, input_ids=x if phase == "random bytes" else ids)
        kwargs["labels"] = torch.stack([as_labels(a, b) for a, b in zip(kwargs["input_ids"], y)])
        return args, kwargs


def as_labels(x: torch.Tensor, y: torch.Tensor) -> torch.Tensor:
    """The model shifts the labels itself: position i is scored against labels[i + 1]."""
    return torch.cat([x[:1], y[:-1]])


def train_with_trainer(
    cfg: Config, text: torch.Tensor, notifier: Notifier, schedule: str, workdir: Path
) -> Tuple[TrainingLog, Dict[str, Any]]:
    """The same model trained by ``transformers.Trainer`` with a decaying schedule, the watch wired in
    by ``WatchCallback`` (two micro-batches per optimizer step), faults injected by a second callback."""
    import transformers

    from velmar.watch.trainer import WatchCallback

    model = build_model(cfg)
    plan = FaultPlan(cfg.trainer_healthy_before, cfg.fault_steps)
    log = TrainingLog("Trainer, %s schedule with warm-up" % schedule)
    bar = progress(cfg.trainer_steps, "training: Trainer, %s" % schedule, "step")

    judged = [False]

    def record(step: int, verdict: Any) -> None:
        judged[0] = True
        log.add(plan.phase, verdict)

    watcher = WatchCallback(
        notifier=notifier, monitor_id="training-" + schedule, on_verdict=record, **watch_options(cfg)
    )

    class Faults(transformers.TrainerCallback):  # type: ignore[misc]
        """Spoils the steps of a fault and rolls back after it. The Trainer draws a step's micro-batches
        before its first callback, so the phase of a step is settled at the end of the step before."""

        def __init__(self) -> None:
            self.checkpoint: Optional[Tuple[Dict[str, Any], Dict[str, Any]]] = None

        def on_step_begin(
            self, args: Any, state: Any, control: Any, model: Any = None, optimizer: Any = None, **kwargs: Any
        ) -> None:
            judged[0] = False
            if plan.starting:
                start_model_fault(plan.phase, model)
            if plan.phase == "learning-rate spike":
                for group in optimizer.param_groups:  # the scheduler sets the rate afresh at every step
                    group["lr"] *= cfg.lr_spike

        def on_step_end(
            self, args: Any, state: Any, control: Any, model: Any = None, optimizer: Any = None, **kwargs: Any
        ) -> None:
            watch = watcher.watch
            assert watch is not None
            bar.update(1)
            ended = plan.step_done(judged[0])
            if ended is not None and self.checkpoint is not None:
                model.load_state_dict(copy.deepcopy(self.checkpoint[0]))
                optimizer.load_state_dict(copy.deepcopy(self.checkpoint[1]))
                end_model_fault(ended, model)
                watch.rollback()
            if plan.next_step(watch.phase == "watching")[1]:
                self.checkpoint = (copy.deepcopy(model.state_dict()), copy.deepcopy(optimizer.state_dict()))
                watch.checkpoint()

    micro = 2
    args = transformers.TrainingArguments(
        output_dir=str(workdir),
        max_steps=cfg.trainer_steps,
        learning_rate=cfg.lr,
        lr_scheduler_type=schedule,
        warmup_steps=int(0.05 * cfg.trainer_steps),
        per_device_train_batch_size=cfg.batch // micro,
        gradient_accumulation_steps=micro,
        save_strategy="no",
        logging_strategy="no",
        report_to=[],
        disable_tqdm=True,
        use_cpu=True,
        dataloader_num_workers=0,
        seed=cfg.seed,
    )
    dataset = ByteWindows(text, cfg.context, cfg.trainer_steps * cfg.batch, plan, cfg.seed)
    model.register_forward_pre_hook(dataset.spoil, with_kwargs=True)
    trainer = transformers.Trainer(model=model, args=args, train_dataset=dataset, callbacks=[Faults()])
    trainer.add_callback(watcher)  # the one line that wires the watch in
    trainer.train()
    bar.close()
    assert watcher.watch is not None
    summary = log.summary(watcher.watch, cfg.trainer_steps)
    watcher.watch.close()
    return log, summary


def train_all(
    cfg: Config, model: torch.nn.Module, text: torch.Tensor, notifier: Notifier, clock: Clock, out: Path
) -> Dict[str, Any]:
    """The plain loop at a constant rate on ``model`` (the one served afterwards), the plain loop with warm
    restarts on a fresh model, then fresh models through the Trainer with its default linear decay and with a
    cosine schedule, both with a learning-rate warm-up."""
    watch, log, summary = train(cfg, model, text, notifier, clock)
    runs = {log.name: summary}
    restarts_watch, restarts_log, restarts_summary = train(cfg, build_model(cfg), text, notifier, clock, restarts=True)
    restarts_watch.close()
    runs[restarts_log.name] = restarts_summary
    sent = watch.alerts.sent + restarts_summary["alerts_sent"]
    for schedule in ("linear", "cosine"):
        trainer_log, trainer_summary = train_with_trainer(cfg, text, notifier, schedule, out / "trainer")
        runs[trainer_log.name] = trainer_summary
        sent += trainer_summary["alerts_sent"]
    watch.flush()
    return {"watch": watch, "log": log, "runs": runs, "alerts_sent": sent}
