"""Rows per sequence: each sequence's S and Z from its own positions, after the host's forward pass."""

import numpy as np
import pytest
import torch
from support import llm_reference
from support.models import TinyLM, ids

from velmar.core.extractors.llm import LLMExtractor


def prepared(model, vocab=50):
    ext = LLMExtractor(model)
    ext.prepare(torch.randint(0, vocab, (2, 6)))
    return ext


def hooked(ext):
    return list(ext.instrumentor.get_activations().values())


class Recorded:
    """An instrumentor that hands out given activations, as a host's own may."""

    def __init__(self, acts):
        self.acts = acts
        self.selected = list(acts)

    def get_activations(self):
        return self.acts


def assert_rows_close(got, want):
    for g, w in zip(got, want):
        assert g.dtype == np.float32 and g.shape == w.shape
        llm_reference.assert_stats_close(g, w)


def padded(x, lengths, side):
    """Sequences x[i, :lengths[i]] padded with id 0 to the right or the left, and their mask."""
    out, mask = torch.zeros_like(x), torch.zeros_like(x)
    for i, n in enumerate(lengths):
        if side == "right":
            out[i, :n], mask[i, :n] = x[i, :n], 1
        else:
            out[i, -n:], mask[i, -n:] = x[i, :n], 1
    return out, mask


@pytest.mark.parametrize("side", ["none", "right", "left"])
def test_rows_match_the_formulas_over_each_sequences_masked_positions(side):
    torch.manual_seed(0)
    model = TinyLM().eval()
    ext = prepared(model)
    x = ids(batch=4, length=12)
    mask = None
    if side != "none":
        x, mask = padded(x, [12, 7, 3, 1], side)
    with torch.no_grad():
        out = model(x)
    got = ext.extract_sequences(x, out, mask)
    want = llm_reference.sequence_rows(x, out, hooked(ext), mask)
    assert got[0].shape == (4, 6) and got[1].shape == (4, 2 + len(hooked(ext)) * (5 + 8))
    assert_rows_close(got, want)
    if side != "none":  # a single position has no next token to predict
        np.testing.assert_array_equal(got[1][3, :2], [0.0, 0.0])


def test_a_sequences_row_does_not_depend_on_its_companions_or_the_padding(gpt2):
    """GPT-2 with right padding: a sequence alone, and among longer ones, gives the same row."""
    model = gpt2
    ext = prepared(model)
    x = torch.randint(0, 97, (5, 20), generator=torch.Generator().manual_seed(3))
    lengths = [20, 9, 14, 5, 20]
    batch, mask = padded(x, lengths, "right")
    with torch.no_grad():
        out = model(input_ids=batch, attention_mask=mask)
    S, Z = ext.extract_sequences({"input_ids": batch, "attention_mask": mask}, out)
    for i, n in enumerate(lengths):
        alone = x[i : i + 1, :n]
        with torch.no_grad():
            one = model(input_ids=alone)
        s1, z1 = ext.extract_sequences(alone, one)
        np.testing.assert_allclose(S[i], s1[0], rtol=1e-4, atol=1e-5)
        np.testing.assert_allclose(Z[i], z1[0], rtol=1e-4, atol=1e-4)


def test_the_mask_comes_from_a_mapping_batch_unless_given():
    torch.manual_seed(0)
    model = TinyLM().eval()
    ext = prepared(model)
    x, mask = padded(ids(batch=3, length=10), [10, 4, 6], "right")
    with torch.no_grad():
        out = model(x)
    from_batch = ext.extract_sequences({"input_ids": x, "attention_mask": mask}, out)
    given = ext.extract_sequences(x, out, mask.bool().numpy().tolist())
    for a, b in zip(from_batch, given):
        np.testing.assert_array_equal(a, b)
    # An explicit mask wins over the batch's own.
    everything = ext.extract_sequences({"input_ids": x, "attention_mask": mask}, out, torch.ones_like(x))
    np.testing.assert_array_equal(everything[0], ext.extract_sequences(x, out)[0])
    # A flat mask holds the rows one after the other.
    flat = ext.extract_sequences(x, out, mask.reshape(-1))
    for a, b in zip(from_batch, flat):
        np.testing.assert_array_equal(a, b)


INTEGER_DTYPES = [torch.uint8, torch.int8, torch.int16, torch.int32, torch.int64] + [
    getattr(torch, name) for name in ("uint16", "uint32", "uint64") if hasattr(torch, name)
]


@pytest.mark.parametrize("dtype", INTEGER_DTYPES, ids=str)
def test_token_ids_of_any_integer_dtype_give_the_likelihood(dtype):
    x = ids(batch=3, length=9)
    logits = torch.randn(3, 9, 50)
    ext = prepared(TinyLM().eval())
    ext.instrumentor = Recorded({"a": torch.randn(3, 9, 16)})
    want = ext.extract_sequences(x, logits)
    assert np.all(want[1][:, 0] > 0)  # the observed tokens' likelihood
    for a, b in zip(ext.extract_sequences(x.to(dtype), logits), want):
        np.testing.assert_array_equal(a, b)
    # A boolean input is no token ids: no likelihood columns.
    assert np.all(ext.extract_sequences(x > 20, logits)[1][:, :2] == 0.0)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16, torch.float64])
