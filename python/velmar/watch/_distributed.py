"""One training watch across the ranks of a process group.

Every rank pools its own micro-batches; ``step`` then runs two collectives:

1. one ``all_reduce`` (SUM) of a float64 vector that carries the step's pooled
   sums and row counts (so every rank gets the S of the whole global batch),
   each rank's own S row in a slot of its own (which rank's rows stood out),
   and, for a sharded model, each rank's squared norms of its local shards and
   squared sketch displacements (summed over ranks they are the full ones);
2. one ``broadcast`` from rank 0, which alone warms up, fits, scores and
   alerts, of the step's outcome, so that every rank returns the same verdict.

A replicated model (DDP) holds the same weights everywhere: rank 0 reads
them itself and the other ranks read none.

Displacements of a sharded model: each rank sketches its own shard (seeded
by its rank) and contributes the squared distance its sketch moved. The
sketch's squared distance estimates the squared distance the weights moved
without bias, and the shards are disjoint, so the sum over ranks estimates
the whole block's. This costs a few numbers per block in the all_reduce
that runs anyway; summing whole sketches instead would cost blocks x dim
numbers per step and a sketch that knows each shard's place in the full
tensor, for the same expected value.
"""

from __future__ import annotations

import json
import math
import time
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt
import torch
import torch.distributed as dist

from velmar.core._model_utils import local_tensor, unwrap_model
from velmar.core.extractors.llm import ParameterSketch

from ._base import Verdict
from ._step_pooling import StepMeans

if TYPE_CHECKING:  # pragma: no cover
    from .training import TrainingWatch

# Bytes broadcast for a step's outcome in one go; a longer one (a flagged step's why) takes a second
# broadcast of the rest.
PAYLOAD_BYTES = 16384
_HEADER = 8  # the payload's length, little-endian, before it
# The all_reduce's fixed head: rows, loss, loss weight, five pooled sums, ranks with a summed loss,
# micro-batches, ranks with a bad learning rate, ranks whose sketch has no previous step.
_HEAD = 12
_S_WIDTH = 6
# A rank's S row counts as standing out when it lies this many of its own spreads from the reference
# and at least twice as far as any other rank's.
STOOD_OUT = 3.0


def resolve_group(process_group: Any) -> Optional[Any]:
    """The process group a watch spans; None to run alone.

    ``"default"``: torch.distributed's default group when it is initialised with more than one rank.
    """
    if process_group is None:
        return None
    if isinstance(process_group, str):
        if process_group != "default":
            raise ValueError(f'process_group must be "default", None or a process group, got {process_group!r}')
        if not (dist.is_available() and dist.is_initialized()) or dist.get_world_size() < 2:
            return None
        return dist.group.WORLD
    if not (dist.is_available() and dist.is_initialized()):
        raise RuntimeError("a process group was given but torch.distributed is not initialised")
    return process_group if dist.get_world_size(process_group) > 1 else None


def _is_dtensor(p: Any) -> bool:
    return hasattr(p, "device_mesh") and hasattr(p, "placements") and hasattr(p, "to_local")


def _owned(p: Any, rank: int, fsdp1: bool) -> bool:
    """Whether this rank counts ``p``'s local part: every element of the model once over the ranks."""
    if _is_dtensor(p):
        coordinate = p.device_mesh.get_coordinate()
        if coordinate is None:  # not on this rank's mesh
            return False
        # Replicated along a mesh dimension: the copy at coordinate 0 there counts.
        return all(c == 0 for c, pl in zip(coordinate, p.placements) if pl.is_replicate())
    if fsdp1:
        return True  # FSDP's views of the flat parameter: this rank's part of it
    return rank == 0  # replicated everywhere


