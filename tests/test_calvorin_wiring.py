"""Signal wiring of the main window and the compiled module's Qt integration: slots,
replaced widget handlers and overridden event handlers driven by real Qt events."""

import gc

import numpy as np
import pytest
import tifffile
from PySide6.QtCore import QMimeData, QPoint, QPointF, Qt, QUrl
from PySide6.QtGui import QDragEnterEvent, QDragLeaveEvent, QDragMoveEvent, QDropEvent, QKeyEvent, QWheelEvent
from PySide6.QtCore import QEvent
from PySide6.QtTest import QTest
from PySide6.QtWidgets import QApplication

from korvex_ext_retinal_layer_segmentation import Calvorin as C

RECEIVERS = {
    # receiver -> its parameters besides self (the recorders take exactly these)
    "_onFrameBrowseTick": (),
    "updateResolutionDlg": (),
    "onTransform_changed": (),
    "onROIChanged": (),
    "onAutoROI": (),
    "on_transferData": ("data_type",),
    "on_octNameChanged": (),
    "on_octaNameChanged": (),
    "on_segNameChanged": (),
    "_on_Load_Settings": (),
    "onFrameIdx_changed": (),
    "_update_datasource_dropdown": (),
    "_on_OCTData_changed": (),
    "_on_OCTAData_changed": (),
    "_on_SegData_changed": (),
    "_on_OCTFile_changed": (),
    "on_openFileDialog": ("fileType",),
    "loadData": (),
    "onPermute_changed": ("state",),
    "onFlip_changed": ("state",),
    "on_changedOCTAVisibility": (),
}


def _recorder(name, params, calls):
    if params:

        def record(self, arg):
            calls.append((name, arg))
    else:

        def record(self):
            calls.append((name,))

    return record


@pytest.fixture
def wired(qtbot, monkeypatch):
    """A main window whose receivers are replaced by recorders before set-up wires them."""
    calls = []
    for name, params in RECEIVERS.items():
        monkeypatch.setattr(C.Calvorin, name, _recorder(name, params, calls))
    gc.collect()
    win = C.Calvorin()
    qtbot.addWidget(win)
    calls.clear()
    return win, calls


def _add_and_pick(combo):
    combo.blockSignals(True)
    combo.addItem("var")
    combo.blockSignals(False)
    combo.setCurrentIndex(1)


