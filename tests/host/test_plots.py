"""Host plot items driven with the mouse: curve editors and the frame indicator."""

import numpy as np
import pyqtgraph as pg
import pytest
from PySide6.QtCore import QPointF, Qt
from PySide6.QtTest import QTest

from korvex.utils.curveEditorPlot import CurveEditorPlot, livewire_path
from korvex.utils.indicatorPlot import IndicatorPlot

COLS, ROWS = 100, 64
PROPS = dict(color=(255, 0, 0, 255), width=3, style=Qt.PenStyle.SolidLine, connect="finite", is_visible=True)


@pytest.fixture
def row_major():
    old = pg.getConfigOption("imageAxisOrder")
    pg.setConfigOptions(imageAxisOrder="row-major")
    yield
    pg.setConfigOptions(imageAxisOrder=old)


def _show(qtbot, plot, xr, yr):
    view = pg.GraphicsLayoutWidget()
    view.resize(640, 420)
    view.addItem(plot)
    qtbot.addWidget(view)
    view.show()
    qtbot.waitExposed(view)
    plot.vb.setRange(xRange=xr, yRange=yr, padding=0)
    QTest.qWait(20)
    return view


def _at(view, plot, x, y):
    return view.mapFromScene(plot.vb.mapViewToScene(QPointF(x, y)))


def _drag(view, plot, points):
    vp = view.viewport()
    QTest.mousePress(vp, Qt.MouseButton.LeftButton, Qt.KeyboardModifier.NoModifier, _at(view, plot, *points[0]))
    for p in points[1:]:
        QTest.mouseMove(vp, _at(view, plot, *p))
        QTest.qWait(5)
    QTest.mouseRelease(vp, Qt.MouseButton.LeftButton, Qt.KeyboardModifier.NoModifier, _at(view, plot, *points[-1]))
    QTest.qWait(10)


@pytest.fixture
def editor(qtbot, row_major):
    plot = CurveEditorPlot(enableEditorMenu=True, parentWindow=None)
    image = pg.ImageItem()
    plot.addItem(image)
    frame = np.full((ROWS, COLS), 40, np.uint8)
    frame[30:] = 200  # one strong edge between rows 29 and 30
    image.setImage(frame, levels=[0, 255])
    plot.setAspectLocked(True)
    plot.invertY(True)
    plot.hideAxis("left")
    plot.hideAxis("bottom")
    plot.set_added_items([image])
    plot.set_curve([np.full(COLS, 20.0), np.full(COLS, 45.0)], [PROPS, PROPS])
    plot.plot()
    view = _show(qtbot, plot, (0, COLS), (0, ROWS))
    return view, plot, image


@pytest.mark.parametrize(
    "editor_type, path, stretch",
    [
        ("Liner", [(10, 20), (20, 24), (40, 26), (50, 27)], (10, 50)),
        ("Livewire", [(10, 20), (30, 25), (50, 27)], (10, 50)),
        ("Anchors", [(16, 20), (16, 24), (16, 28)], None),
    ],
)
def test_edit_emits_changed_curve_then_its_column_range(qtbot, editor, editor_type, path, stretch):
    view, plot, _ = editor
    plot.setEditorType(editor_type)
    events = []
    plot.sigCurveChanged.connect(lambda i, c: events.append(("curve", i, np.asarray(c).copy())))
    plot.sigControlPointChanged.connect(lambda i, b: events.append(("range", i, list(b))))
    _drag(view, plot, path)
    assert [e[0] for e in events] == ["curve", "range"]
    (_, idx, new), (_, idx2, (lo, hi)) = events
    assert idx == idx2 == 0
    if stretch is not None:
        assert (lo, hi) == stretch
    assert lo < 16 < hi if editor_type == "Anchors" else True
    changed = np.flatnonzero(new != 20.0)
    assert changed.size and changed.min() >= lo and changed.max() <= hi
    assert np.all(new[:lo] == 20.0) and np.all(new[hi + 1 :] == 20.0)
    assert np.all(plot.get_curves()[1] == 45.0)  # the other boundary is untouched
    if editor_type == "Liner":
        assert new[50] == pytest.approx(27, abs=0.6)
    if editor_type == "Anchors":
        assert new[16] == pytest.approx(28, abs=0.6)


def test_livewire_follows_the_image_edge(qtbot, editor):
    view, plot, _ = editor
    plot.setEditorType("Livewire")
    with qtbot.waitSignal(plot.sigCurveChanged) as blocker:
        _drag(view, plot, [(10, 20), (30, 24), (60, 30)])
    new = blocker.args[1]
    assert np.all(np.abs(new[25:55] - 29.5) <= 1.0)  # snapped onto the edge, not a straight line


