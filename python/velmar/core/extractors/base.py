"""Common base of the signature extractors, and the types of what they read."""

import abc
from typing import Any, List, Mapping, Optional, Protocol, Sequence, Tuple, Union

import numpy.typing as npt
import torch


class HasLogits(Protocol):
    """A model output that carries its logits as an attribute (transformers' outputs, say)."""

    @property
    def logits(self) -> Optional[torch.Tensor]: ...


# A batch as the model takes it: token ids, a mapping such as {"input_ids": ..., "attention_mask": ...},
# or the positional inputs. A str is refused by design: it is a Sequence, never a batch.
Batch = Union[torch.Tensor, Mapping[str, Any], List[Any], Tuple[Any, ...]]
# What the model returned: its logits, a tuple with them first, a mapping with "logits", or an object with .logits.
ModelOutput = Union[torch.Tensor, Mapping[str, Any], List[Any], Tuple[Any, ...], HasLogits]
# (B, L) numbers or booleans, or the same values flat.
AttentionMask = Union[torch.Tensor, npt.NDArray[Any], Sequence[float], Sequence[Sequence[float]]]


class SignatureExtractorBase(abc.ABC):
    """Turns a model into pairs of signature vectors (S, Z).

    S describes the context of a step or request, Z the model's inner state
    at that moment; a monitor learns how Z follows from S.  A concrete
    extractor prepares itself on an example batch, can forget its history,
    and yields one (S, Z) pair per training step and per served batch.
    """

    @abc.abstractmethod
    def prepare(self, example_batch):
        """Get ready for inference on batches like ``example_batch``."""

    @abc.abstractmethod
    def reset_state(self):
        """Forget whatever history the training signatures depend on."""

    @abc.abstractmethod
    def extract_training(self, *args, **kwargs):
        """Return (S_train, Z_train) for one training step."""

    @abc.abstractmethod
    def extract_inference(self, *args, **kwargs):
        """Return (S_infer, Z_infer) for one served batch."""
