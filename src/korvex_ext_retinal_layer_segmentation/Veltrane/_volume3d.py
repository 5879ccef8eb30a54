"""3D surface view of the workspace: boundary surfaces, lighting, camera and picking.

Boundaries are drawn as height surfaces over the en-face plane: x along frames, y
along A-scans (swapped while the en-face view is transposed), both stretched to the
square of the en-face display, and z the height above the bottom of the B-frame. A
square of more than SURFACE_MAX_SIDE points a side is drawn as a grid of that many
points spread over the same square, sampling the curves.
The points, scalars and cells of a surface come from the engine as flat arrays that
VTK wraps without copying; the cells of a grid size are built once and shared, and
the arrays of each shown surface are filled again in place when the next rebuild
has the same size, so a rebuild neither allocates nor faults in new memory.
"""

import logging
import math
import numbers
import sys

import numpy as np
from PySide6.QtCore import Slot

from ._views import BOUNDARY_ROW_RANGE, _first_axis, _volume_extent

_MODULE = "korvex_ext_retinal_layer_segmentation.Veltrane.Veltrane"
logger = logging.getLogger(_MODULE)

# Lights of each lighting mode, created in this order: (position, focal point, intensity, colour).
LIGHTING_MODES = {
    "Headlight": (((0, 0, 1), (0, 0, 0), 1.0, (1.0, 1.0, 1.0)),),
    "Three Lights": (
        ((500, 300, 500), (0, 0, 0), 0.8, (1.0, 1.0, 1.0)),
        ((-400, 200, 300), (0, 0, 0), 0.4, (0.95, 0.95, 1.0)),
        ((0, -300, -400), (0, 0, 0), 0.5, (1.0, 1.0, 1.0)),
    ),
    "Ambient": (((0, 0, 1), (0, 0, 0), 0.1, (1.0, 1.0, 1.0)),),
    "Studio": (
        ((400, 400, 500), (0, 0, 0), 0.7, (1.0, 0.95, 0.9)),
        ((-350, 100, 300), (0, 0, 0), 0.35, (0.85, 0.9, 1.0)),
        ((0, -250, -350), (0, 0, 0), 0.45, (1.0, 1.0, 1.0)),
        ((0, 500, 200), (0, 0, 0), 0.25, (1.0, 1.0, 0.95)),
    ),
}
# Renderer ambient colour set after the lights of each mode.
LIGHTING_AMBIENT = {
    "Headlight": (0.15, 0.15, 0.15),
    "Three Lights": (0.15, 0.15, 0.15),
    "Ambient": (1.0, 1.0, 1.0),
    "Studio": (0.12, 0.12, 0.12),
}

# Default camera: looking along -z at the centre of the visible props, world -x up.
CAMERA_DISTANCE = 1.0
CAMERA_VIEW_UP = (-1.0, 0.0, 0.0)
CAMERA_ROLL = 0.0

# Largest number of grid points along a side of a boundary surface. A volume whose
# en-face square is larger (many frames or A-scans) gets its curves sampled onto this
# grid instead of stretched to the square, so that 14 surfaces stay a few tens of MB
# whatever the volume's shape. The grid still spans the whole en-face square, so a
# picked point converts to frames and A-scans with the same scales.
SURFACE_MAX_SIDE = 512

LOOKUP_TABLE_SIZE = 256
SCALAR_NAME = "Intensity"
SLAB_SLOT = "slab"
# Element types the surface kernels take as they are.
_SURFACE_DTYPES = (np.float32, np.float64, np.int16, np.uint16, np.int32)
_IMAGE_DTYPES = _SURFACE_DTYPES + (np.uint8,)

# Shared cell arrays of the grid sizes drawn last: (rows, cols) -> vtkCellArray.
_CELL_CACHE = {}
_CELL_CACHE_SIZE = 2


def _module():
    """The workspace module (it imports this one): VTK names and the availability flag."""
    return sys.modules[_MODULE]


def _require_number(value, name, whole):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("%s must be a number, got %s" % (name, type(value).__name__))
    return int(value) if whole else float(value)


def _grid_cells(rows, cols):
    """The quadrilateral cells of a rows x cols point grid, built once per size."""
    ws = _module()
    cells = _CELL_CACHE.get((rows, cols))
    if cells is None:
        cells = ws.vtkCellArray()
        if rows > 1 and cols > 1:
            offsets, connectivity = ws.utils.quad_grid_cells(rows, cols)
            cells.SetData(
                ws.numpy_support.numpy_to_vtkIdTypeArray(offsets, deep=False),
                ws.numpy_support.numpy_to_vtkIdTypeArray(connectivity, deep=False),
            )
        while len(_CELL_CACHE) >= _CELL_CACHE_SIZE:
            _CELL_CACHE.pop(next(iter(_CELL_CACHE)))
        _CELL_CACHE[(rows, cols)] = cells
    return cells


