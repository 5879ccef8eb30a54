"""View transforms, region of interest, tab change, frame browsing with Ctrl/Meta, the
event filter's browse end and OCTA visibility, all on the compiled main window."""

import gc
import logging

import numpy as np
import pyqtgraph as pg
import pytest
import tifffile
from PySide6.QtCore import Qt
from PySide6.QtTest import QTest
from PySide6.QtWidgets import QLineEdit, QMessageBox, QProgressDialog

from korvex.utils.utilsDataProcessing import DataProcessing
from korvex_ext_retinal_layer_segmentation import Calvorin as C

MOD = {
    Qt.Key.Key_Control: Qt.KeyboardModifier.ControlModifier,
    Qt.Key.Key_Meta: Qt.KeyboardModifier.MetaModifier,
    Qt.Key.Key_Shift: Qt.KeyboardModifier.ShiftModifier,
    Qt.Key.Key_Alt: Qt.KeyboardModifier.AltModifier,
}


@pytest.fixture
def volume(phantom_factory):
    return phantom_factory(6, 40, 32, seed=5).volume


@pytest.fixture
def loaded(window, volume, tmp_path, monkeypatch):
    path = tmp_path / "scan.tif"
    tifffile.imwrite(path, volume, photometric="minisblack")
    with monkeypatch.context() as patch:  # loading opens the resolution dialog
        patch.setattr(window, "updateResolutionDlg", lambda: None)
        window.load_droped_file(str(path), "oct")
    return window


@pytest.fixture
def tab_calls(window, monkeypatch):
    calls = []
    monkeypatch.setattr(window.Veltrane, "onTabChanged", lambda **kw: calls.append(kw))
    return calls


class Keyboard:
    """Holds and lets go of modifier keys on a widget outside the main window, so the
    application's modifier state changes without the window's event filter seeing it."""

    def __init__(self, qtbot):
        self.pad = QLineEdit()
        qtbot.addWidget(self.pad)

    def hold(self, key=Qt.Key.Key_Control):
        QTest.keyPress(self.pad, key, MOD[key])

    def let_go(self, key=Qt.Key.Key_Control):
        QTest.keyRelease(self.pad, key, Qt.KeyboardModifier.NoModifier)


@pytest.fixture
def keyboard(qtbot):
    kb = Keyboard(qtbot)
    yield kb
    for key in MOD:
        kb.let_go(key)


# ---------------------------------------------------------------- transforms


def test_transforms_do_nothing_without_volumes(window, tab_calls):
    window.gCurve_data = marker = {"curves": {}}
    window.onTransform_changed()
    assert window.gCurve_data is marker and tab_calls == []


def test_identity_transform_shows_the_raw_arrays_themselves(loaded, volume):
    assert loaded.oct_data is loaded.oct_data_raw
    np.testing.assert_array_equal(loaded.oct_data, volume)
    assert loaded.gCurve_data is loaded.curve_data_dict["None_012"]


@pytest.mark.parametrize(
    "permute, flip, expected",
    [
        ("1,0,2", "None", lambda v: v.transpose(1, 0, 2)),
        ("0,1,2", "Left-Right", lambda v: v[:, :, ::-1]),
        ("0,1,2", "Up-Down", lambda v: v[:, ::-1, :]),
        ("0,2,1", "Up-Down", lambda v: v.transpose(0, 2, 1)[:, ::-1, :]),
        ("2,1,0", "Left-Right", lambda v: v.transpose(2, 1, 0)[:, :, ::-1]),
    ],
)
def test_permute_and_flip_give_views_of_the_raw_volume(loaded, volume, permute, flip, expected):
    shape_text = loaded.status_data_shape.text()
    loaded.ui.comboBox_permute.setCurrentText(permute)
    loaded.ui.comboBox_flip.setCurrentText(flip)
    shown = loaded.oct_data
    np.testing.assert_array_equal(shown, expected(volume))
    assert shown is not loaded.oct_data_raw and np.shares_memory(shown, loaded.oct_data_raw)
    assert shown.base is not None  # a view, no voxel copied
    key = DataProcessing.generate_curve_dict_key(permute, flip)
    assert loaded.gCurve_data is loaded.curve_data_dict[key]
    frames, rows = shown.shape[:2]
    assert loaded.ui.lineEdit_totalFrame.text() == str(frames)
    assert loaded.ui.spinBox_frameIdx.maximum() == frames
    assert (loaded.ui.spinBox_roi_top.maximum(), loaded.ui.spinBox_roi_bot.maximum()) == (rows - 1, rows)
    assert loaded.status_data_shape.text() == shape_text