TRIGGERS = [
    ("pushButton_update_resolution", lambda ui: ui.pushButton_update_resolution.click(), [("updateResolutionDlg",)]),
    ("comboBox_flatten", lambda ui: ui.comboBox_flatten.setCurrentIndex(1), [("onTransform_changed",)]),
    (
        "comboBox_permute",
        lambda ui: ui.comboBox_permute.setCurrentText("0,2,1"),
        [("onTransform_changed",), ("onPermute_changed", "0,2,1")],
    ),
    (
        "comboBox_flip",
        lambda ui: ui.comboBox_flip.setCurrentText("Left-Right"),
        [("onTransform_changed",), ("onFlip_changed", "Left-Right")],
    ),
    ("spinBox_roi_bot", lambda ui: ui.spinBox_roi_bot.setValue(5), [("onROIChanged",)]),
    ("spinBox_roi_top", lambda ui: ui.spinBox_roi_top.setValue(3), [("onROIChanged",)]),
    ("pushButton_auto_roi", lambda ui: ui.pushButton_auto_roi.click(), [("onAutoROI",)]),
    ("pushButton_transfer_oct", lambda ui: ui.pushButton_transfer_oct.click(), [("on_transferData", "OCT")]),
    ("pushButton_transfer_octa", lambda ui: ui.pushButton_transfer_octa.click(), [("on_transferData", "OCTA")]),
    ("pushButton_transfer_seg", lambda ui: ui.pushButton_transfer_seg.click(), [("on_transferData", "Seg")]),
    ("lineEdit_transfer_oct_name", lambda ui: ui.lineEdit_transfer_oct_name.setText("a"), [("on_octNameChanged",)]),
    ("lineEdit_transfer_octa_name", lambda ui: ui.lineEdit_transfer_octa_name.setText("a"), [("on_octaNameChanged",)]),
    ("lineEdit_transfer_seg_name", lambda ui: ui.lineEdit_transfer_seg_name.setText("a"), [("on_segNameChanged",)]),
    ("pushButton_load_settings", lambda ui: ui.pushButton_load_settings.click(), [("_on_Load_Settings",)]),
    (
        "spinBox_frameIdx",
        lambda ui: (ui.spinBox_frameIdx.setMaximum(3), ui.spinBox_frameIdx.setValue(2)),
        [("onFrameIdx_changed",)],
    ),
    (
        "pushButton_refreshDatalist",
        lambda ui: ui.pushButton_refreshDatalist.click(),
        [("_update_datasource_dropdown",)],
    ),
    ("comboBox_OCT", lambda ui: _add_and_pick(ui.comboBox_OCT), [("_on_OCTData_changed",)]),
    ("comboBox_OCTA", lambda ui: _add_and_pick(ui.comboBox_OCTA), [("_on_OCTAData_changed",)]),
    ("comboBox_Seg", lambda ui: _add_and_pick(ui.comboBox_Seg), [("_on_SegData_changed",)]),
    ("lineEdit_OCTFilename", lambda ui: ui.lineEdit_OCTFilename.setText("x.foct"), [("_on_OCTFile_changed",)]),
    ("lineEdit_OCTAFilename", lambda ui: ui.lineEdit_OCTAFilename.setText("x.ssada"), []),
    ("lineEdit_SegFilename", lambda ui: ui.lineEdit_SegFilename.setText("x.json"), []),
    ("lineEdit_totalFrame", lambda ui: ui.lineEdit_totalFrame.setText("9"), []),
    ("pushButton_openOCT", lambda ui: ui.pushButton_openOCT.click(), [("on_openFileDialog", "OCT")]),
    ("pushButton_openOCTA", lambda ui: ui.pushButton_openOCTA.click(), [("on_openFileDialog", "OCTA")]),
    ("pushButton_openSeg", lambda ui: ui.pushButton_openSeg.click(), [("on_openFileDialog", "Seg")]),
    ("pushButton_loadData", lambda ui: ui.pushButton_loadData.click(), [("loadData",)]),
    ("checkBox_OCTA", lambda ui: ui.checkBox_OCTA.setChecked(False), [("on_changedOCTAVisibility",)]),
]


@pytest.mark.parametrize("sender, trigger, expected", TRIGGERS, ids=[t[0] for t in TRIGGERS])
def test_control_reaches_its_receiver(wired, sender, trigger, expected):
    win, calls = wired
    trigger(win.ui)
    assert calls == expected


def test_frame_browse_timer_ticks_into_its_handler(wired, qtbot):
    win, calls = wired
    win._frame_browse_timer.start()
    qtbot.waitUntil(lambda: bool(calls))
    assert calls == [("_onFrameBrowseTick",)]


def test_the_compiled_window_declares_its_qt_slots():
    assert C.__file__.endswith(".so")
    meta = C.Calvorin.staticMetaObject
    slots = [
        "onROIChanged()",
        "updateResolutionDlg()",
        "on_changedOCTAVisibility()",
        "onAutoROI()",
        "onTabChanged(bool,bool)",
        "onFrameIdx_changed()",
        "on_octNameChanged()",
        "on_octaNameChanged()",
        "on_segNameChanged()",
        "on_transferData(QString)",
        "on_saveData()",
        "onPermute_changed(QString)",
        "onFlip_changed(QString)",
        "loadData()",
        "on_openFileDialog(QString)",
        "_on_OCTData_changed()",
        "_on_OCTAData_changed()",
        "_on_SegData_changed()",
        "_on_Load_Settings()",
        "_on_OCTFile_changed()",
    ]
    missing = [s for s in slots if meta.indexOfSlot(s) < 0]
    assert missing == []
    assert meta.indexOfSlot("_scheduleBrowseRefresh()") < 0  # plain methods stay plain


