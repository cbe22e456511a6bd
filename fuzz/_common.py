"""Plumbing shared by the fuzz targets: start-up, what counts as a clean
refusal, and a supply of odd values drawn from the fuzzer's bytes.

A target catches the exceptions in REFUSALS (a bad input refused with a
Python exception is the behaviour we want). Anything else escaping the
target, a crash, a sanitizer report, a timeout or running out of memory is a
finding: libFuzzer stops and writes the input to its artifact prefix.
"""

import inspect
import math
import os
import sys
import warnings

import atheris

HERE = os.path.dirname(os.path.abspath(__file__))
# The test suite's support package: reference formulas, webhook servers, the lying torch mode.
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

# numpy.linalg.LinAlgError is a ValueError; RecursionError a RuntimeError.
REFUSALS = (
    TypeError,
    ValueError,
    KeyError,
    IndexError,
    AttributeError,
    RuntimeError,
    OverflowError,
    NotImplementedError,
    MemoryError,
)

SPECIAL_FLOATS = (
    0.0,
    -0.0,
    1.0,
    -1.0,
    math.nan,
    math.inf,
    -math.inf,
    1e-45,
    1e-320,
    3.4e38,
    -3.4e38,
    1.8e308,
    -1.8e308,
    65504.0,
    -65504.0,
    1e4,
    -1e4,
    1e7,
    -1e7,
    -1e9,
    -8.7e6,
    -1.74e7,
    2.0**63,
    -(2.0**63),
    0.5,
)
SPECIAL_INTS = (
    0,
    1,
    -1,
    2,
    3,
    7,
    2**31 - 1,
    2**31,
    -(2**31),
    2**32,
    2**62,
    2**63 - 1,
    2**63,
    -(2**63),
    2**64,
    2**27,
    2**40,
    10**30,
)


def quiet():
    # numpy and torch warn about overflow, NaN means and the like: noise here.
    warnings.simplefilter("ignore")


def pick(fdp, options):
    return options[fdp.ConsumeIntInRange(0, len(options) - 1)]


def special_float(fdp):
    return pick(fdp, SPECIAL_FLOATS)


def odd_scalar(fdp):
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind == 0:
        return None
    if kind == 1:
        return fdp.ConsumeBool()
    if kind == 2:
        return fdp.ConsumeIntInRange(-5, 70)
    if kind == 3:
        return pick(fdp, SPECIAL_INTS)
    if kind == 4:
        return special_float(fdp)
    if kind == 5:
        return fdp.ConsumeRegularFloat()
    if kind == 6:
        return fdp.ConsumeUnicode(8)
    if kind == 7:
        return fdp.ConsumeBytes(4)
    if kind == 8:
        return complex(fdp.ConsumeRegularFloat(), 1.0)
    return object()


def odd_value(fdp, depth=0):
    """A scalar, container, array, tensor, deep list or self-containing list."""
    kind = fdp.ConsumeIntInRange(0, 9)
    if kind <= 3 or depth > 3:
        return odd_scalar(fdp)
    if kind == 4:
        return [odd_value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 4))]
    if kind == 5:
        out = {}
        for _ in range(fdp.ConsumeIntInRange(0, 3)):
            key = fdp.ConsumeUnicode(4) if fdp.ConsumeBool() else fdp.ConsumeIntInRange(-2, 2)
            out[key] = odd_value(fdp, depth + 1)
        return out
    if kind == 6:
        return deep_list(fdp)
    if kind == 7:  # a list that holds itself
        cyclic = [special_float(fdp)] if fdp.ConsumeBool() else []
        cyclic.append(cyclic)
        return cyclic if fdp.ConsumeBool() else [cyclic]
    if kind == 8:
        import numpy as np

        return odd_array(fdp, np)
    import torch

    return torch.full((fdp.ConsumeIntInRange(0, 3), fdp.ConsumeIntInRange(0, 3)), special_float(fdp))


def deep_list(fdp):
    depth = pick(fdp, [2, 3, 5, 64, 1000, 20_000, 200_000])
    value = [special_float(fdp)]
    for _ in range(depth - 1):
        value = [value]
    return value


NUMPY_DTYPES = (
    "float32",
    "float64",
    "float16",
    "int8",
    "int64",
    "uint8",
    "bool",
    "complex64",
    "object",
    "<U3",
    "longdouble",
    ">f4",
)


def odd_array(fdp, np, shape=None, dtype=None):
    """A numpy array of an odd dtype, shape and layout, holding odd numbers."""
    if shape is None:
        shape = tuple(fdp.ConsumeIntInRange(0, 6) for _ in range(fdp.ConsumeIntInRange(0, 3)))
    if dtype is None:
        dtype = pick(fdp, NUMPY_DTYPES)
    count = int(np.prod(shape)) if shape else 1
    base = np.random.default_rng(fdp.ConsumeIntInRange(0, 255)).normal(size=count * 4)
    base *= pick(fdp, [1.0, 1e-30, 1e3, 1e30])
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        if count:
            base[fdp.ConsumeIntInRange(0, count * 4 - 1)] = special_float(fdp)
    layout = fdp.ConsumeIntInRange(0, 6)
    with np.errstate(all="ignore"):
        try:
            if layout == 1 and len(shape) >= 1:  # every other element: a strided view
                wide = base[: count * 2].astype(dtype).reshape(shape[:-1] + (shape[-1] * 2,))
                return wide[..., ::2]
            if layout == 2 and len(shape) >= 2:  # transposed
                return base[:count].astype(dtype).reshape(shape[::-1]).T
            if layout == 3:  # reversed
                return base[:count].astype(dtype).reshape(shape)[::-1] if shape else base[:1].astype(dtype)
            if layout == 4 and shape:  # zero strides
                return np.broadcast_to(base[:1].astype(dtype), shape)
            if layout == 5 and dtype not in ("object", "<U3"):  # misaligned, read-only
                raw = np.frombuffer(b"\0" + base[:count].astype(dtype).tobytes(), dtype=np.uint8)[1:]
                return raw.view(dtype).reshape(shape)
            if layout == 6:
                return np.asfortranarray(base[:count].astype(dtype).reshape(shape))
            arr = base[:count].astype(dtype).reshape(shape)
            if fdp.ConsumeBool():
                arr.flags.writeable = False
            return arr
        except (TypeError, ValueError):
            return base[:count].reshape(shape)


def run(test_one_input):
    """Start libFuzzer on test_one_input with the command line's options.

    The Python code of the harness (its decisions on the bytes) and the
    sibling modules it imports are instrumented for coverage; the compiled
    modules are not (gcc cannot emit the coverage libFuzzer reads), so their
    guidance comes from the structure the harness gives the bytes.
    """
    quiet()
    for module in (sys.modules["__main__"], sys.modules[__name__]):
        for value in list(vars(module).values()):
            if inspect.isfunction(value) and value.__module__ == module.__name__:
                atheris.instrument_func(value)
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
