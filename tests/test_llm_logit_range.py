"""Logit statistics over the whole range of every dtype the kernels read.

The reference is the formula in float64 after the float32 conversion the
formula starts with (`llm_reference.logit_stats64`); the tolerance is the
module's usual one (`llm_reference.assert_stats_close`: relative 2e-5 plus
2e-6 of the largest statistic). NaN or +inf in a row, and a row of only
-inf, make every statistic NaN, exactly as the plain torch formula does
(but the margin of a one-token vocabulary, which the formula fixes at 0).
"""

import os
import subprocess
import sys

import numpy as np
import pytest
import torch
import torch.nn as nn
from support import llm_reference as ref

import velmar.core.extractors.llm as llm

DTYPES = [torch.float32, torch.float16, torch.bfloat16, torch.float64]
LOSS = torch.tensor(0.5)
TOKENS = torch.zeros(2, 8, dtype=torch.long)


@pytest.fixture(scope="module")
def ext():
    return llm.LLMExtractor(nn.Linear(2, 2))


def randn(rows, vocab, seed=0):
    return torch.randn(rows, vocab, generator=torch.Generator().manual_seed(seed), dtype=torch.float64)


def masks(dtype):
    fi = torch.finfo(dtype)
    return [-1e4, -1e7, -1e9, fi.min, float("-inf")]


def masked(dtype, vocab=300, rows=24, every=3):
    """Random rows with every third entry (and the first rows almost all) masked, one mask value per row group."""
    out = randn(rows, vocab)
    values = masks(dtype)
    for r in range(rows):
        m = values[r % len(values)]
        out[r, torch.arange(vocab) % every == r % every] = m
        if r < len(values):  # a single survivor, as with a forced token
            out[r, 1:] = m
    return out


def peak(dtype):
    # The issue's row: one 0 among masks, where the formula gives entropy 0 and max probability 1.
    return torch.tensor([[0.0] + [m] * 3 for m in masks(dtype)], dtype=torch.float64)


def magnitudes(dtype):
    """Rows of random values scaled across the dtype's range, from tiny to near its maximum."""
    fi = torch.finfo(dtype)
    top = int(np.floor(np.log10(fi.max)))
    scales = [10.0**k for k in range(int(np.log10(fi.tiny)), top + 1, 2)] + [fi.max / 4]
    base = randn(len(scales), 200, seed=1)
    return base * torch.tensor(scales, dtype=torch.float64)[:, None]


def offsets(dtype):
    """Small differences on huge offsets (rounded away in narrow dtypes), and the dtype's extremes."""
    fi = torch.finfo(dtype)
    rows = []
    for off in (1e4, 1e7, 1e30, 1e300, fi.max / 2, fi.max):
        off = min(off, fi.max)
        for sign in (1.0, -1.0):
            rows.append(sign * off + randn(1, 100, seed=2)[0] * (off * 1e-3))
    rows.append(torch.full((100,), fi.min, dtype=torch.float64))
    rows.append(torch.cat([torch.tensor([fi.max]), torch.full((99,), fi.min, dtype=torch.float64)]))
    return torch.stack(rows)


def late_peak(dtype):
    # The maximum in a later block than the masked start: the running normaliser rescales.
    out = torch.full((6, 5000), masks(dtype)[1], dtype=torch.float64)
    out[:, 4000:] = randn(6, 1000, seed=3)
    out[1, 0] = 0.0
    out[2, :] = masks(dtype)[3]
    out[2, 4999] = 1.0
    return out


def many_rows(dtype):
    # Enough work for the threaded path, masks spread over the rows.
    out = randn(48, 4100, seed=4) * 8
    out[::2, ::5] = masks(dtype)[4]
    out[1::4, 7::11] = masks(dtype)[3]
    return out


def poisoned(dtype):
    out = randn(6, 300, seed=5)
    out[1, 7] = float("nan")
    return out


def plus_inf(dtype):
    out = randn(6, 300, seed=6)
    out[3, 100] = float("inf")
    return out


def all_masked(dtype):
    out = randn(4, 300, seed=7)
    out[2] = float("-inf")
    return out


def one_token(dtype):
    # one-token vocabularies: the margin is zero by definition, even where a
    # NaN, +inf or -inf leaves the rest of the row unnormalisable
    return torch.tensor([[1.5], [float("inf")], [float("nan")], [float("-inf")]])


