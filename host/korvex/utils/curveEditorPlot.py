"""Curve editor plot: a plot item that draws boundary curves over a B-frame and
lets the user redraw them with the mouse.

Editors ("correctors"):

* ``None``     -- curves are shown, not edited; dragging pans the view.
* ``Liner``    -- press near a curve and draw: every column the pointer passes
                  takes the pointer's row (gaps between two pointer samples are
                  filled linearly).
* ``Livewire`` -- press near a curve and drag: the stretch between the press and
                  the pointer follows the strongest vertical edges of the shown
                  image (a shortest path over the columns), committed on release.
* ``Anchors``  -- the curve is shown with control points; drag one (or press
                  anywhere near the curve to add one) and the curve between its
                  neighbouring control points follows a monotone cubic through them.

Each finished edit emits ``sigCurveChanged(index, new_rows)`` followed by
``sigControlPointChanged(index, [first_column, last_column])``.
"""

from __future__ import annotations

import logging
import weakref

import numpy as np
import pyqtgraph as pg
from PySide6.QtCore import Qt, Signal
from PySide6.QtGui import QAction, QActionGroup, QColor
from PySide6.QtWidgets import QFileDialog, QGraphicsItem

from ._ownerViewBox import OwnerViewBox

logger = logging.getLogger("korvex.utils.curveEditorPlot")

EDITOR_TYPES = ("None", "Liner", "Livewire", "Anchors")
CORRECTOR_PREFIX = "Corrector: "
PICK_TOLERANCE_PX = 10.0


def _call_if_alive(ref, name, *args):
    """Call method `name` of the plot behind the weak reference `ref`, if it still lives.

    The view box's menu and its actions hold their signal connections on the Qt side,
    out of sight of Python's garbage collector: a handler that held the plot itself
    would keep the plot, its menu and whatever owns the plot alive for good."""
    plot = ref()
    if plot is not None:
        return getattr(plot, name)(*args)
    return None


def _normalise_editor_type(editor_type) -> str:
    if not isinstance(editor_type, str):
        raise TypeError("editor type must be a text")
    for name in EDITOR_TYPES:
        if name.lower() == editor_type.strip().lower():
            return name
    raise ValueError(f"unknown editor type {editor_type!r}; expected one of {', '.join(EDITOR_TYPES)}")


def livewire_path(cost: np.ndarray, c0: int, r0: float, c1: int, r1: float, max_step: int = 2) -> np.ndarray:
    """Rows of the cheapest path through ``cost`` (rows x columns) from (r0, c0)
    to (r1, c1), one row per column, moving at most ``max_step`` rows between
    neighbouring columns.  Returns the rows for columns min(c0, c1)..max(c0, c1)."""
    if c0 > c1:
        c0, r0, c1, r1 = c1, r1, c0, r0
    rows = cost.shape[0]
    r0 = int(np.clip(round(r0), 0, rows - 1))
    r1 = int(np.clip(round(r1), 0, rows - 1))
    n = c1 - c0 + 1
    if n == 1:
        return np.array([r1], dtype=np.float64)
    acc = np.full(rows, np.inf)
    acc[r0] = cost[r0, c0]
    back = np.zeros((n, rows), dtype=np.int64)
    idx = np.arange(rows)
    for j in range(1, n):
        best = np.full(rows, np.inf)
        arg = np.zeros(rows, dtype=np.int64)
        for d in range(-max_step, max_step + 1):
            src = idx + d
            ok = (src >= 0) & (src < rows)
            cand = np.full(rows, np.inf)
            cand[ok] = acc[src[ok]] + 0.05 * abs(d)
            better = cand < best
            best[better] = cand[better]
            arg[better] = src[better]
        acc = best + cost[:, c0 + j]
        back[j] = arg
    out = np.empty(n, dtype=np.float64)
    r = r1 if np.isfinite(acc[r1]) else int(np.argmin(acc))
    for j in range(n - 1, -1, -1):
        out[j] = r
        r = back[j, r]
    return out


def edge_cost(image: np.ndarray) -> np.ndarray:
    """Cost image for the livewire: low on strong vertical intensity edges."""
    img = np.asarray(image, dtype=np.float64)
    if img.ndim == 3:
        img = img[..., :3].mean(axis=2)
    grad = np.zeros_like(img)
    if img.shape[0] > 2:
        grad[1:-1] = np.abs(img[2:] - img[:-2])
    peak = grad.max()
    if peak <= 0:
        return np.ones_like(img)
    return 1.0 - grad / peak + 1e-3


