"""How the process's memory grows while an action repeats."""

import gc

import pytest


def rss_kb():
    """Resident memory of this process in KB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    pytest.skip("no /proc/self/status")


def growth_kb(action, repeats=100_000):
    """Growth of resident memory, in KB, over `repeats` calls of `action` after a warm-up."""
    for _ in range(repeats // 10):  # warm caches and allocator pools
        action()
    gc.collect()
    before = rss_kb()
    for _ in range(repeats):
        action()
    gc.collect()
    return rss_kb() - before


def refusing(error, fn, *args, **kwargs):
    """An action for the repeat loops: calls fn(*args, **kwargs), which must raise `error`."""

    def action():
        try:
            fn(*args, **kwargs)
        except error:
            return
        raise AssertionError(f"{fn!r} did not raise {error.__name__}")

    return action
