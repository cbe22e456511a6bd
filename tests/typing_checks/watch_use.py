"""A user's script that uses the watches as the README does: mypy --strict and pyright find nothing in it."""

from typing import Dict, List, Optional

import torch
import torch.nn.functional as F

from velmar.core.extractors.llm import LLMExtractor
from velmar.watch import FitReport, ServingWatch, TrainingWatch, Verdict
from velmar_server.notifier import Notifier


class TinyLM(torch.nn.Module):
    def __init__(self) -> None:
        super().__init__()
        self.embed = torch.nn.Embedding(32, 16)
        self.head = torch.nn.Linear(16, 32)

    def forward(self, ids: torch.Tensor) -> torch.Tensor:
        out: torch.Tensor = self.head(self.embed(ids))
        return out


def train(model: TinyLM, notifier: Notifier, steps: int) -> List[Verdict]:
    optimizer = torch.optim.AdamW(model.parameters(), lr=3e-3)
    watch = TrainingWatch(model, notifier=notifier, warmup_min_steps=10, warmup_max_steps=20)
    flagged: List[Verdict] = []
    for _ in range(steps):
        ids = torch.randint(0, 32, (4, 9))
        logits = model(ids[:, :-1])
        loss = F.cross_entropy(logits.reshape(-1, 32), ids[:, 1:].reshape(-1))
        optimizer.zero_grad()
        loss.backward()  # type: ignore[no-untyped-call]  # torch leaves it unannotated
        optimizer.step()
        watch.add_micro_batch(logits, loss)
        verdict: Optional[Verdict] = watch.step(lr=optimizer.param_groups[0]["lr"])
        if verdict is not None and verdict.flagged:
            flagged.append(verdict)
    watch.save("training_watch.json")
    TrainingWatch.load("training_watch.json", model=model).close()
    return flagged


def serve(model: TinyLM, traffic: List[Dict[str, torch.Tensor]], batch: Dict[str, torch.Tensor]) -> List[bool]:
    extractor = LLMExtractor(model)
    extractor.prepare(traffic[0]["input_ids"])
    watch = ServingWatch(extractor, false_alarm_rate=0.01)
    for request in traffic:
        with torch.no_grad():
            watch.learn(request, model(request["input_ids"]), attention_mask=request["attention_mask"])
    report: FitReport = watch.fit()
    assert report.threshold > 0
    with torch.no_grad():
        output = model(batch["input_ids"])
    return [v.flagged for v in watch.judge(batch, output, requests=[1, 2])]
