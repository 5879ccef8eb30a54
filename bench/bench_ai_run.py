"""A whole AI segmentation run from the workspace's button, ratios from one run.

The demo volume (32 x 496 x 512, the phantom that scripts/run-demo.sh opens) is
loaded into a real main window, "Run AI Segmentation" is clicked once to open the
inference session (model load and session creation are not part of the run's
target), then clicked again with the session's ``run`` timed. Everything the click
does besides the network's own inference (scaling, crop, network input preparation,
curve generation, write-back, the redraw of every view, progress dialog and status
bar) is compared with the inference time. Target: at most 0.25 of it.

Run:  PYTHONPATH=stage/<name> xvfb-run -a -s "-screen 0 1920x1080x24 +extension GLX" \\
          .venv/bin/python bench/bench_ai_run.py
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
import phantom  # noqa: E402
import tifffile  # noqa: E402
from bench_segmentation import TimedSession  # noqa: E402

TARGET = 0.25


class Stopwatch:
    """Adds up the wall time spent in one method of an object (wrapped in place)."""

    def __init__(self, owner, name):
        self.total = 0.0
        real = getattr(owner, name)

        def timed(*args, **kwargs):
            t0 = time.perf_counter()
            try:
                return real(*args, **kwargs)
            finally:
                self.total += time.perf_counter() - t0

        setattr(owner, name, timed)


def main() -> None:
    cache = tempfile.mkdtemp(prefix="korvex-model-")
    os.environ["KORVEX_EXT_MODEL_CACHE_DIR"] = cache
    os.environ["KORVEX_EXT_MODEL_URL"] = ""

    from PySide6.QtCore import Qt
    from PySide6.QtTest import QTest
    from PySide6.QtWidgets import QApplication, QMessageBox

    app = QApplication.instance() or QApplication(sys.argv[:1])
    from korvex_ext_retinal_layer_segmentation.Calvorin import Calvorin
    from korvex_ext_retinal_layer_segmentation.utils import utils

    QMessageBox.question = staticmethod(lambda *a, **k: QMessageBox.StandardButton.Yes)
    win = Calvorin()
    win.updateResolutionDlg = lambda: None
    win.resize(1600, 1000)
    win.show()
    while win.Veltrane is None:
        app.processEvents()
    ph = phantom.make_phantom(32, 496, 512, seed=7, noise=0.12)
    path = Path(cache) / "demo_oct.tif"
    tifffile.imwrite(path, ph.volume, photometric="minisblack")
    win.load_droped_file(str(path), "oct")
    app.processEvents()
    ve = win.Veltrane
    button = ve.controlPanel.pushButton_ai_seg
    print(f"volume {ph.volume.shape} {ph.volume.dtype}, {os.cpu_count()} logical CPUs")

    t0 = time.perf_counter()
    QTest.mouseClick(button, Qt.MouseButton.LeftButton)
    t_first = time.perf_counter() - t0
    if ve.ort_session is None:
        sys.exit("the first run opened no inference session: " + win.ui.statusbar.currentMessage())

    session = TimedSession(ve.ort_session)
    ve.ort_session = session
    run_model = Stopwatch(utils, "runModel")
    generate = Stopwatch(utils, "generateCurve")
    refresh = Stopwatch(ve, "_refreshGUI")
    t0 = time.perf_counter()
    QTest.mouseClick(button, Qt.MouseButton.LeftButton)
    total = time.perf_counter() - t0
    inference = session.busy_time()
    other = total - inference
    truth = {k: ph.boundaries[k] for k in ("ILM", "RPEBM", "CHOROID")}
    errs = {
        k: float(np.mean(np.abs(np.asarray(win.gCurve_data["curves"][k], np.float64) - v))) for k, v in truth.items()
    }

    print(f"first click (model load and session included)  {t_first:8.3f} s")
    print(f"second click, whole run                        {total:8.3f} s")
    print(f"  network inference (session run)              {inference:8.3f} s")
    print(f"  runModel without inference                   {run_model.total - inference:8.3f} s")
    print(f"  generateCurve                                {generate.total:8.3f} s")
    print(f"  redraw of every view                         {refresh.total:8.3f} s")
    print(
        f"  rest (scaling, crop, write-back, dialog)     "
        f"{total - run_model.total - generate.total - refresh.total:8.3f} s"
    )
    print("mean boundary error (rows): " + ", ".join(f"{k} {v:.2f}" for k, v in errs.items()))
    print(f"everything else / inference = {other / inference:.3f}  (target <= {TARGET})")
    win.close()


if __name__ == "__main__":
    main()
