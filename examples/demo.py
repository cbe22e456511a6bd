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
  them: whole requests right-padded to the longest of a forward pass, with an
  attention mask; a ``ServingWatch`` reads that same pass (one row per
  sequence, ``extract_sequences``), is fitted on normal traffic and judges
  every request on its own: normal text, random bytes, Python source code, and
  normal text through a model with one corrupted layer;
* hands every flagged step or request to ``Notifier`` (a webhook on a local
  HTTP receiver and an e-mail channel), saves the training watch and the
  serving watch as JSON, loads them back, checks they judge identically, draws the scores over time and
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
from dataclasses import asdict, dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np
import torch
import torch.nn.functional as F

from velmar.core.extractors.llm import LLMExtractor
from velmar.core.pairwatch import BlockwiseAssociationMonitor
from velmar.watch import TrainingWatch, Verdict
from velmar.watch.serving import ServingWatch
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
    lengths: Tuple[int, ...] = (32, 48, 64, 96, 128, 192, 256)  # served
    reference_lengths: Tuple[int, ...] = (32, 64, 128, 256)     # in the serving reference (48, 96, 192 unseen)
    server_batch: int = 16       # sequences per forward pass at serving (whole requests, right-padded)
    reference_sequences: int = 4000  # normal sequences the serving watch is fitted on (part held out)
    false_alarm_rate: float = 0.01   # per request, stated to the serving watch
    dilution_batches: int = 100  # forward passes with one source-code sequence among prose ones
    requests: int = 240          # per kind of live traffic
    model_width: int = 64
    model_layers: int = 3
    monitor_epochs: int = 120
    seed: int = 0

    @staticmethod
    def quick() -> "Config":
        return Config(warmup_min_steps=20, warmup_max_steps=30, settle_window=10, reference_steps=40, healthy_steps=12,
                      trainer_steps=100, trainer_healthy_before=4, fault_steps=4,
                      batch_sizes=(1, 4), lengths=(32, 48, 64), reference_lengths=(32, 64),
                      server_batch=8, reference_sequences=400, dilution_batches=3, requests=12,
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
            watch.rollback()
        if plan.next_step(watch.phase == "watching")[1]:
            checkpoint = (copy.deepcopy(model.state_dict()), copy.deepcopy(optimizer.state_dict()))
            watch.checkpoint()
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
                watch.rollback()
            if plan.next_step(watch.phase == "watching")[1]:
                self.checkpoint = (copy.deepcopy(model.state_dict()), copy.deepcopy(optimizer.state_dict()))
                watch.checkpoint()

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
    """A client's request: a batch of sequences of one length, judged on its own."""
    kind: str
    bucket: Bucket  # (batch size, length) as the client sent it
    x: torch.Tensor
    ident: str = ""
    padded: bool = False  # shorter than the server batch it rode in, so right-padded
    verdict: Optional[Verdict] = None


@dataclass
class ServedBatch:
    """One forward pass of the server: whole requests right-padded to the longest, with their rows."""
    kind: str
    requests: List[Request]
    S: np.ndarray
    Z: np.ndarray


class Traffic:
    """Requests of a mix of shapes, cut from a byte stream or drawn at random."""

    def __init__(self, cfg: Config, sources: Dict[str, torch.Tensor]) -> None:
        self.cfg = cfg
        self.sources = sources
        self.rng = np.random.default_rng(cfg.seed + 1)
        self.gen = torch.Generator().manual_seed(cfg.seed + 1)

    def shapes(self, n: int, lengths: Sequence[int]) -> List[Bucket]:
        return [(int(self.rng.choice(self.cfg.batch_sizes)), int(self.rng.choice(lengths))) for _ in range(n)]

    def batch(self, source: str, bucket: Bucket) -> torch.Tensor:
        b, length = bucket
        if source == "random bytes":
            return torch.randint(0, VOCAB, (b, length), generator=self.gen)
        text = self.sources[source]
        starts = self.rng.integers(0, len(text) - length, b)
        return torch.stack([text[int(i):int(i) + length] for i in starts])


def server_batches(requests: Sequence[Request], size: int) -> List[List[Request]]:
    """Requests in arrival order, as many whole ones per forward pass as fit in ``size`` sequences."""
    groups: List[List[Request]] = [[]]
    for r in requests:
        if groups[-1] and sum(q.bucket[0] for q in groups[-1]) + r.bucket[0] > size:
            groups.append([])
        groups[-1].append(r)
    return [g for g in groups if g]


class Server:
    """The host's serving path: one forward pass per batch of requests (right-padded, with an attention
    mask, as a tokenizer pads), and the serving watch reading that same pass."""

    def __init__(self, model: torch.nn.Module, watch: ServingWatch, clock: Clock) -> None:
        self.model = model.eval()
        self.watch = watch
        self.clock = clock

    def forward(self, group: Sequence[Request]) -> Tuple[Dict[str, torch.Tensor], Any]:
        longest = max(r.bucket[1] for r in group)
        ids, mask = [], []
        for r in group:
            pad = longest - r.bucket[1]
            r.padded = pad > 0
            ids.append(F.pad(r.x, (0, pad)))
            mask.append(F.pad(torch.ones_like(r.x), (0, pad)))
        batch = {"input_ids": torch.cat(ids), "attention_mask": torch.cat(mask)}
        with self.clock("forward pass"), torch.no_grad():
            output = self.model(**batch)
        return batch, output

    def reference(self, group: Sequence[Request]) -> None:
        batch, output = self.forward(group)
        self.watch.observe(batch, output)

    def judge(self, kind: str, group: Sequence[Request]) -> ServedBatch:
        batch, output = self.forward(group)
        with self.clock("extract_sequences"):
            S, Z = self.watch.rows(batch, output)
        with self.clock("judge"):
            verdicts = self.watch.judge_rows(S, Z, [r.bucket[0] for r in group], [r.ident for r in group])
        for r, v in zip(group, verdicts):
            r.verdict = v
            v.details.update(traffic=kind, batch_size=r.bucket[0], padded=r.padded)
        return ServedBatch(kind, list(group), S, Z)


def flag_rates(flags: Dict[str, List[bool]]) -> Dict[str, float]:
    return {kind: float(np.mean(f)) if f else float("nan") for kind, f in flags.items()}


def corrupt_layer(model: torch.nn.Module, gen: torch.Generator) -> Tuple[torch.Tensor, torch.Tensor]:
    """Noise ten times the weights' spread over the first block's attention; returns (weight, original copy)."""
    weight = model.transformer.h[0].attn.c_attn.weight  # type: ignore[union-attr, index]
    original = weight.detach().clone()
    with torch.no_grad():
        weight.add_(torch.randn(weight.shape, generator=gen) * 10.0 * original.std())
    return weight, original


KINDS = [("normal", "prose"), ("random bytes", "random bytes"), ("source code", "code"), ("corrupted layer", "prose")]


async def serve(cfg: Config, model: torch.nn.Module, sources: Dict[str, torch.Tensor], notifier: Notifier,
                clock: Clock) -> Dict[str, Any]:
    traffic = Traffic(cfg, sources)
    extractor = LLMExtractor(model)
    extractor.prepare(traffic.batch("prose", (2, min(cfg.lengths))))  # chooses the hooked layers once
    watch = ServingWatch(extractor, false_alarm_rate=cfg.false_alarm_rate, notifier=notifier,
                         monitor_id="serving", monitor_options={"epochs": cfg.monitor_epochs})
    server = Server(model, watch, clock)

    # Reference: normal traffic of the reference lengths, served as usual, every sequence a row.
    reference: List[Request] = []
    while sum(r.bucket[0] for r in reference) < cfg.reference_sequences:
        bucket = traffic.shapes(1, cfg.reference_lengths)[0]
        reference.append(Request("reference", bucket, traffic.batch("prose", bucket)))
    groups = server_batches(reference, cfg.server_batch)
    bar = progress(len(groups), "serving: reference", "batch")
    for group in groups:
        server.reference(group)
        bar.update(1)
    bar.close()
    with clock("fit serving"):
        fit_report = watch.fit()

    # Live traffic: every request judged on its own, whatever it was batched with.
    live: List[ServedBatch] = []
    corrupted: Optional[Tuple[torch.Tensor, torch.Tensor]] = None
    bar = progress(len(KINDS) * cfg.requests, "serving: live", "req")
    for kind, source in KINDS:
        if kind == "corrupted layer":
            corrupted = corrupt_layer(model, traffic.gen)
        requests = [Request(kind, b, traffic.batch(source, b), ident="%s #%d" % (kind, i))
                    for i, b in enumerate(traffic.shapes(cfg.requests, cfg.lengths))]
        for group in server_batches(requests, cfg.server_batch):
            live.append(server.judge(kind, group))
            bar.update(len(group))
            await asyncio.sleep(0)  # lets the alert deliveries run
    bar.close()
    if corrupted is not None:
        with torch.no_grad():
            corrupted[0].copy_(corrupted[1])

    # One source-code sequence among prose ones in one forward pass, every sequence a request of its own.
    odd: List[bool] = []
    neighbours: List[bool] = []
    for i in range(cfg.dilution_batches):
        length = int(traffic.rng.choice(cfg.lengths))
        at = int(traffic.rng.integers(0, cfg.server_batch))
        group = [Request("source code" if j == at else "normal", (1, length),
                         traffic.batch("code" if j == at else "prose", (1, length)), ident="mixed #%d.%d" % (i, j))
                 for j in range(cfg.server_batch)]
        server.judge("one code sequence among prose", group)
        for j, r in enumerate(group):
            assert r.verdict is not None
            (odd if j == at else neighbours).append(r.verdict.flagged)
        await asyncio.sleep(0)
    await watch.aflush()
    return {"watch": watch, "fit": fit_report, "reference_requests": len(reference), "live": live,
            "one_in_a_batch": {"odd sequence flagged": float(np.mean(odd)),
                               "neighbours flagged": float(np.mean(neighbours))}}


def serving_rates(cfg: Config, live: Sequence[ServedBatch]) -> Dict[str, Any]:
    """Per-request flag rates per kind, and per kind by batch size, by length and by padding."""
    flags: Dict[str, List[bool]] = defaultdict(list)
    by: Dict[str, Dict[str, Dict[str, List[bool]]]] = {
        "batch size": defaultdict(lambda: defaultdict(list)), "length": defaultdict(lambda: defaultdict(list)),
        "padding": defaultdict(lambda: defaultdict(list))}
    for served in live:
        for r in served.requests:
            assert r.verdict is not None
            f = r.verdict.flagged
            flags[served.kind].append(f)
            by["batch size"][str(r.bucket[0])][served.kind].append(f)
            unseen = "" if r.bucket[1] in cfg.reference_lengths else " (unseen)"
            by["length"]["%d%s" % (r.bucket[1], unseen)][served.kind].append(f)
            by["padding"]["right-padded" if r.padded else "not padded"][served.kind].append(f)
    return {"flag_rates": flag_rates(flags),
            "by": {name: {k: flag_rates(v) for k, v in sorted(groups.items(), key=lambda kv: int(kv[0].split()[0])
                                                                  if kv[0][0].isdigit() else kv[0])}
                   for name, groups in by.items()}}


# ------------------------------------------------------------ results -------

def round_trip(out: Path, training: TrainingWatch, model: torch.nn.Module, watch: ServingWatch,
               live: Sequence[ServedBatch]) -> Dict[str, Any]:
    """Save the training and the serving watch as JSON, load them back, compare every judgement."""
    train_path = out / "training_watch.json"
    serve_path = out / "serving_watch.json"
    training.save(train_path)
    watch.save(serve_path)
    training_back = TrainingWatch.load(train_path, model=model)
    watch_back = ServingWatch.load(serve_path, extractor=watch.extractor)  # no notifier: judged again, not re-sent
    rows = training.recent_rows()
    assert training.monitor is not None and training_back.monitor is not None
    same_training = (training_back.threshold == training.threshold
                     and np.array_equal(training.monitor.score_batch(*rows), training_back.monitor.score_batch(*rows)))
    same_serving = True
    for served in live:
        sizes = [r.bucket[0] for r in served.requests]
        again = watch_back.judge_rows(served.S, served.Z, sizes)
        same_serving &= all(r.verdict is not None and (r.verdict.flagged, r.verdict.score, r.verdict.threshold)
                            == (v.flagged, v.score, v.threshold) for r, v in zip(served.requests, again))
    return {"training_watch": str(train_path), "serving_watch": str(serve_path),
            "training_scores_identical": bool(same_training), "serving_verdicts_identical": bool(same_serving)}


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

    judged = [(served.kind, r.verdict) for served in serving["live"] for r in served.requests]
    ratio = np.array([v.score / v.threshold for _, v in judged if v is not None])
    kinds = np.array([k for k, v in judged if v is not None])
    idx = np.arange(len(ratio))
    for kind in dict.fromkeys(kinds.tolist()):
        m = kinds == kind
        bottom.scatter(idx[m], ratio[m], s=6, color=colours[kind], label=kind)
    bottom.axhline(1.0, color="black", linestyle="--", label="threshold for the request's size")
    bottom.set_yscale("log")
    bottom.set_title("Serving: worst sequence's score / threshold of every request (mixed batch sizes and lengths)")
    bottom.set_xlabel("request")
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
    f = s["fit"]
    lines += ["", "Serving (%d requests per kind, batch sizes %s x lengths %s, right-padded into forward passes of up "
              "to %d sequences;" % (s["requests_per_kind"], s["batch_sizes"], s["lengths"], s["server_batch"]),
              "         every request judged on its own by its worst sequence; watch fitted on %d normal sequences "
              "of lengths %s," % (f["fitted_rows"], s["reference_lengths"]),
              "         threshold on %d held-out ones for a stated rate of %.0f%% per request (held-out rows flagged: "
              "%.1f%%))" % (f["held_out_rows"], 100 * f["false_alarm_rate"], 100 * f["held_out_flag_rate"])]
    for kind, rate in s["flag_rates"].items():
        lines.append("  %-22s flagged %5.1f%%" % (kind, 100 * rate))
    for name, groups in s["by"].items():
        lines.append("  by %s:" % name)
        for key, rates in groups.items():
            lines.append("    %-20s %s" % (key, "  ".join("%s %.0f%%" % (k, 100 * v) for k, v in rates.items())))
    lines.append("  one source-code sequence among %d prose ones in a forward pass, each its own request: %s" % (
        s["server_batch"] - 1, "  ".join("%s %.0f%%" % (k, 100 * v) for k, v in s["one_in_a_batch"].items())))
    lines += ["", "Alerts: %d sent, %d received by the webhook on 127.0.0.1, %d e-mail notices logged, %d errors" % (
        a["sent"], a["webhook_received"], a["email_notices"], len(a["errors"])),
        "  all arrived: %s" % a["all_arrived"],
        "", "Saved: %s, %s" % (report["persistence"]["training_watch"], report["persistence"]["serving_watch"]),
        "  identical after loading: training scores %s, serving verdicts %s" % (
            report["persistence"]["training_scores_identical"], report["persistence"]["serving_verdicts_identical"]),
        "", "Time in our modules:",
        "  per training step: TrainingWatch.step %.3f ms (extraction, scoring and its share of the refits)" % (
            timing["watch.step"]),
        "  per served forward pass: extract_sequences %.3f ms + judge %.3f ms, beside the forward pass %.3f ms" % (
            timing["extract_sequences"], timing["judge"], timing["forward pass"]),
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
    clock = Clock()
    try:
        model = build_model(cfg)
        # Training runs as plain synchronous code, as a training script does: the watches send their
        # alerts through the notifier without an event loop of the host's.
        training = await asyncio.to_thread(train_all, cfg, model, prose[:cut], notifier, clock, out)
        serving = await serve(cfg, model, {"prose": prose[cut:], "code": code}, notifier, clock)
        # the serving watch hands its alerts to the same notifier
        sent = training["alerts_sent"] + serving["watch"].alerts.sent
        await wait_for(sent, receiver, mail)
    finally:
        receiver.close()
        notifier_log.removeHandler(mail)
        notifier_log.setLevel(saved_log[0])
        notifier_log.propagate = saved_log[1]

    watch: ServingWatch = serving["watch"]
    plot_path = out / "scores.png"
    plot(plot_path, training["log"], serving)
    report: Dict[str, Any] = {
        "training": {"false_alarm_rate": training["watch"].false_alarm_rate, "runs": training["runs"]},
        "serving": {"batch_sizes": list(cfg.batch_sizes), "lengths": list(cfg.lengths),
                    "reference_lengths": list(cfg.reference_lengths), "server_batch": cfg.server_batch,
                    "requests_per_kind": cfg.requests,
                    "requests": sum(len(served.requests) for served in serving["live"]),
                    "forward_passes": len(serving["live"]), "reference_requests": serving["reference_requests"],
                    "fit": asdict(serving["fit"]), "threshold": watch.threshold,
                    "threshold_by_request_size": {str(k): watch.threshold_for(k) for k in cfg.batch_sizes},
                    **serving_rates(cfg, serving["live"]),
                    "one_in_a_batch": serving["one_in_a_batch"]},
        "alerts": {"sent": sent, "webhook_received": len(receiver.bodies), "email_notices": mail.notices,
                   "errors": mail.errors,
                   "all_arrived": len(receiver.bodies) == sent == mail.notices and not mail.errors},
        "persistence": round_trip(out, training["watch"], model, watch, serving["live"]),
        "time_ms": {name: clock.ms_per_call(name) for name in (
            "watch.step", "forward pass", "extract_sequences", "judge", "fit serving")},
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
