"""Workspace frame: construction on real widgets (forms, side panel, colour bars, plots,
docks, 3D view), the signal wiring, themes, icons, keyboard stepping, progress dialog,
reset and close, the square stretch and the module's tables."""

import importlib
import logging
import os
import subprocess
import sys
import types

import numpy as np
import pyqtgraph as pg
import pytest
from PySide6.QtCore import QSize, Qt
from PySide6.QtGui import QCloseEvent, QColor
from PySide6.QtWidgets import QProgressDialog, QPushButton, QSpinBox, QSplitter, QWidget

from korvex.context import AppContext

PKG = "korvex_ext_retinal_layer_segmentation"
ws = importlib.import_module(PKG + ".Veltrane.Veltrane")
frame = importlib.import_module(PKG + ".Veltrane._frame")
Veltrane = ws.Veltrane
LOGGER = PKG + ".Veltrane.Veltrane"

KEYS = [
    "PVD",
    "ILM",
    "NFLGCL",
    "GCLIPL",
    "IPLINL",
    "INLOPL",
    "OPLONL",
    "ELM",
    "EZ",
    "EZIZ",
    "IZRPE",
    "RPEBM",
    "SATHAL",
    "CHOROID",
]
COLOURS = [
    (172, 81, 252),
    (0, 255, 0),
    (0, 255, 255),
    (0, 155, 0),
    (255, 145, 0),
    (255, 0, 255),
    (255, 255, 0),
    (0, 155, 155),
    (255, 85, 55),
    (13, 255, 203),
    (255, 0, 255),
    (0, 0, 255),
    (255, 50, 150),
    (250, 250, 55),
]
LIGHT_MENU = (
    "QMenu {background-color: rgb(240, 240, 240); color: rgb(37, 37, 38);} "
    "QMenu::item:selected {background-color: rgb(0, 120, 212);}"
)
DARK_MENU = (
    "QMenu {background-color: rgb(37, 37, 38); color: rgb(240, 240, 240);} "
    "QMenu::item:selected {background-color: rgb(0, 120, 212);}"
)
BARS = ("bframeA_cmpbar", "bframeB_cmpbar", "enfaceA_cmpbar")


class FakeMain:
    """The parts of the main window that the workspace reaches: frame spin box, save, context."""

    def __init__(self, app_context=None, frames=100):
        self.ui = types.SimpleNamespace(spinBox_frameIdx=QSpinBox())
        self.ui.spinBox_frameIdx.setRange(1, frames)
        self.app_context = app_context
        self.saves = 0

    def on_saveData(self):
        self.saves += 1


def build(qtbot, **kwargs):
    w = Veltrane(**kwargs)
    qtbot.addWidget(w)
    qtbot.addWidget(w.LayerSegCtrlPanelWidget)
    return w


@pytest.fixture
def workspace(qtbot):
    return build(qtbot)


# ---------------------------------------------------------------- module


def test_module_tables_and_plot_background():
    assert list(ws.ENFACE_SLAB_PRESETS) == ["Superficial", "Intermediate", "Deep", "Inner", "Outer", "Choroid", "Whole"]
    assert ws.ENFACE_SLAB_PRESETS["Deep"] == ws.ENFACE_SLAB_PRESETS["Outer"]
    for upper, lower in ws.ENFACE_SLAB_PRESETS.values():
        assert sum(w for _, w in upper) == pytest.approx(1.0) and sum(w for _, w in lower) == pytest.approx(1.0)
    assert "layer" not in ws.ENFACE_PROJ_TYPES and ws.ENFACE_PROJ_TYPES == {"oct": "Mean", "octa": "Maximum"}
    cycle = ws.ENFACE_MODE_CYCLE
    assert cycle[(cycle.index("octa") + 1) % len(cycle)] == "layer"
    assert pg.getConfigOption("background") == "#1515153c"
    assert ws.VTK_AVAILABLE is True


@pytest.mark.parametrize(
    "block",
    [
        # no VTK at all
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'vtkmodules' or name.startswith('vtkmodules.'):\n"
        "            raise ImportError('no ' + name)\n"
        "sys.meta_path.insert(0, Block())\n",
        # a late probe step fails: the camera orientation widget cannot be imported
        "import types\n"
        "sys.modules['vtkmodules.vtkInteractionWidgets'] = types.ModuleType('vtkmodules.vtkInteractionWidgets')\n",
    ],
    ids=["no VTK", "no orientation widget"],
)
def test_without_vtk_the_workspace_module_loads_with_placeholders(block):
    code = (
        "import sys, logging, importlib\n" + block + "records = []\n"
        "class H(logging.Handler):\n"
        "    def emit(self, r): records.append(r)\n"
        "logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)\n"
        f"m = importlib.import_module('{PKG}.Veltrane.Veltrane')\n"
        f"print([r.getMessage().split(':')[0] for r in records if r.name == '{LOGGER}'])\n"
        "print(m.VTK_AVAILABLE, m.VTK_FLOAT, m.numpy_support, hasattr(m, '_VolumePickInteractorStyle'),\n"
        "      m.vtkActor.__module__ == m.__name__, m.vtkActor.__bases__ == (object,), m.vtkPoints().__class__.__name__)\n"
    )
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    warnings, flags = out.stdout.strip().splitlines()[-2:]
    assert warnings == "['VTK modules not available in Veltrane', 'VTK-related functionality will be disabled.']"
    assert flags == "False None None False True True vtkPoints"


