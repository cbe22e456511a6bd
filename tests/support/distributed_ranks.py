"""Checks that need a process group, run on N gloo ranks on 127.0.0.1.

``python distributed_ranks.py CHECK WORLD OUT``: each rank writes what it saw to OUT/rank-R.json. The
suite runs this in a subprocess with a timeout, and the group's own timeout is short, so a hang fails.
"""

from __future__ import annotations

import datetime
import json
import math
import sys
import tempfile
from pathlib import Path
from typing import Any, Dict

import torch
import torch.distributed as dist
import torch.multiprocessing as mp
import torch.nn as nn
import torch.nn.functional as F

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from models import TinyLM  # noqa: E402

from examples.distributed import join_group  # noqa: E402
from velmar.core._model_utils import local_tensor  # noqa: E402

VOCAB = 50
TIMEOUT = datetime.timedelta(seconds=30)


def sharded_tiny(world: int) -> nn.Module:
    from torch.distributed.device_mesh import init_device_mesh
    from torch.distributed.fsdp import fully_shard

    torch.manual_seed(0)
    model = TinyLM(vocab=VOCAB, dim=16, layers=3)
    mesh = init_device_mesh("cpu", (world,))
    for layer in model.layers:
        fully_shard(layer, mesh=mesh)
    fully_shard(model, mesh=mesh)
    return model


def local_norms(model: nn.Module, names: Any) -> Dict[str, float]:
    children = dict(model.named_children())
    out = {}
    for n in names:
        total = sum(float(local_tensor(p).double().pow(2).sum()) for p in children[n].parameters())
        out[n] = math.sqrt(total)
    return out


def check_wrappers(rank: int, world: int) -> Dict[str, Any]:
    """What a wrapped model is read as, and what one rank may do alone."""
    from velmar.core.extractors.llm import LLMExtractor
    from velmar.watch import TrainingWatch

    torch.manual_seed(0)
    plain = TinyLM(vocab=VOCAB, dim=16, layers=3)
    out: Dict[str, Any] = {"plain": LLMExtractor(plain)._tracked_names}
    out["ddp"] = LLMExtractor(nn.parallel.DistributedDataParallel(TinyLM(vocab=VOCAB, dim=16, layers=3)))._tracked_names
    out["compiled"] = LLMExtractor(torch.compile(TinyLM(vocab=VOCAB, dim=16, layers=3)))._tracked_names
    plain_columns = TrainingWatch(plain, process_group=None).column_names()
    model = sharded_tiny(world)
    out["fsdp2"] = LLMExtractor(model)._tracked_names
    # Built before the first forward pass, which leaves the root's parameters gathered until backward.
    watch = TrainingWatch(model, warmup_min_steps=0, warmup_max_steps=5, settle_window=1, reference_steps=20)
    out["fsdp2_columns_match"] = watch.column_names() == plain_columns
    ids = torch.randint(0, VOCAB, (2, 8), generator=torch.Generator().manual_seed(rank))
    logits = model(ids)
    loss = F.cross_entropy(logits.reshape(-1, VOCAB), ids.reshape(-1))
    if rank == 0:  # alone: reads its own shards, no collective (the group's timeout would end a hang)
        extractor = LLMExtractor(model)
        extractor.extract_training(logits, loss)
        out["alone_norms"] = dict(extractor._prev_norms)
        out["local_norms"] = local_norms(model, extractor._tracked_names)
    dist.barrier()
    loss.backward()  # the parameters sharded again, as after any optimizer step
    # A bad learning rate on one rank: every rank raises, none waits for the others.
    try:
        watch.step(logits.detach(), loss.detach(), lr=math.nan if rank == 1 else 1e-3)
        out["bad_lr"] = "no error"
    except ValueError as e:
        out["bad_lr"] = str(e)
    watch.step(lr=1e-3)  # the micro-batch is still observed: the step goes through on every rank
    out["after_bad_lr_steps"] = watch.steps
    return out


def check_resume(rank: int, world: int) -> Dict[str, Any]:
    """A sharded run's watch saved by rank 0 and loaded by every rank goes on judging: no new warm-up."""
    from velmar.watch import TrainingWatch

    model = sharded_tiny(world)
    optimizer = torch.optim.AdamW(model.parameters(), lr=3e-3)
    gen = torch.Generator().manual_seed(rank)
    options = dict(warmup_min_steps=5, warmup_max_steps=10, settle_window=5, reference_steps=40,
                   monitor_options={"epochs": 10})  # fmt: skip
    watch = TrainingWatch(model, **options)

    def train(steps: int, w: TrainingWatch) -> list:
        seen = []
        for _ in range(steps):
            ids = torch.randint(0, VOCAB, (4, 9), generator=gen)
            logits = model(ids[:, :-1])
            loss = F.cross_entropy(logits.reshape(-1, VOCAB), ids[:, 1:].reshape(-1))
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
            v = w.step(logits, loss, lr=3e-3)
            seen.append(None if v is None else json.dumps(v.as_result(), sort_keys=True))
        return seen

    before = train(70, watch)
    path = Path(tempfile.gettempdir()) / f"velmar-resume-{dist.get_world_size()}-{id(dist)}.json"
    shared = [str(path) if rank == 0 else None]
    dist.broadcast_object_list(shared, src=0)
    watch.save(shared[0])
    dist.barrier()
    loaded = TrainingWatch.load(shared[0], model=model)
    dist.barrier()
    if rank == 0:
        Path(shared[0]).unlink()
    after = train(10, loaded)
    return {
        "phase_saved": watch.phase,
        "phase_loaded": loaded.phase,
        "before": before,
        "after": after,
        "alerts_elsewhere": watch.alerts.sent if rank else 0,
    }


CHECKS = {"wrappers": check_wrappers, "resume": check_resume}


def worker(rank: int, check: str, world: int, out: str, ports: Any) -> None:
    join_group(rank, world, ports)
    torch.set_num_threads(1)
    result = CHECKS[check](rank, world)
    Path(out, f"rank-{rank}.json").write_text(json.dumps(result))
    dist.destroy_process_group()


if __name__ == "__main__":
    check, world, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with mp.Manager() as manager:
        mp.spawn(worker, args=(check, world, out, manager.Queue()), nprocs=world, join=True)
