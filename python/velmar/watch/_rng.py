"""The host's random generators, kept across a monitor fit.

A fit seeds PyTorch's and NumPy's process-wide generators (so that a fit is
reproducible). Inside a training loop that would reset the host's own
randomness, its dropout masks and shuffles, at every fit; the watch puts the
generators back as they were.
"""

from __future__ import annotations

import contextlib
from typing import Iterator

import numpy as np
import torch


@contextlib.contextmanager
def host_generators_kept() -> Iterator[None]:
    cpu = torch.get_rng_state()
    cuda = torch.cuda.get_rng_state_all() if torch.cuda.is_available() and torch.cuda.is_initialized() else None
    numpy_state = np.random.get_state()
    try:
        yield
    finally:
        torch.set_rng_state(cpu)
        if cuda is not None:
            torch.cuda.set_rng_state_all(cuda)
        np.random.set_state(numpy_state)
