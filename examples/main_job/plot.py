"""The picture: every judged training step and every served request as score over threshold."""

from __future__ import annotations

from pathlib import Path
from typing import Any, Dict

import numpy as np

from .training import TrainingLog

# Per stream: (healthy model, fault on).
STREAM_COLOURS = {"mlp noise 1x": ("tab:blue", "tab:red"), "corrupted layer": ("tab:cyan", "tab:orange")}


def plot(path: Path, log: TrainingLog, serving: Dict[str, Any]) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (top, bottom, streams) = plt.subplots(3, 1, figsize=(11, 11))
    colours = {
        "normal": "tab:blue",
        "corrupted labels": "tab:red",
        "learning-rate spike": "tab:orange",
        "random bytes": "tab:purple",
        "a block frozen": "tab:green",
        "weights x3 once": "tab:brown",
        "source code": "tab:purple",
        "corrupted layer": "tab:orange",
    }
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

    # The streams one after the other: per-request ratios stay near normal, the drift alert comes from their sum.
    start = 0
    for served in serving["streams"]:
        for stretch, requests in served.stretches.items():
            verdicts = [r.verdict for r in requests if r.verdict is not None]
            idx = start + np.arange(len(verdicts))
            ratio = np.array([v.score / v.threshold for v in verdicts])
            # The restored stretch shares the healthy colour and its legend entry.
            label = "%s: %s" % (served.noise.kind, "fault on" if stretch == "after" else "healthy model")
            label = "_nolegend_" if stretch == "restored" else label
            streams.scatter(idx, ratio, s=6, color=STREAM_COLOURS[served.noise.kind][stretch == "after"], label=label)
            for i, v in zip(idx, verdicts):
                event = v.details.get("drift", {}).get("event")
                if event is not None:
                    streams.axvline(i, color="black" if event == "departed" else "grey", linewidth=0.8)
            start += len(verdicts)
    streams.axhline(1.0, color="black", linestyle="--", label="threshold for the request's size")
    streams.set_yscale("log")
    streams.set_title(
        "Serving streams: normal text, a corrupted layer, restored (vertical lines: drift departed / returned)"
    )
    streams.set_xlabel("request")
    streams.set_ylabel("score / tau (log)")
    streams.legend(loc="upper left", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
