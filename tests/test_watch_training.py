"""The training watch on a tiny GPT-2: warm-up rule, rows, threshold, faults, JSON, alerts, Trainer callback."""

import copy
import inspect
import json
import warnings
from pathlib import Path

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from support.webhooks import WebhookServer

from velmar.watch import TrainingWatch
from velmar.watch.training import S_COLUMNS, _SettleRule, _StepMeans
from velmar_server.notifier import Notifier

transformers = pytest.importorskip("transformers")
# The small settings below are far under the rows a 1% rate needs; the watch says so each time.
pytestmark = pytest.mark.filterwarnings("ignore:.*reference rows are fewer:UserWarning")

VOCAB = 256
CONTEXT = 32
TEXT = torch.tensor(list(Path(inspect.__file__).read_bytes()))  # varied bytes to learn from
SMALL = {
    "warmup_min_steps": 40,
    "warmup_max_steps": 80,
    "settle_window": 20,
    "reference_steps": 90,
    "monitor_options": {"epochs": 40},
}


def tiny_model(seed=0):
    transformers.logging.set_verbosity_error()
    torch.manual_seed(seed)
    config = transformers.GPT2Config(
        vocab_size=VOCAB, n_positions=CONTEXT, n_embd=32, n_layer=2, n_head=4, bos_token_id=0, eos_token_id=0
    )
    return transformers.GPT2LMHeadModel(config)


class Loop:
    """A plain training loop whose batches can be spoiled; deterministic for a given seed."""

    def __init__(self, model, seed=0, lr=3e-3):
        self.model = model
        self.optimizer = torch.optim.AdamW(model.parameters(), lr=lr)
        self.gen = torch.Generator().manual_seed(seed)
        self.lr = lr

    def batch(self, fault=None):
        starts = torch.randint(0, len(TEXT) - CONTEXT - 1, (8,), generator=self.gen)
        window = torch.stack([TEXT[int(i) : int(i) + CONTEXT + 1] for i in starts])
        x, y = window[:, :-1], window[:, 1:]
        if fault == "corrupted labels":
            y = torch.randint(0, VOCAB, y.shape, generator=self.gen)
        return x, y

    def step(self, watch, fault=None):
        x, y = self.batch(fault)
        logits = self.model(x).logits
        loss = F.cross_entropy(logits.reshape(-1, VOCAB), y.reshape(-1))
        self.optimizer.zero_grad()
        loss.backward()
        self.optimizer.step()
        return watch.step(logits, loss, lr=self.lr)


@pytest.fixture(scope="module")
def trained():
    """A watch that went through its warm-up and reference on a tiny model, and the loop that trained it."""
    model = tiny_model()
    loop = Loop(model)
    watch = TrainingWatch(model, **SMALL)
    while watch.phase != "watching":
        loop.step(watch)
    return watch, loop


# ------------------------------------------------------------ warm-up ----


def falling_then_flat(n_fall, n_flat, seed=0):
    rng = np.random.default_rng(seed)
    loss = np.concatenate([np.linspace(5.0, 3.0, n_fall), np.full(n_flat, 3.0)]) + 0.05 * rng.standard_normal(
        n_fall + n_flat
    )
    size = np.concatenate([np.linspace(0.1, 0.01, n_fall), np.full(n_flat, 0.01)]) * (
        1 + 0.1 * rng.random(n_fall + n_flat)
    )
    return loss, size


@pytest.mark.parametrize(
    "n_fall, min_steps, max_steps, ends_at, reason",
    [
        (300, 100, 2000, 500, "settled"),  # the first comparison of two flat windows after the fall
        (0, 500, 2000, 500, "settled"),  # flat from the start: the floor decides
        (3000, 100, 700, 700, "ceiling"),  # never settles: the ceiling decides
    ],
)
def test_warmup_ends_when_loss_and_increments_settle(n_fall, min_steps, max_steps, ends_at, reason):
    rule = _SettleRule(window=100, min_steps=min_steps, max_steps=max_steps)
    loss, size = falling_then_flat(n_fall, 3000)
    ended = next(i + 1 for i in range(len(loss)) if rule.add(float(loss[i]), float(size[i])))
    assert ended == ends_at and reason in rule.reason


