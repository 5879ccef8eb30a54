"""Drag and drop onto the main window, its path fields and its Load Data button.

Drops are real: a QDrag started with mime data (file URLs, folder URLs, the host's
"ws.NAME" text) is moved with the mouse over the shown window and released on the
target widget; drags that no widget of this application starts (a file manager, another
program) arrive as QDragEnterEvent / QDropEvent objects sent to the target widget."""

import logging
import os

import numpy as np
import pytest
from PySide6.QtCore import QMimeData, QPoint, QPointF, Qt, QTimer, QUrl
from PySide6.QtGui import QDrag, QDragEnterEvent, QDropEvent, QImage
from PySide6.QtTest import QTest
from PySide6.QtWidgets import QApplication, QMessageBox

import calvorin_testkit as kit  # noqa: E402

from korvex.app import WorkspaceList  # noqa: E402
from korvex.context import AppContext  # noqa: E402
from korvex.utils.fieldPickerDlg import FieldPickerDialog  # noqa: E402
from korvex.utils.fileIO import FileIO  # noqa: E402
from korvex.utils.utilsDataProcessing import DataProcessing as dp  # noqa: E402

HIGHLIGHT = "background-color: rgba(150,200,150,200);"
FIELDS = {"oct": "lineEdit_OCTFilename", "octa": "lineEdit_OCTAFilename", "seg": "lineEdit_SegFilename"}


# ---------------------------------------------------------------- fixtures and helpers


@pytest.fixture
def ph():
    return kit.make_volume(5, 32, 24, seed=3)


@pytest.fixture
def workspace(ph):
    """The host workspace: one variable of each kind a user may drag out of it."""
    curve = kit.curve_of(ph)
    return {
        "vol": ph.volume,
        "angio": ph.octa,
        "labels": ph.labels,
        "seg": curve,
        "wrapped": {"curve": kit.curve_of(ph)},
        "flat": ph.volume[0],
        "items": [1, 2, 3],
        "badcurve": {"curves": {}},
        "small": ph.volume[:, :16, :16].copy(),
        # Names the host lists although they are no identifiers.
        "scan-1": ph.volume,
        "eye 2": ph.volume,
        "rec.curves": ph.volume,
    }


@pytest.fixture
def win(qtbot, monkeypatch, workspace):
    window = kit.make_window(qtbot, monkeypatch, app_context=AppContext(workspace=workspace))
    window.resize(1280, 860)
    window.show()
    qtbot.waitExposed(window)
    window.ui.tabWidget_dataSource.setCurrentWidget(window.ui.tab_2)  # the "File" tab
    window.answers = []  # what the user clicks in the window's own question boxes, in turn
    monkeypatch.setattr(QMessageBox, "exec", _answer_from(window))
    window.shown = []  # every status-bar message, since later ones (the ROI, say) replace them
    real_show = window.ui.statusbar.showMessage
    monkeypatch.setattr(
        window.ui.statusbar,
        "showMessage",
        lambda text, timeout=0: (window.shown.append((text, timeout)), real_show(text, timeout)),
    )
    yield window
    window.close()


def _answer_from(window):
    def exec_(box):
        if box.standardButtons() != QMessageBox.StandardButton.NoButton:
            return window.boxes.run_box(box)  # a message box, recorded by its kind
        window.boxes.calls.append(("box", box.windowTitle(), box.text()))
        if window.answers:
            wanted = window.answers.pop(0)
            for button in box.buttons():
                if button.text() == wanted:
                    button.click()
        return 0

    return exec_


@pytest.fixture
def source(qtbot, workspace):
    """A widget of this application that starts the drags: the host's workspace list."""
    widget = WorkspaceList()
    widget.set_variables(workspace)
    qtbot.addWidget(widget)
    return widget


def _variable(source, name):
    """The mime data of the host's own drag of a workspace variable (or of any name)."""
    items = source.findItems(name, Qt.MatchFlag.MatchExactly)
    if items:
        return source.mimeData(items)
    return _mime(text="ws." + name)


def _mime(urls=(), text=None):
    mime = QMimeData()
    if urls:
        mime.setUrls([u if isinstance(u, QUrl) else QUrl.fromLocalFile(str(u)) for u in urls])
    if text is not None:
        mime.setText(text)
    return mime


