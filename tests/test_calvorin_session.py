"""Main window construction, set-up, settings.ini, tab bootstrapping, reset, cleanup,
close, progress dialogs and resolution values."""

import gc
import logging

import numpy as np
import pytest
import tifffile
from PySide6.QtCore import SIGNAL, QTimer
from PySide6.QtWidgets import QApplication, QComboBox, QDialogButtonBox, QMessageBox, QProgressDialog
from PySide6.QtCore import Qt

from korvex.context import EventBus
from korvex_ext_retinal_layer_segmentation import Calvorin as C

LOGGER = "korvex_ext_retinal_layer_segmentation.Calvorin"
DEFAULT_FILTERS = (
    "OCT Files (*.foct *.oct *.dcm *.img *.mat *.tif *.tiff);;All Files (*)",
    "OCTA Files (*.ssada *.octa *.dcm *.img *.mat *.tif *.tiff);;All Files (*)",
    "Segmentation Files (*.json *.dcm *.mat);;All Files (*)",
)


def _window(qtbot, **kwargs):
    gc.collect()
    win = C.Calvorin(**kwargs)
    qtbot.addWidget(win)
    return win


@pytest.fixture
def loaded(window, tmp_path, phantom_factory, monkeypatch):
    ph = phantom_factory(6, 40, 32, seed=3)
    path = tmp_path / "scan.tif"
    tifffile.imwrite(path, ph.volume, photometric="minisblack")
    with monkeypatch.context() as patch:  # loading opens the resolution dialog
        patch.setattr(window, "updateResolutionDlg", lambda: None)
        window.load_droped_file(str(path), "oct")
    assert window.oct_data is not None
    return window


# ---------------------------------------------------------------- construction and set-up


def test_fresh_window_holds_the_session_defaults(qtbot):
    win = _window(qtbot, host_only_option=True)
    assert (win.theme, win.parentWindow, win.app_context) == ("dark", None, None)
    assert win.volume_size == (1, 1, 1)
    assert (win.flatten_offset, win.flatten_baseline, win.current_flatten_method) == (0, -1, "None")
    assert win.oct_data_range == [0, 1] and win.octa_data_range == [0, 1]
    assert win.flatten_permute == (0, 1, 2)
    assert win.extension_name == "Calvorin"
    assert win.data_loader_settings is None and win.gCurve_data is None
    assert (win.Veltrane, win.current_tab_index) == (None, 0)
    assert list(win.tab_initializers) == ["Veltrane"]
    assert not win._frame_browse_timer.isActive()
    assert win._frame_browse_timer.isSingleShot() and win._frame_browse_timer.interval() == 16


def test_windows_never_share_list_defaults(qtbot):
    first, second = _window(qtbot), _window(qtbot)
    first.oct_file_extensions.append(".new")
    first.oct_data_range[1] = 99
    assert ".new" not in second.oct_file_extensions
    assert second.oct_data_range == [0, 1]


def test_more_than_three_positional_arguments_are_refused():
    with pytest.raises(TypeError):
        C.Calvorin(None, None, "dark", "extra")


def test_setup_leaves_file_tabs_hidden_transform_rows_and_status_labels(qtbot):
    win = _window(qtbot)
    ui = win.ui
    win.show()
    tabs = ui.tabWidget_dataSource
    assert [tabs.tabText(i) for i in range(tabs.count())] == ["File", "Save to WS"]
    assert tabs.currentWidget() is ui.tab_2
    for name in (
        "label_25",
        "label_26",
        "label_27",
        "comboBox_flatten",
        "comboBox_flip",
        "comboBox_permute",
        "comboBox_OCT",
        "comboBox_OCTA",
        "comboBox_Seg",
    ):
        assert not getattr(ui, name).isVisible(), name
    for name in ("spinBox_roi_top", "spinBox_roi_bot", "pushButton_auto_roi"):
        assert getattr(ui, name).isVisible(), name
    assert [ui.comboBox_OCT.itemText(0), ui.comboBox_OCTA.itemText(0), ui.comboBox_Seg.itemText(0)] == [
        "Select OCT Data",
        "Select OCTA Data",
        "Select Segmentation Data",
    ]
    labels = sorted(
        (win.status_mouse_pos, win.status_pixel_value_pos, win.status_data_shape), key=lambda w: w.geometry().x()
    )
    assert labels == [win.status_mouse_pos, win.status_pixel_value_pos, win.status_data_shape]
    assert all(label.text() == "" and label.parent() is ui.statusbar for label in labels)
    assert ui.statusbar.styleSheet() == "background-color: #16825d;color: #ffffff;font-size: 9pt;"
    assert not win.windowIcon().isNull()
    assert ui.centralwidget.contextMenuPolicy() == Qt.ContextMenuPolicy.PreventContextMenu
    assert win.acceptDrops() and ui.centralwidget.acceptDrops()


