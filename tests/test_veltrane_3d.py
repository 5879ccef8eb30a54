"""The workspace's 3D view: lighting modes, default camera, boundary surfaces (slab
and "All Curves") and picking frames by clicking a surface."""

import importlib
import logging

import numpy as np
import pytest
from PySide6.QtCore import QPoint, Qt
from PySide6.QtTest import QTest

import phantom

from calvorin_testkit import make_window, write_tiff  # noqa: E402

PKG = "korvex_ext_retinal_layer_segmentation"
# The package re-exports the class under the module's name: take the module itself.
ws = importlib.import_module("korvex_ext_retinal_layer_segmentation.Veltrane.Veltrane")
if not ws.VTK_AVAILABLE:
    pytest.skip("VTK is not available", allow_module_level=True)
from vtkmodules.util.numpy_support import vtk_to_numpy  # noqa: E402
from vtkmodules.vtkCommonCore import vtkIdTypeArray  # noqa: E402
from vtkmodules.vtkFiltersSources import vtkCubeSource  # noqa: E402
from vtkmodules.vtkRenderingCore import vtkActor, vtkCellPicker, vtkPolyDataMapper  # noqa: E402


def load(qtbot, monkeypatch, tmp_path, shape=(8, 64, 32), seed=3):
    """A shown main window with a phantom volume whose boundaries are the current curves."""
    win = make_window(qtbot, monkeypatch)
    ph = phantom.make_phantom(*shape, seed=seed)
    win.load_droped_file(write_tiff(tmp_path / "scan.tif", ph.volume), "oct")
    for key, rows in ph.boundaries.items():
        win.gCurve_data["curves"][key][...] = rows
    win.resize(1400, 900)
    win.show()
    qtbot.waitExposed(win)
    win.ph = win.Veltrane.ph = ph
    return win


@pytest.fixture
def win(qtbot, monkeypatch, tmp_path):
    return load(qtbot, monkeypatch, tmp_path)


def rebuild(ve):
    ve._refreshGUI(updateItems=ws.UpdateUIItems(enfaceB_img=True))


def points_of(polydata):
    return vtk_to_numpy(polydata.GetPoints().GetData()).astype(np.float64)


def height_image(win, key, transpose=False):
    """The expected surface heights of a boundary: its rows subtracted from the displayed
    volume's first size, stretched to a square."""
    h = win.oct_data.shape[0] - np.asarray(win.gCurve_data["curves"][key], np.float64)
    return ws._nearest_square_upsample(h.T if transpose else h).astype(np.float32)


# --------------------------------------------------------------------------- lighting


def lights_of(renderer):
    lights = renderer.GetLights()
    lights.InitTraversal()
    return [lights.GetNextItem() for _ in range(lights.GetNumberOfItems())]


@pytest.mark.parametrize(
    "mode, intensities, ambient",
    [
        ("Headlight", [1.0], (0.15, 0.15, 0.15)),
        ("Three Lights", [0.8, 0.4, 0.5], (0.15, 0.15, 0.15)),
        ("Ambient", [0.1], (1.0, 1.0, 1.0)),
        ("Studio", [0.7, 0.35, 0.45, 0.25], (0.12, 0.12, 0.12)),
    ],
)
def test_lighting_mode_installs_its_own_lights_only(win, mode, intensities, ambient):
    ve = win.Veltrane
    assert ve.ui.comboBox_3d_mode.currentText() == "Studio"
    for step in ("Headlight", "Studio", mode):
        ve.ui.comboBox_3d_mode.setCurrentText(step)
    lights = lights_of(ve.vtkRender)
    assert [round(light.GetIntensity(), 6) for light in lights] == intensities
    assert ve.vtkRender.GetAmbient() == pytest.approx(ambient)
    if mode == "Studio":
        assert lights[0].GetPosition() == (400, 400, 500)
        assert lights[0].GetDiffuseColor() == pytest.approx((1.0, 0.95, 0.9))


def test_unknown_mode_leaves_no_light_and_the_ambient(win):
    ve = win.Veltrane
    ve._on_3d_mode_changed("Candle")
    # Only the headlight the renderer makes for itself when it finds no light.
    assert all(light.LightTypeIsHeadlight() for light in lights_of(ve.vtkRender))
    assert ve.vtkRender.GetAmbient() == pytest.approx((0.12, 0.12, 0.12))
    with pytest.raises(TypeError, match="mode"):
        ve._on_3d_mode_changed(2)


