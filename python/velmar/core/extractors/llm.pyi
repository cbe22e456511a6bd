"""Signature extractor for language models: one (S, Z) pair of float32 vectors
per training step and per served batch.

LLMExtractor wraps a torch language model. The rows it yields feed a
velmar.core.pairwatch.BlockwiseAssociationMonitor: one monitor for training
rows (extract_training), another for serving rows (extract_inference).
"""

from typing import Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt
import torch

from velmar.core.extractors.base import AttentionMask, Batch, ModelOutput, SignatureExtractorBase
from velmar.core.instrumentor import AutoInstrumentor

_Vector = npt.NDArray[np.float32]
_Matrix = npt.NDArray[np.float32]

class LLMExtractor(SignatureExtractorBase):
    """S/Z extractor for large language models and generative transformers.

    Wraps a torch model whose forward pass yields next-token logits and turns it
    into pairs of one-dimensional float32 vectors: a context vector S and an
    inner vector Z, one pair per training step and one per served batch.

    Vector sizes:
        S_train: 6 (the loss, then statistics of the predicted token
            distributions)
        Z_train: 2T + 2, where T is the number of tracked top-level modules,
            min(len(list(model.named_children())), max_tracked_layers); for a
            Hugging Face GPT-2 LM model (children transformer and lm_head) T is
            2 and Z_train has 6 numbers
        S_infer: 7 (token-distribution statistics, then input statistics)
        Z_infer: 5H + 1, where H is the number of hooked layers (3 by default,
            so 16 numbers)

    The host's loop:

    1. ``extractor = LLMExtractor(model)`` once, before training.
    2. At every training step, after ``optimizer.step()``:
       ``s, z = extractor.extract_training(logits, loss)``; keep s and z as one
       row each of the S and Z matrices.
    3. After a warm-up, fit a training monitor on those rows
       (BlockwiseAssociationMonitor.fit) and score the later steps.
    4. While serving, per request batch:
       ``s, z = extractor.extract_inference(x, None)`` (or
       ``extract_inference_from_output`` after the host's own forward pass), fit
       a second monitor on the rows of normal traffic and score the requests.

    Training rows and serving rows differ in width and meaning (S: 6 against 7
    numbers; Z: 2T + 2 against 5H + 1), so they need two monitors.

    Z_train follows one L2 weight norm per tracked top-level module, so its
    cost and memory stay constant whatever the size of the model. No gradient
    sensitivity pass is run: the use_sensitivity flags change nothing.
    Token sequences of any length need no special handling.

    Parameters:
        model (torch.nn.Module): the model, held by reference, not copied. Its
            forward pass returns logits of shape (batch, vocab) or (batch, seq,
            vocab): a tensor, a tuple with the logits first, a mapping with
            "logits" or an object with a .logits attribute.
        max_tracked_layers (int, default 24): how many of the model's top-level
            children Z_train follows at most, picked evenly over its depth. Any
            number is accepted and truncated with int().
        use_sensitivity (bool, default False): taken as by every extractor; no
            sensitivity pass is run.

    Raises:
        TypeError: "Argument 'max_tracked_layers' has incorrect type (expected
            int, got <type>)" for a value that is not a number.
        ZeroDivisionError: ``max_tracked_layers`` is 0 and the model has
            children.

    Attributes:
        instrumentor (AutoInstrumentor): chooses the layers whose activations
            make Z_infer and holds their forward hooks.
    """

    instrumentor: AutoInstrumentor
    _model: torch.nn.Module
    _max_tracked: int
    _use_sensitivity: bool
    _tracked_names: List[str]
    _prev_norms: Optional[Dict[str, float]]
    _ema_norms: Optional[Dict[str, float]]
    def __init__(self, model: torch.nn.Module, max_tracked_layers: int = 24, use_sensitivity: bool = False) -> None: ...
    @staticmethod
    def _select_tracked_modules(model: torch.nn.Module, n_target: int) -> List[str]: ...
    def prepare(self, example_batch: Batch) -> None:
        """Choose the layers to hook from an example batch and install the hooks.

        Optional: ``extract_inference`` calls it on its first request when no
        layers are chosen yet. Call it yourself before serving to fix the hooked
        layers from a typical request, and always before
        ``extract_inference_from_output``, which runs no forward pass of its own.

        Parameters:
            example_batch: a batch in the form the model takes: a tensor of token
                ids of shape (batch, seq), a mapping such as
                {"input_ids": ..., "attention_mask": ...}, or a list or tuple of
                positional inputs. The instrumentor runs the model on it once,
                without gradients and in evaluation mode, and restores each
                module's mode afterwards.

        Returns:
            None

        Side effects: replaces the instrumentor's previous choice and hooks. The
        new hooks stay installed (nothing here removes them) and keep a detached
        copy of each chosen layer's latest output at every forward pass of the
        model, training passes included: those of a pass are held while the
        logits it returned live, and those of each thread's latest pass.
        """
    def reset_state(self) -> None:
        """Forget the training history, so the next extract_training starts afresh.

        Call it when the weights jump outside the normal course of training, for
        example after loading a checkpoint or starting a new run with the same
        extractor.

        Returns:
            None

        Side effects: sets the norm history ``_prev_norms`` and ``_ema_norms`` to
        None; the next ``extract_training`` returns a Z_train of zeros and seeds
        the history again. The hooks and the tracked modules are not touched.
        """
    def extract_training(self, logits: torch.Tensor, loss: torch.Tensor) -> Tuple[_Vector, _Vector]:
        """Signatures of one training step: return (S_train, Z_train).

        Call it at every training step, after ``optimizer.step()``, with that step's
        logits and loss. Z_train measures how the weight norms of the tracked
        modules moved since the previous call, so calling it after the optimizer
        step captures the step's effect; skipped steps merge into the next delta.

            logits = model(x).logits
            loss = loss_fn(logits, y)
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
            s, z = extractor.extract_training(logits, loss)

        Parameters:
            logits (torch.Tensor): next-token scores of shape (rows, vocab) or
                (batch, seq, vocab), any floating dtype, on any device. Detached
                before use; not modified.
            loss (torch.Tensor): the step's loss, one element. Detached before use.

        Returns:
            tuple[numpy.ndarray, numpy.ndarray]: (S_train, Z_train), float32.
            S_train has 6 numbers: the loss, the mean and population standard
            deviation of the per-row entropy of the predicted distribution, the same
            two of the top-2 probability margin, and the mean largest probability
            (entropy in nats, of softmax(logits) in float32, with 1e-8 added inside
            the logarithm; a row holding NaN or +inf, or only -inf, makes them NaN,
            as the formula does). They agree with that formula computed in float64
            to within 2e-5 of each statistic plus 2e-6 of the largest of the five.
            Z_train has 2T + 2 numbers for the T tracked modules: the change of each
            module's weight norm since the previous call, the moving averages of the
            norms before this call, the L2 norm of the changes and the cosine
            between changes and averages. The first call after construction or
            ``reset_state`` returns a Z_train of zeros: leave that row out of the
            rows a monitor is fitted on.

        Raises:
            AttributeError: ``loss`` is not a tensor (for example a Python float).
            Errors of torch for logits of one dimension or a loss of more than one
            element pass through. A failed call leaves the history unchanged.

        Side effects: updates the norm history ``_prev_norms`` and ``_ema_norms``
        (cleared by ``reset_state``). No autograd graph is built or extended.
        """
    # The two halves of extract_training, for a watch that pools micro-batches: S per forward pass, Z per step.
    def _s_training(self, logits: torch.Tensor, loss: torch.Tensor) -> _Vector: ...
    def _z_training(self) -> _Vector: ...
    def extract_inference(
        self, x: Batch, y: object, device: str = "cpu", use_sensitivity: Optional[bool] = None
    ) -> Tuple[_Vector, _Vector]:
        """Run the model on a served batch and return (S_infer, Z_infer).

        Call it once per request batch while serving. It runs the model itself; a
        host that already runs the model for its answer can avoid the second
        forward pass with ``extract_inference_from_output``. Wrap the call in
        ``torch.no_grad()`` to build no autograd graph: the autograd mode is left
        as the caller set it.

        Parameters:
            x: the request batch, in the form the model takes: a tensor of token ids
                of shape (batch, seq), a mapping such as
                {"input_ids": ..., "attention_mask": ...}, or a list or tuple of
                positional inputs.
            y: required by the extractor interface and unused; pass None.
            device (str, default "cpu"): name of the torch device the batch is moved
                to before the forward pass; the model must already be there.
            use_sensitivity (bool or None, default None): taken as by every
                extractor; neither value changes the result.

        Returns:
            tuple[numpy.ndarray, numpy.ndarray]: (S_infer, Z_infer), float32.
            S_infer has 7 numbers: the five token-distribution statistics of
            extract_training's S_train (without the loss), then, for token ids, the
            sequence length / 512 and 0.0, or, for continuous input, the mean L2
            norm and mean standard deviation of the samples. Z_infer has 5H + 1
            numbers: five statistics per hooked layer (norm of the batch-mean
            activation, norm of its standard deviation, mean and standard deviation
            of the per-sample norms, fraction of near-zero values), then 0.0.

        Raises:
            TypeError: "Argument 'device' has incorrect type (expected str, got
                <type>)" (a torch.device object included), or the same for
                ``use_sensitivity`` (expected bool), before the model is touched.
            Errors of the model and of torch pass through.

        Side effects: the model is put in evaluation mode and stays in it: call
        ``model.train()`` before training again. On the first call the hooks are
        installed (see ``prepare``) and stay installed. The training history is
        neither read nor changed. Threads that share the extractor each read their
        own forward pass; call ``prepare`` before serving from several threads, so
        that no two first calls install the hooks at once.
        """
    def extract_inference_from_output(self, x: Batch, output: ModelOutput) -> Tuple[_Vector, _Vector]: ...
    def extract_sequences(
        self,
        x: Batch,
        output: ModelOutput,
        attention_mask: Optional[AttentionMask] = None,
        projection_dim: int = 8,
        projection_seed: int = 0,
    ) -> Tuple[_Matrix, _Matrix]:
        """One (S, Z) row per sequence of a served batch, from the host's own forward pass.

        Each row is computed from its sequence's own positions alone (the positions
        its attention mask marks), so it is the same whatever else was in the batch
        and however much padding the batch needed: requests can be judged one by
        one even when a server batches them. Call it after the forward pass of x.

        The hooks keep what they record per forward pass, found again by the logits
        the pass returned for as long as those logits live: server threads that
        share one model each read their own pass, whatever ran since and on
        whichever thread. Logits the model did not return as such (a copy or a
        conversion of them) are read with the calling thread's latest pass.

            with torch.no_grad():
                output = model(**batch)          # {"input_ids": ..., "attention_mask": ...}
            S, Z = extractor.extract_sequences(batch, output)   # (B, 6), (B, 2 + H * (5 + k))

        Parameters:
            x: the batch as given to the model (a tensor of token ids, a mapping such
                as {"input_ids": ..., "attention_mask": ...}, or a list or tuple of
                positional inputs), on any device.
            output: what the model returned (logits of shape (B, L, V) or (B, V), a
                tuple with the logits first, a mapping with "logits", or an object
                with .logits).
            attention_mask (default None): (B, L) numbers or booleans, nonzero for
                the positions that belong to a sequence (right or left padding
                alike), or the same B * L values flat, row by row; a tensor on any
                device, an array or nested lists. NaN is refused: it marks neither a
                position nor padding. None: the batch's own "attention_mask" when x
                is a mapping, else every position.
            projection_dim (int, default 8): k, the number of random projections of
                each hooked layer's mean position (0: none). A whole number: a float
                or a bool is refused, not truncated.
            projection_seed (int, default 0): the seed of those projections (a whole
                number, as projection_dim); the same
                seed and widths give the same projections everywhere, so a saved
                monitor keeps reading the same columns.

        Returns:
            tuple[numpy.ndarray, numpy.ndarray]: (S, Z), float32, one row per sequence.
            S has 6 columns: over the sequence's positions, the mean and standard
            deviation of the predicted distributions' entropy and of their top-2
            margin, the mean largest probability, then the number of positions / 512.
            Z has 2 + H * (5 + k) columns: the mean and standard deviation of the
            observed tokens' negative log-likelihood (the prediction at position t
            against the token at t + 1, both inside the mask; token ids of any
            integer dtype, of shape (B, L); 0.0 for continuous or boolean input, or
            a single position), then for each hooked layer in the order of
            the instrumentor: over the sequence's positions (rows) the norm of the
            mean position, the norm of the positions' standard deviation, the mean
            and standard deviation of the position norms, the fraction of values
            below 1e-6 in magnitude, then the k projections of the mean position.
            An output whose second dimension is not the positions (a pooled layer)
            counts as one position per sequence.

        Raises:
            RuntimeError: no layers are hooked yet (call prepare first); logits
                the model did not return, read on a thread that ran no forward pass
                or whose latest pass raised.
            ValueError: logits not of two or three dimensions, or not one row per
                sequence; a mask of another shape than (B, L) or B * L flat, or
                holding NaN; a sequence with no position in its mask; a token id
                outside the logits; a hooked output without the batch first;
                projection_dim outside [0, 256].
            TypeError: no input tensor in x, or no logits in output; logits that
                are not floating point (integer, boolean or complex); a mask of
                other values than numbers or booleans; projection_dim or
                projection_seed not a whole number.

        The tensors are read in place, without the GIL, when they are plain CPU
        tensors of float32, float16, bfloat16 or float64; others (other devices,
        dtypes or layouts) are first copied to the CPU as float32.
        Side effects: none; the model is not run and its mode is left alone.
        """
    def _z_from_norms(self, norms: Sequence[float]) -> _Vector: ...
    def training_s(self, logits: torch.Tensor, loss: torch.Tensor) -> _Vector:
        """S_train of one batch: the loss and five statistics of its logits.

        The first half of ``extract_training``, for a caller that pools several
        micro-batches of one optimizer step before it takes Z_train once (with
        ``training_z``). Goes through the ``_s_training`` hook, so a subclass that
        overrides it is honoured.

        Parameters:
            logits (torch.Tensor): next-token scores of shape (rows, vocab) or
                (batch, seq, vocab), any floating dtype, on any device. Not modified.
            loss (torch.Tensor): the batch's loss, one element.

        Returns:
            numpy.ndarray: 6 float32 numbers, as S_train of ``extract_training``.

        Raises:
            AttributeError: ``loss`` is not a tensor. Errors of torch for logits of
            one dimension or a loss of more than one element pass through.

        Side effects: none; the norm history is not touched.
        """
    def training_z(self) -> _Vector:
        """Z_train of the step just taken, from the tracked modules' weight norms.

        The second half of ``extract_training`` (call it once per optimizer step,
        after ``optimizer.step()``). Goes through the ``_z_training`` hook.

        Returns:
            numpy.ndarray: 2T + 2 float32 numbers for the T tracked modules, as
            Z_train of ``extract_training``; zeros on the first call after
            construction, ``reset_state`` or ``set_norm_history(None)``.

        Side effects: advances the norm history (see ``norm_history``).
        """
    def training_z_from_norms(self, norms: Sequence[float]) -> _Vector:
        """Z_train from weight norms the caller measured, advancing the history as ``training_z`` does.

        For a model whose weights are spread over several processes: each process
        sums the squares of its part, the sums are added across processes, and
        the square roots of the totals are passed here. Goes through the
        ``_z_from_norms`` hook.

        Parameters:
            norms (Sequence[float]): one norm per tracked module, in the order of
                ``tracked_modules()``; finite and >= 0.

        Returns:
            numpy.ndarray: Z_train, 2T + 2 float32 numbers.

        Raises:
            ValueError: not one norm per tracked module, or a norm that is not
            finite or is negative (the history is then unchanged).
            TypeError: ``norms`` is not a sequence of numbers.
        """
    def tracked_modules(self) -> List[str]:
        """Names of the top-level children whose weight norms Z_train follows.

        Returns:
            list[str]: a new list, in the order of Z_train's columns (T names);
            changing it does not change the extractor.
        """
    def norm_history(self) -> Optional[Dict[str, Dict[str, float]]]:
        """The norm history Z_train is measured against, to keep and restore later.

        Returns:
            dict | None: ``{"prev_norms": {name: norm}, "ema_norms": {name: norm}}``
            (copies, one entry per tracked module: the norms at the last step and
            their moving averages), or None when there is no history yet (after
            construction or ``reset_state``).
        """
    def set_norm_history(self, history: Optional[Dict[str, Dict[str, float]]]) -> None:
        """Put back a norm history returned by ``norm_history`` (a rollback, a resumed run).

        Parameters:
            history (dict | None): as ``norm_history`` returns it; None forgets the
                history, as ``reset_state`` does.

        Returns:
            None

        Raises:
            TypeError: ``history`` is not a mapping, or one of its maps is not a dict.
            ValueError: the keys are not exactly "prev_norms" and "ema_norms", a map
            does not name exactly the tracked modules, or a norm is not finite or
            is negative. Both maps are checked first: a bad history changes nothing.

        Side effects: the next ``training_z`` measures against this history. The
        extractor keeps copies; the dicts passed in are not kept or changed.
        """
    def _s_inference(self, x_t: torch.Tensor, logits: torch.Tensor) -> _Vector: ...
    def _z_inference(self, acts: Mapping[str, torch.Tensor]) -> _Vector: ...

