"""Frame views of the workspace: refresh driver, B-frame and en-face views,
display levels, indicators, slow-scan browsing and curve edits."""
import logging

import numpy as np

logger = logging.getLogger("korvex_ext_retinal_layer_segmentation.Veltrane.Veltrane")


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


class _ViewsMixin:
    """View refresh and browsing of the workspace widget."""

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
