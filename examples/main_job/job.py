"""The main job: watch a small language model while it trains and while it serves.

The whole run in the order a host would write it: text and model, the alert channels, training,
serving, then the saved watches, the plot and the report.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import time
from pathlib import Path
from typing import Any, Dict, Iterable, Optional

import torch

from velmar_server.notifier import Notifier

from .bookkeeping import Clock
from .config import Config
from .corpus import as_ids, stdlib_code, stdlib_prose
from .model import build_model
from .plot import plot
from .receiver import MailLog, Receiver, wait_for
from .report import drift_section, format_report, serving_section
from .round_trip import round_trip
from .serving import serve
from .training import train_all


async def run(cfg: Config, out: Path) -> Dict[str, Any]:
    """The whole job, its files written to ``out``; returns the report."""
    started = time.perf_counter()
    out.mkdir(parents=True, exist_ok=True)
    torch.manual_seed(cfg.seed)
    prose = as_ids(stdlib_prose())
    cut = int(0.85 * len(prose))  # the tail is held out for serving
    code = as_ids(stdlib_code())

    receiver = Receiver()
    mail = MailLog()
    notifier_log = logging.getLogger("velmar_server.notifier")
    saved_log = (notifier_log.level, notifier_log.propagate)
    notifier_log.addHandler(mail)
    notifier_log.setLevel(logging.INFO)
    notifier_log.propagate = False  # the notices are counted, not printed
    # The watches' WARNING record per flagged verdict goes to a file (the job flags its faults by the
    # hundred); their ERROR records (an alert lost) still reach the terminal.
    watch_log = logging.getLogger("velmar.watch")
    saved_watch_log = watch_log.propagate
    flagged_file = logging.FileHandler(out / "flagged.log", mode="w", encoding="utf-8")
    flagged_file.setFormatter(logging.Formatter("%(asctime)s %(message)s"))
    errors = logging.StreamHandler()
    errors.setLevel(logging.ERROR)
    watch_log.addHandler(flagged_file)
    watch_log.addHandler(errors)
    watch_log.propagate = False
    notifier = Notifier()
    for monitor_id in ("training", "training-restarts", "training-linear", "training-cosine", "serving"):
        notifier.configure(monitor_id, webhook_url=receiver.url, email="ml-oncall@example.org")
    clock = Clock()
    try:
        model = build_model(cfg)
        # Training runs as plain synchronous code, as a training script does: the watches send their
        # alerts through the notifier without an event loop of the host's.
        training = await asyncio.to_thread(train_all, cfg, model, prose[:cut], notifier, clock, out)
        serving = await serve(cfg, model, {"prose": prose[cut:], "code": code}, notifier, clock)
        # the serving watch hands its alerts to the same notifier
        sent = training["alerts_sent"] + serving["watch"].alerts.sent
        await wait_for(sent, receiver, mail)
        # The loaded watches judge the same traffic again: their flagged verdicts' records go to the file too.
        persistence = round_trip(out, training["watch"], model, serving["watch"], serving["live"])
    finally:
        receiver.close()
        notifier_log.removeHandler(mail)
        notifier_log.setLevel(saved_log[0])
        notifier_log.propagate = saved_log[1]
        for handler in (flagged_file, errors):
            watch_log.removeHandler(handler)
        flagged_file.close()
        watch_log.propagate = saved_watch_log

    plot_path = out / "scores.png"
    plot(plot_path, training["log"], serving)
    report: Dict[str, Any] = {
        "training": {"false_alarm_rate": training["watch"].false_alarm_rate, "runs": training["runs"]},
        "serving": serving_section(cfg, serving),
        "drift": drift_section(serving),
        "alerts": {
            "sent": sent,
            "webhook_received": len(receiver.bodies),
            "email_notices": mail.notices,
            "errors": mail.errors,
            "all_arrived": len(receiver.bodies) == sent == mail.notices and not mail.errors,
        },
        "persistence": persistence,
        "time_ms": {
            name: clock.ms_per_call(name)
            for name in (
                "watch.step",
                "watch.step, watching",
                "training step",
                "forward pass",
                "extract_sequences",
                "judge",
                "fit serving",
            )
        },
        # Every rate above is on steps and requests judged after the reference, never on rows a monitor was fitted
        # on. What the watches' settings were tuned on, and what was kept out (measured in bench/detection.py).
        "tuning": {
            "tuned_on": "this job's model family (GPT-2) and every fault and traffic kind the job injects",
            "held_out": "none in this job; bench/detection.py replays the Llama family, the faults 'repeated "
            "batch' and 'block reinitialised' and the serving kinds 'attention noise 1x' and 'repeated text', "
            "kept out of tuning and reported apart",
        },
        "plot": str(plot_path),
        "report_json": str(out / "report.json"),
        "flagged_log": str(out / "flagged.log"),
    }
    report["seconds"] = time.perf_counter() - started
    (out / "report.json").write_text(json.dumps(report, indent=2))
    return report


def main(argv: Optional[Iterable[str]] = None) -> Dict[str, Any]:
    parser = argparse.ArgumentParser(prog="python -m examples.main_job", description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a few steps and requests (for tests), not the full run")
    parser.add_argument("--out", type=Path, default=Path("demo-output"), help="where the JSON files and the plot go")
    args = parser.parse_args(None if argv is None else list(argv))
    torch.set_num_threads(1)  # small tensors: one thread is as fast, and stays fast on a busy machine
    report = asyncio.run(run(Config.quick() if args.quick else Config(), args.out))
    print(format_report(report))
    return report