def test_missing_or_failing_workspace_source_counts_as_empty(qtbot, caplog):
    class BrokenManager:
        def get_workspace_data(self):
            raise OSError("host workspace is gone")

    class Context:
        event_bus = EventBus()  # a host context always has one: the workspace subscribes to it

        def get_component(self, name):
            return BrokenManager() if name == "workspace_manager" else None

    with caplog.at_level(logging.WARNING, logger=LOGGER):
        win = _window(qtbot, app_context=Context())
    assert win.ui.comboBox_OCT.count() == 1
    assert any("host workspace is gone" in r.getMessage() for r in caplog.records if r.name == LOGGER)


class _GetRaises(dict):
    """A mapping whose get() fails, as a curve wrapper is looked into."""

    def get(self, *args):
        raise RuntimeError("get refused")


class _AxesRaise(np.ndarray):
    @property
    def ndim(self):
        raise RuntimeError("no axes")


class _ItemRaises(dict):
    def __getitem__(self, name):
        if name == "bad":
            raise KeyError("vanished while listed")
        return dict.__getitem__(self, name)


class _IterationRaises(dict):
    def __iter__(self):
        raise RuntimeError("cannot list")


VOLUME = np.zeros((2, 3, 4), np.uint8)

HOSTILE_WORKSPACES = {
    "get raises": ({"vol": VOLUME, "bad": _GetRaises(curve=1)}, ["vol"]),
    "axes raise": ({"bad": np.zeros((2, 3, 4)).view(_AxesRaise), "vol": VOLUME}, ["vol"]),
    "names that are no text": ({3: VOLUME, ("a",): VOLUME, None: VOLUME, "vol": VOLUME}, ["vol"]),
    "lookup fails": (_ItemRaises(bad=VOLUME, vol=VOLUME), ["vol"]),
    "listing fails": (_IterationRaises(vol=VOLUME), []),
    "none": (None, []),
    "a list": (["vol"], []),
    "a text": ("vol", []),
}


@pytest.mark.parametrize("case", sorted(HOSTILE_WORKSPACES))
def test_window_is_built_whatever_the_host_workspace_holds(qtbot, caplog, case):
    content, listed = HOSTILE_WORKSPACES[case]

    class Host:
        def get_workspace_data(self):
            return content

    with caplog.at_level(logging.WARNING, logger=LOGGER):
        win = _window(qtbot, parentWindow=Host())
    ui = win.ui
    assert [ui.comboBox_OCT.itemText(i) for i in range(ui.comboBox_OCT.count())] == ["Select OCT Data"] + listed
    assert [ui.comboBox_OCTA.itemText(i) for i in range(ui.comboBox_OCTA.count())] == ["Select OCTA Data"] + listed
    assert ui.comboBox_Seg.count() == 1 and not ui.comboBox_Seg.signalsBlocked()
    qtbot.waitUntil(lambda: win.Veltrane is not None)  # the workspace tab follows as usual


# ---------------------------------------------------------------- settings.ini

SETTINGS_CASES = [
    # OCTExtensions, OCTAExtensions, SegExtensions -> oct list, oct filter, pairs
    (
        ".FOCT,.OCT",
        ".ssada",
        ".json",
        [".foct", ".oct"],
        "OCT Files (*.foct *.oct);;All Files (*)",
        {".foct": ".ssada"},
    ),
    (
        ".foct, .oct",
        ".ssada,.octa",
        ".json",
        [".foct", ".oct"],
        "OCT Files (*.foct *.oct);;All Files (*)",
        {".foct": ".ssada", ".oct": ".octa"},
    ),
    (
        ".foct,,.oct,",
        ".ssada",
        ".json",
        [".foct", ".oct"],
        "OCT Files (*.foct *.oct);;All Files (*)",
        {".foct": ".ssada"},
    ),
    ("", ".ssada", ".json", [], "OCT Files (*);;All Files (*)", {}),
    (".dcm,.dcm", ".a,.b", ".json", [".dcm", ".dcm"], "OCT Files (*.dcm *.dcm);;All Files (*)", {".dcm": ".b"}),
]


