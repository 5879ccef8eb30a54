"""Host data processing beside plain numpy doing the same work, same run.

    PYTHONPATH=stage/<name> .venv/bin/python bench/bench_host_dataprocessing.py [--shape 64 496 512] [--repeat 5]

For flattening (shift of every A-scan), en-face mean projection of a slab, mat2gray
with a window and the ROI row profiles, prints the best time of each side and the
ratio numpy / ours (above 1.0: ours is faster). Results are checked to agree first.
"""

import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))

from korvex import _engine  # noqa: E402
from korvex.utils.utilsDataProcessing import DataProcessing as dp  # noqa: E402
from _timing import best_of  # noqa: E402


def numpy_shift(vol, offset, fill):
    F, R, C = vol.shape
    rows = np.arange(R)[None, :, None] - offset[:, None, :]
    ok = (rows >= 0) & (rows < R)
    src = np.take_along_axis(vol, np.clip(rows, 0, R - 1), axis=1)
    return np.where(ok, src, fill).astype(vol.dtype)


def numpy_enface_mean(vol, up, lo):
    r = np.arange(vol.shape[1])[None, :, None]
    mask = (r >= up[:, None, :]) & (r <= lo[:, None, :])
    return (np.where(mask, vol, 0).sum(axis=1) / mask.sum(axis=1)).astype(np.float32)


def numpy_mat2gray(vol, lo, hi):
    return np.clip((vol.astype(np.float32) - lo) / (hi - lo), 0, 1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--shape", type=int, nargs=3, default=(64, 496, 512))
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    import phantom

    F, R, C = args.shape
    ph = phantom.make_phantom(F, R, C, seed=0)
    vol = ph.volume
    rpe = ph.boundaries["RPEBM"]
    _, _, offset, _, _ = dp.flatten_oct_octa(vol, None, method="RPE-BM", reference_curve=rpe)
    up = np.ascontiguousarray(np.floor(ph.boundaries["ILM"]).astype(np.int32))
    lo = np.ascontiguousarray(np.ceil(ph.boundaries["RPEBM"]).astype(np.int32))

    cases = [
        ("flatten shift", lambda: _engine.shift_ascans(vol, offset, 0.0), lambda: numpy_shift(vol, offset, 0)),
        ("en-face mean", lambda: dp.generate_enface_image(vol, up, lo, "Mean"), lambda: numpy_enface_mean(vol, up, lo)),
        ("mat2gray window", lambda: dp.mat2gray(vol, [20, 230]), lambda: numpy_mat2gray(vol, 20, 230)),
        (
            "row profiles",
            lambda: _engine.row_profiles(vol, 16),
            lambda: vol.reshape(F, R, 16, C // 16).mean(axis=3).transpose(0, 2, 1),
        ),
    ]
    print(f"volume {F} x {R} x {C} uint8, best of {args.repeat}")
    for name, ours, ref in cases:
        t_ours, a = best_of(repeat=args.repeat, fn=ours)
        t_ref, b = best_of(repeat=args.repeat, fn=ref)
        if not np.allclose(a, b, atol=1e-5, equal_nan=True):
            raise SystemExit(f"{name}: results differ")
        print(f"{name:16s} ours {t_ours * 1e3:8.2f} ms   numpy {t_ref * 1e3:8.2f} ms   ratio {t_ref / t_ours:6.1f}")


if __name__ == "__main__":
    main()
