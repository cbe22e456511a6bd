"""A ``transformers.Trainer`` run with ``WatchCallback`` under ``torchrun`` (gloo, CPU).

``torchrun --standalone --nproc_per_node N trainer_ranks.py OUT STEPS [resume]``: trains a tiny GPT-2 for
STEPS optimizer steps, saving a checkpoint at the end; with ``resume``, resumes from the last checkpoint
in OUT. Each rank writes the verdicts it got to OUT/<run>-rank-R.json.
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

import torch
import transformers

from velmar.watch.trainer import WatchCallback

VOCAB, CONTEXT = 97, 16


class Windows(torch.utils.data.Dataset):
    def __len__(self) -> int:
        return 100_000

    def __getitem__(self, i: int) -> dict:
        ids = torch.randint(0, VOCAB, (CONTEXT,), generator=torch.Generator().manual_seed(i))
        ids[1::2] = (ids[::2] * 3 + 1) % VOCAB  # half the tokens follow from the one before
        return {"input_ids": ids, "labels": ids.clone()}


def main() -> None:
    out, steps, resume = Path(sys.argv[1]), int(sys.argv[2]), len(sys.argv) > 3
    torch.set_num_threads(1)
    transformers.logging.set_verbosity_error()
    torch.manual_seed(0)
    config = transformers.GPT2Config(vocab_size=VOCAB, n_positions=CONTEXT, n_embd=32, n_layer=2, n_head=2)
    model = transformers.GPT2LMHeadModel(config)
    verdicts = []
    callback = WatchCallback(
        on_verdict=lambda step, v: verdicts.append([step, json.dumps(v.as_result(), sort_keys=True)]),
        warmup_min_steps=5,
        warmup_max_steps=10,
        settle_window=5,
        reference_steps=30,
        monitor_options={"epochs": 10},
    )
    args = transformers.TrainingArguments(
        output_dir=str(out),
        max_steps=steps,
        learning_rate=3e-3,
        lr_scheduler_type="constant",
        per_device_train_batch_size=4,
        save_strategy="steps",
        save_steps=steps,
        logging_strategy="no",
        report_to=[],
        disable_tqdm=True,
        use_cpu=True,
        ddp_backend="gloo",
        ddp_timeout=60,
        seed=0,
    )
    trainer = transformers.Trainer(model=model, args=args, train_dataset=Windows(), callbacks=[callback])
    phase_at_start = []

    class Phase(transformers.TrainerCallback):
        def on_step_begin(self, args, state, control, **kwargs):  # type: ignore[no-untyped-def]
            if not phase_at_start:
                phase_at_start.append(callback.watch.phase)

    trainer.add_callback(Phase())
    trainer.train(resume_from_checkpoint=True if resume else None)
    watch = callback.watch
    rank = int(os.environ.get("RANK", "0"))
    run = "resumed" if resume else "first"
    Path(out, f"{run}-rank-{rank}.json").write_text(
        json.dumps(
            {
                "world": watch.distributed.world if watch.distributed is not None else 1,
                "verdicts": verdicts,
                "phase_at_start": phase_at_start[0],
                "phase": watch.phase,
                "steps": watch.steps,
                "alerts_sent": watch.alerts.sent,
            }
        )
    )


if __name__ == "__main__":
    main()