def spread(dtype):
    # Every probability at least 1e-8, as early in training, where the kernel
    # takes a shorter way to the same sum; rows where that fails before,
    # between and after them, and a maximum in a later block.
    out = randn(8, 5000, seed=8) * 0.3
    out[0] *= 40
    out[3, 4500] = 3.0
    out[5] *= 20
    out[6, 17] = 4.0
    return out


def spread_edge(dtype):
    # The smallest probability e^-t / Z on either side of 1e-8.
    out = torch.zeros(7, 3000, dtype=torch.float64)
    for r, t in enumerate((10.2, 10.3, 10.35, 10.4, 10.45, 10.5, 11.0)):
        out[r, ::7] = -t
    return out


def flat_runs(dtype):
    # Runs of spread-out rows, which need no second pass over their
    # exponentials, each broken by a row that does, in every worker's share:
    # after a few such rows a worker stops keeping the exponentials and must
    # take them again for the row that breaks the run.
    out = randn(16, 5000, seed=9) * 0.3
    out[3] *= 20  # peaked
    out[7, 100] = -9.2  # one probability of about 2e-8
    out[11, :2048] = masks(dtype)[4]  # a first block all -inf
    out[15, 4999] = 12.0  # one token far above the rest
    return out


def wide_vocab(dtype):
    # Spread-out rows over 2^18 tokens: the 1e-8 inside the logarithm adds
    # about 2.6e-3 to the sum, which the flat form must carry.
    return randn(2, 1 << 18, seed=10) * 0.3


def shared_logit(dtype):
    # Thousands of tokens sharing one logit, at two values (exact in every
    # dtype) where a coarse exponential errs most, in opposite directions:
    # the error no longer averages out over the tokens, and the two rows'
    # entropies are nearly equal, so their spread shows all of it.
    out = torch.full((2, 2216), float("-inf"), dtype=torch.float64)
    out[:, 0] = 0.0
    out[0, 1:] = -9.4375
    out[1, 1:578] = -7.90625
    return out


KINDS = {
    f.__name__: f
    for f in (
        masked,
        peak,
        magnitudes,
        offsets,
        late_peak,
        many_rows,
        poisoned,
        plus_inf,
        all_masked,
        one_token,
        spread,
        spread_edge,
        flat_runs,
        wide_vocab,
        shared_logit,
    )
}


def cases():
    for dtype in DTYPES:
        for name, make in KINDS.items():
            yield pytest.param(make, dtype, id=f"{name}-{str(dtype).split('.')[-1]}")


@pytest.mark.parametrize("make, dtype", list(cases()))
def test_logit_statistics_over_the_range(ext, make, dtype):
    logits = make(dtype).to(dtype)  # values beyond a narrow dtype's range become +-inf
    want = ref.logit_stats64(logits)
    train = ext._s_training(logits, LOSS)[1:]
    rows, vocab = logits.shape
    three_d = logits.reshape(1, rows, vocab) if rows % 2 else logits.reshape(2, rows // 2, vocab)
    infer = ext._s_inference(TOKENS, three_d)[:5]
    for got in (train, infer):
        assert np.array_equal(np.isnan(got), np.isnan(want)), (got, want)
        ref.assert_stats_close(got, want)


@pytest.mark.parametrize("dtype", DTYPES)
def test_the_issue_row(ext, dtype):
    for m in masks(dtype):
        logits = torch.tensor([[0.0, m, m, m]]).to(dtype)
        np.testing.assert_array_equal(ext._s_training(logits, LOSS)[1:], [0.0, 0.0, 1.0, 0.0, 1.0])


@pytest.mark.slow
@pytest.mark.skipif(os.environ.get("VELMAR_SIMD") == "scalar", reason="this run already forces the portable kernels")
def test_the_sweep_holds_for_the_portable_kernels():
    # VELMAR_SIMD=scalar forces the variant a CPU without AVX2 runs; the
    # sweep must hold for it as for the variant this CPU picks.
    env = dict(os.environ, VELMAR_SIMD="scalar")
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-x",
            "-p",
            "no:cacheprovider",
            __file__,
            "-k",
            "over_the_range or issue_row",
        ],
        env=env,
        capture_output=True,
        text=True,
        cwd=os.path.dirname(__file__),
    )
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
