"""Helpers that let the extractors treat every batch form alike.

A batch is a tensor, a mapping of named inputs (``{"input_ids": ...,
"attention_mask": ...}``, a Hugging Face ``BatchEncoding`` too) or a list or
tuple of positional inputs.  Values that are not tensors travel along
unchanged.
"""

from collections.abc import Mapping

import torch

# Keys that name the main input of a mapping batch, most telling first.
_INPUT_KEYS = ("input_ids", "inputs_embeds", "pixel_values", "input_values", "input_features")

_PROBE_ROWS = 2


def _map_tensors(x, fn):
    """Apply ``fn`` to every tensor of a batch, keeping the batch's form."""
    if isinstance(x, torch.Tensor):
        return fn(x)
    if isinstance(x, Mapping):
        return {k: _map_tensors(v, fn) for k, v in x.items()}
    if isinstance(x, tuple) and hasattr(x, "_fields"):  # namedtuple
        return type(x)(*(_map_tensors(v, fn) for v in x))
    if isinstance(x, (list, tuple)):
        return type(x)(_map_tensors(v, fn) for v in x)
    return x


def to_device(x, device):
    """Return the batch with every tensor moved to ``device``."""
    return _map_tensors(x, lambda t: t.to(device))


def example_tensor(x):
    """Return the tensor that stands for the input: batch first.

    For a mapping the conventional input keys win over whatever comes first,
    so an attention mask listed before the ids is never taken for the input.
    """
    if isinstance(x, torch.Tensor):
        return x
    if isinstance(x, Mapping):
        for key in _INPUT_KEYS:
            if isinstance(x.get(key), torch.Tensor):
                return x[key]
        values = x.values()
    elif isinstance(x, (list, tuple)):
        values = x
    else:
        raise TypeError(f"a batch must be a tensor, a mapping or a list/tuple, got {type(x).__name__}")
    for v in values:
        if isinstance(v, torch.Tensor):
            return v
    raise TypeError(f"the {type(x).__name__} batch holds no tensor")


def batch_size(x):
    """Number of rows of the batch, read from its input tensor."""
    t = example_tensor(x)
    if t.dim() == 0:
        raise ValueError("the input tensor of the batch is a scalar, it has no batch dimension")
    return int(t.shape[0])


def take_rows(x, rows):
    """Select ``rows`` (a slice or an index tensor) of every batch-first tensor.

    A tensor counts as batch-first when its first dimension equals the batch
    size; others (for instance shared position ids of shape (1, T)) are kept
    whole, since cutting them would change what the model computes.
    """
    n = batch_size(x)
    return _map_tensors(x, lambda t: t[rows] if t.dim() > 0 and t.shape[0] == n else t)


def example_probe(x):
    """A small slice of the batch (its first rows) for choosing layers."""
    return take_rows(x, slice(0, _PROBE_ROWS))


def forward(model, x):
    """Run the model on the batch and return its logits.

    Grad mode is left to the caller.
    """
    if isinstance(x, Mapping):
        out = model(**x)
    elif isinstance(x, (list, tuple)):
        out = model(*x)
    else:
        out = model(x)
    return output_logits(out)


def output_logits(out):
    """The logits in what a model's forward returned.

    A tensor is the logits itself; a mapping or an object gives its
    ``logits``; a tuple or list gives its first element.
    """
    # ModelOutput objects are mappings; one built without logits holds None
    # there and fails the tensor test below.
    if isinstance(out, Mapping) and "logits" in out:
        logits = out["logits"]
    elif not isinstance(out, torch.Tensor) and hasattr(out, "logits"):
        logits = out.logits
    elif isinstance(out, (tuple, list)):
        if not out:
            raise TypeError("the model returned an empty sequence, expected logits first")
        logits = out[0]
    else:
        logits = out
    if not isinstance(logits, torch.Tensor):
        raise TypeError(
            f"could not find logits in the model output of type {type(out).__name__}: "
            "expected a tensor, a tuple with logits first, a mapping with 'logits' "
            "or an object with a .logits attribute"
        )
    return logits


def unwrap_model(model):
    """The network inside the wrappers that only run or shard it: (Distributed)DataParallel's and
    FullyShardedDataParallel's ``module`` and torch.compile's ``_orig_mod``, however they are nested.
    (``fully_shard`` changes the modules in place: there is nothing to look through.)"""
    while True:
        if isinstance(model, (torch.nn.DataParallel, torch.nn.parallel.DistributedDataParallel)):
            model = model.module
            continue
        inner = getattr(model, "_fsdp_wrapped_module", None)
        if isinstance(inner, torch.nn.Module):
            model = inner
            continue
        inner = getattr(model, "_orig_mod", None)
        if isinstance(inner, torch.nn.Module) and type(model).__name__ == "OptimizedModule":
            model = inner
            continue
        return model


def local_tensor(t):
    """A sharded parameter's part held by this process (a DTensor's local shard), read without any
    collective; any other tensor as it is."""
    to_local = getattr(t, "to_local", None)
    if to_local is not None and hasattr(t, "device_mesh"):
        return t.detach().to_local()
    return t
