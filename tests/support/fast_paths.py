"""Which fast paths a module took, from its `_fast_paths()` counts."""


def ran(module, fold=None):
    """The paths of `module` that ran since the last call, with their counts (and resets them).
    `fold` maps a path's name to the name it is counted under (several may share one)."""
    counts = {}
    for name, n in module._fast_paths(reset=True).items():
        if n:
            name = fold(name) if fold else name
            counts[name] = counts.get(name, 0) + n
    return counts