def test_transform_key_uses_the_flip_text_as_shown(loaded, monkeypatch):
    seen = []
    original = DataProcessing.generate_curve_dict_key
    monkeypatch.setattr(
        C.dp, "generate_curve_dict_key", staticmethod(lambda p, f: seen.append((p, f)) or original(p, f))
    )
    loaded.ui.comboBox_flip.setCurrentText("Left-Right")
    assert seen == [("0,1,2", "Left-Right")]


def test_only_octa_is_transformed_and_sets_the_limits_without_an_automatic_roi(window, volume, monkeypatch, tab_calls):
    roi = []
    monkeypatch.setattr(C.dp, "calculate_roi", staticmethod(lambda v: roi.append(v) or (0, 1)))
    window.octa_data = window.octa_data_raw = volume
    window.curve_data_dict = DataProcessing.create_zero_curve_dict(*volume.shape)
    window.ui.lineEdit_totalFrame.setText("7")
    window.ui.comboBox_permute.setCurrentText("1,0,2")
    assert window.octa_data.shape == (40, 6, 32)
    # The frame box offers the frames shown, no more.
    assert window.ui.lineEdit_totalFrame.text() == "40" and window.ui.spinBox_frameIdx.maximum() == 40
    assert (window.ui.spinBox_roi_top.maximum(), window.ui.spinBox_roi_bot.maximum()) == (5, 6)
    assert roi == []
    assert tab_calls[0] == {"autoRange": True, "roi_update": False}


class FlattenSpy:
    def __init__(self, monkeypatch, fail=False):
        self.calls = []
        self.fail = fail
        self.original = DataProcessing.flatten_oct_octa
        monkeypatch.setattr(C.dp, "flatten_oct_octa", staticmethod(self))

    def __call__(self, oct_data, octa_data, **kwargs):
        self.calls.append((oct_data, octa_data, kwargs))
        if self.fail:
            raise ValueError("reference surface is flat")
        return self.original(oct_data, octa_data, **kwargs)


def test_flattening_runs_on_demand_and_is_cached(loaded, monkeypatch):
    spy = FlattenSpy(monkeypatch)
    ui = loaded.ui
    ui.comboBox_permute.setCurrentText("0,2,1")
    assert spy.calls == []  # "None" never flattens
    ui.comboBox_flatten.setCurrentText("Fitting")
    assert len(spy.calls) == 1
    oct_in, octa_in, kwargs = spy.calls[0]
    assert oct_in is loaded.oct_data_raw and octa_in is None
    assert kwargs["permute"] == "auto" and kwargs["method"] == "Fitting"
    assert kwargs["reference_curve"] is loaded.curve_data_dict["None_012"]["curves"]["RPEBM"]
    assert loaded.current_flatten_method == "Fitting" and loaded.flatten_baseline != -1
    assert loaded.oct_data_flatten.shape == (6, 32, 40)  # flattened, then permuted for display
    assert np.shares_memory(loaded.oct_data_flatten, loaded.oct_data_flatten_raw)
    assert not [d for d in loaded.findChildren(QProgressDialog) if d.isVisible()]

    ui.comboBox_flip.setCurrentText("Up-Down")
    ui.comboBox_flatten.setCurrentText("None")
    ui.comboBox_flatten.setCurrentText("Fitting")
    assert len(spy.calls) == 1  # same method, computed baseline: cache reused
    ui.comboBox_flatten.setCurrentText("RPE-BM")
    assert len(spy.calls) == 2
    loaded.flatten_baseline = -1
    loaded.onTransform_changed()
    assert len(spy.calls) == 3


def test_failed_flattening_is_reported_and_leaves_a_consistent_view(loaded, monkeypatch, caplog, tab_calls):
    spy = FlattenSpy(monkeypatch, fail=True)
    shown = []
    monkeypatch.setattr(QMessageBox, "exec", lambda box: shown.append((box.windowTitle(), box.text())) or 0)
    raw = loaded.oct_data_raw
    with caplog.at_level(logging.ERROR):
        loaded.ui.comboBox_flatten.setCurrentText("Fitting")
    assert len(spy.calls) == 1
    assert loaded.current_flatten_method == "None" and loaded.flatten_baseline == -1
    assert loaded.ui.comboBox_flatten.currentText() == "None"
    assert shown and "reference surface is flat" in shown[0][1]
    assert any("reference surface is flat" in r.getMessage() for r in caplog.records)
    assert not [d for d in loaded.findChildren(QProgressDialog) if d.isVisible()]
    assert loaded.oct_data is raw
    assert tab_calls[-1] == {"autoRange": True, "roi_update": False}


