"""Monitor fits off the training loop: a helper process fits while the host trains.

A fit trains the monitor's network with PyTorch for hundreds of small
optimizer steps. On the training thread it stalls the host's loop for the
whole fit, and a fit in a thread of the host's process would not do: it seeds
the process-wide generators and sets the process-wide thread count while it
runs. So a watch hands its refits to one helper process per host process, a
fresh interpreter that imports nothing of the host's code, and collects the
result later. It runs at the host's priority: where the host waits for a
fit, a lower one would leave it waiting on every other process of the
machine. The result is the same monitor, bit for bit, as a fit in the
host would give (same rows, same settings, same seed); where the helper cannot
run, the fit runs in the host instead and says so once.
"""

from __future__ import annotations

import atexit
import itertools
import json
import os
import pickle
import struct
import subprocess
import sys
import threading
import warnings
from typing import IO, Any, Dict, Optional, Tuple, cast

import numpy as np
import numpy.typing as npt

from velmar.core.pairwatch import BlockwiseAssociationMonitor

from ._rng import host_generators_kept

FitResult = Tuple[BlockwiseAssociationMonitor, npt.NDArray[np.float64]]

_HEADER = struct.Struct("<Q")  # the length of the pickled frame that follows
# The helper's first lines: the host's import path first, then this module's loop.
_BOOT = (
    "import json, os, sys; path = json.loads(os.environ.pop('VELMAR_REFIT_PATH', '[]')); "
    "sys.path[:] = path + [p for p in sys.path if p not in path]; "
    "from velmar.watch._refit import serve; serve()"
)


def fit_rows(
    options: Dict[str, Any], S: npt.NDArray[np.float32], Z: npt.NDArray[np.float32], held: npt.NDArray[np.bool_]
) -> FitResult:
    """A monitor fitted on the rows not held out, and the held-out rows' scores."""
    monitor = BlockwiseAssociationMonitor(**options)
    monitor.fit(S[~held], Z[~held])
    return monitor, monitor.score_batch(S[held], Z[held])


class RefitJob:
    """One fit asked for now and collected later with ``result()``; it keeps its rows, so it can always be
    fitted in the host instead (a helper that died, a forked child collecting its parent's job)."""

    def __init__(
        self,
        options: Dict[str, Any],
        S: npt.NDArray[np.float32],
        Z: npt.NDArray[np.float32],
        held: npt.NDArray[np.bool_],
        background: bool,
    ) -> None:
        self.options, self.S, self.Z, self.held = dict(options), S, Z, held
        self._done: Optional[FitResult] = None
        self._helper: Optional[_Helper] = None
        self._id = -1
        if background:
            helper = _Helper.for_this_process()
            if helper is not None and helper.submit(self):
                self._helper = helper
        if self._helper is None:
            with host_generators_kept():
                self._done = fit_rows(self.options, S, Z, held)

    def ready(self) -> bool:
        """Whether ``result()`` would return without waiting."""
        return self._done is not None or (
            self._helper is not None and self._helper.owner == os.getpid() and self._helper.has(self._id)
        )

    def result(self) -> FitResult:
        """The fitted monitor and the held-out scores; waits for the helper if it is still fitting."""
        if self._done is None:
            helper, self._helper = self._helper, None
            got = helper.collect(self._id) if helper is not None and helper.owner == os.getpid() else None
            if got is None:
                with host_generators_kept():
                    self._done = fit_rows(self.options, self.S, self.Z, self.held)
            else:
                self._done = got
        return self._done

    def __deepcopy__(self, memo: Dict[int, Any]) -> "RefitJob":
        return self  # collected once, read by every copy of the watch's state that holds it


def start_helper() -> None:
    """Start this process's helper now, so that it has its libraries loaded by the first refit."""
    _Helper.for_this_process()


