"""Frame views of the workspace on a real main window: which views a refresh draws,
curve edits on B-frame B written into the session's curve store, slow-scan browsing,
display levels, en-face slabs and the stack save of the B-frame plots."""

import numpy as np
import pytest
from PySide6.QtCore import QPointF, Qt
from PySide6.QtTest import QTest
from PySide6.QtWidgets import QFileDialog, QLineEdit

import phantom  # noqa: E402
from calvorin_testkit import curve_of, make_window, write_tiff  # noqa: E402
from korvex.utils.fileIO import FileIO  # noqa: E402
from korvex.utils.utilsDataProcessing import DataProcessing as dp  # noqa: E402
from korvex_ext_retinal_layer_segmentation.Veltrane.Veltrane import UpdateUIItems, Veltrane  # noqa: E402

VIEWS = [
    "bframeA_oct",
    "bframeA_octa",
    "bframeA_curve",
    "bframeB_oct",
    "bframeB_curve",
    "enfaceA_img",
    "enfaceA_interp",
    "enfaceA_indicators",
    "enfaceB_img",
]


def open_session(qtbot, monkeypatch, tmp_path, shape=(12, 96, 64)):
    ph = phantom.make_phantom(*shape, seed=3)
    win = make_window(qtbot, monkeypatch)
    win.resize(1500, 900)
    win.show()
    qtbot.waitExposed(win)
    win.load_droped_file(write_tiff(tmp_path / "oct.tif", ph.volume), "oct")
    win.load_droped_file(write_tiff(tmp_path / "octa.tif", ph.octa), "octa")
    assert win._apply_curve_to_state(curve_of(ph), "phantom")
    return win, ph


@pytest.fixture
def session(qtbot, monkeypatch, tmp_path):
    return open_session(qtbot, monkeypatch, tmp_path)


@pytest.fixture
def drawn(session, monkeypatch):
    """The views that the workspace draws, in drawing order."""
    ws = session[0].Veltrane
    seen = []

    def spy(obj, name, view):
        original = getattr(obj, name)

        def record(*args, **kwargs):
            if args or name != "setImage":  # an image item re-rendering its own image is no draw
                seen.append(view)
            return original(*args, **kwargs)

        monkeypatch.setattr(obj, name, record)

    spy(ws.imgItem_bframe_oct_a, "setImage", "bframeA_oct")
    spy(ws.imgItem_bframe_octa_a, "setImage", "bframeA_octa")
    spy(ws.bframe_plot_a, "set_curve", "bframeA_curve")
    spy(ws.imgItem_bframe_oct_b, "setImage", "bframeB_oct")
    spy(ws.bframe_plot_b, "set_curve", "bframeB_curve")
    spy(ws.imgItem_enface, "setImage", "enfaceA_img")
    spy(ws.imgItem_enface_interp_line, "clear", "enfaceA_interp")
    spy(ws.enface_plot, "setIndicatorPos", "enfaceA_indicators")
    monkeypatch.setattr(ws, "_refresh_volume_surfaces", lambda curves: seen.append("enfaceB_img"), raising=False)
    return seen


def _drag(view, plot, points):
    def at(x, y):
        return view.mapFromScene(plot.vb.mapViewToScene(QPointF(x, y)))

    vp = view.viewport()
    QTest.mousePress(vp, Qt.MouseButton.LeftButton, Qt.KeyboardModifier.NoModifier, at(*points[0]))
    for p in points[1:]:
        QTest.mouseMove(vp, at(*p))
        QTest.qWait(5)
    QTest.mouseRelease(vp, Qt.MouseButton.LeftButton, Qt.KeyboardModifier.NoModifier, at(*points[-1]))
    QTest.qWait(10)


# ---------------------------------------------------------------- refresh driver


@pytest.mark.parametrize(
    "args, kwargs, on",
    [
        ((), {}, []),
        (
            (),
            {"all": True, "bframeB_oct": False},
            VIEWS + ["bframeA_indicators", "bframeB_indicators", "enfaceB_indicators"],
        ),
        ((0, 1, None, "yes"), {}, ["bframeA_curve", "bframeB_oct"]),  # by position, in the record's order
        ((), {"enfaceA_interp": None, "enfaceB_img": 2}, ["enfaceB_img"]),
    ],
)
def test_update_record_takes_flags_by_truth(qapp, args, kwargs, on):
    record = UpdateUIItems(*args, **kwargs)
    flags = [
        "bframeA_oct",
        "bframeA_curve",
        "bframeA_indicators",
        "bframeB_oct",
        "bframeA_octa",
        "bframeB_curve",
        "bframeB_indicators",
        "enfaceA_img",
        "enfaceA_indicators",
        "enfaceA_interp",
        "enfaceB_img",
        "enfaceB_indicators",
    ]
    assert {f for f in flags if getattr(record, f) is True} == set(on)
    assert all(getattr(record, f) is False for f in flags if f not in on)