# ---------------------------------------------------------------- ROI and tab change


def test_auto_roi_without_data_only_says_so(window, tab_calls):
    window.ui.spinBox_roi_top.setValue(3)
    window.ui.pushButton_auto_roi.click()
    assert window.ui.statusbar.currentMessage() == "No data is loaded"
    assert window.ui.spinBox_roi_top.value() == 3 and tab_calls == []


def test_auto_roi_sets_the_band_and_redraws_once(loaded, tab_calls):
    top, bottom = DataProcessing.calculate_roi(loaded.oct_data)
    loaded.ui.spinBox_roi_top.setValue(0)
    loaded.ui.spinBox_roi_bot.setValue(1)
    tab_calls.clear()
    loaded.ui.pushButton_auto_roi.click()
    assert (loaded.ui.spinBox_roi_top.value(), loaded.ui.spinBox_roi_bot.value()) == (top, bottom)
    assert tab_calls == [{"autoRange": True, "roi_update": True}]
    assert loaded.ui.statusbar.currentMessage() == "ROI updated"


def test_auto_roi_on_octa_alone_sets_the_band_without_redraw(window, volume, monkeypatch, tab_calls):
    monkeypatch.setattr(C.dp, "calculate_roi", staticmethod(lambda v: (4, 30)))
    window.ui.spinBox_roi_top.setMaximum(39)
    window.ui.spinBox_roi_bot.setMaximum(40)
    window.octa_data = volume
    window.onAutoROI()
    assert (window.ui.spinBox_roi_top.value(), window.ui.spinBox_roi_bot.value()) == (4, 30)
    assert tab_calls == [] and window.ui.statusbar.currentMessage() == "ROI updated"


def test_hand_edited_roi_redraws_the_band(loaded, tab_calls):
    loaded.ui.spinBox_roi_bot.setValue(loaded.ui.spinBox_roi_bot.value() - 1)
    assert tab_calls == [{"autoRange": True, "roi_update": True}]


def test_tab_change_selects_the_panel_and_forwards_the_flags(window, tab_calls):
    window.ui.groupBox_frame.hide()
    window.onTabChanged()
    assert tab_calls == [{"autoRange": False, "roi_update": False}]
    assert window.ui.stackedWidget.currentIndex() == 0
    assert not window.ui.groupBox_frame.isHidden()


def test_tab_change_before_the_workspace_exists_is_harmless(qtbot):
    gc.collect()
    win = C.Calvorin()
    qtbot.addWidget(win)
    win.onTabChanged(True, True)
    assert win.ui.stackedWidget.currentIndex() == -1


@pytest.mark.parametrize("start_checked", [True, False])
def test_octa_box_redraws_once_per_change(window, tab_calls, start_checked):
    window.ui.checkBox_OCTA.setChecked(start_checked)
    tab_calls.clear()
    window.ui.checkBox_OCTA.setChecked(not start_checked)
    assert tab_calls == [{"autoRange": True, "roi_update": False}]


# ---------------------------------------------------------------- frame browsing