def test_slots_are_the_compiled_methods_themselves():
    method = C.Calvorin.__dict__["onTabChanged"]
    assert type(method).__name__ == "cython_function_or_method"
    assert method.__defaults__ == (False, False)


# ---------------------------------------------------------------- real window, real events


def test_frame_spin_box_ignores_keys_but_follows_the_wheel(window, qtbot):
    spin = window.ui.spinBox_frameIdx
    spin.setMaximum(10)
    spin.setValue(5)
    for key in (Qt.Key.Key_Up, Qt.Key.Key_Down, Qt.Key.Key_PageUp, Qt.Key.Key_PageDown, Qt.Key.Key_7):
        QTest.keyClick(spin, key)
    assert spin.value() == 5
    with qtbot.waitSignal(spin.valueChanged):
        _wheel(spin, 120)
    assert spin.value() == 6


def test_flatten_combo_ignores_wheel_and_keys(window):
    combo = window.ui.comboBox_flatten
    combo.show()
    _wheel(combo, -120)
    QTest.keyClick(combo, Qt.Key.Key_Down)
    event = QKeyEvent(QEvent.Type.KeyPress, Qt.Key.Key_Down, Qt.KeyboardModifier.NoModifier)
    QApplication.sendEvent(combo, event)
    assert not event.isAccepted()
    assert combo.currentIndex() == 0


def _wheel(widget, delta):
    pos = QPointF(widget.rect().center())
    event = QWheelEvent(
        pos,
        QPointF(widget.mapToGlobal(pos.toPoint())),
        QPoint(0, 0),
        QPoint(0, delta),
        Qt.MouseButton.NoButton,
        Qt.KeyboardModifier.NoModifier,
        Qt.ScrollPhase.NoScrollPhase,
        False,
    )
    QApplication.sendEvent(widget, event)
    return event


def _mime(urls=(), text=None):
    mime = QMimeData()
    if urls:
        mime.setUrls([QUrl.fromLocalFile(str(u)) for u in urls])
    if text is not None:
        mime.setText(text)
    return mime


def _drag(cls, mime, target):
    pos = QPointF(target.rect().center())
    return cls(pos, Qt.DropAction.CopyAction, mime, Qt.MouseButton.LeftButton, Qt.KeyboardModifier.NoModifier)


def test_central_area_routes_drags_and_drop_loads_the_file(window, tmp_path, phantom_factory, monkeypatch):
    monkeypatch.setattr(window, "updateResolutionDlg", lambda: None)
    volume = phantom_factory(4, 32, 24, seed=1).volume
    path = tmp_path / "dropped.tif"
    tifffile.imwrite(path, volume, photometric="minisblack")
    central = window.ui.centralwidget
    mime = _mime([path])

    enter = _drag(QDragEnterEvent, mime, central)
    QApplication.sendEvent(central, enter)
    assert enter.isAccepted() and window._drag_active
    assert window.ui.statusbar.currentMessage() == "Drop files here to load them"
    move = _drag(QDragMoveEvent, mime, central)
    QApplication.sendEvent(central, move)
    assert move.isAccepted()
    drop = _drag(QDropEvent, mime, central)
    QApplication.sendEvent(central, drop)
    assert not window._drag_active
    np.testing.assert_array_equal(window.oct_data, volume)
    assert window.status_data_shape.text() == "Data Shape: 4x32x24"


