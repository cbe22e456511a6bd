"""Reference safety: repeating a call many times leaves the process's memory flat."""

import warnings

import pytest
from support.memory import growth_kb, refusing

import velmar.core.pairwatch as pw
from velmar_server import notifier as nt

M = pw.BlockwiseAssociationMonitor


def _refused_throw():
    gen = M(block_sizes=(1,))._iter_slices()
    try:
        gen.throw(42)
    except TypeError:
        pass
    list(gen)


class _ClosingSizes:
    """Block sizes whose iteration closes the generator reading them (refused)."""

    def __iter__(self):
        try:
            self.gen.close()
        except ValueError:
            pass
        return iter((1, 2))


def _refused_close():
    m = M()
    m.block_sizes = sizes = _ClosingSizes()
    sizes.gen = m._iter_slices()
    list(sizes.gen)
    sizes.gen = None


def _dropped_unawaited():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _NOTIFIER.dispatch("m", {})


_NOTIFIER = nt.Notifier()


@pytest.mark.parametrize(
    "action",
    [
        lambda: M(),
        lambda: M((8,), 4, 1, 2, 0.1, 0.0, 0.0, 0.5, 1, 1, "cpu", (1, 2)),
        lambda: list(M(block_sizes=(1, 2, 3))._iter_slices()),
        _refused_throw,
        _refused_close,
        _dropped_unawaited,
        refusing(TypeError, M, hidden=[1]),
        refusing(TypeError, M, block_sizes=[1]),
        refusing(TypeError, M, device=None),
        refusing(TypeError, M, epochs="x"),
        refusing(TypeError, M, lr="x"),
        refusing(TypeError, M, bogus=1),
        refusing(
            TypeError,
            M,
            hidden=(1,),
            **{
                "context_dim": 1,
                "epochs": 1,
                "batch_size": 1,
                "lr": 1,
                "weight_decay": 1,
                "dropout": 1,
                "tau_quantile": 1,
                "random_state": 1,
                "patience": 1,
                "device": 1,
            },
        ),
    ],
    ids=[
        "construct",
        "construct-all-args",
        "iter-slices",
        "iter-slices-bad-throw",
        "iter-slices-closed-running",
        "coroutine-never-awaited",
        "hidden",
        "block_sizes",
        "device",
        "int",
        "float",
        "keyword",
        "late-arg",
    ],
)
@pytest.mark.slow
@pytest.mark.memory_growth
def test_memory_stays_flat(action):
    # A leak of one small object per call would show as several MB here.
    assert growth_kb(action) < 1024
