"""What the training watch costs a training loop, once it is fitted: refits in the helper process or inline.

    python bench/bench_training_watch.py              # the main job's model, 1,200 judged steps each way
    python bench/bench_training_watch.py --steps 400  # shorter

Run from the project root (it builds the main job's model from `examples.main_job`). On one torch thread,
the main job's plain loop (a byte-level GPT-2 of width 64 and 3 layers, AdamW, batches of 8 x 64) runs
with a `TrainingWatch` from its warm-up through a stretch of judged steps, twice: with refits in the
helper process (the default) and on the training thread (`background_refits=False`). For the judged
steps it prints the plain step (forward, loss, backward, optimizer) and `watch.step` in ms, their ratio,
and the share of `watch.step` spent in the parts of a step: the extractor's S row, the weight sketch,
the judging (the refits included, which are also shown alone); the rest is the norms row and bookkeeping.

Wall times move with the load of the machine; the helper process needs a core of its own to keep up.
"""

from __future__ import annotations

import argparse
import sys
import time
from collections import defaultdict
from pathlib import Path
from typing import Any, Callable, Dict

import torch
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from examples.main_job.config import VOCAB, Config  # noqa: E402
from examples.main_job.corpus import as_ids, stdlib_prose  # noqa: E402
from examples.main_job.faults import text_batch  # noqa: E402
from examples.main_job.model import build_model  # noqa: E402
from velmar.watch import TrainingWatch  # noqa: E402


def timed(spent: Dict[str, float], name: str, fn: Callable[..., Any]) -> Callable[..., Any]:
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        started = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            spent[name] += time.perf_counter() - started

    return wrapper


def run(background: bool, judged: int) -> Dict[str, float]:
    cfg = Config()
    torch.manual_seed(0)
    model = build_model(cfg)
    optimizer = torch.optim.AdamW(model.parameters(), lr=cfg.lr)
    watch = TrainingWatch(
        model,
        warmup_min_steps=cfg.warmup_min_steps,
        warmup_max_steps=cfg.warmup_max_steps,
        settle_window=cfg.settle_window,
        monitor_options={"epochs": cfg.monitor_epochs},
        background_refits=background,
    )
    spent: Dict[str, float] = defaultdict(float)
    extractor = watch.extractor
    assert extractor is not None
    watch.add_micro_batch = timed(spent, "S row", watch.add_micro_batch)  # type: ignore[method-assign]
    watch._displacement = timed(spent, "sketch", watch._displacement)  # type: ignore[method-assign]
    # Judging: the verdict, its alerts, and the stretch it closes (with the refits it asks for).
    watch._judge = timed(spent, "judging", watch._judge)  # type: ignore[method-assign]
    watch._deliver = timed(spent, "judging", watch._deliver)  # type: ignore[method-assign]
    watch._record = timed(spent, "judging", watch._record)  # type: ignore[method-assign]
    watch._ask_refit = timed(spent, "refits", watch._ask_refit)  # type: ignore[method-assign]
    watch._take_refit = timed(spent, "refits", watch._take_refit)  # type: ignore[method-assign]
    text = as_ids(stdlib_prose())
    gen = torch.Generator().manual_seed(0)
    plain = watching = 0.0
    steps = 0
    while steps < judged:
        x, y = text_batch(text, cfg.batch, cfg.context, "normal", gen)
        started = time.perf_counter()
        logits = model(x).logits
        loss = F.cross_entropy(logits.reshape(-1, VOCAB), y.reshape(-1))
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        trained = time.perf_counter()
        judging = watch.phase == "watching"
        if judging and steps == 0:
            spent.clear()
        watch.step(logits, loss, lr=cfg.lr)
        if judging:
            plain += trained - started
            watching += time.perf_counter() - trained
            steps += 1
    out = {"plain step": 1e3 * plain / steps, "watch.step": 1e3 * watching / steps, "refits": float(watch.refits)}
    out.update({"  " + k: 1e3 * v / steps for k, v in spent.items()})
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=1200, help="judged steps per run")
    args = parser.parse_args()
    torch.set_num_threads(1)
    for background in (True, False):
        r = run(background, args.steps)
        print(
            "refits %s: %d refits over %d judged steps"
            % ("in the helper" if background else "inline", r.pop("refits"), args.steps)
        )
        print(
            "  plain step %.3f ms, watch.step %.3f ms (%.1f%%)"
            % (r["plain step"], r["watch.step"], 100 * r["watch.step"] / r["plain step"])
        )
        for k, v in r.items():
            if k.startswith("  "):
                print("  %-12s %.3f ms per step" % (k.strip(), v))


if __name__ == "__main__":
    main()