def drag(target, mime, source, cancel=False, during=None):
    """Drag `mime` out of `source` onto `target` with the mouse, then release it there (or
    press Escape when `cancel`). `during` runs while the drag hovers over the target."""
    point = target.rect().center()
    end = point + QPoint(2, 1)
    drag_ = QDrag(source)
    drag_.setMimeData(mime)

    def finish():
        if during is not None:
            during()
        if cancel:
            QTest.keyClick(target, Qt.Key.Key_Escape)
        else:
            QTest.mouseRelease(target, Qt.MouseButton.LeftButton, Qt.KeyboardModifier.NoModifier, end)

    timers = []
    for delay, step in (
        (20, lambda: QTest.mouseMove(target, point)),
        (60, lambda: QTest.mouseMove(target, end)),
        (120, finish),
    ):
        timer = QTimer()
        timer.setSingleShot(True)
        timer.timeout.connect(step)
        timer.start(delay)
        timers.append(timer)
    result = drag_.exec(Qt.DropAction.CopyAction)
    fired = not any(t.isActive() for t in timers)
    for timer in timers:
        timer.stop()
    QTest.qWait(30)  # let the window system finish the drag before the next one starts
    assert fired, "the drag ended before it reached its target"
    return result


def outside_event(cls, mime, target):
    """An event of a drag that no widget of this application started (no drag source)."""
    return cls(
        QPointF(target.rect().center()),
        Qt.DropAction.CopyAction,
        mime,
        Qt.MouseButton.LeftButton,
        Qt.KeyboardModifier.NoModifier,
    )


def window_spot(win):
    """A spot of the window with no drop handling of its own: a label of the File tab."""
    return win.ui.label_8


def snapshot(win):
    return (
        win.oct_data_raw,
        win.octa_data_raw,
        win.gCurve_data,
        win.curve_data_dict,
        tuple(win.volume_size),
        tuple(getattr(win.ui, f).text() for f in FIELDS.values()),
    )


def assert_unchanged(win, before):
    now = snapshot(win)
    assert all(a is b for a, b in zip(now[:4], before[:4]))
    assert now[4:] == before[4:]


def _files(tmp_path, ph):
    """An OCT, an OCTA and a segmentation file of one eye, by name."""
    return (
        kit.write_tiff(tmp_path / "eye.tif", ph.volume),
        kit.write_tiff(tmp_path / "eye_angio.tif", ph.octa),
        kit.write_json_curve(tmp_path / "eye.json", kit.curve_of(ph)),
    )


@pytest.fixture
def loaded(win, tmp_path, ph):
    """A session holding an OCT volume and curves, loaded from files before the drop."""
    folder = tmp_path / "before"
    folder.mkdir()
    oct_path = kit.write_tiff(folder / "old.tif", ph.volume)
    win.load_droped_file(oct_path, "oct")
    win.load_droped_file(kit.write_json_curve(folder / "old.json", kit.curve_of(ph)), "seg")
    assert win.oct_data is not None and win.gCurve_data is not None
    win.boxes.calls.clear()
    return win


# ---------------------------------------------------------------- path fields


@pytest.mark.parametrize("kind", list(FIELDS))
def test_path_field_takes_the_first_dropped_path_and_loads_nothing(win, source, tmp_path, ph, kind):
    field = getattr(win.ui, FIELDS[kind])
    paths = [kit.write_tiff(tmp_path / name, ph.volume) for name in ("a.tif", "b.tif", "c.tif")]
    seen = []
    drag(field, _mime(paths), source, during=lambda: seen.append(field.styleSheet()))
    assert seen == [HIGHLIGHT] and field.styleSheet() == ""
    assert field.text() == paths[0]
    assert win.oct_data is None and win.octa_data is None


@pytest.mark.parametrize("kind", list(FIELDS))
def test_path_field_keeps_its_text_for_a_variable_and_its_style_after_a_leave(win, source, kind):
    field = getattr(win.ui, FIELDS[kind])
    field.setText("/d/keep.foct")
    seen = []
    drag(field, _variable(source, "vol"), source, during=lambda: seen.append(field.styleSheet()))
    assert seen == [HIGHLIGHT] and field.styleSheet() == "" and field.text() == "/d/keep.foct"
    drag(field, _mime(["/d/x.foct"]), source, cancel=True)
    assert field.styleSheet() == "" and field.text() == "/d/keep.foct"


def test_path_fields_and_button_refuse_a_drag_without_paths_or_text(win):
    mime = QMimeData()
    mime.setImageData(QImage(4, 4, QImage.Format.Format_RGB32))
    for target in [getattr(win.ui, f) for f in FIELDS.values()] + [win.ui.pushButton_loadData]:
        enter = outside_event(QDragEnterEvent, mime, target)
        QApplication.sendEvent(target, enter)
        assert not enter.isAccepted()
        assert target.styleSheet() == "" and win.ui.pushButton_loadData.text() == "Load Data"


def test_oct_field_drop_finds_the_companion_files(win, source, tmp_path, ph):
    oct_path, _angio, seg_path = _files(tmp_path, ph)
    drag(win.ui.lineEdit_OCTFilename, _mime([oct_path]), source)
    assert win.ui.lineEdit_SegFilename.text() == seg_path and win.oct_data is None


