"""Frame views of the workspace: refresh driver, B-frame and en-face views,
display levels and the display-volume cache, stack save of the B-frame plots,
frame indicators and slow-scan browsing, display controls and curve edits.

Every redraw goes through `_refreshGUI` with an `UpdateUIItems` record naming the
views to draw; no handler here draws by itself. Frame numbers count from 1 only
in the main window's frame spin box; every other index counts from 0.
"""

import importlib
import logging
import math
import numbers

import numpy as np
from PySide6.QtCore import Qt, Slot
from PySide6.QtWidgets import QApplication

from korvex.utils.utilsDataProcessing import DataProcessing as dp

from ..utils import utils as _kernels

logger = logging.getLogger("korvex_ext_retinal_layer_segmentation.Veltrane.Veltrane")

_WORKSPACE_MODULE = "korvex_ext_retinal_layer_segmentation.Veltrane.Veltrane"

# Element types the display kernels take as they are.
_KERNEL_DTYPES = (np.uint8, np.uint16, np.int16, np.int32, np.float32, np.float64)

_UPDATE_FLAGS = (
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
)


class UpdateUIItems:
    bframeA_oct = False
    bframeA_curve = False
    bframeA_indicators = False
    bframeB_oct = False
    bframeA_octa = False
    bframeB_curve = False
    bframeB_indicators = False
    enfaceA_img = False
    enfaceA_indicators = False
    enfaceA_interp = False
    enfaceB_img = False
    enfaceB_indicators = False

    def __init__(
        self,
        bframeA_oct=False,
        bframeA_curve=False,
        bframeA_indicators=False,
        bframeB_oct=False,
        bframeA_octa=False,
        bframeB_curve=False,
        bframeB_indicators=False,
        enfaceA_img=False,
        enfaceA_indicators=False,
        enfaceA_interp=False,
        enfaceB_img=False,
        enfaceB_indicators=False,
        all=False,
    ):
        every = bool(all)
        self.bframeA_oct = every or bool(bframeA_oct)
        self.bframeA_curve = every or bool(bframeA_curve)
        self.bframeA_indicators = every or bool(bframeA_indicators)
        self.bframeB_oct = every or bool(bframeB_oct)
        self.bframeA_octa = every or bool(bframeA_octa)
        self.bframeB_curve = every or bool(bframeB_curve)
        self.bframeB_indicators = every or bool(bframeB_indicators)
        self.enfaceA_img = every or bool(enfaceA_img)
        self.enfaceA_indicators = every or bool(enfaceA_indicators)
        self.enfaceA_interp = every or bool(enfaceA_interp)
        self.enfaceB_img = every or bool(enfaceB_img)
        self.enfaceB_indicators = every or bool(enfaceB_indicators)


# The record of a refresh that names no view: made once, never written.
_NO_VIEWS = UpdateUIItems()


def _workspace_module():
    """The workspace module (its square stretch and en-face tables); it imports this one."""
    return importlib.import_module(_WORKSPACE_MODULE)


# ---------------------------------------------------------------- entry checks of parameter kinds


def _text(value, name):
    if not isinstance(value, str):
        raise TypeError("%s must be a text string, got %s" % (name, type(value).__name__))
    return value


def _record(value, name):
    if not isinstance(value, dict):
        raise TypeError("%s must be a dictionary, got %s" % (name, type(value).__name__))
    return value


def _list(value, name):
    if not isinstance(value, list):
        raise TypeError("%s must be a list, got %s" % (name, type(value).__name__))
    return value


def _whole(value, name):
    """A whole number from any number; the fraction is dropped (toward zero)."""
    if not isinstance(value, (numbers.Number, np.number)) or isinstance(value, complex):
        raise TypeError("%s must be a number, got %s" % (name, type(value).__name__))
    return int(value)


def _real(value, name):
    if not isinstance(value, (numbers.Real, np.number)) or isinstance(value, complex):
        raise TypeError("%s must be a number, got %s" % (name, type(value).__name__))
    return float(value)


# ---------------------------------------------------------------- display conversions


def _windowed(image, lo, hi):
    """Display grey 0..255 (real) of an image with the window [lo, hi]: the data-processing
    layer's unit window times 255, in one pass of the display kernel where it takes the data."""
    arr = np.asarray(image)
    if arr.ndim == 2 and arr.dtype.type in _KERNEL_DTYPES and arr.dtype.isnative:
        return _kernels.window_to_real255(arr[None], float(lo), float(hi))[0]
    return dp.mat2gray(arr, [lo, hi]) * 255.0


def _windowed_uint8(volume, lo, hi):
    """The whole volume as 8-bit display grey: the window mapped onto 0..255, clipped, cut."""
    arr = np.asarray(volume)
    if arr.ndim == 3 and arr.dtype.type in _KERNEL_DTYPES and arr.dtype.isnative:
        return _kernels.window_to_uint8(arr, float(lo), float(hi))
    return np.clip(dp.mat2gray(arr, [lo, hi]) * 255.0, 0, 255).astype(np.uint8)


def _band_number(position, scale, count=None):
    """The number (counted from 1, at most `count` when given) of the frame or A-scan whose
    band of `scale` display units holds display `position`: number n lies from n - 1 to n
    scales, and a position on the edge of two bands picks the upper one, whose pixel is
    drawn there."""
    number = max(math.floor(position / scale), 0) + 1
    return number if count is None else min(number, max(int(count), 1))


def _band_middle(number, scale):
    """The display position in the middle of the band of frame or A-scan `number` (from 1)."""
    return (number - 0.5) * scale


def _has_value_above_one(arr):
    return bool(np.any(np.asarray(arr) > 1))


def _first_axis(curve_data):
    """The loaded volume's axis shown first: the first entry of the curve dictionary's
    axis order ("0,1,2", "0, 2, 1", "021", bytes, a sequence of numbers, or any of these
    wrapped in a one-element array or list, as files hand them over); untransformed
    when it has none. The en-face layer map and the 3D surfaces both read it here."""
    permute = curve_data.get("permute")
    if permute is None or (not isinstance(permute, (str, bytes)) and np.size(permute) == 0):
        return 0
    if not isinstance(permute, (str, bytes)) and np.size(permute) == 1:
        permute = np.ravel(permute)[0]
        if isinstance(permute, np.generic):
            permute = permute.item()
    if isinstance(permute, bytes):
        permute = permute.decode("ascii", "replace")
    if isinstance(permute, str):
        digits = [ch for ch in permute if ch in "0123456789"]
        return int(digits[0]) if digits else 0
    return int(np.ravel(permute)[0])


