"""Detection matrix of the training and serving watches, on rows recorded once and replayed.

    python bench/detection.py record --out bench/rows/ [--models gpt2 llama] [--quick]
    python bench/detection.py replay bench/rows/ --json detection.json

Run from the project root (it imports `examples.main_job`). Everything runs on one CPU thread from
models with random weights built from `transformers` configs; nothing is downloaded.

`record` (about 10 minutes per model) writes, per model family:

- training: one run per schedule (`SCHEDULES`), each with the watch's own warm-up and reference, a
  healthy stretch, the faults of `FAULTS` one after another (each from the same checkpoint, rolled back
  after it), then healthy steps to the end; plus one fault-free run at a constant rate. Per step: the
  pooled S row the watch computed, the extractor's raw Z_train, the rate, the phase, and per parameter
  tensor the squared displacement ||w_t - w_{t-1}||^2 and squared norm, so that blocks of any grain can
  be rebuilt at replay (the recorder keeps a copy of the weights for that: fine here, not in a watch);
- serving: a model trained briefly, the reference rows (`extract_sequences`, with the layers'
  projections, whose columns the manifest marks), live traffic of every kind in `SERVING_KINDS` at batch
  sizes 1-8 right-padded into forward passes of up to 16 sequences, one source-code sequence among 15
  prose ones, and a long stream of normal forward passes.

Each run is an `.npz` of arrays and a `.json` manifest beside it.

`replay` fits fresh watches on reference rows only and judges the rest: healthy and per-fault flag rates
per training run, per-request rates per serving kind and batch size, the dilution case, and the drift
figures once the watches give a drift verdict. It prints the matrix, tuning runs and held-out runs
apart, and writes it with the targets to JSON. The functions under "coupling to the watches" are the
only ones that reach into the watches.
"""

from __future__ import annotations

import argparse
import copy
import functools
import json
import re
import sys
import time
import warnings
from dataclasses import asdict, dataclass, replace
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
VOCAB = 256
RATE = 0.01  # the stated false-alarm rate every target is read at

MODELS = ("gpt2", "llama")
SCHEDULES = ("constant", "linear", "cosine", "warm restarts", "step cut", "sgd momentum")
HEALTHY_RUN = "constant, no faults"
FAULTS = (
    "labels 25% random",
    "block frozen",
    "weights x3 once",
    "lr spike 10x",
    "random bytes",
    "repeated batch",  # a data loader stuck on one batch: the loss falls, the model memorises
    "block reinitialised",  # one block back to its initial weights, as a partial checkpoint load does
)
SERVING_KINDS = (
    ("normal", "held out"),
    ("other documents", "other"),
    ("random bytes", "random bytes"),
    ("source code", "code"),
    ("MLP noise 1x", "held out"),
    ("MLP noise 10x", "held out"),
    ("attention noise 1x", "held out"),  # a subtle fault in another kind of layer
    ("repeated text", "repeated"),  # normal bytes, abnormal statistics: a short snippet looped
)
CORRUPTED = ("MLP noise 1x", "MLP noise 10x", "attention noise 1x")

# Tuned on: GPT-2 and the five faults and six traffic kinds the issue names; everything else is held out.
HELD_OUT_MODELS = ("llama",)
HELD_OUT_FAULTS = ("repeated batch", "block reinitialised")
HELD_OUT_KINDS = ("attention noise 1x", "repeated text")


@dataclass(frozen=True)
class Sizes:
    steps: int = 1350  # optimizer steps of a training run, the schedule's length
    warmup_min_steps: int = 150
    warmup_max_steps: int = 300
    settle_window: int = 50
    reference_steps: int = 334  # what a rate of 1% needs (TrainingWatch.rows_needed())
    healthy_before: int = 150  # judged healthy steps before the faults
    fault_steps: int = 35
    restart_period: int = 150  # warm restarts: 4 of them inside the judged stretch
    cut_at: int = 1100  # step cut: after the faults, 250 healthy steps after it
    lr: float = 3e-3
    sgd_lr: float = 0.1
    batch: int = 8
    context: int = 64
    serving_train_steps: int = 1500
    reference_sequences: int = 4000
    requests: int = 400  # per live kind, about 100 per batch size
    dilution_passes: int = 200
    long_passes: int = 2000  # normal forward passes, about 8,000 requests
    monitor_epochs: int = 120


QUICK = Sizes(
    steps=260,
    warmup_min_steps=30,
    warmup_max_steps=40,
    settle_window=10,
    reference_steps=60,
    healthy_before=10,
    fault_steps=6,
    restart_period=50,
    cut_at=230,
    serving_train_steps=100,
    reference_sequences=400,
    requests=24,
    dilution_passes=4,
    long_passes=20,
    monitor_epochs=15,
)


def main_job() -> Any:
    sys.path.insert(0, str(ROOT))
    import examples.main_job as job

    return job


# ----------------------------------------------------------------- models ----