@pytest.mark.parametrize(
    "flags, browse, views",
    [
        ({}, False, []),
        ({"all": True}, False, VIEWS),
        ({"bframeA_indicators": True, "bframeB_indicators": True, "enfaceB_indicators": True}, False, []),
        ({"bframeB_oct": True}, False, ["bframeB_oct"]),
        (
            {
                "bframeA_oct": True,
                "bframeA_curve": True,
                "bframeA_octa": True,
                "bframeB_oct": True,
                "bframeB_curve": True,
                "enfaceA_indicators": True,
            },
            False,
            ["bframeA_oct", "bframeA_octa", "bframeA_curve", "bframeB_oct", "bframeB_curve", "enfaceA_indicators"],
        ),
        (
            {
                "bframeA_oct": True,
                "bframeA_curve": True,
                "bframeB_oct": True,
                "bframeB_curve": True,
                "enfaceA_indicators": True,
            },
            True,
            ["bframeA_oct", "bframeA_curve", "bframeB_oct", "bframeB_curve", "enfaceA_indicators"],
        ),
        (
            {"enfaceA_img": True, "enfaceA_interp": True, "enfaceB_img": True},
            False,
            ["enfaceA_img", "enfaceA_interp", "enfaceB_img"],
        ),
    ],
)
def test_refresh_draws_exactly_the_flagged_views_in_order(session, drawn, flags, browse, views):
    session[0].Veltrane._refreshGUI(updateItems=UpdateUIItems(**flags), browse_mode=browse)
    assert drawn == views


def test_fast_bframe_b_shows_the_windowed_frame_without_view_a(session):
    win, _ = session
    ws = win.Veltrane
    win.ui.spinBox_frameIdx.setValue(12)  # the last frame
    ws._refreshGUI(updateItems=UpdateUIItems(bframeB_oct=True))
    lo, hi = Veltrane._contrast_window(win.oct_data, win.oct_data_range, 0.0, 1.0)
    np.testing.assert_allclose(ws.imgItem_bframe_oct_b.image, dp.mat2gray(win.oct_data[11], [lo, hi]) * 255)


def test_browse_redraw_skips_a_frame_it_has_just_drawn(session, drawn):
    win, _ = session
    ws = win.Veltrane
    win.ui.spinBox_frameIdx.blockSignals(True)
    win.ui.spinBox_frameIdx.setValue(5)
    win.ui.spinBox_frameIdx.blockSignals(False)
    ws._refreshBrowseFrame()
    first = list(drawn)
    ws._refreshBrowseFrame()
    assert drawn == first and "bframeA_octa" in first  # the OCTA box is checked
    ws._last_browse_frame_idx = -1  # as the main window does before a full redraw
    ws._refreshBrowseFrame()
    assert len(drawn) == 2 * len(first)


def test_the_ctrl_browse_sequence_reaches_the_indicator_without_calling_back(session, qtbot):
    win, _ = session
    ws = win.Veltrane
    win._refreshFrameViews()
    with qtbot.assertNotEmitted(ws.enface_plot.sigIndicatorChanged):
        for frame in (3, 4, 5):
            win.ui.spinBox_frameIdx.setValue(frame)
    assert ws.enface_plot.indicatorPos()[1] == pytest.approx(4.5 * ws._enface_frame_scale)  # the middle of frame 5


# ---------------------------------------------------------------- curve edits


@pytest.mark.parametrize(
    "editor, flip", [("Liner", "None"), ("Livewire", "None"), ("Anchors", "None"), ("Liner", "Left-Right")]
)
def test_a_drag_on_bframe_b_edits_the_curve_store_of_the_current_transform(session, qtbot, editor, flip):
    win, _ = session
    ws = win.Veltrane
    win.ui.comboBox_flip.setCurrentText(flip)
    win.ui.spinBox_frameIdx.setValue(4)
    ws.controlPanel.comboBox_corrector.setCurrentText(editor)
    plot, key = ws.bframe_plot_b, "RPEBM"
    assert plot.editorType() == editor
    idx = list(win.gCurve_data["curves"]).index(key)
    plot.selectCurve(idx)
    store = win.curve_data_dict
    current = store[dp.generate_curve_dict_key("0,1,2", flip)]
    assert current is win.gCurve_data
    others = {
        k: {b: np.copy(c) for b, c in v["curves"].items()}
        for k, v in store.items()
        if isinstance(v, dict) and v is not current
    }
    before = current["curves"][key].copy()
    row = before[3].astype(float) if before[3].any() else np.full(64, 40.0)  # a boundary not found yet
    plot.vb.setRange(xRange=(0, 64), yRange=(0, 96), padding=0)
    QTest.qWait(20)
    if editor == "Anchors":
        _drag(ws.imgView_bframe_b, plot, [(20, row[20]), (20, row[20] + 4), (20, row[20] + 8)])
    else:
        _drag(ws.imgView_bframe_b, plot, [(10, row[10]), (25, row[25] + 5), (40, row[40] + 8)])
    after = current["curves"][key]
    changed = np.flatnonzero(np.abs(after[3] - before[3]) > 0.5)
    assert changed.size and changed.min() >= 5 and changed.max() <= 45
    np.testing.assert_array_equal(np.delete(after, 3, axis=0), np.delete(before, 3, axis=0))
    np.testing.assert_allclose(after[3], plot.get_curves()[idx], atol=1e-3)
    np.testing.assert_allclose(ws.bframe_plot_a.get_curves()[idx], after[3], atol=1e-3)  # view A redrawn
    for k, curves in others.items():  # the other transforms' entries are untouched
        for b, c in curves.items():
            np.testing.assert_array_equal(store[k]["curves"][b], c)