# ---------------------------------------------------------------- Load Data button


def test_button_shows_the_hint_and_loads_each_kind_at_once(win, source, tmp_path, ph):
    button = win.ui.pushButton_loadData
    oct_path, angio_path, seg_path = _files(tmp_path, ph)
    seen = []
    drag(button, _mime([oct_path, angio_path]), source, during=lambda: seen.append(button.text()))
    assert seen == ["Drop Here to Load Data"] and button.text() == "Load Data"
    np.testing.assert_array_equal(win.oct_data_raw, ph.volume)
    assert win.octa_data is None  # only the first path of the drop
    drag(button, _mime([seg_path]), source)
    kit.assert_curves_equal(win.gCurve_data, kit.curve_of(ph))
    assert win.ui.lineEdit_SegFilename.text() == seg_path
    drag(button, _mime([oct_path]), source, cancel=True)
    assert button.text() == "Load Data"


def _user_loaders(reader):
    entry = {"module": "mine", "function": "reader"}
    return {
        "path": "",
        "loaded_functions": {"mine": {"reader": reader}},
        "oct_loader": entry,
        "octa_loader": entry,
        "seg_loader": {"module": "default", "function": "default"},
    }


@pytest.mark.parametrize("answer,kind", [("OCT", "oct"), ("OCTA", "octa"), (None, None)])
def test_button_asks_for_the_kind_of_an_unknown_file(win, source, tmp_path, ph, answer, kind):
    path = str(tmp_path / "scan.raw")  # a format only the user's own loader reads
    with open(path, "wb") as fh:
        np.save(fh, ph.volume)
    win.data_loader_settings = _user_loaders(lambda p: np.load(p, allow_pickle=False))
    win.answers = [answer] if answer else []
    drag(win.ui.pushButton_loadData, _mime([path]), source)
    assert ("box", "Select Data Type", "Load file as:") in win.boxes.calls
    for k in ("oct", "octa"):
        raw = win.oct_data_raw if k == "oct" else win.octa_data_raw
        assert (raw is not None) is (k == kind)
        assert getattr(win.ui, FIELDS[k]).text() == (path if k == kind else "")


def test_button_gives_a_user_loader_the_dropped_file_and_shows_it(win, source, tmp_path, ph):
    calls = []

    def my_reader(path):
        calls.append((path, win.ui.lineEdit_OCTFilename.text()))
        return ph.volume

    win.ui.lineEdit_OCTFilename.blockSignals(True)
    win.ui.lineEdit_OCTFilename.setText(str(tmp_path / "other.tif"))
    win.ui.lineEdit_OCTFilename.blockSignals(False)
    win.data_loader_settings = _user_loaders(my_reader)
    dropped = kit.write_tiff(tmp_path / "dropped.tif", ph.volume)
    drag(win.ui.pushButton_loadData, _mime([dropped]), source)
    assert calls == [(dropped, dropped)]
    assert win.ui.lineEdit_OCTFilename.text() == dropped and win.oct_data_raw is not None


def test_button_drop_of_a_variable_text_finds_no_path(win, source):
    drag(win.ui.pushButton_loadData, _variable(source, "vol"), source)
    assert win.ui.statusbar.currentMessage() == "No valid file path found in dropped data"
    assert win.ui.pushButton_loadData.text() == "Load Data" and win.oct_data is None


# ---------------------------------------------------------------- the window


@pytest.mark.parametrize("spot", ["label", "status bar"])
def test_window_drop_of_every_kind_loads_each_and_clears_the_hint(win, source, tmp_path, ph, spot):
    win.octa_file_extensions = ["_angio.tif"] + win.octa_file_extensions  # the longer ending wins
    target = window_spot(win) if spot == "label" else win.ui.statusbar
    oct_path, angio_path, seg_path = _files(tmp_path, ph)
    seen = []
    result = drag(
        target,
        _mime([seg_path, angio_path, oct_path]),
        source,
        during=lambda: seen.append(win.ui.statusbar.currentMessage()),
    )
    assert seen == ["Drop files here to load them"] and result == Qt.DropAction.CopyAction
    np.testing.assert_array_equal(win.oct_data_raw, ph.volume)
    np.testing.assert_array_equal(win.octa_data_raw, ph.octa)
    kit.assert_curves_equal(win.gCurve_data, kit.curve_of(ph))
    assert [
        win.ui.lineEdit_OCTFilename.text(),
        win.ui.lineEdit_OCTAFilename.text(),
        win.ui.lineEdit_SegFilename.text(),
    ] == [oct_path, angio_path, seg_path]
    assert win.ui.statusbar.currentMessage() == "" and not win._drag_active


