"""Square stretch of en-face images beside numpy's two indexing steps, ratios from one run.

    PYTHONPATH=stage/<name> .venv/bin/python bench/bench_square_stretch.py [--repeat 20]

The workspace stretches every en-face image (frames x A-scans, grey or RGBA) to a square
before it shows it; the stretch runs on each en-face redraw.  Cases are the shapes the
views meet: few frames of many A-scans, and the colour images of the 3D surfaces.  A
square of more than 512 pixels a side is sampled onto a 512 x 512 grid by the same
index maps (the last cases: long volumes of few A-scans); numpy does the same there.
"""

import argparse
import importlib
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _timing import best_of  # noqa: E402

CASES = [
    ((32, 512), np.float32),
    ((128, 512), np.float32),
    ((256, 1024), np.float32),
    ((128, 512, 4), np.uint8),
    ((512, 200), np.uint16),
    ((10_000, 8), np.float64),
    ((200_000, 1), np.float64),
    ((10_000, 8, 4), np.uint8),
]


def numpy_square(img, max_side):
    h, w = img.shape[:2]
    side = min(max(h, w), max_side)
    rows = np.rint(np.linspace(0.0, h - 1, side)).astype(np.int64)
    cols = np.rint(np.linspace(0.0, w - 1, side)).astype(np.int64)
    return img[rows][:, cols]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()
    ws = importlib.import_module("korvex_ext_retinal_layer_segmentation.Veltrane.Veltrane")
    rng = np.random.default_rng(0)
    for shape, dtype in CASES:
        img = (rng.random(shape) * 200).astype(dtype)
        t_ours, a = best_of(lambda: ws._nearest_square_upsample(img), args.repeat)
        t_ref, b = best_of(lambda: numpy_square(img, ws.SQUARE_MAX_SIDE), args.repeat)
        if not np.array_equal(a, b):
            raise SystemExit(f"square stretch {shape} {np.dtype(dtype).name}: results differ")
        label = "x".join(map(str, shape)) + " " + np.dtype(dtype).name
        print(
            f"square stretch {label:22s} ours {t_ours * 1e3:7.3f} ms   numpy {t_ref * 1e3:7.3f} ms"
            f"   ratio {t_ref / t_ours:5.1f}"
        )


if __name__ == "__main__":
    main()
