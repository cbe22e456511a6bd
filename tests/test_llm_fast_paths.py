"""Which path the extractor's statistics take: our kernels reading the tensor in place, or the torch
formula. The numbers agree either way, so only these counts show that a torch upgrade made the
kernels step aside; and every SIMD variant the machine supports runs the kernel tests."""

import json
import os
import platform
import subprocess
import sys

import pytest
import torch
import torch.nn as nn
from support import fast_paths
from support import llm_reference as ref

import velmar.core.extractors.llm as llm

E = llm.LLMExtractor
LOSS = torch.tensor(2.5)
VARIANTS = ("scalar", "avx2", "avx512")

pytestmark = pytest.mark.usefixtures("fresh_counts")


def ran():
    """The paths that ran since the last call, with their counts."""
    return fast_paths.ran(llm)


def best_variant():
    """The variant the activation kernels run: every variant is built for them."""
    E(nn.Module())._z_inference({"a": torch.randn(4, 8)})
    counts = ran()
    (variant,) = [v for v in VARIANTS if counts.get(f"kernels.activation.{v}")]
    return variant


class Tagged(torch.Tensor):
    """A subclass may redefine element access: the kernels leave it to torch."""


def randn(*shape):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(0))


# (input, path) for the logit statistics
LOGITS = {
    "2d": (lambda: randn(64, 100), "native"),
    "3d-transposed": (lambda: randn(7, 3, 30).transpose(0, 1), "native"),
    "bfloat16": (lambda: randn(5, 33).to(torch.bfloat16), "native"),
    "strided-vocab": (lambda: randn(12, 90)[:, ::3], "torch"),
    "int64": (lambda: torch.randint(-5, 5, (8, 30)), "torch"),
    "subclass": (lambda: randn(6, 40).as_subclass(Tagged), "torch"),
    "negated-view": (lambda: torch._neg_view(randn(6, 40)), "torch"),
}


@pytest.mark.parametrize("make, path", LOGITS.values(), ids=LOGITS.keys())
def test_logit_statistics_path(make, path):
    logits = make()
    ran()
    E(nn.Module())._s_training(logits, LOSS)
    counts = ran()
    assert counts.get(f"logit_stats.{path}") == 1, counts
    assert ("logit_stats.torch" if path == "native" else "logit_stats.native") not in counts
    assert any(k.startswith("kernels.") for k in counts) == (path == "native")


def one_rare_token():
    """A spread-out row with one probability of about 2e-8 in its first block."""
    row = randn(1, 5000) * 0.1
    row[0, 100] = -9.2
    return row


# (logits, and the blocks of 2048 whose entropy takes each form: flat (no second pass), spread
# (short form per element), log (one logarithm per element)): the spread forms need every
# probability of the block at least 1e-8 and none above 1/4; the flat form, moreover, needs the
# block's smallest probability far enough above 1e-8 that the term it drops is negligible
ENTROPY_FORMS = {
    "spread-out": (lambda: randn(6, 5000) * 0.3, 18, 0, 0),
    "one-rare-token": (one_rare_token, 2, 1, 0),
    "peaked": (lambda: randn(6, 5000) * 12, 0, 0, 18),
    "one-token-dominant": (lambda: torch.cat([torch.tensor([[9.0]]), randn(1, 599) * 0.1], 1), 0, 0, 1),
    # the row after a peaked one skips the sums the short forms need; seeing it could have
    # taken them, the worker takes them again for the rows after it
    "peaked-row-first": (lambda: torch.cat([randn(1, 5000) * 12, randn(3, 5000) * 0.3]), 6, 0, 6),
}


@pytest.mark.parametrize("make, flat, spread, per_element", ENTROPY_FORMS.values(), ids=ENTROPY_FORMS.keys())
def test_entropy_form_per_block(make, flat, spread, per_element):
    threads = torch.get_num_threads()
    torch.set_num_threads(1)  # one worker, so the rows keep their order
    try:
        ran()
        E(nn.Module())._s_training(make(), LOSS)
        counts = ran()
    finally:
        torch.set_num_threads(threads)
    forms = tuple(counts.get(f"logit_stats.{form}_blocks", 0) for form in ("flat", "spread", "log"))
    assert forms == (flat, spread, per_element)


ACTIVATIONS = {
    "2d": (lambda: randn(5, 9), "native"),
    "batch-strided": (lambda: randn(10, 9)[::2], "native"),
    "transposed": (lambda: randn(20, 6).t(), "torch"),
    "subclass": (lambda: randn(5, 9).as_subclass(Tagged), "torch"),
}


@pytest.mark.parametrize("make, path", ACTIVATIONS.values(), ids=ACTIVATIONS.keys())
def test_activation_statistics_path(make, path):
    acts = {"a": make()}
    ran()
    E(nn.Module())._z_inference(acts)
    assert ran().get(f"activation_stats.{path}") == 1


def layers():
    return nn.Sequential(nn.Linear(4, 3), nn.ReLU(), nn.Linear(3, 2))


def with_an_empty_parameter():
    model = layers()
    model[2].unused = nn.Parameter(torch.empty(0, 3))
    return model


ONE_PASS_MODELS = {"linear layers": layers, "an empty parameter": with_an_empty_parameter}