# --------------------------------------------------------------- rows ----


def test_micro_batches_pool_to_the_whole_batch_row():
    model = tiny_model()
    extractor = TrainingWatch(model).extractor
    x = TEXT[: 4 * CONTEXT].reshape(4, CONTEXT)
    logits = model(x).logits
    whole = extractor._s_training(logits, F.cross_entropy(logits.reshape(-1, VOCAB), x.reshape(-1)))
    means = _StepMeans()
    for part in (logits[:1], logits[1:]):  # unequal micro-batches
        loss = F.cross_entropy(
            part.reshape(-1, VOCAB), x[: part.shape[0]].reshape(-1) if part.shape[0] == 1 else x[1:].reshape(-1)
        )
        means.add(extractor._s_training(part, loss), part.shape[0] * part.shape[1], summed=False)
    np.testing.assert_allclose(means.s_row(), whole, rtol=2e-5, atol=1e-6)


def test_rows_hold_the_deltas_per_unit_of_learning_rate(trained):
    watch, _ = trained
    names = watch.column_names()
    t, blocks = watch.tracked, watch.block_names
    # The tiny GPT-2 at the grain of its blocks: embeddings, each transformer block, the final norm (the head
    # is tied to the token embedding, so it is followed there).
    assert blocks == ["transformer.wte", "transformer.wpe", "transformer.h.0", "transformer.h.1", "transformer.ln_f"]
    assert names["S"] == list(S_COLUMNS) and len(names["Z"]) == t + 1 + len(blocks) + 1
    assert names["Z"][t + 1 :] == [f"displacement[{b}]" for b in blocks] + ["displacement_l2"]
    assert watch.monitor_options["block_sizes"] == (t + 1, len(blocks) + 1)
    S, Z = watch.recent_rows()
    assert S.shape[1] == 6 and Z.shape[1] == t + 1 + len(blocks) + 1 and (Z[:, t + 1 :] > 0).all()
    assert watch.reference_steps == SMALL["reference_steps"]
    assert watch.fit_report.fitted_rows + watch.fit_report.held_out_rows == SMALL["reference_steps"]


@pytest.mark.slow
def test_rows_hold_still_when_the_learning_rate_falls():
    """A tenfold drop of the rate shrinks the raw deltas tenfold; the rows, divided by it, hardly move."""
    model = tiny_model(4)
    loop = Loop(model, seed=4)
    extractor = TrainingWatch(model).extractor
    raw, rows = {}, {}
    for lr, steps in ((3e-3, 60), (3e-4, 40)):
        loop.lr = lr
        for group in loop.optimizer.param_groups:
            group["lr"] = lr
        zs = []
        for _ in range(steps):
            x, y = loop.batch()
            logits = model(x).logits
            loss = F.cross_entropy(logits.reshape(-1, VOCAB), y.reshape(-1))
            loop.optimizer.zero_grad()
            loss.backward()
            loop.optimizer.step()
            zs.append(extractor.extract_training(logits, loss)[1])
        settled = zs[-20:]
        raw[lr] = np.median([np.abs(z[0]) for z in settled])
        rows[lr] = np.median([np.abs(TrainingWatch._z_row(z, lr)[0]) for z in settled])
    assert raw[3e-3] > 4 * raw[3e-4]
    assert 0.5 < rows[3e-3] / rows[3e-4] < 2.0


@pytest.mark.parametrize(
    "z, lr, row",
    [
        ([0.0, 0.0, 0.0, 0.0, 0.0, 0.0], 1e-3, None),  # the first call after a (re)start only seeds the history
        ([2e-3, -1e-3, 5.0, 7.0, 2.2e-3, 0.5], 0.0, None),  # a step that moved nothing has no rate to divide by
        ([2e-3, -1e-3, 5.0, 7.0, 2.2e-3, 0.5], 1e-3, [2.0, -1.0, 2.2]),
        ([2e-3, -1e-3, 5.0, 7.0, 2.2e-3, 0.5], None, [2e-3, -1e-3, 2.2e-3]),
    ],
)
def test_row_of_the_extractor_vector(z, lr, row):
    got = TrainingWatch._z_row(np.asarray(z, dtype=np.float32), lr)
    if row is None:
        assert got is None
    else:
        np.testing.assert_allclose(got, row, rtol=1e-6)
    # With the blocks' displacements: each, and their L2 norm, per unit of rate too.
    got = TrainingWatch._z_row(np.asarray(z, dtype=np.float32), lr, [3e-3, 4e-3])
    if row is None:
        assert got is None
    else:
        scale = 1.0 if lr is None else 1.0 / lr
        moved = np.log(np.array([3e-3, 4e-3, 5e-3]) * scale + 1e-6)  # on a log scale
        np.testing.assert_allclose(got, row + list(moved), rtol=1e-6)