class Browse:
    def __init__(self, win, keyboard, monkeypatch):
        self.win, self.kb = win, keyboard
        self.calls = []
        self.full_flags = []
        workspace = win.Veltrane

        def browse():
            self.calls.append("browse")

        def full(updateItems=None, browse_mode=False):
            self.calls.append("full")
            self.full_flags.append((vars(updateItems).copy(), browse_mode, workspace._last_browse_frame_idx))

        monkeypatch.setattr(workspace, "_refreshBrowseFrame", browse)
        monkeypatch.setattr(workspace, "_refreshGUI", full)
        spin = win.ui.spinBox_frameIdx
        spin.blockSignals(True)
        spin.setMaximum(100)
        spin.setValue(50)
        spin.blockSignals(False)
        win._frame_browse_timer.setInterval(3600 * 1000)  # ticks are delivered by hand below

    def state(self):
        win = self.win
        return {
            (False, False, False): "Idle",
            (True, False, True): "Cooldown",
            (True, True, True): "Pending",
            (False, False, True): "Held",
        }[(win._frame_browse_timer.isActive(), win._frame_browse_pending, win._frame_browse_ctrl_active)]

    def change(self, modifier=None):
        if modifier:
            self.kb.hold(modifier)
        spin = self.win.ui.spinBox_frameIdx
        spin.setValue(spin.value() + 1)
        if modifier:
            self.kb.let_go(modifier)

    def tick(self, modifier=None):
        if modifier:
            self.kb.hold(modifier)
        self.win._frame_browse_timer.stop()
        self.win._onFrameBrowseTick()
        if modifier:
            self.kb.let_go(modifier)

    def enter(self, state):
        if state in ("Cooldown", "Pending", "Held"):
            self.change(Qt.Key.Key_Control)
        if state == "Pending":
            self.change(Qt.Key.Key_Control)
        if state == "Held":
            self.tick(Qt.Key.Key_Control)
        assert self.state() == state
        self.calls.clear()

    def apply(self, event):
        win, kb, ctrl = self.win, self.kb, Qt.Key.Key_Control
        if event == "change+ctrl":
            self.change(ctrl)
        elif event == "change+meta":
            self.change(Qt.Key.Key_Meta)
        elif event == "change":
            self.change()
        elif event == "change+shift":
            self.change(Qt.Key.Key_Shift)
        elif event == "workspace schedules":
            win._scheduleBrowseRefresh()
        elif event == "tick+ctrl":
            self.tick(ctrl)
        elif event == "tick":
            self.tick()
        elif event in ("filter sees ctrl release", "filter sees meta release", "filter sees shift release"):
            key = {"ctrl": ctrl, "meta": Qt.Key.Key_Meta, "shift": Qt.Key.Key_Shift}[event.split()[2]]
            kb.hold(key)
            QTest.keyRelease(win.ui.spinBox_frameIdx, key, Qt.KeyboardModifier.NoModifier)
        elif event == "mouse release, ctrl held":
            kb.hold(ctrl)
            QTest.mouseRelease(win.ui.centralwidget, Qt.MouseButton.LeftButton, Qt.KeyboardModifier.ControlModifier)
            kb.let_go(ctrl)
        elif event == "mouse release":
            QTest.mouseRelease(win.ui.centralwidget, Qt.MouseButton.LeftButton, Qt.KeyboardModifier.NoModifier)
        else:
            raise AssertionError(event)


@pytest.fixture
def browse(window, keyboard, monkeypatch):
    return Browse(window, keyboard, monkeypatch)


TRANSITIONS = [
    ("Idle", "change+ctrl", ["browse"], "Cooldown"),
    ("Idle", "change+meta", ["browse"], "Cooldown"),
    ("Held", "change+ctrl", ["browse"], "Cooldown"),
    ("Idle", "workspace schedules", ["browse"], "Cooldown"),
    ("Cooldown", "change+ctrl", [], "Pending"),
    ("Pending", "change+ctrl", [], "Pending"),
    ("Cooldown", "workspace schedules", [], "Pending"),
    ("Idle", "change", ["full"], "Idle"),
    ("Idle", "change+shift", ["full"], "Idle"),
    ("Cooldown", "change", ["full"], "Idle"),
    ("Pending", "change", ["full"], "Idle"),
    ("Held", "change", ["full"], "Idle"),
    ("Cooldown", "tick+ctrl", [], "Held"),
    ("Cooldown", "tick", ["full"], "Idle"),
    ("Pending", "tick+ctrl", ["browse"], "Cooldown"),
    ("Pending", "tick", ["browse", "full"], "Idle"),
    ("Cooldown", "filter sees ctrl release", ["full"], "Idle"),
    ("Pending", "filter sees meta release", ["full"], "Idle"),
    ("Held", "filter sees ctrl release", ["full"], "Idle"),
    ("Cooldown", "filter sees shift release", [], "Cooldown"),
    ("Idle", "filter sees ctrl release", [], "Idle"),
    ("Cooldown", "mouse release, ctrl held", ["full"], "Idle"),
    ("Held", "mouse release, ctrl held", ["full"], "Idle"),
    ("Idle", "mouse release, ctrl held", [], "Idle"),
    ("Held", "mouse release", [], "Held"),
]


@pytest.mark.parametrize("start, event, calls, end", TRANSITIONS, ids=["%s | %s" % (t[0], t[1]) for t in TRANSITIONS])
def test_frame_browse_transition(browse, start, event, calls, end):
    browse.enter(start)
    browse.apply(event)
    assert browse.calls == calls
    assert browse.state() == end


