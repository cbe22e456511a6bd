"""extract_training against reading its inputs, and its share of a training step.

    python bench/bench_training_step.py            # default: GPT-2 of 4 layers, vocabulary 32,000, batch 4 x 128
    python bench/bench_training_step.py --quick    # fewer repetitions
    python bench/bench_training_step.py --threads 1

On a machine shared with other work, wall times move with the load; the CPU
time per call (all threads together, from time.process_time) moves much
less, so both are printed.

The model is a transformers GPT-2 (4 layers, width 256, 4 heads, 128
positions, vocabulary 32,000: about 11M parameters) with random weights;
nothing is downloaded. One training step is forward, cross-entropy loss,
backward and an AdamW step. On the logits and loss of such a step it times:

- extract_training(logits, loss), after one seeding call;
- one plain read of the same memory by torch sums: logits.sum() plus the sum
  of every parameter of every tracked child (the extractor reads those: a
  tied weight is read once per child that holds it), on torch's threads;

and prints their ratio, the bandwidth the extractor achieves over the bytes it
reads, and its time as a share of the training step.

The extractor reads a tensor tied into two children (GPT-2's token embedding,
which is also the output layer) once, and adds its sum to both. The plain
read above reads it once per child, as the formula does; a second plain read,
of each distinct tensor once, is printed beside it.

A model this fresh predicts nearly uniform distributions (every probability
above 1e-8), for which the kernel takes a shorter way to the entropy. A
trained model's distributions are peaked; the same logits times 12 (entropy
about 4 nats, far below ln 32000 = 10.4) time that case.
"""

import argparse
import gc
import statistics
import time

import torch
from _support import timed

from velmar.core.extractors.llm import LLMExtractor


def gpt2(vocab, layers, width, positions):
    from transformers import GPT2Config, GPT2LMHeadModel

    torch.manual_seed(0)
    config = GPT2Config(
        vocab_size=vocab, n_positions=positions, n_embd=width, n_layer=layers, n_head=4, bos_token_id=0, eos_token_id=0
    )
    return GPT2LMHeadModel(config).train()


def wall_and_cpu(fn):
    """Wall and CPU seconds of one call, the collector held off while it runs."""
    gc.collect()
    gc.disable()
    try:
        c, t = time.process_time(), time.perf_counter()
        fn()
        return time.perf_counter() - t, time.process_time() - c
    finally:
        gc.enable()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--reps", type=int, default=None)
    parser.add_argument("--threads", type=int, default=None, help="torch.set_num_threads (the extractor follows it)")
    args = parser.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)
    reps = args.reps or (5 if args.quick else 15)
    vocab, batch, seq = 32000, 4, 128

    model = gpt2(vocab, 4, 256, seq)
    n_params = sum(p.numel() for p in model.parameters())
    opt = torch.optim.AdamW(model.parameters(), lr=1e-4)
    x = torch.randint(0, vocab, (batch, seq), generator=torch.Generator().manual_seed(0))

    def step():
        out = model(x, labels=x)
        out.loss.backward()
        opt.step()
        opt.zero_grad(set_to_none=True)
        return out

    out = step()  # warm-up
    step_times = timed(step, max(3, reps // 3))
    out = step()
    logits, loss = out.logits, out.loss

    ext = LLMExtractor(model)
    ext.extract_training(logits, loss)
    children = dict(model.named_children())
    tracked = [list(children[name].parameters()) for name in ext._tracked_names if name in children]

    def plain_read():
        with torch.no_grad():
            total = logits.detach().sum()
            for params in tracked:
                for p in params:
                    total = total + p.sum()
            return float(total)

    distinct = list({p.data_ptr(): p for params in tracked for p in params}.values())

    def distinct_read():
        with torch.no_grad():
            total = logits.detach().sum()
            for p in distinct:
                total = total + p.sum()
            return float(total)

    peaked = (logits.detach() * 12).contiguous()
    read_bytes = logits.numel() * logits.element_size() + sum(
        p.numel() * p.element_size() for params in tracked for p in params
    )
    distinct_bytes = logits.numel() * logits.element_size() + sum(p.numel() * p.element_size() for p in distinct)
    plain_read()
    ext_times, read_times, ext_cpu, read_cpu, distinct_times, peaked_times = [], [], [], [], [], []
    for _ in range(reps):  # alternate, so drifts of the machine hit both alike
        for fn, wall, cpu in (
            (lambda: ext.extract_training(logits, loss), ext_times, ext_cpu),
            (plain_read, read_times, read_cpu),
            (distinct_read, distinct_times, []),
            (lambda: ext.extract_training(peaked, loss), peaked_times, []),
        ):
            w, c = wall_and_cpu(fn)
            wall.append(w)
            cpu.append(c)
    t_ext, t_read, t_step = statistics.median(ext_times), statistics.median(read_times), statistics.median(step_times)
    t_distinct, t_peaked = statistics.median(distinct_times), statistics.median(peaked_times)
    print(
        "model: GPT-2, %.1fM parameters, vocabulary %d, batch %d x %d; logits %.1f MB; tracked %s; %d threads"
        % (n_params / 1e6, vocab, batch, seq, logits.numel() * 4 / 2**20, ext._tracked_names, torch.get_num_threads())
    )
    print(
        "extract_training  median %.2f ms (min %.2f)  %.1f GB/s over the %.1f MB it reads (tied tensors once)"
        % (t_ext * 1e3, min(ext_times) * 1e3, distinct_bytes / t_ext / 1e9, distinct_bytes / 2**20)
    )
    print(
        "plain torch read  median %.2f ms (min %.2f)  %.1f GB/s over %.1f MB (tied tensors once per child)"
        % (t_read * 1e3, min(read_times) * 1e3, read_bytes / t_read / 1e9, read_bytes / 2**20)
    )
    print(
        "ratio extract/read %.2fx (fastest against fastest %.2fx); target <= 1.5x"
        % (t_ext / t_read, min(ext_times) / min(read_times))
    )
    print(
        "plain read of each distinct tensor once  median %.2f ms over %.1f MB; ratio extract/read %.2fx"
        % (t_distinct * 1e3, distinct_bytes / 2**20, t_ext / t_distinct)
    )
    print(
        "peaked logits (x12, entropy %.1f nats): extract_training median %.2f ms; ratio to the plain read %.2fx"
        % (float(ext._s_training(peaked, loss)[1]), t_peaked * 1e3, t_peaked / t_read)
    )
    print(
        "CPU time per call (all threads): extract_training %.2f ms, plain read %.2f ms, ratio %.2fx"
        % (min(ext_cpu) * 1e3, min(read_cpu) * 1e3, min(ext_cpu) / min(read_cpu))
    )
    print(
        "training step median %.1f ms; extract_training share %.2f%%; target <= 4%%"
        % (t_step * 1e3, 100 * t_ext / t_step)
    )


if __name__ == "__main__":
    main()
