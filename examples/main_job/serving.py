"""Serving, judged request by request: the host's forward pass, and ``ServingWatch`` reading that same pass."""

from __future__ import annotations

import asyncio
from contextlib import nullcontext
from dataclasses import dataclass, field
from typing import Any, Dict, List, Sequence, Tuple

import numpy as np
import torch
import torch.nn.functional as F

from velmar.core.extractors.llm import LLMExtractor
from velmar.watch import ServingWatch
from velmar_server.notifier import Notifier

from .bookkeeping import Clock, progress
from .config import Config
from .faults import ATTENTION_10X, MLP_1X, LayerNoise, corrupt_layer
from .traffic import KINDS, Request, ServedBatch, Traffic, server_batches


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
        self.watch.learn(batch, output)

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


async def serve(
    cfg: Config, model: torch.nn.Module, sources: Dict[str, torch.Tensor], notifier: Notifier, clock: Clock
) -> Dict[str, Any]:
    """Fit a serving watch on normal traffic, then judge every kind of live traffic, and forward passes
    with one source-code sequence among prose ones."""
    traffic = Traffic(cfg, sources)
    extractor = LLMExtractor(model)
    extractor.prepare(traffic.batch("prose", (2, min(cfg.lengths))))  # chooses the hooked layers once
    watch = ServingWatch(
        extractor,
        false_alarm_rate=cfg.false_alarm_rate,
        notifier=notifier,
        monitor_id="serving",
        monitor_options={"epochs": cfg.monitor_epochs},
    )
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
    bar = progress(len(KINDS) * cfg.requests, "serving: live", "req")
    for kind, source in KINDS:
        requests = [
            Request(kind, b, traffic.batch(source, b), ident="%s #%d" % (kind, i))
            for i, b in enumerate(traffic.shapes(cfg.requests, cfg.lengths))
        ]
        with corrupt_layer(model, ATTENTION_10X, traffic.gen) if kind == ATTENTION_10X.kind else nullcontext():
            for group in server_batches(requests, cfg.server_batch):
                live.append(server.judge(kind, group))
                bar.update(len(group))
                await asyncio.sleep(0)  # a turn of the loop between batches, as a server gives its other requests
    bar.close()

    # One source-code sequence among prose ones in one forward pass, every sequence a request of its own.
    odd: List[bool] = []
    neighbours: List[bool] = []
    for i in range(cfg.dilution_batches):
        length = int(traffic.rng.choice(cfg.lengths))
        at = int(traffic.rng.integers(0, cfg.server_batch))
        group = [
            Request(
                "source code" if j == at else "normal",
                (1, length),
                traffic.batch("code" if j == at else "prose", (1, length)),
                ident="mixed #%d.%d" % (i, j),
            )
            for j in range(cfg.server_batch)
        ]
        server.judge("one code sequence among prose", group)
        for j, r in enumerate(group):
            assert r.verdict is not None
            (odd if j == at else neighbours).append(r.verdict.flagged)
        await asyncio.sleep(0)

    # Streams: the model goes wrong between two requests and stays wrong; how many requests until the drift alert.
    streams: List[Stream] = []
    bar = progress(2 * (cfg.stream_before + cfg.stream_after + cfg.stream_restored), "serving: streams", "req")
    for noise in (MLP_1X, ATTENTION_10X):
        streams.append(await stream(cfg, server, traffic, noise, bar))
    bar.close()
    await watch.aflush()
    return {
        "watch": watch,
        "fit": fit_report,
        "reference_requests": len(reference),
        "live": live,
        "streams": streams,
        "one_in_a_batch": {
            "odd sequence flagged": float(np.mean(odd)),
            "neighbours flagged": float(np.mean(neighbours)),
        },
    }


@dataclass
class Stream:
    """Normal text served before a layer of the model is corrupted, while it is, and after it is restored."""

    noise: LayerNoise
    stretches: Dict[str, List[Request]] = field(default_factory=dict)  # "before", "after", "restored"


async def stream(cfg: Config, server: Server, traffic: Traffic, noise: LayerNoise, bar: Any) -> Stream:
    """Serve a stream whose model goes wrong between two requests (``noise``) and is mended later."""
    watch = server.watch
    assert watch.drift is not None
    watch.drift.reset()  # the odd traffic before has had its drift alerts: the stream starts from normal
    served = Stream(noise)
    for stretch, count in (
        ("before", cfg.stream_before),
        ("after", cfg.stream_after),
        ("restored", cfg.stream_restored),
    ):
        requests = [
            Request(noise.kind, b, traffic.batch("prose", b), ident="%s stream, %s #%d" % (noise.kind, stretch, i))
            for i, b in enumerate(traffic.shapes(count, cfg.lengths))
        ]
        with corrupt_layer(model=server.model, noise=noise, gen=traffic.gen) if stretch == "after" else nullcontext():
            for group in server_batches(requests, cfg.server_batch):
                server.judge("%s stream, %s" % (noise.kind, stretch), group)
                bar.update(len(group))
                await asyncio.sleep(0)
        served.stretches[stretch] = requests
    return served
