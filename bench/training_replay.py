"""Healthy-step flag rates of the training watch, measured on recorded rows instead of fresh training runs.

    python bench/training_replay.py record linear 0 rows/    # one Trainer run of the main job (about a minute)
    python bench/training_replay.py record plain 0 rows/     # its plain loop at a constant learning rate
    python bench/training_replay.py replay rows/*.npz --reference-steps 200 334

`record` runs one training run of the main job (from the project root: it imports `examples.main_job`)
with its faults and rollbacks, and keeps what the watch was handed at every step: the pooled S row, the
extractor's Z_train, the learning rate, and which phase of the fault plan the step was in.

`replay` hands those steps to a fresh `TrainingWatch` (no model: the rows are the recorded ones), with
the options given, and prints the share of healthy judged steps it flags (whole stretch and last 100) and
of each fault's steps. The warm-up ends where the recorded run's did, so only what comes after it (the
reference, the fit, the threshold, the following) differs. A fault's end clears the follow block, as the
rollback the recorded run made does. Each replay is deterministic; the spread between seeds is the
figure to read.
"""

import argparse
import sys
import tempfile
import warnings
from dataclasses import replace
from pathlib import Path

import numpy as np

from velmar.watch import TrainingWatch

FAULTS = ("corrupted labels", "learning-rate spike", "random bytes")


def record(run, seed, out):
    import torch

    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
    from examples.main_job import training
    from examples.main_job.bookkeeping import Clock
    from examples.main_job.config import Config
    from examples.main_job.corpus import as_ids, stdlib_prose
    from examples.main_job.model import build_model
    from velmar_server.notifier import Notifier

    torch.set_num_threads(1)
    cfg = replace(Config(), seed=seed)
    prose = as_ids(stdlib_prose())
    text = prose[: int(0.85 * len(prose))]
    steps, plans = [], []
    take, z_row = TrainingWatch._take, TrainingWatch._z_row
    raw = {}

    def keep_raw(z, lr, displacement=None):
        raw["z"] = z.copy()
        raw["d"] = None if displacement is None else np.asarray(displacement, dtype=np.float64).copy()
        return z_row(z, lr, displacement)

    def keep_step(self, s, z, lr):
        steps.append(
            (s.copy(), raw["z"], raw["d"], np.nan if lr is None else lr, plans[-1].phase, self.phase == "warm-up")
        )
        return take(self, s, z, lr)

    plan_init = training.FaultPlan.__init__

    def new_plan(self, *args, **kwargs):
        plan_init(self, *args, **kwargs)
        plans.append(self)

    training.FaultPlan.__init__ = new_plan
    TrainingWatch._take, TrainingWatch._z_row = keep_step, staticmethod(keep_raw)
    try:
        with tempfile.TemporaryDirectory() as workdir:
            if run == "plain":
                training.train(cfg, build_model(cfg), text, Notifier(), Clock())
            else:
                training.train_with_trainer(cfg, text, Notifier(), run, Path(workdir))
    finally:
        training.FaultPlan.__init__ = plan_init
        TrainingWatch._take, TrainingWatch._z_row = take, staticmethod(z_row)
    S, Z, D, lr, phase, warm = (np.array(column) for column in zip(*steps))
    path = Path(out) / f"{run}_{seed}.npz"
    path.parent.mkdir(parents=True, exist_ok=True)
    np.savez(path, S=S, Z=Z, D=D, lr=lr, phase=phase, warm=warm)
    print("recorded", len(S), "steps to", path)


def replay(path, **options):
    rows = np.load(path)
    S, Z, lrs, phase, warm = rows["S"], rows["Z"], rows["lr"], rows["phase"], rows["warm"]
    D = rows["D"] if "D" in rows else [None] * len(S)  # the blocks' displacements, when recorded
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # fewer reference rows than the rate needs, on purpose
        watch = TrainingWatch(background_refits=False, **options)  # rows replay faster than a fit in the helper
    watch.phase = "reference"  # the warm-up ends where the recorded one did
    flags = {name: [] for name in ("normal",) + FAULTS}
    for i in np.flatnonzero(~warm):
        lr = None if np.isnan(lrs[i]) else float(lrs[i])
        if i > 0 and phase[i - 1] != "normal" and phase[i] != phase[i - 1]:
            watch._block = []  # the recorded run rolled back here
        z = TrainingWatch._z_row(Z[i], lr, D[i])
        verdict = None if z is None else watch._take(S[i], z, lr)
        if verdict is not None:
            flags[str(phase[i])].append(verdict.flagged)
    healthy = flags["normal"]
    return {
        "healthy": float(np.mean(healthy)) if healthy else float("nan"),
        "last_100": float(np.mean(healthy[-100:])) if healthy else float("nan"),
        "judged": len(healthy),
        "skipped": watch.skipped,
        **{name: float(np.mean(flags[name])) if flags[name] else float("nan") for name in FAULTS},
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    rec = sub.add_parser("record")
    rec.add_argument("run", choices=("plain", "linear", "cosine"))
    rec.add_argument("seed", type=int)
    rec.add_argument("out", type=Path)
    rep = sub.add_parser("replay")
    rep.add_argument("files", nargs="+", type=Path)
    rep.add_argument("--reference-steps", type=int, nargs="+", default=[334])
    rep.add_argument("--false-alarm-rate", type=float, default=0.01)
    rep.add_argument("--epochs", type=int, default=120)
    args = parser.parse_args()
    if args.command == "record":
        record(args.run, args.seed, args.out)
        return
    for reference_steps in args.reference_steps:
        for path in args.files:
            r = replay(
                path,
                reference_steps=reference_steps,
                false_alarm_rate=args.false_alarm_rate,
                monitor_options={"epochs": args.epochs},
            )
            print(
                "%-14s reference %4d: healthy %5.1f%% of %d (last 100 %5.1f%%, %d under the floor)   %s"
                % (
                    path.stem,
                    reference_steps,
                    100 * r["healthy"],
                    r["judged"],
                    100 * r["last_100"],
                    r["skipped"],
                    "   ".join("%s %.0f%%" % (name, 100 * r[name]) for name in FAULTS),
                ),
                flush=True,
            )


if __name__ == "__main__":
    main()