def test_an_edit_in_layer_mode_selects_the_edited_boundary_as_slab(session):
    win, _ = session
    ws = win.Veltrane
    idx = list(win.gCurve_data["curves"]).index("OPLONL")
    ws.bframe_plot_b.sigCurveChanged.emit(idx, np.full(64, 50.0))
    assert ws._get_slab_key() == "OPLONL"
    np.testing.assert_array_equal(win.gCurve_data["curves"]["OPLONL"][0], 50.0)


@pytest.mark.parametrize("shape", [(16, 64, 16), (12, 64, 20)], ids=["square scan", "rectangular scan"])
def test_a_slow_mode_edit_writes_the_shown_column_with_its_offsets(qtbot, monkeypatch, tmp_path, shape):
    win, _ = open_session(qtbot, monkeypatch, tmp_path, shape)
    ws = win.Veltrane
    frames, _rows, ascans = shape
    qtbot.mouseClick(ws.ui.pushButton_bframe_type, Qt.MouseButton.LeftButton)
    assert ws.bframe_b_type == "Slow"
    ws._setSlowScanIdx(5)
    offsets = np.arange(frames * ascans, dtype=np.int32).reshape(frames, ascans) % 7
    win.gCurve_data["flatten_offset"] = offsets
    flatten = win.ui.comboBox_flatten
    flatten.blockSignals(True)  # the offsets apply, without computing a flattened volume
    flatten.setCurrentText("RPE-BM")
    flatten.blockSignals(False)
    key = "ILM"
    before = win.gCurve_data["curves"][key].copy()
    column = np.linspace(20, 30, frames)
    ws.bframe_plot_b.sigCurveChanged.emit(list(win.gCurve_data["curves"]).index(key), column)
    after = win.gCurve_data["curves"][key]
    np.testing.assert_allclose(after[:, 5], column - offsets[:, 5], atol=1e-4)
    np.testing.assert_array_equal(np.delete(after, 5, axis=1), np.delete(before, 5, axis=1))


@pytest.mark.parametrize("scan", ["Fast", "Slow"])
def test_an_edited_stretch_is_a_key_region_of_the_shown_frame_or_column(session, qtbot, monkeypatch, scan):
    win, _ = session
    ws = win.Veltrane
    regions = []
    monkeypatch.setattr(ws, "_update_interp_regions", regions.append, raising=False)
    qtbot.mouseClick(ws.controlPanel.pushButton_Switch_Interp, Qt.MouseButton.LeftButton)
    assert ws.enableInterpolation and ws.controlPanel.pushButton_Switch_Interp.text() == "Interpolation: ON"
    win.ui.spinBox_frameIdx.setValue(3)
    if scan == "Slow":
        qtbot.mouseClick(ws.ui.pushButton_bframe_type, Qt.MouseButton.LeftButton)
        ws._setSlowScanIdx(7)
    ws.bframe_plot_b.sigControlPointChanged.emit(0, [4, 9])
    mask = ws.interp_key_curve_ranges["ILM"]
    if scan == "Fast":
        assert regions == [["ILM", 2, 4, 9]] and not mask.any()
    else:
        assert regions == [["ILM", 9, 7, 7]]
        assert np.array_equal(np.flatnonzero(mask[:, 7]), np.arange(4, 9)) and mask.sum() == 5


@pytest.mark.parametrize("scan", ["Fast", "Slow"])
@pytest.mark.parametrize(
    "bounds", [[float("nan"), 9.0], [4.0, float("inf")], [-float("inf"), float("nan")]], ids=["nan", "inf", "both"]
)
def test_an_edited_stretch_with_an_end_that_is_not_finite_marks_nothing(session, qtbot, scan, bounds):
    win, _ = session
    ws = win.Veltrane
    qtbot.mouseClick(ws.controlPanel.pushButton_Switch_Interp, Qt.MouseButton.LeftButton)
    win.ui.spinBox_frameIdx.setValue(3)
    if scan == "Slow":
        qtbot.mouseClick(ws.ui.pushButton_bframe_type, Qt.MouseButton.LeftButton)
        ws._setSlowScanIdx(7)
    before = {k: v.copy() for k, v in win.gCurve_data["curves"].items()}
    ws.bframe_plot_b.sigControlPointChanged.emit(0, bounds)
    assert not any(m.any() for m in ws.interp_key_curve_ranges.values())
    for key, arr in win.gCurve_data["curves"].items():
        np.testing.assert_array_equal(arr, before[key])


