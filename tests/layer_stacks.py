"""Label volumes of stacked retinal layers with chosen thicknesses, for the tests of
the boundary order: layers so thin that boundaries meet, and optic-disc columns
where the inner layers are missing and every boundary lies on the deepest layer."""

from __future__ import annotations

import numpy as np

# The layer labels the network gives, top to bottom (ILM..NFLGCL to RPEBM..CHOROID).
LAYERS = tuple(range(3, 11))
# Boundaries of the curve dictionary that vary along a column, top to bottom.
ORDERED_KEYS = ("ILM", "NFLGCL", "IPLINL", "INLOPL", "OPLONL", "EZ", "EZIZ", "IZRPE", "RPEBM", "SATHAL", "CHOROID")


def stack_labels(top: np.ndarray, thickness: np.ndarray, rows: int) -> np.ndarray:
    """uint8 labels (frames, rows, A-scans): from row `top` (frames x A-scans) down,
    layer k of LAYERS is `thickness[k]` rows thick (thickness: 8 x frames x A-scans,
    0 = absent); background elsewhere."""
    frames, cols = top.shape
    r = np.arange(rows)[None, :, None]
    labels = np.zeros((frames, rows, cols), np.uint8)
    start = top.astype(np.int64)
    for label, t in zip(LAYERS, thickness):
        end = start + t
        labels[(r >= start[:, None, :]) & (r < end[:, None, :])] = label
        start = end
    return labels


def crossing_labels(frames: int, rows: int, cols: int, seed: int = 0) -> np.ndarray:
    """Layers of normal thickness, except for the EZIZ..RPEBM layer, 0 to 2 rows thick
    over the middle third of the A-scans (thinner than IZRPE's 3 rows below EZIZ), and
    an optic-disc stretch at the left where the layers above RPEBM are absent."""
    rng = np.random.default_rng(seed)
    c = np.arange(cols)
    top = np.broadcast_to(rows // 6 + np.round(3 * np.sin(c / 9.0)).astype(np.int64), (frames, cols)).copy()
    thickness = np.empty((len(LAYERS), frames, cols), np.int64)
    thickness[:] = np.array([6, 4, 5, 4, 6, 3, 5, 7])[:, None, None]
    middle = slice(cols // 3, 2 * cols // 3)
    thickness[6][:, middle] = rng.integers(0, 3, (frames, middle.stop - middle.start))
    disc = slice(0, max(2, cols // 6))
    thickness[:7, :, disc] = 0
    top[:, disc] += 12
    return stack_labels(top, thickness, rows)


def random_labels(frames: int, rows: int, cols: int, seed: int) -> np.ndarray:
    """Layers of random thickness (0 to 6 rows, changing from A-scan to A-scan) below
    a random top row."""
    rng = np.random.default_rng(seed)
    top = rng.integers(2, rows // 4, (frames, cols))
    thickness = rng.integers(0, 7, (len(LAYERS), frames, cols))
    thickness[-1] = np.maximum(thickness[-1], 1)  # the deepest layer is in every A-scan
    return stack_labels(top, thickness, rows)


def order_violations(curves) -> dict:
    """For each pair of neighbouring boundaries, the number of columns where the
    deeper one lies above the shallower one (only pairs with any are listed)."""
    out = {}
    for upper, lower in zip(ORDERED_KEYS, ORDERED_KEYS[1:]):
        n = int(np.count_nonzero(np.asarray(curves[lower]) < np.asarray(curves[upper])))
        if n:
            out[f"{lower} above {upper}"] = n
    return out