def _has_heights(polydata):
    """Whether a surface has a point to draw. One whose heights are all gaps has reversed
    height bounds, which VTK would turn into a scene of astronomic depth: it is not shown.
    (VTK keeps the bounds for the render that follows, so asking costs nothing extra.)"""
    bounds = polydata.GetBounds()
    return bounds[4] <= bounds[5]


class _SurfaceArrays:
    """A height surface whose point and scalar arrays VTK shares with NumPy."""

    def __init__(self, points, scalars, rows, cols):
        ws = _module()
        self.points, self.scalars, self.shape = points, scalars, (rows, cols)
        self.vtk_points_data = ws.numpy_support.numpy_to_vtk(points, deep=False)
        self.vtk_scalars = ws.numpy_support.numpy_to_vtk(scalars, deep=False)
        self.vtk_scalars.SetName(SCALAR_NAME)
        vtk_points = ws.vtkPoints()
        vtk_points.SetData(self.vtk_points_data)
        self.polydata = ws.vtkPolyData()
        self.polydata.SetPoints(vtk_points)
        self.polydata.SetPolys(_grid_cells(rows, cols))
        self.polydata.GetPointData().SetScalars(self.vtk_scalars)

    def refilled(self):
        """Marks the arrays changed after the engine wrote into them again."""
        self.vtk_points_data.Modified()
        self.vtk_scalars.Modified()
        self.polydata.GetPoints().Modified()
        self.polydata.Modified()
        return self.polydata


