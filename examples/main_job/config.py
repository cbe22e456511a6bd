"""The job's sizes and rates: the full run, and the short one the tests use."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Tuple

VOCAB = 256  # byte-level tokens


@dataclass(frozen=True)
class Config:
    """The full run by default; ``Config.quick()`` is a short one that still reaches every stage."""

    warmup_min_steps: int = 500  # the training watch's warm-up floor (it ends when loss and increments settle)
    warmup_max_steps: int = 3000
    settle_window: int = 100
    reference_steps: Optional[int] = None  # training reference rows: what the watch needs for its rate
    healthy_steps: int = 400  # judged healthy steps of the plain loop; the faults come halfway
    trainer_steps: int = 1600  # optimizer steps of each Trainer run (the schedule's length)
    trainer_healthy_before: int = 100  # judged healthy steps of a Trainer run before its faults
    fault_steps: int = 40  # per fault (see faults.FAULTS)
    restart_period: int = 200  # steps of each cycle of the warm-restart run's cosine schedule
    batch: int = 8
    context: int = 64
    lr: float = 3e-3
    lr_spike: float = 10.0  # learning-rate factor during the spike
    batch_sizes: Tuple[int, ...] = (1, 2, 4, 8)
    lengths: Tuple[int, ...] = (32, 48, 64, 96, 128, 192, 256)  # served
    reference_lengths: Tuple[int, ...] = (32, 64, 128, 256)  # in the serving reference (48, 96, 192 unseen)
    server_batch: int = 16  # sequences per forward pass at serving (whole requests, right-padded)
    reference_sequences: int = 4000  # normal sequences the serving watch is fitted on (part held out)
    false_alarm_rate: float = 0.01  # per request, stated to the serving watch
    dilution_batches: int = 100  # forward passes with one source-code sequence among prose ones
    requests: int = 240  # per kind of live traffic
    # The streams: normal requests, then a corrupted layer (requests to the drift alert), then the layer restored.
    stream_before: int = 100
    stream_after: int = 150
    stream_restored: int = 60
    model_width: int = 64
    model_layers: int = 3
    monitor_epochs: int = 120
    seed: int = 0

    @staticmethod
    def quick() -> "Config":
        return Config(
            warmup_min_steps=20,
            warmup_max_steps=30,
            settle_window=10,
            reference_steps=40,
            healthy_steps=12,
            trainer_steps=100,
            trainer_healthy_before=4,
            fault_steps=4,
            restart_period=25,
            batch_sizes=(1, 4),
            lengths=(32, 48, 64),
            reference_lengths=(32, 64),
            server_batch=8,
            reference_sequences=400,
            dilution_batches=3,
            requests=12,
            stream_before=8,
            stream_after=12,
            stream_restored=8,
            model_width=32,
            model_layers=2,
            monitor_epochs=15,
        )