def test_window_drop_of_a_folder_loads_the_first_file_of_each_kind(win, source, tmp_path, ph, caplog):
    win.octa_file_extensions = ["_angio.tif"] + win.octa_file_extensions
    folder = tmp_path / "visit"
    folder.mkdir()
    _files(folder, ph)
    (folder / "notes.txt").write_text("not data")
    (folder / "sub").mkdir()
    kit.write_tiff(folder / "sub" / "later.tif", kit.make_volume(5, 32, 24, seed=9).volume)
    with caplog.at_level(logging.INFO):
        drag(window_spot(win), _mime([folder]), source)
    np.testing.assert_array_equal(win.oct_data_raw, ph.volume)  # the folder's own file before its sub-folder's
    assert win.octa_data_raw is not None and win.gCurve_data is not None
    assert "Loaded 2 OCT file(s) via drag-drop" in caplog.text
    assert "Loaded 1 OCTA file(s) via drag-drop" in caplog.text


def _write_kvx(path, data):
    FileIO.write_kvx_file(str(path), data)
    return str(path)


@pytest.mark.parametrize("container", ["mat", "kvx"])
def test_window_drop_of_a_container_with_several_variables_loads_them_together(win, source, tmp_path, ph, container):
    curve = kit.curve_of(ph)
    if container == "mat":
        path = kit.write_mat(tmp_path / "eye.MAT", {"oct_volume": ph.volume, "octa_volume": ph.octa, "curve": curve})
    else:
        path = _write_kvx(tmp_path / "eye.kvx", {"oct": ph.volume, "octa": {"data": ph.octa}, "curve": curve})
    drag(window_spot(win), _mime([path]), source)
    np.testing.assert_array_equal(win.oct_data_raw, ph.volume)
    np.testing.assert_array_equal(win.octa_data_raw, ph.octa)
    kit.assert_curves_equal(win.gCurve_data, curve)
    assert win.ui.statusbar.currentMessage() == ""


def test_a_complex_volume_of_a_container_is_refused_saying_what_it_holds(win, source, tmp_path, ph):
    path = _write_kvx(tmp_path / "eye.kvx", {"oct": ph.volume.astype(np.complex64)})
    drag(window_spot(win), _mime([path]), source)
    assert win.oct_data_raw is None
    ((box, _title, text),) = [call for call in win.boxes.calls if call[0] == "critical"]
    assert "OCT data must be an array of real numbers; this one holds complex numbers (complex64)" in text
    assert "ndarray" not in text


@pytest.mark.parametrize("container", ["mat", "kvx"])
@pytest.mark.parametrize("answer", ["OCT", "OCTA"])
def test_window_drop_of_a_container_with_one_array_asks_its_kind(win, source, tmp_path, ph, container, answer):
    if container == "mat":
        path = kit.write_mat(tmp_path / "one.mat", {"data": ph.volume})
    else:
        path = _write_kvx(tmp_path / "one.kvx", {"data": ph.volume})
    win.answers = [answer]
    drag(window_spot(win), _mime([path]), source)
    assert ("box", "Select Data Type", "Load file as:") in win.boxes.calls
    raw = win.oct_data_raw if answer == "OCT" else win.octa_data_raw
    np.testing.assert_array_equal(raw, ph.volume)


@pytest.mark.parametrize("accept", [True, False])
def test_container_without_an_oct_volume_opens_the_field_picker(win, source, tmp_path, ph, monkeypatch, accept):
    curve = kit.curve_of(ph)
    path = _write_kvx(tmp_path / "curves.kvx", {"curve": curve, "note": "x"})
    picked = []

    def exec_(dialog):
        picked.append(dialog.ui.lineEdit_filename.text())
        if not accept:
            return 0
        assert dialog.select_path(("curve",))
        return 1

    monkeypatch.setattr(FieldPickerDialog, "exec_", exec_)
    win.answers = ["Segmentation"]
    drag(window_spot(win), _mime([path]), source)
    assert picked == [path]
    if accept:
        kit.assert_curves_equal(win.gCurve_data, curve)
    else:
        assert win.gCurve_data is None
        assert win.ui.statusbar.currentMessage() in ("No data field selected", "")


def test_containers_load_before_the_files_of_the_same_drop(win, source, tmp_path, ph, monkeypatch):
    order = []
    real = win.load_droped_file
    monkeypatch.setattr(
        win, "load_droped_file", lambda p, t, group_data=None: (order.append(t), real(p, t, group_data))
    )
    oct_path = kit.write_tiff(tmp_path / "eye.tif", ph.volume)
    mat_path = kit.write_mat(tmp_path / "other.mat", {"oct_volume": kit.make_volume(5, 32, 24, seed=4).volume})
    drag(window_spot(win), _mime([oct_path, mat_path]), source)
    assert order == ["group", "oct"]
    np.testing.assert_array_equal(win.oct_data_raw, ph.volume)


