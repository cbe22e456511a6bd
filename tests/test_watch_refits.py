"""Refits off the training loop: the helper process fits what the host would, the host's generators are kept,
and a helper that cannot run leaves the fits to the host."""

import json

import numpy as np
import pytest
import torch

from velmar.watch import ServingWatch, TrainingWatch, _refit
from velmar.watch._base import Watch
from velmar.watch.training import REFIT_PATIENCE

pytestmark = pytest.mark.filterwarnings("ignore:.*reference rows are fewer:UserWarning")

ROWS = 300
OPTIONS = {"reference_steps": 60, "follow_every": 20, "follow_guard": 2, "monitor_options": {"epochs": 8}}


def rows(n=ROWS, seed=0):
    """Rows whose Z follows S, drifting a little, as a healthy run's do."""
    rng = np.random.default_rng(seed)
    S = rng.normal(size=(n, 6)).astype(np.float32)
    Z = np.stack([S[:, 0] + 0.002 * np.arange(n), S[:, 1] * S[:, 2], 0.5 * S[:, 3]], axis=1)
    return S, (Z + 0.3 * rng.normal(size=Z.shape)).astype(np.float32)


def fed(background, S, Z):
    """A watch fed rows straight in (no model), with its last refit taken."""
    watch = TrainingWatch(background_refits=background, **OPTIONS)
    watch.phase = "reference"
    verdicts = [watch._take(s, z, None) for s, z in zip(S, Z)]
    watch._take_refit()
    return watch, [v for v in verdicts if v is not None]


def saved_monitor(watch):
    return json.dumps(watch.monitor.to_dict(), default=lambda a: np.asarray(a).tolist(), sort_keys=True)


def test_a_refit_in_the_helper_is_the_one_the_host_would_fit():
    S, Z = rows()
    held = np.arange(ROWS) % 3 == 0
    options = {"epochs": 8, "block_sizes": (3,)}
    here = _refit.RefitJob(options, S, Z, held, background=False).result()
    there = _refit.RefitJob(options, S, Z, held, background=True).result()
    # Same rows, same settings, same seed: the same monitor, bit for bit, and the same held-out scores.
    assert json.dumps(there[0].to_dict(), default=lambda a: np.asarray(a).tolist(), sort_keys=True) == json.dumps(
        here[0].to_dict(), default=lambda a: np.asarray(a).tolist(), sort_keys=True
    )
    assert np.array_equal(there[1], here[1])


def test_a_watch_follows_with_fits_in_the_helper():
    S, Z = rows()
    watch, verdicts = fed(True, S, Z)
    assert len(verdicts) == ROWS - OPTIONS["reference_steps"] and watch.refits >= 1
    # Its monitor is the one fitted on the window its last fit was asked on.
    inline = TrainingWatch(background_refits=False, **OPTIONS)
    inline.monitor_options = dict(watch.monitor_options)
    inline.reference_S, inline.reference_Z = list(watch.reference_S), list(watch.reference_Z)
    inline._horizon = list(watch._horizon)
    Watch.fit(inline)
    assert saved_monitor(watch) == saved_monitor(inline) and watch._base_threshold == inline._base_threshold


def test_a_fit_not_done_by_the_next_stretch_end_is_waited_for(monkeypatch):
    """On a machine busy elsewhere the helper's fit may not be done by the end of the next stretch."""
    monkeypatch.setattr(_refit._Helper, "has", lambda self, job_id: False)
    S, Z = rows()
    watch = TrainingWatch(background_refits=True, **OPTIONS)
    watch.phase = "reference"
    for s, z in zip(S, Z):
        watch._take(s, z, None)
    # 12 stretches judged: a fit asked at the end of one is waited for at the end of the next
    # (REFIT_PATIENCE), and the next fit asked then: taken at the 2nd to the 12th.
    assert REFIT_PATIENCE == 1 and watch.refits == 11


@pytest.mark.parametrize("how", ["cannot start", "dies while fitting"])
def test_a_helper_that_fails_leaves_the_fits_to_the_host(monkeypatch, how):
    monkeypatch.setattr(_refit._Helper, "_current", None)
    monkeypatch.setattr(_refit._Helper, "_failed_in", None)
    S, Z = rows()
    inline, _ = fed(False, S, Z)
    watch = TrainingWatch(background_refits=True, **OPTIONS)
    watch.phase = "reference"
    if how == "cannot start":
        monkeypatch.setattr(_refit.sys, "executable", "/nonexistent/python")
    with pytest.warns(RuntimeWarning, match="refits now run in this process"):
        for s, z in zip(S, Z):
            watch._take(s, z, None)
            job = watch._refit_job
            if how == "dies while fitting" and job is not None and job._helper is not None:
                job._helper.proc.kill()
        watch._take_refit()
    assert watch.refits >= 1 and watch._refit_job is None
    _refit._Helper._current = None
    monkeypatch.setattr(_refit._Helper, "_failed_in", None)


def test_a_saved_watch_with_a_refit_running_asks_for_it_again():
    S, Z = rows()
    watch = TrainingWatch(background_refits=True, **OPTIONS)
    watch.phase = "reference"
    for s, z in zip(S[:200], Z[:200]):
        watch._take(s, z, None)
    assert watch._refit_job is not None and not watch._refit_job.ready()  # just asked for at step 200
    text = watch.to_json()
    assert len(json.loads(text)["state"]["refit_rows"]) == OPTIONS["reference_steps"]
    loaded = TrainingWatch.from_json(text)
    assert loaded._refit_job is not None
    watch._take_refit()
    loaded._take_refit()
    assert saved_monitor(loaded) == saved_monitor(watch) and loaded.threshold == watch.threshold


def test_fits_leave_the_hosts_random_generators_as_they_were():
    S, Z = rows()

    def draws(fit):
        torch.manual_seed(123)
        np.random.seed(123)
        before = (torch.rand(3), np.random.rand(3))
        fit()
        return before, (torch.rand(3), np.random.rand(3))

    def nothing():
        pass

    def training_refits():
        fed(False, S, Z)

    def serving_fit():
        watch = ServingWatch(monitor_options={"epochs": 3, "block_sizes": (3,)})
        watch.add_reference(S, Z)
        watch.fit()

    expected = draws(nothing)
    for fit in (training_refits, serving_fit):
        got = draws(fit)
        for (t, n), (te, ne) in zip(got, expected):
            assert torch.equal(t, te) and np.array_equal(n, ne), fit.__name__
