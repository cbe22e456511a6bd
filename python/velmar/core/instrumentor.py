"""Forward hooks on a few layers of a model, chosen automatically."""

from collections import OrderedDict

import torch

from velmar.core._model_utils import batch_size, forward, take_rows


class AutoInstrumentor:
    """Chooses up to ``max_layers`` layers spread over the model's depth,
    hooks them and keeps the latest detached output of each.

    Candidates are leaf modules that own parameters (any leaf module when
    the model has none of those).  With an example batch, the model is run
    once on it and only candidates whose output is a tensor with the batch
    first are kept, in the order in which they ran; without one, all
    candidates are kept in registration order.  From the candidates, the
    first, the last and evenly spaced ones between are chosen.
    """

    def __init__(self, model, max_layers=3):
        max_layers = int(max_layers)
        if max_layers < 1:
            raise ValueError(f"max_layers must be at least 1, got {max_layers}")
        self.model = model
        self.max_layers = max_layers
        self.selected = []  # chosen layer names, shallow to deep
        self._handles = []
        self._activations = {}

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
        # Cleared at the start of every forward pass, so a layer that did not
        # run in the latest pass shows no stale output.
        self._handles.append(self.model.register_forward_pre_hook(self._clear))
        for name in self.selected:
            self._handles.append(modules[name].register_forward_hook(self._keeper(name)))
        return len(self.selected)

    def _clear(self, _module, _inputs):
        self._activations.clear()

    def _keeper(self, name):
        def hook(_module, _inputs, output):
            t = _first_tensor(output)
            if t is not None:
                self._activations[name] = t.detach()

        return hook

    def get_activations(self):
        """Latest output of each hooked layer that ran, in selection order."""
        return OrderedDict((n, self._activations[n]) for n in self.selected if n in self._activations)

    def remove_hooks(self):
        for h in self._handles:
            h.remove()
        self._handles = []
        self._activations.clear()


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
