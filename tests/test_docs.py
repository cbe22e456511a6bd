"""The public surface documents itself: every public callable has a docstring that help() shows with
its signature, annotations resolve, and the facts a host needs are stated where it looks."""

import inspect
import pydoc
import typing

import pytest

import velmar.core.extractors.llm as llm
import velmar.core.pairwatch as pw
import velmar_server.notifier as notifier

M = pw.BlockwiseAssociationMonitor
E = llm.LLMExtractor
N = notifier.Notifier

PUBLIC = {
    pw: [M, M.fit, M.score, M.score_batch, M.to_dict, M.from_dict, M.set_device],
    llm: [E, E.prepare, E.reset_state, E.extract_training, E.extract_inference],
    notifier: [N, N.configure, N.dispatch],
}
CALLABLES = [f for fs in PUBLIC.values() for f in fs]


def name(obj):
    return getattr(obj, "__qualname__", getattr(obj, "__name__", repr(obj)))


@pytest.mark.parametrize("obj", [*PUBLIC, *CALLABLES], ids=name)
def test_documented(obj):
    doc = inspect.getdoc(obj)
    assert doc and len(doc.splitlines()) >= 3, f"{name(obj)} has no real docstring"


@pytest.mark.parametrize("fn", [f for f in CALLABLES if not inspect.isclass(f)], ids=name)
def test_help_shows_signature_and_doc_and_hints_resolve(fn):
    text = pydoc.render_doc(fn, renderer=pydoc.plaintext)
    assert str(inspect.signature(fn)) in text
    assert inspect.getdoc(fn).splitlines()[0] in text
    hints = typing.get_type_hints(fn)
    assert set(hints) <= set(inspect.signature(fn).parameters) | {"return"}


def test_help_on_the_classes_lists_the_documented_methods():
    for cls in (M, E, N):
        text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
        for fn in PUBLIC[inspect.getmodule(cls)][1:]:
            assert inspect.getdoc(fn).splitlines()[0] in text


# Facts a host needs, each where it is looked up. Sizes and the two-monitor rule first: the
# extractor's docstring gave the wrong Z_train size, and users fed serving rows to a training monitor.
FACTS = [
    (E, ["Z_train: 2T + 2", "S_train: 6", "Z_infer: 5H + 1", "S_infer: 7", "two monitors"]),
    (M, ["two monitors", "tau", "the host's job"]),
    (
        M.fit,
        [
            "float64, shape (n,)",
            "intra-op thread count to 1",
            "restores",
            "Association monitor failed to train",
            "do not sum to z_dim",
            "at least 3",
            "positive semi-definite",
            "Z column <j>",
        ],
    ),
    (M.score_batch, ["float64, shape (n,)", "Detector not fit/loaded", "ValueError", "tau"]),
    (M.score, ["Python float"]),
    (M.to_dict, ["Detector not fit", "blockwise_association_monitor_v1"]),
    (M.from_dict, ["KeyError", "set_device"]),
    (E.extract_training, ["after ``optimizer.step()``", "_prev_norms", "reset_state", "2T + 2"]),
    (E.extract_inference, ["evaluation mode", "hooks", "5H + 1", "7 numbers", "TypeError"]),
    (
        E.extract_sequences,
        ["one row per sequence", "attention_mask", "2 + H * (5 + k)", "negative log-likelihood", "without the GIL"],
    ),
    (E.reset_state, ["_prev_norms", "_ema_norms"]),
    (E.prepare, ["stay installed"]),
    (N.dispatch, ["returns at once", "background task", "TypeError", "logged"]),
]


@pytest.mark.parametrize("obj, phrases", FACTS, ids=[name(f[0]) for f in FACTS])
def test_docstrings_state_what_a_host_needs(obj, phrases):
    doc = " ".join(inspect.getdoc(obj).split())
    missing = [p for p in phrases if p not in doc]
    assert not missing, f"{name(obj)}: {missing}"
    assert "max_tracked_layers * 2 + 2" not in doc


def test_the_installed_package_says_its_licence_and_where_it_lives():
    import importlib.metadata

    meta = importlib.metadata.metadata("velmar")
    assert meta["License"] or meta["License-Expression"]
    urls = dict(entry.split(", ", 1) for entry in meta.get_all("Project-URL") or [])
    assert {"Homepage", "Source", "Issues"} <= set(urls) and all(u.startswith("https://") for u in urls.values())
    classifiers = meta.get_all("Classifier") or []
    assert "Typing :: Typed" in classifiers and any(c.startswith("License ::") for c in classifiers)
    assert "lightning" in (meta.get_all("Provides-Extra") or [])