# --------------------------------------------------------------------------- camera


def test_default_camera_looks_down_at_the_centre_of_the_visible_props(win):
    ve = win.Veltrane
    ve.ui.checkBox_all_curves_3d.setChecked(True)
    for actor, _ in ve._multi_curve_vtk_actors.values():
        actor.SetVisibility(False)
    ve.curve_vtk_actor.SetVisibility(False)
    cube = vtkCubeSource()
    cube.SetBounds(0, 100, 0, 200, 0, 50)
    mapper = vtkPolyDataMapper()
    mapper.SetInputConnection(cube.GetOutputPort())
    actor = vtkActor()
    actor.SetMapper(mapper)
    ve.vtkRender.AddActor(actor)
    ve.onResetCamera()
    camera = ve.vtkRender.GetActiveCamera()
    assert camera.GetFocalPoint() == pytest.approx((50, 100, 25))
    assert camera.GetDirectionOfProjection() == pytest.approx((0, 0, -1))
    assert camera.GetViewUp() == pytest.approx((-1, 0, 0))
    ve.vtkRender.RemoveActor(actor)


def test_camera_failure_is_logged_once_as_a_warning(win, monkeypatch, caplog):
    ve = win.Veltrane

    def broken():
        raise RuntimeError("no bounds today")

    monkeypatch.setattr(ve, "vtkRender", type("R", (), {"ComputeVisiblePropBounds": staticmethod(broken)})())
    with caplog.at_level(logging.WARNING, logger=ws.__name__):
        ve._apply_default_3d_camera()
    assert caplog.messages == ["Error applying default 3D camera: no bounds today"]
    assert win.boxes.calls == []


def test_camera_log_lists_position_focal_point_and_view_up(win, caplog):
    camera = type(
        "C",
        (),
        {"GetPosition": lambda s: (1, 2, 3), "GetFocalPoint": lambda s: (0, 0, 0), "GetViewUp": lambda s: (0, 1, 0)},
    )()
    with caplog.at_level(logging.DEBUG, logger=ws.__name__):
        win.Veltrane.update_camera_parameters(camera, "ModifiedEvent")
    assert caplog.messages == ["Position: 1.00, 2.00, 3.00\nFocal Point: 0.00, 0.00, 0.00\nView Up: 0.00, 1.00, 0.00"]


def test_render_request_repaints_the_widget_even_without_a_render_window(win, monkeypatch):
    ve = win.Veltrane
    updates = []
    monkeypatch.setattr(ve.glView, "GetRenderWindow", lambda: None)
    monkeypatch.setattr(ve.glView, "update", lambda: updates.append(1))
    ve._render_3d_view()
    assert updates == [1]


# --------------------------------------------------------------------------- surfaces


def cell_ids(polydata):
    ids = vtkIdTypeArray()
    polydata.GetPolys().ExportLegacyFormat(ids)
    return vtk_to_numpy(ids).tolist()


@pytest.mark.parametrize(
    "img, points, ids, scalars",
    [
        (
            [[1, 2], [3, 5]],
            [[0, 0, 1], [0, 1, 2], [1, 0, 3], [1, 1, 5]],
            [4, 0, 2, 3, 1],
            np.float32([0, 1, 2, 4]) / np.float32(4 + 1e-6),
        ),
        ([[7, 7, 7]], [[0, 0, 7], [0, 1, 7], [0, 2, 7]], [], [0, 0, 0]),
        ([[0.0], [10.0]], [[0, 0, 0], [1, 0, 10]], [], [0, np.float32(10) / np.float32(10 + 1e-6)]),
    ],
    ids=["2x2", "1xW", "Hx1"],
)
def test_surface_from_image(win, img, points, ids, scalars):
    pd = win.Veltrane._create_surface_from_image(np.asarray(img))
    np.testing.assert_array_equal(points_of(pd), points)
    assert cell_ids(pd) == ids
    intensity = pd.GetPointData().GetScalars()
    assert intensity.GetName() == "Intensity"
    np.testing.assert_array_equal(vtk_to_numpy(intensity), np.asarray(scalars, np.float32))
    assert float(vtk_to_numpy(intensity).max()) < 1.0


