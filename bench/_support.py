"""Helpers the benchmark scripts share: timing, RSS readings, swallowed errors."""

import gc
import time


def timed(fn, reps):
    """Seconds per call of fn, one sample per repetition, the collector held off while it runs."""
    out = []
    for _ in range(reps):
        gc.collect()
        gc.disable()
        try:
            t = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t)
        finally:
            gc.enable()
    return out


def rss_kb(field="VmRSS"):
    """A memory figure of this process from /proc (VmRSS, or VmHWM for the peak), in kB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no /proc/self/status")


def rss_growth(action, repeats):
    """(kB of RSS growth, seconds) over `repeats` calls of action, after a warm-up of a tenth."""
    for _ in range(max(repeats // 10, 20)):
        action()
    gc.collect()
    before = rss_kb()
    t = time.perf_counter()
    for _ in range(repeats):
        action()
    elapsed = time.perf_counter() - t
    gc.collect()
    return rss_kb() - before, elapsed


def raising(error, fn):
    """An action that calls fn and swallows the expected error (for repeated-error checks)."""

    def action():
        try:
            fn()
        except error:
            pass

    return action
