"""Beyond one machine: two processes (gloo on 127.0.0.1) train one model data-parallel.

Each rank calls ``extract_training`` on its own batch; the rows are gathered on
rank 0, which fits the monitor and shares ``tau``. When parameters are sharded
(each rank holds a slice, as with tensor or fully sharded data parallelism), a
rank's weight norm is only its part: the full norm of a module is
``sqrt(sum over ranks of the squared local norms)``, one ``all_reduce`` of the
squares. The example checks that against the unsharded weights.

Usage: ``python examples/distributed_fit.py [--steps N]``
"""

from __future__ import annotations

import argparse
import os
import queue
from typing import Dict, List, Tuple, cast

import numpy as np
import torch
import torch.distributed as dist
import torch.multiprocessing as mp
import torch.nn.functional as F

from velmar.core.extractors.llm import LLMExtractor
from velmar.core.pairwatch import BlockwiseAssociationMonitor

WORLD = 2
VOCAB = 64


class TinyLM(torch.nn.Module):
    def __init__(self) -> None:
        super().__init__()
        self.embed = torch.nn.Embedding(VOCAB, 32)
        self.mix = torch.nn.Linear(32, 32)
        self.head = torch.nn.Linear(32, VOCAB)

    def forward(self, ids: torch.Tensor) -> torch.Tensor:
        return self.head(torch.tanh(self.mix(self.embed(ids))))


def module_norms(model: torch.nn.Module, names: List[str], shard: Tuple[int, int] | None = None) -> np.ndarray:
    """L2 norm of each named child's weights; with ``shard=(rank, world)``, of this rank's slice only."""
    children = dict(model.named_children())
    out = []
    for name in names:
        squares = 0.0
        for p in children[name].parameters():
            part = p.detach() if shard is None else p.detach().chunk(shard[1], dim=0)[shard[0]]
            squares += float(part.float().pow(2).sum())
        out.append(squares**0.5)
    return np.array(out)


def sharded_norms(model: torch.nn.Module, names: List[str], rank: int) -> np.ndarray:
    """Full-module norms from each rank's slice: sum the squares over ranks, then take the root."""
    local = torch.tensor(module_norms(model, names, (rank, WORLD)) ** 2, dtype=torch.float64)
    dist.all_reduce(local, op=dist.ReduceOp.SUM)
    return np.sqrt(local.numpy())


def join_group(rank: int, ports: "queue.Queue[int]") -> None:
    """Rank 0 hosts the rendezvous store on a port the system assigns as it binds, and tells the
    other ranks. (A port picked in advance as free can be taken by another process before the
    store binds it.) Across machines, the store's address is the one rank 0 is reached at."""
    if rank == 0:
        store = dist.TCPStore("127.0.0.1", 0, WORLD, is_master=True, wait_for_workers=False)
        for _ in range(WORLD - 1):
            ports.put(store.port)
    else:
        store = dist.TCPStore("127.0.0.1", ports.get(timeout=300), WORLD, is_master=False)
    dist.init_process_group("gloo", store=store, rank=rank, world_size=WORLD)


def worker(rank: int, ports: "queue.Queue[int]", steps: int, result: Dict[str, object]) -> None:
    join_group(rank, ports)
    torch.set_num_threads(1)
    torch.manual_seed(0)  # the same initial weights on every rank
    model = TinyLM()
    optimizer = torch.optim.SGD(model.parameters(), lr=0.1)
    extractor = LLMExtractor(model)
    data = torch.Generator().manual_seed(100 + rank)  # each rank its own batches
    rows: List[Tuple[np.ndarray, np.ndarray]] = []
    for _ in range(steps):
        seq = torch.randint(0, VOCAB // 2, (8, 17), generator=data)
        seq[:, 1:] = (seq[:, :-1] * 3 + 1) % VOCAB  # a learnable rule
        logits = model(seq[:, :-1])
        loss = F.cross_entropy(logits.reshape(-1, VOCAB), seq[:, 1:].reshape(-1))
        optimizer.zero_grad()
        loss.backward()
        for p in model.parameters():  # data parallel: average the gradients
            assert p.grad is not None
            dist.all_reduce(p.grad, op=dist.ReduceOp.SUM)
            p.grad /= WORLD
        optimizer.step()
        s, z = extractor.extract_training(logits, loss)
        rows.append((s, z))

    gathered: List[object] = [None] * WORLD
    dist.all_gather_object(gathered, rows[1:])  # the first Z_train of a run is all zeros
    full = module_norms(model, extractor._tracked_names)
    combined = sharded_norms(model, extractor._tracked_names, rank)
    tau = torch.zeros(1, dtype=torch.float64)
    if rank == 0:
        all_rows = [row for part in gathered for row in cast(List[Tuple[np.ndarray, np.ndarray]], part)]
        S = np.stack([s for s, _ in all_rows])
        Z = np.stack([z for _, z in all_rows])
        monitor = BlockwiseAssociationMonitor(epochs=30)
        monitor.fit(S, Z)
        assert monitor.tau is not None  # fit sets it
        tau[0] = monitor.tau
        result.update(rows=len(all_rows), s_dim=int(S.shape[1]), z_dim=int(Z.shape[1]))
    dist.broadcast(tau, src=0)
    if rank == 0:
        result.update(
            tau=float(tau[0]),
            norms_match=bool(np.allclose(full, combined, rtol=1e-6)),
            full_norms=full.round(4).tolist(),
            combined_norms=combined.round(4).tolist(),
        )
    dist.destroy_process_group()


def main() -> Dict[str, object]:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=60)
    args = parser.parse_args()
    os.environ.setdefault("GLOO_SOCKET_IFNAME", "lo")
    with mp.Manager() as manager:
        result = manager.dict()
        mp.spawn(worker, args=(manager.Queue(), args.steps, result), nprocs=WORLD, join=True)
        out = dict(result)
    print(
        "rows gathered on rank 0: %d (S %d, Z %d columns), tau %.3f"
        % (out["rows"], out["s_dim"], out["z_dim"], out["tau"])
    )
    print("module norms from the full weights:     %s" % out["full_norms"])
    print("sum of squared shard norms, then sqrt:  %s (match: %s)" % (out["combined_norms"], out["norms_match"]))
    return out


if __name__ == "__main__":
    main()