SQUARE_CASES = [
    # shape, expected row map, expected column map
    ((2, 5), [0, 0, 0, 1, 1], [0, 1, 2, 3, 4]),
    ((3, 5), [0, 0, 1, 2, 2], [0, 1, 2, 3, 4]),
    ((3, 6), [0, 0, 1, 1, 2, 2], [0, 1, 2, 3, 4, 5]),
    ((4, 2, 3), [0, 1, 2, 3], [0, 0, 1, 1]),
    ((1, 4), [0, 0, 0, 0], [0, 1, 2, 3]),
    ((5, 2), [0, 1, 2, 3, 4], [0, 0, 0, 1, 1]),
]


@pytest.mark.parametrize("dtype", [np.uint8, np.float32, np.int64, np.bool_])
@pytest.mark.parametrize("shape, rows, cols", SQUARE_CASES)
def test_square_stretch_repeats_rows_or_columns_by_half_even_index_maps(shape, rows, cols, dtype):
    img = (np.arange(np.prod(shape)) % 7).reshape(shape).astype(dtype)
    out = ws._nearest_square_upsample(img)
    assert out.dtype == img.dtype and out.shape == (len(rows), len(cols)) + shape[2:]
    np.testing.assert_array_equal(out, img[np.array(rows)][:, np.array(cols)])
    assert out is not img and img.shape == shape


@pytest.mark.parametrize("img", [np.zeros((100, 100)), np.zeros(7), np.zeros((2, 3, 4, 5))], ids=["square", "1d", "4d"])
def test_square_stretch_hands_back_squares_and_other_ranks_as_they_are(img):
    assert ws._nearest_square_upsample(img) is img


def test_square_stretch_keeps_the_channels_of_a_strided_colour_image():
    rgba = np.arange(4 * 2 * 4, dtype=np.uint8).reshape(4, 2, 4)[:, :, :3]
    out = ws._nearest_square_upsample(rgba)
    np.testing.assert_array_equal(out, rgba[:, [0, 0, 1, 1]])


# ---------------------------------------------------------------- constructor and state


class ThemeManager:
    def __init__(self, theme):
        self.theme = theme

    def get_current_theme(self):
        return self.theme


class Bus:
    def __init__(self):
        self.subscribed = []

    def subscribe(self, event, handler):
        self.subscribed.append((event, handler))


class Context:
    def __init__(self, manager=None, root="/host/root"):
        self.manager = manager
        self.asked = []
        self.event_bus = Bus()
        self.root_path = root

    def get_component(self, name):
        self.asked.append(name)
        return self.manager if name == "theme_manager" else None


@pytest.mark.parametrize(
    "context, argument, theme",
    [
        (None, "light", "light"),
        (Context(), "light", "light"),
        (Context(ThemeManager("Solarised")), "dark", "Solarised"),
    ],
)
def test_theme_comes_from_the_host_when_it_has_a_theme_manager(qtbot, context, argument, theme):
    w = build(qtbot, app_context=context, theme=argument)
    assert w.theme == theme
    if context is not None:
        assert context.asked == ["theme_manager"]
        assert context.event_bus.subscribed == [("theme_changed", w._on_theme_changed)]


@pytest.mark.parametrize("theme", [None, 1, b"dark"])
def test_theme_that_is_not_a_text_is_refused_before_any_field(monkeypatch, theme):
    monkeypatch.setattr(Veltrane, "setupUI", lambda self: pytest.fail("built"))
    probe = Veltrane.__new__(Veltrane)
    with pytest.raises(TypeError, match="theme"):
        Veltrane.__init__(probe, theme=theme)
    assert "parentWindow" not in vars(probe)


def test_state_after_construction(workspace, qtbot):
    w = workspace
    assert (w.flatten_baseline, w._last_browse_frame_idx, w.bframe_b_type, w._enface_mode, w._last_slab_key) == (
        -1,
        -1,
        "Fast",
        "layer",
        "ILM",
    )
    assert w.ort_session is None and w.parentWindow is None and w.root is None
    assert list(w._multi_curve_vtk_actors) == KEYS
    other = build(qtbot)
    w.oct_data_range.append(5)
    assert other.oct_data_range == [0, 1]
    assert w._multi_curve_vtk_actors is not other._multi_curve_vtk_actors


def test_side_panel_layer_rows_read_check_box_colour_button_line_style(workspace):
    w = workspace
    assert w.LayerSegCtrlPanelWidget.parent() is None
    for key, colour in zip(KEYS, COLOURS):
        row = w.curve_ui_mapping[key]
        button = getattr(w, "ui_pushButton_%s_color" % key.lower())
        assert row["color"] is button and button.color().getRgb()[:3] == colour
        layout = getattr(w.controlPanel, frame.LAYER_ROWS[key][0])
        assert [layout.itemAt(i).widget() for i in range(3)] == [row["visible"], button, row["line"]]
        assert [row["line"].itemText(i) for i in range(row["line"].count())] == ["--", "-"]


@pytest.mark.parametrize(
    "devices, items",
    [
        ([], ["AUTO"]),
        (
            [{"name": "A", "provider": "CPU", "device_id": 0}, {"name": "B", "provider": "CUDA", "device_id": 0}],
            ["AUTO", "A", "B"],
        ),
        (
            [{"name": "GPU", "provider": "CUDA", "device_id": 0}, {"name": "GPU", "provider": "CUDA", "device_id": 1}],
            ["AUTO", "GPU", "GPU"],
        ),
    ],
)
def test_device_selector_lists_auto_then_the_host_devices(qtbot, monkeypatch, devices, items):
    monkeypatch.setattr(ws, "get_available_devices", lambda: devices)
    changed = []
    monkeypatch.setattr(Veltrane, "onGPU_changed", lambda self: changed.append(1))
    w = build(qtbot)
    combo = w.controlPanel.comboBox_gpu
    assert [combo.itemText(i) for i in range(combo.count())] == items and combo.currentIndex() == 0
    assert w.available_devices is devices and changed == []


