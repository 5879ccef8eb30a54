"""A view box that offers left-button drags and clicks to the plot that owns it first."""

import pyqtgraph as pg
from PySide6.QtCore import Qt


class OwnerViewBox(pg.ViewBox):
    """Routes left drags and clicks to its owner's hooks before the usual pan and zoom.

    The owner provides ``_drag_begin(pos) -> bool`` (take this drag?), ``_drag_move(pos)``,
    ``_drag_end()`` and ``_click(pos) -> bool`` (handled?); positions are in view coordinates.
    """

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._owner = None
        self._owner_drag = False

    def mouseDragEvent(self, ev, axis=None):
        owner = self._owner
        if owner is not None and ev.button() == Qt.MouseButton.LeftButton:
            if ev.isStart():
                self._owner_drag = owner._drag_begin(self.mapToView(ev.buttonDownPos()))
            if self._owner_drag:
                ev.accept()
                owner._drag_move(self.mapToView(ev.pos()))
                if ev.isFinish():
                    self._owner_drag = False
                    owner._drag_end()
                return
        pg.ViewBox.mouseDragEvent(self, ev, axis)

    def mouseClickEvent(self, ev):
        owner = self._owner
        if owner is not None and ev.button() == Qt.MouseButton.LeftButton:
            if owner._click(self.mapToView(ev.pos())):
                ev.accept()
                return
        pg.ViewBox.mouseClickEvent(self, ev)
