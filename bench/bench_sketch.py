"""Speed and accuracy of ParameterSketch (velmar.core.extractors.llm) on models' weights.

    python bench/bench_sketch.py              # both model sizes, the main job's step, accuracy
    python bench/bench_sketch.py --quick      # the 1M model only, fewer repetitions

Weights: a GPT-like stack of float32 tensors (per layer the attention's input and output
projections, the MLP's two matrices, their biases and two norms' weights, after an embedding of
4096 + 1024 rows), 1.0M parameters (width 96, 5 layers) and 25.1M (width 400, 12 layers); also in
bfloat16 and float64. ``sketch()``
(dim 256) is timed against one plain torch pass over the same tensors, ``p.double().norm()`` for
each, and against ``p.sum()`` (a read at memory speed), at 1 and 2 threads: ns per element and
GB/s of weights read.

The main job's model (examples/main_job: a byte-level GPT-2, width 64, 3 layers, batch 8 x 64,
AdamW): a training step (forward, loss, backward, optimizer step) against one ``sketch()`` of the
blocks ``find_blocks`` gives it, and the relative error of each block's displacement read from two
sketches against the exact ||w_t - w_{t-1}||, over 20 steps, at dim 64, 256 and 1024.
"""

import argparse
import os
import statistics
import sys

import numpy as np
import torch
from _support import timed

from velmar.core.extractors.llm import ParameterSketch
from velmar.watch._blocks import find_blocks

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def gpt_like(width, layers, dtype=torch.float32):
    """Blocks of a GPT-like stack: one block per layer, with an embedding block first."""
    g = torch.Generator().manual_seed(0)

    def t(*shape):
        return torch.randn(*shape, generator=g).to(dtype)

    blocks = [[t(4096, width), t(1024, width)]]
    for _ in range(layers):
        blocks.append(
            [t(width), t(width), t(width, 3 * width), t(3 * width), t(width, width), t(width)]
            + [t(width), t(width), t(width, 4 * width), t(4 * width), t(4 * width, width), t(width)]
        )
    return blocks


def best(fn, reps):
    return min(timed(fn, reps))


def bench_speed(width, layers, reps):
    rows = []
    for dtype in (torch.float32, torch.bfloat16, torch.float64):
        blocks = gpt_like(width, layers, dtype)
        tensors = [p for b in blocks for p in b]
        n = sum(p.numel() for p in tensors)
        nbytes = sum(p.numel() * p.element_size() for p in tensors)
        sketch = ParameterSketch(blocks)
        for threads in (1, 2):
            torch.set_num_threads(threads)
            sketch.sketch()
            t_sketch = best(sketch.sketch, reps)
            t_norm = best(lambda ts=tensors: [p.double().norm() for p in ts], reps)
            t_sum = best(lambda ts=tensors: [p.sum() for p in ts], reps)
            rows.append((n, dtype, threads, t_sketch, t_norm, t_sum, nbytes))
    torch.set_num_threads(1)
    for n, dtype, threads, t_sketch, t_norm, t_sum, nbytes in rows:
        print(
            "%5.1fM %-14s %d thr: sketch %7.2f ms = %.2f ns/elem, %5.1f GB/s | double().norm %7.2f ms = %.2f ns/elem"
            " | sum %6.2f ms = %.2f ns/elem"
            % (
                n / 1e6,
                str(dtype).replace("torch.", ""),
                threads,
                t_sketch * 1e3,
                t_sketch / n * 1e9,
                nbytes / t_sketch / 1e9,
                t_norm * 1e3,
                t_norm / n * 1e9,
                t_sum * 1e3,
                t_sum / n * 1e9,
            )
        )


def main_job_model():
    from examples.main_job.config import VOCAB, Config
    from examples.main_job.model import build_model

    cfg = Config()
    return build_model(cfg), cfg, VOCAB


def bench_main_job(reps, steps):
    model, cfg, vocab = main_job_model()
    model.train()
    blocks = find_blocks(model)
    params = [p for _, ps in blocks for p in ps]
    opt = torch.optim.AdamW(model.parameters(), lr=cfg.lr)
    g = torch.Generator().manual_seed(0)

    def batch():
        return torch.randint(0, vocab, (cfg.batch, cfg.context), generator=g)

    def step():
        ids = batch()
        loss = model(ids, labels=ids).loss
        opt.zero_grad()
        loss.backward()
        opt.step()

    sketch = ParameterSketch([ps for _, ps in blocks])
    for _ in range(3):
        step()
    t_step = statistics.median(timed(step, reps))
    t_sketch = statistics.median(timed(sketch.sketch, reps * 5))
    n = sum(p.numel() for p in params)
    print(
        "main job model (%d blocks, %.0fk parameters): training step %.2f ms, sketch %.3f ms = %.2f%% of the step"
        % (len(blocks), n / 1e3, t_step * 1e3, t_sketch * 1e3, 100 * t_sketch / t_step)
    )
    print("  blocks: " + ", ".join(f"{name} ({sum(p.numel() for p in ps)})" for name, ps in blocks))

    # Accuracy: each block's displacement from two sketches against the exact one. A seed's error
    # repeats from step to step when the steps look alike, so several seeds are measured.
    sketches = {
        (dim, seed): ParameterSketch([ps for _, ps in blocks], dim=dim, seed=seed)
        for dim in (64, 256, 1024)
        for seed in range(4)
    }
    errors = {dim: [] for dim, _ in sketches}
    for _ in range(steps):
        before = [[p.detach().clone() for p in ps] for _, ps in blocks]
        sketched = {dim: s.sketch() for dim, s in sketches.items()}
        step()
        exact = np.array(
            [
                float(torch.cat([(p.detach() - q).reshape(-1).double() for p, q in zip(ps, qs)]).norm())
                for (_, ps), qs in zip(blocks, before)
            ]
        )
        for (dim, seed), s in sketches.items():
            errors[dim].append(np.linalg.norm(s.sketch() - sketched[dim, seed], axis=1) / exact - 1.0)
    for dim, errs in errors.items():
        e = np.array(errs)
        print(
            "  dim %4d: relative error of the displacement, rms over %d steps, 4 seeds and %d blocks %.3f (max %.3f);"
            " sqrt(1 / (2 dim)) = %.3f"
            % (dim, steps, e.shape[1], np.sqrt(np.mean(e**2)), np.abs(e).max(), np.sqrt(0.5 / dim))
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    torch.set_num_threads(1)
    reps = 5 if args.quick else 15
    bench_speed(96, 5, reps)
    if not args.quick:
        bench_speed(400, 12, reps)
    bench_main_job(reps, 5 if args.quick else 20)


if __name__ == "__main__":
    main()