def test_a_frozen_block_reads_a_displacement_of_zero(trained):
    watch, loop = trained
    frozen = list(loop.model.transformer.h[1].parameters())
    for p in frozen:
        p.requires_grad_(False)
    try:
        verdicts = [loop.step(watch) for _ in range(8)]
    finally:
        for p in frozen:
            p.requires_grad_(True)
    assert all(v.flagged for v in verdicts[1:])
    assert all(v.details["why"]["columns"][0]["column"] == "displacement[transformer.h.1]" for v in verdicts[1:])
    watch.reset_history()
    loop.step(watch)


def test_rows_needed_for_the_rate_and_warning_below_it():
    assert TrainingWatch(false_alarm_rate=0.01).reference_steps == TrainingWatch().rows_needed() == 334
    assert TrainingWatch(false_alarm_rate=0.2).rows_needed() < 334
    with pytest.warns(UserWarning, match="334"):
        TrainingWatch(reference_steps=100)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        TrainingWatch(reference_steps=400)


def test_threshold_is_set_on_held_out_rows(trained):
    watch, _ = trained
    report = watch.fit_report
    assert report.held_out_rows >= 0.25 * SMALL["reference_steps"]
    assert watch.threshold == report.threshold and report.held_out_flag_rate <= 0.05


def drifting_rows(n, seed, drift=0.012):
    """Z follows S, and two of its columns drift steadily: a monitor fitted on a window scores later rows higher."""
    rng = np.random.default_rng(seed)
    S = rng.normal(size=(n, 6)).astype(np.float32)
    t = np.arange(n)
    noise = 0.3 * rng.normal(size=(n, 3))
    Z = np.stack([S[:, 0] + drift * t, S[:, 1] * S[:, 2] - drift * t, 0.5 * S[:, 3]], axis=1) + noise
    return S, Z.astype(np.float32)


@pytest.mark.slow
def test_threshold_holds_the_rate_on_the_steps_after_the_window():
    # Refits at once: the rows come faster than a fit in the helper, which would leave the monitor further behind.
    watch = TrainingWatch(reference_steps=200, monitor_options={"epochs": 30}, background_refits=False)
    watch.phase = "reference"  # rows straight in, no model: the warm-up is the extractor's business
    S, Z = drifting_rows(1000, seed=1)
    verdicts = [watch._take(s, z, None) for s, z in zip(S, Z)]
    flagged = [v.flagged for v in verdicts if v is not None]
    assert len(flagged) == 800 and watch.refits >= 10
    # The held-out rows inside the window alone flag about 3.5% of these rows.
    assert watch.horizon_factor > 1.0 and np.mean(flagged) <= 0.025
    assert watch.threshold == pytest.approx(watch._base_threshold * watch.horizon_factor)


def test_steps_below_the_learning_rate_floor_are_not_judged(trained):
    watch, loop = trained
    skipped = watch.skipped
    floor = watch.lr_floor * watch._lr_reference
    for lr, judged in ((0.5 * floor, False), (0.0, False), (loop.lr, True)):
        x, y = loop.batch()
        logits = loop.model(x).logits
        loss = F.cross_entropy(logits.reshape(-1, VOCAB), y.reshape(-1))
        assert (watch.step(logits, loss, lr=lr) is not None) == judged
    assert watch.skipped == skipped + 1  # a rate of zero moves nothing: no row, not a skipped step
    with pytest.raises(ValueError, match="pass lr= at every step"):
        watch.step(logits, loss)


# ------------------------------------------------------------ verdicts ----


