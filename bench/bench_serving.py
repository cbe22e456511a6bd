"""The serving watch's cost beside the forward pass it reads.

    python bench/bench_serving.py            # the main job's model, a batch of 16 x 256
    python bench/bench_serving.py --quick    # fewer repetitions

The model is the main job's GPT-2 (3 layers, width 64, 4 heads, 256
positions, byte-level vocabulary of 256) with random weights; nothing is
downloaded. On one right-padded batch of 16 sequences of up to 256 tokens
(with an attention mask) it times, interleaved in one run:

- the host's forward pass under torch.no_grad();
- extract_sequences on that pass (one S and one Z row per sequence);
- scoring those 16 rows with a fitted monitor and judging the requests
  (ServingWatch.judge_rows: score_batch, the worst sequence per request, the
  threshold for the request's size);

and prints the medians and the share of the forward pass that the watch adds.
Wall times move with the load of a shared machine; the CPU time per call moves
less, so both are printed.
"""

import argparse
import statistics
import time

import torch

from velmar.core.extractors.llm import LLMExtractor
from velmar.watch import ServingWatch


def build(width=64, layers=3, positions=256):
    import transformers

    transformers.logging.set_verbosity_error()
    config = transformers.GPT2Config(
        vocab_size=256,
        n_positions=positions,
        n_embd=width,
        n_layer=layers,
        n_head=4,
        resid_pdrop=0.0,
        embd_pdrop=0.0,
        attn_pdrop=0.0,
    )
    torch.manual_seed(0)
    return transformers.GPT2LMHeadModel(config).eval()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--threads", type=int, default=1, help="torch threads (the main job runs with 1)")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    reps = 15 if args.quick else 60
    model = build()
    gen = torch.Generator().manual_seed(1)
    ids = torch.randint(0, 256, (16, 256), generator=gen)
    mask = torch.ones_like(ids)
    for i, n in enumerate(torch.randint(32, 257, (16,), generator=gen).tolist()):
        mask[i, n:] = 0
    mask[0] = 1  # the longest request sets the batch's length
    batch = {"input_ids": ids * mask, "attention_mask": mask}
    extractor = LLMExtractor(model)
    extractor.prepare(batch)
    watch = ServingWatch(extractor, monitor_options={"epochs": 5})
    for _ in range(20):  # a reference of 320 rows, enough to fit the monitor the cost is measured with
        x = torch.randint(0, 256, (16, 256), generator=gen)
        with torch.no_grad():
            watch.learn(x, model(x))
    watch.fit()
    sizes = [1, 2, 4, 8, 1]  # five requests in the batch
    holder = {}

    def forward():
        with torch.no_grad():
            holder["out"] = model(**batch)

    def extract():
        holder["rows"] = watch.rows(batch, holder["out"])

    def judge():
        watch.judge_rows(*holder["rows"], sizes)

    samples = {"forward pass": [], "extract_sequences": [], "judge (score + verdicts)": []}
    cpu = {k: [] for k in samples}
    forward(), extract(), judge()
    for _ in range(reps):
        for name, fn in zip(samples, (forward, extract, judge)):
            t, c = time.perf_counter(), time.process_time()
            fn()
            samples[name].append(time.perf_counter() - t)
            cpu[name].append(time.process_time() - c)
    med = {k: statistics.median(v) * 1e3 for k, v in samples.items()}
    med_cpu = {k: statistics.median(v) * 1e3 for k, v in cpu.items()}
    print(
        "batch 16 x 256 (right-padded, %d tokens in the mask), torch threads %d, %d repetitions"
        % (int(mask.sum()), args.threads, reps)
    )
    for k in samples:
        print("  %-26s %8.3f ms wall  %8.3f ms CPU" % (k, med[k], med_cpu[k]))
    watch_ms = med["extract_sequences"] + med["judge (score + verdicts)"]
    watch_cpu = med_cpu["extract_sequences"] + med_cpu["judge (score + verdicts)"]
    print(
        "  the watch: %.3f ms = %.1f%% of the forward pass (CPU: %.1f%%)"
        % (watch_ms, 100 * watch_ms / med["forward pass"], 100 * watch_cpu / med_cpu["forward pass"])
    )
    print("  of which extract_sequences: %.1f%%" % (100 * med["extract_sequences"] / med["forward pass"]))


if __name__ == "__main__":
    main()