def _with_settings(monkeypatch, tmp_path, text):
    monkeypatch.setattr(C, "__file__", str(tmp_path / "Calvorin.so"))
    if text is not None:
        (tmp_path / "settings.ini").write_text(text)


@pytest.mark.parametrize("oct_value, octa_value, seg_value, oct_list, oct_filter, pairs", SETTINGS_CASES)
def test_settings_give_extension_lists_filters_and_pairs(
    qtbot, monkeypatch, tmp_path, oct_value, octa_value, seg_value, oct_list, oct_filter, pairs
):
    _with_settings(
        monkeypatch,
        tmp_path,
        "[DATA_PAIRS]\noctextensions = %s\nOCTAExtensions = %s\n"
        "SegExtensions = %s\n" % (oct_value, octa_value, seg_value),
    )
    win = _window(qtbot)
    assert win.oct_file_extensions == oct_list
    assert win.oct_file_filters == oct_filter
    assert win.data_extension_pairs == pairs
    assert win.seg_file_extensions == [".json"]
    assert win.seg_file_filters == "Segmentation Files (*.json);;All Files (*)"


@pytest.mark.parametrize(
    "text, replaced",
    [
        (None, 0),  # no file
        ("[data_pairs]\nOCTExtensions = .x\nOCTAExtensions = .y\nSegExtensions = .z\n", 0),  # section case
        ("[DATA_PAIRS]\nOCTExtensions = .x\nOCTAExtensions = .y\n", 2),  # SegExtensions missing
        ("[DATA_PAIRS\nbroken", 0),  # unreadable
    ],
)
def test_settings_failure_keeps_defaults_logs_and_tells_the_user(qtbot, monkeypatch, tmp_path, caplog, text, replaced):
    _with_settings(monkeypatch, tmp_path, text)
    with caplog.at_level(logging.ERROR):
        win = _window(qtbot)
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].name == "root"
    assert errors[0].getMessage().startswith("Failed to load settings.ini: ")
    assert win.ui.statusbar.currentMessage() == "Failed to load settings.ini"
    fields = (win.oct_file_filters, win.octa_file_filters, win.seg_file_filters)
    assert fields[replaced:] == DEFAULT_FILTERS[replaced:]
    assert win.data_extension_pairs == {".foct": ".ssada"}
    assert win.seg_file_extensions == [".json"]


def test_delivered_settings_pair_every_oct_extension(qtbot):
    win = _window(qtbot)
    assert win.oct_file_extensions[:2] == [".foct", ".oct"]
    assert win.data_extension_pairs[".foct"] == ".ssada"
    assert len(win.data_extension_pairs) == len(win.oct_file_extensions)
    assert all(ext.startswith(".") and ext == ext.strip().lower() for ext in win.octa_file_extensions)


# ---------------------------------------------------------------- tab bootstrapping


def test_workspace_is_built_one_event_loop_turn_after_construction(qtbot):
    win = _window(qtbot)
    assert win.Veltrane is None and win.current_tab_index == 0
    qtbot.waitUntil(lambda: win.Veltrane is not None)
    assert win.current_tab_index == 1
    assert win.ui.stackedWidget.widget(0) is win.Veltrane.LayerSegCtrlPanelWidget
    assert win.ui.stackedWidget.currentIndex() == 0
    assert win.ui.horizontalLayout_15.itemAt(1).widget() is win.Veltrane


def test_tabs_are_built_in_order_one_turn_apart(window, qtbot):
    built = []
    window.tab_initializers = {"a": lambda idx: built.append(("a", idx)), "b": lambda idx: built.append(("b", idx))}
    window.initialize_tabs()
    assert built == [("a", 0)] and window.current_tab_index == 1
    qtbot.waitUntil(lambda: len(built) == 2)
    assert built == [("a", 0), ("b", 1)]
    window.tab_initializers = {}
    window.initialize_tabs()
    assert window.current_tab_index == 0


