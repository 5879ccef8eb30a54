"""Construction of the workspace: forms, plots, colour bars, docks, 3D view,
wiring, themes, icons, keys, progress dialog, reset and close."""
import base64
import logging

from PySide6.QtCore import QByteArray, QPointF, Qt
from PySide6.QtGui import QColor, QIcon, QImage, QPainter, QPen, QPixmap
from PySide6.QtWidgets import QWidget

logger = logging.getLogger("korvex_ext_retinal_layer_segmentation.Veltrane.Veltrane")


def _draw_curves_icon(on):
    image = QImage(32, 32, QImage.Format.Format_ARGB32)
    image.fill(Qt.GlobalColor.transparent)
    painter = QPainter(image)
    painter.setRenderHint(QPainter.RenderHint.Antialiasing)
    colors = ("#e0c060", "#d08040", "#c04040") if on else ("#707070",) * 3
    for i, color in enumerate(colors):
        pen = QPen(QColor(color))
        pen.setWidthF(2.0)
        painter.setPen(pen)
        y = 9 + 7 * i
        painter.drawPolyline([QPointF(3, y + 2), QPointF(11, y - 2), QPointF(21, y + 2), QPointF(29, y - 1)])
    painter.end()
    return QIcon(QPixmap.fromImage(image))


class _FrameMixin:
    """Construction, keys, reset and close of the workspace widget."""

    # ------------------------------------------------------------------ keys, reset, close

    def keyReleaseEvent(self, event):
        main = self.parentWindow
        if main is None:
            return
        spin = main.ui.spinBox_frameIdx
        key = event.key()
        if key == Qt.Key.Key_Down:
            spin.setValue(min(spin.value() + 1, spin.maximum()))
        elif key == Qt.Key.Key_Up:
            spin.setValue(max(spin.value() - 1, spin.minimum()))
        elif key == Qt.Key.Key_Right:
            spin.setValue(min(spin.value() + 10, spin.maximum()))
        elif key == Qt.Key.Key_Left:
            spin.setValue(max(spin.value() - 10, spin.minimum()))

    def reset_state(self):
        self._last_browse_frame_idx = -1
        self.indicatorDirection = 1
        self._shown_volume = None
        try:
            self.imageView.clear()
        except Exception as e:
            logger.warning("Error clearing image plots in reset_state: %s", e)
        logger.debug("Veltrane state reset complete.")

    def closeEvent(self, event=None):
        try:
            try:
                self.imageView.clear()
            except Exception as e:
                logger.warning("Error clearing plots in closeEvent: %s", e)
            try:
                self.imageView.close()
            except Exception as e:
                logger.warning("Error closing plot widgets in closeEvent: %s", e)
        except Exception as e:
            logger.warning("Error in closeEvent: %s", e, exc_info=True)
        if event is not None:
            QWidget.closeEvent(self, event)

    # ------------------------------------------------------------------ icons

    @staticmethod
    def getIcon(iconName):
        if iconName == "curves-on":
            return _draw_curves_icon(True)
        if iconName == "curves-off":
            return _draw_curves_icon(False)
        from ..Calvorin import ICON_TABLE

        text = ICON_TABLE.get(iconName)
        if text is None:
            return None
        image = QImage()
        image.loadFromData(QByteArray(base64.b64decode(text)), "PNG")
        return QIcon(QPixmap.fromImage(image))
