"""The main job: watch a small language model while it trains and while it serves.

Runs on a CPU in a few minutes and downloads nothing:

* builds a GPT-2 with random weights from a ``transformers`` config (byte-level
  tokens, ids 0-255, so no tokenizer is needed) and trains it on prose taken
  from the docstrings of the standard library on this machine;
* trains it in a plain loop judged step by step by ``velmar.watch.TrainingWatch``
  (warm-up, reference, fit, a verdict per step), then twice more through
  ``transformers.Trainer`` with ``WatchCallback`` (linear and cosine learning-rate
  schedules with warm-up, two micro-batches per step); in each run three
  faults (corrupted labels, a 10x learning-rate spike, random-byte batches)
  come after a stretch of healthy steps, each rolled back after it;
* serves requests of mixed batch sizes and lengths the way a server batches
  them: whole requests of one length gathered into micro-batches of a fixed
  number of sequences, one forward pass each (``extract_inference_from_output``);
  fits one serving monitor per length on normal micro-batches, then sends
  normal traffic, random bytes, Python source code, and normal text through a
  model with one corrupted layer;
* hands every flagged step or request to ``Notifier`` (a webhook on a local
  HTTP receiver and an e-mail channel), saves the training watch and the
  serving monitors as JSON, loads them back, checks the scores are identical, draws the scores over time and
  prints a report (also written as ``report.json``).

Usage: ``python examples/demo.py [--quick] [--out DIR]``
"""

from __future__ import annotations

import argparse
import ast
import asyncio
import copy
import importlib
import inspect
import json
import logging
import sysconfig
import threading
import time
import warnings
from collections import defaultdict
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np
import torch
import torch.nn.functional as F

from velmar.core.extractors.llm import LLMExtractor
from velmar.core.pairwatch import BlockwiseAssociationMonitor
from velmar.watch import TrainingWatch
from velmar_server.notifier import Notifier

Bucket = Tuple[int, int]  # (batch size, sequence length) of a request
Rows = Tuple[np.ndarray, np.ndarray]

VOCAB = 256  # byte-level tokens


@dataclass(frozen=True)
class Config:
    warmup_min_steps: int = 500  # the training watch's warm-up floor (it ends when loss and increments settle)
    warmup_max_steps: int = 3000
    settle_window: int = 100
    reference_steps: Optional[int] = None  # training reference rows: what the watch needs for its rate
    healthy_steps: int = 400     # judged healthy steps of the plain loop; the faults come halfway
    trainer_steps: int = 1600    # optimizer steps of each Trainer run (the schedule's length)
    trainer_healthy_before: int = 100  # judged healthy steps of a Trainer run before its faults
    fault_steps: int = 40        # per fault: corrupted labels, a learning-rate spike, random bytes
    batch: int = 8
    context: int = 64
    lr: float = 3e-3
    lr_spike: float = 10.0       # learning-rate factor during the spike
    batch_sizes: Tuple[int, ...] = (1, 2, 4, 8)
    lengths: Tuple[int, ...] = (64, 128, 256)
    micro_batch: int = 16        # sequences per forward pass at serving (whole requests, topped up)
    reference_batches: int = 200  # normal micro-batches per length for the serving fit
    dilution_batches: int = 20   # per length: one faulty sequence among normal ones
    requests: int = 240          # per kind of live traffic
    model_width: int = 64
    model_layers: int = 3
    monitor_epochs: int = 120
    seed: int = 0

    @staticmethod
    def quick() -> "Config":
        return Config(warmup_min_steps=20, warmup_max_steps=30, settle_window=10, reference_steps=40, healthy_steps=12,
                      trainer_steps=100, trainer_healthy_before=4, fault_steps=4,
                      batch_sizes=(1, 4), lengths=(32, 64), micro_batch=4, reference_batches=30,
                      dilution_batches=3, requests=12,
                      model_width=32, model_layers=2, monitor_epochs=15)


# ---------------------------------------------------------------- text ------

PROSE_MODULES = (
    "argparse", "asyncio", "base64", "bisect", "calendar", "codecs", "collections", "concurrent.futures",
    "configparser", "contextlib", "copy", "csv", "dataclasses", "datetime", "decimal", "difflib", "email",
    "enum", "fnmatch", "fractions", "ftplib", "functools", "getopt", "gettext", "glob", "gzip", "hashlib",
    "heapq", "hmac", "html.parser", "http.client", "http.server", "imaplib", "importlib", "inspect", "io",
    "ipaddress", "itertools", "json", "locale", "logging", "lzma", "mailbox", "mimetypes", "multiprocessing",
    "numbers", "operator", "optparse", "os", "pathlib", "pdb", "pickle", "pkgutil", "platform", "plistlib",
    "poplib", "pprint", "profile", "queue", "random", "re", "sched", "secrets", "selectors", "shelve",
    "shlex", "shutil", "signal", "smtplib", "socket", "socketserver", "sqlite3", "ssl", "statistics",
    "string", "struct", "subprocess", "sysconfig", "tarfile", "tempfile", "textwrap", "threading",
    "timeit", "tokenize", "trace", "traceback", "types", "typing", "unittest", "urllib.parse",
    "urllib.request", "uuid", "warnings", "wave", "weakref", "xml.dom.minidom", "zipfile", "zoneinfo",
)


