"""Beyond one machine: one TrainingWatch across the ranks of a data-parallel (DDP) and a fully sharded
(FSDP2) run of the main job's model, 2 and 4 gloo processes on 127.0.0.1, with a fault in one rank's data.

Every rank builds the watch on its wrapped model and calls ``step`` after each optimizer step; rank 0
fits, judges and alerts, and every rank gets the same verdict. Each run: warm-up, reference, healthy
steps, then two faults on the last rank's batches alone (random bytes; labels half random), each from a
checkpoint and rolled back after it. Writes ``distributed.json`` (``--out``, default ``demo-output/``).

Usage: ``python -m examples.distributed [--out DIR] [--quick]``
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import queue
import time
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch
import torch.distributed as dist
import torch.multiprocessing as mp
import torch.nn.functional as F

from velmar.core._model_utils import local_tensor, unwrap_model
from velmar.watch import TrainingWatch
from velmar_server.notifier import Notifier

from .main_job.config import VOCAB, Config
from .main_job.corpus import as_ids, stdlib_prose
from .main_job.model import build_model

RUNS: Tuple[Tuple[int, str], ...] = ((2, "ddp"), (2, "fsdp2"), (4, "ddp"), (4, "fsdp2"))
FAULTS = ("random bytes", "labels 50% random")
RATE = 0.01  # the false-alarm rate stated to the watch


def plan(quick: bool) -> Dict[str, Any]:
    """Steps and sizes of a run; ``quick`` for the tests (it reaches every stage, with looser rates)."""
    if quick:
        return dict(
            width=32, layers=2, batch=4, context=32, healthy=12, fault=4,
            watch=dict(warmup_min_steps=10, warmup_max_steps=20, settle_window=5, reference_steps=40,
                       monitor_options={"epochs": 10}),
        )  # fmt: skip
    return dict(
        width=64, layers=3, batch=8, context=64, healthy=200, fault=30,
        watch=dict(warmup_min_steps=150, warmup_max_steps=400, settle_window=50, monitor_options={"epochs": 60}),
    )  # fmt: skip


def join_group(rank: int, world: int, ports: "queue.Queue[int]") -> None:
    """Rank 0 hosts the store on a port the system picks as it binds, and tells the others; a hang fails
    after a minute rather than the default half hour."""
    timeout = datetime.timedelta(seconds=60)
    if rank == 0:
        store = dist.TCPStore("127.0.0.1", 0, world, is_master=True, wait_for_workers=False, timeout=timeout)
        for _ in range(world - 1):
            ports.put(store.port)
    else:
        store = dist.TCPStore("127.0.0.1", ports.get(timeout=120), world, is_master=False, timeout=timeout)
    dist.init_process_group("gloo", store=store, rank=rank, world_size=world, timeout=timeout)


def wrap(model: torch.nn.Module, wrapper: str, world: int) -> torch.nn.Module:
    if wrapper == "ddp":
        return torch.nn.parallel.DistributedDataParallel(model)
    from torch.distributed.device_mesh import init_device_mesh
    from torch.distributed.fsdp import fully_shard

    mesh = init_device_mesh("cpu", (world,))
    for block in model.transformer.h:  # type: ignore[union-attr]
        fully_shard(block, mesh=mesh)
    fully_shard(model, mesh=mesh)
    return model


def batch(text: torch.Tensor, size: int, context: int, fault: Optional[str], gen: torch.Generator) -> Any:
    if fault == "random bytes":
        window = torch.randint(0, VOCAB, (size, context + 1), generator=gen)
    else:
        starts = torch.randint(0, len(text) - context - 1, (size,), generator=gen)
        window = torch.stack([text[int(i) : int(i) + context + 1] for i in starts])
    x, y = window[:, :-1], window[:, 1:].clone()
    if fault == "labels 50% random":
        spoiled = torch.rand(y.shape, generator=gen) < 0.5
        y[spoiled] = torch.randint(0, VOCAB, (int(spoiled.sum()),), generator=gen)
    return x, y


def snapshot(model: torch.nn.Module, optimizer: torch.optim.Optimizer) -> List[torch.Tensor]:
    """This rank's part of the weights and of the optimizer's state, to roll back to."""
    out = []
    for p in model.parameters():
        out.append(local_tensor(p).detach().clone())
        out += [local_tensor(v).clone() for v in optimizer.state[p].values() if torch.is_tensor(v)]
    return out


def restore(model: torch.nn.Module, optimizer: torch.optim.Optimizer, saved: List[torch.Tensor]) -> None:
    parts = iter(saved)
    with torch.no_grad():
        for p in model.parameters():
            local_tensor(p).copy_(next(parts))
            for v in optimizer.state[p].values():
                if torch.is_tensor(v):
                    local_tensor(v).copy_(next(parts))


def full_norms(model: torch.nn.Module, names: Sequence[str]) -> List[float]:
    """Each tracked child's norm from its unsharded weights (a collective for a sharded model)."""
    children = dict(unwrap_model(model).named_children())
    out = []
    for name in names:
        total = 0.0
        for p in children[name].parameters():
            full = p.full_tensor() if hasattr(p, "full_tensor") else p
            total += float(full.detach().double().pow(2).sum())
        out.append(total**0.5)
    return out