def _sharded(net: torch.nn.Module) -> Tuple[bool, bool]:
    """(sharded, by FSDP1) for a model: DTensor parameters (FSDP2, tensor parallel) or FSDP1 units."""
    fsdp1 = any(type(m).__name__ == "FullyShardedDataParallel" for m in net.modules())
    params = list(net.parameters())
    if any(type(p).__name__ == "FlatParameter" for p in params):
        raise ValueError(
            "the training watch reads FSDP's parameters per module: wrap with use_orig_params=True (or use fully_shard)"
        )
    return fsdp1 or any(_is_dtensor(p) for p in params), fsdp1


class StepExchange:
    """The collectives of a distributed training watch, and what they cost."""

    def __init__(self, group: Any, model: torch.nn.Module) -> None:
        self.group = group
        self.rank = dist.get_rank(group)
        self.world = dist.get_world_size(group)
        self.sharded, self._fsdp1 = _sharded(unwrap_model(model))
        self.global_loss_shares = False  # summed losses are shares of the global step's loss (see trainer.py)
        self.collective_seconds = 0.0
        self.collectives = 0
        self.steps = 0
        self.rank_rows: Optional[npt.NDArray[np.float64]] = None  # each rank's S row of the last step
        self._norm_sketches: List[ParameterSketch] = []
        self._prev_local: Optional[npt.NDArray[np.float64]] = None

    # ------------------------------------------------------------ shards ----

    def _local(self, params: Sequence[Any]) -> List[torch.Tensor]:
        """This rank's counted parts of ``params``; a zero in place of none, so that no group is empty."""
        out = [local_tensor(p) for p in params if _owned(p, self.rank, self._fsdp1)]
        out = [t for t in out if t.numel() > 0]
        return out or [torch.zeros(1)]

    def block_sketch(self, blocks: Sequence[Sequence[Any]], dim: int) -> ParameterSketch:
        """The sketch of this rank's parts of the blocks: all of them for a replicated model."""
        if not self.sharded:
            return ParameterSketch([[local_tensor(p) for p in b] for b in blocks], dim, 0)
        return ParameterSketch([self._local(b) for b in blocks], dim, self.rank)

    def track(self, model: torch.nn.Module, tracked_names: Sequence[str]) -> None:
        """Follow the norms of the tracked children's shards (a sharded model only)."""
        if not self.sharded:
            return
        children = dict(unwrap_model(model).named_children())
        # One sketch per child: a weight tied between two children counts in both, as a child's norm has it.
        self._norm_sketches = [
            ParameterSketch([self._local(list(children[n].parameters()) if n in children else [])], 1, 0)
            for n in tracked_names
        ]

    # ------------------------------------------------------------- steps ----

    def _timed(self, fn: Any, *args: Any, **kwargs: Any) -> Any:
        start = time.perf_counter()
        out = fn(*args, **kwargs)
        self.collective_seconds += time.perf_counter() - start
        self.collectives += 1
        return out

    def exchange(
        self,
        pending: "StepMeans",
        lr_bad: bool,
        sketch: Optional[ParameterSketch],
        prev_sketch: Optional[npt.NDArray[np.float64]],
    ) -> Tuple[Dict[str, Any], Optional[npt.NDArray[np.float64]]]:
        """The all_reduce: the global step's pooled sums, and this rank's new sketch (sharded only)."""
        t = len(self._norm_sketches)
        blocks = sketch.blocks if (self.sharded and sketch is not None) else 0
        buf = np.zeros(_HEAD + t + blocks + self.world * _S_WIDTH, dtype=np.float64)
        if pending:
            summed = bool(pending.summed_loss)
            buf[0:3] = (pending.rows, pending.loss, pending.loss_weight)
            buf[3:8] = pending.sums
            buf[8] = float(summed)
            buf[9] = pending.count
            row = pending.s_row().astype(np.float64)
            buf[_HEAD + t + blocks + self.rank * _S_WIDTH :][:_S_WIDTH] = row
        buf[10] = float(lr_bad)
        now = None
        if self.sharded:
            for i, s in enumerate(self._norm_sketches):
                buf[_HEAD + i] = s.square_sums()[0]
            if sketch is not None:
                now = sketch.sketch()
                if prev_sketch is None or prev_sketch.shape != now.shape:
                    buf[11] = 1.0
                else:
                    buf[_HEAD + t : _HEAD + t + blocks] = np.sum((now - prev_sketch) ** 2, axis=1)
        tensor = torch.from_numpy(buf)
        self._timed(dist.all_reduce, tensor, op=dist.ReduceOp.SUM, group=self.group)
        self.steps += 1
        out = tensor.numpy()
        self.rank_rows = out[_HEAD + t + blocks :].reshape(self.world, _S_WIDTH).copy()
        return {
            "rows": out[0],
            "loss": out[1],
            "loss_weight": out[2],
            "sums": out[3:8].copy(),
            "summed_ranks": int(round(out[8])),
            "count": int(round(out[9])),
            "lr_bad": int(round(out[10])),
            "unseeded": int(round(out[11])),
            "norm_squares": out[_HEAD : _HEAD + t].copy(),
            "displacement_squares": out[_HEAD + t : _HEAD + t + blocks].copy(),
        }, now

    def share(self, payload: Optional[Dict[str, Any]]) -> Dict[str, Any]:
        """Rank 0's outcome of the step, on every rank (rank 0 passes it, the others None)."""
        data = b""
        if self.rank == 0:
            data = json.dumps(payload).encode()
        head = torch.zeros(PAYLOAD_BYTES, dtype=torch.uint8)
        if self.rank == 0:
            n = len(data)
            head[:_HEADER] = torch.tensor(list(n.to_bytes(_HEADER, "little")), dtype=torch.uint8)
            first = data[: PAYLOAD_BYTES - _HEADER]
            head[_HEADER : _HEADER + len(first)] = torch.frombuffer(bytearray(first), dtype=torch.uint8)
        self._timed(dist.broadcast, head, src=self._src(), group=self.group)
        n = int.from_bytes(bytes(head[:_HEADER].tolist()), "little")
        received = bytes(head[_HEADER : _HEADER + min(n, PAYLOAD_BYTES - _HEADER)].numpy().tobytes())
        rest = n - len(received)
        if rest > 0:  # a long outcome: the rest in a second broadcast
            tail = torch.zeros(rest, dtype=torch.uint8)
            if self.rank == 0:
                tail[:] = torch.frombuffer(bytearray(data[len(received) :]), dtype=torch.uint8)
            self._timed(dist.broadcast, tail, src=self._src(), group=self.group)
            received += tail.numpy().tobytes()
        shared: Dict[str, Any] = json.loads(received.decode())
        return shared

    def _src(self) -> int:
        """Global rank of the group's rank 0 (broadcast takes global ranks)."""
        if self.group is None or self.group is dist.group.WORLD:
            return 0
        return int(dist.get_global_rank(self.group, 0))

    # ------------------------------------------------------------ origin ----

    def origin(self, reference_S: Optional[npt.NDArray[np.float32]]) -> Dict[str, Any]:
        """The alert's origin: the world size and, when one rank's rows stood out, which."""
        out: Dict[str, Any] = {"world": self.world, "rank_rows": None, "stood_out": None}
        rows = self.rank_rows
        if rows is None:
            return out
        out["rank_rows"] = rows.tolist()
        if reference_S is None or len(reference_S) < 2:
            return out
        ref = np.asarray(reference_S, dtype=np.float64)
        # A rank's row pools 1/world of the step's rows: its spread is sqrt(world) times a step's.
        spread = (ref.std(axis=0) + 1e-6) * math.sqrt(self.world)
        distance = np.max(np.abs(rows - ref.mean(axis=0)) / spread, axis=1)
        out["rank_distance"] = [float(d) for d in distance]
        order = np.argsort(distance)[::-1]
        top = float(distance[order[0]])
        second = float(distance[order[1]]) if self.world > 1 else 0.0
        if top >= STOOD_OUT and top >= 2.0 * second:
            out["stood_out"] = int(order[0])
        return out


