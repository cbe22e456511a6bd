"""A TorchFunctionMode that lies about tensors: the answers Python code can fake (shape, strides,
data pointer, dtype, storage), for the tests and the fuzz target that check the kernels never
trust them."""

from torch.overrides import TorchFunctionMode


class LyingMode(TorchFunctionMode):
    """Each lie is (is_target(func), answer(out)): where `is_target` holds for the function called,
    its result goes through `answer`; the lies apply in order. A target test that raises misses."""

    def __init__(self, *lies):
        super().__init__()
        self.lies = lies

    def __torch_function__(self, func, types, args=(), kwargs=None):
        out = func(*args, **(kwargs or {}))
        for is_target, answer in self.lies:
            try:
                hit = is_target(func)
            except Exception:
                hit = False
            if hit:
                out = answer(out)
        return out


def named(*names):
    """A target test: the function called has one of these names."""
    return lambda func: getattr(func, "__name__", "") in names