def test_without_curves_the_scene_is_emptied_and_the_camera_stays(win):
    ve = win.Veltrane
    rebuild(ve)
    camera = ve.vtkRender.GetActiveCamera()
    before = camera.GetPosition()
    win.gCurve_data = None
    rebuild(ve)
    assert ve.curve_vtk_mapper.GetInput() is None
    for actor, mapper in ve._multi_curve_vtk_actors.values():
        assert not actor.GetVisibility() and mapper.GetInput().GetNumberOfPoints() == 0
    assert camera.GetPosition() == before


@pytest.mark.parametrize("transpose", [False, True], ids=["plain", "transposed"])
def test_slab_surface_is_the_boundary_height_coloured_like_the_enface_image(win, transpose):
    ve = win.Veltrane
    ve.isTranspose = transpose
    ve.ui.doubleSpinBox_enfaceA_cmbar_low.setValue(0.2)
    ve.ui.doubleSpinBox_enfaceA_cmbar_high.setValue(0.8)
    rebuild(ve)
    assert ve.curve_vtk_actor.GetVisibility()
    assert not any(a.GetVisibility() for a, _ in ve._multi_curve_vtk_actors.values())
    pd = ve.curve_vtk_mapper.GetInput()
    expected = height_image(win, ve._get_slab_key(), transpose)
    side = expected.shape[0]
    assert pd.GetNumberOfPoints() == side * side and pd.GetNumberOfCells() == (side - 1) ** 2
    np.testing.assert_array_equal(points_of(pd)[:, 2], expected.ravel())
    r, c = divmod(np.arange(side * side), side)
    np.testing.assert_array_equal(points_of(pd)[:, :2], np.stack([r, c], axis=1))
    assert ve.curve_vtk_mapper.GetScalarRange() == pytest.approx((0.2, 0.8))
    assert ve.curve_vtk_mapper.GetScalarVisibility()
    table = vtk_to_numpy(ve.curve_vtk_mapper.GetLookupTable().GetTable())
    assert table.shape == (256, 4) and (table[:, 3] == 255).all()
    expected_rgb = np.asarray(ve.enfaceA_cmpbar.colorMap().getLookupTable(nPts=256))[:, :3]
    np.testing.assert_array_equal(table[:, :3], expected_rgb)


