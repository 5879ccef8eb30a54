"""Workspace widget of the toolbox: B-frame view and side control panel.

This is the first, small version of the workspace: one image view of the current
B-frame of the main window's displayed volume, and a side control panel that the
main window places in its stacked panel area.
"""
import base64
import logging

import numpy as np
import pyqtgraph as pg
from PySide6.QtCore import QByteArray, QPointF, Qt
from PySide6.QtGui import QColor, QIcon, QImage, QPainter, QPen, QPixmap
from PySide6.QtWidgets import QLabel, QVBoxLayout, QWidget

from ..utils import utils  # noqa: F401  (the package's model utilities load with the workspace)

logger = logging.getLogger("korvex_ext_retinal_layer_segmentation.Veltrane.Veltrane")

pg.setConfigOption("background", "#151515" + format(60, "02x"))


class UpdateUIItems:
    """Which views a refresh redraws (every flag false by default)."""

    def __init__(self, all=False):
        flag = bool(all)
        self.bframeA_oct = flag
        self.bframeA_curve = flag
        self.bframeA_indicators = flag
        self.bframeB_oct = flag
        self.bframeA_octa = flag
        self.bframeB_curve = flag
        self.bframeB_indicators = flag
        self.enfaceA_img = flag
        self.enfaceA_indicators = flag
        self.enfaceA_interp = flag
        self.enfaceB_img = flag
        self.enfaceB_indicators = flag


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


class Veltrane(QWidget):
    """Workspace widget: shows the current B-frame of the main window's volume."""

    def __init__(self, parentWindow=None, app_context=None, theme="dark"):
        QWidget.__init__(self)
        self.parentWindow = parentWindow
        self.app_context = app_context
        self.theme = theme
        if app_context is not None:
            manager = app_context.get_component("theme_manager")
            if manager:
                self.theme = manager.get_current_theme()
        self._last_browse_frame_idx = -1
        self.indicatorDirection = 1
        self._shown_volume = None
        self.refresh_count = 0

        self.imageView = pg.ImageView(parent=self)
        self.imageView.ui.roiBtn.hide()
        self.imageView.ui.menuBtn.hide()
        layout = QVBoxLayout(self)
        layout.setContentsMargins(0, 0, 0, 0)
        layout.addWidget(self.imageView)

        self.LayerSegCtrlPanelWidget = QWidget()
        panel_layout = QVBoxLayout(self.LayerSegCtrlPanelWidget)
        self.label_panel_title = QLabel("Layer segmentation", self.LayerSegCtrlPanelWidget)
        panel_layout.addWidget(self.label_panel_title)
        panel_layout.addStretch(1)

    # ------------------------------------------------------------------ refresh

    def _displayed_volume(self):
        main = self.parentWindow
        if main is None:
            return None
        if main.ui.comboBox_flatten.currentText() != "None":
            return main.oct_data_flatten
        return main.oct_data

    def _refreshGUI(self, updateItems=None, browse_mode=False):
        if updateItems is None:
            updateItems = UpdateUIItems()
        self.refresh_count += 1
        volume = self._displayed_volume()
        if volume is None:
            self.imageView.clear()
            self._shown_volume = None
            return
        new_volume = volume is not self._shown_volume
        self._shown_volume = volume
        if new_volume or updateItems.bframeA_oct or updateItems.bframeB_oct:
            frame = self.parentWindow.ui.spinBox_frameIdx.value() - 1
            frame = min(max(frame, 0), volume.shape[0] - 1)
            low, high = self.parentWindow.oct_data_range
            self.imageView.setImage(np.asarray(volume[frame]).T, autoRange=False,
                                    autoLevels=False, levels=(low, high if high > low else low + 1))

    def onTabChanged(self, autoRange=False, roi_update=False):
        if roi_update:
            items = UpdateUIItems()
            items.bframeA_curve = True
        else:
            items = UpdateUIItems(all=True)
        self._refreshGUI(updateItems=items)
        # An image view without an image has nothing to fit (curves-only sessions).
        if autoRange and self.imageView.getImageItem().image is not None:
            self.imageView.autoRange()

    def _refreshBrowseFrame(self):
        frame = self.parentWindow.ui.spinBox_frameIdx.value() - 1
        if frame == self._last_browse_frame_idx:
            return
        self._last_browse_frame_idx = frame
        items = UpdateUIItems()
        items.bframeA_oct = True
        items.bframeA_curve = True
        items.bframeB_oct = True
        items.bframeB_curve = True
        items.enfaceA_indicators = True
        items.bframeA_octa = self.parentWindow.ui.checkBox_OCTA.isChecked()
        self._refreshGUI(updateItems=items, browse_mode=True)

    def _setFrameIdxFromIndicator(self, frame_idx):
        spin = self.parentWindow.ui.spinBox_frameIdx
        if spin.value() == frame_idx:
            return
        if self.parentWindow._isCtrlBrowseActive():
            spin.blockSignals(True)
            try:
                spin.setValue(frame_idx)
            finally:
                spin.blockSignals(False)
            self.parentWindow._scheduleBrowseRefresh()
        else:
            spin.setValue(frame_idx)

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