def test_central_area_refuses_plain_text_and_leave_clears_the_hint(window):
    central = window.ui.centralwidget
    # events keep no reference to their mime data
    plain, variable, files = _mime(text="hello"), _mime(text="ws.oct_data"), _mime(["/d/eye.foct"])
    enter = _drag(QDragEnterEvent, plain, central)
    QApplication.sendEvent(central, enter)
    assert not enter.isAccepted() and not window._drag_active

    # A variable text that no drag of this application carries (no drag source) is refused.
    enter = _drag(QDragEnterEvent, variable, central)
    QApplication.sendEvent(central, enter)
    assert not enter.isAccepted() and not window._drag_active

    enter = _drag(QDragEnterEvent, files, central)
    QApplication.sendEvent(central, enter)
    assert enter.isAccepted() and window.ui.statusbar.currentMessage() == "Drop files here to load them"
    QApplication.sendEvent(central, QDragLeaveEvent())
    assert not window._drag_active and window.ui.statusbar.currentMessage() == ""


@pytest.mark.parametrize("field", ["lineEdit_OCTFilename", "lineEdit_OCTAFilename", "lineEdit_SegFilename"])
def test_path_fields_take_a_dropped_path_without_loading(window, tmp_path, field):
    target = getattr(window.ui, field)
    path = tmp_path / "other.bin"
    path.write_bytes(b"x")
    mime = _mime([path])
    enter = _drag(QDragEnterEvent, mime, target)
    QApplication.sendEvent(target, enter)
    assert enter.isAccepted() and target.styleSheet() == "background-color: rgba(150,200,150,200);"
    QApplication.sendEvent(target, QDragLeaveEvent())
    assert target.styleSheet() == ""
    # Qt's application-level delivery drops a Drop event that no real drag started,
    # so the event goes to the widget's own event handling directly.
    target.event(_drag(QDropEvent, mime, target))
    assert target.text() == str(path) and target.styleSheet() == ""
    assert window.oct_data is None


def test_load_button_shows_the_drop_hint_and_loads_a_dropped_volume(window, tmp_path, phantom_factory, monkeypatch):
    monkeypatch.setattr(window, "updateResolutionDlg", lambda: None)
    volume = phantom_factory(3, 24, 16, seed=2).volume
    path = tmp_path / "vol.tif"
    tifffile.imwrite(path, volume, photometric="minisblack")
    button = window.ui.pushButton_loadData
    mime = _mime([path])
    enter = _drag(QDragEnterEvent, mime, button)
    QApplication.sendEvent(button, enter)
    assert enter.isAccepted() and button.text() == "Drop Here to Load Data"
    QApplication.sendEvent(button, QDragLeaveEvent())
    assert button.text() == "Load Data"
    button.event(_drag(QDropEvent, mime, button))
    assert button.text() == "Load Data"
    np.testing.assert_array_equal(window.oct_data, volume)


def test_close_event_reaches_the_compiled_override(window, monkeypatch):
    seen = []
    monkeypatch.setattr(window.Veltrane, "closeEvent", lambda event: seen.append(event.type()))
    window.show()
    window.close()
    assert seen == [QEvent.Type.Close] and not window.isVisible()


def test_key_release_reaches_the_compiled_override(window, qtbot):
    import pyqtgraph as pg

    plot = pg.GraphicsLayoutWidget()
    window.ui.horizontalLayout_15.addWidget(plot)
    window.show()
    qtbot.waitExposed(window)
    plot.setFocus()
    qtbot.waitUntil(lambda: window.focusWidget() is plot)
    window.ui.spinBox_frameIdx.setMaximum(4)
    event = QKeyEvent(QEvent.Type.KeyRelease, Qt.Key.Key_Down, Qt.KeyboardModifier.NoModifier)
    QApplication.sendEvent(window, event)
    assert window.ui.spinBox_frameIdx.value() == 2
    assert not event.isAccepted()  # the base handler ran and passed the release on


def test_event_filter_routes_drags_of_the_central_widget_only(window):
    mime = _mime(["/d/eye.foct"])
    enter = _drag(QDragEnterEvent, mime, window.ui.widget_side_panel)
    assert window.eventFilter(window.ui.widget_side_panel, enter) is False
    assert not window._drag_active
    assert window.eventFilter(window.ui.centralwidget, enter) is True
    assert window._drag_active
