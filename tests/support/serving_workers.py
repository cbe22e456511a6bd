"""Serving on several workers: ``python serving_workers.py OUT N``.

N worker processes observe normal traffic of their own and hand their reference rows over; one process
fits a ``ServingWatch`` on all of them, added in worker order, and saves it; N workers load that file
and judge the same requests. Writes OUT/merged.json and OUT/verdicts-W.json.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

import numpy as np
import torch
import torch.multiprocessing as mp
import transformers

from velmar.core.extractors.llm import LLMExtractor
from velmar.watch import ServingWatch

VOCAB, LENGTH = 97, 24


def extractor(net: torch.nn.Module) -> LLMExtractor:
    ext = LLMExtractor(net)
    ext.prepare(torch.zeros((2, LENGTH), dtype=torch.long))  # the same layers hooked in every worker
    return ext


def model() -> torch.nn.Module:
    transformers.logging.set_verbosity_error()
    torch.manual_seed(0)
    config = transformers.GPT2Config(vocab_size=VOCAB, n_positions=64, n_embd=32, n_layer=2, n_head=2)
    return transformers.GPT2LMHeadModel(config).eval()


def traffic(seed: int, batches: int) -> list:
    gen = torch.Generator().manual_seed(seed)
    out = []
    for _ in range(batches):
        ids = torch.randint(0, VOCAB // 4, (8, LENGTH), generator=gen)  # normal: the low quarter of the vocabulary
        out.append(ids)
    return out


def options() -> dict:
    return dict(false_alarm_rate=0.05, projection_dim=4, monitor_options={"epochs": 10, "random_state": 0})


def observe(worker: int, out: str) -> None:
    torch.set_num_threads(1)
    net = model()
    watch = ServingWatch(extractor(net), **options())
    with torch.no_grad():
        for ids in traffic(100 + worker, 20):
            watch.learn(ids, net(ids))
    S, Z = watch.reference_arrays()
    np.savez(Path(out, f"reference-{worker}.npz"), S=S, Z=Z)


def judge(worker: int, out: str) -> None:
    torch.set_num_threads(1)
    net = model()
    watch = ServingWatch.load(Path(out, "watch.json"), model=extractor(net))
    requests = traffic(7, 2)[0]
    odd = torch.full((4, LENGTH), VOCAB - 1)  # one token, repeated, from outside the normal vocabulary
    ids = torch.cat([requests, odd])
    with torch.no_grad():
        verdicts = watch.judge(ids, net(ids))
    Path(out, f"verdicts-{worker}.json").write_text(json.dumps([v.as_result() for v in verdicts], sort_keys=True))


def fit_merged(out: str, workers: int) -> ServingWatch:
    watch = ServingWatch(**options())
    for w in range(workers):  # a fixed order: the held-out rows, hence the threshold, depend on it
        part = np.load(Path(out, f"reference-{w}.npz"))
        watch.add_reference(part["S"], part["Z"])
    watch.fit()
    return watch


if __name__ == "__main__":
    out, workers = sys.argv[1], int(sys.argv[2])
    mp.spawn(observe, args=(out,), nprocs=workers, join=True)
    watch = fit_merged(out, workers)
    watch.save(Path(out, "watch.json"))
    rows = [int(np.load(Path(out, f"reference-{w}.npz"))["S"].shape[0]) for w in range(workers)]
    merged = {
        "rows": watch.reference_rows,
        "rows_per_worker": rows,
        "threshold": watch.threshold,
        "threshold_again": fit_merged(out, workers).threshold,
    }
    Path(out, "merged.json").write_text(json.dumps(merged))
    mp.spawn(judge, args=(out,), nprocs=workers, join=True)