def test_livewire_path_stays_connected():
    cost = np.ones((20, 30))
    cost[12, :] = 0.0
    rows = livewire_path(cost, 0, 2, 29, 18)
    assert len(rows) == 30 and rows[0] == 2 and rows[-1] == 18
    assert np.all(np.abs(np.diff(rows)) <= 2)
    assert np.sum(rows == 12) > 15


def test_no_editor_means_dragging_only_pans(qtbot, editor):
    view, plot, _ = editor
    plot.setEditorType("None")
    with qtbot.assertNotEmitted(plot.sigCurveChanged), qtbot.assertNotEmitted(plot.sigControlPointChanged):
        _drag(view, plot, [(10, 20), (30, 25), (50, 27)])
    assert np.all(plot.get_curves()[0] == 20.0)


def test_drag_far_from_every_curve_edits_nothing(qtbot, editor):
    view, plot, _ = editor
    plot.setEditorType("Liner")
    with qtbot.assertNotEmitted(plot.sigCurveChanged):
        _drag(view, plot, [(10, 60), (30, 61), (50, 62)])


@pytest.mark.parametrize("editor_type", ["Liner", "Livewire"])
def test_a_boundary_never_found_is_drawn_after_choosing_it_in_the_menu(qtbot, editor, editor_type):
    view, plot, _ = editor
    plot.set_curve([np.full(COLS, 20.0), np.zeros(COLS)], [PROPS, PROPS])
    plot.plot()
    plot.setEditorType(editor_type)
    with qtbot.assertNotEmitted(plot.sigCurveChanged):  # an absent curve is not picked at row 0
        _drag(view, plot, [(10, 0.5), (30, 1), (50, 1)])
    plot.vb.setRange(xRange=(0, COLS), yRange=(0, ROWS), padding=0)  # that drag panned the view
    entries = [a for a in plot.menu.actions() if a.menu() is not None and a.text() == "Edit curve"]
    curve_actions = entries[0].menu().actions()
    assert [a.text() for a in curve_actions] == ["Curve 1", "Curve 2"]
    curve_actions[1].trigger()
    assert plot.selectedCurve() == 1
    with qtbot.waitSignal(plot.sigControlPointChanged) as blocker:
        _drag(view, plot, [(60, 50), (70, 52), (80, 55)])
    assert blocker.args[0] == 1 and blocker.args[1] == [60, 80]
    new = plot.get_curves()[1]
    assert np.all(new[60:81] > 40) and np.all(new[:60] == 0) and np.all(new[81:] == 0)
    assert np.all(plot.get_curves()[0] == 20.0)


def test_menu_switches_editor_and_reports_it(qtbot, editor):
    _, plot, _ = editor
    actions = {a.text(): a for a in plot.menu.actions() if a.text().startswith("Corrector:")}
    assert list(actions) == ["Corrector: None", "Corrector: Liner", "Corrector: Livewire", "Corrector: Anchors"]
    with qtbot.waitSignal(plot.sigCurveEditorTypeChanged) as blocker:
        actions["Corrector: Livewire"].trigger()
    assert blocker.args == ["Livewire"] and plot.editorType() == "Livewire"
    with qtbot.assertNotEmitted(plot.sigCurveEditorTypeChanged):
        plot.setEditorType("anchors")  # set from outside: no echo
    assert actions["Corrector: Anchors"].isChecked()
    plot.setEnableEditorMenu(False)
    assert not any(a.isVisible() for a in actions.values())
    assert not [a for a in plot.menu.actions() if a.text() == "Edit curve" and a.isVisible()]
    with pytest.raises(ValueError):
        plot.setEditorType("Scissors")


def test_clear_keeps_the_added_image_and_drops_the_curves(qtbot, editor):
    _, plot, image = editor
    plot.set_roi([5, 60])
    plot.plot()
    assert len(plot.items) > 2
    plot.clear()
    assert plot.items == [image]
    assert plot.get_curves() == []


def test_redraws_reuse_their_line_items_and_drop_the_surplus(qtbot, editor):
    _, plot, image = editor
    plot.set_roi([5, 60])
    plot.plot()
    lines = [it for it in plot.items if it is not image]
    for rows in (25.0, 30.0):  # a browse step: new rows, same curves
        plot.set_curve([np.full(COLS, rows), np.full(COLS, 45.0)], [PROPS, dict(PROPS, is_visible=False)])
        plot.plot()
        assert [it for it in plot.items if it is not image] == lines
    curve_items = [it for it in lines if isinstance(it, pg.PlotCurveItem)]
    assert len(curve_items) == 2 and not curve_items[1].isVisible()
    assert np.nanmax(curve_items[0].getData()[1]) == 30.0
    plot.set_curve([np.full(COLS, 30.0), np.full(COLS, 50.0)], [PROPS, PROPS])  # shown again: its own rows
    plot.plot()
    assert curve_items[1].isVisible() and np.nanmax(curve_items[1].getData()[1]) == 50.0
    plot.set_curve([np.full(COLS, 20.0)], [PROPS])
    plot.set_roi([5, 6])
    plot.plot()
    assert curve_items[1] not in plot.items and curve_items[0] in plot.items
    assert sorted(line.value() for line in plot.items if isinstance(line, pg.InfiniteLine)) == [5.0, 6.0]


