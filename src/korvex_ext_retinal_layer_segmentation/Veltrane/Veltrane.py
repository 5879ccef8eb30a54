"""Workspace widget of the toolbox.

This is the first, small version of the workspace: one image view of the current
B-frame of the main window's displayed volume, and a side control panel that the
main window places in its stacked panel area.
"""
import logging

import numpy as np
import pyqtgraph as pg
from PySide6.QtWidgets import QLabel, QVBoxLayout, QWidget

from ..utils import utils  # noqa: F401  (the package's model utilities load with the workspace)
from ._frame import _FrameMixin
from ._segmentation import _SegmentationMixin
from ._views import UpdateUIItems, _ViewsMixin
from ._volume3d import _Volume3DMixin

logger = logging.getLogger("korvex_ext_retinal_layer_segmentation.Veltrane.Veltrane")

pg.setConfigOption("background", "#151515" + format(60, "02x"))


class Veltrane(_ViewsMixin, _SegmentationMixin, _Volume3DMixin, _FrameMixin, QWidget):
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
