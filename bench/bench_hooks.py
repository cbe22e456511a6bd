"""What the extractor's hooks add to every forward pass of the model.

    python bench/bench_hooks.py            # 20,000 passes of a small model, 300 of the serving model
    python bench/bench_hooks.py --quick

The hooks keep each pass's activations, found again by the logits the pass
returned, and each thread's latest pass. Their bookkeeping runs at every
forward pass of a hooked model, training passes included. Timed, interleaved
in one run, on two copies of a model (one hooked through
LLMExtractor.prepare, one bare):

- a small model (an embedding, three linear layers and a head, batch 1 x 8),
  whose pass is short enough for the bookkeeping to show, in µs per pass;
- the serving benchmark's GPT-2 on a batch of 16 x 256, as a share of its pass.

Also the activations held after many passes whose outputs were dropped (none
should be) and after passes whose outputs are kept (one per output).
"""

import argparse
import copy
import statistics
import time

import torch
import torch.nn as nn

from velmar.core.extractors.llm import LLMExtractor


class Small(nn.Module):
    def __init__(self, vocab=64, width=32):
        super().__init__()
        self.embed = nn.Embedding(vocab, width)
        self.layers = nn.ModuleList([nn.Linear(width, width) for _ in range(3)])
        self.head = nn.Linear(width, vocab)

    def forward(self, ids):
        h = self.embed(ids)
        for layer in self.layers:
            h = torch.relu(layer(h))
        return self.head(h)


def gpt2():
    import transformers

    transformers.logging.set_verbosity_error()
    config = transformers.GPT2Config(vocab_size=256, n_positions=256, n_embd=64, n_layer=3, n_head=4)
    torch.manual_seed(0)
    return transformers.GPT2LMHeadModel(config).eval()


def per_pass(model, bare, x, reps, block=50):
    """Median seconds per pass, hooked and bare, timed in alternating blocks."""
    hooked_t, bare_t = [], []
    with torch.no_grad():
        for _ in range(max(1, reps // block)):
            for m, out in ((model, hooked_t), (bare, bare_t)):
                t = time.perf_counter()
                for _ in range(block):
                    m(x)
                out.append((time.perf_counter() - t) / block)
    return statistics.median(hooked_t), statistics.median(bare_t)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    torch.set_num_threads(1)
    small_reps, big_reps = (2000, 60) if args.quick else (20000, 300)

    torch.manual_seed(0)
    small = Small().eval()
    bare = copy.deepcopy(small)
    ext = LLMExtractor(small)
    x = torch.randint(0, 64, (1, 8))
    ext.prepare(x)
    hooked, plain = per_pass(small, bare, x, small_reps)
    print(f"small model, batch 1 x 8, {len(ext.instrumentor.selected)} hooked layers, {small_reps} passes each")
    print(
        f"  bare pass {plain * 1e6:8.1f} us   hooked {hooked * 1e6:8.1f} us   hooks add {(hooked - plain) * 1e6:6.1f} us"
    )
    held = ext.instrumentor._passes
    print(f"  passes held after {small_reps} passes whose outputs were dropped: {len(held)}")
    with torch.no_grad():
        kept = [small(x) for _ in range(100)]
    print(f"  passes held while 100 outputs are kept: {len(held)}; after they are dropped: ", end="")
    del kept
    print(len(held))

    try:
        model = gpt2()
    except ImportError:
        print("transformers is not installed: the serving model is left out")
        return
    bare = copy.deepcopy(model)
    ids = torch.randint(0, 256, (16, 256), generator=torch.Generator().manual_seed(1))
    LLMExtractor(model).prepare(ids)
    hooked, plain = per_pass(model, bare, ids, big_reps, block=10)
    print(f"serving benchmark's GPT-2, batch 16 x 256, {big_reps} passes each")
    print(
        f"  bare pass {plain * 1e3:8.3f} ms   hooked {hooked * 1e3:8.3f} ms   "
        f"hooks add {100 * (hooked - plain) / plain:+.2f}% (the difference of two medians: noise included)"
    )


if __name__ == "__main__":
    main()