@pytest.mark.parametrize("layout", ["contiguous", "transposed"])
def test_any_float_dtype_and_layout_of_logits_and_activations(dtype, layout):
    torch.manual_seed(0)
    ext = prepared(TinyLM().eval())
    x = ids(batch=3, length=9)
    logits = torch.randn(3, 9, 50).to(dtype)
    acts = [torch.randn(3, 9, 16).to(dtype), torch.randn(3, 4).to(dtype)]  # positions, and pooled
    if layout == "transposed":  # vocabulary not contiguous: read through a float32 copy
        logits = logits.transpose(1, 2).contiguous().transpose(1, 2)
        acts[0] = acts[0].transpose(1, 2).contiguous().transpose(1, 2)
    ext.instrumentor = Recorded({"a": acts[0], "b": acts[1]})
    got = ext.extract_sequences(x, logits, projection_dim=3, projection_seed=7)
    assert got[1].shape == (3, 2 + 2 * (5 + 3))
    assert_rows_close(got, llm_reference.sequence_rows(x, logits, acts, k=3, seed=7))


def test_projection_seed_and_width_choose_the_columns():
    torch.manual_seed(0)
    model = TinyLM().eval()
    ext = prepared(model)
    x = ids(batch=2, length=8)
    with torch.no_grad():
        out = model(x)
    base = ext.extract_sequences(x, out)[1]
    np.testing.assert_array_equal(base, ext.extract_sequences(x, out, projection_seed=0)[1])
    other = ext.extract_sequences(x, out, projection_seed=1)[1]
    assert not np.array_equal(base, other)
    np.testing.assert_array_equal(base[:, :7], other[:, :7])  # likelihood and the first layer's statistics
    assert ext.extract_sequences(x, out, projection_dim=0)[1].shape == (2, 2 + len(hooked(ext)) * 5)


def bad_cases():
    x = ids(batch=2, length=6)
    logits = torch.randn(2, 6, 50)
    return {
        "mask of another size": (dict(x=x, output=logits, attention_mask=torch.ones(2, 5)), ValueError, "elements"),
        "mask of the batch's size and another shape": (
            dict(x=x, output=logits, attention_mask=torch.ones(6, 2)),
            ValueError,
            r"shape \(6, 2\) \(12 elements\), the batch \(2, 6\)",
        ),
        "mask with a third dimension": (
            dict(x=x, output=logits, attention_mask=torch.ones(2, 6, 1)),
            ValueError,
            "shape",
        ),
        "mask holding NaN": (
            dict(x=x, output=logits, attention_mask=torch.tensor([[1.0] * 6, [1.0] * 5 + [float("nan")]])),
            ValueError,
            "NaN",
        ),
        "mask of strings": (dict(x=x, output=logits, attention_mask=[["1"] * 6] * 2), TypeError, "numbers or booleans"),
        "integer logits": (dict(x=x, output=logits.long()), TypeError, "torch.int64 tensor, not floating-point logits"),
        "boolean logits": (dict(x=x, output=logits > 0), TypeError, "torch.bool tensor, not floating-point"),
        "complex logits": (dict(x=x, output=logits.to(torch.complex64)), TypeError, "torch.complex64 tensor"),
        "float projection_seed": (dict(x=x, output=logits, projection_seed=1.5), TypeError, "projection_seed"),
        "boolean projection_seed": (dict(x=x, output=logits, projection_seed=True), TypeError, "projection_seed"),
        "float projection_dim": (dict(x=x, output=logits, projection_dim=8.0), TypeError, "projection_dim"),
        "a sequence with no position": (
            dict(x=x, output=logits, attention_mask=torch.tensor([[1] * 6, [0] * 6])),
            ValueError,
            "sequence 1",
        ),
        "token outside the logits": (dict(x=x + 100, output=logits), ValueError, "token id"),
        "logits of another batch": (dict(x=x, output=logits[:1]), ValueError, "sequences"),
        "one-dimensional logits": (dict(x=x, output=torch.randn(50)), ValueError, "dimensions"),
        "projection too wide": (dict(x=x, output=logits, projection_dim=1000), ValueError, "projection_dim"),
        "projection_dim not a number": (dict(x=x, output=logits, projection_dim="8"), TypeError, "projection_dim"),
        "no logits": (dict(x=x, output={"past": None}), TypeError, "logits"),
    }


@pytest.mark.parametrize("case", sorted(bad_cases()))
def test_bad_input_raises_a_clear_error(case):
    ext = prepared(TinyLM().eval())
    kwargs, error, text = bad_cases()[case]
    ext.instrumentor = Recorded({"a": torch.randn(2, 6, 16)})
    with pytest.raises(error, match=text):
        ext.extract_sequences(**kwargs)


def test_unprepared_extractor_says_what_to_do():
    ext = LLMExtractor(TinyLM())
    with pytest.raises(RuntimeError, match="prepare"):
        ext.extract_sequences(ids(), torch.randn(3, 12, 50))