def test_tool_buttons_start_in_the_default_state(workspace):
    ui, cp = workspace.ui, workspace.controlPanel
    assert not cp.pushButton_Restart_Interp.isEnabled()
    assert cp.pushButton_Switch_Interp.text() == "Interpolation: OFF"
    assert cp.pushButton_Switch_Interp.iconSize() == QSize(21, 21)
    assert ui.pushButton_bframeA_curves.toolTip() == "Hide Curves"
    assert ui.pushButton_bframe_type.toolTip() == "Change to Slow Scan View"
    assert ui.pushButton_transp.toolTip() == "Transpose OFF"
    for name in ("pushButton_layoutdirection", "pushButton_reset", "pushButton_hide_left", "pushButton_hide_right"):
        assert getattr(ui, name).toolTip() == "" and not getattr(ui, name).icon().isNull()
    assert cp.checkBox_sparse.isHidden() and cp.checkBox_keep_fluid.isHidden()
    buttons = [
        b
        for b in (
            ui.pushButton_hide_right,
            ui.pushButton_bframe_type,
            ui.pushButton_transp,
            cp.pushButton_Switch_Interp,
            cp.pushButton_Restart_Interp,
        )
    ]
    assert not any(b.isCheckable() for b in buttons)


def test_colour_bars_stand_between_their_level_boxes(workspace):
    ui = workspace.ui
    rows = [
        (ui.horizontalLayout_33, ui.doubleSpinBox_bframeA_cmbar_low, ui.doubleSpinBox_bframeA_cmbar_high, 3),
        (ui.horizontalLayout_36, ui.doubleSpinBox_bframeB_cmbar_low, ui.doubleSpinBox_bframeB_cmbar_high, 2),
        (ui.horizontalLayout_31, ui.doubleSpinBox_enfaceA_cmbar_low, ui.doubleSpinBox_enfaceA_cmbar_high, 3),
    ]
    for (layout, low, high, index), name in zip(rows, BARS):
        holder = layout.itemAt(index).widget()
        assert layout.itemAt(index - 1).widget() is low and layout.itemAt(index + 1).widget() is high
        assert isinstance(holder, pg.GraphicsLayoutWidget) and holder.maximumHeight() == 22
        bar = getattr(workspace, name)
        assert bar in holder.ci.items and bar.levels() == (0, 255) and bar.colorMapMenu.styleSheet() == DARK_MENU
    names = [getattr(workspace, b).colorMap().name for b in BARS]
    assert names == ["afmhot", "CET-L1", "turbo"]


def test_plots_hold_their_image_items_in_drawing_order(workspace):
    w = workspace
    a_items = [i for i in w.bframe_plot_a.items if isinstance(i, pg.ImageItem)]
    assert a_items == [w.imgItem_bframe_oct_a, w.imgItem_bframe_octa_a]
    assert [i for i in w.enface_plot.items if isinstance(i, pg.ImageItem)] == [
        w.imgItem_enface,
        w.imgItem_enface_interp_line,
    ]
    for plot in (w.bframe_plot_a, w.bframe_plot_b, w.enface_plot):
        assert plot.getViewBox().yInverted() and plot.getViewBox().state["aspectLocked"]
        assert not plot.getAxis("left").isVisible() and not plot.getAxis("bottom").isVisible()
    assert w._enface_bframe_b_line.zValue() == 30 and w._enface_bframe_b_line.scene() is None


@pytest.mark.parametrize("bar", BARS)
def test_choosing_a_colour_map_tells_the_workspace_once_with_its_bar(qtbot, monkeypatch, bar):
    seen = []
    monkeypatch.setattr(Veltrane, "onColormap_changed", lambda self, cmpbar: seen.append(cmpbar))
    w = build(qtbot)
    getattr(w, bar).colorMapMenu.sigColorMapTriggered.emit(pg.colormap.get("viridis"))
    assert seen == [getattr(w, bar)] and getattr(w, bar).colorMap().name == "viridis"


# ---------------------------------------------------------------- wiring