def test_full_refresh_asks_for_both_bframes_and_the_enface_indicator(browse):
    browse.win.Veltrane._last_browse_frame_idx = 7
    browse.change()
    flags, browse_mode, last_idx = browse.full_flags[-1]
    assert flags == {
        "bframeA_oct": True,
        "bframeA_curve": True,
        "bframeA_indicators": False,
        "bframeB_oct": True,
        "bframeA_octa": True,
        "bframeB_curve": True,
        "bframeB_indicators": False,
        "enfaceA_img": False,
        "enfaceA_indicators": True,
        "enfaceA_interp": False,
        "enfaceB_img": False,
        "enfaceB_indicators": False,
    }
    assert browse_mode is False and last_idx == -1


def test_changes_within_one_period_are_drawn_together(window, keyboard, monkeypatch, qtbot):
    drawn = []
    spin = window.ui.spinBox_frameIdx
    monkeypatch.setattr(window.Veltrane, "_refreshBrowseFrame", lambda: drawn.append(spin.value()))
    monkeypatch.setattr(window.Veltrane, "_refreshGUI", lambda **kw: drawn.append("full"))
    spin.setMaximum(30)
    drawn.clear()
    keyboard.hold()
    for _ in range(5):
        spin.setValue(spin.value() + 1)
    assert drawn == [2]
    qtbot.waitUntil(lambda: len(drawn) == 2)
    assert drawn == [2, 6]
    qtbot.waitUntil(lambda: not window._frame_browse_timer.isActive())
    assert window._frame_browse_ctrl_active and drawn == [2, 6]  # held, nothing more drawn
    QTest.keyRelease(spin, Qt.Key.Key_Control, Qt.KeyboardModifier.NoModifier)
    assert drawn == [2, 6, "full"]


def test_browsing_without_workspace_moves_the_machine_only(qtbot, keyboard):
    gc.collect()
    win = C.Calvorin()
    qtbot.addWidget(win)
    assert win.Veltrane is None
    win.ui.spinBox_frameIdx.setMaximum(9)
    keyboard.hold()
    win.ui.spinBox_frameIdx.setValue(3)
    assert win._frame_browse_ctrl_active and win._frame_browse_timer.isActive()
    keyboard.let_go()
    win.ui.spinBox_frameIdx.setValue(4)
    assert not win._frame_browse_ctrl_active and not win._frame_browse_timer.isActive()


@pytest.mark.parametrize(
    "key, active",
    [
        (Qt.Key.Key_Control, True),
        (Qt.Key.Key_Meta, True),
        (Qt.Key.Key_Shift, False),
        (Qt.Key.Key_Alt, False),
        (None, False),
    ],
)
def test_ctrl_or_meta_alone_marks_fast_browsing(window, keyboard, key, active):
    if key is not None:
        keyboard.hold(key)
    assert window._isCtrlBrowseActive() is active


# ---------------------------------------------------------------- arrow keys on a plot


@pytest.fixture
def plot_focus(window, qtbot):
    plot = pg.GraphicsLayoutWidget()
    window.ui.horizontalLayout_15.addWidget(plot)
    window.show()
    qtbot.waitExposed(window)
    plot.setFocus()
    qtbot.waitUntil(lambda: window.focusWidget() is plot)
    spin = window.ui.spinBox_frameIdx
    spin.setMaximum(20)
    return plot


@pytest.mark.parametrize(
    "start, key, value",
    [
        (5, Qt.Key.Key_Left, 1),
        (1, Qt.Key.Key_Up, 1),
        (1, Qt.Key.Key_Down, 2),
        (17, Qt.Key.Key_Right, 20),
        (20, Qt.Key.Key_Down, 20),
        (20, Qt.Key.Key_Right, 20),
        (15, Qt.Key.Key_Up, 14),
        (15, Qt.Key.Key_Left, 5),
        (15, Qt.Key.Key_A, 15),
    ],
)
def test_arrow_key_release_on_a_plot_steps_the_frame(window, plot_focus, qtbot, start, key, value):
    spin = window.ui.spinBox_frameIdx
    spin.setValue(start)
    changes = []
    spin.valueChanged.connect(changes.append)
    QTest.keyRelease(plot_focus, key)
    assert spin.value() == value
    assert changes == ([] if value == start else [value])


def test_arrow_keys_do_nothing_when_the_focus_is_elsewhere(window, qtbot):
    window.show()
    qtbot.waitExposed(window)
    spin = window.ui.spinBox_frameIdx
    spin.setMaximum(20)
    spin.setValue(5)
    window.ui.lineEdit_totalFrame.setFocus()
    qtbot.waitUntil(lambda: window.focusWidget() is window.ui.lineEdit_totalFrame)
    QTest.keyRelease(window.ui.lineEdit_totalFrame, Qt.Key.Key_Down)
    assert spin.value() == 5
