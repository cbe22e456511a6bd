"""Speed and memory of the association monitor (velmar.core.pairwatch).

    python bench/bench_monitor.py               # all workloads, default sizes
    python bench/bench_monitor.py --quick       # smaller inputs, fewer repetitions
    python bench/bench_monitor.py --refcheck    # repeated calls and errors: memory must stay flat

fit: BlockwiseAssociationMonitor(epochs=E).fit(S, Z) on 20,000 synthetic rows (S 7 columns,
Z 16 columns, Z depending non-linearly on S), other settings at their defaults; E is capped
(10 by default) so that one fit stays under a minute. The extra peak memory of one fit is
measured in a fresh subprocess (peak RSS reset through /proc/self/clear_refs, Linux only).
score_batch: 100,000 fresh rows on the fitted monitor, with its extra peak memory.
score: one row, microseconds per call over 2,000 calls.
persist: to_dict() then from_dict(), per round trip.

After score_batch and score: the multiply-adds of one row's score (the network's linear layers
that the score needs, and the quadratic form), nanoseconds per multiply-add for a row of the batch
and for one row alone, what the context engineer's Python transform would cost a row (score runs it natively when the
engineer is the module's own), and which kernel variant ran.
"""

import argparse
import gc
import json
import statistics
import subprocess
import sys

import numpy as np
from _support import raising, rss_growth, rss_kb, timed

import velmar.core.pairwatch as pairwatch
from velmar.core.pairwatch import BlockwiseAssociationMonitor


def make_rows(n, seed, s_dim=7, z_dim=16):
    mix = np.random.default_rng(2024)
    A = mix.normal(size=(s_dim, z_dim)) / np.sqrt(s_dim)
    B = mix.normal(size=(s_dim, z_dim)) / np.sqrt(s_dim)
    rng = np.random.default_rng(seed)
    S = rng.normal(size=(n, s_dim))
    noise = (0.1 + 0.2 * np.abs(np.tanh(S[:, :1]))) * rng.normal(size=(n, z_dim))
    Z = np.tanh(S @ A) + 0.5 * np.sin(2.0 * (S @ B)) + noise
    return S.astype(np.float32), Z.astype(np.float32)


def report(name, unit, scale, samples):
    med = statistics.median(samples) * scale
    print(
        "%-12s median %10.3f %-3s (%.3f .. %.3f, %d reps)"
        % (name, med, unit, min(samples) * scale, max(samples) * scale, len(samples)),
        flush=True,
    )


def config(quick):
    if quick:
        return dict(fit_n=5000, epochs=3, batch_n=20000, reps=3, calls=500)
    return dict(fit_n=20000, epochs=10, batch_n=100000, reps=3, calls=2000)


def fitted(cfg):
    S, Z = make_rows(cfg["fit_n"], 0)
    m = BlockwiseAssociationMonitor(epochs=cfg["epochs"])
    m.fit(S, Z)
    return m


def multiply_adds(monitor):
    """Multiply-adds of one row's score: backbone, context layer, mean heads, quadratic form."""
    import torch

    model = monitor._model
    linears = [m for m in model.backbone if isinstance(m, torch.nn.Linear)] + [model.context, *model.mu_heads]
    return sum(m.in_features * m.out_features for m in linears) + monitor.z_dim**2


def run_speed(cfg):
    S, Z = make_rows(cfg["fit_n"], 0)
    BlockwiseAssociationMonitor(epochs=1).fit(S[:256], Z[:256])  # loads scikit-learn, warms caches
    monitor = None

    def fit():
        nonlocal monitor
        monitor = BlockwiseAssociationMonitor(epochs=cfg["epochs"])
        monitor.fit(S, Z)

    report("fit", "s", 1.0, timed(fit, cfg["reps"]))
    print("             tau %.6f" % monitor.tau)

    Sb, Zb = make_rows(cfg["batch_n"], 2)
    monitor.score_batch(Sb, Zb)
    batch_times = timed(lambda: monitor.score_batch(Sb, Zb), cfg["reps"] + 2)
    report("score_batch", "ms", 1e3, batch_times)

    s, z = Sb[0].copy(), Zb[0].copy()
    for _ in range(50):
        monitor.score(s, z)

    def rows():
        for _ in range(cfg["calls"]):
            monitor.score(s, z)

    pairwatch._fast_paths(reset=True)
    row_times = timed(rows, cfg["reps"] + 4)
    report("score", "us", 1e6 / cfg["calls"], row_times)
    variant = [k for k, v in pairwatch._fast_paths().items() if v and k.startswith("network.kernel_")]
    macs = multiply_adds(monitor)
    one = statistics.median(row_times) / cfg["calls"]
    per_row = statistics.median(batch_times) / len(Sb)
    s1 = s.reshape(1, -1)
    engineer = (
        statistics.median(
            timed(lambda: [monitor.s_engineer.transform(s1) for _ in range(cfg["calls"])], cfg["reps"] + 4)
        )
        / cfg["calls"]
    )
    print(
        "             %d multiply-adds a row; %.3f ns each in a batch row, %.2f ns alone; "
        "one row %.1f us (the engineer's Python transform alone: %.1f us); kernel %s"
        % (
            macs,
            per_row / macs * 1e9,
            one / macs * 1e9,
            one * 1e6,
            engineer * 1e6,
            variant[0][len("network.kernel_") :] if variant else "none (library path)",
        )
    )

    def persist():
        for _ in range(5):
            BlockwiseAssociationMonitor.from_dict(monitor.to_dict())

    report("persist", "ms", 1e3 / 5, timed(persist, cfg["reps"] + 4))