# Boundary positions (rows, flatten offsets added) that the layer views draw, in units of
# the volume's largest size: a boundary may run above or below the B-frame (a flattening
# shift, an extrapolated edge), but a position a whole volume beyond it, or one that is
# not finite, is no boundary. Such a position is a gap, like NaN: the en-face depth map
# and the 3D surfaces leave it out, so that one wild value neither flattens the rest of
# the map nor throws the 3D camera off the scene. (The largest size, not the row count
# of one axis: the rule then holds whatever axis order the dictionary names.)
BOUNDARY_ROW_RANGE = (-1.0, 2.0)


def _volume_extent(curve_data):
    """The largest size of the curve dictionary's volume; None when it names no usable
    size (then only positions that are not finite are gaps)."""
    try:
        size = np.ravel(np.asarray(curve_data.get("volume_size", ()), dtype=np.float64))
    except (TypeError, ValueError):
        return None
    extent = float(size.max()) if size.size else math.nan
    return extent if math.isfinite(extent) and extent > 0 else None


def _boundary_gaps(extent, positions):
    """Where `positions` (boundary rows with their offsets) hold no boundary: not finite,
    or outside BOUNDARY_ROW_RANGE times `extent` (when there is one)."""
    pos = np.asarray(positions, dtype=np.float64)
    if extent is None:
        return ~np.isfinite(pos)
    lo, hi = BOUNDARY_ROW_RANGE[0] * extent, BOUNDARY_ROW_RANGE[1] * extent
    with np.errstate(invalid="ignore"):
        return ~((pos >= lo) & (pos <= hi))


def _is_zero(offsets):
    """True for the number 0: adding it would change nothing, so nothing is tested or added."""
    return np.ndim(offsets) == 0 and offsets == 0


def _frame_offsets(offsets, shape, index):
    """The offsets of frame `index` for a curve array of `shape` (a number is every frame's)."""
    if np.ndim(offsets) == 0:
        return offsets
    return np.broadcast_to(np.asarray(offsets), shape)[index]


def _column_offsets(offsets, shape, column):
    if np.ndim(offsets) == 0:
        return offsets
    return np.broadcast_to(np.asarray(offsets), shape)[:, column]