def test_failing_workspace_is_reported_and_stops_the_chain(qtbot, monkeypatch, caplog):
    shown = []
    monkeypatch.setattr(QMessageBox, "exec", lambda box: shown.append((box.windowTitle(), box.text())) or 0)

    def broken(**kwargs):
        raise RuntimeError("3D view unavailable")

    monkeypatch.setattr(C, "Veltrane", broken)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        win = _window(qtbot)
        qtbot.waitUntil(lambda: bool(shown))
    assert win.Veltrane is None and win.current_tab_index == 0
    assert "3D view unavailable" in shown[0][1]
    assert any("3D view unavailable" in r.getMessage() for r in caplog.records)
    assert win.ui.stackedWidget.count() == 0


def test_add_layer_segmentation_tab_takes_an_integer_position(window):
    with pytest.raises(TypeError):
        window.add_layer_segmentation_tab("0")


# ---------------------------------------------------------------- reset, cleanup, close

RESET_FIELDS = {
    "oct_data": None,
    "octa_data": None,
    "volume_size": (1, 1, 1),
    "oct_data_raw": None,
    "octa_data_raw": None,
    "oct_data_flatten": None,
    "octa_data_flatten": None,
    "oct_data_flatten_raw": None,
    "octa_data_flatten_raw": None,
    "oct_data_flattened": None,
    "flatten_offset": 0,
    "flatten_baseline": -1,
    "flatten_permute": (0, 1, 2),
    "curve_data_dict": None,
    "oct_data_range": [0, 1],
    "octa_data_range": [0, 1],
    "indicatorDirection": 1,
    "resolution_width": 1,
    "scan_width_mm": 1,
    "resolution_height": 1,
    "scan_height_mm": 1,
    "resolution_depth": 1,
    "current_flatten_method": "None",
    "seg_data": None,
    "gCurve_data": None,
}


@pytest.mark.parametrize("clear_file_paths", [False, True])
def test_reset_returns_session_and_controls_to_defaults(loaded, clear_file_paths, monkeypatch):
    win, ui = loaded, loaded.ui
    handlers = []
    for name in ("onTransform_changed", "onROIChanged", "onFrameIdx_changed", "_on_OCTData_changed"):
        monkeypatch.setattr(win, name, lambda name=name: handlers.append(name))
    ui.lineEdit_OCTAFilename.setText("/some/octa.ssada")
    ui.lineEdit_transfer_oct_name.setText("keep_me")
    win.gRF_labelVolume = np.ones((2, 2, 2), np.uint8)
    win.data_loader_settings = {"path": "x"}
    win.last_opened_dir = "/data"
    ui.statusbar.showMessage("old message")
    win.updateResolution([0.1, 0.2, 0.3], [6, 6])
    # Every widget the reset moves starts away from its default, and every change signal
    # it could emit is watched directly (handlers were connected before they were patched).
    moved = {
        ui.comboBox_flatten: "currentIndexChanged",
        ui.comboBox_permute: "currentIndexChanged",
        ui.comboBox_flip: "currentIndexChanged",
        ui.spinBox_frameIdx: "valueChanged",
        ui.spinBox_roi_top: "valueChanged",
        ui.spinBox_roi_bot: "valueChanged",
        ui.comboBox_OCT: "currentIndexChanged",
        ui.comboBox_OCTA: "currentIndexChanged",
        ui.comboBox_Seg: "currentIndexChanged",
    }
    emitted = []
    for widget, signal in moved.items():
        widget.blockSignals(True)
        if isinstance(widget, QComboBox):
            if widget.count() < 2:
                widget.addItem("variable")
            widget.setCurrentIndex(1)
        else:
            widget.setValue(3)
        widget.blockSignals(False)
        getattr(widget, signal).connect(lambda *args, w=widget: emitted.append(w.objectName()))

    win._reset_for_new_data(clear_file_paths=clear_file_paths)

    for field, value in RESET_FIELDS.items():
        assert getattr(win, field) == value, field
    assert (ui.spinBox_frameIdx.value(), ui.spinBox_frameIdx.maximum()) == (1, 1)
    assert ui.lineEdit_totalFrame.text() == ""
    assert (ui.spinBox_roi_top.value(), ui.spinBox_roi_bot.value()) == (0, 0)
    assert [ui.comboBox_flatten.currentText(), ui.comboBox_permute.currentText(), ui.comboBox_flip.currentText()] == [
        "None",
        "0,1,2",
        "None",
    ]
    assert ui.checkBox_OCTA.isChecked()
    assert ui.statusbar.currentMessage() == ""
    assert win.status_data_shape.text() == ""
    assert handlers == [] and emitted == []
    assert win.gRF_labelVolume.shape == (2, 2, 2) and win.data_loader_settings == {"path": "x"}
    assert win.last_opened_dir == "/data"
    if clear_file_paths:
        assert ui.lineEdit_OCTFilename.text() == "" and ui.lineEdit_OCTAFilename.text() == ""
        assert ui.lineEdit_transfer_oct_name.text() == "oct_data"
        assert ui.lineEdit_transfer_seg_name.text() == "seg_data"
    else:
        assert ui.lineEdit_OCTAFilename.text() == "/some/octa.ssada"
        assert ui.lineEdit_transfer_oct_name.text() == "keep_me"
    for widget in (ui.comboBox_flatten, ui.spinBox_frameIdx, ui.spinBox_roi_bot, ui.comboBox_OCT):
        assert not widget.signalsBlocked()