def test_editor_corrector_change_shows_in_the_combo_without_echo(session, qtbot):
    ws = session[0].Veltrane
    actions = {a.text(): a for a in ws.bframe_plot_b.menu.actions() if a.text().startswith("Corrector:")}
    actions["Corrector: Livewire"].trigger()
    assert ws.controlPanel.comboBox_corrector.currentText() == "Livewire"
    assert ws.bframe_plot_b.editorType() == "Livewire"


# ---------------------------------------------------------------- slow-scan browsing


def test_slow_mode_shows_the_cross_section_and_hides_the_correctors(session, qtbot):
    win, _ = session
    ws = win.Veltrane
    ws.controlPanel.comboBox_corrector.setCurrentText("Liner")
    qtbot.mouseClick(ws.ui.pushButton_bframe_type, Qt.MouseButton.LeftButton)
    cp = ws.controlPanel
    assert cp.comboBox_corrector.currentText() == "None" and not cp.comboBox_corrector.isEnabled()
    assert ws.bframe_plot_b.editorType() == "None"
    assert not any(
        a.isVisible() or a.isChecked() for a in ws.bframe_plot_b.menu.actions() if a.text().startswith("Corrector:")
    )
    assert ws._bframe_b_slow_idx == 32  # the middle A-scan of the volume
    lo, hi = Veltrane._contrast_window(win.oct_data, win.oct_data_range, 0.0, 1.0)
    np.testing.assert_allclose(
        ws.imgItem_bframe_oct_b.image, dp.mat2gray(win.oct_data[:, :, 32].T, [lo, hi]) * 255, atol=1e-4
    )
    assert [len(c) for c in ws.bframe_plot_b.get_curves()] == [12] * 14
    items = ws._enface_indicator_items()
    assert len(items) == 3 and ws._enface_bframe_b_line in ws.enface_plot.items
    qtbot.mouseClick(ws.ui.pushButton_bframe_type, Qt.MouseButton.LeftButton)
    assert cp.comboBox_corrector.isEnabled() and ws._enface_bframe_b_line not in ws.enface_plot.items
    assert all(a.isVisible() for a in ws.bframe_plot_b.menu.actions() if a.text().startswith("Corrector:"))


@pytest.mark.parametrize(
    "transpose, plot_size, xs, ys",
    [
        (False, None, [32.5, 32.5], [0.0, 64.0]),  # no plot size: the en-face side; A-scan 32 mid-band
        (True, None, [0.0, 64.0], [32.5, 32.5]),  # transposed: across the plot
        (False, [40.0, 90.0], [32.5, 32.5], [0.0, 40.0]),  # the first extent gives the length
        (True, [20.0, 30.0], [0.0, 20.0], [30.0, 30.0]),  # kept within the larger extent
    ],
    ids=["side", "side-transposed", "plot-size", "clipped-transposed"],
)
def test_slow_scan_line_is_a_segment_across_the_enface_plot(session, qtbot, transpose, plot_size, xs, ys):
    ws = session[0].Veltrane
    qtbot.mouseClick(ws.ui.pushButton_bframe_type, Qt.MouseButton.LeftButton)
    assert ws._bframe_b_slow_idx == 32 and (ws._enface_display_side, ws._enface_ascan_scale) == (64, 1.0)
    ws.isTranspose = transpose
    ws.enface_plot.plotSize = plot_size
    line = ws._enface_indicator_items()[-1]
    assert line is ws._enface_bframe_b_line
    x, y = line.getData()
    assert (x.tolist(), y.tolist()) == (xs, ys)
    assert line.opts["pen"].color().getRgb()[:3] == (0, 220, 70) and line.opts["pen"].width() == 2


@pytest.mark.parametrize(
    "scan, frame_scale, ascan_scale, indx, frame, slow_idx",
    [
        ("Fast", 1.0, 1.0, [0.0, 11.7], 12, 32),  # frame 12 lies from 11 to 12; no A-scan read
        ("Slow", 2.0, 1.0, [3.0, 22.0], 12, 3),  # the edge of frames 11 and 12 picks 12; A-scan 4
        ("Slow", 2.0, 1.0, [2.9, 25.0], 12, 2),  # frame 13: the spin box stops at 12
        ("Slow", 1.0, 2.0, [21.0, 5.0], 6, 10),  # 21 lies in A-scan 11's band (20 to 22): index 10
        ("Slow", 1.0, 1.0, [0.0, 4.2], 5, 0),  # display position 0: A-scan index 0
    ],
)
def test_indicator_moves_set_the_frame_and_the_slow_scan_column(
    session, monkeypatch, scan, frame_scale, ascan_scale, indx, frame, slow_idx
):
    win, _ = session
    ws = win.Veltrane
    ws.bframe_b_type = scan
    monkeypatch.setattr(ws, "_update_enface_square_state", lambda slab: None)  # keep the scales of the case
    ws._enface_frame_scale, ws._enface_ascan_scale = frame_scale, ascan_scale
    ws.onIndicatorChanged(indx)
    assert win.ui.spinBox_frameIdx.value() == frame
    assert ws._bframe_b_slow_idx == slow_idx