def test_failing_oct_load_is_reported_and_the_other_kinds_still_load(win, source, tmp_path, ph, monkeypatch):
    win.octa_file_extensions = ["_angio.tif"] + win.octa_file_extensions
    real = win.load_droped_file

    def load(path, kind, group_data=None):
        if kind == "oct":
            raise RuntimeError("disk on fire")
        real(path, kind, group_data)

    monkeypatch.setattr(win, "load_droped_file", load)
    oct_path, angio_path, seg_path = _files(tmp_path, ph)
    drag(window_spot(win), _mime([oct_path, angio_path, seg_path]), source)
    assert ("critical", "Error", "Failed to load OCT files:\ndisk on fire") in win.boxes.calls
    assert win.octa_data_raw is not None and win.gCurve_data is not None and win.oct_data_raw is None


@pytest.mark.parametrize("target", ["button", "field", "window"])
def test_no_failure_of_a_drop_escapes_into_qt(win, source, tmp_path, monkeypatch, caplog, target):
    def broken(*args, **kwargs):
        raise RuntimeError("broken rule")

    monkeypatch.setattr(type(win), "_urls_to_local_paths", staticmethod(broken))
    widget = {"button": win.ui.pushButton_loadData, "field": win.ui.lineEdit_SegFilename, "window": window_spot(win)}[
        target
    ]
    with caplog.at_level(logging.ERROR):
        drag(widget, _mime(["/d/eye.json"]), source)  # pytest-qt fails the test on an escaped exception
    assert [c[:2] for c in win.boxes.calls] == [("critical", "Error")]
    assert win.boxes.calls[0][2].endswith(":\nbroken rule")
    logged = [r for r in caplog.records if r.levelno == logging.ERROR and "broken rule" in r.getMessage()]
    assert logged and logged[0].exc_info is not None  # with its trace


# ---------------------------------------------------------------- host workspace variables


@pytest.mark.parametrize("answer", ["OCT", "OCTA"])
def test_variable_dropped_as_a_volume(win, source, ph, workspace, answer):
    win.answers = [answer]
    drag(window_spot(win), _variable(source, "vol"), source)
    shown, raw = (win.oct_data, win.oct_data_raw) if answer == "OCT" else (win.octa_data, win.octa_data_raw)
    np.testing.assert_array_equal(raw, ph.volume)
    assert raw is not workspace["vol"]  # the as-loaded copy
    assert tuple(win.volume_size) == ph.volume.shape
    assert tuple(win.curve_data_dict["volume_size"]) == ph.volume.shape
    name_field = win.ui.lineEdit_transfer_oct_name if answer == "OCT" else win.ui.lineEdit_transfer_octa_name
    assert name_field.text() == "vol"
    assert ("Loaded %s data from 'vol'" % answer, 3000) in win.shown


def test_variable_drag_shows_its_hint(win, source):
    seen = []
    win.answers = ["Cancel"]
    drag(
        window_spot(win),
        _variable(source, "vol"),
        source,
        during=lambda: seen.append(win.ui.statusbar.currentMessage()),
    )
    assert seen == ["Drop variable here to load it"]


def test_oct_variable_of_another_size_renews_the_curve_store(loaded, source, workspace):
    win = loaded
    win.answers = ["OCT"]
    drag(window_spot(win), _variable(source, "small"), source)
    assert tuple(win.curve_data_dict["volume_size"]) == workspace["small"].shape
    assert win.gCurve_data is win.curve_data_dict["None_012"]
    assert win.oct_data.shape == workspace["small"].shape


@pytest.mark.parametrize("name", ["seg", "wrapped"])
def test_variable_of_curves_loads_as_segmentation(win, source, ph, name):
    win.boxes.answer = QMessageBox.StandardButton.Yes
    drag(window_spot(win), _variable(source, name), source)
    assert (
        "question",
        "Load Segmentation Data",
        "Variable '%s' is segmentation data.\n\nLoad as segmentation?" % name,
    ) in win.boxes.calls
    kit.assert_curves_equal(win.gCurve_data, kit.curve_of(ph))
    assert win.ui.comboBox_Seg.currentText() != "" and win.ui.lineEdit_transfer_seg_name.text() == name


@pytest.mark.parametrize("name", ["scan-1", "eye 2", "rec.curves"])
def test_variable_the_host_lists_loads_also_when_its_name_is_no_identifier(win, source, ph, workspace, name):
    win.answers = ["OCT"]
    drag(window_spot(win), _variable(source, name), source)
    assert not [c for c in win.boxes.calls if c[0] == "warning"], win.boxes.calls
    np.testing.assert_array_equal(win.oct_data_raw, workspace[name])
    assert ("Loaded OCT data from '%s'" % name, 3000) in win.shown