def _pchip_segment(xs: np.ndarray, ys: np.ndarray, x_new: np.ndarray) -> np.ndarray:
    if len(xs) < 2:
        return np.full(len(x_new), ys[0], dtype=np.float64)
    from scipy.interpolate import PchipInterpolator

    return PchipInterpolator(xs, ys)(x_new)


class CurveEditorPlot(pg.PlotItem):
    """Plot of one B-frame with its boundary curves, region of interest and the
    curve editors described in the module text."""

    sigMousePosChanged = Signal(object)
    sigCurveChanged = Signal(int, object)
    sigControlPointChanged = Signal(int, object)
    sigCurveEditorTypeChanged = Signal(str)

    def __init__(self, parent=None, enableEditorMenu=True, parentWindow=None, **kwargs):
        vb = kwargs.pop("viewBox", None) or OwnerViewBox()
        super().__init__(parent=parent, viewBox=vb, **kwargs)
        if isinstance(vb, OwnerViewBox):
            vb._owner = self
        self.parentWindow = parentWindow
        self._added_items: list = []
        self._curves: list[np.ndarray] = []
        self._curve_props: list[dict] = []
        self._curve_items: list = []
        self._gCurves = None
        self._volume_data = None
        self._roi = None
        self._roi_items: list = []
        self._editor_type = "None"
        self._selected_idx = None
        self._edit = None
        self._anchor_item = None
        self._display_levels = None
        self._scene_connected = None
        self._pointer_inside = False

        self.menu = self.vb.menu
        me = weakref.ref(self)
        self._corrector_group = QActionGroup(self.menu)
        self._corrector_group.setExclusive(True)
        self._corrector_actions = {}
        self.menu.addSeparator()
        for name in EDITOR_TYPES:
            act = QAction(CORRECTOR_PREFIX + name, self.menu)
            act.setCheckable(True)
            act.setChecked(name == "None")
            act.triggered.connect(lambda checked=False, n=name: _call_if_alive(me, "_on_menu_editor", n, checked))
            self._corrector_group.addAction(act)
            self.menu.addAction(act)
            self._corrector_actions[name] = act
        self.menu.addSeparator()
        self._curve_menu = self.menu.addMenu("Edit curve")
        self._curve_menu_group = QActionGroup(self._curve_menu)
        self.menu.addSeparator()
        self._save_stack_action = self.menu.addAction("Save stack...")
        self._save_stack_action.triggered.connect(lambda: _call_if_alive(me, "_ask_save", "stack"))
        self._save_curve_stack_action = self.menu.addAction("Save stack with curves...")
        self._save_curve_stack_action.triggered.connect(lambda: _call_if_alive(me, "_ask_save", "stack_with_curve"))
        self._enable_editor_menu = True
        self.setEnableEditorMenu(bool(enableEditorMenu))
        self.setFlag(QGraphicsItem.GraphicsItemFlag.ItemSendsScenePositionChanges, True)

    # ------------------------------------------------------------ scene hookup
    def itemChange(self, change, value):
        result = super().itemChange(change, value)
        if change == QGraphicsItem.GraphicsItemChange.ItemSceneHasChanged:
            self._connect_scene()
        return result

    def _connect_scene(self):
        scene = self.scene()
        if scene is self._scene_connected:
            return
        if self._scene_connected is not None:
            try:
                self._scene_connected.sigMouseMoved.disconnect(self._on_scene_mouse_moved)
            except (RuntimeError, TypeError):
                pass
        self._scene_connected = scene
        if scene is not None and hasattr(scene, "sigMouseMoved"):
            scene.sigMouseMoved.connect(self._on_scene_mouse_moved)

    def _on_scene_mouse_moved(self, scene_pos):
        if self.vb.sceneBoundingRect().contains(scene_pos):
            p = self.vb.mapSceneToView(scene_pos)
            self._pointer_inside = True
            self.sigMousePosChanged.emit([float(p.x()), float(p.y())])
        elif self._pointer_inside:
            self._pointer_inside = False
            self.sigMousePosChanged.emit(None)

    # ------------------------------------------------------------ data in
    def set_added_items(self, items):
        """Items (such as the B-frame image) kept in the plot under the curves;
        ``clear`` leaves them in place."""
        if items is None:
            items = []
        elif not isinstance(items, (list, tuple)):
            items = [items]
        self._added_items = list(items)
        for it in self._added_items:
            if it not in self.items:
                self.addItem(it)

    def set_curve(self, curves, props):
        curves = list(curves)
        props = list(props)
        if len(curves) != len(props):
            raise ValueError("set_curve needs one property map per curve")
        self._curves = [np.array(c, dtype=np.float64, copy=True).reshape(-1) for c in curves]
        self._curve_props = [dict(p) for p in props]
        if self._selected_idx is not None and self._selected_idx >= len(self._curves):
            self._selected_idx = None

    def get_curves(self):
        return [c.copy() for c in self._curves]

    def setVolumeGCurves(self, curves):
        self._gCurves = curves

    def setVolumeData(self, volume):
        self._volume_data = volume

    def set_roi(self, roi):
        roi = list(roi) if roi is not None else None
        if roi is not None and len(roi) != 2:
            raise ValueError("the region of interest is a pair (top, bottom)")
        self._roi = roi

    # ------------------------------------------------------------ editor type
    def editorType(self) -> str:
        return self._editor_type

    def setEditorType(self, editor_type):
        name = _normalise_editor_type(editor_type)
        self._editor_type = name
        self._corrector_actions[name].setChecked(True)
        self._cancel_edit()
        self._update_anchor_item()

    def setEnableEditorMenu(self, enable):
        self._enable_editor_menu = bool(enable)
        self._curve_menu.menuAction().setVisible(self._enable_editor_menu)
        for act in self._corrector_actions.values():
            act.setVisible(self._enable_editor_menu)
            if self._enable_editor_menu:
                act.setEnabled(True)

    def _on_menu_editor(self, name, checked=True):
        if not checked:
            return
        if name != self._editor_type:
            self._editor_type = name
            self._cancel_edit()
            self._update_anchor_item()
            self.sigCurveEditorTypeChanged.emit(name)

    # ------------------------------------------------------------ drawing
    def clear(self):
        """Remove the curves, the region of interest and the editor marks; the
        kept items stay."""
        self._cancel_edit()
        for it in self._curve_items + self._roi_items:
            if it.scene() is not None:
                self.removeItem(it)
        if self._anchor_item is not None:
            self.removeItem(self._anchor_item)
            self._anchor_item = None
        self._curve_items = []
        self._roi_items = []
        self._curves = []
        self._curve_props = []
        self._selected_idx = None
        self._roi = None
        self._menu_key = None

    def plot(self, *args, **kwargs):
        """Redraw the curves and the region of interest (with arguments: the
        plotting toolkit's own ``plot``).

        The line items of an earlier redraw are reused: a redraw only hands them
        new points, pens and visibility, so stepping through frames stays cheap."""
        if args or kwargs:
            return super().plot(*args, **kwargs)
        n = len(self._curves)
        pool = self.__dict__.setdefault("_curve_pool", [])
        while len(pool) < n:
            item = pg.PlotCurveItem(connect="finite")
            item.setZValue(20)
            pool.append(item)
        for item in self._curve_items[n:]:
            if item.scene() is not None:
                self.removeItem(item)
        self._curve_items = pool[:n]
        for i, item in enumerate(self._curve_items):
            props = self._curve_props[i]
            if item.scene() is None:
                self.addItem(item)
            self._style_curve(item, i)
            visible = bool(props.get("is_visible", True))
            if visible:  # a hidden line gets its points when it is shown again
                self._set_curve_data(item, self._curves[i], props.get("connect", "finite"))
            item.setVisible(visible)
        roi_pool = self.__dict__.setdefault("_roi_pool", [])
        rows = [] if self._roi is None else [float(y) for y in self._roi]
        while len(roi_pool) < len(rows):
            line = pg.InfiniteLine(
                angle=0, movable=False, pen=pg.mkPen((255, 220, 0, 200), width=1, style=Qt.PenStyle.DashLine)
            )
            line.setZValue(15)
            roi_pool.append(line)
        for line in self._roi_items[len(rows) :]:
            if line.scene() is not None:
                self.removeItem(line)
        self._roi_items = roi_pool[: len(rows)]
        for line, y in zip(self._roi_items, rows):
            if line.scene() is None:
                self.addItem(line, ignoreBounds=True)
            line.setValue(y)
        self._update_anchor_item()
        menu_key = (tuple(bool(p.get("is_visible", True)) for p in self._curve_props), self._selected_idx)
        if menu_key != self.__dict__.get("_menu_key"):
            self._menu_key = menu_key
            self._rebuild_curve_menu()

    def _rebuild_curve_menu(self):
        for act in self._curve_menu.actions():
            self._curve_menu_group.removeAction(act)
        self._curve_menu.clear()
        me = weakref.ref(self)
        for i, props in enumerate(self._curve_props):
            act = self._curve_menu.addAction(f"Curve {i + 1}")
            act.setCheckable(True)
            act.setChecked(i == self._selected_idx)
            act.setVisible(bool(props.get("is_visible", True)))
            self._curve_menu_group.addAction(act)
            act.triggered.connect(lambda checked=False, i=i: _call_if_alive(me, "selectCurve", i))

    def selectCurve(self, idx):
        """Make curve ``idx`` the one the editors work on, also where it has no
        points yet (a boundary that was never found)."""
        if idx is not None and not (0 <= int(idx) < len(self._curves)):
            raise IndexError(f"no curve {idx}")
        self._selected_idx = None if idx is None else int(idx)
        for i, act in enumerate(self._curve_menu.actions()):
            act.setChecked(i == self._selected_idx)
        self._restyle_selected()
        self._update_anchor_item()

    def selectedCurve(self):
        return self._selected_idx

    def _style_curve(self, item, i):
        props = self._curve_props[i]
        color = props.get("color", (255, 0, 0, 255))
        width = float(props.get("width", 2))
        if i == self._selected_idx and self._editor_type != "None":
            width += 1.5
        style = props.get("style")
        key = (
            color.getRgb() if isinstance(color, QColor) else tuple(color),
            width,
            None if style is None else int(Qt.PenStyle(style).value if not isinstance(style, int) else style),
        )
        if getattr(item, "_pen_key", None) == key:
            return  # the same pen: no restyle of the item
        pen = pg.mkPen(color=tuple(color) if not isinstance(color, QColor) else color, width=width)
        if style is not None:
            pen.setStyle(Qt.PenStyle(style) if not isinstance(style, Qt.PenStyle) else style)
        item.setPen(pen)
        item._pen_key = key

    @staticmethod
    def _set_curve_data(item, curve, connect="finite"):
        y = np.asarray(curve, dtype=np.float64)
        show = y.copy()
        show[~(show > 0)] = np.nan  # row 0 marks columns where the boundary was not found
        item.setData(np.arange(len(y), dtype=np.float64), show, connect=connect)

    # ------------------------------------------------------------ editing
    def _pixel_tolerance(self) -> float:
        try:
            px = self.vb.viewPixelSize()
            return max(2.0, PICK_TOLERANCE_PX * float(px[1]))
        except Exception:
            return 5.0

    def _visible(self, i) -> bool:
        return bool(self._curve_props[i].get("is_visible", True)) if i < len(self._curve_props) else False

    def _pick_curve(self, x: float, y: float):
        col = int(round(x))
        best, best_d = None, None
        for i, curve in enumerate(self._curves):
            if not self._visible(i) or not (0 <= col < len(curve)):
                continue
            v = curve[col]
            if not np.isfinite(v) or v <= 0:
                continue
            d = abs(v - y)
            if best_d is None or d < best_d:
                best, best_d = i, d
        if best is not None and best_d <= self._pixel_tolerance():
            return best
        return None

    def _current_image(self):
        order = pg.getConfigOption("imageAxisOrder")
        for it in self._added_items:
            img = getattr(it, "image", None)
            if isinstance(img, np.ndarray) and img.ndim >= 2 and img.size:
                return img if order == "row-major" else np.swapaxes(img, 0, 1)
        return None

    def _begin_edit(self, pos) -> bool:
        if self._editor_type == "None" or not self._curves:
            return False
        x, y = float(pos.x()), float(pos.y())
        if self._editor_type == "Anchors" and self._selected_idx is not None:
            anchor = self._nearest_anchor(self._selected_idx, x, y)
            if anchor is not None:
                idx = self._selected_idx
            else:
                idx = self._pick_curve(x, y)
        else:
            idx = self._pick_curve(x, y)
        if (
            idx is None
            and self._editor_type in ("Liner", "Livewire")
            and self._selected_idx is not None
            and self._selected_idx < len(self._curves)
            and self._visible(self._selected_idx)
        ):
            idx = self._selected_idx  # draw the chosen curve wherever the pointer starts
        if idx is None:
            return False
        n = len(self._curves[idx])
        col = int(np.clip(round(x), 0, n - 1))
        self._selected_idx = idx
        self._edit = {
            "idx": idx,
            "original": self._curves[idx].copy(),
            "start_col": col,
            "start_row": y,
            "last_col": col,
            "last_row": y,
            "lo": col,
            "hi": col,
        }
        if self._editor_type == "Anchors":
            anchors = self._anchors_for(idx)
            if col not in anchors:
                anchors = np.sort(np.append(anchors, col))
            self._edit["anchors"] = anchors
            near = self._nearest_anchor(idx, x, y)
            self._edit["anchor_col"] = near if near is not None else col
        if self._editor_type == "Livewire":
            image = self._current_image()
            self._edit["cost"] = edge_cost(image) if image is not None and image.shape[1] >= n else None
        if self._editor_type == "Liner":
            self._curves[idx][col] = y
        self._restyle_selected()
        return True

    def _continue_edit(self, pos):
        e = self._edit
        if e is None:
            return
        idx = e["idx"]
        curve = self._curves[idx]
        n = len(curve)
        x, y = float(pos.x()), float(pos.y())
        col = int(np.clip(round(x), 0, n - 1))
        if self._editor_type == "Liner":
            c0, r0 = e["last_col"], e["last_row"]
            if col == c0:
                curve[col] = y
            else:
                cols = np.arange(min(c0, col), max(c0, col) + 1)
                curve[cols] = np.interp(cols, [c0, col] if c0 < col else [col, c0], [r0, y] if c0 < col else [y, r0])
            e["last_col"], e["last_row"] = col, y
            e["lo"], e["hi"] = min(e["lo"], col), max(e["hi"], col)
        elif self._editor_type == "Livewire":
            curve[:] = e["original"]
            cost = e.get("cost")
            c0, r0 = e["start_col"], e["start_row"]
            lo, hi = min(c0, col), max(c0, col)
            if cost is not None and cost.shape[1] > hi:
                rows = livewire_path(cost, c0, r0, col, y)
            else:
                rows = np.interp(
                    np.arange(lo, hi + 1), [c0, col] if c0 <= col else [col, c0], [r0, y] if c0 <= col else [y, r0]
                )
            curve[lo : hi + 1] = rows
            e["lo"], e["hi"] = lo, hi
        elif self._editor_type == "Anchors":
            anchors = e["anchors"]
            a_col = e["anchor_col"]
            k = int(np.searchsorted(anchors, a_col))
            left = int(anchors[k - 1]) if k > 0 else a_col
            right = int(anchors[k + 1]) if k + 1 < len(anchors) else a_col
            base = e["original"]
            xs = sorted({left, a_col, right})
            ys = [y if c == a_col else base[c] for c in xs]
            seg = np.arange(left, right + 1)
            curve[left : right + 1] = _pchip_segment(np.array(xs, float), np.array(ys, float), seg)
            e["lo"], e["hi"] = left, right
        self._refresh_curve_item(idx)

    def _finish_edit(self):
        e = self._edit
        self._edit = None
        if e is None:
            return
        idx = e["idx"]
        if np.array_equal(self._curves[idx], e["original"], equal_nan=True):
            self._update_anchor_item()
            return
        self._update_anchor_item()
        self.sigCurveChanged.emit(idx, self._curves[idx].copy())
        self.sigControlPointChanged.emit(idx, [int(e["lo"]), int(e["hi"])])

    def _cancel_edit(self):
        e = self._edit
        self._edit = None
        if e is not None and e["idx"] < len(self._curves):
            self._curves[e["idx"]][:] = e["original"]
            self._refresh_curve_item(e["idx"])

    # Mouse hooks of the owning view box.
    def _drag_begin(self, pos) -> bool:
        return self._begin_edit(pos)

    def _drag_move(self, pos):
        self._continue_edit(pos)

    def _drag_end(self):
        self._finish_edit()

    def _click(self, pos) -> bool:
        """A click selects the curve under the pointer for editing; in the
        Liner editor it also sets that one column."""
        if self._editor_type == "None" or not self._curves:
            return False
        x, y = float(pos.x()), float(pos.y())
        idx = self._pick_curve(x, y)
        if idx is None:
            return False
        self.selectCurve(idx)
        return True

    def _refresh_curve_item(self, idx):
        if idx < len(self._curve_items):
            self._set_curve_data(self._curve_items[idx], self._curves[idx])

    def _restyle_selected(self):
        for i, item in enumerate(self._curve_items):
            self._style_curve(item, i)

    # ------------------------------------------------------------ anchors
    def _anchors_for(self, idx) -> np.ndarray:
        n = len(self._curves[idx])
        step = max(2, n // 12)
        cols = list(range(0, n, step))
        if cols[-1] != n - 1:
            cols.append(n - 1)
        return np.asarray(cols, dtype=np.int64)

    def _nearest_anchor(self, idx, x, y):
        anchors = self._anchors_for(idx)
        curve = self._curves[idx]
        tol = self._pixel_tolerance()
        d = np.hypot(anchors - x, curve[anchors] - y)
        k = int(np.argmin(d))
        return int(anchors[k]) if d[k] <= tol else None

    def _update_anchor_item(self):
        show = (
            self._editor_type == "Anchors" and self._selected_idx is not None and self._selected_idx < len(self._curves)
        )
        if not show:
            if self._anchor_item is not None:
                self._anchor_item.setVisible(False)
            return
        if self._anchor_item is None:
            self._anchor_item = pg.ScatterPlotItem(size=8, symbol="o")
            self._anchor_item.setZValue(25)
        if self._anchor_item.scene() is None:
            self.addItem(self._anchor_item)
        idx = self._selected_idx
        anchors = self._anchors_for(idx)
        color = self._curve_props[idx].get("color", (255, 255, 255, 255))
        self._anchor_item.setData(
            anchors.astype(float),
            self._curves[idx][anchors],
            brush=pg.mkBrush(tuple(color) if not isinstance(color, QColor) else color),
            pen=pg.mkPen("w"),
        )
        self._anchor_item.setVisible(True)

    # ------------------------------------------------------------ stack save
    def _ask_save(self, save_type):
        parent = self.parentWindow if hasattr(self.parentWindow, "window") else None
        filename, _ = QFileDialog.getSaveFileName(parent, "Save Stack", "", "TIFF Files (*.tif *.tiff)")
        if not filename:
            return
        curves = None
        if save_type == "stack_with_curve" and isinstance(self._gCurves, dict):
            curves = [np.asarray(c, dtype=np.float64) for c in self._gCurves.values()]
        levels = self._display_levels() if callable(self._display_levels) else None
        self._start_save_worker(
            save_type, filename, volume_data=self._volume_data, levels=levels, gCurves_volume=curves
        )

    def _start_save_worker(self, save_type, filename, volume_data=None, levels=None, gCurves_volume=None, **kwargs):
        """Write the volume as an 8-bit TIFF stack; "stack_with_curve" burns the
        curves (one array per boundary: stack frame x column -> row) into an
        RGB stack in the curves' colours."""
        from korvex.utils.fileIO import FileIO

        if volume_data is None or np.asarray(volume_data).ndim != 3 or np.asarray(volume_data).size == 0:
            raise ValueError("there is no volume to save")
        vol = np.asarray(volume_data)
        if levels is None and callable(self._display_levels):
            levels = self._display_levels()
        if vol.dtype != np.uint8 or (levels is not None and tuple(levels) != (0.0, 255.0)):
            lo, hi = (
                (float(levels[0]), float(levels[1])) if levels is not None else (float(vol.min()), float(vol.max()))
            )
            scale = 255.0 / (hi - lo) if hi > lo else 0.0
            vol = np.clip((vol.astype(np.float32) - lo) * scale, 0, 255).astype(np.uint8)
        if save_type == "stack_with_curve":
            rgb = np.repeat(vol[..., None], 3, axis=3)
            frames, rows, cols = vol.shape
            for k, curve in enumerate(gCurves_volume or []):
                c = np.asarray(curve, dtype=np.float64)
                if c.ndim != 2 or c.shape[0] != frames or c.shape[1] != cols:
                    continue
                color = (255, 0, 0)
                if k < len(self._curve_props):
                    color = tuple(int(v) for v in tuple(self._curve_props[k].get("color", color))[:3])
                ok = np.isfinite(c) & (c > 0)
                f_idx, c_idx = np.nonzero(ok)
                r_idx = np.clip(np.rint(c[ok]).astype(np.int64), 0, rows - 1)
                rgb[f_idx, r_idx, c_idx] = color
            FileIO.write_stack_image_file(filename, rgb)
        else:
            FileIO.write_stack_image_file(filename, vol)
        logger.info("Saved %s to %s", save_type, filename)


__all__ = ["CurveEditorPlot", "EDITOR_TYPES", "livewire_path", "edge_cost"]