def memory_child(workload, quick):
    """One call in a fresh process: peak RSS beyond what the process held before it."""
    cfg = config(quick)
    if workload == "fit":
        S, Z = make_rows(cfg["fit_n"], 0)
        BlockwiseAssociationMonitor(epochs=1).fit(S[:256], Z[:256])
        call = lambda: BlockwiseAssociationMonitor(epochs=1).fit(S, Z)  # noqa: E731
    else:
        monitor = fitted(dict(cfg, fit_n=2000, epochs=1))
        Sb, Zb = make_rows(cfg["batch_n"], 2)
        monitor.score_batch(Sb[:100], Zb[:100])
        call = lambda: monitor.score_batch(Sb, Zb)  # noqa: E731
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = rss_kb()
    call()
    print(json.dumps({"extra_peak_mb": (rss_kb("VmHWM") - before) / 1024.0}))


def run_memory(quick):
    for workload in ("fit", "score_batch"):
        cmd = [sys.executable, __file__, "--_mem", workload] + (["--quick"] if quick else [])
        proc = subprocess.run(cmd, capture_output=True, text=True)
        try:
            mb = json.loads(proc.stdout.strip().splitlines()[-1])["extra_peak_mb"]
            print("%-12s extra peak %.1f MB" % (workload, mb))
        except (ValueError, IndexError, KeyError):
            print("%-12s memory run failed: %s" % (workload, proc.stderr.strip()[-300:]))


def run_refcheck(quick):
    """Each action many times; the RSS growth after a warm-up must stay near zero."""
    S, Z = make_rows(400, 0)
    monitor = BlockwiseAssociationMonitor(hidden=(16, 16), context_dim=8, epochs=2)
    monitor.fit(S, Z)
    saved = monitor.to_dict()
    s, z = S[0], Z[0]
    bad = dict(saved)
    del bad["state_dict"]

    scale = 10 if quick else 1
    actions = [
        ("score", lambda: monitor.score(s, z), 100_000),
        ("score_batch", lambda: monitor.score_batch(S[:64], Z[:64]), 20_000),
        ("to_dict", monitor.to_dict, 5_000),
        ("from_dict", lambda: BlockwiseAssociationMonitor.from_dict(saved), 5_000),
        (
            "fit (tiny)",
            lambda: BlockwiseAssociationMonitor(hidden=(4,), context_dim=2, epochs=1).fit(S[:64], Z[:64]),
            500,
        ),
        ("score: not fitted", raising(RuntimeError, lambda: BlockwiseAssociationMonitor().score(s, z)), 100_000),
        ("score: rows", raising(ValueError, lambda: monitor.score_batch(S[:3], Z[:4])), 50_000),
        (
            "fit: layout",
            raising(ValueError, lambda: BlockwiseAssociationMonitor(block_sizes=(1,)).fit(S[:8], Z[:8])),
            20_000,
        ),
        (
            "fit: no epochs",
            raising(RuntimeError, lambda: BlockwiseAssociationMonitor(epochs=0).fit(S[:8], Z[:8])),
            2_000,
        ),
        ("from_dict: key", raising(KeyError, lambda: BlockwiseAssociationMonitor.from_dict(bad)), 5_000),
        ("to_dict: not fitted", raising(RuntimeError, lambda: BlockwiseAssociationMonitor().to_dict()), 100_000),
    ]
    for name, action, repeats in actions:
        repeats = max(repeats // scale, 50)
        growth, elapsed = rss_growth(action, repeats)
        print("%-20s %7d calls  RSS growth %6d kB  (%.1f s)" % (name, repeats, growth, elapsed), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--refcheck", action="store_true")
    ap.add_argument("--_mem", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args._mem:
        memory_child(args._mem, args.quick)
    elif args.refcheck:
        run_refcheck(args.quick)
    else:
        run_speed(config(args.quick))
        run_memory(args.quick)


if __name__ == "__main__":
    main()
