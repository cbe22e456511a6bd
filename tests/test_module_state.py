"""Each module keeps its state per module object: its own heap types, state the collector sees, and
a second instance (made by importlib from the same file) that works on its own."""

import asyncio
import gc
import importlib.util
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest
import torch
import torch.nn as nn
from support.memory import rss_kb
from support.webhooks import drain

import velmar.core.extractors.llm as llm
import velmar.core.pairwatch as pw
import velmar_server.notifier as nt

MODULES = [pw, llm, nt]
HEAPTYPE = 1 << 9


def fresh(module):
    """A new instance of an extension module, beside the one in sys.modules."""
    spec = importlib.util.find_spec(module.__name__)
    m = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(m)
    return m


def a_function(module):
    cls = {pw.__name__: "BlockwiseAssociationMonitor", llm.__name__: "LLMExtractor", nt.__name__: "Notifier"}
    return getattr(module, cls[module.__name__]).__init__


def fitted(module, seed=0):
    rng = np.random.default_rng(seed)
    S = rng.standard_normal((48, 3)).astype(np.float32)
    Z = rng.standard_normal((48, 3)).astype(np.float32)
    m = module.BlockwiseAssociationMonitor(hidden=(8,), context_dim=4, epochs=2, batch_size=16, block_sizes=(1, 2))
    m.fit(S, Z)
    return m, S, Z


def counts(module):
    return {k: n for k, n in module._fast_paths(reset=True).items() if n}


def test_the_layer_types_are_heap_types_of_each_module():
    gen = pw.BlockwiseAssociationMonitor(block_sizes=(1,))._iter_slices()
    coro = nt.Notifier().dispatch("m", {})
    coro.close()
    types = [type(a_function(m)) for m in MODULES] + [type(gen), type(coro)]
    assert all(t.__flags__ & HEAPTYPE for t in types)
    assert len(set(types)) == len(types)
    assert [(t.__module__, t.__name__) for t in types[-2:]] == [("velmar", "generator"), ("velmar", "coroutine")]
    # as the interpreter's own: neither made nor changed from Python
    for t in types:
        with pytest.raises(TypeError):
            t()
        with pytest.raises(TypeError):
            t.extra = 1
    second = fresh(pw)
    assert type(a_function(second)) is not type(a_function(pw))
    assert second.BlockwiseAssociationMonitor is not pw.BlockwiseAssociationMonitor


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_module_state_is_seen_and_collected_by_gc(module):
    m = fresh(module)
    assert type(a_function(m)) in gc.get_referents(m)  # the state is traversed
    # module -> its types and classes -> module: only the collector can free it
    ref = weakref.ref(m)
    del m
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize(
    "module, blocked",
    [(pw, "velmar.core.neural_detector"), (llm, "velmar.core.instrumentor")],
    ids=["pairwatch", "llm"],
)
def test_a_module_whose_exec_failed_or_never_ran_is_freed_cleanly(monkeypatch, module, blocked):
    spec = importlib.util.find_spec(module.__name__)
    never_run = importlib.util.module_from_spec(spec)
    gc.get_referents(never_run)
    failed = importlib.util.module_from_spec(spec)
    with monkeypatch.context() as patch:
        patch.setitem(sys.modules, blocked, None)
        with pytest.raises(ImportError):
            spec.loader.exec_module(failed)
    refs = [weakref.ref(never_run), weakref.ref(failed)]
    del never_run, failed
    gc.collect()
    assert [r() for r in refs] == [None, None]
    assert isinstance(module._fast_paths(), dict)  # the imported instance goes on


def test_a_second_monitor_module_trains_scores_and_counts_on_its_own():
    second = fresh(pw)
    counts(pw)
    mon, S, Z = fitted(second)
    assert counts(second)["fit.direct_layers"] == 1
    want = mon.score_batch(S[:4], Z[:4])
    assert counts(second)["scores.native_network"] == 1
    assert counts(pw) == {}
    # a saved monitor loads into either module's class and scores the same
    again = pw.BlockwiseAssociationMonitor.from_dict(mon.to_dict())
    np.testing.assert_allclose(again.score_batch(S[:4], Z[:4]), want, rtol=1e-6)


def test_a_call_into_another_module_instance_leaves_the_callers_state_current():
    second = fresh(pw)
    mine, S, Z = fitted(pw)
    theirs, _, _ = fitted(second, seed=1)
    counts(pw), counts(second)

    # a forward hook on the network runs between the pass and the count of the path it took
    def hook(*_):
        theirs.score_batch(S[:2], Z[:2])

    mine._model.register_forward_hook(hook)
    mine.score_batch(S[:3], Z[:3])
    assert counts(pw).get("score_batch.native") == 1
    assert counts(second).get("scores.native_network") == 1


def test_a_second_extractor_module_runs_its_kernels_and_counts_on_its_own():
    second = fresh(llm)
    llm._fast_paths(reset=True)
    acts = {"a": torch.randn(4, 8)}
    got = second.LLMExtractor(nn.Module())._z_inference(acts)
    want = llm.LLMExtractor(nn.Module())._z_inference(acts)
    np.testing.assert_array_equal(got, want)
    assert sum(n for k, n in counts(second).items() if k.startswith("activation_stats.")) == 1
    assert sum(n for k, n in counts(llm).items() if k.startswith("activation_stats.")) == 1


def test_a_second_notifier_module_delivers(server):
    second = fresh(nt)
    server.route("/second")
    n = second.Notifier()
    n.configure("m", webhook_url=server.url("/second"))

    async def main():
        await n.dispatch("m", {"score": 1.5})
        return await drain()

    tasks = asyncio.run(main())
    assert [t.exception() for t in tasks] == [None]
    assert server.paths() == ["/second"]


@pytest.mark.memory_growth
@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_creating_and_dropping_module_instances_keeps_memory_flat(module):
    for _ in range(20):
        fresh(module)
    gc.collect()
    before = rss_kb()
    for _ in range(400):
        fresh(module)
    gc.collect()
    # an instance of the monitor module kept alive costs about 40 KB
    assert rss_kb() - before < 4096


# Loads the extension file in a sub-interpreter of a child process and prints what the load raised.
IN_A_SUBINTERPRETER = textwrap.dedent("""
    import importlib.util, sys
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    name = sys.argv[1]
    code = (
        "import importlib.util\\n"
        f"spec = importlib.util.spec_from_file_location({name!r}, {importlib.util.find_spec(name).origin!r})\\n"
        "module = importlib.util.module_from_spec(spec)\\n"
        "spec.loader.exec_module(module)\\n"
    )
    interp = interpreters.create()
    try:
        outcome = interpreters.run_string(interp, code)
    except Exception as failure:
        outcome = failure
    interpreters.destroy(interp)
    print(getattr(outcome, "formatted", None) or outcome)
""")


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_a_subinterpreter_import_is_refused_with_an_import_error(module):
    # Some statics of the shared object serve the whole process, so only the main interpreter loads it.
    if importlib.util.find_spec("_interpreters") is None and importlib.util.find_spec("_xxsubinterpreters") is None:
        pytest.skip("this Python has no sub-interpreter module")
    child = subprocess.run(
        [sys.executable, "-c", IN_A_SUBINTERPRETER, module.__name__], capture_output=True, text=True, timeout=120
    )
    assert child.returncode == 0, child.stderr
    assert "ImportError" in child.stdout
    assert f"module {module.__name__} does not support loading in subinterpreters" in child.stdout