@pytest.fixture
def keyboard(qtbot):
    pad = QLineEdit()
    qtbot.addWidget(pad)
    QTest.keyPress(pad, Qt.Key.Key_Control, Qt.KeyboardModifier.ControlModifier)
    yield
    QTest.keyRelease(pad, Qt.Key.Key_Control, Qt.KeyboardModifier.NoModifier)


def test_ctrl_over_the_bframes_picks_column_and_frame_in_slow_mode(session, keyboard, drawn):
    win, _ = session
    ws = win.Veltrane
    ws.bframe_b_type = "Slow"
    ws.onBframeAMousePos([10.5, 3.0])
    assert ws._bframe_b_slow_idx == 10
    ws.onBframeAMousePos([11.5, 3.0])
    assert ws._bframe_b_slow_idx == 12
    count = len(drawn)
    ws.onBframeAMousePos([12.2, 3.0])  # the same column: no redraw
    assert len(drawn) == count
    ws.onBframeBMousePos([0.4, 3.0])
    assert win.ui.spinBox_frameIdx.value() == 1
    ws.onBframeBMousePos(None)


# ---------------------------------------------------------------- display levels


def test_bframe_b_levels_window_both_bframes_and_stay_apart(session):
    win, _ = session
    ws = win.Veltrane
    ui = ws.ui
    ui.doubleSpinBox_bframeB_cmbar_high.setValue(0.8)
    ui.doubleSpinBox_bframeB_cmbar_low.setValue(0.85)
    assert ui.doubleSpinBox_bframeB_cmbar_low.value() == pytest.approx(0.79)
    lo, hi = Veltrane._contrast_window(win.oct_data, win.oct_data_range, 0.79, 0.8)
    expected = dp.mat2gray(win.oct_data[0], [lo, hi]) * 255
    np.testing.assert_allclose(ws.imgItem_bframe_oct_a.image, expected)
    np.testing.assert_allclose(ws.imgItem_bframe_oct_b.image, expected)
    assert ws._oct_display_levels() == (lo, hi)


def test_octa_and_enface_levels_set_the_overlay_and_the_enface_image(session):
    win, _ = session
    ws = win.Veltrane
    ui = ws.ui
    ui.doubleSpinBox_bframeA_cmbar_high.setValue(0.5)
    lo, hi = Veltrane._contrast_window(win.octa_data, win.octa_data_range, 0.0, 0.5)
    rgba = ws.imgItem_bframe_octa_a.image
    alpha = (dp.mat2gray(win.octa_data[0], [lo, hi]) * 255).astype(np.uint8)
    np.testing.assert_array_equal(rgba[..., 3], alpha)
    lut = ws.bframeA_cmpbar.colorMap().getLookupTable(nPts=256)[:, :3]
    np.testing.assert_array_equal(rgba[..., :3], lut[alpha])
    ui.doubleSpinBox_enfaceA_cmbar_high.setValue(0.3)
    ui.doubleSpinBox_enfaceA_cmbar_low.setValue(0.4)
    assert ui.doubleSpinBox_enfaceA_cmbar_low.value() == pytest.approx(0.29)
    assert list(ws.imgItem_enface.levels) == pytest.approx([0.29 * 255, 0.3 * 255])


@pytest.mark.parametrize(
    "data, stored, low, high, window",
    [
        (np.array([10, 200], np.uint8), [0, 1], 0.0, 1.0, (10.0, 200.0)),
        (np.array([0.2, 0.9], np.float32), [0, 1], 0.25, 0.75, (0.25, 0.75)),
        (np.array([0, 9], np.uint16), [100, 4000], 0.0, 0.5, (100.0, 2050.0)),
        (np.array([3, 8], np.uint8), [5, 5], 0.0, 1.0, (3.0, 8.0)),
        (np.array([3, 8], np.uint8), [9, 3], 0.0, 1.0, (3.0, 8.0)),
        (np.array([3, 8], np.uint8), [1, 2, 3], 0.0, 1.0, (3.0, 8.0)),
        (np.zeros(0, np.uint8), None, 0.0, 1.0, (0.0, 1.0)),
        (np.zeros(0, np.uint8), [10, 20], 0.0, 1.0, (10.0, 20.0)),
        (np.full(4, 10, np.uint8), None, 0.0, 1.0, (10.0, 255.0)),
        (np.full(4, 255, np.uint8), None, 0.0, 1.0, (255.0, 255.0)),
        (np.full(4, 2.5, np.float32), None, 0.0, 1.0, (2.5, 3.5)),
    ],
)
def test_contrast_window(qapp, data, stored, low, high, window):
    assert Veltrane._contrast_window(data, stored, low, high) == pytest.approx(window)