@pytest.mark.parametrize("make", ONE_PASS_MODELS.values(), ids=ONE_PASS_MODELS.keys())
def test_a_training_step_reads_logits_and_weights_in_one_pass(make):
    torch.manual_seed(0)
    model = make()
    ext = E(model)
    ran()
    ext.extract_training(randn(8, 50), LOSS)
    counts = ran()
    assert counts.get("training_pass.joint") == 1 and "logit_stats.torch" not in counts
    assert "weight_norm.torch" not in counts
    want = {name: ref.module_norm(child, exact=True) for name, child in model.named_children()}
    assert ext._prev_norms == pytest.approx(want, rel=1e-6)


def test_weights_of_a_subclass_are_summed_by_torch():
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(4, 3), nn.ReLU(), nn.Linear(3, 2))
    ext = E(model)
    model[0].weight = nn.Parameter(model[0].weight.detach().as_subclass(Tagged))
    ran()
    ext.extract_training(randn(8, 50), LOSS)
    counts = ran()
    assert counts.get("training_pass.split") == 1 and counts.get("logit_stats.native") == 1
    assert counts.get("weight_norm.torch") == 1 and counts.get("weight_norm.native") == 1


# this file first: its tests reset the counts that the child reads at the end
KERNEL_TESTS = [os.path.basename(__file__), "test_llm_training.py", "test_llm_inference.py", "test_llm_metadata.py"]


@pytest.mark.slow
@pytest.mark.skipif("VELMAR_SIMD" in os.environ, reason="this run already forces a variant")
@pytest.mark.parametrize("variant", VARIANTS[:-1])
def test_kernel_tests_pass_under_every_lower_variant(variant):
    """VELMAR_SIMD caps the variant (read once per process, hence a process per variant); the best one
    runs in the main run. The child checks that the capped variant, and no other, ran."""
    best = best_variant()
    if VARIANTS.index(variant) >= VARIANTS.index(best):
        pytest.skip(f"{variant} is this machine's best variant or above it")
    child = (
        "import sys, pytest\n"
        "import velmar.core.extractors.llm as llm\n"
        f"rc = pytest.main(['-q', '-x', '-p', 'no:cacheprovider', *{KERNEL_TESTS!r}])\n"
        "ran = {k for k, n in llm._fast_paths().items() if n and k.startswith('kernels.')}\n"
        f"sys.exit(rc or (0 if ran and {{k.rsplit('.', 1)[1] for k in ran}} == {{'{variant}'}} else print(ran) or 3))\n"
    )
    run = subprocess.run(
        [sys.executable, "-c", child],
        env=dict(os.environ, VELMAR_SIMD=variant),
        capture_output=True,
        text=True,
        cwd=os.path.dirname(__file__),
    )
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]


def cpu_best():
    """The best variant this CPU offers, read from /proc/cpuinfo rather than from the module's detection."""
    with open("/proc/cpuinfo") as f:
        flags = next((line.split(":", 1)[1].split() for line in f if line.startswith("flags")), [])
    if {"avx512f", "avx512vl", "avx512bw", "avx512dq", "avx2", "fma"} <= set(flags):
        return "avx512"
    return "avx2" if {"avx2", "fma"} <= set(flags) else "scalar"


# Each kernel family, run alone in the child below.
FAMILY_CALLS = """
import json, torch, torch.nn as nn
import velmar.core.extractors.llm as llm
ext = llm.LLMExtractor(nn.Sequential(nn.Linear(8, 8), nn.Linear(8, 4)))
calls = {
    "logit_rows": lambda: ext._s_training(torch.randn(6, 50), torch.tensor(1.0)),
    "weight_norm": lambda: ext._z_training(),
    "activation": lambda: ext._z_inference({"a": torch.randn(4, 8)}),
    "weight_sketch": llm.ParameterSketch([list(ext._model.parameters())]).sketch,
}
out = {}
for family, run in calls.items():
    llm._fast_paths(reset=True)
    run()
    counts = {k: n for k, n in llm._fast_paths().items() if k.startswith(f"kernels.{family}.")}
    out[family] = {"built": sorted(k.rsplit(".", 1)[1] for k in counts),
                   "ran": sorted(k.rsplit(".", 1)[1] for k, n in counts.items() if n)}
print(json.dumps(out))
"""


@pytest.mark.skipif(
    platform.machine() not in ("x86_64", "AMD64") or not os.path.exists("/proc/cpuinfo"),
    reason="the CPU's variants are read from /proc/cpuinfo on x86-64",
)
@pytest.mark.slow
@pytest.mark.parametrize("cap", [None, *VARIANTS])
def test_the_counters_name_the_variant_that_ran(cap):
    """Under each VELMAR_SIMD cap (a process each: it is read once), every kernel family counts exactly
    one variant per call, and it is the best one built for that family that the CPU and the cap
    allow: a family without an AVX-512 variant runs, and counts, its AVX2 one on an AVX-512 CPU."""
    env = {k: v for k, v in os.environ.items() if k != "VELMAR_SIMD"}
    if cap is not None:
        env["VELMAR_SIMD"] = cap
    run = subprocess.run([sys.executable, "-c", FAMILY_CALLS], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr[-3000:]
    allowed = VARIANTS.index(cpu_best())
    if cap == "scalar" or cap == "avx2":
        allowed = min(allowed, VARIANTS.index(cap))
    for family, seen in json.loads(run.stdout).items():
        assert "scalar" in seen["built"], family
        expected = max((v for v in seen["built"] if VARIANTS.index(v) <= allowed), key=VARIANTS.index)
        assert seen["ran"] == [expected], (family, seen)
