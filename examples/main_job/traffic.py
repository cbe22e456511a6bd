"""The requests a server sees: a mix of batch sizes and lengths, whole requests per forward pass."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch

from velmar.watch import Verdict

from .config import VOCAB, Config

Bucket = Tuple[int, int]  # (batch size, sequence length) of a request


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
        return torch.stack([text[int(i) : int(i) + length] for i in starts])


def server_batches(requests: Sequence[Request], size: int) -> List[List[Request]]:
    """Requests in arrival order, as many whole ones per forward pass as fit in ``size`` sequences."""
    groups: List[List[Request]] = [[]]
    for r in requests:
        if groups[-1] and sum(q.bucket[0] for q in groups[-1]) + r.bucket[0] > size:
            groups.append([])
        groups[-1].append(r)
    return [g for g in groups if g]


# Each kind of live traffic and the source its requests are cut from.
KINDS = [("normal", "prose"), ("random bytes", "random bytes"), ("source code", "code"), ("corrupted layer", "prose")]
