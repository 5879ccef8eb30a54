"""Indicator plot: an image plot (such as an en-face projection) with a frame
indicator line that the user drags or clicks to pick a frame.

The indicator position is a pair of display coordinates (x, y).  The element
named by ``setDirection`` (0: x, 1: y) lies on the frame axis and is shown as a
line across the plot; the other element is the position along that line (the
A-scan axis), taken from the pointer when the user moves the indicator.
"""

from __future__ import annotations

import logging

import numpy as np
import pyqtgraph as pg
from PySide6.QtCore import Signal

from ._ownerViewBox import OwnerViewBox

logger = logging.getLogger("korvex.utils.indicatorPlot")

GRAB_TOLERANCE_PX = 8.0


class IndicatorPlot(pg.PlotItem):
    """Plot holding a set of items and a movable frame indicator."""

    sigIndicatorChanged = Signal(object)

    def __init__(self, parent=None, parentWindow=None, **kwargs):
        vb = kwargs.pop("viewBox", None) or OwnerViewBox()
        super().__init__(parent=parent, viewBox=vb, **kwargs)
        if isinstance(vb, OwnerViewBox):
            vb._owner = self
        self.parentWindow = parentWindow
        self.plotSize = None
        self.isTransposed = False
        self.indicatorDirection = 1
        self._indicator_pos = None
        self._added_items: list = []
        self._line = pg.InfiniteLine(
            angle=0,
            movable=False,
            pen=pg.mkPen((255, 60, 60, 230), width=2),
            hoverPen=pg.mkPen((255, 140, 140, 255), width=3),
        )
        self._line.setZValue(40)
        self._line.setVisible(False)

    # ------------------------------------------------------------ state in
    def set_added_items(self, items):
        """Show exactly these items with the indicator; items of an earlier
        call that are not listed again are taken out of the plot."""
        if items is None:
            items = []
        elif not isinstance(items, (list, tuple)):
            items = [items]
        items = list(items)
        for it in self._added_items:
            if not any(it is n for n in items) and it in self.items:
                self.removeItem(it)
        for it in items:
            if it not in self.items:
                self.addItem(it)
        self._added_items = items

    def setPlotSize(self, size):
        size = list(size)
        if len(size) != 2:
            raise ValueError("plot size is a pair (width, height)")
        self.plotSize = [float(size[0]), float(size[1])]

    def setIndicatorPos(self, pos):
        pos = [float(v) for v in pos]
        if len(pos) != 2:
            raise ValueError("indicator position is a pair (x, y)")
        self._indicator_pos = pos
        self._place_line()

    def indicatorPos(self):
        return None if self._indicator_pos is None else list(self._indicator_pos)

    def setTransposed(self, transposed):
        self.isTransposed = bool(transposed)

    def setDirection(self, direction):
        direction = int(direction)
        if direction not in (0, 1):
            raise ValueError("direction is 0 (x is the frame axis) or 1 (y is the frame axis)")
        self.indicatorDirection = direction
        self._place_line()

    # ------------------------------------------------------------ drawing
    def plot(self, *args, **kwargs):
        """Draw the indicator (with arguments: the plotting toolkit's own ``plot``)."""
        if args or kwargs:
            return super().plot(*args, **kwargs)
        if self._line not in self.items:
            self.addItem(self._line, ignoreBounds=True)
        self._place_line()
        self._line.setVisible(self._indicator_pos is not None)

    def clear(self):
        """Empty the view: items, indicator and all."""
        super().clear()
        self._added_items = []
        self._line.setVisible(False)

    def _place_line(self):
        if self._indicator_pos is None:
            return
        d = self.indicatorDirection
        self._line.setAngle(0 if d == 1 else 90)
        self._line.setValue(self._indicator_pos[d])

    # ------------------------------------------------------------ user moves
    def _indicator_shown(self) -> bool:
        return self._indicator_pos is not None and self._line in self.items and self._line.isVisible()

    # Mouse hooks of the owning view box: drags start near the indicator; a click moves it.
    def _drag_begin(self, pos) -> bool:
        return self._near_indicator(pos)

    def _drag_move(self, pos):
        self._user_move(pos)

    def _drag_end(self):
        pass

    def _click(self, pos) -> bool:
        if not self._indicator_shown():
            return False
        self._user_move(pos)
        return True

    def _near_indicator(self, p) -> bool:
        if not self._indicator_shown():
            return False
        d = self.indicatorDirection
        coord = p.y() if d == 1 else p.x()
        try:
            px = self.vb.viewPixelSize()[1 if d == 1 else 0]
        except Exception:
            px = 1.0
        return abs(coord - self._indicator_pos[d]) <= max(GRAB_TOLERANCE_PX * px, 1.0)

    def _clip(self, value, axis):
        if self.plotSize is None:
            return value
        return float(np.clip(value, 0.0, self.plotSize[axis]))

    def _user_move(self, p):
        pos = [self._clip(float(p.x()), 0), self._clip(float(p.y()), 1)]
        self._indicator_pos = pos
        self._place_line()
        self.sigIndicatorChanged.emit(list(pos))


__all__ = ["IndicatorPlot"]