def bare_collectives_ms(exchange: Any, repeats: int = 50) -> float:
    """The two collectives of a step alone, all ranks lined up by a barrier first: what they cost
    without the wait for the slowest rank that a step's timing includes."""
    width = 12 + 2 * 16 + exchange.world * 6
    times = []
    for _ in range(repeats):
        dist.barrier()
        start = time.perf_counter()
        dist.all_reduce(torch.zeros(width, dtype=torch.float64))
        dist.broadcast(torch.zeros(16384, dtype=torch.uint8), src=0)
        times.append(time.perf_counter() - start)
    return 1000.0 * float(np.median(times))


def worker(rank: int, world: int, wrapper: str, quick: bool, ports: Any, results: Any) -> None:
    join_group(rank, world, ports)
    torch.set_num_threads(1)
    p = plan(quick)
    cfg = Config(model_width=p["width"], model_layers=p["layers"])
    model = build_model(cfg)  # the same seed, the same weights on every rank
    plain_columns = TrainingWatch(build_model(cfg), process_group=None, max_blocks=16).column_names()
    trained = wrap(model, wrapper, world)
    optimizer = torch.optim.AdamW(trained.parameters(), lr=cfg.lr)
    # Without the drift test every alert is a step's: alerts and flagged steps can be counted one for one.
    watch = TrainingWatch(
        trained, false_alarm_rate=RATE, notifier=Notifier(), drift_false_alarms_per=None, **p["watch"]
    )
    text = as_ids(stdlib_prose())
    gen = torch.Generator().manual_seed(1000 + rank)  # each rank its own batches
    faulty_rank = world - 1
    log: List[Tuple[str, Optional[str], float]] = []  # phase, the verdict as JSON, seconds of the step
    phase, healthy, fault_index, in_fault, saved = "normal", 0, -1, 0, None
    while fault_index < len(FAULTS):
        if phase == "normal" and watch.phase == "watching" and healthy >= p["healthy"]:
            fault_index += 1
            if fault_index == len(FAULTS):
                break
            phase, in_fault = FAULTS[fault_index], 0
            saved = snapshot(trained, optimizer)
            watch.checkpoint()
        fault = phase if phase != "normal" and rank == faulty_rank else None
        x, y = batch(text, p["batch"], p["context"], fault, gen)
        start = time.perf_counter()
        logits = trained(x).logits
        loss = F.cross_entropy(logits.reshape(-1, VOCAB), y.reshape(-1))
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        verdict = watch.step(logits, loss, lr=cfg.lr)
        seconds = time.perf_counter() - start
        log.append((phase, None if verdict is None else json.dumps(verdict.as_result(), sort_keys=True), seconds))
        if verdict is not None and phase == "normal":
            healthy += 1
        if phase != "normal":
            in_fault += 1
            if in_fault == p["fault"]:
                assert saved is not None
                restore(trained, optimizer, saved)
                watch.rollback()
                phase = "normal"
                healthy = p["healthy"]  # straight on to the next fault
    exchange = watch.distributed
    assert exchange is not None
    bare_ms = bare_collectives_ms(exchange)
    norms = full_norms(trained, watch.extractor._tracked_names)  # type: ignore[union-attr]
    history = watch.extractor._prev_norms  # type: ignore[union-attr]
    # Rank 0 reads a replicated model's norms alone; every rank keeps a sharded one's.
    watch_norms = [history[n] for n in watch.extractor._tracked_names] if history else [np.nan] * len(norms)  # type: ignore
    results[rank] = {
        "log": log,
        "columns_match": watch.column_names() == plain_columns,
        "norms_relative_error": float(np.max(np.abs(np.subtract(watch_norms, norms)) / np.maximum(norms, 1e-12))),
        "alerts_sent": watch.alerts.sent,
        "collective_ms_per_step": 1000.0 * exchange.collective_seconds / max(exchange.steps, 1),
        "collectives_per_step": exchange.collectives / max(exchange.steps, 1),
        "collective_ms_after_barrier": bare_ms,
        "warmup": watch.warmup_reason,
        "reference_steps": watch.reference_steps,
    }
    watch.close()
    dist.destroy_process_group()