@pytest.mark.parametrize("dtype", ["uint8", "uint16", "float32", "int64"])
def test_display_volume_is_the_bframe_window_in_eight_bits(session, dtype):
    win, _ = session
    ws = win.Veltrane
    volume = phantom.make_phantom(4, 32, 24, seed=1, dtype="float32" if dtype == "int64" else dtype).volume
    win.oct_data = (volume * 1000).astype(np.int64) if dtype == "int64" else volume
    win.oct_data_range = [float(win.oct_data.min()), float(win.oct_data.max())]
    ws.ui.doubleSpinBox_bframeB_cmbar_high.setValue(0.7)
    lo, hi = ws._oct_display_levels()
    expected = np.clip(dp.mat2gray(win.oct_data, [lo, hi]) * 255.0, 0, 255).astype(np.uint8)
    np.testing.assert_array_equal(ws._oct_volume_as_display_uint8(), expected)


def test_a_new_volume_object_reaches_the_plots_once_and_recentres_the_slow_scan(session, monkeypatch):
    win, _ = session
    ws = win.Veltrane
    handed = []
    monkeypatch.setattr(ws.bframe_plot_b, "setVolumeData", handed.append)
    ws._bframe_b_slow_idx = 3
    ws._refreshGUI()
    assert handed == [] and ws._bframe_b_slow_idx == 3
    win.oct_data = win.oct_data.copy()
    ws._refreshGUI()
    ws._refreshGUI()
    assert len(handed) == 1 and handed[0] is win.oct_data and ws._bframe_b_slow_idx == 32
    win.oct_data = None
    ws._refreshGUI()
    ws._refreshGUI()
    assert len(handed) == 2 and handed[1].shape == (0, 0, 0)


# ---------------------------------------------------------------- en-face slabs


def test_mode_button_steps_through_the_modes_and_projects_the_slab(session, qtbot):
    win, _ = session
    ws = win.Veltrane
    button = ws.ui.pushButton_enface_mode
    combo = ws.ui.comboBox_enfaceA_Slab
    qtbot.mouseClick(button, Qt.MouseButton.LeftButton)
    assert button.text() == "OCT" and combo.currentText() == "Whole"
    assert [combo.itemText(i) for i in range(combo.count())] == [
        "Superficial",
        "Intermediate",
        "Deep",
        "Inner",
        "Outer",
        "Choroid",
        "Whole",
    ]
    assert ws._enface_proj_img.shape == (12, 64)
    assert ws.imgItem_enface.image.shape == (12, 64)  # the projection itself, laid over its square
    assert (ws._enface_frame_scale, ws._enface_ascan_scale) == (64 / 12, 1.0)
    combo.setCurrentText("Deep")
    qtbot.mouseClick(button, Qt.MouseButton.LeftButton)
    assert button.text() == "OCTA" and combo.currentText() == "Whole"
    qtbot.mouseClick(button, Qt.MouseButton.LeftButton)
    assert button.text() == "Layer" and combo.currentText() == "1.ILM"


@pytest.mark.parametrize("permute", ["0,1,2", "021", None], ids=["text", "digits", "absent"])
def test_layer_depth_map_of_the_slab_boundary_is_square(session, permute):
    win, _ = session
    ws = win.Veltrane
    if permute is None:
        del win.gCurve_data["permute"]  # a dictionary from an older file: the untransformed view
    else:
        win.gCurve_data["permute"] = permute
    ws.isTranspose = True
    ws._refreshGUI(updateItems=UpdateUIItems(enfaceA_img=True))
    ilm = win.gCurve_data["curves"]["ILM"]
    depth = (dp.mat2gray(96 - ilm) * 255).T  # transposed: A-scans down the rows
    shown = ws.imgItem_enface.image
    assert shown.shape == (64, 12) and (ws._enface_frame_scale, ws._enface_ascan_scale) == (64 / 12, 1.0)
    np.testing.assert_allclose(shown, depth, atol=1e-4)
    rect = ws.imgItem_enface.mapRectToParent(ws.imgItem_enface.boundingRect())
    assert (rect.width(), rect.height()) == pytest.approx((64, 64))  # stretched over the square


@pytest.mark.parametrize(
    "value, gap",
    [(np.inf, True), (-np.inf, True), (1e30, True), (np.nan, True), (-97.0, True), (193.0, True), (192.0, False)],
    ids=["inf", "-inf", "1e30", "nan", "past-minus-1-size", "past-2-sizes", "2-sizes"],
)
def test_layer_depth_map_leaves_out_rows_that_are_no_boundary(session, value, gap):
    win, _ = session
    ws = win.Veltrane
    ilm = win.gCurve_data["curves"]["ILM"]
    ilm[3, 5] = value  # the volume's largest size is 96 rows
    ws._refreshGUI(updateItems=UpdateUIItems(enfaceA_img=True))
    height = 96 - ilm.astype(np.float64)
    if gap:
        height[3, 5] = np.nan
    depth = dp.mat2gray(height) * 255  # a gap shows as the low end of the grey range
    np.testing.assert_allclose(ws.imgItem_enface.image, depth, atol=1e-4)


