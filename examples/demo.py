"""Fits an association monitor on synthetic (S, Z) rows and scores fresh and drifted rows."""

import numpy as np

from velmar.core.pairwatch import BlockwiseAssociationMonitor


def make_rows(rng, n, shift=0.0):
    S = rng.normal(size=(n, 7)).astype(np.float32)
    mix = np.linspace(-1.0, 1.0, 7 * 16, dtype=np.float32).reshape(7, 16)
    Z = np.tanh(S @ mix) + 0.1 * rng.normal(size=(n, 16)).astype(np.float32)
    return S, (Z + shift).astype(np.float32)


def main():
    rng = np.random.default_rng(0)
    S, Z = make_rows(rng, 4000)
    monitor = BlockwiseAssociationMonitor(epochs=15)
    scores = monitor.fit(S, Z)
    print("block sizes:", monitor.block_sizes)
    print("threshold tau: %.3f (training scores: median %.3f)" % (monitor.tau, float(np.median(scores))))

    S_new, Z_new = make_rows(rng, 1000)
    S_drift, Z_drift = make_rows(rng, 1000, shift=0.5)
    normal_rate = float(np.mean(monitor.score_batch(S_new, Z_new) > monitor.tau))
    drift_rate = float(np.mean(monitor.score_batch(S_drift, Z_drift) > monitor.tau))
    print("flagged: %.1f%% of fresh rows, %.1f%% of drifted rows" % (100 * normal_rate, 100 * drift_rate))
    print("one row: score %.3f" % monitor.score(S_new[0], Z_new[0]))

    restored = BlockwiseAssociationMonitor.from_dict(monitor.to_dict())
    print("restored monitor scores alike:", restored.score(S_new[0], Z_new[0]) == monitor.score(S_new[0], Z_new[0]))


if __name__ == "__main__":
    main()
