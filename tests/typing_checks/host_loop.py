"""A host's loop written against the typed surface: checked by mypy and run by the tests."""

import asyncio
import json
from typing import Any, Dict, List, Tuple

import numpy as np
import numpy.typing as npt
import torch
from torch import nn
from typing_extensions import assert_type

from velmar.core.extractors.llm import LLMExtractor
from velmar.core.pairwatch import BlockwiseAssociationMonitor
from velmar_server.notifier import Notifier


class TinyLM(nn.Module):
    def __init__(self, vocab: int = 32, width: int = 16) -> None:
        super().__init__()
        self.embed = nn.Embedding(vocab, width)
        self.body = nn.Linear(width, width)
        self.head = nn.Linear(width, vocab)

    def forward(self, ids: torch.Tensor) -> torch.Tensor:
        out: torch.Tensor = self.head(torch.relu(self.body(self.embed(ids))))
        return out


Rows = Tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]]


def training_rows(model: TinyLM, extractor: LLMExtractor, steps: int) -> Rows:
    optimizer = torch.optim.SGD(model.parameters(), lr=0.05)
    s_rows: List[npt.NDArray[np.float32]] = []
    z_rows: List[npt.NDArray[np.float32]] = []
    for _ in range(steps):
        ids = torch.randint(0, 32, (4, 12))
        logits = model(ids)
        loss = nn.functional.cross_entropy(logits[:, :-1].reshape(-1, 32), ids[:, 1:].reshape(-1))
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        s, z = extractor.extract_training(logits, loss)
        assert_type(s, npt.NDArray[np.float32])
        s_rows.append(s)
        z_rows.append(z)
    return np.stack(s_rows[1:]), np.stack(z_rows[1:])


def serving_rows(model: TinyLM, extractor: LLMExtractor, requests: int) -> Rows:
    s_rows: List[npt.NDArray[np.float32]] = []
    z_rows: List[npt.NDArray[np.float32]] = []
    with torch.no_grad():
        for i in range(requests):
            s, z = extractor.extract_inference(torch.randint(0, 32, (1 + i % 3, 8 + i % 5)), None, device="cpu")
            s_rows.append(s)
            z_rows.append(z)
    return np.stack(s_rows), np.stack(z_rows)


async def alert(notifier: Notifier, monitor: BlockwiseAssociationMonitor, scores: npt.NDArray[np.float64]) -> int:
    tau = monitor.tau
    assert tau is not None
    flagged = 0
    for step, score in enumerate(scores.tolist()):
        if score > tau:
            result: Dict[str, Any] = {"step": step, "score": score, "tau": tau}
            await notifier.dispatch("train", result)
            flagged += 1
    return flagged


def main() -> Dict[str, Any]:
    torch.manual_seed(0)
    model = TinyLM()
    extractor = LLMExtractor(model, max_tracked_layers=24)
    S, Z = training_rows(model, extractor, steps=41)

    monitor = BlockwiseAssociationMonitor(epochs=2, block_sizes=None)
    train_scores = monitor.fit(S, Z)
    assert_type(train_scores, npt.NDArray[np.float64])
    one = monitor.score(S[0], Z[0])
    assert_type(one, float)
    batch = monitor.score_batch(S, Z)

    notifier = Notifier()
    notifier.configure("train", email="ops@example.com")
    flagged = asyncio.run(alert(notifier, monitor, batch))

    saved = json.loads(json.dumps(monitor.to_dict()))
    restored = BlockwiseAssociationMonitor.from_dict(saved).set_device("cpu")
    assert_type(restored, BlockwiseAssociationMonitor)

    model.eval()
    extractor.prepare(torch.randint(0, 32, (2, 8)))
    S_inf, Z_inf = serving_rows(model, extractor, requests=6)
    return {
        "train_scores": train_scores,
        "score": one,
        "batch": batch,
        "restored_batch": restored.score_batch(S, Z),
        "flagged": flagged,
        "tau": monitor.tau,
        "rows": (S, Z, S_inf, Z_inf),
        "block_sizes": monitor.block_sizes,
    }


if __name__ == "__main__":
    main()