def test_slab_surfaces_are_ordered_and_inside_the_volume(session, qtbot):
    ws = session[0].Veltrane
    qtbot.mouseClick(ws.ui.pushButton_enface_mode, Qt.MouseButton.LeftButton)  # presets, "Whole"
    curves = {"ILM": np.array([[10, 20, 479, 0, 16.7]]), "CHOROID": np.array([[20, 10, 479, 0, 30]])}
    upper, lower = ws._enface_slab_boundaries(curves, 480, 0)
    assert upper.dtype == np.int32 and upper.flags.c_contiguous
    assert upper.tolist() == [[9, 10, 479, 0, 15]] and lower.tolist() == [[20, 11, 479, 1, 30]]
    zeros = {"ILM": np.zeros((2, 3)), "CHOROID": np.zeros((2, 3))}
    upper, lower = ws._enface_slab_boundaries(zeros, 480, 7)  # nothing found yet: no offsets
    assert upper.tolist() == [[0] * 3] * 2 and lower.tolist() == [[1] * 3] * 2
    assert ws._enface_slab_boundaries({"ILM": zeros["ILM"]}, 480, 0) == (None, None)


def test_hiding_the_slab_boundary_moves_the_slab_and_redraws_the_enface(session, drawn):
    ws = session[0].Veltrane
    ws.curve_ui_mapping["ILM"]["visible"].setChecked(False)
    assert ws._get_slab_key() != "ILM"
    assert "enfaceA_img" in drawn and "bframeA_curve" in drawn
    del drawn[:]
    ws.curve_ui_mapping["PVD"]["visible"].setChecked(True)
    assert "enfaceA_img" not in drawn and drawn[:2] == ["bframeA_curve", "bframeB_curve"]


# ---------------------------------------------------------------- stack save


@pytest.mark.parametrize(
    "scan, plot_name, action, shape",
    [
        ("Fast", "bframe_plot_a", "_save_stack_action", (12, 96, 64)),
        ("Slow", "bframe_plot_b", "_save_curve_stack_action", (64, 96, 12, 3)),
    ],
)
def test_stack_save_writes_what_the_view_shows(session, qtbot, monkeypatch, tmp_path, scan, plot_name, action, shape):
    win, _ = session
    ws = win.Veltrane
    if scan == "Slow":
        qtbot.mouseClick(ws.ui.pushButton_bframe_type, Qt.MouseButton.LeftButton)
    path = str(tmp_path / "stack.tif")
    monkeypatch.setattr(QFileDialog, "getSaveFileName", staticmethod(lambda *a, **k: (path, "")))
    getattr(getattr(ws, plot_name), action).trigger()
    image, _, _ = FileIO.read_stack_image_file(path)
    assert image.shape == shape
    grey = ws._oct_volume_as_display_uint8()
    if scan == "Fast":
        np.testing.assert_array_equal(image, grey)
    else:
        ilm = np.rint(win.gCurve_data["curves"]["ILM"]).astype(int)  # frames x A-scans
        a, f = 40, 5
        assert tuple(image[a, ilm[f, a], f]) != (grey[f, ilm[f, a], a],) * 3  # a curve drawn there
        assert tuple(image[a, 0, f]) == (grey[f, 0, a],) * 3


# ---------------------------------------------------------------- volumes of many frames


def long_session(qtbot, monkeypatch, shape):
    """A shown main window holding a volume of `shape` (given as a group, no file)."""
    win = make_window(qtbot, monkeypatch)
    win.resize(1500, 900)
    win.show()
    qtbot.waitExposed(win)
    volume = (np.arange(np.prod(shape)) % 251).astype(np.uint8).reshape(shape)
    win.load_droped_file("long.tif", "group", group_data={"oct": volume})
    return win


def _band(number, scale):
    """The display positions (start, end) of frame or A-scan `number` (counted from 1) at
    `scale` display units each, on a square that starts at 0."""
    return (number - 1) * scale, number * scale


def _pixel_under(item, x, y):
    """(row, column) of the image pixel that the en-face item shows at display point (x, y)."""
    p = item.mapFromParent(QPointF(x, y))
    return int(np.floor(p.y())), int(np.floor(p.x()))