def test_reset_rechecks_octa_box_and_redraws_once(window, monkeypatch):
    calls = []
    monkeypatch.setattr(window.Veltrane, "onTabChanged", lambda **kw: calls.append(kw))
    window.ui.checkBox_OCTA.setChecked(False)
    calls.clear()
    window._reset_for_new_data()
    assert calls == [{"autoRange": True, "roi_update": False}]
    window._reset_for_new_data()
    assert len(calls) == 1


def test_reset_survives_a_failing_workspace_and_missing_label(window, monkeypatch, caplog):
    def broken():
        raise RuntimeError("renderer lost")

    monkeypatch.setattr(window.Veltrane, "reset_state", broken)
    window.status_mouse_pos = None
    window.status_data_shape.setText("Data Shape: 1x2x3")
    window.oct_data = np.zeros((1, 2, 3))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        window._reset_for_new_data()
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert "Error resetting Veltrane state: renderer lost" in messages
    assert messages[-1] == "Calvorin state reset complete."
    assert window.oct_data is None and window.status_data_shape.text() == ""


def test_cleanup_rebuilds_the_workspace(loaded, qtbot):
    win = loaded
    old = win.Veltrane
    old_panel = old.LayerSegCtrlPanelWidget
    win.last_opened_dir = "/data"
    win.cleanup()
    assert win.Veltrane is not None and win.Veltrane is not old
    assert win.ui.stackedWidget.count() == 1
    assert win.ui.stackedWidget.widget(0) is win.Veltrane.LayerSegCtrlPanelWidget
    assert win.ui.stackedWidget.indexOf(old_panel) == -1
    assert win.ui.horizontalLayout_15.indexOf(old) == -1
    assert win.ui.horizontalLayout_15.indexOf(win.Veltrane) == 1
    assert win.last_opened_dir == "" and win.oct_data is None
    assert win.ui.statusbar.currentMessage() == "Veltrane reset successfully"
    assert win.ui.lineEdit_OCTFilename.text() == ""


def test_cleanup_before_the_workspace_exists_does_nothing(qtbot):
    win = _window(qtbot)
    win.last_opened_dir = "/data"
    win.cleanup()
    assert win.last_opened_dir == "/data" and win.Veltrane is None


def test_cleanup_goes_on_when_the_old_workspace_fails_to_close(window, monkeypatch, caplog):
    old = window.Veltrane

    def broken(event):
        raise RuntimeError("close failed")

    monkeypatch.setattr(old, "closeEvent", broken)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        window.cleanup()
    assert "Error during Veltrane closeEvent: close failed" in [r.getMessage() for r in caplog.records]
    assert window.Veltrane is not old


def test_close_forwards_to_the_workspace_and_keeps_the_session(loaded, monkeypatch):
    seen = []
    monkeypatch.setattr(loaded.Veltrane, "closeEvent", lambda event: seen.append(event.type()))
    loaded.show()
    volume = loaded.oct_data
    assert loaded.close()
    assert len(seen) == 1
    assert loaded.oct_data is volume and loaded.Veltrane is not None