def test_a_fault_is_flagged_and_healthy_steps_mostly_not(trained):
    watch, loop = trained
    healthy = [loop.step(watch).flagged for _ in range(60)]
    checkpoint = (copy.deepcopy(loop.model.state_dict()), copy.deepcopy(loop.optimizer.state_dict()))
    watch.checkpoint()
    faulty = [loop.step(watch, "corrupted labels").flagged for _ in range(10)]
    # 90 reference rows, far under the 334 a 1% rate needs: healthy steps are flagged more than 1%.
    assert np.mean(healthy) <= 0.25 and np.mean(faulty) >= 0.9
    # After the rollback the history is the checkpoint's: healthy steps are judged, and pass, at once.
    loop.model.load_state_dict(checkpoint[0])
    loop.optimizer.load_state_dict(checkpoint[1])
    watch.rollback()
    after = [loop.step(watch) for _ in range(20)]
    assert None not in after and np.mean([v.flagged for v in after]) <= 0.25


def test_a_learning_rate_jump_is_flagged_outright(trained):
    watch, loop = trained
    assert not loop.step(watch).details.get("reason")
    loop.lr *= 10
    for group in loop.optimizer.param_groups:
        group["lr"] = loop.lr
    try:
        verdict = loop.step(watch)
        assert verdict.flagged and verdict.details["reason"] == "learning-rate jump"
    finally:
        loop.lr /= 10
        for group in loop.optimizer.param_groups:
            group["lr"] = loop.lr


def test_json_round_trip_gives_identical_verdicts(trained, tmp_path):
    watch, loop = trained
    twin = Loop(copy.deepcopy(loop.model), seed=7)
    twin.optimizer.load_state_dict(copy.deepcopy(loop.optimizer.state_dict()))  # its own moments
    mine = Loop(loop.model, seed=7)
    mine.optimizer = loop.optimizer
    # Refits at once from here on, in both: a fit in the helper is taken at the first step after it is done,
    # which two watches need not reach at the same step.
    watch._take_refit()
    watch.background_refits = False
    watch.save(tmp_path / "watch.json")
    loaded = TrainingWatch.load(tmp_path / "watch.json", model=twin.model)
    assert loaded.phase == "watching" and loaded.threshold == watch.threshold
    for i in range(15):
        torch.manual_seed(i)  # the same dropout masks for both
        a = mine.step(watch)
        torch.manual_seed(i)
        b = twin.step(loaded)
        assert (a.flagged, a.score, a.threshold) == (b.flagged, b.score, b.threshold)


def mangled(doc, path, value):
    """The saved document with the field at ``path`` ("state.settle.loss") set to ``value``."""
    doc = json.loads(json.dumps(doc))
    *parents, last = path.split(".")
    at = doc
    for key in parents:
        at = at[key]
    at[last] = value
    return json.dumps(doc)


NAN = float("nan")
# (field set, value, the field the error names): each would load and then judge wrongly
# (a last rate of -1 flags every healthy step as a jump; a threshold of -1 flags every step).
MALFORMED = [
    ("threshold", -1.0, "threshold"),
    ("threshold", True, "threshold"),
    ("state.lr_ok", -1.0, "state.lr_ok"),
    ("state.lr_reference", NAN, "state.lr_reference"),
    ("state.reference_lrs", [3e-3, 0.0], r"state.reference_lrs\[1\]"),
    ("state.phase", "bogus", "state.phase"),
    ("state.horizon_factor", NAN, "state.horizon_factor"),
    ("state.horizon_factor", 0.5, "state.horizon_factor"),
    ("state.base_threshold", -1.0, "state.base_threshold"),
    ("state.window", [[0.0, 1.0]], r"state.window\[0\]"),
    ("state.window", "rows", "state.window"),
    ("state.reference", [[[1.0] * 3]], r"state.reference\[0\]\[0\]"),
    ("state.steps", 2.5, "state.steps"),
    ("state.skipped", -1, "state.skipped"),
    ("state.per_lr", "yes", "state.per_lr"),
    ("state.block", [[1, 0.5]], r"state.block\[0\]\[0\]"),
    ("state.block", [[False, -0.5]], r"state.block\[0\]\[1\]"),
    ("state.horizon", [1.2, -1.0], r"state.horizon\[1\]"),
    ("state.settle", {"steps": 3, "loss": [1.0], "size": []}, "state.settle.size"),
    ("state.settle", {"steps": 3, "loss": ["low"], "size": [0.1]}, r"state.settle.loss\[0\]"),
    ("state.extractor", {"prev_norms": {"transformer": -1.0}, "ema_norms": {}}, "state.extractor.prev_norms"),
    ("state.extractor", {"prev_norms": {"other": 1.0}, "ema_norms": {"other": 1.0}}, "state.extractor"),
    ("options.lr_jump", 0.5, "options.lr_jump"),
    ("options.reference_steps", 90.5, "options.reference_steps"),
    ("monitor_options.hidden", [32, 0], r"monitor_options.hidden\[1\]"),
]


