"""Frame views of the workspace beside plain numpy, ratios from one run.

    PYTHONPATH=stage/<name> xvfb-run -a -s "-screen 0 1920x1080x24 +extension GLX" \
        .venv/bin/python bench/bench_views.py [--shape 128 496 512] [--steps 120] [--repeat 5]

1. Browsing: a main window with its workspace on real widgets holds a phantom OCT and
   OCTA volume with its 14 boundary curves; the frame is stepped one at a time the way
   Ctrl-browsing does (frame spin box set silently, then the browse redraw). Prints p50
   and p95 of the redraw call (B-frames with curves and the OCTA overlay, en-face
   indicator) and of the redraw followed by painting the three plot views at once.
   Target: p95 of the redraw at most 8 ms (half a 60 Hz frame).
2. En-face slab projection (Mean and Maximum between two surfaces) beside numpy's masked
   mean and max of the same slab. Target: at least 5x.
3. Display conversion of the whole volume to 8-bit grey beside numpy. Target: at least 3x.
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from _timing import best_of  # noqa: E402


def numpy_masked(vol, up, lo, mode):
    r = np.arange(vol.shape[1])[None, :, None]
    mask = (r >= up[:, None, :]) & (r <= lo[:, None, :])
    if mode == "Mean":
        return (np.where(mask, vol, 0).sum(axis=1) / mask.sum(axis=1)).astype(np.float32)
    return np.where(mask, vol, 0).max(axis=1).astype(np.float32)


def numpy_display_uint8(vol, lo, hi):
    return (np.clip((vol.astype(np.float32) - lo) / (hi - lo), 0, 1) * 255.0).astype(np.uint8)


def open_window(ph, tmp):
    import tifffile
    from PySide6.QtWidgets import QApplication

    from calvorin_testkit import curve_of
    from korvex.context import AppContext
    from korvex_ext_retinal_layer_segmentation.Calvorin import Calvorin

    app = QApplication.instance() or QApplication([])
    win = Calvorin(app_context=AppContext())
    win.updateResolutionDlg = lambda: None
    win.resize(1800, 1000)
    win.show()
    deadline = time.time() + 20
    while win.Veltrane is None and time.time() < deadline:
        app.processEvents()
    oct_path, octa_path = tmp / "oct.tif", tmp / "octa.tif"
    tifffile.imwrite(oct_path, ph.volume, photometric="minisblack")
    tifffile.imwrite(octa_path, ph.octa, photometric="minisblack")
    win.load_droped_file(str(oct_path), "oct")
    win.load_droped_file(str(octa_path), "octa")
    win._apply_curve_to_state(curve_of(ph), "phantom")
    for _ in range(50):
        app.processEvents()
        time.sleep(0.005)
    return app, win


def browse(app, win, steps):
    ws = win.Veltrane
    spin = win.ui.spinBox_frameIdx
    views = [ws.imgView_bframe_a, ws.imgView_bframe_b, ws.imgView_enface]
    frames = spin.maximum()
    redraw, painted = [], []
    for k in range(steps + 10):
        spin.blockSignals(True)
        spin.setValue(1 + (k % frames))
        spin.blockSignals(False)
        t0 = time.perf_counter()
        ws._refreshBrowseFrame()
        t1 = time.perf_counter()
        for view in views:
            view.viewport().repaint()
        t2 = time.perf_counter()
        app.processEvents()
        if k >= 10:  # the first steps warm the caches
            redraw.append(t1 - t0)
            painted.append(t2 - t0)
    return np.array(redraw) * 1e3, np.array(painted) * 1e3


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--shape", type=int, nargs=3, default=(128, 496, 512))
    ap.add_argument("--steps", type=int, default=120)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    import tempfile

    import phantom
    from korvex.utils.utilsDataProcessing import DataProcessing as dp
    from korvex_ext_retinal_layer_segmentation.utils import utils as kernels

    F, R, C = args.shape
    ph = phantom.make_phantom(F, R, C, seed=7)
    with tempfile.TemporaryDirectory() as tmp:
        app, win = open_window(ph, Path(tmp))
        redraw, painted = browse(app, win, args.steps)
        win.close()
    print(f"volume {F} x {R} x {C} uint8 with OCTA and 14 curves, {args.steps} browse steps")
    print(
        f"browse redraw          p50 {np.percentile(redraw, 50):6.2f} ms   p95 {np.percentile(redraw, 95):6.2f} ms"
        f"   (target p95 <= 8 ms)"
    )
    print(f"redraw + paint         p50 {np.percentile(painted, 50):6.2f} ms   p95 {np.percentile(painted, 95):6.2f} ms")

    vol = ph.volume
    up = np.ascontiguousarray(np.floor(ph.boundaries["ILM"]).astype(np.int32))
    lo = np.ascontiguousarray(np.ceil(ph.boundaries["CHOROID"]).astype(np.int32))
    for mode in ("Mean", "Maximum"):
        t_ours, a = best_of(lambda: dp.generate_enface_image(vol, up, lo, proj_type=mode), args.repeat)
        t_ref, b = best_of(lambda: numpy_masked(vol, up, lo, mode), args.repeat)
        if not np.allclose(a, b, atol=1e-3):
            raise SystemExit(f"en-face {mode}: results differ")
        print(
            f"en-face {mode:8s}       ours {t_ours * 1e3:8.2f} ms   numpy {t_ref * 1e3:8.2f} ms"
            f"   ratio {t_ref / t_ours:5.1f}   (target >= 5)"
        )

    wlo, whi = 20.0, 230.0
    t_ours, a = best_of(lambda: kernels.window_to_uint8(vol, wlo, whi), args.repeat)
    t_ref, b = best_of(lambda: numpy_display_uint8(vol, wlo, whi), args.repeat)
    if np.abs(a.astype(int) - b.astype(int)).max() > 1:
        raise SystemExit("display conversion: results differ")
    print(
        f"display volume uint8   ours {t_ours * 1e3:8.2f} ms   numpy {t_ref * 1e3:8.2f} ms"
        f"   ratio {t_ref / t_ours:5.1f}   (target >= 3)"
    )


if __name__ == "__main__":
    main()