def test_close_without_workspace_runs_the_base_handler(qtbot):
    win = _window(qtbot)
    win.show()
    assert win.close()
    assert not win.isVisible()


# ---------------------------------------------------------------- progress dialogs


def test_progress_dialog_is_window_modal_without_cancel_button(window):
    dlg = window._create_progress_dialog("Flatten Data", "Flattening Data...")
    assert isinstance(dlg, QProgressDialog) and dlg.isVisible()
    assert dlg.windowTitle() == "Flatten Data" and dlg.labelText() == "Flattening Data..."
    assert dlg.windowModality() == Qt.WindowModality.WindowModal
    assert (dlg.minimum(), dlg.maximum(), dlg.value()) == (0, 100, 0)
    assert dlg.findChild(QDialogButtonBox) is None and not [
        b for b in dlg.findChildren(object) if type(b).__name__ == "QPushButton"
    ]
    window._update_progress_dialog(dlg, 50)
    assert dlg.labelText() == "Flattening Data..." and dlg.isVisible()
    window._update_progress_dialog(dlg, 99, "Almost")
    assert dlg.labelText() == "Almost" and dlg.isVisible()
    window._update_progress_dialog(dlg, 100)
    assert not dlg.isVisible()


@pytest.mark.parametrize(
    "cancelable, with_callback, extra_receivers, fires",
    [(True, True, 1, True), (True, False, 1, False), (False, True, 0, False), (False, False, 0, False)],
)
def test_progress_dialog_cancel_connection(window, cancelable, with_callback, extra_receivers, fires):
    fired = []
    plain = QProgressDialog("x", None, 0, 10, window)
    dlg = window._create_progress_dialog(
        "T",
        "x",
        max_value=10,
        cancelable=cancelable,
        cancel_callback=(lambda: fired.append(1)) if with_callback else None,
    )
    signal = SIGNAL("canceled()")
    assert dlg.receivers(signal) - plain.receivers(signal) == extra_receivers
    assert dlg.maximum() == 10
    dlg.canceled.emit()
    assert bool(fired) is fires
    dlg.close()
    plain.close()


# ---------------------------------------------------------------- resolution


def test_update_resolution_stores_the_five_values(window):
    window.updateResolution((0.01, 0.02, 0.003, 99), (6, 7, 8))
    assert (
        window.resolution_width,
        window.resolution_height,
        window.resolution_depth,
        window.scan_width_mm,
        window.scan_height_mm,
    ) == (0.01, 0.02, 0.003, 6, 7)
    with pytest.raises(IndexError):
        window.updateResolution((0.5,), (1, 1))
    assert window.resolution_width == 0.5 and window.resolution_height == 0.02


def test_resolution_dialog_needs_data(window):
    window.ui.pushButton_update_resolution.click()
    assert window.ui.statusbar.currentMessage() == "No data is loaded"


@pytest.mark.parametrize("confirm", [True, False])
def test_resolution_dialog_sets_pixel_sizes_only_when_confirmed(loaded, confirm):
    frames, _, cols = loaded.oct_data.shape

    def answer():
        dlg = QApplication.activeModalWidget()
        if dlg is None:  # the dialog is not up yet on a busy machine: look again shortly
            QTimer.singleShot(10, answer)
            return
        dlg.ui.lineEdit.setText("6")  # scan width (mm)
        dlg.ui.lineEdit_2.setText("3")  # scan height (mm)
        dlg.ui.lineEdit_6.setText("0.004")  # axial resolution (mm)
        button = QDialogButtonBox.StandardButton.Ok if confirm else QDialogButtonBox.StandardButton.Cancel
        dlg.ui.buttonBox.button(button).click()

    QTimer.singleShot(0, answer)
    loaded.ui.pushButton_update_resolution.click()
    values = (
        loaded.resolution_width,
        loaded.resolution_height,
        loaded.resolution_depth,
        loaded.scan_width_mm,
        loaded.scan_height_mm,
    )
    if confirm:
        assert values == pytest.approx((6 / cols, 3 / frames, 0.004, 6, 3))
    else:
        assert values == (1, 1, 1, 1, 1)