def _is_prose(paragraph: str) -> bool:
    """Sentences rather than code, tables, lists or examples."""
    lines = paragraph.splitlines()
    if len(paragraph) < 60 or ">>>" in paragraph or paragraph.rstrip().endswith("::"):
        return False
    if any(line[:1].isspace() or line[:1] in "-*+|=" for line in lines):
        return False
    symbols = sum(c in "=()[]{}<>_*#:;/\\|@$%^&~`" for c in paragraph)
    letters = sum(c.isalpha() or c in " ,.'\n" for c in paragraph)
    return symbols <= 0.01 * len(paragraph) and letters >= 0.95 * len(paragraph)


def stdlib_prose() -> bytes:
    """Prose paragraphs of the standard library's docstrings, in a fixed order."""
    seen: Dict[str, None] = {}
    for name in PROSE_MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        objects: List[Any] = [module]
        for attr in sorted(vars(module)):
            obj = getattr(module, attr)
            if not attr.startswith("_") and getattr(obj, "__module__", None) == module.__name__:
                objects.append(obj)
                if inspect.isclass(obj):
                    objects += [m for k, m in sorted(vars(obj).items()) if not k.startswith("_")]
        for obj in objects:
            with warnings.catch_warnings():  # some attributes are deprecated aliases
                warnings.simplefilter("ignore")
                doc = inspect.getdoc(obj) if callable(obj) or inspect.ismodule(obj) else None
            for paragraph in (doc or "").split("\n\n"):
                if _is_prose(paragraph):
                    seen[" ".join(paragraph.split())] = None
    return "\n\n".join(seen).encode("utf-8")


def _strip_docstrings(tree: ast.AST) -> ast.AST:
    for node in ast.walk(tree):
        body = getattr(node, "body", None)
        if (isinstance(body, list) and body and isinstance(body[0], ast.Expr)
                and isinstance(body[0].value, ast.Constant) and isinstance(body[0].value.value, str)):
            node.body = body[1:] or [ast.Pass()]  # type: ignore[attr-defined]
    return tree


def stdlib_code(limit: int = 30) -> bytes:
    """Python source of standard-library modules, docstrings and comments removed."""
    pieces = []
    for path in sorted(Path(sysconfig.get_paths()["stdlib"]).glob("*.py"))[:limit]:
        try:
            pieces.append(ast.unparse(_strip_docstrings(ast.parse(path.read_text("utf-8")))))
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
    return "\n\n".join(pieces).encode("utf-8")


def as_ids(text: bytes) -> torch.Tensor:
    return torch.from_numpy(np.frombuffer(text, dtype=np.uint8).astype(np.int64))


# --------------------------------------------------------- bookkeeping ------

class Clock:
    """Time spent in our modules, per kind of call."""

    def __init__(self) -> None:
        self.total: Dict[str, float] = defaultdict(float)
        self.calls: Dict[str, int] = defaultdict(int)
        self._started = 0.0
        self._name = ""

    def __call__(self, name: str) -> "Clock":
        self._name = name
        return self

    def __enter__(self) -> None:
        self._started = time.perf_counter()

    def __exit__(self, *exc: object) -> None:
        self.total[self._name] += time.perf_counter() - self._started
        self.calls[self._name] += 1

    def ms_per_call(self, name: str) -> float:
        return 1000.0 * self.total[name] / max(1, self.calls[name])


class Receiver:
    """A webhook endpoint on 127.0.0.1 that keeps every JSON body it is sent."""

    def __init__(self) -> None:
        self.bodies: List[Dict[str, Any]] = []
        lock = threading.Lock()
        bodies = self.bodies

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self) -> None:
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with lock:
                    bodies.append(json.loads(body))
                self.send_response(200)
                self.end_headers()

            def log_message(self, format: str, *args: Any) -> None:
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/alerts" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


