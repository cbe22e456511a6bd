"""Forward hooks on a few layers of a model, chosen automatically."""

import threading
import weakref
from collections import OrderedDict

import torch

from velmar.core._model_utils import batch_size, forward, output_logits, take_rows


class AutoInstrumentor:
    """Chooses up to ``max_layers`` layers spread over the model's depth,
    hooks them and keeps the latest detached output of each.

    Candidates are leaf modules that own parameters (any leaf module when
    the model has none of those).  With an example batch, the model is run
    once on it and only candidates whose output is a tensor with the batch
    first are kept, in the order in which they ran; without one, all
    candidates are kept in registration order.  From the candidates, the
    first, the last and evenly spaced ones between are chosen.

    What the hooks record is kept per forward pass: each pass of the model
    is found again by the logits it returned (``activations_for``) for as
    long as those logits live, whichever thread ran it and whatever ran
    since, and each thread's latest pass is there too (``get_activations``).
    Server threads sharing one model thus never read one another's
    activations.
    """

    def __init__(self, model, max_layers=3):
        max_layers = int(max_layers)
        if max_layers < 1:
            raise ValueError(f"max_layers must be at least 1, got {max_layers}")
        self.model = model
        self.max_layers = max_layers
        self.selected = []  # chosen layer names, shallow to deep
        self._handles = []
        self._latest_of = {}  # thread ident -> _Capture of that thread's latest pass
        self._latest = None  # the latest _Capture of any thread
        # id(logits) -> _Capture of the pass that returned them, dropped with them;
        # keyed by identity (a weak dictionary would compare tensors with ==)
        self._passes = {}

    def __getstate__(self):
        # Captures belong to this process's threads and passes: a copy starts without.
        state = self.__dict__.copy()
        state.update(_latest_of={}, _latest=None, _passes={})
        return state

    # -- choosing -------------------------------------------------------------

    def _candidates(self):
        leaves = [(n, m) for n, m in self.model.named_modules() if next(m.children(), None) is None]
        owning = [(n, m) for n, m in leaves if next(m.parameters(recurse=False), None) is not None]
        return owning or leaves

    def _batch_first_in_run_order(self, candidates, example_batch):
        """Run the model once and return the candidates that produced a
        batch-first tensor, in the order they first ran."""
        n = batch_size(example_batch)
        if n == 0:
            raise ValueError("the example batch has no rows")
        if n == 1:
            # With one row, a shared tensor of shape (1, ...) such as a
            # position embedding would pass for batch-first; two rows tell.
            example_batch = take_rows(example_batch, torch.zeros(2, dtype=torch.long))
            n = 2
        fired = {}

        def recorder(name):
            def hook(_module, _inputs, output):
                t = _first_tensor(output)
                if name not in fired:
                    fired[name] = t is not None and t.dim() > 0 and t.shape[0] == n

            return hook

        handles = [m.register_forward_hook(recorder(name)) for name, m in candidates]
        # Eval mode and no grad, so the probe updates no running statistics,
        # draws no dropout and builds no graph; every module's mode is restored.
        modes = [(m, m.training) for m in self.model.modules()]
        try:
            self.model.eval()
            with torch.no_grad():
                forward(self.model, example_batch)
        finally:
            for h in handles:
                h.remove()
            for m, training in modes:
                m.training = training
        return [name for name, ok in fired.items() if ok]

    def auto_select_layers(self, example_batch=None):
        """Choose the layers to hook; returns their names.

        A new choice drops the hooks and the choice of the previous one,
        also when it fails.
        """
        self.remove_hooks()
        self.selected = []
        candidates = self._candidates()
        if example_batch is None:
            names = [name for name, _ in candidates]
        else:
            names = self._batch_first_in_run_order(candidates, example_batch)
        self.selected = _spread(names, self.max_layers)
        return list(self.selected)

    # -- hooks ----------------------------------------------------------------

    def enable_selected_hooks(self):
        """Hook the selected layers (again); returns the number of hooks."""
        self.remove_hooks()
        modules = dict(self.model.named_modules())
        # Every call of the model opens a new capture on its thread (so a layer
        # that did not run shows no stale output) and closes it with the logits
        # it returned, by which the pass is found again.
        self._handles.append(self.model.register_forward_pre_hook(self._open))
        for name in self.selected:
            self._handles.append(modules[name].register_forward_hook(self._keeper(name)))
        self._handles.append(self.model.register_forward_hook(self._close))
        return len(self.selected)

    def _start(self, state):
        thread, latest_of = threading.current_thread(), self._latest_of
        old = latest_of.get(thread.ident)
        if old is None or old.thread is not thread:
            # A thread's first pass: drop the latest passes of threads that ended.
            for ident, c in list(latest_of.items()):
                if not c.thread.is_alive():
                    latest_of.pop(ident, None)
        capture = _Capture(thread, state)
        latest_of[thread.ident] = capture
        self._latest = capture
        return capture

    def _own(self):
        capture = self._latest_of.get(threading.get_ident())
        return capture if capture is not None and capture.thread is threading.current_thread() else None

    def _open(self, _module, _inputs):
        self._start(_OPEN)

    def _close(self, _module, _inputs, output):
        # Hooks run on the thread of the pass, whose capture _open made.
        capture = self._latest_of.get(threading.get_ident())
        if capture is None or capture.state != _OPEN:
            return
        capture.state = _DONE
        try:
            logits = output if isinstance(output, torch.Tensor) else output_logits(output)
        except TypeError:  # an output without logits: found by its thread alone
            return
        root = _root(logits)
        try:
            capture.logits = _LogitsRef(root, self._passes)
        except TypeError:  # a tensor subclass without weak references
            return
        self._passes[id(root)] = capture

    def _keeper(self, name):
        def hook(_module, _inputs, output):
            t = _first_tensor(output)
            if t is None:
                return
            capture = self._latest_of.get(threading.get_ident())
            if capture is None or capture.state == _DONE:
                # The layer ran outside a call of the model itself (its forward()
                # called directly, or a recomputation): a pass without logits.
                capture = self._start(_LOOSE)
            capture.tensors[name] = t.detach()

        return hook

    def _mapping(self, capture):
        tensors = capture.tensors if capture is not None else {}
        return OrderedDict((n, tensors[n]) for n in self.selected if n in tensors)

    def get_activations(self):
        """Latest output of each hooked layer that ran, in selection order: those
        of the calling thread's latest forward pass (of any thread's, for a
        thread that ran none)."""
        capture = self._own()
        return self._mapping(capture if capture is not None else self._latest)

    def activations_for(self, logits):
        """The activations of the forward pass that returned ``logits`` (or a
        view of them), on whichever thread it ran and whatever ran since.

        Logits the model did not return as such (a copy, a conversion) are
        taken for those of the calling thread's latest pass; RuntimeError
        when that thread ran no pass, or its latest one did not finish.
        """
        if isinstance(logits, torch.Tensor):
            root = _root(logits)
            capture = self._passes.get(id(root))
            if capture is not None and capture.logits is not None and capture.logits() is root:
                return self._mapping(capture)
        own = self._own()
        if own is None:
            raise RuntimeError(
                "these logits belong to no forward pass of the model whose activations are held (a copy or "
                "a conversion of them?), and no forward pass ran on this thread: pass the output as the "
                "model returned it"
            )
        if own.state == _OPEN:
            raise RuntimeError(
                "these logits belong to no forward pass of the model whose activations are held, and the "
                "latest forward pass on this thread did not finish: pass the output as the model returned it"
            )
        return self._mapping(own)

    def remove_hooks(self):
        for h in self._handles:
            h.remove()
        self._handles = []
        self._latest_of.clear()
        self._latest = None
        self._passes.clear()