@pytest.mark.parametrize(
    "shape, transpose",
    [
        ((1, 4, 64), False),  # one frame: a band as wide as the square
        ((2, 4, 64), True),
        ((3, 4, 64), False),
        ((32, 4, 64), False),  # 2 display units a frame
        ((32, 4, 64), True),
        ((97, 2, 1024), False),  # 10.56 units a frame, 1 an A-scan
        ((1000, 1, 1024), True),
        ((2000, 2, 64), False),  # 1 unit a frame
        ((200_000, 1, 1), False),
    ],
    ids=[
        "1x64",
        "2x64-transposed",
        "3x64",
        "32x64",
        "32x64-transposed",
        "97x1024",
        "1000x1024-transposed",
        "2000x64",
        "200000x1",
    ],
)
def test_enface_shows_every_frame_and_a_scan_under_the_positions_that_pick_them(qtbot, monkeypatch, shape, transpose):
    win = long_session(qtbot, monkeypatch, shape)
    ws = win.Veltrane
    assert win.oct_data.shape == shape
    assert [c for c in win.boxes.calls if c[0] in ("critical", "warning")] == []
    frames, _rows, ascans = shape
    side = max(frames, ascans)
    # every (frame, A-scan) has its own boundary row (within the volume)
    code = np.arange(frames * ascans, dtype=np.float64).reshape(frames, ascans) / ascans + 2.0
    win.gCurve_data["curves"]["ILM"][...] = code
    ws._set_slab_by_key("ILM")
    marked = np.zeros((frames, ascans), dtype=np.uint8)
    marked[::3] = 1  # key marks on every third frame
    ws.interp_key_curve_ranges = {"ILM": marked}
    ws.bframe_b_type = "Slow"
    ws.isTranspose = transpose
    ws.indicatorDirection = 0 if transpose else 1
    ws._refreshGUI(updateItems=UpdateUIItems(enfaceA_img=True, enfaceA_interp=True, enfaceA_indicators=True))
    item = ws.imgItem_enface
    fs, ascan_s = ws._enface_frame_scale, ws._enface_ascan_scale
    assert (ws._enface_display_side, fs, ascan_s) == (side, side / frames, side / ascans)

    # the depth map and the key marks themselves, one pixel per frame and A-scan, over the square
    ilm = np.asarray(win.gCurve_data["curves"]["ILM"], dtype=np.float64)
    depth = dp.mat2gray(win.gCurve_data["volume_size"][0] - ilm) * 255
    marks = ws.imgItem_enface_interp_line
    for shown, expected in ((item.image, depth), (marks.image[..., 3] > 0, marked.astype(bool))):
        np.testing.assert_allclose(shown, expected.T if transpose else expected, atol=1e-3)
    for it in (item, marks):
        rect = it.mapRectToParent(it.boundingRect())
        assert (rect.x(), rect.y(), rect.width(), rect.height()) == pytest.approx((0, 0, side, side))
    line_x, line_y = ws._enface_bframe_b_line.getData()
    assert sorted(line_y if not transpose else line_x) == pytest.approx([0, side])  # across the square

    spin = win.ui.spinBox_frameIdx
    # on the edge of two bands (exact in binary at whole scales) both the pixel and the
    # click are those of the upper band
    edges = (0.0,) if float(fs).is_integer() and float(ascan_s).is_integer() else ()
    for f in sorted({0, frames // 3, frames - 1}):
        for a in sorted({0, ascans // 2, ascans - 1}):
            (f0, f1), (a0, a1) = _band(f + 1, fs), _band(a + 1, ascan_s)
            # near both ends of the bands of (f, a): the pixel shown is that of (f, a), and
            # a click there picks them
            for t in (*edges, 0.1, 0.9):
                pf, pa = f0 + t * (f1 - f0), a0 + t * (a1 - a0)
                x, y = (pf, pa) if transpose else (pa, pf)
                assert _pixel_under(item, x, y) == ((a, f) if transpose else (f, a)), (f, a, t)
                ws.enface_plot._click(QPointF(x, y))
                assert (spin.value(), ws._bframe_b_slow_idx) == (f + 1, a), (f, a, t)
            # the indicator of the frame lies in that frame's band, the slow-scan line in
            # that A-scan's band
            ws._refreshGUI(updateItems=UpdateUIItems(enfaceA_indicators=True))
            at = ws.enface_plot.indicatorPos()[ws.indicatorDirection]
            x, y = (at, a0 + 0.5 * (a1 - a0)) if transpose else (a0 + 0.5 * (a1 - a0), at)
            assert _pixel_under(item, x, y) == ((a, f) if transpose else (f, a)), (f, a)
            line_x, line_y = ws._enface_bframe_b_line.getData()
            at = float(line_y[0] if transpose else line_x[0])
            x, y = (f0 + 0.5 * (f1 - f0), at) if transpose else (at, f0 + 0.5 * (f1 - f0))
            assert _pixel_under(item, x, y) == ((a, f) if transpose else (f, a)), (f, a)


def test_a_new_volume_gives_the_slow_scan_line_its_own_square(qtbot, monkeypatch):
    win = long_session(qtbot, monkeypatch, (2000, 64, 64))
    ws = win.Veltrane
    qtbot.mouseClick(ws.ui.pushButton_bframe_type, Qt.MouseButton.LeftButton)
    assert ws._enface_display_side == 2000
    volume = (np.arange(32 * 128 * 64) % 251).astype(np.uint8).reshape(32, 128, 64)
    win.load_droped_file("short.tif", "group", group_data={"oct": volume})
    assert win.oct_data.shape == (32, 128, 64) and ws.bframe_b_type == "Slow"
    assert ws._enface_display_side == 64 and ws.enface_plot.plotSize == [64.0, 64.0]
    x, y = ws._enface_bframe_b_line.getData()
    assert (x.tolist(), y.tolist()) == ([32.5, 32.5], [0.0, 64.0])  # middle of A-scan 32 of 64, across the square
    (x0, x1), (y0, y1) = ws.enface_plot.vb.childrenBounds()
    assert -1 <= x0 and x1 <= 66 and -1 <= y0 and y1 <= 66