class _Volume3DMixin:
    """3D view of the workspace widget: surfaces, lighting, camera and picking."""

    # ================================================================= lighting and camera

    @Slot(str)
    def _on_3d_mode_changed(self, mode):
        if not isinstance(mode, str):
            raise TypeError("mode must be a text string, got %s" % type(mode).__name__)
        ws = _module()
        if not ws.VTK_AVAILABLE or self.vtkRender is None:
            return
        renderer = self.vtkRender
        lights = renderer.GetLights()
        lights.InitTraversal()
        for _ in range(lights.GetNumberOfItems()):
            light = lights.GetNextItem()
            if light is not None:
                renderer.RemoveLight(light)
        if mode in LIGHTING_MODES:
            for position, focal_point, intensity, colour in LIGHTING_MODES[mode]:
                light = ws.vtkLight()
                light.SetPosition(*position)
                light.SetFocalPoint(*focal_point)
                light.SetIntensity(intensity)
                light.SetColor(*colour)
                renderer.AddLight(light)
            renderer.SetAmbient(*LIGHTING_AMBIENT[mode])
        renderer.Modified()
        self.glView.GetRenderWindow().Render()

    def _apply_default_3d_camera(self):
        ws = _module()
        if not ws.VTK_AVAILABLE or self.vtkRender is None:
            return
        try:
            renderer = self.vtkRender
            bounds = renderer.ComputeVisiblePropBounds()
            xmin, xmax, ymin, ymax, zmin, zmax = bounds
            # Bounds that are not finite place nothing: they are taken as an empty scene.
            if xmin > xmax or ymin > ymax or zmin > zmax or not all(math.isfinite(b) for b in bounds):
                renderer.ResetCameraScreenSpace()
                self._render_3d_view()
                return
            cx, cy, cz = (xmin + xmax) * 0.5, (ymin + ymax) * 0.5, (zmin + zmax) * 0.5
            camera = renderer.GetActiveCamera()
            camera.SetRoll(CAMERA_ROLL)
            camera.SetFocalPoint(cx, cy, cz)
            camera.SetPosition(cx, cy, cz + CAMERA_DISTANCE)
            camera.SetViewUp(*CAMERA_VIEW_UP)
            renderer.ResetCameraScreenSpace()
            renderer.Modified()
            self._render_3d_view()
        except Exception as e:
            logger.warning("Error applying default 3D camera: %s", e)

    @Slot()
    def onResetCamera(self):
        self._apply_default_3d_camera()

    def update_camera_parameters(self, caller, event):
        def triple(values):
            return ", ".join(format(v, ".2f") for v in values)

        logger.debug(
            "Position: %s\nFocal Point: %s\nView Up: %s",
            triple(caller.GetPosition()),
            triple(caller.GetFocalPoint()),
            triple(caller.GetViewUp()),
        )

    def _render_3d_view(self):
        ws = _module()
        if not ws.VTK_AVAILABLE or self.glView is None:
            return
        window = self.glView.GetRenderWindow()
        if window is not None:
            window.Render()
        self.glView.update()

    # ================================================================= surfaces

    def _create_surface_from_image(self, img):
        arr = np.asarray(img)
        if arr.ndim != 2:
            raise ValueError("img must be a 2-D image, got %d dimensions" % arr.ndim)
        if arr.dtype not in _IMAGE_DTYPES:
            arr = arr.astype(np.float32)
        points, scalars = _module().utils.image_surface(arr)
        return _SurfaceArrays(points, scalars, arr.shape[0], arr.shape[1]).polydata

    def _boundary_surfaces(self, named_curves, top, offsets, extent=None):
        """Height surfaces of (slot, curve) pairs, refilled in place where a slot's arrays fit.
        With `extent` (the volume's largest size), positions outside BOUNDARY_ROW_RANGE
        times it are gaps; non-finite ones always are.

        Returns {slot: vtkPolyData}."""
        if extent is None:
            row_range = {}
        else:
            row_range = {"min_row": BOUNDARY_ROW_RANGE[0] * extent, "max_row": BOUNDARY_ROW_RANGE[1] * extent}
        utils = _module().utils
        slots = getattr(self, "_surface_slots", None)
        if slots is None:
            slots = self._surface_slots = {}
        groups = {}
        for slot, curve in named_curves:
            arr = np.asarray(curve)
            if arr.dtype not in _SURFACE_DTYPES:
                arr = arr.astype(np.float32)
            groups.setdefault((arr.shape, arr.dtype.str), []).append((slot, arr))
        result = {}
        for (shape, _), members in groups.items():
            if np.ndim(offsets) == 0:
                offset = None if offsets == 0 else np.full(shape, float(offsets))
            else:
                offset = np.broadcast_to(np.asarray(offsets, dtype=np.float64), shape)
            side = min(max(shape), SURFACE_MAX_SIDE)
            size = (side, side)
            curves = [arr for _, arr in members]
            fits = all(slot in slots and slots[slot].shape == size for slot, _ in members)
            out = [(slots[slot].points, slots[slot].scalars) for slot, _ in members] if fits else None
            arrays = utils.boundary_surfaces(
                curves,
                float(top),
                offset=offset,
                transpose=bool(self.isTranspose),
                out=out,
                max_side=SURFACE_MAX_SIDE,
                **row_range,
            )
            for (slot, _), (points, scalars) in zip(members, arrays):
                if fits:
                    result[slot] = slots[slot].refilled()
                else:
                    slots[slot] = _SurfaceArrays(points, scalars, *size)
                    result[slot] = slots[slot].polydata
        return result

    def _slab_lookup_table(self):
        ws = _module()
        table = np.asarray(self.enfaceA_cmpbar.colorMap().getLookupTable(nPts=LOOKUP_TABLE_SIZE))
        if table.shape[1] == 3:
            table = np.concatenate([table, np.full((table.shape[0], 1), 255, dtype=table.dtype)], axis=1)
        lut = ws.vtkLookupTable()
        lut.SetNumberOfTableValues(LOOKUP_TABLE_SIZE)
        lut.Build()
        lut.SetTable(ws.numpy_support.numpy_to_vtk(np.ascontiguousarray(table, dtype=np.uint8), deep=True))
        return lut

    def _refresh_volume_surfaces(self, curve_data):
        """Rebuilds the 3D scene from the curves (the last step of a refresh that names
        the volume surface view)."""
        ws = _module()
        if not ws.VTK_AVAILABLE or self.vtkRender is None or self.glView is None:
            return
        main = self.parentWindow
        current = main.gCurve_data
        pairs = self._multi_curve_vtk_actors
        if current is None:
            self.curve_vtk_mapper.SetInputData(None)
            for actor, mapper in pairs.values():
                mapper.SetInputData(ws.vtkPolyData())
                actor.SetVisibility(False)
            self.glView.GetRenderWindow().Render()
            return

        # The axis order is read by the same rule as the en-face layer map's.
        top = np.ravel(current["volume_size"])[_first_axis(current)]
        extent = _volume_extent(current)
        curves = curve_data["curves"]
        offsets = curve_data["flatten_offset"] if main.ui.comboBox_flatten.currentText() != "None" else 0

        if self.ui.checkBox_all_curves_3d.isChecked():
            self.curve_vtk_actor.SetVisibility(False)
            keys = [key for key in curves if key in pairs]
            shown = [key for key in keys if self.curve_ui_mapping[key]["visible"].isChecked()]
            surfaces = self._boundary_surfaces([(key, curves[key]) for key in shown], top, offsets, extent)
            for key in keys:
                actor, mapper = pairs[key]
                if key in surfaces and _has_heights(surfaces[key]):
                    mapper.SetInputData(surfaces[key])
                    mapper.ScalarVisibilityOff()
                    r, g, b, _ = self.curve_ui_mapping[key]["color"].color().getRgbF()
                    actor.GetProperty().SetColor(r, g, b)
                    actor.SetVisibility(True)
                else:
                    mapper.SetInputData(ws.vtkPolyData())
                    actor.SetVisibility(False)
        else:
            for actor, _ in pairs.values():
                actor.SetVisibility(False)
            self.curve_vtk_actor.SetVisibility(True)
            lut = self._slab_lookup_table()
            slab_key = self._get_slab_key()
            if slab_key in curves:
                surface = self._boundary_surfaces([(SLAB_SLOT, curves[slab_key])], top, offsets, extent)[SLAB_SLOT]
                self.curve_vtk_mapper.SetInputData(surface if _has_heights(surface) else ws.vtkPolyData())
            else:
                # A boundary the curves do not hold has no surface: the slab is cleared,
                # the rest of the refresh goes on.
                logger.warning("No curve for the slab boundary %s: the slab surface is cleared", slab_key)
                self.curve_vtk_mapper.SetInputData(ws.vtkPolyData())
            self.curve_vtk_mapper.SetScalarRange(
                self.ui.doubleSpinBox_enfaceA_cmbar_low.value(), self.ui.doubleSpinBox_enfaceA_cmbar_high.value()
            )
            self.curve_vtk_mapper.SetLookupTable(lut)

        self._apply_default_3d_camera()
        self.glView.GetRenderWindow().Render()

    @Slot(int)
    def _on_all_curves_3d_changed(self, state):
        ws = _module()
        all_curves = self.ui.checkBox_all_curves_3d.isChecked()
        if getattr(self, "curve_vtk_actor", None) is not None:
            self.curve_vtk_actor.SetVisibility(not all_curves)
        for actor, _ in self._multi_curve_vtk_actors.values():
            actor.SetVisibility(False)
        self._refreshGUI(updateItems=ws.UpdateUIItems(enfaceB_img=True))

    # ================================================================= picking

    def _on_3d_view_clicked(self, display_x, display_y):
        display_x = _require_number(display_x, "display_x", whole=True)
        display_y = _require_number(display_y, "display_y", whole=True)
        ws = _module()
        picker = getattr(self, "_vtk_cell_picker", None)
        if not ws.VTK_AVAILABLE or self.vtkRender is None or picker is None:
            return
        if not picker.Pick(display_x, display_y, 0, self.vtkRender):
            return
        if picker.GetActor() is None:
            return
        x, y, _ = picker.GetPickPosition()
        self._apply_3d_pick_to_frames(x, y)

    def _sync_enface_pick_scales(self):
        curve_data = getattr(self.parentWindow, "gCurve_data", None)
        slab = None
        if curve_data is not None and curve_data.get("curves"):
            slab = curve_data["curves"].get(self._get_slab_key())
        if slab is None:
            oct_data = self._getOctVolumeData()[0]
            if oct_data is None or getattr(oct_data, "ndim", 0) < 3:
                return
            slab = np.empty((oct_data.shape[0], oct_data.shape[2]), dtype=np.uint8)
        self._update_enface_square_state(slab)

    def _apply_3d_pick_to_frames(self, world_x, world_y):
        world_x = _require_number(world_x, "world_x", whole=False)
        world_y = _require_number(world_y, "world_y", whole=False)
        ws = _module()
        self._sync_enface_pick_scales()
        frame_scale = getattr(self, "_enface_frame_scale", None) or 1.0
        ascan_scale = getattr(self, "_enface_ascan_scale", None) or 1.0
        frame_coord, ascan_coord = (world_y, world_x) if self.isTranspose else (world_x, world_y)
        # round() takes halves to the even neighbour.
        frame_idx = round(frame_coord / frame_scale)
        ascan_idx = round(ascan_coord / ascan_scale)
        spin = self.parentWindow.ui.spinBox_frameIdx
        frame_number = min(max(frame_idx + 1, spin.minimum()), spin.maximum())
        n = max(1, self._slow_ascan_count())
        ascan_idx = min(max(ascan_idx, 0), n - 1)
        slow_changed = ascan_idx != self._bframe_b_slow_idx
        self._bframe_b_slow_idx = ascan_idx
        old_frame = spin.value()
        self._setFrameIdxFromIndicator(frame_number)
        if slow_changed and spin.value() == old_frame:
            self._refreshGUI(
                updateItems=ws.UpdateUIItems(bframeB_oct=True, bframeB_curve=True, enfaceA_indicators=True)
            )