def test_label_variable_is_converted_to_curves(loaded, source, ph):
    win = loaded
    win.answers = ["LayerSeg"]
    drag(window_spot(win), _variable(source, "labels"), source)
    expected = dp.convert_array_to_curve_dict(ph.labels.transpose(2, 1, 0), *ph.volume.shape)
    for key in ("ILM", "RPEBM"):
        np.testing.assert_array_equal(win.gCurve_data["curves"][key], expected["curves"][key])
    assert ("Converted layer segmentation 'labels' to curve data", 5000) in win.shown


# ---------------------------------------------------------------- bad drops

BAD_WINDOW_DROPS = [
    # (name, how the drop is made, the answers given, what the user is told)
    ("unknown extension", "notes.txt", [], ("status", "No supported files found in dropped items")),
    ("unreadable file", "broken.tif", [], ("critical", "Load Data")),
    ("unreadable container", "broken.kvx", [], ("critical", "Error")),
    ("container nothing picked", "empty.kvx", [], ("status", "No data field selected")),
    ("non-identifier name", "ws.vol[0]", [], ("warning", "Invalid Variable Name")),
    ("unlisted non-identifier name", "ws.scan-2", [], ("warning", "Invalid Variable Name")),
    ("path of a listed name", "ws.rec.curves.x", [], ("warning", "Invalid Variable Name")),
    ("code as a name", "ws.__import__('os').getcwd()", [], ("warning", "Invalid Variable Name")),
    (
        "unknown variable",
        "ws.missing",
        [],
        (
            "warning",
            "Variable Not Found",
            "Variable 'missing' not found in workspace.\nVariable 'missing' not found in workspace",
        ),
    ),
    (
        "two axes",
        "ws.flat",
        [],
        (
            "warning",
            "Invalid Array Dimensions",
            "Variable 'flat' is not a 3D array.\nExpected: 3D array (frames, rows, cols)\n"
            "Got: 2D array with shape (32, 24)",
        ),
    ),
    (
        "list",
        "ws.items",
        [],
        (
            "warning",
            "Invalid Data Type",
            "Variable 'items' has unsupported type.\nExpected: numpy.ndarray (3D) or dict (segmentation)\nGot: list",
        ),
    ),
    ("bad dict", "ws.badcurve", [], ("warning", "Invalid Segmentation Data")),
    ("curves refused", "ws.seg", [], ("question", "Load Segmentation Data")),
    ("cancelled", "ws.vol", ["Cancel"], ("box", "Select Data Type")),
    ("octa of another shape", "ws.small", ["OCTA"], ("question", "Data Size Mismatch")),
    ("labels of another shape", "ws.small", ["LayerSeg"], ("critical", "Conversion Error")),
]


@pytest.mark.parametrize("case", BAD_WINDOW_DROPS, ids=[c[0] for c in BAD_WINDOW_DROPS])
def test_bad_window_drop_tells_why_and_leaves_the_session(loaded, source, tmp_path, monkeypatch, case):
    win = loaded
    _name, what, answers, told = case
    monkeypatch.setattr(FieldPickerDialog, "exec_", lambda dialog: 0)
    if what.startswith("ws."):
        mime = _variable(source, what[len("ws.") :])
    else:
        path = tmp_path / what
        path.write_bytes(b"\x00garbage" * 8) if what != "empty.kvx" else _write_kvx(path, {"note": "x"})
        mime = _mime([path])
    win.answers = list(answers)
    before = snapshot(win)
    drag(window_spot(win), mime, source)
    assert_unchanged(win, before)
    if told[0] == "status":
        assert (told[1], 5000) in win.shown
    else:
        assert any(call[: len(told)] == told for call in win.boxes.calls), win.boxes.calls


def test_variable_from_another_application_is_refused(loaded, monkeypatch):
    win = loaded
    central = win.ui.centralwidget
    reads = []
    monkeypatch.setattr(win, "_read_host_workspace", lambda: reads.append(1) or {})
    mime = _mime(text="ws.vol")
    enter = outside_event(QDragEnterEvent, mime, central)
    QApplication.sendEvent(central, enter)
    assert not enter.isAccepted() and not win._drag_active
    assert (
        win.ui.statusbar.currentMessage() == "Workspace variables can be dropped only from this application's workspace"
    )
    before = snapshot(win)
    win._drag_active = True  # as if a drag had been accepted: the drop itself checks again
    drop = outside_event(QDropEvent, mime, central)
    QApplication.sendEvent(central, drop)
    assert not drop.isAccepted() and reads == []
    assert_unchanged(win, before)


def test_empty_workspace_is_not_available(qtbot, monkeypatch, source):
    win = kit.make_window(qtbot, monkeypatch, app_context=AppContext(workspace={}))
    win.show()
    qtbot.waitExposed(win)
    win.ui.tabWidget_dataSource.setCurrentWidget(win.ui.tab_2)
    drag(window_spot(win), _variable(source, "vol"), source)
    assert ("warning", "Workspace Not Available", "Cannot access workspace data.") in win.boxes.calls
    win.close()


