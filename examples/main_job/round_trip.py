"""Both watches saved as JSON and loaded back, every judgement compared with the original's."""

from __future__ import annotations

from pathlib import Path
from typing import Any, Dict, Sequence

import numpy as np
import torch

from velmar.watch import ServingWatch, TrainingWatch

from .traffic import ServedBatch


def round_trip(
    out: Path, training: TrainingWatch, model: torch.nn.Module, watch: ServingWatch, live: Sequence[ServedBatch]
) -> Dict[str, Any]:
    """Save the training and the serving watch as JSON, load them back, compare every judgement."""
    train_path = out / "training_watch.json"
    serve_path = out / "serving_watch.json"
    training.save(train_path)
    watch.save(serve_path)
    training_back = TrainingWatch.load(train_path, model=model)
    watch_back = ServingWatch.load(serve_path, model=watch.extractor)  # no notifier: judged again, not re-sent
    rows = training.recent_rows()
    assert training.monitor is not None and training_back.monitor is not None
    same_training = training_back.threshold == training.threshold and np.array_equal(
        training.monitor.score_batch(*rows), training_back.monitor.score_batch(*rows)
    )
    same_serving = True
    for served in live:
        sizes = [r.bucket[0] for r in served.requests]
        again = watch_back.judge_rows(served.S, served.Z, sizes)
        same_serving &= all(
            r.verdict is not None
            and (r.verdict.flagged, r.verdict.score, r.verdict.threshold) == (v.flagged, v.score, v.threshold)
            for r, v in zip(served.requests, again)
        )
    return {
        "training_watch": str(train_path),
        "serving_watch": str(serve_path),
        "training_scores_identical": bool(same_training),
        "serving_verdicts_identical": bool(same_serving),
    }