def build_model(family: str, seed: int = 0) -> Any:
    import torch
    import transformers

    main_job()
    from examples.main_job.config import Config
    from examples.main_job.model import build_model as build_gpt2

    cfg = replace(Config(), seed=seed)
    if family == "gpt2":
        return build_gpt2(cfg)  # the main job's model
    transformers.logging.set_verbosity_error()
    config = transformers.LlamaConfig(
        vocab_size=VOCAB,
        hidden_size=cfg.model_width,
        intermediate_size=172,
        num_hidden_layers=cfg.model_layers,
        num_attention_heads=4,
        num_key_value_heads=4,
        max_position_embeddings=max(cfg.lengths + (cfg.context,)),
        bos_token_id=0,
        eos_token_id=0,
    )
    torch.manual_seed(seed)
    return transformers.LlamaForCausalLM(config)


def blocks(model: Any) -> Any:
    return model.transformer.h if hasattr(model, "transformer") else model.model.layers


def middle_block(model: Any) -> Any:
    layers = blocks(model)
    return layers[len(layers) // 2]


def mlp_weight(block: Any) -> List[Any]:
    return [block.mlp.c_fc.weight] if hasattr(block.mlp, "c_fc") else [block.mlp.up_proj.weight]


def attention_weights(block: Any) -> List[Any]:
    if hasattr(block, "attn"):
        return [block.attn.c_attn.weight]
    return [block.self_attn.q_proj.weight, block.self_attn.k_proj.weight, block.self_attn.v_proj.weight]


def block_of(name: str) -> str:
    """The block a parameter belongs to: embedding, block i, final norm or head."""
    found = re.search(r"\.(?:h|layers)\.(\d+)\.", name)
    if found:
        return "block %s" % found.group(1)
    if re.search(r"wte|wpe|embed_tokens", name):
        return "embedding"
    if name.startswith("lm_head"):
        return "head"
    return "final norm"


# ------------------------------------------------------------- corpora ----


@functools.lru_cache(maxsize=1)
def corpora() -> Dict[str, Any]:
    """Training text, two held-out halves (reference, live), other documents and source code."""
    main_job()
    from pydoc_data.topics import topics

    from examples.main_job.corpus import _is_prose, as_ids, stdlib_code, stdlib_prose

    prose = as_ids(stdlib_prose())
    cut = int(0.85 * len(prose))
    middle = (cut + len(prose)) // 2
    other = [" ".join(p.split()) for t in sorted(topics) for p in topics[t].split("\n\n") if _is_prose(p)]
    return {
        "train": prose[:cut],
        "reference": prose[cut:middle],
        "held out": prose[middle:],
        "other": as_ids("\n\n".join(other).encode("utf-8")),
        "code": as_ids(stdlib_code()),
    }


# ------------------------------------------------------------ training ----


def lr_table(schedule: str, sizes: Sizes) -> np.ndarray:
    """The rate of every step, read off torch's and transformers' own schedulers."""
    import torch
    import transformers

    base = sizes.sgd_lr if schedule == "sgd momentum" else sizes.lr
    optimizer = torch.optim.SGD([torch.nn.Parameter(torch.zeros(1))], lr=base)
    if schedule == "linear":
        scheduler = transformers.get_linear_schedule_with_warmup(optimizer, int(0.05 * sizes.steps), sizes.steps)
    elif schedule == "cosine":  # without warm-up: linear has one, and so does the main job's cosine run
        scheduler = transformers.get_cosine_schedule_with_warmup(optimizer, 0, sizes.steps)
    elif schedule == "warm restarts":
        scheduler = torch.optim.lr_scheduler.CosineAnnealingWarmRestarts(
            optimizer, T_0=sizes.restart_period, eta_min=0.01 * base
        )
    elif schedule == "step cut":
        scheduler = torch.optim.lr_scheduler.MultiStepLR(optimizer, milestones=[sizes.cut_at], gamma=0.1)
    else:
        scheduler = torch.optim.lr_scheduler.LambdaLR(optimizer, lambda _: 1.0)
    rates = []
    for _ in range(sizes.steps):
        rates.append(optimizer.param_groups[0]["lr"])
        optimizer.step()
        scheduler.step()
    return np.asarray(rates, dtype=np.float64)


def fault_plan(faults: Tuple[str, ...], sizes: Sizes) -> Any:
    """The main job's plan (healthy, each fault in turn from one checkpoint and rolled back after it,
    then healthy) over this benchmark's faults."""
    from examples.main_job.faults import FaultPlan

    class Plan(FaultPlan):  # type: ignore[misc]
        @property
        def phase(self) -> str:
            return faults[self.fault_index] if 0 <= self.fault_index < len(faults) else "normal"

    return Plan(sizes.healthy_before if faults else 1 << 30, sizes.fault_steps)


class Displacement:
    """Exact squared displacement and squared norm of every parameter tensor, step by step."""

    def __init__(self, model: Any) -> None:
        self.params = [(name, p) for name, p in model.named_parameters()]
        self.reset()

    def reset(self) -> None:
        """After weights were loaded: the next step moves from these."""
        self.previous = [p.detach().clone() for _, p in self.params]

    def measure(self) -> Tuple[np.ndarray, np.ndarray]:
        import torch

        moved, norms = [], []
        with torch.no_grad():
            for (_, p), before in zip(self.params, self.previous):
                w = p.detach().double()
                moved.append(float(torch.sum((w - before.double()) ** 2)))
                norms.append(float(torch.sum(w * w)))
                before.copy_(p.detach())
        return np.asarray(moved), np.asarray(norms)


def training_batch(text: Any, sizes: Sizes, phase: str, gen: Any, stuck: Dict[str, Any]) -> Tuple[Any, Any]:
    import torch

    from examples.main_job.faults import text_batch

    if phase == "repeated batch":
        if "batch" not in stuck:
            stuck["batch"] = text_batch(text, sizes.batch, sizes.context, "normal", gen)
        return stuck["batch"]
    x, y = text_batch(text, sizes.batch, sizes.context, "random bytes" if phase == "random bytes" else "normal", gen)
    if phase == "labels 25% random":
        y = y.clone()
        spoiled = torch.rand(y.shape, generator=gen) < 0.25
        y[spoiled] = torch.randint(0, VOCAB, (int(spoiled.sum()),), generator=gen)
    return x, y


def start_fault(phase: str, model: Any, initial: Dict[str, Any]) -> None:
    """What a fault does to the model at its first step (the rollback undoes it)."""
    import torch

    block = middle_block(model)
    with torch.no_grad():
        if phase == "block frozen":
            for p in block.parameters():
                p.requires_grad_(False)
        elif phase == "weights x3 once":
            for p in block.parameters():
                if p.dim() >= 2:
                    p.mul_(3.0)
        elif phase == "block reinitialised":
            prefix = next(n for n, m in model.named_modules() if m is block) + "."
            for name, p in model.named_parameters():
                if name.startswith(prefix):
                    p.copy_(initial[name])


def record_training(family: str, schedule: str, faults: Tuple[str, ...], sizes: Sizes, out: Path) -> None:
    import torch
    import torch.nn.functional as F

    from velmar.watch import TrainingWatch

    started = time.perf_counter()
    texts = corpora()
    model = build_model(family)
    initial = {name: p.detach().clone() for name, p in model.named_parameters()}
    if schedule == "sgd momentum":
        optimizer = torch.optim.SGD(model.parameters(), lr=sizes.sgd_lr, momentum=0.9)
    else:
        optimizer = torch.optim.AdamW(model.parameters(), lr=sizes.lr)
    rates = lr_table(schedule, sizes)
    options = {
        "warmup_min_steps": sizes.warmup_min_steps,
        "warmup_max_steps": sizes.warmup_max_steps,
        "settle_window": sizes.settle_window,
        "reference_steps": sizes.reference_steps,
        "monitor_options": {"epochs": sizes.monitor_epochs},
    }
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the quick sizes hold fewer reference rows than the rate needs
        watch = TrainingWatch(model, **options)
    tap = tap_watch(watch)
    moved = Displacement(model)
    plan = fault_plan(faults, sizes)
    gen = torch.Generator().manual_seed(0)
    checkpoint: Optional[Tuple[Dict[str, Any], Dict[str, Any]]] = None
    stuck: Dict[str, Any] = {}
    rows: Dict[str, List[Any]] = {k: [] for k in ("S", "Z", "lr", "phase", "loss", "live", "moved", "norm", "rollback")}
    model.train()
    for t in range(sizes.steps):
        phase = plan.phase
        if phase != "normal" and plan.in_fault == 0:
            start_fault(phase, model, initial)
        lr = float(rates[t]) * (10.0 if phase == "lr spike 10x" else 1.0)
        for group in optimizer.param_groups:
            group["lr"] = lr
        x, y = training_batch(texts["train"], sizes, phase, gen, stuck)
        logits = model(x).logits
        loss = F.cross_entropy(logits.reshape(-1, VOCAB), y.reshape(-1))
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        watch_phase = watch.phase
        tap.clear()
        verdict = watch.step(logits, loss, lr=lr)
        d2, n2 = moved.measure()
        rows["S"].append(tap.get("s", np.full(6, np.nan, np.float32)))
        rows["Z"].append(tap["z"])
        rows["lr"].append(lr)
        rows["phase"].append(watch_phase if watch_phase != "watching" else phase)
        rows["loss"].append(float(loss.detach()))
        rows["live"].append(-1 if verdict is None else int(verdict.flagged))
        rows["moved"].append(d2)
        rows["norm"].append(n2)
        rolled = plan.step_done(verdict is not None) and checkpoint is not None
        rows["rollback"].append(rolled)
        if rolled:
            assert checkpoint is not None
            for p in model.parameters():
                p.requires_grad_(True)
            model.load_state_dict(copy.deepcopy(checkpoint[0]))
            optimizer.load_state_dict(copy.deepcopy(checkpoint[1]))
            watch.rollback()
            moved.reset()
            stuck.clear()
        if plan.next_step(watch.phase == "watching")[1]:
            checkpoint = (copy.deepcopy(model.state_dict()), copy.deepcopy(optimizer.state_dict()))
            watch.checkpoint()
    names = [name for name, _ in moved.params]
    run = "%s, %s" % (family, schedule if faults else HEALTHY_RUN)
    stem = re.sub(r"[^a-z0-9]+", "-", run.lower()).strip("-")
    out.mkdir(parents=True, exist_ok=True)
    np.savez_compressed(
        out / f"train-{stem}.npz",
        S=np.asarray(rows["S"], np.float32),
        Z=np.asarray(rows["Z"], np.float32),
        lr=np.asarray(rows["lr"]),
        phase=np.asarray(rows["phase"]),
        loss=np.asarray(rows["loss"]),
        live=np.asarray(rows["live"], np.int8),
        moved=np.asarray(rows["moved"]),
        norm=np.asarray(rows["norm"]),
        rollback=np.asarray(rows["rollback"]),
    )
    manifest = {
        "kind": "training",
        "run": run,
        "model": family,
        "schedule": schedule,
        "optimizer": "SGD, momentum 0.9" if schedule == "sgd momentum" else "AdamW",
        "faults": list(faults),
        "held_out": family in HELD_OUT_MODELS,
        "parameters": names,
        "blocks": [block_of(n) for n in names],
        "shapes": [list(p.shape) for _, p in moved.params],
        "watch_options": options,
        "warmup_end": watch.warmup_reason,
        "tracked": watch.column_names()["Z"],
        "sizes": asdict(sizes),
        "seconds": round(time.perf_counter() - started, 1),
    }
    (out / f"train-{stem}.json").write_text(json.dumps(manifest, indent=1))
    print(
        "recorded %-32s %5d steps, %s, %.0f s" % (run, sizes.steps, watch.warmup_reason, manifest["seconds"]),
        flush=True,
    )


# ------------------------------------------------------------- serving ----


def train_briefly(model: Any, text: Any, sizes: Sizes) -> None:
    import torch
    import torch.nn.functional as F

    from examples.main_job.faults import text_batch

    optimizer = torch.optim.AdamW(model.parameters(), lr=sizes.lr)
    gen = torch.Generator().manual_seed(1)
    model.train()
    for _ in range(sizes.serving_train_steps):
        x, y = text_batch(text, sizes.batch, sizes.context, "normal", gen)
        loss = F.cross_entropy(model(x).logits.reshape(-1, VOCAB), y.reshape(-1))
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
    model.eval()


def corrupt(model: Any, kind: str, seed: int) -> Callable[[], None]:
    """Noise of k times the weights' spread on a middle block's layer; returns the undo."""
    import torch

    if kind not in CORRUPTED:
        return lambda: None
    block = middle_block(model)
    weights = mlp_weight(block) if kind.startswith("MLP") else attention_weights(block)
    scale = 10.0 if kind.endswith("10x") else 1.0
    gen = torch.Generator().manual_seed(seed)  # the same noise at 1x and 10x
    saved = [w.detach().clone() for w in weights]
    with torch.no_grad():
        for w in weights:
            w.add_(torch.randn(w.shape, generator=gen) * scale * w.std())

    def undo() -> None:
        with torch.no_grad():
            for w, s in zip(weights, saved):
                w.copy_(s)

    return undo


class ServingRecorder:
    """Every sequence's (S, Z) and every request's kind, size, length, pass and stream."""

    def __init__(self, server: Any) -> None:
        self.server = server
        self.S: List[np.ndarray] = []
        self.Z: List[np.ndarray] = []
        self.requests: Dict[str, List[Any]] = {k: [] for k in ("kind", "size", "length", "pass", "stream", "first")}
        self.rows = 0
        self.passes = 0

    def serve(self, stream: str, group: List[Any]) -> None:
        batch, output = self.server.forward(group)
        S, Z = self.server.watch.rows(batch, output)
        self.S.append(S)
        self.Z.append(Z)
        for r in group:
            for key, value in zip(self.requests, (r.kind, r.bucket[0], r.bucket[1], self.passes, stream, self.rows)):
                self.requests[key].append(value)
            self.rows += r.bucket[0]
        self.passes += 1


def repeated_text(text: Any, bucket: Tuple[int, int], rng: np.random.Generator) -> Any:
    import torch

    b, length = bucket
    out = []
    for _ in range(b):
        period = int(rng.integers(4, 17))
        start = int(rng.integers(0, len(text) - period))
        out.append(text[start : start + period].repeat(length // period + 1)[:length])
    return torch.stack(out)


def record_serving(family: str, sizes: Sizes, out: Path) -> None:
    import torch

    from examples.main_job.bookkeeping import Clock
    from examples.main_job.config import Config
    from examples.main_job.serving import Server
    from examples.main_job.traffic import Request, Traffic, server_batches
    from velmar.core.extractors.llm import LLMExtractor
    from velmar.watch import ServingWatch

    started = time.perf_counter()
    cfg = Config()
    texts = corpora()
    model = build_model(family)
    train_briefly(model, texts["train"], sizes)
    traffic = Traffic(cfg, {**texts, "prose": texts["held out"]})
    extractor = LLMExtractor(model)
    extractor.prepare(traffic.batch("reference", (2, min(cfg.lengths))))
    watch = ServingWatch(extractor)  # only for its rows: the replay fits the watches
    recorder = ServingRecorder(Server(model, watch, Clock()))

    def requests(kind: str, source: str, n: int, lengths: Tuple[int, ...]) -> List[Any]:
        made = []
        for i, bucket in enumerate(traffic.shapes(n, lengths)):
            x = (
                repeated_text(texts["held out"], bucket, traffic.rng)
                if source == "repeated"
                else traffic.batch(source, bucket)
            )
            made.append(Request(kind, bucket, x, ident="%s #%d" % (kind, i)))
        return made

    with torch.no_grad():
        reference: List[Any] = []
        while sum(r.bucket[0] for r in reference) < sizes.reference_sequences:
            reference += requests("normal", "reference", 1, cfg.reference_lengths)
        for group in server_batches(reference, cfg.server_batch):
            recorder.serve("reference", group)
        for kind, source in SERVING_KINDS:
            undo = corrupt(model, kind, seed=7)
            for group in server_batches(requests(kind, source, sizes.requests, cfg.lengths), cfg.server_batch):
                recorder.serve("live", group)
            undo()
        for _ in range(sizes.dilution_passes):
            length = int(traffic.rng.choice(cfg.lengths))
            kinds = ["normal"] * cfg.server_batch
            kinds[int(traffic.rng.integers(0, cfg.server_batch))] = "source code"
            sources = {"normal": "prose", "source code": "code"}
            group = [Request(k, (1, length), traffic.batch(sources[k], (1, length))) for k in kinds]
            recorder.serve("dilution", group)
        # More requests than the passes need (about 3.6 requests fill a pass): the surplus is dropped.
        stream = requests("normal", "prose", 5 * sizes.long_passes, cfg.lengths)
        for group in server_batches(stream, cfg.server_batch)[: sizes.long_passes]:
            recorder.serve("long normal", group)
    dim = watch.projection_dim
    z_width = int(recorder.Z[0].shape[1])
    layers = (z_width - 2) // (5 + dim)
    projection = np.zeros(z_width, dtype=bool)
    for layer in range(layers):
        at = 2 + layer * (5 + dim) + 5
        projection[at : at + dim] = True
    out.mkdir(parents=True, exist_ok=True)
    stem = f"serve-{family}"
    np.savez_compressed(
        out / f"{stem}.npz",
        S=np.concatenate(recorder.S),
        Z=np.concatenate(recorder.Z),
        **{"req_" + k: np.asarray(v) for k, v in recorder.requests.items()},
    )
    manifest = {
        "kind": "serving",
        "model": family,
        "held_out": family in HELD_OUT_MODELS,
        "kinds": [k for k, _ in SERVING_KINDS],
        "hooked_layers": list(getattr(extractor.instrumentor, "selected", [])),
        "projection_dim": dim,
        "projection_columns": [int(i) for i in np.flatnonzero(projection)],
        "batch_sizes": list(cfg.batch_sizes),
        "lengths": list(cfg.lengths),
        "reference_lengths": list(cfg.reference_lengths),
        "server_batch": cfg.server_batch,
        "sizes": asdict(sizes),
        "seconds": round(time.perf_counter() - started, 1),
    }
    (out / f"{stem}.json").write_text(json.dumps(manifest, indent=1))
    print("recorded %-32s %6d sequences, %.0f s" % (stem, recorder.rows, manifest["seconds"]), flush=True)


# ------------------------------------------------ coupling to the watches ----
# The only functions that reach into the watches: adapt these when the watches change.


def tap_watch(watch: Any) -> Dict[str, Any]:
    """Keeps what the training watch computed at each step: the raw Z_train ("z") and the pooled S ("s")."""
    seen: Dict[str, Any] = {}
    z_row, take = watch._z_row, watch._take

    def keep_z(z: Any, lr: Optional[float], displacement: Any = None) -> Any:
        seen["z"] = np.array(z, dtype=np.float32)
        return z_row(z, lr, displacement)

    def keep_take(s: Any, z: Any, lr: Optional[float]) -> Any:
        seen["s"] = np.array(s, dtype=np.float32)
        return take(s, z, lr)

    watch._z_row, watch._take = keep_z, keep_take
    return seen


def training_watch(run: "TrainingRun", rate: float, epochs: int) -> Any:
    """A fresh watch that starts where the recorded run's warm-up ended."""
    from velmar.watch import TrainingWatch

    options = dict(run.manifest["watch_options"], monitor_options={"epochs": epochs})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the quick sizes hold fewer reference rows than the rate needs
        # Refits at once: rows replay far faster than a run trains, so a fit in the helper process would
        # judge many more steps with an old monitor than it does in a run.
        watch = TrainingWatch(false_alarm_rate=rate, background_refits=False, **options)
    watch.phase = "reference"
    return watch


def training_row(run: "TrainingRun", i: int, columns: str) -> Optional[np.ndarray]:
    """Z of step i, per unit lr: "watch", the watch's row (the norm deltas and their L2 norm, then each
    block's displacement ||w_t - w_{t-1}|| and theirs; here exact, where the watch reads them from its
    sketch, about 4% apart); "recorded", the norm deltas alone (the watch before the blocks); "blocks",
    the displacements alone. None for a step the watch does not judge."""
    from velmar.watch import TrainingWatch

    lr = float(run.lr[i])
    moved = np.sqrt(run.moved[i] @ run.grouping)
    if columns == "watch":
        return TrainingWatch._z_row(run.Z[i], lr, moved)
    today = TrainingWatch._z_row(run.Z[i], lr)
    if columns == "recorded" or today is None:
        return today
    return (np.append(moved, np.sqrt(np.sum(moved * moved))) / lr).astype(np.float32)


def judge_step(watch: Any, s: np.ndarray, z: np.ndarray, lr: float) -> Any:
    """The step's verdict (None while the reference fills or for a step below the rate floor)."""
    return watch._take(s, z, lr)


def before_fault(watch: Any) -> None:
    """The recorded run saved its weights here: the watch keeps what it has learnt for the rollback."""
    watch.checkpoint()


def after_rollback(watch: Any) -> None:
    """The recorded run restored its weights here (the recorded Z carries the norm history)."""
    watch.rollback()


def training_drift(watch: Any, verdict: Any) -> Optional[bool]:
    """Whether the training watch's drift verdict stands after this step. None: no drift verdict yet."""
    return None if watch.drift is None else bool(watch.drift.drifting)


def serving_watch(manifest: Dict[str, Any], columns: str, rate: float, epochs: int) -> Any:
    from velmar.watch import ServingWatch

    dim = manifest["projection_dim"] if columns == "all" else 0
    return ServingWatch(false_alarm_rate=rate, projection_dim=dim, monitor_options={"epochs": epochs})


def serving_columns(Z: np.ndarray, manifest: Dict[str, Any], columns: str) -> np.ndarray:
    if columns == "all":
        return Z
    keep = np.ones(Z.shape[1], dtype=bool)
    keep[manifest["projection_columns"]] = False
    return Z[:, keep]


def serving_drift_alerts(watch: Any, verdicts: List[Any]) -> Optional[List[int]]:
    """The requests (indices into ``verdicts``, a stream judged in order) at which the stream departed,
    for a drift test started afresh and fed those requests' worst scores in order."""
    from velmar.watch._drift import DEPARTED

    if watch.drift is None:
        return None
    watch.drift.reset()
    return [i for i, v in enumerate(verdicts) if watch.drift.update(v.score, int(v.details["sequences"])) == DEPARTED]


# --------------------------------------------------------------- replay ----


class TrainingRun:
    def __init__(self, path: Path) -> None:
        self.manifest = json.loads(path.with_suffix(".json").read_text())
        arrays = np.load(path)
        self.S, self.Z, self.lr, self.phase = arrays["S"], arrays["Z"], arrays["lr"], arrays["phase"]
        self.moved, self.rollback, self.live = arrays["moved"], arrays["rollback"], arrays["live"]
        names = sorted(set(self.manifest["blocks"]), key=self.manifest["blocks"].index)
        self.block_names = names
        self.grouping = np.zeros((len(self.manifest["blocks"]), len(names)))
        for i, b in enumerate(self.manifest["blocks"]):
            self.grouping[i, names.index(b)] = 1.0


def rate_of(flags: List[bool]) -> Optional[float]:
    return float(np.mean(flags)) if flags else None


def replay_training(run: TrainingRun, columns: str, rate: float, epochs: int) -> Dict[str, Any]:
    watch = training_watch(run, rate, epochs)
    flags: Dict[str, List[bool]] = {}
    drift: Dict[str, List[Optional[bool]]] = {}
    start = int(np.flatnonzero(run.phase != "warm-up")[0])
    saved = False
    for i in range(start, len(run.lr)):
        if run.rollback[i - 1]:
            after_rollback(watch)
        if not saved and str(run.phase[i]) in run.manifest["faults"]:
            before_fault(watch)  # one checkpoint before the first fault; every fault starts from it
            saved = True
        z = training_row(run, i, columns)
        if z is None:
            continue
        verdict = judge_step(watch, run.S[i], z, float(run.lr[i]))
        if verdict is None:
            continue
        phase = str(run.phase[i])
        flags.setdefault(phase, []).append(bool(verdict.flagged))
        drift.setdefault(phase, []).append(training_drift(watch, verdict))
    healthy = flags.get("normal", [])
    faults = {}
    for fault in run.manifest["faults"]:
        states = drift.get(fault, [])
        held = None
        if states and all(s is not None for s in states):
            fired = [j for j, s in enumerate(states) if s]
            held = bool(fired) and fired[0] < 5 and all(states[fired[0] :])
        per_step = rate_of(flags.get(fault, []))
        faults[fault] = {
            "per_step": per_step,
            "steps": len(flags.get(fault, [])),
            "drift_within_5_and_held": held,
            "held_out": fault in HELD_OUT_FAULTS,
            "meets_target": (per_step is not None and per_step >= 0.95) or bool(held),
        }
    result = {
        "model": run.manifest["model"],
        "schedule": run.manifest["schedule"] if run.manifest["faults"] else HEALTHY_RUN,
        "optimizer": run.manifest["optimizer"],
        "held_out": run.manifest["held_out"],
        "columns": columns,
        "healthy": rate_of(healthy),
        "healthy_last_100": rate_of(healthy[-100:]),
        "healthy_steps": len(healthy),
        "skipped": watch.skipped,
        "refits": watch.refits,
        "horizon_factor": watch.horizon_factor,
        "faults": faults,
    }
    result["healthy_meets_target"] = bool(healthy) and max(result["healthy"], result["healthy_last_100"]) <= 0.02
    return result


def replay_serving(path: Path, columns: str, rate: float, epochs: int) -> Dict[str, Any]:
    manifest = json.loads(path.with_suffix(".json").read_text())
    a = np.load(path)
    S, Z = a["S"], serving_columns(a["Z"], manifest, columns)
    stream, kind, size, first, passes = a["req_stream"], a["req_kind"], a["req_size"], a["req_first"], a["req_pass"]
    watch = serving_watch(manifest, columns, rate, epochs)
    reference = stream == "reference"
    rows = np.concatenate([np.arange(f, f + k) for f, k in zip(first[reference], size[reference])])
    watch.add_reference(S[rows], Z[rows])
    watch.fit()
    verdicts: List[Any] = [None] * len(kind)
    for p in np.unique(passes[~reference]):
        at = np.flatnonzero(passes == p)
        lo, hi = first[at[0]], first[at[-1]] + size[at[-1]]
        for j, v in zip(at, watch.judge_rows(S[lo:hi], Z[lo:hi], [int(size[j]) for j in at])):
            verdicts[j] = v
    flagged = np.array([v is not None and v.flagged for v in verdicts])

    def rates(mask: np.ndarray) -> Dict[str, Any]:
        out: Dict[str, Any] = {"all": rate_of(list(flagged[mask])), "requests": int(mask.sum())}
        for b in manifest["batch_sizes"]:
            out[str(b)] = rate_of(list(flagged[mask & (size == b)]))
        return out

    live = stream == "live"
    per_kind = {k: rates(live & (kind == k)) for k in manifest["kinds"]}
    per_kind["normal, long stream"] = rates(stream == "long normal")
    dilution = stream == "dilution"
    long_normal = [verdicts[j] for j in np.flatnonzero(stream == "long normal")]
    drift: Dict[str, Any] = {"requests_to_detection": {}, "false_drift_alerts_per_10000": None}
    warm = long_normal[:200]  # normal requests before each fault
    for k in CORRUPTED:
        alerts = serving_drift_alerts(watch, warm + [verdicts[j] for j in np.flatnonzero(live & (kind == k))])
        after = [i - len(warm) + 1 for i in alerts or [] if i >= len(warm)]
        drift["requests_to_detection"][k] = None if alerts is None else (after[0] if after else "not detected")
    # 10,000 normal requests: the long stream in its order, then whole passes of it drawn with replacement.
    pass_of = passes[stream == "long normal"]
    order = list(range(len(long_normal)))
    rng = np.random.default_rng(0)
    starts = {p: np.flatnonzero(pass_of == p) for p in np.unique(pass_of)}
    keys = list(starts)
    while len(order) < 10000 and keys:
        order += list(starts[keys[int(rng.integers(len(keys)))]])
    alerts = serving_drift_alerts(watch, [long_normal[i] for i in order[:10000]])
    drift["false_drift_alerts_per_10000"] = None if alerts is None else len(alerts)
    normal_rates = [per_kind[k][str(b)] for k in ("normal", "normal, long stream") for b in manifest["batch_sizes"]]
    code, noise10 = per_kind["source code"], per_kind["MLP noise 10x"]
    odd, neighbours = (
        rate_of(list(flagged[dilution & (kind == "source code")])),
        rate_of(list(flagged[dilution & (kind == "normal")])),
    )
    targets = {
        "normal <= 2% per request, every batch size": all(r is not None and r <= 0.02 for r in normal_rates),
        "random bytes >= 99%": (per_kind["random bytes"]["all"] or 0) >= 0.99,
        "source code >= 95% (>= 90% at batch size 1)": (code["all"] or 0) >= 0.95 and (code["1"] or 0) >= 0.9,
        "MLP noise 10x >= 99% per request": (noise10["all"] or 0) >= 0.99,
        "one code sequence among 15 prose >= 95%, neighbours <= 2%": (odd or 0) >= 0.95 and (neighbours or 1) <= 0.02,
        "drift alert within 50 requests (MLP noise 1x, 10x)": None
        if drift["requests_to_detection"]["MLP noise 1x"] is None
        else all(
            isinstance(drift["requests_to_detection"][k], int) and drift["requests_to_detection"][k] <= 50
            for k in ("MLP noise 1x", "MLP noise 10x")
        ),
        "no drift alert in 10,000 normal requests": None
        if drift["false_drift_alerts_per_10000"] is None
        else drift["false_drift_alerts_per_10000"] == 0,
    }
    return {
        "model": manifest["model"],
        "held_out": manifest["held_out"],
        "columns": columns,
        "reference_rows": int(len(rows)),
        "threshold": watch.threshold,
        "flag_rates": per_kind,
        "one_code_sequence_among_15": {"odd": odd, "neighbours": neighbours, "passes": int(dilution.sum() // 16)},
        "drift": drift,
        "targets": targets,
    }


# --------------------------------------------------------------- report ----


def pct(x: Optional[float]) -> str:
    return "   -  " if x is None else "%5.1f%%" % (100 * x)


def print_training(results: List[Dict[str, Any]]) -> None:
    short = [f.split()[0] + (" " + f.split()[1] if len(f.split()) > 1 else "") for f in FAULTS]
    for held in (False, True):
        chosen = [r for r in results if r["held_out"] == held]
        if not chosen:
            continue
        print("\ntraining, %s runs (faults marked * are held out everywhere)" % ("HELD-OUT" if held else "tuning"))
        head = "%-7s %-14s %-12s %7s %7s " % ("model", "schedule", "columns", "healthy", "last100")
        print(head + " ".join("%13s" % (s[:12] + ("*" if f in HELD_OUT_FAULTS else "")) for s, f in zip(short, FAULTS)))
        for r in chosen:
            cells = []
            for f in FAULTS:
                got = r["faults"].get(f)
                cells.append(
                    "%13s" % ("" if got is None else pct(got["per_step"]) + ("" if got["meets_target"] else " !"))
                )
            print(
                "%-7s %-14s %-12s %7s %7s "
                % (r["model"], r["schedule"][:14], r["columns"][:12], pct(r["healthy"]), pct(r["healthy_last_100"]))
                + " ".join(cells)
            )


def print_serving(results: List[Dict[str, Any]]) -> None:
    for r in results:
        print(
            "\nserving, %s (%s), columns %s: per-request flag rate by batch size"
            % (r["model"], "HELD-OUT" if r["held_out"] else "tuning", r["columns"])
        )
        sizes = [k for k in next(iter(r["flag_rates"].values())) if k not in ("all", "requests")]
        print("%-22s %7s " % ("kind", "all") + " ".join("%7s" % ("bs " + b) for b in sizes) + "  requests")
        for k, v in r["flag_rates"].items():
            mark = "*" if k in HELD_OUT_KINDS else ""
            print(
                "%-22s %7s " % (k + mark, pct(v["all"]))
                + " ".join("%7s" % pct(v[b]) for b in sizes)
                + "  %d" % v["requests"]
            )
        d = r["one_code_sequence_among_15"]
        print("one code sequence among 15 prose: odd %s, neighbours %s" % (pct(d["odd"]), pct(d["neighbours"])))
        print(
            "drift: requests to detection %s; false alerts per 10,000 normal requests %s"
            % (r["drift"]["requests_to_detection"], r["drift"]["false_drift_alerts_per_10000"])
        )
        print(
            "targets: "
            + "; ".join("%s: %s" % (k, {True: "met", False: "MISSED", None: "n/a"}[v]) for k, v in r["targets"].items())
        )


# ----------------------------------------------------------------- main ----


def record(out: Path, models: List[str], quick: bool, only: Optional[str]) -> None:
    import torch

    torch.set_num_threads(1)
    main_job()
    sizes = QUICK if quick else Sizes()
    for family in models:
        if only in (None, "training"):
            for schedule in SCHEDULES:
                record_training(family, schedule, FAULTS, sizes, out)
            record_training(family, "constant", (), sizes, out)
        if only in (None, "serving"):
            record_serving(family, sizes, out)


def replay(
    rows: Path, json_out: Optional[Path], training_columns: List[str], serving_columns_: List[str], rate: float
) -> None:
    import torch

    torch.set_num_threads(1)
    started = time.perf_counter()
    training, serving = [], []
    for path in sorted(rows.glob("train-*.npz")):
        run = TrainingRun(path)
        epochs = run.manifest["sizes"]["monitor_epochs"]
        for columns in training_columns:
            training.append(replay_training(run, columns, rate, epochs))
            print(
                "replayed %-40s %-12s %5.0f s" % (run.manifest["run"], columns, time.perf_counter() - started),
                flush=True,
            )
    for path in sorted(rows.glob("serve-*.npz")):
        epochs = json.loads(path.with_suffix(".json").read_text())["sizes"]["monitor_epochs"]
        for columns in serving_columns_:
            serving.append(replay_serving(path, columns, rate, epochs))
    print_training(training)
    print_serving(serving)
    report = {
        "false_alarm_rate": rate,
        "tuning": "GPT-2; held out: the Llama family, the faults %s and the serving kinds %s"
        % (", ".join(HELD_OUT_FAULTS), ", ".join(HELD_OUT_KINDS)),
        "training": training,
        "serving": serving,
        "replay_seconds": round(time.perf_counter() - started, 1),
    }
    if json_out is not None:
        json_out.write_text(json.dumps(report, indent=1))
        print("\nwritten to", json_out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    rec = sub.add_parser("record")
    rec.add_argument("--out", type=Path, required=True)
    rec.add_argument("--models", nargs="+", choices=MODELS, default=list(MODELS))
    rec.add_argument("--only", choices=("training", "serving"))
    rec.add_argument("--quick", action="store_true")
    rep = sub.add_parser("replay")
    rep.add_argument("rows", type=Path)
    rep.add_argument("--json", type=Path)
    rep.add_argument(
        "--training-columns", nargs="+", choices=("watch", "recorded", "blocks"), default=["watch", "recorded"]
    )
    rep.add_argument(
        "--serving-columns", nargs="+", choices=("all", "no projections"), default=["all", "no projections"]
    )
    rep.add_argument("--false-alarm-rate", type=float, default=RATE)
    args = parser.parse_args()
    if args.command == "record":
        record(args.out, args.models, args.quick, args.only)
    else:
        replay(args.rows, args.json, args.training_columns, args.serving_columns, args.false_alarm_rate)


if __name__ == "__main__":
    main()
