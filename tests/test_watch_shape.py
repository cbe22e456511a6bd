"""What both watches share: built and loaded on the model, the same verbs, a fit of their own once the
reference is complete, and the old names still working with a warning that names the new one."""

import json
import re
import warnings

import numpy as np
import pytest
import torch
from support.models import TinyLM

from velmar.core.extractors.llm import LLMExtractor
from velmar.watch import ServingWatch, TrainingWatch, _renamed

Z_DIM = 2 + 2 * 5  # the likelihood and two layers' statistics, no projections
SERVING = {"false_alarm_rate": 0.05, "projection_dim": 0, "monitor_options": {"epochs": 5}}


def normal_rows(n, seed):
    rng = np.random.default_rng(seed)
    S = rng.normal(size=(n, 6)).astype(np.float32)
    S[:, 5] = rng.choice([32, 64], n) / 512.0
    Z = np.repeat(S[:, :1], Z_DIM, axis=1) + rng.normal(scale=0.5, size=(n, Z_DIM))
    return S, Z.astype(np.float32)


def test_the_serving_watch_fits_itself_at_its_first_judgement_once_the_reference_is_complete():
    S, Z = normal_rows(500, seed=0)
    probe = normal_rows(20, seed=1)
    by_hand = ServingWatch(**SERVING)
    by_hand.add_reference(S, Z)
    by_hand.fit()
    itself = ServingWatch(reference_sequences=400, **SERVING)
    itself.add_reference(S[:300], Z[:300])
    with pytest.raises(RuntimeError, match="fits itself at 400 reference rows, it has 300"):
        itself.judge_rows(*probe)
    itself.add_reference(S[300:], Z[300:])
    assert not itself.fitted  # the fit waits for the first judgement, and takes every row added by then
    got = itself.judge_rows(*probe)
    assert itself.fit_report == by_hand.fit_report
    assert [v.score for v in got] == [v.score for v in by_hand.judge_rows(*probe)]
    # A fitted watch does not refit on its own: rows added later wait for fit().
    itself.add_reference(*normal_rows(50, seed=2))
    assert itself.judge_rows(*probe)[0].threshold == got[0].threshold
    assert itself.fit().fitted_rows + itself.fit_report.held_out_rows == 550


@pytest.mark.parametrize("value", [1, 2.5, "400"])
def test_a_bad_reference_size_is_refused(value):
    with pytest.raises((ValueError, TypeError)):
        ServingWatch(reference_sequences=value)


def test_both_watches_are_built_and_loaded_on_the_model(tmp_path):
    model = TinyLM().eval()
    serving = ServingWatch(model, **SERVING)
    assert isinstance(serving.extractor, LLMExtractor)
    prepared = LLMExtractor(model)
    assert ServingWatch(prepared).extractor is prepared  # an extractor already set up is taken as it is
    example = torch.randint(0, 50, (2, 8))
    serving.prepare(example)
    with torch.no_grad():
        x = torch.randint(0, 50, (40, 12), generator=torch.Generator().manual_seed(0))
        serving.learn(x, model(x))
    serving.fit()
    for watch in (serving, TrainingWatch(model, warmup_min_steps=0, warmup_max_steps=10, settle_window=5)):
        path = tmp_path / f"{watch.kind}.json"
        watch.save(path)
        loaded = type(watch).load(path, model=model)
        assert loaded.extractor is not None and loaded.to_json() == watch.to_json()
    loaded = ServingWatch.load(tmp_path / "serving.json", model=model)
    loaded.prepare(example)
    with torch.no_grad():
        assert [v.score for v in loaded.judge(x, model(x))] == [v.score for v in serving.judge(x, model(x))]


def test_a_document_of_default_options_holds_only_the_options_older_versions_know():
    # An older version refuses an option it does not know: new ones are written only when set.
    assert set(json.loads(ServingWatch().to_json())["options"]) == {
        "projection_dim",
        "projection_seed",
        "drift_false_alarms_per",
    }
    assert json.loads(ServingWatch(reference_sequences=500).to_json())["options"]["reference_sequences"] == 500
    assert ServingWatch.from_json(ServingWatch(reference_sequences=500).to_json()).reference_sequences == 500


def _learning(model, x):
    watch = ServingWatch(model, **SERVING)
    watch.prepare(x)
    watch.observe(x, model(x))


OLD_NAMES = {
    "TrainingWatch.observe": (
        "add_micro_batch",
        lambda model, x: TrainingWatch(model).observe(model(x), torch.tensor(1.0)),
    ),
    "ServingWatch.observe": ("learn", _learning),
    "ServingWatch.__init__(extractor=...)": (
        "__init__(model=...)",
        lambda model, x: ServingWatch(extractor=LLMExtractor(model)),
    ),
    "ServingWatch.from_json(extractor=...)": (
        "from_json(model=...)",
        lambda model, x: ServingWatch.from_json(ServingWatch().to_json(), extractor=LLMExtractor(model)),
    ),
}


@pytest.mark.parametrize("old", OLD_NAMES, ids=list(OLD_NAMES))
def test_an_old_name_works_and_warns_once_with_the_new_name(monkeypatch, old):
    monkeypatch.setattr(_renamed, "_warned", set())
    new, call = OLD_NAMES[old]
    model = TinyLM()
    x = torch.randint(0, 50, (2, 8))
    with pytest.warns(DeprecationWarning, match=re.escape(f"use {old.split('.')[0]}.{new}")) as caught:
        call(model, x)
    assert len([w for w in caught if w.category is DeprecationWarning]) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        call(model, x)  # once only


def test_the_old_and_the_new_verb_take_the_same_rows():
    model = TinyLM().eval()
    x = torch.randint(0, 50, (4, 10), generator=torch.Generator().manual_seed(3))
    old, new = ServingWatch(model, **SERVING), ServingWatch(model, **SERVING)
    old.prepare(x)
    new.prepare(x)
    with torch.no_grad(), warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        old.observe(x, model(x))
        new.learn(x, model(x))
    np.testing.assert_array_equal(old.reference_arrays()[1], new.reference_arrays()[1])
