"""Association monitor: learns how the inner signals Z of a network follow from
its context S, and scores how far new (S, Z) rows depart from that.

A host collects one (S, Z) row per training step or per served request (for a
language model with velmar.core.extractors.llm.LLMExtractor), fits a
BlockwiseAssociationMonitor on rows of normal operation, scores later rows,
and raises an alert (for example through velmar_server.notifier.Notifier)
when a score exceeds the monitor's threshold ``tau``.

    monitor = BlockwiseAssociationMonitor()
    train_scores = monitor.fit(S, Z)          # float64, one per row
    scores = monitor.score_batch(S_new, Z_new)
    flagged = scores > monitor.tau            # the comparison is the host's
    saved = monitor.to_dict()                 # json.dump-able
    monitor = BlockwiseAssociationMonitor.from_dict(saved)
"""

from typing import Any, Dict, Iterator, List, Optional, Tuple

import numpy as np
import numpy.typing as npt
import torch
from torch import nn

from velmar.core.neural_detector import NeuralFeatureEngineer

def _default_block_sizes(z_dim: int) -> Tuple[int, ...]: ...

class _BlockPredictor(nn.Module):
    backbone: nn.Sequential
    context: nn.Linear
    mu_heads: nn.ModuleList
    log_var_heads: nn.ModuleList
    def __init__(
        self, input_dim: int, hidden: Tuple[int, ...], block_sizes: Tuple[int, ...], context_dim: int, dropout: float
    ) -> None: ...
    def forward(self, x: torch.Tensor) -> Tuple[torch.Tensor, List[torch.Tensor], List[torch.Tensor]]: ...

