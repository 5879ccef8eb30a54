"""A closed main window is freed: its volumes, plots and 3D view go with it, and
repeated open, load and close cycles do not grow the process."""

import gc
import weakref

import numpy as np
from PySide6.QtCore import QCoreApplication, QEvent
from PySide6.QtWidgets import QApplication

from calvorin_testkit import Boxes
from korvex.context import AppContext

SHAPE = (32, 496, 512)  # frames, rows, A-scans: 8 MB of 8-bit samples


def _rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise AssertionError("no VmRSS line in /proc/self/status")


def _open_load_close(qtbot):
    """Opens a main window, loads a volume, closes and deletes the window; returns weak
    references to the window and to what it held."""
    from korvex_ext_retinal_layer_segmentation.Calvorin import Calvorin

    win = Calvorin(app_context=AppContext())
    win.updateResolutionDlg = lambda: None
    win.resize(1200, 800)
    win.show()
    shown = weakref.ref(win)  # the wait holds no reference of its own
    qtbot.waitUntil(lambda: shown().Veltrane is not None, timeout=10000)
    volume = (np.arange(np.prod(SHAPE)) % 251).astype(np.uint8).reshape(SHAPE)
    win.load_droped_file("volume.tif", "group", group_data={"oct": volume})
    del volume
    ws = win.Veltrane
    assert win.oct_data.shape == SHAPE
    held = {
        name: weakref.ref(obj)
        for name, obj in (
            ("window", win),
            ("workspace", ws),
            ("volume", win.oct_data),
            ("B-frame plot", ws.bframe_plot_b),
            ("en-face plot", ws.enface_plot),
            ("3D view", ws.glView),
            ("3D renderer", ws.vtkRender),
            ("3D picking", ws._vtk_interactor_style),
        )
    }
    win.close()
    win.deleteLater()
    del win, ws
    QApplication.processEvents()  # events still queued for the window go first
    QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
    gc.collect()
    return held


def test_a_closed_window_is_freed_with_its_volumes_plots_and_3d_view(qtbot, monkeypatch):
    Boxes().install(monkeypatch)
    sizes = []
    for _ in range(5):
        held = _open_load_close(qtbot)
        assert [name for name, ref in held.items() if ref() is not None] == []
        sizes.append(_rss_mb())
    # a window left alive kept about 60 MB a cycle; after the first two cycles (one-time
    # caches of the libraries and the allocator) three more stay within a fraction of one
    assert sizes[-1] - sizes[1] < 40.0, sizes