def _wiring_rows():
    """(sender path, how to emit, handler, arguments the handler receives), in wiring order."""
    rows = [
        ("ui.doubleSpinBox_bframeA_cmbar_low", ("value", 0.5), "onDoubleSpinBox_bframeA_cmbar_low_changed"),
        ("ui.doubleSpinBox_bframeA_cmbar_high", ("value", 0.5), "onDoubleSpinBox_bframeA_cmbar_heigh_changed"),
        ("ui.doubleSpinBox_bframeB_cmbar_low", ("value", 0.5), "onDoubleSpinBox_bframeB_cmbar_low_changed"),
        ("ui.doubleSpinBox_bframeB_cmbar_high", ("value", 0.5), "onDoubleSpinBox_bframeB_cmbar_heigh_changed"),
        ("ui.doubleSpinBox_enfaceA_cmbar_low", ("value", 0.5), "onDoubleSpinBox_enfaceA_cmbar_low_changed"),
        ("ui.doubleSpinBox_enfaceA_cmbar_high", ("value", 0.5), "onDoubleSpinBox_enfaceA_cmbar_heigh_changed"),
        ("ui.pushButton_layoutdirection", ("click",), "onChangeBframeLayout"),
        ("ui.pushButton_bframe_type", ("click",), "onChangeBframeType"),
    ]
    rows += [("ui_pushButton_%s_color" % k.lower(), ("colour",), "on_changedLayerBoundryStyle") for k in KEYS]
    rows += [
        ("controlPanel.comboBox_%s_line" % k.lower(), ("index", 1), "on_changedLayerBoundryStyle") for k in KEYS[1:]
    ]
    rows += [("controlPanel.checkBox_%s" % k.lower(), ("toggle",), "on_changedLayerVisibility") for k in KEYS]
    rows += [
        ("controlPanel.checkBox_all", ("toggle",), "on_changedAllLayerVisibility"),
        ("ui.comboBox_enfaceA_Slab", ("text",), "onEnfaceA_Slab_changed"),
        ("ui.pushButton_enface_mode", ("click",), "onEnfaceModeButtonClicked"),
        ("ui.checkBox_all_curves_3d", ("toggle",), "_on_all_curves_3d_changed"),
        ("ui.comboBox_3d_mode", ("index", 0), "_on_3d_mode_changed"),
    ]
    return rows


WIRING = _wiring_rows()
HANDLERS = sorted({row[2] for row in WIRING})
ONE_ARGUMENT = {
    "on_changedLayerBoundryStyle",
    "on_changedLayerVisibility",
    "on_changedAllLayerVisibility",
    "_on_all_curves_3d_changed",
    "_on_3d_mode_changed",
    "onCorrector_changed",
}


def _recorder(name, calls):
    """A stand-in handler that takes exactly the arguments the real one declares."""
    if name in ONE_ARGUMENT:
        return lambda self, arg: calls.append((name, (arg,)))
    return lambda self: calls.append((name, ()))


def _sender(w, path):
    obj = w
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


def _emit(qtbot, widget, how):
    kind = how[0]
    if kind == "value":
        widget.setValue(how[1])
    elif kind == "click":
        qtbot.mouseClick(widget, Qt.MouseButton.LeftButton)
    elif kind == "colour":
        widget.setColor(QColor(1, 2, 3), finished=True)
    elif kind == "index":
        widget.setCurrentIndex(how[1])
    elif kind == "toggle":
        widget.setChecked(not widget.isChecked())
    elif kind == "text":
        widget.blockSignals(True)
        widget.clear()
        widget.blockSignals(False)
        widget.addItem("12.SATHAL")


def test_the_54_connections_reach_their_handlers_in_wiring_order(qtbot, monkeypatch):
    calls = []
    for name in HANDLERS:
        monkeypatch.setattr(Veltrane, name, _recorder(name, calls))
    w = build(qtbot)
    assert calls == [("_on_3d_mode_changed", ("Studio",))]  # the only handler that runs while building
    w.show()
    qtbot.waitExposed(w)
    assert len(WIRING) == 54
    reached = []
    for path, how, handler in WIRING:
        widget = _sender(w, path)
        del calls[:]
        _emit(qtbot, widget, how)
        assert [c[0] for c in calls] == [handler], path
        reached.append(handler)
        args = calls[0][1]
        if handler == "on_changedLayerBoundryStyle":
            assert args == ((widget,) if how[0] == "colour" else ("-",))
        elif handler in ("on_changedLayerVisibility", "on_changedAllLayerVisibility", "_on_all_curves_3d_changed"):
            assert args in ((0,), (2,))
        elif handler == "_on_3d_mode_changed":
            assert args == ("Headlight",)
        else:
            assert args == ()
    assert reached == [row[2] for row in WIRING]
    del calls[:]
    w.controlPanel.comboBox_pvd_line.setCurrentIndex(1)  # not wired: takes effect at the next redraw
    assert calls == []


@pytest.mark.parametrize(
    "path, handler, emit",
    [
        ("controlPanel.comboBox_gpu", "onGPU_changed", ("index", 1)),
        ("controlPanel.comboBox_corrector", "onCorrector_changed", ("index", 2)),
        ("ui.pushButton_reset", "onResetCamera", ("click",)),
        ("ui.pushButton_transp", "onTranspose", ("click",)),
        ("controlPanel.pushButton_Switch_Interp", "onSwitchInterpolation", ("click",)),
        ("ui.pushButton_bframeA_curves", "onToggleBframeACurves", ("click",)),
        ("controlPanel.pushButton_ai_seg", "on_AISeg", ("click",)),
    ],
)
def test_side_panel_and_tool_buttons_reach_their_handlers(qtbot, monkeypatch, path, handler, emit):
    monkeypatch.setattr(ws, "get_available_devices", lambda: [{"name": "CPU", "provider": "CPU", "device_id": 0}])
    calls = []
    monkeypatch.setattr(Veltrane, handler, _recorder(handler, calls))
    w = build(qtbot)
    w.LayerSegCtrlPanelWidget.show()
    w.show()
    _emit(qtbot, _sender(w, path), emit)
    assert calls == [(handler, ("Livewire",) if handler == "onCorrector_changed" else ())]