def summarise(world: int, wrapper: str, per_rank: Dict[int, Dict[str, Any]]) -> Dict[str, Any]:
    logs = [per_rank[r]["log"] for r in range(world)]
    identical = all([v for _, v, _ in log] == [v for _, v, _ in logs[0]] for log in logs)
    judged = [(phase, json.loads(v)) for phase, v, _ in logs[0] if v is not None]
    healthy = [v["flagged"] for phase, v in judged if phase == "normal"]
    faulty = [v for phase, v in judged if phase != "normal"]
    flagged = sum(v["flagged"] for _, v in judged)
    origin = [v.get("distributed", {}).get("stood_out") for v in faulty if v["flagged"]]
    first = per_rank[0]
    return {
        "world": world,
        "wrapper": wrapper,
        "verdicts_identical_across_ranks": identical,
        "judged_steps": len(judged),
        "healthy_steps": len(healthy),
        "healthy_flag_rate": float(np.mean(healthy)) if healthy else None,
        "fault_steps": len(faulty),
        "fault_flag_rate": float(np.mean([v["flagged"] for v in faulty])) if faulty else None,
        "fault_flag_rate_by_fault": {
            f: float(np.mean([v["flagged"] for phase, v in judged if phase == f]))
            for f in FAULTS
            if any(phase == f for phase, _ in judged)
        },
        "faulty_rank_named": float(np.mean([o == world - 1 for o in origin])) if origin else None,
        "alerts_sent": first["alerts_sent"],
        "alerts_on_other_ranks": sum(per_rank[r]["alerts_sent"] for r in range(1, world)),
        "flagged_steps": int(flagged),
        "collective_ms_per_step": round(first["collective_ms_per_step"], 3),
        "collectives_per_step": round(first["collectives_per_step"], 3),
        "collective_ms_after_barrier": round(first["collective_ms_after_barrier"], 3),
        "step_ms": round(1000.0 * float(np.median([s for _, _, s in logs[0]])), 3),
        "columns_match_plain_model": all(per_rank[r]["columns_match"] for r in range(world)),
        "norms_relative_error": float(np.nanmax([per_rank[r]["norms_relative_error"] for r in range(world)])),
        "warmup": first["warmup"],
        "reference_steps": first["reference_steps"],
        "false_alarm_rate": RATE,
    }


def run(world: int, wrapper: str, quick: bool = False) -> Dict[str, Any]:
    os.environ.setdefault("GLOO_SOCKET_IFNAME", "lo")
    with mp.Manager() as manager:
        results = manager.dict()
        mp.spawn(worker, args=(world, wrapper, quick, manager.Queue(), results), nprocs=world, join=True)
        return summarise(world, wrapper, dict(results))


def main(argv: Optional[Sequence[str]] = None) -> Dict[str, Any]:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--out", default="demo-output", help="directory for distributed.json")
    parser.add_argument("--quick", action="store_true", help="a short run that reaches every stage")
    parser.add_argument("--runs", default=",".join(f"{w}:{k}" for w, k in RUNS), help="world:wrapper,...")
    args = parser.parse_args(argv)
    runs = []
    for item in args.runs.split(","):
        world, wrapper = item.split(":")
        started = time.perf_counter()
        summary = run(int(world), wrapper, args.quick)
        summary["seconds"] = round(time.perf_counter() - started, 1)
        print(json.dumps(summary))
        runs.append(summary)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    report = {"runs": runs}
    (out / "distributed.json").write_text(json.dumps(report, indent=2) + "\n")
    return report


if __name__ == "__main__":
    main()
