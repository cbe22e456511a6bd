"""Fuzzes BlockwiseAssociationMonitor.from_dict with mutations of a real saved
dictionary (keys dropped and added, values replaced by odd types, deep and
self-containing lists, huge and negative sizes, NaN), then scores and saves
whatever it accepts.

    python fuzz/fuzz_from_dict.py -max_total_time=60 fuzz/corpus/from_dict
"""

import copy
import resource

import _common
import atheris

with atheris.instrument_imports(include=["velmar"]):
    import numpy as np
    import torch

    from velmar.core.pairwatch import BlockwiseAssociationMonitor as M

from support import monitor_reference

SIZE_KEYS = ("s_dim", "z_dim", "input_dim", "context_dim", "epochs", "batch_size", "patience", "random_state")
OTHER_KEYS = (
    "type",
    "hidden",
    "lr",
    "weight_decay",
    "dropout",
    "tau_quantile",
    "device",
    "tau",
    "block_sizes",
    "s_engineer",
    "z_means",
    "z_scales",
    "inv_cov",
    "state_dict",
)
ALL_KEYS = SIZE_KEYS + OTHER_KEYS
LIST_KEYS = ("z_means", "z_scales", "inv_cov", "hidden", "block_sizes")
LARGE_KB = 1 << 20


def _saved():
    S, Z = monitor_reference.make_rows(40)
    monitor = M(hidden=(4, 4), context_dim=3, epochs=2, batch_size=16)
    monitor.fit(S, Z)
    return monitor.to_dict(), monitor_reference.make_rows(5, seed=1)


BASE, ROWS = _saved()


def _nested_target(fdp, d):
    """A list inside the dict (a block statistic, a matrix row or a weight) and an index into it."""
    key = _common.pick(fdp, ["z_means", "z_scales", "inv_cov", "state_dict"])
    value = d.get(key)
    if isinstance(value, dict) and value:
        value = value[_common.pick(fdp, sorted(value, key=str))]
    while isinstance(value, list) and value and fdp.ConsumeBool() and isinstance(value[0], list):
        value = value[fdp.ConsumeIntInRange(0, len(value) - 1)]
    if isinstance(value, list) and value:
        return value, fdp.ConsumeIntInRange(0, len(value) - 1)
    return None, 0


def mutate(fdp, d):
    op = fdp.ConsumeIntInRange(0, 11)
    if op == 0:  # drop a key
        d.pop(_common.pick(fdp, ALL_KEYS), None)
    elif op == 1:  # add a key
        d[fdp.ConsumeUnicode(6)] = _common.odd_value(fdp)
    elif op == 2:  # any entry becomes an odd value
        d[_common.pick(fdp, ALL_KEYS)] = _common.odd_value(fdp)
    elif op == 3:  # a declared size goes odd
        d[_common.pick(fdp, SIZE_KEYS)] = (
            _common.odd_scalar(fdp)
            if fdp.ConsumeBool()
            else _common.pick(fdp, [0, -1, 1, 2**27, 2**31, 2**62, 10**20, 1.5, "7", True])
        )
    elif op == 4:  # a width list goes odd
        d[_common.pick(fdp, ["hidden", "block_sizes"])] = [
            _common.pick(fdp, [0, -1, 1, 2, 3, 2**20, 2**31, 1.5, None, "2"])
            for _ in range(fdp.ConsumeIntInRange(0, 4))
        ]
    elif op == 5:  # one number inside a nested list
        target, i = _nested_target(fdp, d)
        if target is not None:
            target[i] = _common.odd_scalar(fdp) if fdp.ConsumeBool() else _common.special_float(fdp)
    elif op == 6:  # one element of a nested list becomes any value
        target, i = _nested_target(fdp, d)
        if target is not None:
            target[i] = _common.odd_value(fdp)
    elif op == 7:  # a list loses or gains an element
        target, i = _nested_target(fdp, d)
        if target is not None:
            if fdp.ConsumeBool():
                del target[i]
            else:
                target.insert(i, copy.deepcopy(target[i]))
    elif op == 8:  # a statistic or matrix wrapped, flattened or cut
        key = _common.pick(fdp, LIST_KEYS)
        value = d.get(key)
        how = fdp.ConsumeIntInRange(0, 3)
        if how == 0:
            d[key] = [value]
        elif how == 1 and isinstance(value, list):
            d[key] = [x for row in value for x in (row if isinstance(row, list) else [row])]
        elif how == 2 and isinstance(value, list):
            d[key] = value[: fdp.ConsumeIntInRange(0, len(value))]
        else:
            d[key] = np.asarray(value, dtype=object) if fdp.ConsumeBool() else tuple(value or ())
    elif op == 9:  # a saved weight reshaped, transposed or renamed
        state = d.get("state_dict")
        if isinstance(state, dict) and state:
            name = _common.pick(fdp, sorted(state, key=str))
            how = fdp.ConsumeIntInRange(0, 3)
            if how == 0:
                state[name] = np.asarray(state[name], dtype=object).T.tolist()
            elif how == 1:
                state[fdp.ConsumeUnicode(8)] = state.pop(name)
            elif how == 2:
                state[name] = _common.deep_list(fdp)
            else:
                state[name] = torch.tensor(np.asarray(state[name], dtype=np.float64))
    elif op == 10:  # the feature engineer's own entry
        eng = d.get("s_engineer")
        if isinstance(eng, dict) and eng:
            key = _common.pick(fdp, sorted(eng, key=str))
            if fdp.ConsumeBool():
                eng[key] = _common.odd_value(fdp)
            else:
                del eng[key]
    else:  # swap two entries
        a, b = _common.pick(fdp, ALL_KEYS), _common.pick(fdp, ALL_KEYS)
        d[a], d[b] = d.get(b), d.get(a)


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    d = copy.deepcopy(BASE)
    for _ in range(fdp.ConsumeIntInRange(0, 6)):
        try:
            mutate(fdp, d)
        except Exception:  # the harness's own trouble with an odd value
            pass
    if fdp.ConsumeIntInRange(0, 15) == 0:
        d = _common.odd_value(fdp)  # not a dict at all
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        monitor = M.from_dict(d)
    except _common.REFUSALS:
        monitor = None
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak
    # A dictionary of a few KB: sizes must be checked against the saved weights before allocating.
    assert grown < LARGE_KB, "from_dict took %d MB more memory before answering" % (grown >> 10)
    if monitor is None:
        return
    S, Z = ROWS
    for call in (lambda: monitor.score_batch(S, Z), lambda: monitor.score(S[0], Z[0]), monitor.to_dict):
        try:
            call()
        except _common.REFUSALS:
            pass


if __name__ == "__main__":
    _common.run(TestOneInput)
