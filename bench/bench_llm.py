"""Speed and memory of the language-model extractor (velmar.core.extractors.llm).

    python bench/bench_llm.py                 # both workloads, default sizes
    python bench/bench_llm.py --quick         # smaller inputs, fewer repetitions
    python bench/bench_llm.py --refcheck      # 100,000 calls each: memory must stay flat

extract_training: float32 logits (8, 512, 32000) and a model of 24 top-level
Linear(256, 256) children, all tracked; one seeding call, then timed calls.
The extra peak memory of one call is measured in a fresh subprocess (peak RSS
reset through /proc/self/clear_refs, Linux only) and shown against the size of
the logits.

extract_inference: a tiny GPT-2 with random weights (vocabulary 1000, width 64,
4 blocks), token batch 8 x 128, under torch.no_grad(); the time beyond a bare
forward of the same model is what the extractor adds, in time and in peak
memory (each measured in its own subprocess).
"""

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys

import torch
import torch.nn as nn
from _support import raising, rss_growth, rss_kb, timed

from velmar.core.extractors.llm import LLMExtractor


def training_inputs(quick):
    shape = (2, 256, 32000) if quick else (8, 512, 32000)
    g = torch.Generator().manual_seed(0)
    logits = torch.randn(*shape, generator=g)
    torch.manual_seed(0)
    model = nn.Sequential(*[nn.Linear(256, 256) for _ in range(24)])
    return logits, torch.tensor(2.345), model


def tiny_gpt2():
    from transformers import GPT2Config, GPT2LMHeadModel

    torch.manual_seed(0)
    config = GPT2Config(
        vocab_size=1000, n_positions=128, n_embd=64, n_layer=4, n_head=4, bos_token_id=0, eos_token_id=0
    )
    return GPT2LMHeadModel(config).eval()


def token_batch():
    return torch.randint(0, 1000, (8, 128), generator=torch.Generator().manual_seed(0))


def extra_peak_mb(call):
    """Peak RSS of one call beyond what the process held just before it."""
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = rss_kb()
    call()
    return (rss_kb("VmHWM") - before) / 1024.0


# ---------------------------------------------------------------- workloads


def bench_training(quick, reps):
    logits, loss, model = training_inputs(quick)
    ext = LLMExtractor(model)
    ext.extract_training(logits, loss)  # seeds the history
    times = timed(lambda: ext.extract_training(logits, loss), reps)
    logits_mb = logits.numel() * logits.element_size() / 2**20
    return {"median_s": statistics.median(times), "min_s": min(times), "logits_mb": logits_mb}


def bench_inference(reps, calls=10):
    model = tiny_gpt2()
    bare = tiny_gpt2()
    ext = LLMExtractor(model)
    x = token_batch()
    extra, whole, forward = [], [], []
    with torch.no_grad():
        ext.extract_inference(x, None)  # installs the hooks
        bare(x)
        for _ in range(reps):
            turn_e, turn_b = [], []
            for _ in range(calls):
                turn_e.append(timed(lambda: ext.extract_inference(x, None), 1)[0])
                turn_b.append(timed(lambda: bare(x), 1)[0])
            extra.append(statistics.median(a - b for a, b in zip(turn_e, turn_b)))
            whole.append(statistics.median(turn_e))
            forward.append(statistics.median(turn_b))
    return {
        "extra_median_s": statistics.median(extra),
        "call_median_s": statistics.median(whole),
        "forward_median_s": statistics.median(forward),
    }


def memory_child(workload, quick):
    """Runs in a subprocess: the extra peak of one call, as JSON on stdout."""
    if workload == "extract_training":
        logits, loss, model = training_inputs(quick)
        ext = LLMExtractor(model)
        ext.extract_training(logits[:1, :4].clone(), loss)  # warm the code paths
        mb = extra_peak_mb(lambda: ext.extract_training(logits, loss))
    else:
        model, x = tiny_gpt2(), token_batch()
        with torch.no_grad():
            if workload == "bare_forward":
                model(x[:1, :8].clone())
                mb = extra_peak_mb(lambda: model(x))
            else:
                ext = LLMExtractor(model)
                ext.extract_inference(x[:1, :8].clone(), None)
                mb = extra_peak_mb(lambda: ext.extract_inference(x, None))
    print(json.dumps({"extra_mb": mb}))


def measure_memory(workload, quick):
    cmd = [sys.executable, os.path.abspath(__file__), "--memory-child", workload] + (["--quick"] if quick else [])
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])["extra_mb"]


# ---------------------------------------------------------------- reference safety


def refcheck(repeats=100_000):
    """RSS growth over `repeats` calls of each kind, after a warm-up of a tenth."""
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 5))
    ext = LLMExtractor(model)
    logits, loss, x = torch.randn(2, 3, 5), torch.tensor(1.0), torch.randn(3, 4)

    cases = [
        ("extract_training", lambda: ext.extract_training(logits, loss)),
        ("extract_inference", lambda: ext.extract_inference(x, None)),
        ("TypeError device", raising(TypeError, lambda: ext.extract_inference(x, None, device=0))),
        ("TypeError use_sensitivity", raising(TypeError, lambda: ext.extract_inference(x, None, use_sensitivity=1))),
        ("TypeError max_tracked_layers", raising(TypeError, lambda: LLMExtractor(model, "x"))),
        ("TypeError missing argument", raising(TypeError, lambda: ext.extract_training(logits))),
        ("AttributeError loss None", raising(AttributeError, lambda: ext.extract_training(logits, None))),
        ("AttributeError acts None", raising(AttributeError, lambda: ext._z_inference(None))),
    ]
    with torch.no_grad():
        for name, action in cases:
            growth, elapsed = rss_growth(action, repeats)
            print("%-32s %d calls: RSS %+d kB (%.1f us per call)" % (name, repeats, growth, elapsed / repeats * 1e6))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--reps", type=int, default=None)
    parser.add_argument("--refcheck", action="store_true")
    parser.add_argument("--memory-child", choices=["extract_training", "extract_inference", "bare_forward"])
    args = parser.parse_args()
    if args.memory_child:
        memory_child(args.memory_child, args.quick)
        return
    if args.refcheck:
        refcheck()
        return
    reps = args.reps or (3 if args.quick else 5)

    tr = bench_training(args.quick, reps)
    tr_mb = measure_memory("extract_training", args.quick)
    print(
        "extract_training  median %.1f ms (min %.1f ms, %d reps); extra peak %.1f MB = %.2f%% of the %.0f MB logits"
        % (tr["median_s"] * 1e3, tr["min_s"] * 1e3, reps, tr_mb, 100 * tr_mb / tr["logits_mb"], tr["logits_mb"])
    )
    inf = bench_inference(reps, calls=5 if args.quick else 10)
    inf_mb = measure_memory("extract_inference", args.quick) - measure_memory("bare_forward", args.quick)
    print(
        "extract_inference beyond a bare forward: median %.2f ms (whole call %.2f ms, bare forward %.2f ms); "
        "extra peak %.1f MB"
        % (inf["extra_median_s"] * 1e3, inf["call_median_s"] * 1e3, inf["forward_median_s"] * 1e3, inf_mb)
    )


if __name__ == "__main__":
    main()
