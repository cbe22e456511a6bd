"""Common base of the signature extractors."""

import abc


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