def test_slab_and_lighting_selectors_after_construction(workspace):
    if "_sync_enface_slab_combobox" not in vars(ws._ViewsMixin):
        pytest.skip("the slab selector is filled by the frame views")
    combo = workspace.ui.comboBox_enfaceA_Slab
    assert [combo.itemText(i) for i in range(combo.count())] == [
        "1.ILM",
        "2.NFLGCL",
        "4.IPLINL",
        "5.INLOPL",
        "6.OPLONL",
        "8.EZ",
        "9.EZIZ",
        "11.RPEBM",
        "13.CHOROID",
    ]
    assert combo.currentText() == "1.ILM"
    assert workspace._slab_display_to_key == {"%d.%s" % (i, k): k for i, k in enumerate(KEYS)}
    modes = workspace.ui.comboBox_3d_mode
    assert [modes.itemText(i) for i in range(4)] == ["Headlight", "Three Lights", "Ambient", "Studio"]
    assert modes.currentText() == "Studio"
    actors = workspace._multi_curve_vtk_actors.values()
    assert all(not actor.GetVisibility() and workspace.vtkRender.HasViewProp(actor) for actor, _ in actors)


# ---------------------------------------------------------------- docks


def test_four_docks_split_35_35_30_after_the_first_show(qtbot, workspace):
    w = workspace
    docks = (w.dock_bframe_a, w.dock_bframe_b, w.dock_enface, w.dock_3d)
    assert [d.name() for d in docks] == ["B-Frame A", "B-Frame B", "Enface", "3D Viewer"]
    assert w.view_dock_area.objectName() == "layerSegDockArea"
    assert w.ui.horizontalLayout.count() == 1 and w.ui.horizontalLayout.itemAt(0).widget() is w.view_dock_area
    assert w.ui.horizontalLayout_3.count() == 0 and w.ui.verticalLayout_3.count() == 0
    w.resize(1400, 700)
    w.show()
    qtbot.waitUntil(lambda: w._initial_dock_widths_applied, timeout=5000)
    outer = [s for s in w.view_dock_area.findChildren(QSplitter) if s.orientation() == Qt.Orientation.Horizontal]
    sizes = outer[0].sizes()
    assert len(sizes) == 3
    assert [round(s / sum(sizes), 2) for s in sizes] == [0.35, 0.35, 0.30]
    assert not w._cam_orient_needs_init


@pytest.mark.parametrize(
    "width, sizes",
    [(1000, [350, 350, 300]), (1001, [350, 350, 301]), (3, [1, 1, 1]), (2, [1, 1, 1]), (1, None), (0, None)],
)
def test_initial_dock_widths_are_applied_once_from_the_area_width(workspace, monkeypatch, width, sizes):
    w = workspace
    seen = []
    monkeypatch.setattr(QSplitter, "setSizes", lambda self, s: seen.append((self.count(), list(s))))
    monkeypatch.setattr(w.view_dock_area, "width", lambda: width)
    w._apply_initial_dock_widths()
    assert seen == ([] if sizes is None else [(3, sizes)])
    assert w._initial_dock_widths_applied is (sizes is not None)
    w._apply_initial_dock_widths()
    assert len(seen) == (0 if sizes is None else 1)


def test_hide_buttons_toggle_their_docks_and_icons(qtbot, workspace):
    w = workspace
    w.show()
    for button, dock in ((w.ui.pushButton_hide_right, w.dock_bframe_b), (w.ui.pushButton_hide_left, w.dock_bframe_a)):
        expand = w.getIcon("expand").pixmap(22, 22).toImage()
        collapse = w.getIcon("collapse").pixmap(22, 22).toImage()
        qtbot.mouseClick(button, Qt.MouseButton.LeftButton)
        assert not dock.isVisible() and button.icon().pixmap(22, 22).toImage() == collapse
        qtbot.mouseClick(button, Qt.MouseButton.LeftButton)
        assert dock.isVisible() and button.icon().pixmap(22, 22).toImage() == expand


def test_camera_orientation_switch_on_is_retried_after_a_failure(qtbot, workspace, monkeypatch, caplog):
    w = workspace
    real = w.cam_orient_manipulator
    monkeypatch.setattr(w, "cam_orient_manipulator", types.SimpleNamespace(On=lambda: 1 / 0))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        w.show()
    assert w._cam_orient_needs_init
    assert [r.getMessage().split(":")[0] for r in caplog.records if r.name == LOGGER] == [
        "Failed to initialize camera orientation manipulator"
    ]
    w.hide()
    monkeypatch.setattr(w, "cam_orient_manipulator", real)
    w.show()
    assert not w._cam_orient_needs_init and real.GetEnabled()


# ---------------------------------------------------------------- 3D click picking


@pytest.mark.parametrize(
    "press, release, reported",
    [
        ((10, 10), (13, 14), (13, 14)),  # squared distance 25: still a click
        ((10, 10), (15, 11), None),  # 26: a drag
        ((40, 40), (40, 40), (40, 40)),
        (None, (40, 40), None),  # a release without a press
    ],
)
def test_3d_style_tells_a_click_from_a_drag(workspace, monkeypatch, press, release, reported):
    w = workspace
    clicks = []
    monkeypatch.setattr(w, "_on_3d_view_clicked", lambda x, y: clicks.append((x, y)))
    style = w._vtk_interactor_style
    iren = w.glView.GetRenderWindow().GetInteractor()
    if press is not None:
        iren.SetEventPosition(*press)
        iren.InvokeEvent("LeftButtonPressEvent")
        assert style.GetState() == 1  # the trackball rotates
    iren.SetEventPosition(*release)
    iren.InvokeEvent("LeftButtonReleaseEvent")
    assert style.GetState() == 0
    assert clicks == ([] if reported is None else [reported])
    assert style._press_pos is None


