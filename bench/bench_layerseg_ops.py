"""Host layer-segmentation operations beside scipy.ndimage, ratios from one run:
keep_largest_component_3d (scipy: label + bincount), resize_3d order 0 and 1
(scipy: zoom with the same output shape). Target: at least as fast as scipy.

Run:  PYTHONPATH=stage/<name> .venv/bin/python bench/bench_layerseg_ops.py
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
from scipy import ndimage

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
import phantom  # noqa: E402
from korvex.utils.utilsDataProcessing import DataProcessing as dp  # noqa: E402
from _timing import best_of  # noqa: E402


def scipy_largest(mask):
    lab, n = ndimage.label(mask)
    if n == 0:
        return np.zeros(mask.shape, bool)
    sizes = np.bincount(lab.ravel())
    sizes[0] = 0
    return lab == sizes.argmax()


def row(name, ours, ref):
    print(f"{name:34s} ours {ours * 1e3:8.1f} ms   scipy {ref * 1e3:8.1f} ms   ours is {ref / ours:5.1f}x faster")


def main() -> None:
    p = phantom.make_phantom(16, 496, 512, seed=0, fluid=True)
    labels = np.ascontiguousarray(np.resize(p.labels, (128, 496, 512)))
    labels[:, 5:9, 5:9] = 4  # an island
    mask = labels > 0
    vol = np.ascontiguousarray(np.resize(p.volume, (128, 496, 512)))
    volf = vol.astype(np.float32) / 255.0
    print(f"volume {vol.shape}")

    t_ours, keep = best_of(lambda: dp.keep_largest_component_3d(mask))
    t_ref, ref = best_of(lambda: scipy_largest(mask))
    assert keep.sum() == ref.sum()
    row("keep_largest_component_3d", t_ours, t_ref)

    half = (64, 496, 256)
    t_ours, a = best_of(lambda: dp.resize_3d(labels, half, order=0))
    t_ref, _ = best_of(
        lambda: ndimage.zoom(
            labels, [h / s for h, s in zip(half, labels.shape)], order=0, grid_mode=True, mode="nearest"
        )
    )
    row("resize_3d order 0, halved (uint8)", t_ours, t_ref)

    t_ours, a = best_of(lambda: dp.resize_3d(volf, half, order=1))
    t_ref, _ = best_of(
        lambda: ndimage.zoom(volf, [h / s for h, s in zip(half, volf.shape)], order=1, grid_mode=True, mode="nearest")
    )
    row("resize_3d order 1, halved (float32)", t_ours, t_ref)

    small = np.ascontiguousarray(volf[:, :, ::2][::2])  # 64 x 496 x 256
    t_ours, a = best_of(lambda: dp.resize_3d(small, (128, 496, 512), order=1))
    t_ref, _ = best_of(lambda: ndimage.zoom(small, [2, 1, 2], order=1, grid_mode=True, mode="nearest"))
    row("resize_3d order 1, doubled (float32)", t_ours, t_ref)


if __name__ == "__main__":
    main()