def test_all_curves_shows_each_visible_boundary_in_its_colour(qtbot, win):
    ve = win.Veltrane
    ve.controlPanel.checkBox_ilm.setChecked(False)
    box = ve.ui.checkBox_all_curves_3d
    qtbot.mouseClick(box, Qt.MouseButton.LeftButton, pos=QPoint(8, box.height() // 2))
    assert box.isChecked() and not ve.curve_vtk_actor.GetVisibility()
    shown = [k for k in ve._multi_curve_vtk_actors if ve.curve_ui_mapping[k]["visible"].isChecked()]
    assert "ILM" not in shown and len(shown) > 1
    for key, (actor, mapper) in ve._multi_curve_vtk_actors.items():
        if key not in shown:
            assert not actor.GetVisibility() and mapper.GetInput().GetNumberOfPoints() == 0
            continue
        assert actor.GetVisibility() and not mapper.GetScalarVisibility(), key
        r, g, b, _ = ve.curve_ui_mapping[key]["color"].color().getRgbF()
        assert actor.GetProperty().GetColor() == pytest.approx((r, g, b))
        np.testing.assert_array_equal(points_of(mapper.GetInput())[:, 2], height_image(win, key).ravel())
    qtbot.mouseClick(box, Qt.MouseButton.LeftButton, pos=QPoint(8, box.height() // 2))
    assert not box.isChecked() and ve.curve_vtk_actor.GetVisibility()
    assert not any(a.GetVisibility() for a, _ in ve._multi_curve_vtk_actors.values())


def test_flattening_offsets_boundaries_with_rows_above_one_only(win):
    ve = win.Veltrane
    cd = win.gCurve_data
    offset = (np.arange(cd["curves"]["ILM"].size, dtype=np.int32) % 5).reshape(cd["curves"]["ILM"].shape)
    cd["flatten_offset"] = offset
    cd["curves"]["EZ"][...] = 1.0
    win.ui.comboBox_flatten.blockSignals(True)
    win.ui.comboBox_flatten.setCurrentText("Fitting")
    win.ui.comboBox_flatten.blockSignals(False)
    ve.ui.checkBox_all_curves_3d.setChecked(True)
    surfaces = {k: m.GetInput() for k, (_, m) in ve._multi_curve_vtk_actors.items()}
    v = win.oct_data.shape[0]
    ilm = ws._nearest_square_upsample(v - (cd["curves"]["ILM"] + offset).astype(np.float64)).astype(np.float32)
    np.testing.assert_array_equal(points_of(surfaces["ILM"])[:, 2], ilm.ravel())
    np.testing.assert_array_equal(points_of(surfaces["EZ"])[:, 2], v - 1.0)


def test_refilled_surfaces_follow_changed_curves(win):
    ve = win.Veltrane
    rebuild(ve)
    first = ve.curve_vtk_mapper.GetInput()
    win.gCurve_data["curves"][ve._get_slab_key()] += 3.0
    rebuild(ve)
    assert ve.curve_vtk_mapper.GetInput() is first  # same arrays, filled again
    np.testing.assert_array_equal(points_of(first)[:, 2], height_image(win, ve._get_slab_key()).ravel())


def test_missing_slab_boundary_clears_the_slab_and_the_refresh_goes_on(win, monkeypatch):
    ve = win.Veltrane
    rebuild(ve)
    del win.gCurve_data["curves"][ve._get_slab_key()]
    cameras = []
    monkeypatch.setattr(ve, "_apply_default_3d_camera", lambda: cameras.append(1))
    rebuild(ve)
    assert ve.curve_vtk_mapper.GetInput().GetNumberOfPoints() == 0 and cameras == [1]


# --------------------------------------------------------------------------- picking


@pytest.fixture
def wide(qtbot, monkeypatch, tmp_path):
    """128 frames x 512 A-scans: the en-face square of side 512 has 4 display units per frame."""
    win = load(qtbot, monkeypatch, tmp_path, shape=(128, 12, 512), seed=1)
    ve = win.Veltrane
    ve.redraws = []
    real = ve._refreshGUI
    monkeypatch.setattr(
        ve,
        "_refreshGUI",
        lambda updateItems=None, browse_mode=False: (
            ve.redraws.append(updateItems) or real(updateItems=updateItems, browse_mode=browse_mode)
        ),
    )
    return win


def flags(items):
    return sorted(f for f in vars(items) if getattr(items, f) is True)


@pytest.mark.parametrize(
    "world, transpose, frame, ascan",
    [
        ((10.0, 300.4), False, 3, 300),
        ((511.0, 511.0), False, 128, 511),
        ((-9.0, -3.0), False, 1, 0),
        ((300.4, 10.0), True, 3, 300),
    ],
)
def test_picked_world_point_moves_frame_and_slow_scan(wide, world, transpose, frame, ascan):
    ve = wide.Veltrane
    ve.isTranspose = transpose
    ve._apply_3d_pick_to_frames(*world)
    assert wide.ui.spinBox_frameIdx.value() == frame and ve._bframe_b_slow_idx == ascan
    assert (ve._enface_display_side, ve._enface_frame_scale, ve._enface_ascan_scale) == (512, 4.0, 1.0)


def test_pick_redraws_only_what_the_frame_change_does_not(wide):
    ve = wide.Veltrane
    spin = wide.ui.spinBox_frameIdx
    ve._apply_3d_pick_to_frames(4.0 * (spin.value() - 1), 77.0)  # same frame, new A-scan
    assert [flags(i) for i in ve.redraws] == [["bframeB_curve", "bframeB_oct", "enfaceA_indicators"]]
    ve.redraws.clear()
    ve._apply_3d_pick_to_frames(4.0 * (spin.value() - 1), 77.0)  # nothing new
    assert ve.redraws == []
    ve._apply_3d_pick_to_frames(40.0, 78.0)  # new frame: only the spin box's own redraw of the frame views
    assert spin.value() == 11
    assert [flags(i) for i in ve.redraws if "bframeA_oct" not in flags(i)] == []


def display_of(ve, point):
    """Widget position of a display point (VTK counts rows from the bottom)."""
    ratio = ve.glView.devicePixelRatioF()
    return QPoint(int(round(point[0] / ratio)), int(round(ve.glView.height() - 1 - point[1] / ratio)))


def drag(ve, start, delta):
    QTest.mousePress(ve.glView, Qt.MouseButton.LeftButton, Qt.KeyboardModifier.NoModifier, start)
    end = start + QPoint(*delta)
    QTest.mouseMove(ve.glView, end)
    QTest.mouseRelease(ve.glView, Qt.MouseButton.LeftButton, Qt.KeyboardModifier.NoModifier, end)
    return end


@pytest.mark.parametrize(
    "where, delta, picks",
    [
        ("surface", (0, 0), True),
        ("surface", (3, 4), True),
        ("surface", (5, 1), False),
        ("surface", (6, 0), False),
        ("background", (0, 0), False),
    ],
    ids=["click", "click-5px", "drag-26", "drag-6px", "background"],
)
def test_clicks_pick_frames_and_drags_turn_the_camera(qtbot, wide, where, delta, picks):
    ve = wide.Veltrane
    rebuild(ve)
    spin = wide.ui.spinBox_frameIdx
    spin.setValue(1)
    ve._bframe_b_slow_idx = 0
    size = ve.glView.size()
    start = QPoint(size.width() // 2, size.height() // 2) if where == "surface" else QPoint(2, 2)
    camera = ve.vtkRender.GetActiveCamera()
    before = camera.GetPosition()
    end = drag(ve, start, delta)
    if not picks:
        assert spin.value() == 1 and ve._bframe_b_slow_idx == 0
        return
    ratio = ve.glView.devicePixelRatioF()
    picker = vtkCellPicker()
    picker.SetTolerance(0.005)
    assert picker.Pick(end.x() * ratio, (size.height() - end.y() - 1) * ratio, 0, ve.vtkRender)
    x, y, _ = picker.GetPickPosition()
    assert spin.value() == min(max(round(x / 4.0) + 1, 1), 128) and spin.value() > 1
    assert ve._bframe_b_slow_idx == min(max(round(y), 0), 511)
    if delta == (0, 0):
        assert camera.GetPosition() == pytest.approx(before)  # a click in place does not turn the view


# --------------------------------------------------------------------------- long volumes

# 1000 frames x 64 A-scans: the en-face square has a side of 1000, beyond the surface grid's bound.
TALL = (1000, 64, 64)
GRID = 512


@pytest.fixture
def tall(qtbot, monkeypatch, tmp_path):
    return load(qtbot, monkeypatch, tmp_path, shape=TALL, seed=5)


def sampled_height(win, key, transpose=False):
    """The expected surface heights of a boundary on the bounded grid: nearest samples of
    its height image (ties to even), GRID points a side."""
    h = win.oct_data.shape[0] - np.asarray(win.gCurve_data["curves"][key], np.float64)
    h = h.T if transpose else h
    rows = np.rint(np.arange(GRID) * (h.shape[0] - 1) / (GRID - 1)).astype(int)
    cols = np.rint(np.arange(GRID) * (h.shape[1] - 1) / (GRID - 1)).astype(int)
    return h[rows][:, cols].astype(np.float32)


def shown_surfaces(ve):
    if not ve.ui.checkBox_all_curves_3d.isChecked():
        return {ve._get_slab_key(): ve.curve_vtk_mapper.GetInput()}
    return {k: m.GetInput() for k, (a, m) in ve._multi_curve_vtk_actors.items() if a.GetVisibility()}


@pytest.mark.parametrize("all_curves", [False, True], ids=["slab", "all-curves"])
@pytest.mark.parametrize("transpose", [False, True], ids=["plain", "transposed"])
def test_surfaces_of_a_long_volume_sample_its_curves_on_a_bounded_grid(tall, all_curves, transpose):
    ve = tall.Veltrane
    ve.isTranspose = transpose
    for row in ve.curve_ui_mapping.values():
        row["visible"].blockSignals(True)
        row["visible"].setChecked(True)
        row["visible"].blockSignals(False)
    if all_curves:
        ve.ui.checkBox_all_curves_3d.setChecked(True)  # rebuilds the scene
    else:
        rebuild(ve)
    surfaces = shown_surfaces(ve)
    assert len(surfaces) == (14 if all_curves else 1)
    side = max(TALL[0], TALL[2])
    spread = np.arange(GRID, dtype=np.float64) * (side - 1) / (GRID - 1)
    for key, pd in surfaces.items():
        assert pd.GetNumberOfPoints() == GRID * GRID and pd.GetNumberOfCells() == (GRID - 1) ** 2, key
        # what VTK holds of one surface: points, scalars and cells of a 512 x 512 grid, about 15 MB
        assert pd.GetActualMemorySize() < 16 * 1024, key
        points = points_of(pd)
        # the grid spans the whole en-face square, in the units picking converts back
        np.testing.assert_allclose(points[:, 0], np.repeat(spread, GRID), rtol=1e-6)
        np.testing.assert_allclose(points[:, 1], np.tile(spread, GRID), rtol=1e-6)
        np.testing.assert_array_equal(points[:, 2], sampled_height(tall, key, transpose).ravel())


def world_to_widget(ve, point):
    ren = ve.vtkRender
    ren.SetWorldPoint(*point, 1.0)
    ren.WorldToDisplay()
    return display_of(ve, ren.GetDisplayPoint())


@pytest.mark.parametrize("transpose", [False, True], ids=["plain", "transposed"])
@pytest.mark.parametrize("frame, ascan", [(100, 10), (499, 32), (900, 53)])
def test_clicks_on_a_long_volume_pick_the_frame_and_ascan_under_the_pointer(tall, transpose, frame, ascan):
    ve = tall.Veltrane
    ve.isTranspose = transpose
    rebuild(ve)
    spin = tall.ui.spinBox_frameIdx
    spin.setValue(1)
    ve._bframe_b_slow_idx = 0
    frame_scale, ascan_scale = 1.0, TALL[0] / TALL[2]  # the en-face square: 1000 display units a side
    x, y = frame * frame_scale, ascan * ascan_scale
    height = TALL[0] - float(tall.gCurve_data["curves"][ve._get_slab_key()][frame, ascan])
    at = world_to_widget(ve, (y, x, height) if transpose else (x, y, height))
    drag(ve, at, (0, 0))
    # one pixel of the view covers a few frames of the 1000: the frame is the one under the pointer
    # to within that, the A-scan (15.6 display units each) exactly
    pixel = TALL[0] / min(ve.glView.width(), ve.glView.height())
    assert abs(spin.value() - (frame + 1)) <= max(2, int(np.ceil(2 * pixel)))
    assert ve._bframe_b_slow_idx == ascan


# --------------------------------------------------------------------------- axis order


@pytest.mark.parametrize(
    "permute, axis",
    [
        ("2,1,0", 2),
        ("2, 0, 1", 2),
        ("210", 2),
        (b"2,1,0", 2),
        (np.array(["2,1,0"]), 2),
        (["210"], 2),
        ([2, 1, 0], 2),
        (np.array([[2, 1, 0]]), 2),
        (np.int64(2), 2),
        ("", 0),
        ("²", 0),
        (np.array([]), 0),
    ],
    ids=[
        "text",
        "spaced",
        "digits",
        "bytes",
        "array-of-text",
        "list-of-text",
        "numbers",
        "2d-array",
        "number",
        "empty-text",
        "no-digit",
        "empty-array",
    ],
)
def test_both_views_read_the_axis_order_by_one_rule(win, permute, axis):
    ve = win.Veltrane
    cd = win.gCurve_data
    cd["volume_size"] = (8, 64, 32)
    cd["permute"] = permute
    ve._refreshGUI(updateItems=ws.UpdateUIItems(enfaceA_img=True, enfaceB_img=True))
    # the height is measured from the size of the loaded volume's axis shown first
    key = ve._get_slab_key()
    top = cd["volume_size"][axis]
    expected = ws._nearest_square_upsample(top - np.asarray(cd["curves"][key], np.float64)).astype(np.float32)
    np.testing.assert_array_equal(points_of(ve.curve_vtk_mapper.GetInput())[:, 2], expected.ravel())
    assert ve.imgItem_enface.image.shape == (8, 32)  # the frames x A-scans map, laid over its square


# --------------------------------------------------------------------------- boundary rows that are no boundary

EXTENT = 64  # the largest size of the `win` volume (8 frames x 64 rows x 32 A-scans)


def visible_bounds(ve):
    return np.asarray(ve.vtkRender.ComputeVisiblePropBounds())


@pytest.mark.parametrize("all_curves", [False, True], ids=["slab", "all-curves"])
@pytest.mark.parametrize(
    "value, gap",
    [
        (np.inf, True),
        (-np.inf, True),
        (np.nan, True),
        (1e30, True),
        (-1e30, True),
        (2 * EXTENT + 1, True),
        (-EXTENT - 1, True),
        (2 * EXTENT, False),
        (-EXTENT, False),
    ],
    ids=["inf", "-inf", "nan", "1e30", "-1e30", "past-2-sizes", "past-minus-1-size", "2-sizes", "minus-1-size"],
)
def test_rows_not_finite_or_a_volume_beyond_it_are_gaps_in_the_3d_view(qtbot, win, value, gap, all_curves):
    ve = win.Veltrane
    spin = win.ui.spinBox_frameIdx
    ilm = win.gCurve_data["curves"]["ILM"]
    ilm[3, 5] = value
    if all_curves:
        ve.ui.checkBox_all_curves_3d.setChecked(True)  # rebuilds the scene
    else:
        rebuild(ve)
    surfaces = shown_surfaces(ve)
    height = win.oct_data.shape[0] - np.asarray(ilm, np.float64)
    if gap:
        height[3, 5] = np.nan
    expected = ws._nearest_square_upsample(height).astype(np.float32)
    np.testing.assert_array_equal(points_of(surfaces["ILM"])[:, 2], expected.ravel())
    # the scene's bounds are those of the drawn points, and the camera looks down at them
    z = np.concatenate([points_of(pd)[:, 2] for pd in surfaces.values()])
    bounds = visible_bounds(ve)
    assert np.isfinite(bounds).all()
    assert (bounds[4], bounds[5]) == pytest.approx((np.nanmin(z), np.nanmax(z)))
    camera = ve.vtkRender.GetActiveCamera()
    position, focal = np.asarray(camera.GetPosition()), np.asarray(camera.GetFocalPoint())
    assert np.isfinite(position).all() and np.isfinite(focal).all()
    np.testing.assert_allclose(focal, (bounds[0::2] + bounds[1::2]) / 2)
    assert position[2] > bounds[5] and np.allclose(position[:2], focal[:2])
    # a click on the middle of the view picks the surface there
    spin.setValue(1)
    ve._bframe_b_slow_idx = 0
    size = ve.glView.size()
    drag(ve, QPoint(size.width() // 2, size.height() // 2), (0, 0))
    assert spin.value() == 5 and ve._bframe_b_slow_idx in (15, 16)


@pytest.mark.parametrize("all_curves", [False, True], ids=["slab", "all-curves"])
@pytest.mark.parametrize("value", [np.nan, np.inf, 1e30], ids=["nan", "inf", "1e30"])
def test_a_boundary_without_a_row_to_draw_leaves_the_scene_and_the_camera_sound(win, value, all_curves):
    ve = win.Veltrane
    win.gCurve_data["curves"]["ILM"][...] = value
    if all_curves:
        ve.ui.checkBox_all_curves_3d.setChecked(True)  # rebuilds the scene
    else:
        rebuild(ve)
    ilm_actor, ilm_mapper = (
        (ve.curve_vtk_actor, ve.curve_vtk_mapper) if not all_curves else ve._multi_curve_vtk_actors["ILM"]
    )
    assert ilm_mapper.GetInput().GetNumberOfPoints() == 0
    assert not (all_curves and ilm_actor.GetVisibility())
    camera = ve.vtkRender.GetActiveCamera()
    assert np.isfinite(camera.GetPosition()).all() and np.isfinite(camera.GetFocalPoint()).all()
    if all_curves:  # the other boundaries are drawn and the camera looks at them
        z = np.concatenate([points_of(pd)[:, 2] for pd in shown_surfaces(ve).values()])
        bounds = visible_bounds(ve)
        assert (bounds[4], bounds[5]) == pytest.approx((z.min(), z.max()))