def test_3d_style_without_owner_rotates_and_reports_nothing(workspace):
    style = ws._VolumePickInteractorStyle(None)
    iren = workspace.glView.GetRenderWindow().GetInteractor()
    iren.SetInteractorStyle(style)
    style.SetDefaultRenderer(workspace.vtkRender)
    iren.SetEventPosition(5, 5)
    iren.InvokeEvent("LeftButtonPressEvent")
    assert style.GetState() == 1
    iren.InvokeEvent("LeftButtonReleaseEvent")
    assert style.GetState() == 0 and style._press_pos is None


# ---------------------------------------------------------------- icons

ICON_SIDES = {
    "windowIcon": 48,
    "hlayout": 48,
    "vlayout": 48,
    "fast": 48,
    "slow": 48,
    "normalSize": 48,
    "reset": 32,
    "OFF": 32,
    "ON": 32,
    "run": 48,
    "run-disabled": 48,
    "transpose-on": 48,
    "transpose-off": 48,
    "expand": 48,
    "collapse": 48,
    "curves-on": 22,
    "curves-off": 22,
}


@pytest.mark.parametrize("name, side", list(ICON_SIDES.items()))
def test_icons_have_their_sizes_on_the_class_itself(qapp, name, side):
    icon = Veltrane.getIcon(name)
    assert icon.availableSizes()[0] == QSize(side, side)
    assert Veltrane.getIcon(name) is not icon


def _painted(icon):
    image = icon.pixmap(22, 22).toImage()
    return image, [
        image.pixelColor(x, y).getRgb()[:3]
        for x in range(22)
        for y in range(22)
        if image.pixelColor(x, y).alpha() > 200
    ]


def _has(colours, target, tolerance=12):
    return any(all(abs(c - t) <= tolerance for c, t in zip(colour, target)) for colour in colours)


def test_painted_curve_icons(qapp):
    off, off_colours = _painted(Veltrane.getIcon("curves-off"))
    on, on_colours = _painted(Veltrane.getIcon("curves-on"))
    for image in (on, off):
        assert image.size() == QSize(22, 22)
        assert all(image.pixelColor(x, y).alpha() == 0 for x, y in ((0, 0), (21, 0), (0, 21), (21, 21)))
    assert _has(on_colours, (90, 200, 255)) and not _has(on_colours, (220, 80, 80), 40)
    assert _has(off_colours, (150, 150, 150)) and _has(off_colours, (220, 80, 80))
    assert not _has(off_colours, (90, 200, 255), 40)


@pytest.mark.parametrize("name, result", [("on", None), ("nope", None), (None, TypeError), (3, TypeError)])
def test_unknown_icon_names_give_none_and_non_texts_are_refused(qapp, name, result):
    if result is TypeError:
        with pytest.raises(TypeError, match="iconName"):
            Veltrane.getIcon(name)
    else:
        assert Veltrane.getIcon(name) is None


# ---------------------------------------------------------------- themes


def _dock_sheet(w):
    return w.view_dock_area.styleSheet()


@pytest.mark.parametrize(
    "event, theme, dark",
    [
        ({"theme_id": "light"}, "light", False),
        ({}, "dark", True),
        ({"theme_id": "Dark"}, "Dark", False),
        ({"theme_id": "DARK"}, "DARK", False),
        ({"theme_id": None}, None, False),
    ],
)
def test_theme_events_restyle_menus_and_docks(workspace, event, theme, dark):
    w = workspace
    w._on_theme_changed({"theme_id": "light" if dark else "dark"})
    w._on_theme_changed(event)
    assert w.theme == theme
    assert [getattr(w, b).colorMapMenu.styleSheet() for b in BARS] == [DARK_MENU if dark else LIGHT_MENU] * 3
    sheet = _dock_sheet(w)
    expected = ("#1E1E1E", "#2D2D2D", "#BBBBBB") if dark else ("#F5F5F5", "#E0E0E0", "#212121")
    assert all(colour in sheet for colour in expected)
    assert "DockArea {\n                background: %s;" % expected[0] in sheet


def test_dock_sheet_layout_and_borderless_docks(workspace):
    w = workspace
    sheet = _dock_sheet(w)
    assert sheet.startswith("\n            DockArea {\n                background: #1E1E1E;\n")
    assert sheet.endswith("            }\n            ")
    assert "            QSplitter::handle:vertical {\n                height: 4px;\n            }\n" in sheet
    for dock in (w.dock_bframe_a, w.dock_bframe_b, w.dock_enface, w.dock_3d):
        assert dock.widgetArea.styleSheet() == frame.BORDERLESS_DOCK_STYLE
        assert dock.hStyle == dock.vStyle == dock.nStyle == frame.BORDERLESS_DOCK_STYLE
        margins = dock.widgetArea.layout().contentsMargins()
        assert (margins.left(), margins.top(), margins.right(), margins.bottom()) == (0, 0, 0, 0)
        assert dock.widgetArea.layout().spacing() == 0


@pytest.mark.parametrize("theme, menu", [("dark", DARK_MENU), ("light", LIGHT_MENU), ("", LIGHT_MENU)])
def test_construction_styles_the_menus_by_theme(qtbot, theme, menu):
    w = build(qtbot, theme=theme)
    assert [getattr(w, b).colorMapMenu.styleSheet() for b in BARS] == [menu] * 3


@pytest.mark.parametrize("value", [None, "light", ["theme_id"]])
def test_theme_event_that_is_not_a_dictionary_changes_nothing(workspace, value):
    before = _dock_sheet(workspace)
    with pytest.raises(TypeError, match="event_data"):
        workspace._on_theme_changed(value)
    assert workspace.theme == "dark" and _dock_sheet(workspace) == before


