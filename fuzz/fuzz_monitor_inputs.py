"""Fuzzes the inputs of BlockwiseAssociationMonitor.fit, score and score_batch:
arrays of odd shapes, dtypes and layouts (strided, transposed, zero strides,
misaligned, read-only), nested lists, NaN and inf, a Z column anywhere in the
float range, and scoring while a numpy allocator hands back arrays of the
wrong size or type. Every fit that returns is checked for finite statistics,
a positive semi-definite inverse covariance, no negative score and a dict
that restores.

    python fuzz/fuzz_monitor_inputs.py -max_total_time=60 fuzz/corpus/monitor_inputs
"""

import contextlib

import _common
import atheris

with atheris.instrument_imports(include=["velmar"]):
    import numpy as np
    import torch

    from velmar.core.pairwatch import BlockwiseAssociationMonitor as M

from support import monitor_reference

S_DIM, Z_DIM = 5, 6
torch.set_num_threads(1)


def _fitted():
    S, Z = monitor_reference.make_rows(40, s_dim=S_DIM, z_dim=Z_DIM)
    monitor = M(hidden=(4,), context_dim=3, epochs=2, batch_size=16)
    monitor.fit(S, Z)
    return monitor


FITTED = _fitted()
GOOD_S, GOOD_Z = monitor_reference.make_rows(6, s_dim=S_DIM, z_dim=Z_DIM, seed=2)


def odd_input(fdp, rows, cols):
    kind = fdp.ConsumeIntInRange(0, 7)
    if kind == 0:  # right shape, odd dtype and layout
        return _common.odd_array(fdp, np, shape=(rows, cols))
    if kind == 1:  # any shape
        return _common.odd_array(fdp, np)
    if kind == 2:  # nested lists, maybe ragged
        out = [
            [_common.special_float(fdp) if fdp.ConsumeBool() else fdp.ConsumeRegularFloat() for _ in range(cols)]
            for _ in range(rows)
        ]
        if out and fdp.ConsumeBool():
            out[fdp.ConsumeIntInRange(0, len(out) - 1)].append(1.0)
        return out
    if kind == 3:  # a tensor, maybe strided
        t = torch.randn(
            rows, cols * 2, dtype=_common.pick(fdp, [torch.float32, torch.float64, torch.float16, torch.bfloat16])
        )
        return t[:, ::2] if fdp.ConsumeBool() else t[:, :cols]
    if kind == 4:  # one row as a vector
        return _common.odd_array(fdp, np, shape=(cols,))
    if kind == 5:
        return _common.odd_value(fdp)
    if kind == 6:  # a subclass of ndarray
        return np.ma.masked_invalid(_common.odd_array(fdp, np, shape=(rows, cols), dtype="float64"))
    return _common.odd_array(fdp, np, shape=(rows, cols), dtype="float32")


def moved_column(fdp, Z):
    """Z with one column scaled and shifted anywhere in the float32 range."""
    Z = np.array(Z, dtype=np.float32)
    column = fdp.ConsumeIntInRange(0, Z.shape[1] - 1)
    scale = 10.0 ** fdp.ConsumeIntInRange(-45, 39)
    offset = fdp.ConsumeIntInRange(-1, 1) * 10.0 ** fdp.ConsumeIntInRange(-45, 39)
    with np.errstate(all="ignore"):
        Z[:, column] = (Z[:, column].astype(np.float64) * scale + offset).astype(np.float32)
    return Z


def check_fitted(monitor, scores):
    """What every fit that returns leaves: finite float32 statistics, positive scales, a positive
    semi-definite inverse covariance, no score below zero, and a monitor its own dict restores."""
    for stat in monitor.z_means + monitor.z_scales:
        assert stat.dtype == np.float32 and np.isfinite(stat).all(), stat
    assert all((scale > 0).all() for scale in monitor.z_scales)
    eigenvalues = np.linalg.eigvalsh(monitor.inv_cov)
    assert eigenvalues.min() >= -1e-9 * max(eigenvalues.max(), 0.0), eigenvalues
    assert not (scores < 0).any(), scores
    M.from_dict(monitor.to_dict())


@contextlib.contextmanager
def hostile_numpy(fdp):
    """numpy.empty/zeros answering with an array smaller than asked or of another dtype."""
    mode = fdp.ConsumeIntInRange(0, 7)
    if mode > 3:
        yield
        return
    saved = np.empty, np.zeros

    def lying(real):
        def make(shape, dtype=float, *args, **kwargs):
            if mode == 0:
                return real(1, dtype=dtype)
            if mode == 1:
                return real(shape, dtype=np.float16)
            if mode == 3:  # one row fewer
                dims = (shape,) if np.isscalar(shape) else tuple(shape)
                return real((max(0, dims[0] - 1),) + dims[1:], dtype=dtype) if dims else real(shape, dtype=dtype)
            return real(max(0, int(np.prod(shape)) - 1), dtype=dtype)  # one element short, flat

        return make

    np.empty, np.zeros = lying(saved[0]), lying(saved[1])
    try:
        yield
    finally:
        np.empty, np.zeros = saved


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    rows = _common.pick(fdp, [0, 1, 2, 3, 7])
    action = fdp.ConsumeIntInRange(0, 3)
    s_cols = S_DIM if fdp.ConsumeIntInRange(0, 3) else fdp.ConsumeIntInRange(0, 8)
    z_cols = Z_DIM if fdp.ConsumeIntInRange(0, 3) else fdp.ConsumeIntInRange(0, 8)
    S = odd_input(fdp, rows, s_cols) if fdp.ConsumeBool() else GOOD_S[:rows]
    Z = odd_input(fdp, rows, z_cols) if fdp.ConsumeBool() else GOOD_Z[:rows]
    if fdp.ConsumeIntInRange(0, 3) == 0 and rows:
        Z = moved_column(fdp, GOOD_Z[:rows])
    try:
        if action == 0:
            monitor = M(
                hidden=(3,),
                context_dim=2,
                epochs=1,
                batch_size=_common.pick(fdp, [1, 2, 64]),
                block_sizes=_common.pick(fdp, [None, (3, 3), (6,), (1, 1, 4), (0, 6)]),
            )
            check_fitted(monitor, monitor.fit(S, Z))
            monitor.score_batch(S, Z)
        elif action == 1:
            with hostile_numpy(fdp):
                FITTED.score_batch(S, Z)
        elif action == 2:
            with hostile_numpy(fdp):
                FITTED.score(S, Z)
        else:
            FITTED.score_batch(S, Z)
    except _common.REFUSALS:
        pass


if __name__ == "__main__":
    _common.run(TestOneInput)
