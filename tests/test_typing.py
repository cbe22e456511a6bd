"""The type stubs of the compiled modules: they match the runtime, mypy finds and uses them, and the
types they promise are the ones the modules return."""

import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import velmar
import velmar_server
import velmar.core.extractors.llm as llm
import velmar.core.pairwatch as pw
import velmar_server.notifier as notifier

pytest.importorskip("mypy")

HERE = pathlib.Path(__file__).resolve().parent
TYPING = HERE / "typing_checks"
ROOT = HERE.parent
MODULES = [pw, llm, notifier]


def run_module(args, tmp_path):
    # Run outside the checkout, so only the installed package is found.
    return subprocess.run([sys.executable, "-m", *args], cwd=tmp_path, capture_output=True, text=True,
                          timeout=900)


def test_markers_and_stubs_are_installed_next_to_the_modules():
    for package in (velmar, velmar_server):
        assert (pathlib.Path(package.__file__).parent / "py.typed").is_file(), package.__name__
    for module in MODULES:
        binary = pathlib.Path(module.__file__)
        stub = binary.with_name(module.__name__.rpartition(".")[2] + ".pyi")
        assert stub.is_file(), f"no stub beside {binary}"


def test_stubtest_finds_no_difference(tmp_path):
    proc = run_module(["mypy.stubtest", *(m.__name__ for m in MODULES),
                       "--allowlist", str(TYPING / "stubtest_allowlist.txt")], tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def expected_errors(path):
    return {(path.name, i) for i, line in enumerate(path.read_text().splitlines(), 1) if line.endswith("# error")}


def test_mypy_accepts_typed_use_and_rejects_misuse(tmp_path):
    """The host loop and the examples check clean; each marked misuse draws an error (so the stubs,
    not an implicit Any, are what mypy read)."""
    files = [TYPING / "host_loop.py", TYPING / "misuse.py", *sorted((ROOT / "examples").rglob("*.py"))]
    # The project's own mypy settings, if it has any, apply to the examples.
    proc = run_module(["mypy", "--config-file", str(ROOT / "pyproject.toml"), "--cache-dir",
                       str(tmp_path / "cache"), "--no-error-summary", *map(str, files)], tmp_path)
    errors = {(pathlib.Path(m[1]).name, int(m[2]))
              for m in re.finditer(r"^(.*?):(\d+): error:", proc.stdout, re.MULTILINE)}
    assert errors == expected_errors(TYPING / "misuse.py"), proc.stdout + proc.stderr


@pytest.fixture(scope="module")
def host_run():
    sys.path.insert(0, str(TYPING))
    try:
        import host_loop
    finally:
        sys.path.remove(str(TYPING))
    return host_loop.main()


def float_array(value, dtype, ndim):
    return type(value) is np.ndarray and value.dtype == dtype and value.ndim == ndim


def test_runtime_values_have_the_stubbed_types(host_run):
    assert float_array(host_run["train_scores"], np.float64, 1)
    assert float_array(host_run["batch"], np.float64, 1)
    assert type(host_run["score"]) is float  # a Python float, not a NumPy scalar
    assert type(host_run["tau"]) is float
    assert all(float_array(rows, np.float32, 2) for rows in host_run["rows"])
    sizes = host_run["block_sizes"]
    assert type(sizes) is tuple and all(type(b) is int for b in sizes)


def test_runtime_attributes_have_the_stubbed_types(host_run):
    S, Z, _, _ = host_run["rows"]
    monitor = pw.BlockwiseAssociationMonitor(epochs=2)
    monitor.fit(S, Z)
    for restored in (monitor, pw.BlockwiseAssociationMonitor.from_dict(monitor.to_dict())):
        assert type(restored.tau) is float
        assert all(type(getattr(restored, a)) is int for a in ("s_dim", "z_dim", "input_dim", "context_dim"))
        assert all(type(getattr(restored, a)) is float for a in ("lr", "weight_decay", "dropout", "tau_quantile"))
        assert type(restored.hidden) is tuple and type(restored.block_sizes) is tuple
        assert all(float_array(a, np.float32, 1) for a in restored.z_means + restored.z_scales)
        assert float_array(restored.inv_cov, np.float64, 2)
        assert isinstance(restored._model, pw._BlockPredictor)

    import torch
    model = torch.nn.Sequential(torch.nn.Embedding(8, 4), torch.nn.Linear(4, 8))
    extractor = llm.LLMExtractor(model)
    logits = model(torch.randint(0, 8, (2, 3)))
    extractor.extract_training(logits, logits.mean())
    assert extractor._tracked_names == ["0", "1"]
    for history in (extractor._prev_norms, extractor._ema_norms):
        assert type(history) is dict and all(type(k) is str and type(v) is float for k, v in history.items())