@pytest.mark.parametrize("path, value, field", MALFORMED, ids=[f"{p}={v!r:.20}" for p, v, _ in MALFORMED])
def test_a_malformed_saved_watch_is_refused_naming_the_field(trained, path, value, field):
    watch, loop = trained
    doc = json.loads(watch.to_json())
    with pytest.raises(ValueError, match=f'"{field}'):
        TrainingWatch.from_json(mangled(doc, path, value), model=loop.model)


def test_a_watching_phase_needs_its_monitor(trained):
    watch, _ = trained
    doc = json.loads(watch.to_json())
    doc.update(monitor=None, threshold=None)
    with pytest.raises(ValueError, match='"state.phase"'):
        TrainingWatch.from_json(json.dumps(doc))


@pytest.mark.slow
def test_relearn_starts_a_new_warm_up():
    model = tiny_model(1)
    loop = Loop(model, seed=1)
    watch = TrainingWatch(model, **SMALL)
    while watch.phase != "watching":
        loop.step(watch)
    watch.relearn()
    assert watch.phase == "warm-up" and watch.monitor is None and watch.reference_rows == 0
    assert loop.step(watch) is None


def test_step_needs_what_the_host_has():
    watch = TrainingWatch(tiny_model())
    with pytest.raises(RuntimeError, match="no micro-batch"):
        watch.step()
    with pytest.raises(ValueError, match="both logits and loss"):
        watch.step(torch.zeros(2, VOCAB))
    with pytest.raises(RuntimeError, match="no model"):
        TrainingWatch().add_micro_batch(torch.zeros(2, VOCAB), torch.tensor(1.0))
    watch.add_micro_batch(torch.zeros(2, VOCAB), torch.tensor(1.0))
    for lr in (float("nan"), float("inf"), -1e-3):
        with pytest.raises(ValueError, match="finite learning rate"):
            watch.step(lr=lr)
    assert watch.observed == 1  # a refused step keeps what was observed for it


# -------------------------------------------------------------- alerts ----


@pytest.mark.slow
def test_alerts_arrive_through_the_notifier_from_synchronous_code():
    server = WebhookServer()
    try:
        notifier = Notifier()
        notifier.configure("training", webhook_url=server.url("/alerts"))
        model = tiny_model(2)
        loop = Loop(model, seed=2)
        watch = TrainingWatch(model, notifier=notifier, **SMALL)
        while watch.phase != "watching":
            loop.step(watch)
        verdicts = [loop.step(watch, "corrupted labels") for _ in range(6)]
        flagged = sum(v.flagged for v in verdicts)
        drifts = sum("event" in v.details.get("drift", {}) for v in verdicts)
        assert flagged > 0 and watch.flush(timeout=30)
        server.wait_for(flagged + drifts)
        bodies = [h.json() for h in server.hits]
        assert len(bodies) == flagged + drifts == watch.alerts.sent
        assert all(dict(b)["watch"] == "training" for b in bodies)
        assert sum(dict(b).get("flagged", False) for b in bodies) == flagged
        assert [dict(b)["event"] for b in bodies if dict(b).get("kind") == "drift"] == ["departed"] * drifts
        watch.close()
    finally:
        server.close()


# ------------------------------------------------------------- Trainer ----


