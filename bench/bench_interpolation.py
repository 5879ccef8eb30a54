"""Key-frame interpolation of boundary curves, ratios from one run:

- all 14 boundaries of a 128 x 512 volume from 5 key frames: the engine's PCHIP
  (utils.interpolate_key_frames, one call) beside SciPy's PchipInterpolator called per
  boundary (target: at least 5x), with the results compared;
- the workspace's fill after one key-point edit (utils.fill_key_frame_columns, one
  boundary, step 10) beside the same rule in NumPy.

Run:  PYTHONPATH=stage/<name> .venv/bin/python bench/bench_interpolation.py
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import numpy as np
from scipy.interpolate import PchipInterpolator

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
import phantom  # noqa: E402
import korvex  # noqa: E402,F401  (the host's OpenMP settings, as in the application)
from korvex_ext_retinal_layer_segmentation.utils import utils  # noqa: E402
from _timing import best_of  # noqa: E402

FRAMES, COLS = 128, 512
KEYS = [0, 31, 64, 95, 127]


def scipy_per_boundary(curves):
    frames = np.arange(KEYS[0], KEYS[-1] + 1)
    for c in curves:
        c[KEYS[0] : KEYS[-1] + 1] = PchipInterpolator(KEYS, c[KEYS], axis=0)(frames)


def numpy_fill(curve, mask, frame, step):
    """The workspace's fill rule, column-vectorised: the nearest key below and above
    `frame` within `step` pairs with `frame`; the frames between take the line."""
    frames = curve.shape[0]
    idx = np.arange(frames)[:, None]
    keyed = mask > 0
    below = np.where(keyed & (idx < frame) & (idx >= frame - step), idx, -1).max(axis=0)
    above = np.where(keyed & (idx > frame) & (idx <= frame + step), idx, frames).min(axis=0)
    here = curve[frame].astype(np.float64)
    cols = np.arange(curve.shape[1])
    for ends, ok in ((below, below >= 0), (above, above < frames)):
        e = np.where(ok, ends, frame)
        lo, hi = np.minimum(e, frame), np.maximum(e, frame)
        y_lo = np.where(e < frame, curve[e, cols], here)
        y_hi = np.where(e < frame, here, curve[e, cols])
        span = np.maximum(hi - lo, 1)
        inside = (idx > lo) & (idx < hi) & ok
        line = y_lo + (y_hi - y_lo) / span * (idx - lo)
        curve[...] = np.where(inside, line, curve)


def main() -> None:
    ph = phantom.make_phantom(FRAMES, 64, COLS, seed=3)
    base = [np.ascontiguousarray(ph.boundaries[k], dtype=np.float64) + 100.0 for k in ph.boundaries]
    print(f"{len(base)} boundaries of {FRAMES} x {COLS}, key frames {KEYS}, {os.cpu_count()} logical CPUs")

    ours_curves = [c.copy() for c in base]
    ref_curves = [c.copy() for c in base]
    t_ours, _ = best_of(lambda: utils.interpolate_key_frames(ours_curves, KEYS), repeat=20)
    t_ref, _ = best_of(lambda: scipy_per_boundary(ref_curves), repeat=5)
    err = max(float(np.abs(a - b).max()) for a, b in zip(ours_curves, ref_curves))
    print(f"PCHIP, ours (one call)      {t_ours * 1e3:8.3f} ms")
    print(
        f"PCHIP, scipy per boundary   {t_ref * 1e3:8.3f} ms   ours is {t_ref / t_ours:5.1f}x faster "
        f"(target >= 5x); largest difference {err:.2e}"
    )

    curve = np.ascontiguousarray(ph.boundaries["ILM"], dtype=np.float32)
    mask = np.zeros(curve.shape, np.uint8)
    mask[[54, 74]] = 1
    ours, ref = curve.copy(), curve.copy()
    t_fill, _ = best_of(lambda: utils.fill_key_frame_columns(ours, mask, 64, 10), repeat=50)
    t_np, _ = best_of(lambda: numpy_fill(ref, mask, 64, 10), repeat=10)
    np.testing.assert_allclose(ours, ref, rtol=0, atol=1e-4)
    print(f"edit fill, ours             {t_fill * 1e3:8.3f} ms")
    print(f"edit fill, numpy            {t_np * 1e3:8.3f} ms   ours is {t_np / t_fill:5.1f}x faster")


if __name__ == "__main__":
    main()