# States of a capture: the model's forward is running (or raised), it
# returned, or hooked layers ran outside a call of the model.
_OPEN, _DONE, _LOOSE = "open", "done", "loose"


class _Capture:
    """What the hooks recorded during one forward pass."""

    __slots__ = ("thread", "state", "tensors", "logits")

    def __init__(self, thread, state):
        self.thread = thread
        self.state = state
        self.tensors = {}
        self.logits = None  # weak reference to the root of the logits the pass returned


class _LogitsRef(weakref.ref):
    """A weak reference to the logits of a pass that drops the pass from
    ``passes`` when they go; it holds no reference to the pass, so the
    activations go at once, without waiting for the cycle collector."""

    __slots__ = ("key", "passes")

    def __new__(cls, logits, passes):
        return super().__new__(cls, logits, _forget)

    def __init__(self, logits, passes):
        super().__init__(logits, _forget)
        self.key = id(logits)
        self.passes = passes


def _forget(ref):
    held = ref.passes.get(ref.key)
    if held is not None and held.logits is ref:
        del ref.passes[ref.key]


def _root(t):
    """The tensor whose memory ``t`` views (``t`` itself when it is no view)."""
    base = t._base
    return t if base is None else base


def _first_tensor(output):
    if isinstance(output, (tuple, list)):
        output = next((o for o in output if isinstance(o, torch.Tensor)), None)
    return output if isinstance(output, torch.Tensor) else None


def _spread(names, k):
    """Up to k names: the first, the last and evenly spaced ones between."""
    n = len(names)
    if n <= k:
        return list(names)
    if k == 1:
        return [names[n // 2]]
    # The step is at least 1, so the rounded positions never repeat.
    return [names[round(i * (n - 1) / (k - 1))] for i in range(k)]