BAD_BUTTON_DROPS = [
    ("unreadable file", "broken.tif", ("critical", "Load Data")),
    ("unreadable curves", "broken.json", ("critical", "Load Data")),
    ("unreadable container", "broken.mat", ("critical", "Error")),
]


@pytest.mark.parametrize("case", BAD_BUTTON_DROPS, ids=[c[0] for c in BAD_BUTTON_DROPS])
def test_bad_button_drop_tells_why_and_leaves_the_session(loaded, source, tmp_path, case):
    win = loaded
    _name, what, told = case
    path = tmp_path / what
    path.write_bytes(b"\x00garbage" * 8)
    before = snapshot(win)
    drag(win.ui.pushButton_loadData, _mime([path]), source)
    assert_unchanged(win, before)
    assert any(call[:2] == told for call in win.boxes.calls), win.boxes.calls


# ---------------------------------------------------------------- drops that load nothing say why


def _fifo(path):
    os.mkfifo(path)
    return path


def _symlink(path, target):
    os.symlink(target, path)
    return path


def _damaged(path):
    path.write_bytes(b"\x89HDF\r\n\x1a\n" + b"\0" * 64)
    return path


def _trailing_blank(tmp_path):
    kit.write_tiff(tmp_path / "s.tif", kit.make_volume(5, 32, 24, seed=6).volume)
    return tmp_path / "s.tif "  # another file, which does not exist


NOTHING = "Nothing was loaded from the dropped items: "
UNSUPPORTED = "No supported files found in dropped items; "
NOT_LOCAL = "Only local files can be dropped; not loaded: "
SILENT_DROPS = [
    # (name, drop target, the dropped item made in a folder, the answers given, the status bar's last words)
    (
        "loop of links",
        "window",
        lambda p: _symlink(p / "loop.tif", p / "loop.tif"),
        [],
        UNSUPPORTED + "'loop.tif' is a loop of symbolic links",
    ),
    (
        "pipe",
        "window",
        lambda p: _fifo(p / "pipe.tif"),
        [],
        UNSUPPORTED + "'pipe.tif' is a pipe (FIFO), not a file",
    ),
    (
        "pipe as a container",
        "window",
        lambda p: _fifo(p / "pipe.kvx"),
        [],
        UNSUPPORTED + "'pipe.kvx' is a pipe (FIFO), not a file",
    ),
    (
        "link to /dev/zero",
        "window",
        lambda p: _symlink(p / "zero.json", "/dev/zero"),
        [],
        UNSUPPORTED + "'zero.json' is a device, not a file",
    ),
    ("missing file", "window", lambda p: p / "gone.tif", [], NOTHING + "'gone.tif' does not exist"),
    ("trailing blank", "window", _trailing_blank, [], UNSUPPORTED + "'s.tif ' does not exist"),
    ("http", "window", lambda p: QUrl("http://example.com/eye.tif"), [], NOT_LOCAL + "http://example.com/eye.tif"),
    ("smb", "window", lambda p: QUrl("smb://server/share/eye.tif"), [], NOT_LOCAL + "smb://server/share/eye.tif"),
    (
        "loop on the button",
        "button",
        lambda p: _symlink(p / "l.tif", p / "l.tif"),
        [],
        "Not loaded: 'l.tif' is a loop of symbolic links",
    ),
    (
        "pipe on the button",
        "button",
        lambda p: _fifo(p / "pipe.mat"),
        [],
        "Not loaded: 'pipe.mat' is a pipe (FIFO), not a file",
    ),
    (
        "/dev/zero on the button",
        "button",
        lambda p: _symlink(p / "z.foct", "/dev/zero"),
        [],
        "Not loaded: 'z.foct' is a device, not a file",
    ),
    ("missing on the button", "button", lambda p: p / "gone.json", [], "Not loaded: 'gone.json' does not exist"),
    (
        "missing of no known kind on the button",
        "button",
        lambda p: p / "scan-0042",
        ["OCT"],
        "Not loaded: 'scan-0042' does not exist",
    ),
    ("damaged container on the button", "button", lambda p: _damaged(p / "bad.kvx"), [], "Failed to load data"),
    ("damaged container on the window", "window", lambda p: _damaged(p / "bad.mat"), [], "Failed to load data"),
    ("trailing blank on the button", "button", _trailing_blank, ["OCT"], "Not loaded: 's.tif ' does not exist"),
    (
        "folder on the button",
        "button",
        lambda p: p,
        ["OCT"],
        "Not loaded: '%s' is a folder; drop it on the window to load the files in it",
    ),
    ("ftp on the button", "button", lambda p: QUrl("ftp://server/eye.tif"), [], NOT_LOCAL + "ftp://server/eye.tif"),
    (
        "https on a field",
        "field",
        lambda p: QUrl("https://example.com/eye.tif"),
        [],
        NOT_LOCAL + "https://example.com/eye.tif",
    ),
]