def test_mouse_position_is_reported_in_image_coordinates(qtbot, editor):
    view, plot, _ = editor
    seen = []
    plot.sigMousePosChanged.connect(seen.append)
    for x, y in [(30.0, 30.0), (42.0, 17.0)]:  # two points: a move onto the last position sends nothing
        QTest.mouseMove(view.viewport(), _at(view, plot, x, y))
        QTest.qWait(10)
    qtbot.waitUntil(lambda: bool(seen) and seen[-1] is not None and abs(seen[-1][0] - 42.0) < 0.6)
    x, y = seen[-1]
    assert y == pytest.approx(17.0, abs=0.6)


def test_stack_save_with_curves_draws_them_into_the_frames(qtbot, editor, tmp_path):
    _, plot, _ = editor
    from korvex.utils.fileIO import FileIO

    vol = np.zeros((3, ROWS, COLS), np.uint8)
    curves = [np.full((3, COLS), 10.0), np.zeros((3, COLS))]  # the second was never found
    out = str(tmp_path / "stack.tif")
    plot._start_save_worker("stack_with_curve", out, volume_data=vol, levels=(0.0, 255.0), gCurves_volume=curves)
    image, _, _ = FileIO.read_stack_image_file(out)
    assert image.shape == (3, ROWS, COLS, 3)
    assert np.all(image[:, 10, :] == (255, 0, 0))
    assert image[:, :10].sum() == 0 and image[:, 11:].sum() == 0
    plot._start_save_worker("stack", out, volume_data=np.full((2, 4, 4), 1000, np.uint16), levels=(0, 2000))
    assert np.all(FileIO.read_stack_image_file(out)[0] == 127)


# ---------------------------------------------------------------- indicator plot


@pytest.fixture
def indicator(qtbot, row_major):
    plot = IndicatorPlot(parentWindow=None)
    image = pg.ImageItem(np.random.default_rng(0).random((100, 100)))
    plot.setAspectLocked(True)
    plot.invertY(True)
    plot.set_added_items([image])
    plot.setPlotSize([100, 100])
    plot.blockSignals(True)
    plot.setIndicatorPos([20, 20])
    plot.setTransposed(False)
    plot.setDirection(1)
    plot.plot()
    plot.blockSignals(False)
    view = _show(qtbot, plot, (0, 100), (0, 100))
    return view, plot, image


def test_dragging_the_indicator_reports_each_position(qtbot, indicator):
    view, plot, _ = indicator
    seen = []
    plot.sigIndicatorChanged.connect(seen.append)
    _drag(view, plot, [(50, 20), (51, 35), (52, 60)])
    assert len(seen) >= 2
    x, y = seen[-1]
    assert y == pytest.approx(60, abs=1) and x == pytest.approx(52, abs=1)
    assert plot.indicatorPos() == seen[-1]


def test_click_moves_the_indicator_and_positions_are_clipped(qtbot, indicator):
    view, plot, _ = indicator
    plot.setPlotSize([100, 50])
    with qtbot.waitSignal(plot.sigIndicatorChanged) as blocker:
        QTest.mouseClick(
            view.viewport(), Qt.MouseButton.LeftButton, Qt.KeyboardModifier.NoModifier, _at(view, plot, 70, 80)
        )
    assert blocker.args[0][0] == pytest.approx(70, abs=1)
    assert blocker.args[0][1] == 50.0


def test_setting_the_indicator_from_code_emits_nothing(qtbot, indicator):
    _, plot, _ = indicator
    with qtbot.assertNotEmitted(plot.sigIndicatorChanged):
        plot.setIndicatorPos([33, 33])
        plot.setDirection(0)
        plot.plot()
    assert plot._line.angle == 90 and plot._line.value() == 33


def test_added_items_are_exactly_the_last_list(qtbot, indicator):
    _, plot, image = indicator
    line = pg.PlotDataItem([0, 10], [0, 10])
    plot.set_added_items([image, line])
    assert line in plot.items
    plot.set_added_items([image])
    assert line not in plot.items and image in plot.items
    plot.clear()
    assert plot.items == []
    plot.set_added_items([image])
    plot.plot()
    assert image in plot.items


def test_plot_size_is_none_until_set(qapp):
    assert IndicatorPlot().plotSize is None