class _Helper:
    """The helper process of this host process, and the frames on its pipes."""

    _current: Optional["_Helper"] = None
    _failed_in: Optional[int] = None  # the pid whose helper failed: its fits stay in the host
    _class_lock = threading.Lock()

    def __init__(self) -> None:
        self.owner = os.getpid()
        self.write_lock = threading.Lock()
        self.arrived = threading.Condition()
        self.ids = itertools.count()
        self.results: Dict[int, Any] = {}
        self.alive, self.why = True, ""
        env = dict(os.environ)
        # The host's import path, so the helper imports the same velmar and torch however the host found them.
        env["VELMAR_REFIT_PATH"] = json.dumps([p for p in sys.path if isinstance(p, str)])
        self.proc = subprocess.Popen(
            [sys.executable, "-c", _BOOT], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, close_fds=True
        )
        # Answers are read as they come, so that the watch can take a fit at the first step it is ready.
        self.reader = threading.Thread(target=self._read_answers, name="velmar-refit-answers", daemon=True)
        self.reader.start()

    def _read_answers(self) -> None:
        why = "the process ended"
        try:
            while True:
                frame = _read(cast(IO[bytes], self.proc.stdout))
                with self.arrived:
                    self.results[frame[0]] = frame[1:]
                    self.arrived.notify_all()
        except (OSError, EOFError, pickle.UnpicklingError, ValueError) as exc:
            why = str(exc) or why
        finally:
            with self.arrived:
                self.alive, self.why = False, why
                self.arrived.notify_all()

    @classmethod
    def for_this_process(cls) -> Optional["_Helper"]:
        pid = os.getpid()
        with cls._class_lock:
            if cls._failed_in == pid or not sys.executable:
                return None
            helper = cls._current
            if helper is None or helper.owner != pid or helper.proc.poll() is not None:
                try:
                    helper = cls._current = _Helper()
                except OSError as exc:
                    cls._give_up(f"could not start it ({exc})")
                    return None
            return helper

    @classmethod
    def _give_up(cls, why: str) -> None:
        cls._failed_in = os.getpid()
        cls._current = None
        warnings.warn(
            f"velmar: the helper process that fits monitors off the training loop failed: {why}; "
            "refits now run in this process, on the training thread",
            RuntimeWarning,
            stacklevel=4,
        )

    def submit(self, job: RefitJob) -> bool:
        with self.write_lock:
            job._id = next(self.ids)
            try:
                _write(cast(IO[bytes], self.proc.stdin), (job._id, job.options, job.S, job.Z, job.held))
            except (OSError, ValueError) as exc:
                self._broken(f"could not hand it the rows ({exc})")
                return False
            return True

    def has(self, job_id: int) -> bool:
        with self.arrived:
            return job_id in self.results

    def collect(self, job_id: int) -> Optional[FitResult]:
        """The job's result (None if the helper failed: the caller fits in the host)."""
        with self.arrived:
            while job_id not in self.results and self.alive:
                self.arrived.wait()
            answer = self.results.pop(job_id, None)
        if answer is None:
            self._broken(f"it stopped before answering ({self.why})")
            return None
        ok, payload, scores = answer
        if not ok:
            raise RuntimeError(f"fitting the monitor failed: {payload}")
        return BlockwiseAssociationMonitor.from_dict(payload), np.asarray(scores, dtype=np.float64)

    def _broken(self, why: str) -> None:
        self.close()
        with _Helper._class_lock:
            if _Helper._current is self:
                _Helper._give_up(why)

    def close(self) -> None:
        """End the helper at once: a fit still running is of no use to anyone once this is called."""
        if self.owner != os.getpid():
            return
        try:
            if self.proc.stdin is not None:
                self.proc.stdin.close()
        except (OSError, ValueError):
            pass
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@atexit.register
def _close_helper() -> None:
    helper = _Helper._current
    if helper is not None:
        helper.close()


def _write(stream: IO[bytes], obj: Any) -> None:
    data = pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)
    stream.write(_HEADER.pack(len(data)) + data)
    stream.flush()


def _read(stream: IO[bytes]) -> Any:
    head = stream.read(_HEADER.size)
    if len(head) < _HEADER.size:
        raise EOFError()
    (size,) = _HEADER.unpack(head)
    data = stream.read(size)
    if len(data) < size:
        raise EOFError()
    # The frame comes from the helper this process started, over its own pipe.
    return pickle.loads(data)


def serve() -> None:
    """The helper's loop: fit each job read from stdin and write its result to stdout, until stdin closes."""
    # The answers get a descriptor of their own; anything else written to stdout, by Python or by a
    # library's C code, goes to stderr and never lands among the frames.
    requests, answers = sys.stdin.buffer, os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    import torch

    torch.set_num_threads(1)
    while True:
        try:
            job_id, options, S, Z, held = _read(requests)
        except EOFError:
            return
        try:
            monitor, scores = fit_rows(options, S, Z, held)
            answer: Tuple[Any, ...] = (job_id, True, monitor.to_dict(), scores)
        except Exception as exc:  # the host raises it where it collects the job
            answer = (job_id, False, f"{type(exc).__name__}: {exc}", None)
        _write(answers, answer)