class MailLog(logging.Handler):
    """Counts the notifier's e-mail notices (its e-mail channel only logs)."""

    def __init__(self) -> None:
        super().__init__(logging.INFO)
        self.notices = 0
        self.errors: List[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        if record.levelno >= logging.ERROR:
            self.errors.append(record.getMessage())
        elif record.getMessage().startswith("Email notifier configured"):
            self.notices += 1


@dataclass
class Alerts:
    notifier: Notifier
    sent: int = 0

    async def send(self, monitor_id: str, result: Dict[str, Any], clock: Clock) -> None:
        with clock("dispatch"):
            await self.notifier.dispatch(monitor_id, result)
        self.sent += 1
        await asyncio.sleep(0)  # let the delivery task start


def threshold(monitor: BlockwiseAssociationMonitor) -> float:
    assert monitor.tau is not None, "the monitor is fitted"
    return float(monitor.tau)


def progress(total: int, desc: str, unit: str) -> Any:
    from tqdm import tqdm  # type: ignore[import-untyped]
    return tqdm(total=total, desc=desc, unit=unit, leave=False)


# ------------------------------------------------------------ training ------

@dataclass
class TrainingLog:
    """Every judged step of one training run: what was done to it and what the watch said."""
    name: str
    phase: List[str] = field(default_factory=list)
    score: List[float] = field(default_factory=list)
    threshold: List[float] = field(default_factory=list)
    flagged: List[bool] = field(default_factory=list)

    def add(self, phase: str, verdict: Any) -> None:
        self.phase.append(phase)
        self.score.append(verdict.score)
        self.threshold.append(verdict.threshold)
        self.flagged.append(verdict.flagged)

    def summary(self, watch: TrainingWatch, steps: int) -> Dict[str, Any]:
        flags: Dict[str, List[bool]] = defaultdict(list)
        for phase, f in zip(self.phase, self.flagged):
            flags[phase].append(f)
        healthy = flags.get("normal", [])
        for phase in ("normal",) + FAULTS:  # a run too short to reach its faults says so
            flags.setdefault(phase, [])
        return {"steps": steps, "warmup_end": watch.warmup_reason or "not over", "reference_rows": watch.reference_steps,
                "rows_needed": watch.rows_needed(), "refits": watch.refits,
                "threshold": watch.fit_report.threshold if watch.fit_report is not None else float("nan"),
                "healthy_steps": len(healthy), "flag_rates": flag_rates(flags),
                "healthy_last_100": float(np.mean(healthy[-100:])) if healthy else float("nan"),
                "alerts_sent": watch.alerts.sent, "alerts_delivered": watch.flush()}


FAULTS = ("corrupted labels", "learning-rate spike", "random bytes")


class FaultPlan:
    """Which phase each step of a run is in: healthy, then the three faults one after another
    (each from a checkpoint, rolled back after it), then healthy to the end."""

    def __init__(self, healthy_before: int, fault_steps: int) -> None:
        self.healthy_before = healthy_before
        self.fault_steps = fault_steps
        self.judged_healthy = 0
        self.fault_index = -1  # -1: before the faults, len(FAULTS): after them
        self.in_fault = 0

    @property
    def phase(self) -> str:
        return FAULTS[self.fault_index] if 0 <= self.fault_index < len(FAULTS) else "normal"

    def next_step(self, watching: bool) -> Tuple[str, bool]:
        """The phase of the coming step, and whether a checkpoint is to be taken before it."""
        if self.fault_index == -1 and watching and self.judged_healthy >= self.healthy_before:
            self.fault_index, self.in_fault = 0, 0
            return self.phase, True
        return self.phase, False

    def step_done(self, judged: bool) -> bool:
        """After a step: True when a fault just ended and the model is to be rolled back."""
        if self.phase == "normal":
            self.judged_healthy += judged
            return False
        self.in_fault += 1
        if self.in_fault < self.fault_steps:
            return False
        self.fault_index, self.in_fault = self.fault_index + 1, 0
        return True


def text_batch(text: torch.Tensor, batch: int, context: int, phase: str,
               gen: torch.Generator) -> Tuple[torch.Tensor, torch.Tensor]:
    """Inputs and next-byte labels of a training batch, spoiled as the phase says."""
    if phase == "random bytes":
        window = torch.randint(0, VOCAB, (batch, context + 1), generator=gen)
    else:
        starts = torch.randint(0, len(text) - context - 1, (batch,), generator=gen)
        window = torch.stack([text[int(i):int(i) + context + 1] for i in starts])
    x, y = window[:, :-1], window[:, 1:]
    if phase == "corrupted labels":
        y = torch.randint(0, VOCAB, y.shape, generator=gen)
    return x, y


def build_model(cfg: Config) -> torch.nn.Module:
    import transformers
    transformers.logging.set_verbosity_error()
    config = transformers.GPT2Config(
        vocab_size=VOCAB, n_positions=max(cfg.lengths + (cfg.context,)), n_embd=cfg.model_width,
        n_layer=cfg.model_layers, n_head=4, resid_pdrop=0.0, embd_pdrop=0.0, attn_pdrop=0.0,
        bos_token_id=0, eos_token_id=0)
    torch.manual_seed(cfg.seed)
    return transformers.GPT2LMHeadModel(config)


def watch_options(cfg: Config) -> Dict[str, Any]:
    return {"warmup_min_steps": cfg.warmup_min_steps, "warmup_max_steps": cfg.warmup_max_steps,
            "settle_window": cfg.settle_window, "reference_steps": cfg.reference_steps,
            "monitor_options": {"epochs": cfg.monitor_epochs}}


def train(cfg: Config, model: torch.nn.Module, text: torch.Tensor, notifier: Notifier,
          clock: Clock) -> Tuple[TrainingWatch, TrainingLog, Dict[str, Any]]:
    """A plain PyTorch loop at a constant learning rate, judged by a TrainingWatch step by step."""
    gen = torch.Generator().manual_seed(cfg.seed)
    optimizer = torch.optim.AdamW(model.parameters(), lr=cfg.lr)
    watch = TrainingWatch(model, notifier=notifier, monitor_id="training", **watch_options(cfg))
    log = TrainingLog("plain loop, constant learning rate")
    plan = FaultPlan(cfg.healthy_steps // 2, cfg.fault_steps)
    checkpoint: Optional[Tuple[Dict[str, Any], Dict[str, Any]]] = None
    bar = progress(cfg.trainer_steps, "training: plain loop", "step")
    model.train()
    steps = 0
    while plan.phase != "normal" or plan.judged_healthy < cfg.healthy_steps:
        phase = plan.phase
        lr = cfg.lr * (cfg.lr_spike if phase == "learning-rate spike" else 1.0)
        for group in optimizer.param_groups:
            group["lr"] = lr
        x, y = text_batch(text, cfg.batch, cfg.context, phase, gen)
        logits = model(x).logits
        loss = F.cross_entropy(logits.reshape(-1, VOCAB), y.reshape(-1))
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        with clock("watch.step"):
            verdict = watch.step(logits, loss, lr=lr)
        steps += 1
        bar.update(1)
        if verdict is not None:
            log.add(phase, verdict)
        if plan.step_done(verdict is not None) and checkpoint is not None:
            # Roll back (copies: loading hands the optimizer the checkpoint's own tensors) and tell the watch.
            model.load_state_dict(copy.deepcopy(checkpoint[0]))
            optimizer.load_state_dict(copy.deepcopy(checkpoint[1]))
            watch.reset_history()
        if plan.next_step(watch.phase == "watching")[1]:
            checkpoint = (copy.deepcopy(model.state_dict()), copy.deepcopy(optimizer.state_dict()))
    bar.close()
    if checkpoint is not None:  # the healthy model is the one served: the last faults are rolled back too
        model.load_state_dict(checkpoint[0])
    return watch, log, log.summary(watch, steps)


class ByteWindows(torch.utils.data.Dataset):  # type: ignore[type-arg]
    """Training windows for the Trainer, spoiled while a fault is on (``plan.phase``)."""

    def __init__(self, text: torch.Tensor, context: int, length: int, plan: FaultPlan, seed: int) -> None:
        self.text, self.context, self.length, self.plan = text, context, length, plan
        self.gen = torch.Generator().manual_seed(seed)

    def __len__(self) -> int:
        return self.length

    def __getitem__(self, index: int) -> Dict[str, torch.Tensor]:
        x, y = text_batch(self.text, 1, self.context, self.plan.phase, self.gen)
        # The model shifts the labels itself: position i is scored against labels[i + 1].
        return {"input_ids": x[0], "labels": torch.cat([x[0, :1], y[0, :-1]])}


def train_with_trainer(cfg: Config, text: torch.Tensor, notifier: Notifier, schedule: str,
                       workdir: Path) -> Tuple[TrainingLog, Dict[str, Any]]:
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

    watcher = WatchCallback(notifier=notifier, monitor_id="training-" + schedule, on_verdict=record,
                            **watch_options(cfg))

    class Faults(transformers.TrainerCallback):  # type: ignore[misc]
        """Spoils the steps of a fault and rolls back after it. The Trainer draws a step's micro-batches
        before its first callback, so the phase of a step is settled at the end of the step before."""

        def __init__(self) -> None:
            self.checkpoint: Optional[Tuple[Dict[str, Any], Dict[str, Any]]] = None

        def on_step_begin(self, args: Any, state: Any, control: Any, optimizer: Any = None, **kwargs: Any) -> None:
            judged[0] = False
            if plan.phase == "learning-rate spike":
                for group in optimizer.param_groups:  # the scheduler sets the rate afresh at every step
                    group["lr"] *= cfg.lr_spike

        def on_step_end(self, args: Any, state: Any, control: Any, model: Any = None, optimizer: Any = None,
                        **kwargs: Any) -> None:
            watch = watcher.watch
            assert watch is not None
            bar.update(1)
            if plan.step_done(judged[0]) and self.checkpoint is not None:
                model.load_state_dict(copy.deepcopy(self.checkpoint[0]))
                optimizer.load_state_dict(copy.deepcopy(self.checkpoint[1]))
                watch.reset_history()
            if plan.next_step(watch.phase == "watching")[1]:
                self.checkpoint = (copy.deepcopy(model.state_dict()), copy.deepcopy(optimizer.state_dict()))

    micro = 2
    args = transformers.TrainingArguments(
        output_dir=str(workdir), max_steps=cfg.trainer_steps, learning_rate=cfg.lr, lr_scheduler_type=schedule,
        warmup_steps=int(0.05 * cfg.trainer_steps), per_device_train_batch_size=cfg.batch // micro,
        gradient_accumulation_steps=micro, save_strategy="no", logging_strategy="no", report_to=[],
        disable_tqdm=True, use_cpu=True, dataloader_num_workers=0, seed=cfg.seed)
    dataset = ByteWindows(text, cfg.context, cfg.trainer_steps * cfg.batch, plan, cfg.seed)
    trainer = transformers.Trainer(model=model, args=args, train_dataset=dataset, callbacks=[Faults()])
    trainer.add_callback(watcher)  # the one line that wires the watch in
    trainer.train()
    bar.close()
    assert watcher.watch is not None
    summary = log.summary(watcher.watch, cfg.trainer_steps)
    watcher.watch.close()
    return log, summary


def train_all(cfg: Config, model: torch.nn.Module, text: torch.Tensor, notifier: Notifier, clock: Clock,
              out: Path) -> Dict[str, Any]:
    """The plain loop on ``model`` (the one served afterwards), then a fresh model through the Trainer
    with its default linear decay and with a cosine schedule, both with a learning-rate warm-up."""
    watch, log, summary = train(cfg, model, text, notifier, clock)
    runs = {log.name: summary}
    sent = watch.alerts.sent
    for schedule in ("linear", "cosine"):
        trainer_log, trainer_summary = train_with_trainer(cfg, text, notifier, schedule, out / "trainer")
        runs[trainer_log.name] = trainer_summary
        sent += trainer_summary["alerts_sent"]
    watch.flush()
    return {"watch": watch, "log": log, "runs": runs, "alerts_sent": sent}


# ------------------------------------------------------------- serving ------

@dataclass
class Request:
    """A client's request: a batch of sequences of one length."""
    kind: str
    bucket: Bucket  # (batch size, length) as the client sent it
    x: torch.Tensor
    s: Optional[np.ndarray] = None  # the request's own row, cut out of its micro-batch's forward pass
    z: Optional[np.ndarray] = None
    flagged: bool = False


@dataclass
class MicroBatch:
    """One forward pass of the server: whole requests of one length, topped up to a fixed size."""
    kind: str
    length: int
    requests: List[Request]
    filler: int  # known-normal sequences added because the wait ran out
    s: np.ndarray
    z: np.ndarray
    score: float = 0.0
    tau: float = 0.0


class Traffic:
    """Requests of a mix of shapes, cut from a byte stream or drawn at random."""

    def __init__(self, cfg: Config, sources: Dict[str, torch.Tensor]) -> None:
        self.cfg = cfg
        self.sources = sources
        self.rng = np.random.default_rng(cfg.seed + 1)
        self.gen = torch.Generator().manual_seed(cfg.seed + 1)

    def shapes(self, n: int) -> List[Bucket]:
        return [(int(self.rng.choice(self.cfg.batch_sizes)), int(self.rng.choice(self.cfg.lengths)))
                for _ in range(n)]

    def batch(self, source: str, bucket: Bucket) -> torch.Tensor:
        b, length = bucket
        if source == "random bytes":
            return torch.randint(0, VOCAB, (b, length), generator=self.gen)
        text = self.sources[source]
        starts = self.rng.integers(0, len(text) - length, b)
        return torch.stack([text[int(i):int(i) + length] for i in starts])


class MicroBatcher:
    """Queues requests by length and hands out groups of whole requests holding exactly ``size``
    sequences, as a server batches what arrives within a short wait."""

    def __init__(self, size: int) -> None:
        self.size = size
        self.waiting: Dict[int, List[Request]] = defaultdict(list)

    def add(self, request: Request) -> Optional[List[Request]]:
        queue = self.waiting[request.bucket[1]]
        queue.append(request)
        group: List[Request] = []
        held = 0
        # Batch sizes are powers of two no larger than ``size``: taking the largest first fills it exactly.
        for r in sorted(queue, key=lambda r: -r.bucket[0]):
            if held + r.bucket[0] <= self.size:
                group.append(r)
                held += r.bucket[0]
        if held < self.size:
            return None
        for r in group:
            queue.remove(r)
        return group

    def flush(self) -> List[List[Request]]:
        """The groups still waiting when the wait runs out (fewer than ``size`` sequences each)."""
        groups = [queue for _, queue in sorted(self.waiting.items()) if queue]
        self.waiting.clear()
        return groups


class Server:
    """The host's serving path: one forward pass per micro-batch, signatures from its output."""

    def __init__(self, model: torch.nn.Module, size: int, traffic: Traffic, clock: Clock) -> None:
        self.model = model.eval()
        self.size = size
        self.traffic = traffic
        self.extractor = LLMExtractor(model)
        self.extractor.prepare(traffic.batch("prose", (2, min(traffic.cfg.lengths))))  # chooses the hooked layers once
        self.clock = clock

    def serve(self, kind: str, group: List[Request]) -> MicroBatch:
        length = group[0].bucket[1]
        held = sum(r.bucket[0] for r in group)
        parts = [r.x for r in group]
        if held < self.size:  # known-normal sequences keep every row at the fitted batch size
            parts.append(self.traffic.batch("prose", (self.size - held, length)))
        x = torch.cat(parts)
        with torch.no_grad():
            output = self.model(x)
        with self.clock("extract_inference_from_output"):
            s, z = self.extractor.extract_inference_from_output(x, output)
        # Each request's own row, for the comparison of reference sets: sequences of a batch do not
        # interact in this model, so the slice gives what the request alone would have given.
        acts = self.extractor.instrumentor.get_activations()
        start = 0
        for r in group:
            rows = slice(start, start + r.bucket[0])
            start = rows.stop
            r.s = self.extractor._s_inference(x[rows], output.logits[rows])
            r.z = self.extractor._z_inference({name: a[rows] for name, a in acts.items()})
        return MicroBatch(kind, length, group, self.size - held, s, z)


class ServingWatch:
    """One monitor per sequence length; every row is a micro-batch of the same number of sequences."""

    def __init__(self, monitors: Dict[int, BlockwiseAssociationMonitor]) -> None:
        self.monitors = monitors

    @staticmethod
    def fit(batches: Sequence[MicroBatch], epochs: int) -> "ServingWatch":
        monitors = {}
        for length in sorted({mb.length for mb in batches}):
            monitor = BlockwiseAssociationMonitor(epochs=epochs)
            monitor.fit(*stack_rows([(mb.s, mb.z) for mb in batches if mb.length == length]))
            monitors[length] = monitor
        return ServingWatch(monitors)

    def score(self, mb: MicroBatch) -> Tuple[float, float]:
        monitor = self.monitors[mb.length]
        return monitor.score(mb.s, mb.z), threshold(monitor)

    def to_dict(self) -> Dict[str, Any]:
        return {str(length): m.to_dict() for length, m in self.monitors.items()}

    @staticmethod
    def from_dict(saved: Dict[str, Any]) -> "ServingWatch":
        return ServingWatch({int(k): BlockwiseAssociationMonitor.from_dict(d) for k, d in saved.items()})


def stack_rows(rows: Sequence[Tuple[Any, Any]]) -> Rows:
    return np.stack([s for s, _ in rows]), np.stack([z for _, z in rows])


def flag_rates(flags: Dict[str, List[bool]]) -> Dict[str, float]:
    return {kind: float(np.mean(f)) if f else float("nan") for kind, f in flags.items()}


def compare_reference_sets(reference: Sequence[MicroBatch], live: Sequence[MicroBatch], size: int,
                           epochs: int) -> Dict[str, Dict[str, float]]:
    """Flag rates per kind of traffic for the ways of building the serving reference: one row per
    request as the client shaped it, against one row per micro-batch (the way used)."""
    requests = [r for mb in reference for r in mb.requests]

    def fitted(rs: Sequence[Request]) -> BlockwiseAssociationMonitor:
        monitor = BlockwiseAssociationMonitor(epochs=epochs)
        monitor.fit(*stack_rows([(r.s, r.z) for r in rs]))
        return monitor

    def rates(monitor_of: Any) -> Dict[str, float]:
        out: Dict[str, List[bool]] = defaultdict(list)
        for mb in live:
            for r in mb.requests:
                m = monitor_of(r)
                out[mb.kind].append(bool(m.score(r.s, r.z) > threshold(m)))
        return flag_rates(out)

    buckets = sorted({r.bucket for r in requests})
    one_shape = buckets[len(buckets) // 2]
    fixed = fitted([r for r in requests if r.bucket == one_shape])
    mixed = fitted(requests)
    per_bucket = {b: fitted([r for r in requests if r.bucket == b]) for b in buckets}
    used: Dict[str, List[bool]] = defaultdict(list)
    for mb in live:
        used[mb.kind] += [r.flagged for r in mb.requests]
    return {
        "per request, one shape %dx%d" % one_shape: rates(lambda r: fixed),
        "per request, same mix of shapes": rates(lambda r: mixed),
        "per request, a monitor per shape": rates(lambda r: per_bucket[r.bucket]),
        "micro-batches of %d, a monitor per length (used)" % size: flag_rates(used),
    }


def corrupt_layer(model: torch.nn.Module, gen: torch.Generator) -> Tuple[torch.Tensor, torch.Tensor]:
    """Noise ten times the weights' spread over the first block's attention; returns (weight, original copy)."""
    weight = model.transformer.h[0].attn.c_attn.weight  # type: ignore[union-attr, index]
    original = weight.detach().clone()
    with torch.no_grad():
        weight.add_(torch.randn(weight.shape, generator=gen) * 10.0 * original.std())
    return weight, original


async def serve(cfg: Config, model: torch.nn.Module, sources: Dict[str, torch.Tensor], alerts: Alerts,
                clock: Clock) -> Dict[str, Any]:
    traffic = Traffic(cfg, sources)
    server = Server(model, cfg.micro_batch, traffic, clock)

    # Reference: normal traffic, batched as it will be served, until every length has its micro-batches.
    reference: List[MicroBatch] = []
    count: Dict[int, int] = defaultdict(int)
    batcher = MicroBatcher(cfg.micro_batch)
    bar = progress(cfg.reference_batches * len(cfg.lengths), "serving: reference", "batch")
    while min(count[n] for n in cfg.lengths) < cfg.reference_batches:
        bucket = traffic.shapes(1)[0]
        if count[bucket[1]] >= cfg.reference_batches:
            continue
        group = batcher.add(Request("reference", bucket, traffic.batch("prose", bucket)))
        if group is not None:
            reference.append(server.serve("reference", group))
            count[bucket[1]] += 1
            bar.update(1)
    bar.close()
    watch = ServingWatch.fit(reference, cfg.monitor_epochs)

    async def handle(mb: MicroBatch) -> None:
        with clock("score serving"):
            mb.score, mb.tau = watch.score(mb)
        for r in mb.requests:
            r.flagged = mb.score > mb.tau
            if r.flagged:
                await alerts.send("serving", {
                    "monitor": "serving", "kind": "request", "traffic": mb.kind, "batch_size": r.bucket[0],
                    "length": r.bucket[1], "micro_batch_size": cfg.micro_batch, "filler": mb.filler,
                    "score": round(mb.score, 3), "tau": round(mb.tau, 3), "flagged_at": time.time()}, clock)

    live: List[MicroBatch] = []
    batcher = MicroBatcher(cfg.micro_batch)  # the reference's leftovers are not served
    corrupted: Optional[Tuple[torch.Tensor, torch.Tensor]] = None
    bar = progress(4 * cfg.requests, "serving: live", "req")
    for kind, source in [("normal", "prose"), ("random bytes", "random bytes"), ("source code", "code"),
                         ("corrupted layer", "prose")]:
        if kind == "corrupted layer":
            corrupted = corrupt_layer(model, traffic.gen)
        for bucket in traffic.shapes(cfg.requests):
            group = batcher.add(Request(kind, bucket, traffic.batch(source, bucket)))
            if group is not None:
                live.append(server.serve(kind, group))
                await handle(live[-1])
            bar.update(1)
        for group in batcher.flush():  # the end of this kind of traffic: the wait runs out
            live.append(server.serve(kind, group))
            await handle(live[-1])
    bar.close()
    if corrupted is not None:
        with torch.no_grad():
            corrupted[0].copy_(corrupted[1])

    # One faulty sequence among normal ones: how far a single request stands out of its micro-batch.
    dilution: Dict[str, List[bool]] = defaultdict(list)
    for kind, source in [("random bytes", "random bytes"), ("source code", "code")]:
        for length in cfg.lengths:
            for _ in range(cfg.dilution_batches):
                mb = server.serve(kind, [Request(kind, (1, length), traffic.batch(source, (1, length)))])
                score, tau = watch.score(mb)
                dilution[kind].append(score > tau)
    return {"watch": watch, "reference": reference, "live": live, "one_in_a_batch": flag_rates(dilution),
            "comparison": compare_reference_sets(reference, live, cfg.micro_batch, cfg.monitor_epochs)}


# ------------------------------------------------------------ results -------

def round_trip(out: Path, training: TrainingWatch, model: torch.nn.Module, watch: ServingWatch,
               live: Sequence[MicroBatch]) -> Dict[str, Any]:
    """Save the training watch and the serving monitors as JSON, load them back, compare every score."""
    train_path = out / "training_watch.json"
    serve_path = out / "serving_monitors.json"
    training.save(train_path)
    serve_path.write_text(json.dumps(watch.to_dict()))
    training_back = TrainingWatch.load(train_path, model=model)
    watch_back = ServingWatch.from_dict(json.loads(serve_path.read_text()))
    rows = training.recent_rows()
    assert training.monitor is not None and training_back.monitor is not None
    same_training = (training_back.threshold == training.threshold
                     and np.array_equal(training.monitor.score_batch(*rows), training_back.monitor.score_batch(*rows)))
    same_serving = all(watch.score(mb) == watch_back.score(mb) for mb in live)
    return {"training_watch": str(train_path), "serving_monitors": str(serve_path),
            "training_scores_identical": bool(same_training), "serving_scores_identical": bool(same_serving)}


def plot(path: Path, log: TrainingLog, serving: Dict[str, Any]) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(11, 7.5))
    colours = {"normal": "tab:blue", "corrupted labels": "tab:red", "learning-rate spike": "tab:orange",
               "random bytes": "tab:purple", "source code": "tab:purple", "corrupted layer": "tab:orange"}
    steps = np.arange(len(log.score))
    phases = np.array(log.phase)
    relative = np.array(log.score) / np.array(log.threshold)
    for phase in dict.fromkeys(log.phase):
        m = phases == phase
        top.scatter(steps[m], relative[m], s=6, color=colours[phase], label=phase)
    top.axhline(1.0, color="black", linestyle="--", label="threshold (refitted as the reference follows)")
    top.set_yscale("log")
    top.set_title("Training (%s): score / threshold of every judged step" % log.name)
    top.set_xlabel("judged step")
    top.set_ylabel("score / threshold (log)")
    top.legend(loc="upper left", fontsize=8)

    ratio = np.array([mb.score / mb.tau for mb in serving["live"]])
    kinds = np.array([mb.kind for mb in serving["live"]])
    idx = np.arange(len(ratio))
    for kind in dict.fromkeys(kinds.tolist()):
        m = kinds == kind
        bottom.scatter(idx[m], ratio[m], s=6, color=colours[kind], label=kind)
    bottom.axhline(1.0, color="black", linestyle="--", label="tau of the micro-batch's length")
    bottom.set_yscale("log")
    bottom.set_title("Serving: score / tau of every micro-batch (requests of mixed batch sizes and lengths)")
    bottom.set_xlabel("micro-batch")
    bottom.set_ylabel("score / tau (log)")
    bottom.legend(loc="upper left", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


async def wait_for(sent: int, receiver: Receiver, mail: MailLog, timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and (len(receiver.bodies) < sent or mail.notices < sent):
        await asyncio.sleep(0.05)


def format_report(report: Dict[str, Any]) -> str:
    t, s, a, timing = report["training"], report["serving"], report["alerts"], report["time_ms"]
    lines = ["", "=== velmar main job: report ===", "",
             "Training, judged step by step by TrainingWatch (false-alarm rate %g%%; flagged share of judged steps)"
             % (100 * t["false_alarm_rate"])]
    for name, run in t["runs"].items():
        rates = run["flag_rates"]
        lines += ["  %s: %d steps; warm-up: %s; %d reference rows (%d needed); %d refits" % (
                      name, run["steps"], run["warmup_end"], run["reference_rows"], run["rows_needed"],
                      run["refits"]),
                  "    healthy %5.1f%% of %d (last 100: %4.1f%%)   %s" % (
                      100 * rates.get("normal", float("nan")), run["healthy_steps"], 100 * run["healthy_last_100"],
                      "   ".join("%s %5.1f%%" % (k, 100 * rates.get(k, float("nan"))) for k in FAULTS))]
    lines += ["", "Serving (%d requests per kind, batch sizes %s x lengths %s, served in micro-batches of %d "
              "sequences;" % (s["requests_per_kind"], s["batch_sizes"], s["lengths"], s["micro_batch"]),
              "         one monitor per length, each fitted on %d normal micro-batches; tau %s)" % (
                  s["reference_batches"], ", ".join("%s: %.2f" % kv for kv in s["tau_by_bucket"].items()))]
    for kind, rate in s["flag_rates"].items():
        lines.append("  %-22s flagged %5.1f%%" % (kind, 100 * rate))
    for size, rates in s["flag_rates_by_batch_size"].items():
        lines.append("    %-20s %s" % (size, "  ".join("%s %.0f%%" % (k, 100 * v) for k, v in rates.items())))
    lines.append("  one faulty sequence among %d normal ones in a micro-batch: %s" % (
        s["micro_batch"] - 1, "  ".join("%s %.0f%%" % (k, 100 * v) for k, v in s["one_in_a_batch"].items())))
    lines += ["", "How the serving reference was built (flag rates on the same live traffic):"]
    for option, rates in s["reference_options"].items():
        lines.append("  %-50s %s" % (option, "  ".join("%s %.0f%%" % (k, 100 * v) for k, v in rates.items())))
    lines += ["", "Alerts: %d sent, %d received by the webhook on 127.0.0.1, %d e-mail notices logged, %d errors" % (
        a["sent"], a["webhook_received"], a["email_notices"], len(a["errors"])),
        "  all arrived: %s" % a["all_arrived"],
        "", "Saved: %s, %s" % (report["persistence"]["training_watch"],
                                       report["persistence"]["serving_monitors"]),
        "  scores identical after loading: training %s, serving %s" % (
            report["persistence"]["training_scores_identical"], report["persistence"]["serving_scores_identical"]),
        "", "Time in our modules:",
        "  per training step: TrainingWatch.step %.3f ms (extraction, scoring and its share of the refits)" % (
            timing["watch.step"]),
        "  per micro-batch: extract_inference_from_output %.3f ms + score %.3f ms" % (
            timing["extract_inference_from_output"], timing["score serving"]),
        "  per alert: Notifier.dispatch %.3f ms" % timing["dispatch"],
        "", "Plot: %s" % report["plot"], "Report: %s" % report["report_json"],
        "Run time: %.0f s" % report["seconds"]]
    return "\n".join(lines)


async def run(cfg: Config, out: Path) -> Dict[str, Any]:
    started = time.perf_counter()
    out.mkdir(parents=True, exist_ok=True)
    torch.manual_seed(cfg.seed)
    prose = as_ids(stdlib_prose())
    cut = int(0.85 * len(prose))  # the tail is held out for serving
    code = as_ids(stdlib_code())

    receiver = Receiver()
    mail = MailLog()
    notifier_log = logging.getLogger("velmar_server.notifier")
    saved_log = (notifier_log.level, notifier_log.propagate)
    notifier_log.addHandler(mail)
    notifier_log.setLevel(logging.INFO)
    notifier_log.propagate = False  # the notices are counted, not printed
    notifier = Notifier()
    for monitor_id in ("training", "training-linear", "training-cosine", "serving"):
        notifier.configure(monitor_id, webhook_url=receiver.url, email="ml-oncall@example.org")
    alerts = Alerts(notifier)
    clock = Clock()
    try:
        model = build_model(cfg)
        # Training runs as plain synchronous code, as a training script does: the watches send their
        # alerts through the notifier without an event loop of the host's.
        training = await asyncio.to_thread(train_all, cfg, model, prose[:cut], notifier, clock, out)
        serving = await serve(cfg, model, {"prose": prose[cut:], "code": code}, alerts, clock)
        sent = alerts.sent + training["alerts_sent"]
        await wait_for(sent, receiver, mail)
    finally:
        receiver.close()
        notifier_log.removeHandler(mail)
        notifier_log.setLevel(saved_log[0])
        notifier_log.propagate = saved_log[1]

    serve_flags: Dict[str, List[bool]] = defaultdict(list)
    by_batch: Dict[str, Dict[str, List[bool]]] = defaultdict(lambda: defaultdict(list))
    for mb in serving["live"]:
        for r in mb.requests:
            serve_flags[mb.kind].append(r.flagged)
            by_batch["request batch size %d" % r.bucket[0]][mb.kind].append(r.flagged)
    live_requests = [(mb.kind, r) for mb in serving["live"] for r in mb.requests]
    ref_requests = [r for mb in serving["reference"] for r in mb.requests]
    # Every row of the run, for looking at other ways of building the reference without serving again.
    np.savez(out / "serving_rows.npz", kind=[mb.kind for mb in serving["live"]],
             length=np.array([mb.length for mb in serving["live"]]), S=np.stack([mb.s for mb in serving["live"]]),
             Z=np.stack([mb.z for mb in serving["live"]]),
             ref_length=np.array([mb.length for mb in serving["reference"]]),
             ref_S=np.stack([mb.s for mb in serving["reference"]]), ref_Z=np.stack([mb.z for mb in serving["reference"]]),
             request_kind=[k for k, _ in live_requests], request_bucket=np.array([r.bucket for _, r in live_requests]),
             request_S=np.stack([r.s for _, r in live_requests]), request_Z=np.stack([r.z for _, r in live_requests]),
             ref_request_bucket=np.array([r.bucket for r in ref_requests]),
             ref_request_S=np.stack([r.s for r in ref_requests]), ref_request_Z=np.stack([r.z for r in ref_requests]))
    watch: ServingWatch = serving["watch"]
    plot_path = out / "scores.png"
    plot(plot_path, training["log"], serving)
    report: Dict[str, Any] = {
        "training": {"false_alarm_rate": training["watch"].false_alarm_rate, "runs": training["runs"]},
        "serving": {"buckets": [str(n) for n in watch.monitors], "batch_sizes": list(cfg.batch_sizes),
                    "lengths": list(cfg.lengths), "micro_batch": cfg.micro_batch,
                    "requests_per_kind": cfg.requests, "requests": len(live_requests),
                    "micro_batches": len(serving["live"]), "reference_batches": cfg.reference_batches,
                    "reference_requests": len(ref_requests),
                    "tau_by_bucket": {str(n): threshold(m) for n, m in watch.monitors.items()},
                    "flag_rates": flag_rates(serve_flags),
                    "flag_rates_by_batch_size": {k: flag_rates(v) for k, v in sorted(by_batch.items())},
                    "one_in_a_batch": serving["one_in_a_batch"],
                    "reference_options": serving["comparison"]},
        "alerts": {"sent": sent, "webhook_received": len(receiver.bodies), "email_notices": mail.notices,
                   "errors": mail.errors,
                   "all_arrived": len(receiver.bodies) == sent == mail.notices and not mail.errors},
        "persistence": round_trip(out, training["watch"], model, watch, serving["live"]),
        "time_ms": {name: clock.ms_per_call(name) for name in (
            "watch.step", "extract_inference_from_output",
            "score serving", "dispatch")},
        "plot": str(plot_path), "report_json": str(out / "report.json"),
    }
    report["seconds"] = time.perf_counter() - started
    (out / "report.json").write_text(json.dumps(report, indent=2))
    return report


def main(argv: Optional[Iterable[str]] = None) -> Dict[str, Any]:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a few steps and requests (for tests), not the full run")
    parser.add_argument("--out", type=Path, default=Path("demo-output"), help="where the JSON files and the plot go")
    args = parser.parse_args(None if argv is None else list(argv))
    torch.set_num_threads(1)  # small tensors: one thread is as fast, and stays fast on a busy machine
    report = asyncio.run(run(Config.quick() if args.quick else Config(), args.out))
    print(format_report(report))
    return report


if __name__ == "__main__":
    main()