def encode_verdict(verdict: Optional[Verdict]) -> Optional[Dict[str, Any]]:
    if verdict is None:
        return None
    result = verdict.as_result()
    return {
        "flagged": verdict.flagged,
        "score": verdict.score,
        "threshold": verdict.threshold,
        "details": {k: v for k, v in result.items() if k not in ("flagged", "score", "threshold")},
    }


def decode_verdict(shared: Optional[Dict[str, Any]]) -> Optional[Verdict]:
    if shared is None:
        return None
    return Verdict(
        flagged=bool(shared["flagged"]),
        score=float(shared["score"]),
        threshold=float(shared["threshold"]),
        details=shared["details"],
    )


# What the other ranks take over from rank 0 after each step, to read as rank 0's.
_FOLLOWED = ("phase", "steps", "warmup_reason", "refits", "skipped", "horizon_factor", "threshold")


def step(watch: "TrainingWatch", lr: Any) -> Optional[Verdict]:
    """``TrainingWatch.step`` on one rank of a process group (see the module docstring)."""
    exchange = watch._exchange
    assert exchange is not None and watch.extractor is not None
    rate: Optional[float] = None
    lr_bad = False
    if lr is not None:
        try:
            rate = float(lr)
            lr_bad = not (math.isfinite(rate) and rate >= 0.0)
        except (TypeError, ValueError):
            lr_bad = True
    got, now = exchange.exchange(
        watch._pending, lr_bad, watch._sketch if exchange.sharded else None, watch._prev_sketch
    )
    # Raised on every rank alike, the step's micro-batches kept, as a single watch does.
    if got["lr_bad"]:
        raise ValueError(f"lr must be a finite learning rate >= 0 on every rank, got {lr!r} here")
    if got["rows"] <= 0:
        raise RuntimeError(
            "no micro-batch observed for this step on any rank: pass logits and loss, or call add_micro_batch()"
        )
    watch._pending, watch._single = StepMeans(), None
    pooled = StepMeans()
    pooled.count, pooled.rows = got["count"], got["rows"]
    pooled.loss, pooled.loss_weight, pooled.sums = got["loss"], got["loss_weight"], got["sums"]
    pooled.summed_loss = got["summed_ranks"] > 0
    if pooled.summed_loss and not exchange.global_loss_shares:
        pooled.loss /= got["summed_ranks"]  # each rank's sum is its own batch's loss: their mean
    s = pooled.s_row()

    displacement: Optional[npt.NDArray[np.float64]] = None
    z: Optional[npt.NDArray[np.float32]] = None
    if exchange.sharded:
        # Every rank keeps the same norm history, so any of them can save or take over.
        z = watch.extractor.training_z_from_norms(np.sqrt(got["norm_squares"]).tolist())
        if now is not None:
            watch._prev_sketch = now
            displacement = None if got["unseeded"] else np.sqrt(got["displacement_squares"])
    elif exchange.rank == 0:
        z = watch.extractor.training_z()
        displacement = watch._displacement()

    payload: Optional[Dict[str, Any]] = None
    failure: Optional[BaseException] = None
    if exchange.rank == 0:
        assert z is not None
        try:
            if displacement is None and now is not None:
                watch.steps += 1  # some rank's sketch has no step before this one: this step only seeds them
                verdict = None
            else:
                verdict = watch._close_step(s, z, rate, displacement)
            payload = {"verdict": encode_verdict(verdict), "state": {k: getattr(watch, k) for k in _FOLLOWED}}
        except Exception as exc:  # the other ranks wait for the outcome: tell them, then raise here too
            payload = {"error": [type(exc).__name__, str(exc)]}
            failure = exc
    shared = exchange.share(payload)
    if failure is not None:
        raise failure
    if "error" in shared:
        name, message = shared["error"]
        kind = ValueError if name == "ValueError" else RuntimeError
        raise kind(f"rank 0 of the training watch failed on this step: {name}: {message}")
    if exchange.rank != 0:
        for key, value in shared["state"].items():
            setattr(watch, key, value)
    return decode_verdict(shared["verdict"])
