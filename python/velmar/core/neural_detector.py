"""Context features for the association monitor's predictor network."""

import numpy as np

_FORMAT = "neural_feature_engineer_v1"


class NeuralFeatureEngineer:
    """Maps raw context rows S (n x s_dim) to the network's input features.

    Output columns, float32, ``s_dim + 2`` of them:

    * each S column standardised with the training mean and scale, clipped
      to [-clip, clip]; a non-finite entry becomes 0 (the training mean);
    * the root mean square of the row's standardised values (how unusual
      the row is as a whole);
    * the fraction of the row's raw entries that were not finite.

    Statistics come from the finite training values only, so a few NaN or
    inf rows cannot poison them.  The scale is the population standard
    deviation, floored at ``min_scale * max(1, |mean|)`` so that a constant
    column gives finite features.
    """

    def __init__(self, min_scale=1e-5, clip=10.0):
        min_scale = float(min_scale)
        clip = float(clip)
        if not (np.isfinite(min_scale) and min_scale > 0.0):
            raise ValueError(f"min_scale must be a finite number above 0, got {min_scale!r}")
        if not (np.isfinite(clip) and clip > 0.0):
            raise ValueError(f"clip must be a finite number above 0, got {clip!r}")
        self.min_scale = min_scale
        self.clip = clip
        self.means = None  # float64, one per S column, once fitted
        self.scales = None

    @staticmethod
    def _as_matrix(S, what):
        """S as float32 and the mask of its finite entries.

        The mask is taken before any narrowing, so a float64 value too large
        for float32 still counts as finite: it narrows to float32's largest
        value of its sign (and ends up clipped), never to an infinity that
        would poison the statistics.
        """
        S = np.asarray(S)
        if S.ndim != 2:
            raise ValueError(f"{what} expects a 2-D array (rows x columns), got shape {S.shape}")
        if S.shape[1] == 0:
            raise ValueError(f"{what} expects at least one column, got shape {S.shape}")
        if S.dtype == np.float32:
            return S, np.isfinite(S)
        wide = S.astype(np.float64)
        finite = np.isfinite(wide)
        big = float(np.finfo(np.float32).max)
        return np.where(finite, np.clip(wide, -big, big), wide).astype(np.float32), finite

    def fit(self, S):
        """Learn the column statistics from S; returns self."""
        S, finite = self._as_matrix(S, "fit")
        if S.shape[0] == 0:
            raise ValueError("fit needs at least one row")
        if finite.all():
            count = np.full(S.shape[1], S.shape[0])
            means = S.mean(axis=0, dtype=np.float64)
            std = S.std(axis=0, dtype=np.float64)
        else:
            count = finite.sum(axis=0)
            seen = np.maximum(count, 1)
            # in float64: a float32 sum of large values overflows
            wide = np.where(finite, S.astype(np.float64), 0.0)
            means = wide.sum(axis=0) / seen
            dev = np.where(finite, wide - means, 0.0)
            std = np.sqrt((dev * dev).sum(axis=0) / seen)
        floor = self.min_scale * np.maximum(1.0, np.abs(means))
        scales = np.maximum(std, floor)
        # A column with no finite value carries no information: centre 0, scale 1.
        self.means = np.where(count > 0, means, 0.0)
        self.scales = np.where(count > 0, scales, 1.0)
        return self

    def transform(self, S):
        """Apply the fitted mapping; returns float32 of shape (n, s_dim + 2)."""
        if self.means is None:
            raise RuntimeError("NeuralFeatureEngineer is not fitted: call fit or fit_transform first")
        S, finite = self._as_matrix(S, "transform")
        n, d = S.shape
        if d != self.means.shape[0]:
            raise ValueError(f"transform expects {self.means.shape[0]} columns (as fitted), got {d}")
        # Worked in float64, where no float32 input can overflow, so this
        # per-request path needs no warning guard; NaN and inf inputs are
        # zeroed, extreme values clipped.
        X = S - self.means
        X /= self.scales
        all_finite = bool(finite.all())
        if not all_finite:
            X[~finite] = 0.0
        np.minimum(X, self.clip, out=X)
        np.maximum(X, -self.clip, out=X)
        out = np.empty((n, d + 2), dtype=np.float32)
        out[:, :d] = X
        X = out[:, :d]
        out[:, d] = np.sqrt(np.square(X).sum(axis=1) / d)
        out[:, d + 1] = 0.0 if all_finite else 1.0 - finite.mean(axis=1)
        return out

    def fit_transform(self, S):
        return self.fit(S).transform(S)

    def to_dict(self):
        """Plain JSON-safe state; ``from_dict`` restores it exactly."""
        fitted = self.means is not None
        return {
            "type": _FORMAT,
            "min_scale": self.min_scale,
            "clip": self.clip,
            "means": self.means.tolist() if fitted else None,
            "scales": self.scales.tolist() if fitted else None,
        }

    @classmethod
    def from_dict(cls, d):
        if not isinstance(d, dict) or d.get("type") != _FORMAT:
            raise ValueError(f"not a saved NeuralFeatureEngineer (expected a dict with type {_FORMAT!r})")
        eng = cls(min_scale=d["min_scale"], clip=d["clip"])
        means, scales = d.get("means"), d.get("scales")
        if means is None and scales is None:
            return eng
        try:
            means = np.asarray(means, dtype=np.float64)
            scales = np.asarray(scales, dtype=np.float64)
        except (TypeError, ValueError) as exc:
            raise ValueError(f"saved NeuralFeatureEngineer has malformed statistics: {exc}") from None
        if (
            means.ndim != 1
            or means.shape != scales.shape
            or means.size == 0
            or not np.all(np.isfinite(means))
            or not np.all(np.isfinite(scales) & (scales > 0))
        ):
            raise ValueError(
                "saved NeuralFeatureEngineer has malformed statistics: 'means' and 'scales' "
                "must be equally long non-empty lists of finite numbers, scales above 0"
            )
        eng.means, eng.scales = means, scales
        return eng
