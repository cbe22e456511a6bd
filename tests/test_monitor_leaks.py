"""Reference safety of training, scoring and persistence: repeated calls, and repeated errors,
leave reference counts unchanged and the process's memory flat."""

import gc
import sys

import numpy as np
import pytest
from support import monitor_reference as ref
from support.memory import growth_kb, refusing

from velmar.core.pairwatch import BlockwiseAssociationMonitor as M


@pytest.fixture(scope="module")
def monitor():
    S, Z = ref.make_rows(300)
    m = M(hidden=(8, 8), context_dim=4, epochs=2)
    m.fit(S, Z)
    return m


@pytest.fixture(scope="module")
def rows():
    return ref.make_rows(64, seed=3)


def test_reference_counts_are_unchanged(monitor, rows):
    S, Z = rows
    s, z = S[0].copy(), Z[0].copy()
    saved = monitor.to_dict()
    watched = [
        monitor,
        monitor._model,
        monitor.inv_cov,
        monitor.s_engineer,
        monitor.z_means,
        monitor.z_scales,
        *monitor.z_means,
        *monitor.z_scales,
        *monitor._model.parameters(),
        s,
        z,
        S,
        Z,
        saved,
    ]
    for _ in range(20):
        monitor.score(s, z)
        monitor.score_batch(S, Z)
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(300):
        monitor.score(s, z)
        monitor.score_batch(S, Z)
        monitor.to_dict()
        M.from_dict(saved)
        for bad in (lambda: monitor.score_batch(S[:2], Z), lambda: monitor.score(s[:3], z)):
            refusing(ValueError, bad)()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


def test_fit_keeps_no_reference_to_its_inputs(rows):
    S, Z = rows
    m = M(hidden=(4,), context_dim=2, epochs=1)
    m.fit(S, Z)
    engineer = m.s_engineer
    gc.collect()
    before = [sys.getrefcount(o) for o in (S, Z, engineer, m)]
    for _ in range(20):
        m.fit(S, Z)
        with pytest.raises(ValueError):
            m.fit(S, Z[:-1])
    gc.collect()
    assert [sys.getrefcount(o) for o in (S, Z, engineer, m)] == before


@pytest.mark.slow
@pytest.mark.memory_growth
def test_memory_stays_flat(monitor, rows):
    S, Z = rows
    s, z = S[0].copy(), Z[0].copy()
    saved = monitor.to_dict()
    no_state = {k: v for k, v in saved.items() if k != "state_dict"}
    actions = [
        (lambda: monitor.score(s, z), 20_000),
        (lambda: monitor.score_batch(S, Z), 3_000),
        (monitor.to_dict, 1_000),
        (lambda: M.from_dict(saved), 300),
        (lambda: M(hidden=(4,), context_dim=2, epochs=1).fit(S, Z), 100),
        (refusing(RuntimeError, lambda: M().score(s, z)), 20_000),
        (refusing(ValueError, lambda: monitor.score_batch(S[:3], Z[:4])), 10_000),
        (refusing(ValueError, lambda: M(block_sizes=(1,)).fit(S[:8], Z[:8])), 3_000),
        (refusing(RuntimeError, lambda: M(epochs=0).fit(S[:8], Z[:8])), 300),
        (refusing(KeyError, lambda: M.from_dict(no_state)), 1_000),
        (refusing(ValueError, lambda: M.from_dict(dict(saved, input_dim=2**27))), 1_000),
        (refusing(ValueError, lambda: M.from_dict(dict(saved, z_means=saved["z_means"][:-1]))), 1_000),
        (refusing(ValueError, lambda: monitor.score(s, np.append(z, 0.0))), 10_000),
        (refusing(RuntimeError, M().to_dict), 20_000),
    ]
    growth = [growth_kb(action, repeats) for action, repeats in actions]
    # a leak of one small object per call would show as hundreds of kB to several MB here
    assert max(growth) < 512, growth