class _ViewsMixin:
    """Frame views, display levels, browsing and curve edits of the workspace widget."""

    # ================================================================= main-window access

    def _main_ui(self):
        main = self.parentWindow
        return None if main is None else getattr(main, "ui", None)

    def _main_field(self, name):
        main = self.parentWindow
        return None if main is None else getattr(main, name, None)

    def _flatten_on(self):
        ui = self._main_ui()
        return ui is not None and ui.comboBox_flatten.currentText() != "None"

    def _frame_number(self):
        ui = self._main_ui()
        return 1 if ui is None else ui.spinBox_frameIdx.value()

    def _enface_levels(self):
        ui = self.ui
        return [ui.doubleSpinBox_enfaceA_cmbar_low.value() * 255, ui.doubleSpinBox_enfaceA_cmbar_high.value() * 255]

    def _row_major(self, *items):
        for item in items:
            if getattr(item, "axisOrder", "row-major") != "row-major":
                item.setOpts(axisOrder="row-major")

    # ================================================================= refresh driver

    def _refreshGUI(self, updateItems=_NO_VIEWS, browse_mode=False):
        oct_data, octa_data = self._getOctVolumeData()
        self._ensureVolumeDataOnPlots(oct_data)
        ui = self.ui
        oct_cmp_low, oct_cmp_high = 0.0, 255.0
        octa_cmp_low, octa_cmp_high = 0.0, 255.0
        if oct_data is not None:
            oct_cmp_low, oct_cmp_high = self._contrast_window(
                oct_data,
                self._main_field("oct_data_range"),
                ui.doubleSpinBox_bframeB_cmbar_low.value(),
                ui.doubleSpinBox_bframeB_cmbar_high.value(),
            )
        if octa_data is not None:
            octa_cmp_low, octa_cmp_high = self._contrast_window(
                octa_data,
                self._main_field("octa_data_range"),
                ui.doubleSpinBox_bframeA_cmbar_low.value(),
                ui.doubleSpinBox_bframeA_cmbar_high.value(),
            )
        curve_data = self._main_field("gCurve_data")
        oct_window = (oct_cmp_low, oct_cmp_high)
        oct_a = None

        if updateItems.bframeA_oct:
            oct_a = self._draw_bframe_a_oct(oct_data, oct_window)
        if updateItems.bframeA_octa:
            self._draw_bframe_a_octa(octa_data, (octa_cmp_low, octa_cmp_high))
        if updateItems.bframeA_curve:
            self._draw_bframe_a_curves(curve_data)
        if updateItems.bframeB_oct:
            self._draw_bframe_b_oct(oct_data, oct_window, oct_a)
        if updateItems.bframeB_curve:
            self._draw_bframe_b_curves(curve_data)
        if updateItems.enfaceA_img:
            self._draw_enface_image(curve_data)
        if updateItems.enfaceA_interp:
            self._draw_enface_interp_marks()
        if updateItems.enfaceA_indicators:
            self._draw_enface_indicators(curve_data, browse_mode)
        if updateItems.enfaceB_img:
            # The volume surface view: the 3D view's own rebuild from these curves.
            rebuild = getattr(self, "_refresh_volume_surfaces", None)
            if rebuild is not None:
                rebuild(curve_data)

    # ---------------------------------------------------------------- B-frame views

    def _draw_bframe_a_oct(self, oct_data, window):
        item = self.imgItem_bframe_oct_a
        if oct_data is None:
            item.clear()
            return None
        f = self._frame_number() - 1
        oct_a = _windowed(oct_data[f], *window)
        self._row_major(item)
        item.setImage(oct_a, levels=[0, 255])
        return oct_a

    def _draw_bframe_a_octa(self, octa_data, window):
        item = self.imgItem_bframe_octa_a
        ui = self._main_ui()
        if octa_data is None or ui is None or not ui.checkBox_OCTA.isChecked():
            item.clear()
            return
        f = self._frame_number() - 1
        cmap = self.bframeA_cmpbar.colorMap()
        if cmap is not self._cached_octa_cmap:
            self._cached_octa_cmap = cmap
            self._cached_octa_lut = cmap.getLookupTable(nPts=256)
        # Colour from the colour map and opacity from the same windowed value, cut to
        # 8 bits as the image item cuts real values shown with levels 0..255: one
        # lookup of a packed (red, green, blue, alpha) word per pixel.
        lut = self._cached_octa_lut
        if self.__dict__.get("_octa_rgba_source") is not lut:
            table = np.empty((256, 4), dtype=np.uint8)
            table[:, :3] = np.asarray(lut)[:, :3]  # a colour map with alpha: its colours only
            table[:, 3] = np.arange(256)
            self._octa_rgba_words = table.view(np.uint32).ravel()
            self._octa_rgba_source = lut
        grey = _windowed_uint8(np.asarray(octa_data[f])[None], *window)[0]
        rgba = self._octa_rgba_words[grey].view(np.uint8).reshape(grey.shape + (4,))
        self._row_major(item)
        item.setImage(rgba, levels=[0, 255])

    def _curve_props(self, key, visible):
        row = self.curve_ui_mapping[key]
        style = Qt.PenStyle.DashLine if row["line"].currentIndex() == 0 else Qt.PenStyle.SolidLine
        return {
            "color": row["color"].color().getRgb(),
            "width": 3,
            "style": style,
            "connect": "finite",
            "is_visible": visible,
        }

    def _draw_bframe_a_curves(self, curve_data):
        plot = self.bframe_plot_a
        plot.set_added_items([self.imgItem_bframe_oct_a, self.imgItem_bframe_octa_a])
        if curve_data is None:
            plot.clear()
            return
        fidx = self._curve_frame_idx(curve_data)
        offsets = 0
        if self._flatten_on():
            stored = curve_data.get("flatten_offset", 0)
            offsets = stored if np.ndim(stored) == 0 else stored[fidx]
        curves, props = [], []
        no_offsets = _is_zero(offsets)
        for key, arr in curve_data["curves"].items():
            curve = np.asarray(arr)[fidx]
            if not no_offsets and _has_value_above_one(curve):
                curve = curve + offsets
            curves.append(curve)
            visible = self._bframeA_curves_visible and self.curve_ui_mapping[key]["visible"].isChecked()
            props.append(self._curve_props(key, visible))
        plot.set_curve(curves, props)
        plot.setVolumeGCurves(curve_data["curves"])
        ui = self._main_ui()
        plot.set_roi([ui.spinBox_roi_top.value(), ui.spinBox_roi_bot.value()])
        plot.plot()

    def _draw_bframe_b_oct(self, oct_data, window, oct_a):
        item = self.imgItem_bframe_oct_b
        if oct_data is None:
            item.clear()
            return
        if self.bframe_b_type == "Fast":
            oct_b = oct_a if oct_a is not None else _windowed(oct_data[self._frame_number() - 1], *window)
        else:
            self._clamp_slow_scan_idx()
            oct_b = self._slow_scan_image(oct_data, self._bframe_b_slow_idx, window)
        self._row_major(item)
        item.setImage(oct_b, levels=[0, 255])

    @staticmethod
    def _slow_scan_image(oct_data, column, window):
        """Rows x frames: A-scan `column` of every frame, windowed like a B-frame."""
        arr = np.asarray(oct_data)
        lo, hi = float(window[0]), float(window[1])
        if arr.ndim == 3 and arr.dtype.type in _KERNEL_DTYPES and arr.dtype.isnative:
            return _kernels.slow_scan_window(arr, int(column), lo, hi)
        return _windowed(arr[:, :, column].T, lo, hi)

    def _draw_bframe_b_curves(self, curve_data):
        plot = self.bframe_plot_b
        plot.set_added_items(self.imgItem_bframe_oct_b)
        if curve_data is None:
            plot.clear()
            return
        offsets = curve_data.get("flatten_offset", 0) if self._flatten_on() else 0
        fast = self.bframe_b_type == "Fast"
        if fast:
            fidx = self._curve_frame_idx(curve_data)
        else:
            self._clamp_slow_scan_idx()
            column = self._bframe_b_slow_idx
        curves, props = [], []
        no_offsets = _is_zero(offsets)
        for key, arr in curve_data["curves"].items():
            arr = np.asarray(arr)
            shifted = not no_offsets and _has_value_above_one(arr)
            # Only the drawn row or column is shifted: the same values as shifting the whole array.
            if fast:
                curve = arr[fidx] + _frame_offsets(offsets, arr.shape, fidx) if shifted else arr[fidx]
            else:
                curve = arr[:, column] + _column_offsets(offsets, arr.shape, column) if shifted else arr[:, column]
            curves.append(curve)
            props.append(self._curve_props(key, self.curve_ui_mapping[key]["visible"].isChecked()))
        plot.set_curve(curves, props)
        plot.setVolumeGCurves(curve_data["curves"])
        plot.plot()

    # ---------------------------------------------------------------- en-face views

    def _draw_enface_image(self, curve_data):
        item = self.imgItem_enface
        if curve_data is None:
            item.clear()
            return
        if self._enface_mode != "layer":
            self._refresh_enface_projection()
            return
        v = curve_data["volume_size"][_first_axis(curve_data)]
        offsets = curve_data.get("flatten_offset", 0) if self._flatten_on() else 0
        c = np.asarray(curve_data["curves"][self._get_slab_key()])
        shifted = c + offsets if _has_value_above_one(c) else c
        height = v - shifted
        gaps = _boundary_gaps(_volume_extent(curve_data), shifted)
        if gaps.any():
            height = np.where(gaps, np.nan, height)  # left out of the grey range; shown as its low end
        depth = dp.mat2gray(height) * 255
        if self.isTranspose:
            depth = depth.T
        self._update_enface_square_state(c)
        self._show_enface_square(item, depth, self._enface_levels())

    def _draw_enface_interp_marks(self):
        item = self.imgItem_enface_interp_line
        if self._enface_mode != "layer" or self.interp_key_curve_ranges is None:
            item.clear()
            return
        m = (np.asarray(self.interp_key_curve_ranges[self._get_slab_key()]) * 255).astype(np.uint8)
        if self.isTranspose:
            m = m.T
        rgba = np.stack([m, m * 0, m, m], axis=-1)
        self._show_enface_square(item, rgba, [0, 255])

    def _show_enface_square(self, item, image, levels):
        """Shows an en-face image (frames by A-scans, or transposed) over its square: the
        image itself, one pixel per frame and A-scan at any size, which the item stretches
        onto the square (0 to its side in display units on both axes), so each frame and
        each A-scan is a band of its scale. Frame or A-scan number n (counted from 1) is
        drawn from n - 1 to n scales, where a display position picks it (`onIndicatorChanged`),
        and its indicator lies in the middle of that band."""
        rows, cols = int(image.shape[0]), int(image.shape[1])
        if rows <= 0 or cols <= 0:
            item.clear()
            return
        side = max(rows, cols)
        self._row_major(item)
        item.setImage(image, levels=levels)
        item.setRect(0.0, 0.0, float(side), float(side))

    def _draw_enface_indicators(self, curve_data, browse_mode):
        plot = self.enface_plot
        if curve_data is None:
            self._enface_indicator_ready = False
            plot.clear()
            return
        f = self._frame_number()
        if self._enface_mode == "layer":
            slab = curve_data["curves"].get(self._get_slab_key())
            if slab is not None:
                self._update_enface_square_state(np.asarray(slab))
        elif getattr(self, "_enface_proj_img", None) is not None:
            self._update_enface_square_state(self._enface_proj_img)
        s = _band_middle(f, self._enface_frame_scale)
        side = self._enface_display_side
        browse_only = browse_mode and getattr(self, "_enface_indicator_ready", False)
        if not browse_only:
            # The plot takes the current square before the overlay items are made: the
            # slow-scan line spans the plot's extent, not that of an earlier volume.
            plot.setPlotSize([side, side])
        items = self._enface_indicator_items()
        if browse_only:
            plot.blockSignals(True)
            try:
                plot.set_added_items(items)
                plot.setIndicatorPos([s, s])
                plot.plot()
            finally:
                plot.blockSignals(False)
            return
        self.imgItem_enface.setLevels(self._enface_levels())
        plot.set_added_items(items)
        plot.blockSignals(True)
        try:
            plot.setIndicatorPos([s, s])
            plot.setTransposed(self.isTranspose)
            plot.setDirection(self.indicatorDirection)
            plot.plot()
        finally:
            plot.blockSignals(False)
        self._enface_indicator_ready = True

    # ================================================================= en-face slabs and projection

    def _get_slab_key(self):
        key = self._slab_display_to_key.get(self.ui.comboBox_enfaceA_Slab.currentText())
        if key:
            self._last_slab_key = key
            return key
        return self._last_slab_key

    def _visible_slab_items(self):
        return [
            ("%d.%s" % (i, key), key)
            for i, (key, row) in enumerate(self.curve_ui_mapping.items())
            if row["visible"].isChecked()
        ]

    def _sync_enface_slab_combobox(self):
        if self._enface_mode != "layer":
            return False
        prev_key = self._get_slab_key()
        items = self._visible_slab_items()
        combo = self.ui.comboBox_enfaceA_Slab
        combo.blockSignals(True)
        try:
            combo.clear()
            for text, _key in items:
                combo.addItem(text)
            match = [text for text, key in items if key == prev_key]
            if match:
                combo.setCurrentText(match[0])
            elif items:
                combo.setCurrentIndex(0)
        finally:
            combo.blockSignals(False)
        if not items:
            return False
        return self._get_slab_key() != prev_key

    def _set_slab_by_key(self, key):
        _text(key, "key")
        combo = self.ui.comboBox_enfaceA_Slab
        for text, k in self._slab_display_to_key.items():
            if k == key:
                index = combo.findText(text)
                if index >= 0:
                    combo.setCurrentIndex(index)
                return

    def _get_enface_slab_preset(self):
        text = self.ui.comboBox_enfaceA_Slab.currentText()
        return text if text in _workspace_module().ENFACE_SLAB_PRESETS else "Superficial"

    def _populate_enface_slab_combobox(self):
        combo = self.ui.comboBox_enfaceA_Slab
        combo.blockSignals(True)
        try:
            combo.clear()
            if self._enface_mode == "layer":
                for text, _key in self._visible_slab_items():
                    combo.addItem(text)
                self._set_slab_by_key(self._last_slab_key)
            else:
                combo.addItems(list(_workspace_module().ENFACE_SLAB_PRESETS))
                combo.setCurrentText("Whole")
        finally:
            combo.blockSignals(False)

    @Slot()
    def onEnfaceModeButtonClicked(self):
        ws = _workspace_module()
        cycle = ws.ENFACE_MODE_CYCLE
        self._enface_mode = cycle[(cycle.index(self._enface_mode) + 1) % len(cycle)]
        self.ui.pushButton_enface_mode.setText(ws.ENFACE_MODE_LABELS[self._enface_mode])
        self._populate_enface_slab_combobox()
        self._refreshGUI(updateItems=UpdateUIItems(enfaceA_img=True, enfaceA_interp=True, enfaceA_indicators=True))

    def _update_enface_square_state(self, slab):
        shape = np.shape(slab)
        h = int(shape[0]) if len(shape) > 0 else 0
        w = int(shape[1]) if len(shape) > 1 else 0
        if h <= 0 or w <= 0:
            self._enface_display_side = 1
            self._enface_frame_scale = 1.0
            self._enface_ascan_scale = 1.0
            return
        side = max(h, w)
        self._enface_display_side = side
        self._enface_frame_scale = side / h
        self._enface_ascan_scale = side / w

    def _enface_slab_boundaries(self, curves, nrows, offsets):
        _record(curves, "curves")
        nrows = _whole(nrows, "nrows")
        defs = _workspace_module().ENFACE_SLAB_PRESETS.get(self._get_enface_slab_preset())
        if defs is None:
            return (None, None)
        surfaces = []
        for terms in defs:
            surface = None
            for key, weight in terms:
                if key not in curves:
                    return (None, None)
                term = np.asarray(curves[key], dtype=np.float64) * weight
                surface = term if surface is None else surface + term
            surfaces.append(surface)
        upper, lower = surfaces
        if _has_value_above_one(upper) or _has_value_above_one(lower):
            upper = upper + offsets
            lower = lower + offsets
        last = nrows - 1
        upper = np.clip(upper, 0, last).astype(np.int32)
        lower = np.clip(lower, 0, last).astype(np.int32)
        upper = np.clip(np.where(upper >= lower, lower, upper - 1), 0, last)
        lower = np.clip(np.where(lower <= upper, lower + 1, lower), 0, last)
        return (np.ascontiguousarray(upper, dtype=np.int32), np.ascontiguousarray(lower, dtype=np.int32))

    def _refresh_enface_projection(self):
        curve_data = self._main_field("gCurve_data")
        oct_volume, octa_volume = self._getOctVolumeData()
        volume = oct_volume if self._enface_mode == "oct" else octa_volume
        self._enface_proj_img = None
        item = self.imgItem_enface
        if volume is None or getattr(volume, "ndim", 0) < 3:
            item.clear()
            return
        offsets = curve_data.get("flatten_offset", 0) if self._flatten_on() else 0
        nrows = volume.shape[1]
        upper, lower = self._enface_slab_boundaries(curve_data["curves"], nrows, offsets)
        if upper is None or lower is None:
            item.clear()
            return
        proj_type = _workspace_module().ENFACE_PROJ_TYPES.get(self._enface_mode)
        try:
            image = dp.generate_enface_image(volume, upper, lower, proj_type=proj_type)
        except Exception:
            logger.warning("Failed to generate enface projection", exc_info=True)
            item.clear()
            return
        self._enface_proj_img = image
        self._update_enface_square_state(image)
        if self.isTranspose:
            image = image.T
        self._show_enface_square(item, image, self._enface_levels())

    # ================================================================= display levels and volume cache

    def _getOctVolumeData(self):
        if self._flatten_on():
            return (self._main_field("oct_data_flatten"), self._main_field("octa_data_flatten"))
        return (self._main_field("oct_data"), self._main_field("octa_data"))

    @staticmethod
    def _contrast_window(data, stored_range, spin_low, spin_high):
        spin_low = _real(spin_low, "spin_low")
        spin_high = _real(spin_high, "spin_high")
        arr = np.asarray(data)
        window = None
        if stored_range is not None:
            try:
                count = len(stored_range)
            except TypeError:
                count = -1
            if count == 2:
                smin, smax = float(stored_range[0]), float(stored_range[1])
                if smin < smax and (smax > 1.5 or arr.dtype.kind == "f"):
                    window = (smin, smax)
        if window is None:
            if arr.size == 0:
                return (0.0, 1.0)
            if arr.dtype.kind == "f":
                window = (float(np.nanmin(arr)), float(np.nanmax(arr)))
            else:
                window = (float(arr.min()), float(arr.max()))
        dmin, dmax = window
        if dmax <= dmin:
            dmax = float(np.iinfo(arr.dtype).max) if arr.dtype.kind in "iu" else dmin + 1.0
        span = dmax - dmin
        return (dmin + spin_low * span, dmin + spin_high * span)

    def _oct_display_levels(self):
        oct_data = self._getOctVolumeData()[0]
        if oct_data is None:
            return None
        ui = self.ui
        return self._contrast_window(
            oct_data,
            self._main_field("oct_data_range"),
            ui.doubleSpinBox_bframeB_cmbar_low.value(),
            ui.doubleSpinBox_bframeB_cmbar_high.value(),
        )

    def _oct_volume_as_display_uint8(self):
        oct_data = self._getOctVolumeData()[0]
        if oct_data is None:
            return None
        levels = self._oct_display_levels()
        if levels is None:
            return None
        return _windowed_uint8(oct_data, levels[0], levels[1])

    def _ensureVolumeDataOnPlots(self, oct_data):
        # The volume object itself is the key: held here, it cannot be mistaken for a later one.
        if oct_data is self._cached_volume_key:
            return
        self._cached_volume_key = oct_data
        if oct_data is not None:
            self.bframe_plot_a.setVolumeData(oct_data)
            self.bframe_plot_b.setVolumeData(oct_data)
            if np.ndim(oct_data) >= 3:
                self._bframe_b_slow_idx = int(np.shape(oct_data)[2]) // 2
                self._clamp_slow_scan_idx()
        else:
            empty = np.zeros((0, 0, 0), dtype=np.uint8)
            self.bframe_plot_a.setVolumeData(empty)
            self.bframe_plot_b.setVolumeData(empty)

    def _invalidateVolumeCache(self):
        self._cached_volume_key = None
        self._cached_octa_cmap = None
        self._cached_octa_lut = None
        self._last_browse_frame_idx = -1

    def _level_pair_changed(self, own, sister, own_is_low, items):
        value, other = own.value(), sister.value()
        if own_is_low and value >= other:
            own.setValue(other - 0.01)
        elif not own_is_low and value <= other:
            own.setValue(other + 0.01)
        self._refreshGUI(updateItems=items)

    def _enface_level_items(self):
        return UpdateUIItems(enfaceA_img=True, enfaceB_img=self._enface_mode == "layer")

    @Slot()
    def onDoubleSpinBox_enfaceA_cmbar_low_changed(self):
        ui = self.ui
        self._level_pair_changed(
            ui.doubleSpinBox_enfaceA_cmbar_low, ui.doubleSpinBox_enfaceA_cmbar_high, True, self._enface_level_items()
        )

    @Slot()
    def onDoubleSpinBox_enfaceA_cmbar_heigh_changed(self):
        ui = self.ui
        self._level_pair_changed(
            ui.doubleSpinBox_enfaceA_cmbar_high, ui.doubleSpinBox_enfaceA_cmbar_low, False, self._enface_level_items()
        )

    @Slot()
    def onDoubleSpinBox_bframeA_cmbar_low_changed(self):
        ui = self.ui
        self._level_pair_changed(
            ui.doubleSpinBox_bframeA_cmbar_low,
            ui.doubleSpinBox_bframeA_cmbar_high,
            True,
            UpdateUIItems(bframeA_octa=True),
        )

    @Slot()
    def onDoubleSpinBox_bframeA_cmbar_heigh_changed(self):
        ui = self.ui
        self._level_pair_changed(
            ui.doubleSpinBox_bframeA_cmbar_high,
            ui.doubleSpinBox_bframeA_cmbar_low,
            False,
            UpdateUIItems(bframeA_octa=True),
        )

    @Slot()
    def onDoubleSpinBox_bframeB_cmbar_low_changed(self):
        ui = self.ui
        self._level_pair_changed(
            ui.doubleSpinBox_bframeB_cmbar_low,
            ui.doubleSpinBox_bframeB_cmbar_high,
            True,
            UpdateUIItems(bframeA_oct=True, bframeB_oct=True),
        )

    @Slot()
    def onDoubleSpinBox_bframeB_cmbar_heigh_changed(self):
        ui = self.ui
        self._level_pair_changed(
            ui.doubleSpinBox_bframeB_cmbar_high,
            ui.doubleSpinBox_bframeB_cmbar_low,
            False,
            UpdateUIItems(bframeA_oct=True, bframeB_oct=True),
        )

    # ================================================================= stack save of the B-frame plots

    def _bind_plot_stack_save_window(self, plot):
        plot._display_levels = self._oct_display_levels
        orig_start = plot._start_save_worker
        workspace = self

        def _start_save_worker(save_type, filename, **kwargs):
            kwargs = dict(kwargs)
            if plot is workspace.bframe_plot_b and workspace.bframe_b_type == "Slow":
                stack, curves = workspace._slow_scan_volume_for_save()
                if stack is not None:
                    kwargs["volume_data"] = stack
                    kwargs["levels"] = (0.0, 255.0)
                    if save_type == "stack_with_curve" and curves is not None:
                        kwargs["gCurves_volume"] = curves
            else:
                windowed = workspace._oct_volume_as_display_uint8()
                if windowed is not None and kwargs.get("volume_data") is not None:
                    kwargs["volume_data"] = windowed
                    kwargs["levels"] = (0.0, 255.0)
            orig_start(save_type, filename, **kwargs)

        plot._start_save_worker = _start_save_worker

    def _slow_scan_volume_for_save(self):
        volume = self._getOctVolumeData()[0]
        if volume is None or getattr(volume, "ndim", 0) < 3:
            return (None, None)
        levels = self._oct_display_levels()
        if levels is None:
            return (None, None)
        arr = np.asarray(volume)
        lo, hi = float(levels[0]), float(levels[1])
        if arr.ndim == 3 and arr.dtype.type in _KERNEL_DTYPES and arr.dtype.isnative:
            stack = _kernels.slow_scan_stack_uint8(arr, lo, hi)
        else:
            stack = np.ascontiguousarray(_windowed_uint8(arr, lo, hi).transpose(2, 1, 0))
        curve_data = self._main_field("gCurve_data")
        curves = None
        if curve_data is not None and curve_data.get("curves", None):
            offsets = curve_data.get("flatten_offset", 0) if self._flatten_on() else 0
            curves = []
            for arr_c in curve_data["curves"].values():
                c = np.asarray(arr_c, dtype=np.float64)
                if _has_value_above_one(c):
                    c = c + offsets
                curves.append(c.T if c.ndim >= 2 else c)
        return (stack, curves)

    # ================================================================= indicators and slow-scan browsing

    @Slot(object)
    def onIndicatorChanged(self, indx):
        _list(indx, "indx")
        # the frame spin box limits the number to the volume's frames
        frame = _band_number(indx[self.indicatorDirection], self._enface_frame_scale or 1.0)
        slow_changed = False
        if self.bframe_b_type == "Slow":
            position = indx[1 - self.indicatorDirection]
            n = max(self._slow_ascan_count(), 1)
            new_idx = _band_number(position, self._enface_ascan_scale or 1.0, n) - 1
            slow_changed = new_idx != self._bframe_b_slow_idx
            self._bframe_b_slow_idx = new_idx
        spin = self._main_ui().spinBox_frameIdx
        before = spin.value()
        self._setFrameIdxFromIndicator(frame)
        if slow_changed and spin.value() == before:
            self._refreshGUI(updateItems=UpdateUIItems(bframeB_oct=True, bframeB_curve=True, enfaceA_indicators=True))

    @Slot(object)
    def onIndicatorEnfaceAChanged(self, indx):
        _list(indx, "indx")
        self._setFrameIdxFromIndicator(indx[self.indicatorDirection_enfaceA])

    @Slot(object)
    def onIndicatorEnfaceBChanged(self, indx):
        _list(indx, "indx")
        self._setFrameIdxFromIndicator(indx[self.indicatorDirection_enfaceB])

    def _isCtrlPressed(self):
        modifiers = QApplication.keyboardModifiers()
        return bool(modifiers & Qt.KeyboardModifier.ControlModifier) or bool(
            modifiers & Qt.KeyboardModifier.MetaModifier
        )

    def _mouse_browses(self, pos):
        return self.bframe_b_type == "Slow" and self._isCtrlPressed() and pos is not None and len(pos) >= 1

    @Slot(object)
    def onBframeAMousePos(self, pos):
        if self._mouse_browses(pos):
            self._setSlowScanIdx(round(pos[0]), refresh=True)

    @Slot(object)
    def onBframeBMousePos(self, pos):
        if self._mouse_browses(pos):
            self._setFrameIdxFromIndicator(round(pos[0]) + 1)

    def _setSlowScanIdx(self, idx, refresh=True):
        idx = _whole(idx, "idx")
        n = max(self._slow_ascan_count(), 1)
        idx = int(np.clip(idx, 0, n - 1))
        if idx == self._bframe_b_slow_idx:
            return
        self._bframe_b_slow_idx = idx
        if refresh:
            self._refreshGUI(updateItems=UpdateUIItems(bframeB_oct=True, bframeB_curve=True, enfaceA_indicators=True))

    def _enface_indicator_items(self):
        items = [self.imgItem_enface, self.imgItem_enface_interp_line]
        if self.bframe_b_type != "Slow":
            return items
        scale = self._enface_ascan_scale or 1.0
        size = getattr(self.enface_plot, "plotSize", None)
        if size is None or size[0] <= 1:
            side = float(self._enface_display_side or 1)
            extent_x = extent_y = side
        else:
            extent_x, extent_y = float(size[0]), float(size[1])
        position = float(np.clip(_band_middle(self._bframe_b_slow_idx + 1, scale), 0.0, max(extent_x, extent_y)))
        line = self._enface_bframe_b_line
        if self.isTranspose:
            xs, ys = (0.0, extent_x), (position, position)
        else:
            xs, ys = (position, position), (0.0, extent_x)
        line.setData(np.array(xs), np.array(ys))
        items.append(line)
        return items

    def _setFrameIdxFromIndicator(self, frame_idx):
        frame_idx = _whole(frame_idx, "frame_idx")
        main = self.parentWindow
        spin = main.ui.spinBox_frameIdx
        if spin.value() == frame_idx:
            return
        if main._isCtrlBrowseActive():
            spin.blockSignals(True)
            try:
                spin.setValue(frame_idx)
            finally:
                spin.blockSignals(False)
            main._scheduleBrowseRefresh()
        else:
            spin.setValue(frame_idx)

    def _refreshBrowseFrame(self):
        f = self._frame_number() - 1
        if f == self._last_browse_frame_idx:
            return
        self._last_browse_frame_idx = f
        ui = self._main_ui()
        items = UpdateUIItems(
            bframeA_oct=True,
            bframeA_curve=True,
            bframeB_oct=True,
            bframeB_curve=True,
            enfaceA_indicators=True,
            bframeA_octa=ui.checkBox_OCTA.isChecked(),
        )
        self._refreshGUI(updateItems=items, browse_mode=True)

    # ================================================================= frame and slow-scan indices

    def _curve_frame_idx(self, curve_data):
        f = self._frame_number() - 1
        if curve_data is not None:
            curves = curve_data.get("curves") or {}
            if curves:
                first = np.asarray(next(iter(curves.values())))
                if first.ndim >= 1 and first.shape[0] > 0:
                    f = min(f, first.shape[0] - 1)
        return max(f, 0)

    def _slow_ascan_count(self):
        volume = self._getOctVolumeData()[0]
        if volume is not None and np.ndim(volume) >= 3:
            return int(np.shape(volume)[2])
        curve_data = self._main_field("gCurve_data")
        if curve_data is None:
            return 1
        curves = curve_data.get("curves")
        if not curves:
            return 1
        first = np.asarray(next(iter(curves.values())))
        return int(first.shape[1]) if first.ndim >= 2 else 1

    def _clamp_slow_scan_idx(self):
        n = max(self._slow_ascan_count(), 1)
        self._bframe_b_slow_idx = int(min(max(int(self._bframe_b_slow_idx), 0), n - 1))

    # ================================================================= display controls

    def onTabChanged(self, autoRange=False, roi_update=False):
        if roi_update:
            self._refreshGUI(updateItems=UpdateUIItems(bframeA_curve=True))
        else:
            self._refreshGUI(updateItems=UpdateUIItems(all=True))
        if autoRange:
            self.bframe_plot_a.vb.autoRange()
            self.bframe_plot_b.vb.autoRange()
            self.enface_plot.vb.autoRange()

    def _set_face(self, button, icon_key, tooltip):
        button.setIcon(self.getIcon(icon_key))
        button.setToolTip(tooltip)

    @Slot()
    def onToggleBframeACurves(self):
        self._bframeA_curves_visible = not self._bframeA_curves_visible
        if self._bframeA_curves_visible:
            self._set_face(self.ui.pushButton_bframeA_curves, "curves-on", "Hide Curves")
        else:
            self._set_face(self.ui.pushButton_bframeA_curves, "curves-off", "Show Curves")
        self._refreshGUI(updateItems=UpdateUIItems(bframeA_curve=True))

    @Slot()
    def onTranspose(self):
        self.isTranspose = not self.isTranspose
        self.indicatorDirection = 0 if self.isTranspose else 1
        if self.isTranspose:
            self._set_face(self.ui.pushButton_transp, "transpose-on", "Transpose ON")
        else:
            self._set_face(self.ui.pushButton_transp, "transpose-off", "Transpose OFF")
        self.onResetCamera()
        self._refreshGUI(
            updateItems=UpdateUIItems(enfaceA_img=True, enfaceA_interp=True, enfaceB_img=True, enfaceA_indicators=True)
        )
        self.enface_plot.vb.autoRange()

    def _visibility_changed(self):
        slab_changed = self._sync_enface_slab_combobox()
        self._refreshGUI(
            updateItems=UpdateUIItems(
                bframeA_curve=True,
                bframeB_curve=True,
                enfaceA_img=slab_changed,
                enfaceA_interp=slab_changed,
                enfaceB_img=slab_changed,
            )
        )

    @Slot(int)
    def on_changedAllLayerVisibility(self, state):
        checked = getattr(state, "value", state) != 0  # a Qt check state or its number
        for row in self.curve_ui_mapping.values():
            box = row["visible"]
            box.blockSignals(True)
            try:
                box.setChecked(checked)
            finally:
                box.blockSignals(False)
        self._visibility_changed()

    @Slot(int)
    def on_changedLayerVisibility(self, state):
        self._visibility_changed()

    @Slot(str)
    def onCorrector_changed(self, text):
        _text(text, "text")
        self.bframe_plot_b.setEditorType(text)

    @Slot()
    def onChangeBframeType(self):
        ui, cp = self.ui, self.controlPanel
        if self.bframe_b_type == "Fast":
            self.bframe_b_type = "Slow"
            self._set_face(ui.pushButton_bframe_type, "slow", "Change to Fast Scan View")
            self.bframe_plot_b.setEnableEditorMenu(False)
            cp.comboBox_corrector.setCurrentText("None")
            cp.comboBox_corrector.setEnabled(False)
        else:
            self.bframe_b_type = "Fast"
            self._set_face(ui.pushButton_bframe_type, "fast", "Change to Slow Scan View")
            self.bframe_plot_b.setEnableEditorMenu(True)
            cp.comboBox_corrector.setEnabled(True)
        self._sync_bframe_b_corrector_menu()
        self._clamp_slow_scan_idx()
        self._refreshGUI(
            updateItems=UpdateUIItems(bframeB_oct=True, bframeA_octa=True, bframeB_curve=True, enfaceA_indicators=True)
        )

    def _sync_bframe_b_corrector_menu(self):
        show_correctors = self.bframe_b_type != "Slow"
        menu = getattr(self.bframe_plot_b, "menu", None)
        if menu is None:
            return
        for action in menu.actions():
            text = action.text() or ""
            if text.startswith("Corrector:"):
                action.setVisible(show_correctors)
                if not show_correctors:
                    action.setEnabled(False)
                    action.setChecked(False)

    @Slot()
    def onChangeBframeLayout(self):
        if self._bframe_docks_vertical:
            self.view_dock_area.moveDock(self.dock_bframe_b, "right", self.dock_bframe_a)
            self._bframe_docks_vertical = False
            self._set_face(self.ui.pushButton_layoutdirection, "hlayout", "Change to Vertical Layout")
        else:
            self.view_dock_area.moveDock(self.dock_bframe_b, "bottom", self.dock_bframe_a)
            self._bframe_docks_vertical = True
            self._set_face(self.ui.pushButton_layoutdirection, "vlayout", "Change to Horizontal Layout")

    @Slot(object)
    def onColormap_changed(self, cmpbar):
        if cmpbar == self.enfaceA_cmpbar:
            if self._enface_mode == "layer":
                self._refreshGUI(updateItems=UpdateUIItems(enfaceB_img=True))
        elif cmpbar == self.bframeA_cmpbar:
            self._refreshGUI(updateItems=UpdateUIItems(bframeA_octa=True))
        elif cmpbar == self.bframeB_cmpbar:
            logger.info("BFrame A: %s", self.bframeB_cmpbar.colorMap())

    @Slot(object)
    def on_changedLayerBoundryStyle(self, btn):
        self._refreshGUI(updateItems=UpdateUIItems(bframeA_curve=True, bframeB_curve=True))

    @Slot()
    def onEnfaceA_Slab_changed(self):
        self._refreshGUI(
            updateItems=UpdateUIItems(enfaceA_img=True, enfaceA_interp=True, enfaceB_img=self._enface_mode == "layer")
        )

    @Slot(object)
    def onPermute_changed(self, state):
        self._refreshGUI(updateItems=UpdateUIItems())

    @Slot(object)
    def onFlip_changed(self, state):
        self._refreshGUI(updateItems=UpdateUIItems())

    # ================================================================= curve edits and interpolation switches

    def _fresh_key_masks(self):
        curve_data = self._main_field("gCurve_data")
        if curve_data is not None:
            self.interp_key_curve_ranges = {
                key: np.zeros(np.shape(arr), dtype=np.uint8) for key, arr in curve_data["curves"].items()
            }

    @Slot()
    def onRunInterpolation(self):
        if self.enableInterpolation:
            self._fresh_key_masks()
        self._refreshGUI(updateItems=UpdateUIItems(enfaceA_interp=True))

    @Slot()
    def onSwitchInterpolation(self):
        self.enableInterpolation = not self.enableInterpolation
        self._fresh_key_masks()
        cp = self.controlPanel
        on = self.enableInterpolation
        cp.pushButton_Switch_Interp.setText("Interpolation: " + ("ON" if on else "OFF"))
        cp.pushButton_Switch_Interp.setIcon(self.getIcon("ON" if on else "OFF"))
        cp.pushButton_Restart_Interp.setEnabled(on)
        cp.pushButton_Restart_Interp.setIcon(self.getIcon("run" if on else "run-disabled"))
        cp.spinBox_Interp_step.setEnabled(not on)
        self._refreshGUI(updateItems=UpdateUIItems(enfaceA_interp=True))

    @Slot(int, object)
    def _on_SegData_Edited(self, idx, curve):
        idx = _whole(idx, "idx")
        curve_data = self._main_field("gCurve_data")
        curves = curve_data["curves"]
        f = self._frame_number() - 1
        stored = curve_data.get("flatten_offset", 0) if self._flatten_on() else 0
        key = list(curves.keys())[idx]
        self._set_slab_by_key(key)
        target = curves[key]
        if self.bframe_b_type == "Slow":
            # B-frame B shows the slow-scan cross-section: the edit is the column of the
            # shown A-scan through every frame, not a frame row.
            self._clamp_slow_scan_idx()
            column = self._bframe_b_slow_idx
            target[:, column] = np.asarray(curve) - _column_offsets(stored, np.shape(target), column)
        else:
            offsets = stored if np.ndim(stored) == 0 else stored[f]
            target[f] = np.asarray(curve) - offsets
        self._refreshGUI(
            updateItems=UpdateUIItems(bframeA_curve=True, enfaceA_img=True, enfaceA_interp=True, enfaceB_img=True)
        )

    @Slot(int, object)
    def _on_CurveEdit_range_changed(self, idx, bounds):
        _whole(idx, "idx")
        _list(bounds, "bounds")
        if not self.enableInterpolation:
            return
        key = self._get_slab_key()
        if self.bframe_b_type == "Slow":
            # The stretch runs over frames at the shown A-scan: every edited frame is a key
            # region of that one A-scan. All but the last are marked here; the last goes
            # through the interpolation, which then sees them all. An end that is not
            # finite names no frame: the stretch is a gap and marks nothing.
            ends = (float(bounds[0]), float(bounds[1]))
            if not all(np.isfinite(ends)):
                return
            self._clamp_slow_scan_idx()
            column = self._bframe_b_slow_idx
            first, last = sorted((int(np.floor(ends[0])), int(np.ceil(ends[1]))))
            masks = self.interp_key_curve_ranges
            if masks is not None and key in masks and last > first:
                mask = masks[key]
                mask[max(first, 0) : min(last, mask.shape[0]), column] = 1
            self._update_interp_regions([key, last, column, column])
            return
        self._update_interp_regions([key, self._frame_number() - 1, bounds[0], bounds[1]])

    @Slot(str)
    def _on_CurveEditorType_Changed(self, editor_type):
        _text(editor_type, "editor_type")
        combo = self.controlPanel.comboBox_corrector
        combo.blockSignals(True)
        try:
            combo.setCurrentText(editor_type[:1].upper() + editor_type[1:].lower())
        finally:
            combo.blockSignals(False)