@pytest.mark.timeout(60)  # a reader opening a pipe would wait for ever
@pytest.mark.parametrize("case", SILENT_DROPS, ids=[c[0] for c in SILENT_DROPS])
def test_drop_that_loads_nothing_says_why(loaded, source, tmp_path, case):
    win = loaded
    _name, target, make, answers, told = case
    folder = tmp_path / "dropped"
    folder.mkdir()
    item = make(folder)
    widget = {"window": window_spot(win), "button": win.ui.pushButton_loadData, "field": win.ui.lineEdit_OCTAFilename}
    win.answers = list(answers)
    before = snapshot(win)
    drag(widget[target], _mime([item]), source)
    assert_unchanged(win, before)
    assert win.ui.statusbar.currentMessage() == (told % folder.name if "%s" in told else told)


@pytest.mark.parametrize("target", ["window", "button"])
@pytest.mark.parametrize("scheme", ["", "h:"])
def test_a_url_of_another_host_does_not_load_the_file_its_path_names_here(loaded, source, tmp_path, target, scheme):
    win = loaded
    path = kit.write_tiff(tmp_path / "f.tif", kit.make_volume(3, 32, 24, seed=8).volume)
    url = QUrl(scheme + "//example.invalid" + path)
    before = snapshot(win)
    drag(window_spot(win) if target == "window" else win.ui.pushButton_loadData, _mime([url]), source)
    assert_unchanged(win, before)
    assert win.ui.statusbar.currentMessage() == NOT_LOCAL + url.toDisplayString()


def test_a_name_of_no_file_dropped_on_the_button_is_asked_for_and_read_by_the_user_loader(win, source, tmp_path, ph):
    names = []
    win.data_loader_settings = {
        "path": "",
        "loaded_functions": {"scanner": {"fetch": lambda name: names.append(name) or ph.volume}},
        "oct_loader": {"module": "scanner", "function": "fetch"},
        "octa_loader": {"module": "default", "function": ""},
        "seg_loader": {"module": "default", "function": ""},
    }
    name = str(tmp_path / "scan-0042")  # the scanner's name of a scan, no file
    win.answers = ["OCT"]
    drag(win.ui.pushButton_loadData, _mime([name]), source)
    assert ("box", "Select Data Type", "Load file as:") in win.boxes.calls
    assert names == [name] and win.oct_data_raw is ph.volume


@pytest.mark.parametrize("kind,label", [("OCT", "OCT"), ("OCTA", "OCTA"), ("Segmentation", "segmentation")])
def test_a_file_of_no_known_kind_that_the_built_in_readers_do_not_take_says_why(loaded, source, tmp_path, kind, label):
    win = loaded
    path = tmp_path / "eye.xyz"
    path.write_bytes(b"\0" * 64)
    win.answers = [kind]
    before = snapshot(win)
    drag(win.ui.pushButton_loadData, _mime([path]), source)
    assert_unchanged(win, before)
    shown = [call for call in win.boxes.calls if call[0] != "box"]
    assert len(shown) == 1 and shown[0][1] == "Load Data"
    assert "'.xyz'" in shown[0][2] and label in shown[0][2]


def test_window_drop_of_a_folder_loads_a_file_forty_levels_down(win, source, tmp_path, ph):
    folder = tmp_path / "visit"
    deep = folder.joinpath(*("d%d" % level for level in range(40)))
    deep.mkdir(parents=True)
    kit.write_tiff(deep / "deep.tif", ph.volume)
    drag(window_spot(win), _mime([folder]), source)
    np.testing.assert_array_equal(win.oct_data_raw, ph.volume)
    assert win.ui.lineEdit_OCTFilename.text() == str(deep / "deep.tif")


def test_window_drop_loads_what_it_can_and_names_what_it_refused(win, source, tmp_path, ph):
    oct_path = kit.write_tiff(tmp_path / "eye.tif", ph.volume)
    pipe = _fifo(tmp_path / "curves.json")
    drag(window_spot(win), _mime([pipe, oct_path, QUrl("smb://server/eye.json")]), source)
    np.testing.assert_array_equal(win.oct_data_raw, ph.volume)
    assert win.gCurve_data is win.curve_data_dict["None_012"]  # the zero curves of the new volume
    assert (
        win.ui.statusbar.currentMessage()
        == "Some dropped items were not loaded: 'curves.json' is a pipe (FIFO), not a file; "
        "only local files can be dropped: smb://server/eye.json"
    )
