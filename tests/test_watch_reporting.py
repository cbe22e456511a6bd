"""Verdicts where users already look: the `velmar.watch` logger, the records of `transformers.Trainer`
(which its reporters, TensorBoard and W&B, write) and the loggers of a Lightning `Trainer`."""

import csv
import logging
import warnings

import numpy as np
import pytest
import torch
from support.models import TinyLM

from velmar.watch import ServingWatch

# A watch small enough to judge within a few dozen steps of a tiny model.
QUICK = {
    "warmup_min_steps": 10,
    "warmup_max_steps": 10,
    "settle_window": 5,
    "reference_steps": 30,
    "monitor_options": {"epochs": 5},
}


def test_a_flagged_verdict_is_logged_as_a_warning_that_says_why(caplog):
    rng = np.random.default_rng(0)
    S = rng.normal(size=(400, 6)).astype(np.float32)
    S[:, 5] = 64 / 512.0
    Z = (np.repeat(S[:, :1], 12, axis=1) + rng.normal(scale=0.3, size=(400, 12))).astype(np.float32)
    # Rows as extract_sequences gives them: the likelihood and two layers' statistics, no projections.
    watch = ServingWatch(projection_dim=0, monitor_options={"epochs": 10}, drift_false_alarms_per=None)
    watch.add_reference(S[:300], Z[:300])
    watch.fit()
    Z_odd = Z[300:303].copy()
    Z_odd[1, 4] += 40.0
    caplog.set_level(logging.WARNING, logger="velmar.watch")
    verdicts = watch.judge_rows(S[300:303], Z_odd, request_ids=["a", "b", "c"])
    assert [v.flagged for v in verdicts] == [False, True, False]
    (record,) = [r for r in caplog.records if r.name == "velmar.watch"]
    assert record.levelno == logging.WARNING
    message = record.getMessage()
    assert "flagged request b" in message and f"> threshold {verdicts[1].threshold:.4g}" in message
    # The why: the column that took the score, named as the verdict's details name it.
    top = verdicts[1].details["why"]["columns"][0]["column"]
    assert f"columns: {top} " in message, message


@pytest.mark.slow
def test_trainer_records_carry_the_verdicts_for_the_reporters(tmp_path):
    transformers = pytest.importorskip("transformers")
    pytest.importorskip("accelerate")
    from velmar.watch.trainer import WatchCallback

    class Ids(torch.utils.data.Dataset):
        def __len__(self):
            return 400

        def __getitem__(self, i):
            ids = torch.randint(0, 50, (12,), generator=torch.Generator().manual_seed(i))
            return {"input_ids": ids, "labels": ids}

    class Reporter(transformers.TrainerCallback):
        """Stands where TensorBoard's and W&B's callbacks stand: ahead of callbacks added later."""

        records = []

        def on_log(self, args, state, control, logs=None, **kwargs):
            self.records.append(dict(logs))

    torch.manual_seed(0)
    config = transformers.GPT2Config(vocab_size=50, n_positions=16, n_embd=16, n_layer=2, n_head=2)
    args = transformers.TrainingArguments(
        output_dir=str(tmp_path),
        max_steps=60,
        learning_rate=3e-3,
        per_device_train_batch_size=4,
        logging_steps=10,
        save_strategy="no",
        report_to=[],
        disable_tqdm=True,
        use_cpu=True,
    )
    trainer = transformers.Trainer(
        model=transformers.GPT2LMHeadModel(config), args=args, train_dataset=Ids(), callbacks=[Reporter()]
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        callback = WatchCallback(**QUICK)
        trainer.add_callback(callback)
        trainer.train()
    judged = [r for r in Reporter.records if "velmar/score" in r]
    assert callback.watch is not None and callback.watch.phase == "watching"
    assert len(judged) >= 2, Reporter.records
    for record in judged:
        assert record["velmar/score"] >= 0 and record["velmar/threshold"] > 0
        assert record["velmar/flagged"] in (0.0, 1.0) and 0 <= record["velmar/flagged_steps"] <= 10
    assert judged[-1]["velmar/score"] == callback.last_verdict.score
    # The Trainer's own history (trainer_state.json) keeps them too.
    assert sum("velmar/score" in r for r in trainer.state.log_history) == len(judged)


@pytest.mark.slow
def test_lightning_trainer_logs_every_judged_step_with_accumulation(tmp_path):
    lightning = pytest.importorskip("lightning")
    from lightning.pytorch.loggers import CSVLogger

    from velmar.watch.lightning import WatchCallback

    class Module(lightning.LightningModule):
        def __init__(self):
            super().__init__()
            self.net = TinyLM(vocab=50, dim=16, layers=3)

        def forward(self, ids):
            return self.net(ids)

        def training_step(self, ids, batch_idx):
            logits = self(ids[:, :-1])
            return torch.nn.functional.cross_entropy(logits.reshape(-1, 50), ids[:, 1:].reshape(-1))

        def configure_optimizers(self):
            return torch.optim.AdamW(self.parameters(), lr=3e-3)

    torch.manual_seed(0)
    data = torch.utils.data.DataLoader(torch.randint(0, 50, (4 * 160, 13)), batch_size=4)
    steps = 60
    verdicts = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        callback = WatchCallback(on_verdict=lambda step, v: verdicts.append(step), **QUICK)
        trainer = lightning.Trainer(
            max_steps=steps,
            accumulate_grad_batches=2,
            accelerator="cpu",
            logger=CSVLogger(str(tmp_path)),
            log_every_n_steps=1,
            callbacks=[callback],
            enable_checkpointing=False,
            enable_progress_bar=False,
            enable_model_summary=False,
        )
        trainer.fit(Module(), data)
    watch = callback.watch
    # One row per optimizer step: the two micro-batches of each were pooled.
    assert watch.steps == steps and watch.phase == "watching", (watch.steps, watch.phase)
    assert verdicts and verdicts == list(range(verdicts[0], steps + 1))
    with open(tmp_path / "lightning_logs" / "version_0" / "metrics.csv", newline="") as f:
        rows = [r for r in csv.DictReader(f) if r.get("velmar/score")]
    assert len(rows) == len(verdicts)
    assert all(float(r["velmar/threshold"]) > 0 and r["velmar/flagged"] in ("0.0", "1.0") for r in rows)
