"""Shared pieces of the main-window data tests: a main window whose modal boxes and
resolution dialog are recorded instead of shown, and phantom files on disk."""

import gc
import weakref

import numpy as np
import tifffile
from PySide6.QtCore import QCoreApplication, QEvent
from PySide6.QtWidgets import QApplication, QMessageBox, QProgressDialog

from korvex.utils.fileIO import FileIO
from korvex.utils.utilsDataProcessing import DataProcessing as dp

import phantom

PKG = "korvex_ext_retinal_layer_segmentation"


class Boxes:
    """Stand-ins for the message boxes: the static QMessageBox calls and the running of a
    box made by hand are recorded as (kind, title, text) instead of shown; `answer` is what
    a question returns."""

    _KINDS = {
        QMessageBox.Icon.Critical: "critical",
        QMessageBox.Icon.Warning: "warning",
        QMessageBox.Icon.Information: "information",
        QMessageBox.Icon.Question: "question",
    }

    def __init__(self):
        self.calls = []
        self.answer = QMessageBox.StandardButton.No

    def install(self, monkeypatch):
        for kind in ("critical", "warning", "information"):
            monkeypatch.setattr(QMessageBox, kind, staticmethod(self._recorder(kind)))
        monkeypatch.setattr(QMessageBox, "question", staticmethod(self._question))
        monkeypatch.setattr(QMessageBox, "exec", lambda box: self.run_box(box))

    def run_box(self, box):
        """Record a box that was made by hand: a box of standard buttons by the kind of its
        icon, a box of buttons of its own as "box" (no button is clicked)."""
        if box.standardButtons() == QMessageBox.StandardButton.NoButton:
            self.calls.append(("box", box.windowTitle(), box.text()))
            return 0
        kind = self._KINDS.get(box.icon(), "box")
        self.calls.append((kind, box.windowTitle(), box.text()))
        return self.answer if kind == "question" else QMessageBox.StandardButton.Ok

    def _recorder(self, kind):
        def show(parent, title, text, *args, **kwargs):
            self.calls.append((kind, title, text))
            return QMessageBox.StandardButton.Ok

        return show

    def _question(self, parent, title, text, *args, **kwargs):
        self.calls.append(("question", title, text))
        return self.answer

    def kinds(self):
        return [c[0] for c in self.calls]


class HostWindow:
    """The host widget handed to create_widget: it serves a workspace of its own."""

    def __init__(self, data=None):
        from korvex.context import WorkspaceManager

        self.manager = WorkspaceManager(data=data)
        self.published = []

    def get_workspace_data(self):
        return self.manager.get_workspace_data()

    def update_workspace_data(self, data, source=None):
        self.published.append((dict(data), source))
        self.manager.update_workspace_data(data, source=source)


def release_closed_windows():
    """Frees the windows that earlier tests closed, at a quiet moment: the events still
    queued for them go first, then their deferred deletions, then the collector takes
    their Python side (volumes, plots and 3D view with it), so that plot bookkeeping never
    meets a half-deleted view later and closed windows do not pile up over a run."""
    QApplication.processEvents()
    QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
    gc.collect()


def make_window(qtbot, monkeypatch, app_context=None, parentWindow=None):
    from korvex_ext_retinal_layer_segmentation.Calvorin import Calvorin

    release_closed_windows()
    boxes = Boxes()
    boxes.install(monkeypatch)
    win = Calvorin(parentWindow=parentWindow, app_context=app_context)
    qtbot.addWidget(win)
    qtbot.waitUntil(lambda: win.Veltrane is not None, timeout=10000)
    win.boxes = boxes
    calls = win.resolution_calls = []
    ref = weakref.ref(win)  # no reference cycle through the window: Qt deletes it on time

    def resolution_dialog():
        calls.append(ref().oct_data is not None)

    monkeypatch.setattr(win, "updateResolutionDlg", resolution_dialog)
    return win


def visible_progress_dialogs(win):
    return [d for d in win.findChildren(QProgressDialog) if d.isVisible()]


def make_volume(frames=6, rows=40, cols=32, seed=0):
    ph = phantom.make_phantom(frames, rows, cols, seed=seed)
    return ph


def curve_of(ph, permute="0,1,2", flip="None"):
    """A valid curve dictionary of a phantom's boundaries in the given view transform."""
    f, r, c = ph.volume.shape
    curve = dp.create_zero_curve(f, r, c, permute=permute, flip=flip)
    for key, arr in curve["curves"].items():
        arr[...] = np.arange(arr.size, dtype=arr.dtype).reshape(arr.shape) % max(r - 1, 1)
    if permute == "0,1,2" and flip == "None":
        for key, rows_ in ph.boundaries.items():
            curve["curves"][key] = rows_.astype(np.float32).copy()
    return curve


def write_tiff(path, volume):
    tifffile.imwrite(str(path), volume, photometric="minisblack")
    return str(path)


def write_mat(path, variables):
    FileIO.write_mat_file(str(path), variables)
    return str(path)


def write_json_curve(path, curve):
    FileIO.write_curve_json_file(str(path), curve)
    return str(path)


def write_kvx_curve(path, curve):
    FileIO.write_curve_kvx_file(str(path), curve, compression="gzip")
    return str(path)


def assert_curves_equal(a, b):
    assert list(a["curves"].keys()) == list(b["curves"].keys())
    for key in a["curves"]:
        np.testing.assert_array_equal(np.asarray(a["curves"][key]), np.asarray(b["curves"][key]))
    assert tuple(int(v) for v in np.ravel(a["volume_size"])) == tuple(int(v) for v in np.ravel(b["volume_size"]))
    for key in ("permute", "flip", "version"):
        assert str(np.asarray(a.get(key)).item() if np.ndim(a.get(key)) else a.get(key)) == str(
            np.asarray(b.get(key)).item() if np.ndim(b.get(key)) else b.get(key)
        ), key
    for key in ("flatten_offset", "flatten_baseline"):
        assert np.asarray(a[key]).ravel().tolist() == np.asarray(b[key]).ravel().tolist(), key