class BlockwiseAssociationMonitor:
    """Watches whether the inner signature Z of a network still matches its context S.

    From many (S, Z) rows of normal operation the monitor learns, for every block
    of Z's columns, the mean and variance that the context S predicts (a small
    network over engineered features of S). A new row's score is the squared
    Mahalanobis distance of its residuals (the standardised Z blocks minus the
    predicted means) under the residual covariance of the training rows: a high
    score means the activations no longer fit their context.

    The host's loop:

    1. Collect rows of normal operation: S of shape (n, s_dim) and Z of shape
       (n, z_dim), row i of S belonging with row i of Z. For a language model
       they come from LLMExtractor.extract_training (one row per training step)
       or LLMExtractor.extract_inference (one row per served batch).
    2. ``scores = monitor.fit(S, Z)`` trains the monitor and sets the threshold
       ``tau`` to the ``tau_quantile`` quantile of the training scores.
    3. ``monitor.score_batch(S, Z)`` or ``monitor.score(s, z)`` on new rows.
       Comparing a score with ``tau`` and raising the alert are the host's job;
       the monitor never does either.
    4. ``monitor.to_dict()`` saves the monitor as a plain, JSON-ready dict;
       ``BlockwiseAssociationMonitor.from_dict(d)`` restores it.

    A monitor is fitted on, and scores, rows of one kind. Training rows (S_train
    of 6 columns, Z_train of 2T + 2) and serving rows (S_infer of 7 columns,
    Z_infer of 5H + 1) differ in width and meaning: use two monitors, one per
    kind.

    Parameters:
        hidden (tuple of int, default (64, 64)): widths of the hidden layers of
            the predictor network; must be a tuple.
        context_dim (int, default 32): width of the network's shared context
            layer.
        epochs (int, default 120): most training passes over the rows.
        batch_size (int, default 64): rows per training mini-batch.
        lr (float, default 0.001): AdamW learning rate.
        weight_decay (float, default 0.0001): AdamW weight decay.
        dropout (float, default 0.05): dropout probability in the hidden
            layers; 0 turns dropout off.
        tau_quantile (float, default 0.995): quantile of the training scores
            that becomes ``tau``; about 1 - tau_quantile of the training rows
            score above it.
        random_state (int, default 0): seed of the training run.
        patience (int, default 20): passes without improvement of the training
            loss before training stops early.
        device (str, default "cpu"): torch device to train and score on. A name
            that starts with "cuda" is used when CUDA is available; every other
            name resolves to the CPU without an error.
        block_sizes (tuple of int or None, default None): how the columns of Z
            are cut into consecutive blocks; their sum must be z_dim. None lets
            ``fit`` choose from z_dim: (5, 5, 5, 1) for a 16-column Z_infer of
            three hooked layers, (2, 2, 2) for a 6-column Z_train of two
            tracked modules.

        Integer arguments accept any number and truncate it with int(); float
        arguments accept any number. ``hidden`` and ``block_sizes`` must be
        tuples and ``device`` a str, exactly.

    Raises:
        TypeError: "Argument '<name>' has incorrect type (expected <type>, got
            <type>)" for an argument of the wrong type.

    Attributes:
        The constructor arguments are kept under their own names. Learned state,
        None or empty until ``fit`` or ``from_dict``:
        tau (float or None): the score threshold.
        s_dim, z_dim (int or None): widths of S and Z the monitor was fitted on.
        input_dim (int or None): width of the engineered context features.
        block_sizes (tuple of int or None): the block layout of Z.
        z_means, z_scales (list of float32 arrays): per-block column means and
            scales of the training Z.
        inv_cov (float64 array of shape (z_dim, z_dim), or None): inverse
            covariance of the training residuals.
        s_engineer (NeuralFeatureEngineer): turns S into the network's input.
    """

    hidden: Tuple[int, ...]
    context_dim: int
    epochs: int
    batch_size: int
    lr: float
    weight_decay: float
    dropout: float
    tau_quantile: float
    random_state: int
    patience: int
    device: str
    block_sizes: Optional[Tuple[int, ...]]
    tau: Optional[float]
    s_dim: Optional[int]
    z_dim: Optional[int]
    input_dim: Optional[int]
    s_engineer: NeuralFeatureEngineer
    z_means: List[npt.NDArray[np.float32]]
    z_scales: List[npt.NDArray[np.float32]]
    _model: Optional[_BlockPredictor]
    inv_cov: Optional[npt.NDArray[np.float64]]
    _torch_device: torch.device
    def __init__(
        self,
        hidden: Tuple[int, ...] = (64, 64),
        context_dim: int = 32,
        epochs: int = 120,
        batch_size: int = 64,
        lr: float = 0.001,
        weight_decay: float = 0.0001,
        dropout: float = 0.05,
        tau_quantile: float = 0.995,
        random_state: int = 0,
        patience: int = 20,
        device: str = "cpu",
        block_sizes: Optional[Tuple[int, ...]] = None,
    ) -> None: ...
    @staticmethod
    def _resolve_device(device: str) -> torch.device: ...
    def set_device(self, device: str) -> BlockwiseAssociationMonitor:
        """Move the monitor to another torch device and return it.

        Call it any time, fitted or not; later training and scoring run on the new
        device. A monitor restored by ``from_dict`` is on the CPU: chain this call
        to move it, ``BlockwiseAssociationMonitor.from_dict(d).set_device("cuda")``.

        Parameters:
            device (str): "cpu", or "cuda" / "cuda:N", which is used only when CUDA
                is available. Every other name resolves to the CPU without an error.

        Returns:
            BlockwiseAssociationMonitor: the monitor itself.

        Raises:
            TypeError: ``device`` is not a str.

        Side effects: sets ``device`` and moves the trained network, if there is
        one. The NumPy state (block statistics, ``inv_cov``) does not move.
        """
    def _iter_slices(self) -> Iterator[Tuple[int, int]]: ...
    def _normalize_blocks(self, Z: npt.NDArray[Any]) -> List[npt.NDArray[np.float32]]: ...
    def fit(self, S: npt.ArrayLike, Z: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Train the monitor on rows of normal operation; return their scores.

        Call it once enough normal rows are collected: after a warm-up of a training
        run (rows of extract_training) or on a reference set of normal requests
        (rows of extract_inference), before any scoring. A later call retrains from
        scratch and replaces everything learned.

        Parameters:
            S (array-like, shape (n, s_dim)): context rows; converted to float32.
            Z (array-like, shape (n, z_dim)): inner-signature rows, converted to
                float32; row i belongs with row i of S, so both have n rows, and
                at least 3: the covariance of fewer rows' residuals is singular.
                Every value of Z must be a finite float32 number. Column means and
                scales are taken in double precision and stored as float32, so a
                column of any size within float32's range keeps its spread.

        Returns:
            numpy.ndarray: float64, shape (n,): the training rows' scores, the same
            numbers that ``score_batch(S, Z)`` returns right after training.
            ``tau`` is set to their ``tau_quantile`` quantile. A row whose S holds
            a NaN or an infinity trains (the feature engineer sees past it) and
            scores +inf like any such row; ``tau`` is then the quantile of the
            other rows' scores, so that such rows cannot lift it to inf.

        Raises:
            ValueError: "Block sizes <block_sizes> do not sum to z_dim=<z_dim>"
                when the block layout does not cover Z's columns. A layout chosen
                by an earlier ``fit`` stays stored: set ``block_sizes = None``
                before refitting on a Z of another width. Also when S and Z have
                different numbers of rows; "fit needs at least 3 rows of S and Z,
                got <n>: ..." for fewer; "Z column <j> holds a value that is not a
                finite number ..." for a NaN or an infinity (or a float64 value
                beyond float32's range) in column j; "Z column <j> spreads wider
                than float32 can hold ..." when standardising column j overflows.
            RuntimeError: "Association monitor failed to train" when no pass gave
                a finite training loss (for example ``epochs`` of 0 or less).
            Errors of NumPy, torch, scikit-learn and the feature engineer pass
            through. After a failure the attributes assigned before it keep their
            new values, the others their old ones.

        Side effects: seeds NumPy's and torch's global random generators with
        ``random_state``. On a CPU device it sets torch's process-wide intra-op
        thread count to 1 while it trains and restores the previous count afterwards,
        also when training fails; other torch work in the process runs on one
        thread meanwhile. Loads scikit-learn on first use. Sets ``s_dim``,
        ``z_dim``, ``input_dim``, ``block_sizes`` (when None), the block statistics,
        the network (left in evaluation mode), ``inv_cov`` and ``tau``.

        ``inv_cov`` is symmetric and positive semi-definite, so no score is below
        zero: a residual covariance that is singular or nearly so (rows that repeat,
        columns that move together) has its eigenvalues raised to 1e-10 of the
        largest before it is inverted.
        """
    # A row holding a NaN or an infinity scores +inf (never NaN), so `score > tau` flags it.
    # Torch tensors of any real floating dtype are accepted; complex ones raise TypeError.
    def score_batch(self, S: npt.ArrayLike, Z: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Score every (S, Z) row of a fitted monitor.

        Call it on new rows of the kind the monitor was fitted on: later training
        steps for a training monitor, served requests for a serving monitor. A row's
        score is the squared Mahalanobis distance of its residuals (the standardised
        Z blocks minus the block means that the network predicts from S) under the
        inverse covariance learned by ``fit``. Flag a row yourself when its score
        exceeds ``tau``:

            flagged = monitor.score_batch(S, Z) > monitor.tau

        A row holding a NaN or an infinity (in S or in Z; a diverged step gives
        them), or whose activations overflow, scores +inf, so that comparison flags
        it; no row ever scores NaN.

        Parameters:
            S (array-like, shape (n, s_dim)): context rows. Any array-like NumPy
                converts, or a torch tensor of any real floating dtype (bfloat16 and
                float16 included, on any device); values are taken as float32.
            Z (array-like, shape (n, z_dim)): inner-signature rows, row i belonging
                with row i of S; accepted as S is.

        Returns:
            numpy.ndarray: float64, shape (n,): one score per row.

        Raises:
            RuntimeError: "Detector not fit/loaded" on a monitor that was neither
                fitted nor restored.
            ValueError: S or Z does not have the width the monitor was fitted on,
                typically rows of the other kind (training rows handed to a serving
                monitor, or the reverse); the message names the argument and both
                widths.
            TypeError: S or Z is a complex tensor.

        On the CPU the network runs in the module's own kernel, reading its
        parameters where they lie; its scores agree with the library's forward
        pass to float32 rounding (relative 1e-5). A hooked or replaced module,
        another device or dtype, or an active torch-function mode takes the
        library's forward pass instead.

        Side effects: none; the monitor is not changed.
        """
    def score(self, s: npt.ArrayLike, z: npt.ArrayLike) -> float:
        """Score one (s, z) pair: ``score_batch`` on a single row.

        For many rows ``score_batch`` is much faster than a loop over this method.

        Parameters:
            s (array-like): one S row, s_dim values; any shape, read in row-major
                order, so (s_dim,) and (1, s_dim) give the same score.
            z (array-like): one Z row, z_dim values, read the same way.

        Returns:
            float: the row's score, a Python float; +inf for a row holding a NaN or
            an infinity, as in ``score_batch``.

        Raises:
            The errors of ``score_batch``: RuntimeError "Detector not fit/loaded"
            on a monitor that was neither fitted nor restored, ValueError for a row
            of another width than the fitted one, TypeError for a complex tensor.
        """
    def to_dict(self) -> Dict[str, Any]:
        """Save a fitted monitor as a plain dict.

        Returns:
            dict: the saved-monitor dictionary: "type" is
            "blockwise_association_monitor_v1", then the constructor's settings,
            ``tau``, the widths, the block layout and statistics, ``inv_cov`` and
            the network's weights, as str, int, float, list and dict values, so
            ``json.dump`` can write it. "device" is always "cpu". Every list and
            dict in it is new: changing it does not change the monitor.
            ``from_dict`` restores a monitor whose scores are identical.

        Raises:
            RuntimeError: "Detector not fit" when the monitor has no trained
                network, no ``tau`` or no ``inv_cov`` (for example before ``fit``).
        """
    @staticmethod
    def from_dict(d: Dict[str, Any]) -> BlockwiseAssociationMonitor:
        """Rebuild a ready-to-score monitor from a dict written by ``to_dict``.

        A static method: ``BlockwiseAssociationMonitor.from_dict(d)``. It does not
        train. The restored monitor holds the saved threshold, statistics and
        weights, sits on the CPU (move it with ``set_device``) and scores rows
        exactly as the saved one did.

        Parameters:
            d (dict): a saved-monitor dictionary, for example read back with
                ``json.load``. The "type" entry is not checked.

        Returns:
            BlockwiseAssociationMonitor: a new, fitted monitor.

        Raises:
            TypeError: ``d`` is not a dict, or an entry has a type that its
                conversion rejects.
            KeyError: a required key is missing ("tau", "s_dim", "z_dim",
                "input_dim", "s_engineer", "z_means", "z_scales", "state_dict"), or
                "state_dict" names a weight that the rebuilt network does not have.
            ValueError: an entry that cannot be converted or does not fit the
                saved sizes, or a "tau", statistic or weight that is not a finite
                number.
            RuntimeError: a weight missing from "state_dict", or one whose shape
                disagrees with the saved sizes.
        """