@pytest.mark.slow
def test_trainer_callback_judges_each_optimizer_step_with_accumulation(tmp_path):
    pytest.importorskip("accelerate")
    from velmar.watch.trainer import WatchCallback

    class Windows(torch.utils.data.Dataset):
        def __len__(self):
            return 4000

        def __getitem__(self, i):
            start = (i * 37) % (len(TEXT) - CONTEXT)
            ids = TEXT[start : start + CONTEXT]
            return {"input_ids": ids, "labels": ids.clone()}

    steps = 200  # warm-up up to its ceiling of 80, two steps that seed the increments, 90 reference rows
    verdicts = []
    callback = WatchCallback(on_verdict=lambda step, v: verdicts.append(step), **SMALL)
    model = tiny_model(3)
    observed = []

    class Count(transformers.TrainerCallback):
        def on_optimizer_step(self, args, state, control, **kwargs):
            observed.append(callback.watch.observed)

    args = transformers.TrainingArguments(
        output_dir=str(tmp_path),
        max_steps=steps,
        learning_rate=3e-3,
        warmup_steps=10,
        per_device_train_batch_size=4,
        gradient_accumulation_steps=2,
        save_strategy="no",
        logging_strategy="no",
        report_to=[],
        disable_tqdm=True,
        use_cpu=True,
        seed=0,
    )
    trainer = transformers.Trainer(model=model, args=args, train_dataset=Windows(), callbacks=[Count()])
    trainer.add_callback(callback)
    trainer.train()
    watch = callback.watch
    assert watch.steps == steps and watch.phase == "watching", (watch.phase, watch.warmup_reason, watch.reference_rows)
    # Both micro-batches of every step reached the watch before the step closed (Count runs first).
    assert observed == [2] * steps
    assert verdicts == list(range(steps - len(verdicts) + 1, steps + 1))
    # The hook is gone after training: an evaluation-mode or later forward pass adds nothing.
    model(TEXT[:CONTEXT][None], labels=TEXT[:CONTEXT][None])
    assert watch.observed == 0


# ------------------------------------------------- schedules and faults ----


def steady_rows(n, seed):
    """Rows of a healthy run per unit of learning rate: Z follows S, whatever the rate."""
    rng = np.random.default_rng(seed)
    S = rng.normal(size=(n, 6)).astype(np.float32)
    Z = np.stack([S[:, 0], S[:, 1] * S[:, 2], 0.5 * S[:, 3]], axis=1) + 0.3 * rng.normal(size=(n, 3))
    return S, Z.astype(np.float32)


