"""Names from outside are shown as plain text: a file, a folder, a boundary or a field
whose name looks like markup is shown as written, never rendered as rich text (an
`<img>` tag of a device file would make Qt read the device until the memory runs out).

Each case runs in a process of its own that shows every box and dialog for real, as Qt
shows them: a rendered tag ends that process, not the test run."""

import json
import resource
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from korvex.utils.fileIO import FileIO
from korvex.utils.utilsDataProcessing import DataProcessing as dp

# A name with a tag and no slash, so that it can be a file name.
TAG = "<img src=file:%2Fdev%2Fzero>"
BOUNDARY = '<img src="/dev/zero">'

# The child's address space is bounded: a rendered tag of /dev/zero ends it at once with
# an allocation failure instead of filling the machine's memory first.
CHILD_MEMORY = 8 << 30


def _bounded_memory():
    resource.setrlimit(resource.RLIMIT_AS, (CHILD_MEMORY, CHILD_MEMORY))


def _run_child(entry, target):
    return subprocess.run(
        [sys.executable, "-c", CHILD, entry, str(target)],
        capture_output=True,
        text=True,
        timeout=240,
        preexec_fn=_bounded_memory,
    )


# Run in the child process: `entry` names the road, `target` the file or folder. Boxes are
# recorded and shown for real; the static QMessageBox functions are shown as Qt's own do
# (a box in the automatic text format), so a box that does not choose plain text is seen.
CHILD = textwrap.dedent(
    """
    import json, sys, time
    import numpy as np
    from PySide6.QtCore import QMimeData, QUrl
    from PySide6.QtWidgets import QApplication, QFileDialog, QLabel, QMessageBox

    entry, target = sys.argv[1], sys.argv[2]
    app = QApplication.instance() or QApplication([])
    boxes = []

    def render(box):
        boxes.append([box.textFormat().name, box.windowTitle(), box.text()])
        box.show()
        box.adjustSize()
        app.processEvents()
        box.hide()
        return QMessageBox.StandardButton.Ok

    QMessageBox.exec = render
    for kind, icon in (("critical", QMessageBox.Icon.Critical), ("warning", QMessageBox.Icon.Warning),
                       ("information", QMessageBox.Icon.Information), ("question", QMessageBox.Icon.Question)):
        def as_qt_does(parent, title, text, *args, _icon=icon, **kwargs):
            return QMessageBox(_icon, title, text, QMessageBox.StandardButton.Ok, parent).exec()
        setattr(QMessageBox, kind, staticmethod(as_qt_does))

    class Drop:
        def __init__(self, path):
            self._mime = QMimeData()
            self._mime.setUrls([QUrl.fromLocalFile(path)])
        def mimeData(self):
            return self._mime
        def source(self):
            return None
        def acceptProposedAction(self):
            pass
        def ignore(self):
            pass

    def main_window():
        from korvex.context import AppContext
        from korvex_ext_retinal_layer_segmentation.Calvorin import Calvorin
        win = Calvorin(app_context=AppContext())
        win.show()
        deadline = time.monotonic() + 30
        while win.Veltrane is None and time.monotonic() < deadline:
            app.processEvents()
        return win

    labels = []
    if entry == "load data":
        win = main_window()
        win.ui.lineEdit_OCTFilename.setText(target)
        win.ui.pushButton_loadData.click()
    elif entry == "button drop":
        main_window().on_loadData_dropEvent(Drop(target))
    elif entry in ("window drop", "folder drop"):
        win = main_window()
        win._drag_active = True
        win.dropEvent(Drop(target))
    elif entry == "curve file":
        main_window().load_droped_file(target, "seg")
    elif entry == "field picker":
        from korvex.utils.loadMatDataDlg import LoadMatData
        dlg = LoadMatData()
        dlg.show()
        dlg.ui.lineEdit_filename.setText(target)
        app.processEvents()
        labels = [[label.textFormat().name, label.text()] for label in dlg.findChildren(QLabel) if TAG in label.text()]
    elif entry == "open volume":
        from korvex.app import HostWindow
        host = HostWindow(extension=None)
        QFileDialog.getOpenFileName = staticmethod(lambda *a, **k: (target, ""))
        host._on_open_volume()
    elif entry == "loader settings":
        from korvex.utils.marlowick import Castorel
        dlg = Castorel()
        dlg.show()
        dlg.lineEdit_path.setText(target)
    app.processEvents()
    print(json.dumps({"boxes": boxes, "labels": labels}))
    """
).replace("TAG", repr(TAG))


def _damaged_tiff(folder):
    path = folder / (TAG + ".tif")
    path.write_bytes(b"II*\0" + np.random.default_rng(2).bytes(3000))
    return path


def _curve_with_an_unknown_boundary(folder):
    curve = dp.create_zero_curve(2, 3, 4)
    curve["curves"][BOUNDARY] = np.ones((2, 4), np.float32)
    path = folder / "layers.json"
    FileIO.write_curve_json_file(str(path), curve)
    return path


def _folder_with_a_damaged_tiff(folder):
    inner = folder / "scans"
    inner.mkdir()
    _damaged_tiff(inner)
    return inner


def _damaged_mat(folder):
    path = folder / (TAG + ".mat")
    path.write_bytes(b"MATLAB 5.0 MAT-file" + np.random.default_rng(3).bytes(300))
    return path


def _unsupported_file(folder):
    path = folder / (TAG + ".txt")
    path.write_text("not a container")
    return path


def _broken_loader(folder):
    path = folder / (TAG + ".py")
    path.write_text("def broken(:\n")
    return path


@pytest.mark.parametrize(
    "entry,make,shown",
    [
        ("load data", _damaged_tiff, TAG),
        ("button drop", _damaged_tiff, TAG),
        ("window drop", _damaged_tiff, TAG),
        ("folder drop", _folder_with_a_damaged_tiff, TAG),
        ("curve file", _curve_with_an_unknown_boundary, BOUNDARY),
        ("field picker", _damaged_mat, TAG),
        ("open volume", _damaged_tiff, TAG),
        ("loader settings", _broken_loader, TAG),
    ],
)
def test_a_name_that_looks_like_markup_is_shown_as_plain_text(tmp_path, entry, make, shown):
    target = make(tmp_path)
    run = _run_child(entry, target)
    assert run.returncode == 0, run.stderr[-3000:]
    result = json.loads(run.stdout.strip().splitlines()[-1])
    assert result["boxes"], run.stderr[-3000:]
    assert any(shown in text for _format, _title, text in result["boxes"])
    assert [box[0] for box in result["boxes"]] == ["PlainText"] * len(result["boxes"])


def test_a_file_name_that_looks_like_markup_is_plain_in_the_field_pickers_label(tmp_path):
    target = _unsupported_file(tmp_path)
    run = _run_child("field picker", target)
    assert run.returncode == 0, run.stderr[-3000:]
    result = json.loads(run.stdout.strip().splitlines()[-1])
    assert result["labels"] == [["PlainText", "Unsupported file type: " + target.name]]