def test_host_theme_switch_reaches_the_workspace_until_it_closes(qtbot):
    context = AppContext(theme="dark")
    w = build(qtbot, app_context=context)
    context.get_component("theme_manager").set_theme("light")
    assert w.theme == "light" and "#F5F5F5" in _dock_sheet(w)
    w.closeEvent(None)
    context.get_component("theme_manager").set_theme("dark")
    assert w.theme == "light"
    assert w._on_theme_changed not in context.event_bus.handlers("theme_changed")


# ---------------------------------------------------------------- keys


@pytest.mark.parametrize(
    "value, key, step, expected",
    [
        (100, Qt.Key.Key_Down, 10, 100),
        (1, Qt.Key.Key_Up, 10, 1),
        (50, Qt.Key.Key_Down, 10, 51),
        (50, Qt.Key.Key_Up, 10, 49),
        (95, Qt.Key.Key_Right, 10, 100),
        (5, Qt.Key.Key_Left, 10, 1),
        (50, Qt.Key.Key_Right, 3, 53),
        (50, Qt.Key.Key_PageDown, 10, 50),
        (50, Qt.Key.Key_Home, 10, 50),
    ],
)
def test_arrow_keys_step_the_main_window_frame(qtbot, value, key, step, expected):
    main = FakeMain()
    w = build(qtbot, parentWindow=main)
    w.controlPanel.spinBox_Interp_step.setValue(step)
    main.ui.spinBox_frameIdx.setValue(value)
    qtbot.keyRelease(w, key, Qt.KeyboardModifier.ShiftModifier)
    assert main.ui.spinBox_frameIdx.value() == expected


# ---------------------------------------------------------------- progress dialog


def test_progress_dialog_opens_at_zero_without_a_cancel_button(workspace):
    dialog = workspace._create_progress_dialog("Run", "Loading model")
    assert isinstance(dialog, QProgressDialog) and dialog.parent() is workspace
    assert dialog.windowTitle() == "Run" and dialog.labelText() == "Loading model" and dialog.value() == 0
    assert dialog.isVisible() and dialog.windowModality() == Qt.WindowModality.WindowModal
    assert not [b for b in dialog.findChildren(QPushButton) if b.isVisible()]
    workspace._update_progress_dialog(dialog, 99)
    assert dialog.value() == 99 and dialog.labelText() == "Loading model" and dialog.isVisible()
    workspace._update_progress_dialog(dialog, 99.9, "")
    assert dialog.labelText() == "" and dialog.isVisible()
    workspace._update_progress_dialog(dialog, 100.5, "Done")
    assert not dialog.isVisible()


@pytest.mark.parametrize(
    "cancelable, callback, connected",
    [(True, "call", True), (True, None, False), (False, "call", False), (True, "not callable", False)],
)
def test_progress_dialog_connects_cancel_only_to_a_callable_when_cancelable(workspace, cancelable, callback, connected):
    called = []
    cb = (lambda: called.append(1)) if callback == "call" else callback
    dialog = workspace._create_progress_dialog("t", "x", cancelable, cb)
    dialog.canceled.emit()
    assert called == ([1] if connected else [])


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda w, d: w._create_progress_dialog(None, "x"), "title"),
        (lambda w, d: w._create_progress_dialog("t", 5), "text"),
        (lambda w, d: w._update_progress_dialog(d, "50"), "value"),
        (lambda w, d: w._update_progress_dialog(d, None), "value"),
        (lambda w, d: w._update_progress_dialog(d, 50, 7), "text"),
    ],
)
def test_progress_dialog_refuses_wrong_kinds(workspace, call, name):
    dialog = workspace._create_progress_dialog("t", "x")
    with pytest.raises(TypeError, match=name):
        call(workspace, dialog)
    assert dialog.value() == 0
    dialog.close()


# ---------------------------------------------------------------- reset and close


def test_reset_after_construction_logs_only_its_end(workspace, caplog):
    w = workspace
    w.ort_session = session = object()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        w.reset_state()
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [
        ("DEBUG", "Veltrane state reset complete.")
    ]
    assert (w.flatten_baseline, w._last_browse_frame_idx, w.oct_data_range) == (-1, -1, [0, 1])
    assert w.ort_session is session


def test_reset_stops_clearing_at_a_failing_item_and_still_resets_3d(workspace, monkeypatch, caplog):
    w = workspace
    cleared, cameras = [], []
    monkeypatch.setattr(w.imgItem_bframe_oct_a, "clear", lambda: cleared.append("oct_a"))
    monkeypatch.setattr(w.imgItem_bframe_octa_a, "clear", lambda: 1 / 0)
    monkeypatch.setattr(w.imgItem_bframe_oct_b, "clear", lambda: cleared.append("oct_b"))
    monkeypatch.setattr(w, "_apply_default_3d_camera", lambda: cameras.append(1))
    actor, _ = w._multi_curve_vtk_actors["ILM"]
    actor.SetVisibility(True)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        w.reset_state()
    assert cleared == ["oct_a"] and cameras == [1] and not actor.GetVisibility()
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Error clearing image plots in reset_state: division by zero"
    ]


def test_reset_without_vtk_skips_the_3d_step(workspace, monkeypatch):
    cameras = []
    monkeypatch.setattr(workspace, "_apply_default_3d_camera", lambda: cameras.append(1))
    monkeypatch.setattr(ws, "VTK_AVAILABLE", False)
    workspace.reset_state()
    assert cameras == []


