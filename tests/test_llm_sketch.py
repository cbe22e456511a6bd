"""ParameterSketch: a linear sketch of each block's weights, whose difference between two steps gives
each block's displacement without a copy of the weights."""

import os
import subprocess
import sys
import weakref

import numpy as np
import pytest
import torch
import torch.nn as nn
from support.memory import growth_kb, refusing
from support.models import tiny_gpt2

from velmar.core.extractors.llm import ParameterSketch


def randn(*shape, seed=0, dtype=torch.float32):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed)).to(dtype)


def exact_norms(blocks):
    return np.array([float(torch.cat([t.reshape(-1).double() for t in b]).norm()) for b in blocks])


# ---------------------------------------------------------------- what a sketch estimates


def _dense(n):
    return [randn(n)], [randn(n, seed=1) * 1e-3]


def _mostly_a_bias(n):
    # An output bias often carries most of a block's change: its few elements must not share buckets.
    return [randn(n), randn(32, seed=1)], [randn(n, seed=2) * 1e-5, randn(32, seed=3) * 1e-2]


def _a_few_rows(n):
    step = torch.zeros(n // 256, 256)
    step[:: max(1, n // 256 // 20)] = randn(256, seed=1) * 1e-3
    return [randn(n // 256, 256)], [step]


STEPS = {"dense": (_dense, 1.5), "mostly-a-bias": (_mostly_a_bias, 1.5), "twenty-rows": (_a_few_rows, 2.5)}


@pytest.mark.parametrize("kind", STEPS.values(), ids=STEPS.keys())
@pytest.mark.parametrize("elements", [20_000, 400_000], ids=lambda n: f"{n}-elements")
@pytest.mark.parametrize("dim", [64, 256, 1024])
def test_the_norm_of_a_step_is_estimated_within_its_stated_spread(kind, elements, dim):
    # A step sketched under 40 seeds: its squared norm is unbiased, and the norm's relative error has
    # about the spread of a sketch with every bucket in use, sqrt(1 / (2 dim)); a bit more for a step
    # confined to a few rows of a big tensor. Small tensors give each element a bucket, big ones
    # every 8th element of a run of 64: both forms are in the table.
    make, factor = kind
    weights, step = make(elements)
    exact = float(torch.cat([s.reshape(-1).double() for s in step]).norm())
    ratios = []
    for seed in range(40):
        sketch = ParameterSketch([weights], dim=dim, seed=seed)
        before = sketch.sketch()
        for w, s in zip(weights, step):
            w += s
        after = sketch.sketch()
        for w, s in zip(weights, step):
            w -= s
        ratios.append(np.linalg.norm(after - before) / exact)
    ratios = np.array(ratios)
    spread = np.sqrt(1.0 / (2 * dim))
    assert abs(np.mean(ratios**2) - 1.0) < 4 * 2 * factor * spread / np.sqrt(len(ratios))
    assert np.sqrt(np.mean((ratios - 1.0) ** 2)) < factor * spread


def test_the_sketch_is_linear_in_the_weights():
    # Float64, so that a + b holds the exact sum of the two float32 draws.
    a, b = randn(700, 300, dtype=torch.float64), randn(700, 300, seed=1, dtype=torch.float64)
    w = a.clone()
    sketch = ParameterSketch([[w]])
    of_a = sketch.sketch()
    w.copy_(b)
    of_b = sketch.sketch()
    w.copy_(a + b)
    of_sum = sketch.sketch()
    np.testing.assert_allclose(of_sum, of_a + of_b, rtol=0, atol=1e-9 * np.abs(of_sum).max())
    w.copy_(2 * a)  # doubling is exact in every step of the sum
    np.testing.assert_array_equal(sketch.sketch(), 2 * of_a)


def test_displacements_of_a_real_step_per_block():
    # One AdamW step of a small GPT-2: every block's displacement read from the sketches, against
    # the exact norm of its change.
    torch.manual_seed(0)
    model = tiny_gpt2().train()
    blocks = [list(model.transformer.wte.parameters()) + list(model.transformer.wpe.parameters())]
    blocks += [list(b.parameters()) for b in model.transformer.h] + [list(model.transformer.ln_f.parameters())]
    sketch = ParameterSketch(blocks, dim=1024)
    before_values = [[t.detach().clone() for t in b] for b in blocks]
    before = sketch.sketch()
    opt = torch.optim.AdamW(model.parameters(), lr=1e-3)
    ids = torch.randint(0, 97, (4, 16), generator=torch.Generator().manual_seed(0))
    model(ids, labels=ids).loss.backward()
    opt.step()
    exact = exact_norms([[t.detach() - t0 for t, t0 in zip(b, b0)] for b, b0 in zip(blocks, before_values)])
    estimate = np.linalg.norm(sketch.sketch() - before, axis=1)
    np.testing.assert_allclose(estimate, exact, rtol=0.2)


# ---------------------------------------------------------------- exactly the same bits


def test_a_frozen_block_reads_exactly_zero_while_another_moves():
    moving, frozen = [randn(500, 600)], [randn(500, 600, seed=1), randn(600, seed=2)]
    sketch = ParameterSketch([moving, frozen])
    before = sketch.sketch()
    moving[0] += 1e-3
    after = sketch.sketch()
    assert np.all(after[1] - before[1] == 0.0)
    assert np.linalg.norm(after[0] - before[0]) > 0


def test_the_same_values_give_the_same_bits_at_any_thread_count():
    blocks = [[randn(1500, 700), randn(700, seed=1)], [randn(900, 1000, seed=2).t()]]
    threads = torch.get_num_threads()
    try:
        torch.set_num_threads(1)
        one = ParameterSketch(blocks).sketch()
        torch.set_num_threads(2)
        two = ParameterSketch(blocks).sketch()
    finally:
        torch.set_num_threads(threads)
    np.testing.assert_array_equal(one, two)


@pytest.mark.slow
def test_the_portable_kernel_gives_the_same_bits():
    code = (
        "import sys, torch\n"
        "from velmar.core.extractors.llm import ParameterSketch\n"
        "g = torch.Generator().manual_seed(0)\n"
        "blocks = [[torch.randn(3000, 70, generator=g)], [torch.randn(5000, generator=g).half()],"
        " [torch.randn(40, 30, generator=g).double().t()]]\n"
        "sys.stdout.buffer.write(ParameterSketch(blocks, dim=100, seed=7).sketch().tobytes())\n"
    )
    outputs = [
        subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, check=True).stdout
        for env in ({k: v for k, v in os.environ.items() if k != "VELMAR_SIMD"}, dict(os.environ, VELMAR_SIMD="scalar"))
    ]
    assert len(outputs[0]) == 3 * 100 * 8 and outputs[0] == outputs[1]


LAYOUTS = {
    "transposed": lambda t: t.t().contiguous().t(),
    "every-other-column": lambda t: torch.cat([t, t], 1)[:, ::2],
    "offset-in-its-storage": lambda t: torch.cat([torch.zeros(5, t.shape[1]), t])[5:],
    "expanded-row": lambda t: t[:1].expand(t.shape[0], t.shape[1]),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("shape", [(7, 9), (900, 700)], ids=["small", "several-work-items"])
def test_a_tensor_reads_the_same_in_any_memory_layout(layout, shape):
    t = layout(randn(*shape))
    assert not t.is_contiguous() or t.storage_offset() > 0
    np.testing.assert_array_equal(ParameterSketch([[t]]).sketch(), ParameterSketch([[t.contiguous()]]).sketch())


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32])
def test_every_dtype_is_read_as_its_exact_values(dtype):
    # The same values held as float64 give the same bits: each element is widened exactly.
    t = randn(300, 70, dtype=dtype)
    one_d = randn(77, seed=1, dtype=dtype)
    sketch = ParameterSketch([[t, one_d]], dim=64, seed=3)
    assert sketch.elements == [300 * 70 + 77]
    want = ParameterSketch([[t.double(), one_d.double()]], dim=64, seed=3).sketch()
    np.testing.assert_array_equal(sketch.sketch(), want)


def test_seeds_and_blocks_draw_their_own_hashes():
    w = randn(4000)
    rows = [ParameterSketch([[w]], seed=s).sketch()[0] for s in (0, 1)]
    rows.append(ParameterSketch([[randn(3)], [w]]).sketch()[1])  # the same tensor as a later block
    assert all(not np.array_equal(rows[i], rows[j]) for i, j in ((0, 1), (0, 2)))
    np.testing.assert_array_equal(ParameterSketch([[w]]).sketch()[0], rows[0])


def test_a_scalar_parameter_and_an_empty_one():
    scale, empty = nn.Parameter(torch.tensor(3.0)), torch.empty(0, 4)
    sketch = ParameterSketch([[scale, empty]], dim=8)
    assert sketch.elements == [1]
    assert np.abs(sketch.sketch()).sum() == 3.0


# ---------------------------------------------------------------- the tensors held


def test_tied_weights_count_once_in_their_first_block():
    model = tiny_gpt2()
    wte, head = model.transformer.wte.weight, model.lm_head.weight
    assert wte is head
    ln_f = list(model.transformer.ln_f.parameters())
    sketch = ParameterSketch([[wte, wte], [head] + ln_f])
    assert sketch.elements == [wte.numel(), sum(p.numel() for p in ln_f)]
    with pytest.raises(ValueError, match="block 1 has no elements"):
        ParameterSketch([[wte], [head]])


def test_the_attributes_are_read_only():
    sketch = ParameterSketch([[randn(5)], [randn(6)]], dim=32, seed=2**64 - 1)
    assert (sketch.blocks, sketch.dim, sketch.seed, sketch.elements) == (2, 32, 2**64 - 1, [5, 6])
    assert repr(sketch) == f"ParameterSketch(blocks=2, dim=32, seed={2**64 - 1}, elements=[5, 6])"
    out = sketch.sketch()
    assert out.shape == (2, 32) and out.dtype == np.float64 and out.flags.c_contiguous
    with pytest.raises(AttributeError):
        sketch.dim = 3


def test_memory_replaced_under_a_parameter_is_read_where_it_now_is():
    p = nn.Parameter(randn(50, 40))
    sketch = ParameterSketch([[p]])
    before = sketch.sketch()
    p.data = p.data * 2  # same shape and dtype, new memory
    np.testing.assert_array_equal(sketch.sketch(), 2 * before)


def test_dropping_the_sketch_releases_its_tensors():
    t = randn(100)
    alive = weakref.ref(t)
    sketch = ParameterSketch([[t]])
    del t
    sketch.sketch()
    assert alive() is not None
    del sketch
    assert alive() is None


class Tagged(torch.Tensor):
    pass


REFUSED = {
    # name: (blocks, keyword arguments, error, message)
    "no-blocks": ([], {}, ValueError, "blocks is empty"),
    "empty-block": ([[randn(3)], []], {}, ValueError, "block 1 has no elements"),
    "only-empty-tensors": ([[torch.empty(0)]], {}, ValueError, "block 0 has no elements"),
    "tensor-as-blocks": (randn(2, 3), {}, TypeError, "blocks is a tensor"),
    "tensor-as-a-block": ([randn(3)], {}, TypeError, "block 0 is a tensor"),
    "not-a-sequence": (5, {}, TypeError, "sequence of sequences"),
    "a-module": ([[nn.Linear(2, 2)]], {}, TypeError, r"block 0, tensor 0 is a Linear, not a torch.Tensor"),
    "meta-device": ([[randn(3), torch.empty(4, device="meta")]], {}, ValueError, "tensor 1 is on device 'meta'"),
    "integer-dtype": ([[torch.zeros(4, dtype=torch.int64)]], {}, TypeError, "has dtype torch.int64"),
    "complex-dtype": ([[torch.zeros(4, dtype=torch.complex64)]], {}, TypeError, "has dtype torch.complex64"),
    "subclass": ([[randn(4).as_subclass(Tagged)]], {}, TypeError, "only plain torch.Tensor"),
    "sparse": ([[randn(4).to_sparse()]], {}, TypeError, "cannot be read in place"),
    "dim-zero": ([[randn(3)]], {"dim": 0}, ValueError, r"dim must lie in \[1, 65536\], got 0"),
    "dim-huge": ([[randn(3)]], {"dim": 2**70}, ValueError, "dim must lie in"),
    "dim-text": ([[randn(3)]], {"dim": "8"}, TypeError, "Argument 'dim' has incorrect type"),
    "seed-negative": ([[randn(3)]], {"seed": -1}, ValueError, r"seed must lie in \[0, 2\*\*64\), got -1"),
    "seed-too-big": ([[randn(3)]], {"seed": 2**64}, ValueError, "seed must lie in"),
    "seed-none": ([[randn(3)]], {"seed": None}, TypeError, "Argument 'seed' has incorrect type"),
}


@pytest.mark.parametrize("blocks, kwargs, error, message", REFUSED.values(), ids=REFUSED.keys())
def test_what_the_sketch_refuses_at_construction(blocks, kwargs, error, message):
    with pytest.raises(error, match=message):
        ParameterSketch(blocks, **kwargs)


def _shrink(p):
    p.untyped_storage().resize_(16)


CHANGED = {
    # name: (change to parameter 0 of block 0, error, message)
    "resized": (
        lambda p: p.requires_grad_(False).resize_(3, 4),
        RuntimeError,
        r"changed shape .* from \(30, 40\) to \(3, 4\)",
    ),
    "new-dtype": (lambda p: setattr(p, "data", p.data.half()), RuntimeError, "changed dtype .* to torch.float16"),
    "storage-shrunk": (_shrink, RuntimeError, "past the end of its storage"),
}


@pytest.mark.parametrize("change, error, message", CHANGED.values(), ids=CHANGED.keys())
def test_a_tensor_changed_after_construction_is_not_read(change, error, message):
    p = nn.Parameter(randn(30, 40))
    sketch = ParameterSketch([[p], [randn(5)]])
    sketch.sketch()
    change(p)
    with pytest.raises(error, match=message):
        sketch.sketch()


def test_state_replaced_by_the_host_is_refused_not_read():
    sketch = ParameterSketch([[randn(5), randn(6)]])
    sketch._tensors = (randn(5),)
    with pytest.raises(TypeError, match="_tensors was replaced"):
        sketch.sketch()
    bare = ParameterSketch.__new__(ParameterSketch)
    with pytest.raises(TypeError, match="not initialised"):
        bare.sketch()


# ---------------------------------------------------------------- references


SKETCH = ParameterSketch([[randn(64, 64), randn(64)], [randn(10)]], dim=16)
LEAK_CASES = {
    "sketch": (SKETCH.sketch, 20_000),
    "construct": (lambda: ParameterSketch([[randn(3)], [randn(4)]]), 20_000),
    "repr": (lambda: repr(SKETCH), 20_000),
    "refused-tensor": (refusing(TypeError, lambda: ParameterSketch([[1.0]])), 20_000),
    "refused-dim": (refusing(ValueError, lambda: ParameterSketch([[randn(3)]], dim=0)), 20_000),
}


@pytest.mark.slow
@pytest.mark.parametrize("action, repeats", LEAK_CASES.values(), ids=LEAK_CASES.keys())
@pytest.mark.memory_growth
def test_memory_stays_flat(action, repeats):
    assert growth_kb(action, repeats) < 1024


def test_square_sums_are_each_blocks_sum_of_squares():
    shared = randn(64, seed=4)
    blocks = [[randn(300), shared], [randn(17, 3, seed=1), shared], [torch.zeros(5)]]
    sums = ParameterSketch(blocks, dim=32).square_sums()
    # A tensor held by several blocks counts in its first only.
    expected = [float((blocks[0][0].double() ** 2).sum() + (shared.double() ** 2).sum()),
                float((blocks[1][0].double() ** 2).sum()), 0.0]  # fmt: skip
    np.testing.assert_allclose(sums, expected, rtol=1e-6)
