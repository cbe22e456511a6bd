"""Fuzzes the logits and loss of LLMExtractor.extract_training: float32,
float16, bfloat16 and float64 (and a few others), odd shapes, non-contiguous
layouts, -inf/NaN/huge values and masked rows, a tracked module with a
transposed weight, and a TorchFunctionMode that misreports shapes, strides or
the data pointer. A result that disagrees with the formula of the logit
statistics is a finding too.

    python fuzz/fuzz_extract_training.py -max_total_time=60 fuzz/corpus/extract_training
"""

import _common
import atheris

with atheris.instrument_imports(include=["velmar"]):
    import numpy as np
    import torch
    import torch.nn as nn

    import velmar.core.extractors.llm as llm

from support import llm_reference
from support.lying_mode import LyingMode, named

torch.set_num_threads(1)
DTYPES = [
    torch.float32,
    torch.float16,
    torch.bfloat16,
    torch.float64,
    torch.int64,
    torch.bool,
    torch.float32,
    torch.float16,
    torch.bfloat16,
    torch.float64,
]
FLOAT_DTYPES = (torch.float32, torch.float16, torch.bfloat16, torch.float64)
MASKS = [
    -1e4,
    -1e7,
    -1e9,
    -8.7e6,
    -1.74e7,
    -3.4e38,
    float("-inf"),
    float("inf"),
    float("nan"),
    1e30,
    -1e30,
    65504.0,
    -65504.0,
    0.0,
]


def _model(transposed):
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(4, 3), nn.ReLU(), nn.Linear(3, 2))
    if transposed:
        model[0].weight = nn.Parameter(torch.randn(4, 3).t())
    return model


EXTRACTORS = [llm.LLMExtractor(_model(False)), llm.LLMExtractor(_model(True))]


def logits_from(fdp):
    dtype = _common.pick(fdp, DTYPES)
    ndim = _common.pick(fdp, [2, 2, 3, 3, 1, 0, 4])
    vocab = _common.pick(fdp, [1, 2, 3, 17, 64, 257, 4100])
    shape = tuple(fdp.ConsumeIntInRange(0, 5) for _ in range(max(0, ndim - 1))) + ((vocab,) if ndim else ())
    g = torch.Generator().manual_seed(fdp.ConsumeIntInRange(0, 255))
    x = torch.randn(shape, generator=g, dtype=torch.float64) * _common.pick(fdp, [1.0, 4.0, 60.0, 1e4, 1e-6])
    x += _common.pick(fdp, [0.0, 0.0, 1e4, -1e7, 3e38, 1e300])  # a huge offset
    for _ in range(fdp.ConsumeIntInRange(0, 4)):
        if x.numel():
            value = _common.pick(fdp, MASKS)
            how = fdp.ConsumeIntInRange(0, 2)
            flat = x.view(-1, x.shape[-1]) if x.dim() else x.view(1, 1)
            row = fdp.ConsumeIntInRange(0, flat.shape[0] - 1)
            if how == 0:  # one entry
                flat[row, fdp.ConsumeIntInRange(0, flat.shape[1] - 1)] = value
            elif how == 1:  # every entry of a row but one: masked decoding
                keep = fdp.ConsumeIntInRange(0, flat.shape[1] - 1)
                saved = float(flat[row, keep])
                flat[row] = value
                flat[row, keep] = saved
            else:  # every other column of every row
                flat[:, ::2] = value
    x = x.to(dtype)
    layout = fdp.ConsumeIntInRange(0, 5)
    if layout == 1 and x.dim() >= 2:  # transposed leading dims
        x = x.transpose(0, 1).contiguous().transpose(0, 1)
    elif layout == 2 and x.dim() >= 1:  # strided vocabulary
        x = torch.stack([x, x], dim=-1).select(-1, 0)
    elif layout == 3 and x.dim() >= 2:  # padded rows
        x = torch.cat([x, x], dim=-1)[..., : x.shape[-1]]
    elif layout == 4 and x.dim() >= 2 and x.shape[-2]:  # repeated rows through a zero stride
        x = x[..., :1, :].expand(*x.shape[:-2], 3, x.shape[-1])
    elif layout == 5 and x.numel():  # a storage offset
        x = torch.cat([x.reshape(-1)[:1], x.reshape(-1)])[1:].view(x.shape)
    if fdp.ConsumeIntInRange(0, 7) == 0 and x.is_floating_point() and x.is_leaf:
        x.requires_grad_()
    return x


def loss_from(fdp):
    kind = fdp.ConsumeIntInRange(0, 6)
    if kind <= 2:
        return torch.tensor(
            _common.special_float(fdp) if kind else 2.5,
            dtype=_common.pick(fdp, [torch.float32, torch.float16, torch.float64, torch.bfloat16]),
        )
    if kind == 3:
        return torch.full(_common.pick(fdp, [(1,), (1, 1), (2,), (0,)]), 1.5)
    if kind == 4:
        return torch.tensor(3, dtype=torch.int64)
    return _common.odd_value(fdp)


def misreport(what, factor):
    """Answers the metadata queries a kernel makes with numbers larger than the truth."""
    scaled = {
        "size": [
            (
                named("size", "__get__"),
                lambda out: (
                    torch.Size((out[0] * factor,) + tuple(out[1:])) if isinstance(out, torch.Size) and len(out) else out
                ),
            ),
            (named("size"), lambda out: out * factor if isinstance(out, int) else out),
        ],
        "stride": [
            (named("stride"), lambda out: tuple(s * factor for s in out) if isinstance(out, tuple) else out * factor)
        ],
        "numel": [(named("numel"), lambda out: out * factor)],
        "data_ptr": [(named("data_ptr"), lambda out: out + 4096 * factor)],
        "storage_offset": [(named("storage_offset"), lambda out: out + 1000 * factor)],
    }
    return LyingMode(*scaled[what])


def stats_agree(got, logits):
    try:
        want = llm_reference.logit_stats(logits)
    except Exception:
        return True
    got = np.asarray(got, dtype=np.float64)
    want = np.asarray(want, dtype=np.float64)
    finite = want[np.isfinite(want)]
    scale = max(1.0, float(np.abs(finite).max())) if finite.size else 1.0
    return np.allclose(got, want, rtol=1e-3, atol=1e-4 * scale, equal_nan=True)


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    ext = EXTRACTORS[fdp.ConsumeIntInRange(0, 7) == 0]
    logits = logits_from(fdp)
    loss = loss_from(fdp)
    lie = fdp.ConsumeIntInRange(0, 11)
    what = ("size", "stride", "numel", "data_ptr", "storage_offset")[lie] if lie < 5 else None
    try:
        if what:
            with misreport(what, fdp.ConsumeIntInRange(2, 1000)):
                ext.extract_training(logits, loss)
            return
        s, z = ext.extract_training(logits, loss)
    except _common.REFUSALS:
        return
    if logits.dtype in FLOAT_DTYPES and logits.dim() in (2, 3) and not stats_agree(s[1:], logits):
        raise AssertionError(
            "logit statistics %r differ from the formula's %r for %s logits %r"
            % (s[1:], llm_reference.logit_stats(logits), logits.dtype, logits)
        )


if __name__ == "__main__":
    _common.run(TestOneInput)