def rows_watch(**options):
    """A watch fed rows straight in (no model), in its reference phase, fitted on its first 120 rows."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        watch = TrainingWatch(reference_steps=120, follow_every=30, monitor_options={"epochs": 20}, **options)
    watch.phase = "reference"
    S, Z = steady_rows(120, seed=40)
    for s, z in zip(S, Z):
        assert watch._take(s, z, 1e-3) is None
    assert watch.phase == "watching"
    return watch


def feed(watch, lrs, seed, fault=None):
    """Judge one step per rate; `fault` (start, end) adds a large offset to Z on those steps."""
    S, Z = steady_rows(len(lrs), seed)
    out = []
    for i, (s, z, lr) in enumerate(zip(S, Z, lrs)):
        if fault is not None and fault[0] <= i < fault[1]:
            z = z + 25.0
        out.append(watch._take(s, z, lr))
    return out


@pytest.mark.parametrize(
    "name, lrs, turns",
    [
        ("warm restarts", ([1e-3] * 40 + [2e-4] * 40) * 3, [40, 80, 120, 160, 200]),
        ("a 10x cut", [1e-3] * 60 + [1e-4] * 120, [60]),
        ("a rise back to a rate used before", [1e-3] * 30 + [3e-4] * 60 + [1e-3] * 60, [30, 90]),
    ],
)
def test_a_turn_of_the_schedule_is_one_alert_never_a_stuck_alarm(name, lrs, turns):
    watch = rows_watch()
    verdicts = feed(watch, lrs, seed=41)
    by_lr = [i for i, v in enumerate(verdicts) if v.details.get("reason")]
    assert by_lr == turns, name
    assert all(verdicts[i].details["reason"] == "learning-rate turn" and verdicts[i].flagged for i in turns)
    others = [v.flagged for i, v in enumerate(verdicts) if i not in turns]
    assert np.mean(others) <= 0.05


def test_a_rate_above_every_rate_used_is_flagged_at_every_step():
    watch = rows_watch()
    verdicts = feed(watch, [1e-3] * 20 + [1e-2] * 15 + [1e-3] * 20, seed=42)
    spike = verdicts[20:35]
    assert all(v.flagged and v.details["reason"] == "learning-rate jump" for v in spike)
    # The rate after the spike is compared with the one before it: no turn there.
    assert not any(v.details.get("reason") for v in verdicts[35:])


def test_a_stretch_closing_into_a_fault_keeps_its_scores_out_of_the_pool():
    watch = rows_watch(follow_guard=10)
    # The stretch of 30 closes 3 steps into the fault: calm (3 of 30 flagged), but none of the fault's
    # ratios, nor those of the steps just before it, join the pool that sets the horizon factor.
    feed(watch, [1e-3] * 60, seed=43, fault=(57, 60))
    assert watch._horizon and max(watch._horizon) < 50
    factor = watch.horizon_factor
    feed(watch, [1e-3] * 60, seed=44)
    assert watch.horizon_factor < 3 * max(factor, 1.0)


def test_rollback_discards_everything_the_fault_added():
    watch = rows_watch()
    feed(watch, [1e-3] * 45, seed=45)
    watch.checkpoint()
    saved = (len(watch._horizon), len(watch._window), watch.refits, watch.threshold, watch.drift.state())
    faulty = feed(watch, [1e-3] * 70, seed=46, fault=(0, 70))
    assert all(v.flagged for v in faulty) and watch.drift.drifting
    watch.rollback()
    assert (len(watch._horizon), len(watch._window), watch.refits, watch.threshold, watch.drift.state()) == saved
    assert not watch.drift.drifting and np.mean([v.flagged for v in feed(watch, [1e-3] * 40, seed=47)]) <= 0.1


def test_a_fault_during_the_reference_leaves_nothing_after_rollback():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        watch = TrainingWatch(reference_steps=120, monitor_options={"epochs": 20})
    watch.phase = "reference"
    S, Z = steady_rows(150, seed=48)
    for s, z in zip(S[:50], Z[:50]):
        watch._take(s, z, 1e-3)
    watch.checkpoint()
    for s, z in zip(S[50:100], Z[50:100]):
        watch._take(s, z + 25.0, 1e-3)  # a fault while the reference is collected
    watch.rollback()
    assert watch.reference_rows == 50 and watch.phase == "reference"
    for s, z in zip(S[50:120], Z[50:120]):
        watch._take(s, z, 1e-3)
    assert watch.phase == "watching" and np.concatenate(watch.reference_Z).max() < 10


def test_blocks_frozen_from_the_start_are_not_followed():
    model = tiny_model(5)
    model.transformer.wte.weight.requires_grad_(False)  # fine-tuning with fixed embeddings
    watch = TrainingWatch(model)
    assert "transformer.wte" not in watch.block_names and "transformer.h.0" in watch.block_names
    named = TrainingWatch(model, blocks=["transformer.wte", "transformer.h.1"])
    assert named.block_names[:2] == ["transformer.wte", "transformer.h.1"]


def test_a_document_saved_before_the_block_columns_still_loads_and_judges():
    from velmar.core.pairwatch import BlockwiseAssociationMonitor

    model = tiny_model(6)
    watch = TrainingWatch(model)
    t = watch.tracked
    rng = np.random.default_rng(0)
    monitor = BlockwiseAssociationMonitor(epochs=3)
    monitor.fit(rng.normal(size=(40, 6)).astype(np.float32), rng.normal(size=(40, t + 1)).astype(np.float32))
    watch.monitor, watch.threshold, watch.phase = monitor, 50.0, "watching"
    doc = json.loads(watch.to_json())
    for key in ("block_names", "sketch"):  # what a document of the earlier columns does not hold
        doc["state"].pop(key, None)
    loaded = TrainingWatch.from_json(json.dumps(doc), model=model)
    assert loaded.block_names == [] and len(loaded.column_names()["Z"]) == t + 1
    loop = Loop(model, seed=6)
    loop.step(loaded)  # seeds the history
    verdict = loop.step(loaded)
    assert verdict is not None and np.isfinite(verdict.score)