class ParameterSketch:
    """A seeded random sketch of the weights of each block of a model.

    Holds the tensors of each block and reads them, at every ``sketch()``, into
    ``dim`` numbers per block: a linear map of the block's values, so the
    difference of two calls' sketches is the sketch of what the weights did in
    between, and its norm estimates that displacement, ||w_t - w_{t-1}||,
    without a copy of the weights being kept:

        sketch = ParameterSketch([list(m.parameters()) for m in blocks])
        before = sketch.sketch()
        optimizer.step()
        after = sketch.sketch()
        displacement = np.linalg.norm(after - before, axis=1)   # one per block

    The estimate is unbiased in the square, E ||S d||^2 = ||d||^2, with a
    relative spread of the norm of about sqrt(1 / (2 * dim)) (4% at the default
    256) for a change spread over many elements, and somewhat more for one
    that sits in a few rows of a big tensor (about 7% at 256 for 5 rows of 256
    elements). A block whose weights did not change reads exactly 0: the same
    values always give the same bits, at any thread count.

    How it works: a CountSketch. Each element of tensor p of block b has a
    sign of its own and goes to one of the ``dim`` buckets, both drawn from a
    hash of (seed, b, p, its position): in a tensor of 32 * dim elements or
    more, every 8th element of a run of 64 shares a bucket (the cost of a
    bucket is then spread over 8 elements, and neighbours never share one); in
    a smaller tensor, such as a bias, each element has a bucket of its own, so
    a change carried by a few elements is measured as well. Values are read as
    doubles, in the row-major order of each tensor's indices, so the sketch
    does not depend on how a tensor is laid out in memory.

    Parameters:
        blocks (sequence of sequences of torch.Tensor): the tensors of each
            block, typically a module's parameters. A tensor given more than
            once (tied weights, such as GPT-2's head and its embedding) counts
            once, in the first block that has it. Each tensor must be a plain
            torch.Tensor or torch.nn.Parameter on the CPU, of float32, float64,
            float16 or bfloat16, strided (contiguous or not).
        dim (int, default 256): buckets per block, in [1, 65536].
        seed (int, default 0): the seed of the hashes, in [0, 2**64).

    Raises:
        TypeError: a block or an element that is not a tensor, a tensor
            subclass, a dtype or layout the sketch does not read, an argument
            of the wrong type.
        ValueError: no blocks; a block left with no elements (empty, or only
            tensors of earlier blocks: leave such a block out); a tensor on
            another device than the CPU; dim or seed out of range.

    Attributes (read-only):
        blocks (int): the number of blocks.
        dim (int): buckets per block.
        seed (int): the seed.
        elements (list[int]): the elements of each block, each tensor counted
            once.

    The tensors are held by reference, not copied: the sketch follows them as
    training changes them in place.
    """
    def __init__(self, blocks: Sequence[Sequence[torch.Tensor]], dim: int = 256, seed: int = 0) -> None: ...
    @property
    def blocks(self) -> int:
        """The number of blocks."""
    @property
    def dim(self) -> int:
        """Buckets per block."""
    @property
    def seed(self) -> int:
        """The seed of the hashes."""
    @property
    def elements(self) -> List[int]:
        """Elements per block, each tensor counted once."""
    def sketch(self) -> npt.NDArray[np.float64]:
        """The sketch of the held tensors' current values.

        Returns:
            numpy.ndarray: float64 of shape (blocks, dim); row b is block b's
            sketch. A NaN or infinite weight makes its bucket NaN or infinite.

        Raises:
            RuntimeError: a tensor changed shape or dtype since construction, or
                its storage shrank under it; build a new ParameterSketch.
            ValueError: a tensor moved off the CPU.

        The tensors are read in place, without the GIL, on up to
        torch.get_num_threads() threads, once each: the pass costs about what
        reading the weights from memory does. A tensor whose memory was replaced
        (``p.data = ...``) with the same shape and dtype is read where it now is.
        """
    def square_sums(self) -> npt.NDArray[np.float64]:
        """The sum of the squares of each block's held tensors, as float64 (blocks,).

        A tensor shared by several blocks counts in its first. Where a model is
        sharded, each process sums its own shard's squares; added over the
        processes they give the squared norms of the whole blocks.
        """