def test_reset_shows_interpolation_and_transpose_off_again(workspace):
    w = workspace
    cp, ui = w.controlPanel, w.ui
    assert cp.spinBox_Interp_step.isEnabled()  # as built: the step can be set while interpolation is off
    w.enableInterpolation = w.isTranspose = True
    cp.pushButton_Switch_Interp.setText("Interpolation: ON")
    cp.pushButton_Switch_Interp.setIcon(w.getIcon("ON"))
    cp.pushButton_Restart_Interp.setEnabled(True)
    cp.pushButton_Restart_Interp.setIcon(w.getIcon("run"))
    cp.spinBox_Interp_step.setEnabled(False)
    ui.pushButton_transp.setIcon(w.getIcon("transpose-on"))
    ui.pushButton_transp.setToolTip("Transpose ON")
    w.reset_state()
    assert not w.enableInterpolation and not w.isTranspose
    assert cp.pushButton_Switch_Interp.text() == "Interpolation: OFF"
    assert not cp.pushButton_Restart_Interp.isEnabled()
    assert cp.spinBox_Interp_step.isEnabled()
    assert ui.pushButton_transp.toolTip() == "Transpose OFF"
    for button, name in (
        (cp.pushButton_Switch_Interp, "OFF"),
        (cp.pushButton_Restart_Interp, "run-disabled"),
        (ui.pushButton_transp, "transpose-off"),
    ):
        assert button.icon().pixmap(20, 20).toImage() == w.getIcon(name).pixmap(20, 20).toImage(), name


def _closed_base(w, monkeypatch):
    calls = []
    monkeypatch.setattr(QWidget, "closeEvent", lambda self, event: calls.append(event))
    return calls


def test_close_with_an_event_calls_the_base_handler_last_even_after_a_vtk_failure(workspace, monkeypatch, caplog):
    w = workspace
    base = _closed_base(w, monkeypatch)
    cleared = []
    monkeypatch.setattr(w.bframe_plot_a, "clear", lambda: 1 / 0)
    monkeypatch.setattr(w.bframe_plot_b, "clear", lambda: cleared.append("b"))
    monkeypatch.setattr(w.glView, "Finalize", lambda: 1 / 0)
    event = QCloseEvent()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        w.closeEvent(event)
    assert base == [event] and cleared == ["b"]
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "VTK finalization error in Veltrane: division by zero"
    ]


def test_close_without_event_or_3d_view(workspace, monkeypatch):
    w = workspace
    base = _closed_base(w, monkeypatch)
    w.closeEvent(None)
    assert base == []
    monkeypatch.setattr(w, "glView", None)
    event = QCloseEvent()
    w.closeEvent(event)  # a second close repeats every step without an error
    assert base == [event]


# ---------------------------------------------------------------- construction without a host


def test_save_button_goes_straight_to_the_main_window_and_root_is_the_host_root(qtbot):
    main = FakeMain(app_context=types.SimpleNamespace(root_path="/opt/host"))
    w = build(qtbot, parentWindow=main)
    w.LayerSegCtrlPanelWidget.show()
    qtbot.mouseClick(w.controlPanel.pushButton_save_to_file, Qt.MouseButton.LeftButton)
    assert main.saves == 1 and w.root == "/opt/host"


@pytest.mark.parametrize("with_main", [False, True], ids=["no main window", "no host context"])
def test_construction_without_main_window_or_context_leaves_save_unwired_and_root_none(qtbot, with_main):
    parent = FakeMain(app_context=None) if with_main else None
    w = build(qtbot, parentWindow=parent)
    w.LayerSegCtrlPanelWidget.show()
    qtbot.mouseClick(w.controlPanel.pushButton_save_to_file, Qt.MouseButton.LeftButton)
    assert w.root is None
    if parent is not None:
        assert parent.saves == 1


def test_a_context_without_event_bus_fails_the_construction(qtbot):
    context = types.SimpleNamespace(get_component=lambda name: None)
    probe = Veltrane.__new__(Veltrane)
    with pytest.raises(AttributeError, match="event_bus"):
        Veltrane.__init__(probe, app_context=context)
    probe.closeEvent(None)  # what was built before the failure goes with the test
    probe.LayerSegCtrlPanelWidget.deleteLater()
    probe.deleteLater()


def test_theme_change_lets_the_new_palette_reach_styled_main_window_rows(qtbot, qapp):
    from PySide6.QtGui import QPalette
    from PySide6.QtWidgets import QLabel, QVBoxLayout

    main = QWidget()
    qtbot.addWidget(main)
    main.app_context = None
    row = QWidget(main)
    row.setStyleSheet("QWidget#nothing { border: none; }")  # a style sheet freezes the palette it met
    label = QLabel("Frame:", row)
    QVBoxLayout(main).addWidget(row)
    w = build(qtbot, parentWindow=main)
    original = qapp.palette()

    def palette(window):
        pal = QPalette(original)
        pal.setColor(QPalette.ColorRole.Window, QColor(window))
        pal.setColor(QPalette.ColorRole.WindowText, QColor("#e0e0e0" if window == "#2b2b2b" else "#212121"))
        return pal

    try:
        qapp.setPalette(palette("#2b2b2b"))
        main.show()
        qtbot.waitExposed(main)
        qapp.setPalette(palette("#f5f5f5"))
        w._on_theme_changed({"theme_id": "light"})
        assert label.palette().color(QPalette.ColorRole.WindowText).name() == "#212121"
        assert row.palette().color(QPalette.ColorRole.Window).name() == "#f5f5f5"
    finally:
        qapp.setPalette(original)
