"""Main window of the retinal layer segmentation toolbox.

`Calvorin` owns the session (volumes in their raw, displayed and flattened forms,
the curve store, view transforms, resolution, data-kind extension lists) and the
workspace widget that it builds one event-loop turn after its own construction.
"""

import configparser
import logging
import os
from pathlib import Path

import numpy as np
import pyqtgraph as pg
from PySide6.QtCore import QByteArray, QCoreApplication, QEvent, QFileInfo, QSize, Qt, QTimer, QUrl, Slot
from PySide6.QtGui import QAction, QIcon, QImage, QPainter, QPalette, QPixmap
from PySide6.QtWidgets import (
    QApplication,
    QDialog,
    QFileDialog,
    QFrame,
    QHBoxLayout,
    QLabel,
    QMainWindow,
    QMdiSubWindow,
    QMenu,
    QMessageBox,
    QProgressDialog,
    QScrollArea,
    QSizePolicy,
    QStyle,
    QVBoxLayout,
    QWidget,
)

logger = logging.getLogger("korvex_ext_retinal_layer_segmentation.Calvorin")

try:
    from vtkmodules.util.numpy_support import numpy_to_vtk, vtk_to_numpy
    from vtkmodules.vtkCommonCore import VTK_FLOAT, vtkFloatArray, vtkPoints
    from vtkmodules.vtkCommonDataModel import vtkCellArray, vtkPolyData

    VTK_AVAILABLE = True
except ImportError as _vtk_error:
    logger.warning("VTK modules not available: %s", _vtk_error)
    logger.warning("VTK-related functionality will be disabled.")

    class vtkPoints:  # placeholder when VTK is missing
        pass

    class vtkFloatArray:  # placeholder when VTK is missing
        pass

    class vtkPolyData:  # placeholder when VTK is missing
        pass

    class vtkCellArray:  # placeholder when VTK is missing
        pass

    VTK_FLOAT = None
    numpy_to_vtk = None
    vtk_to_numpy = None
    VTK_AVAILABLE = False

from korvex.utils.dataDict import DataDict
from korvex.utils.fileIO import FileIO as fio
from korvex.utils.loadMatDataDlg import LoadMatData
from korvex.utils.loadKvxDataDlg import LoadKvxData
from korvex.utils.utilsCommon import Utils as uc
from korvex.utils.utilsDataProcessing import DataProcessing as dp

from .Veltrane import Veltrane
from .Veltrane._frame import LAYER_BOUNDARY_KEYS
from .Veltrane._icons import ICON_TABLE, icon_from_base64
from .Marlowick import Castorel
from .ResolutionHelper import CalculateResolution
from .Dornavel import Ui_Calvorin
from . import _boxes, _intake, _loadrules
from .utils import nimbrettle

pg.setConfigOption("background", "#151515" + format(60, "02x"))


class UpdateUIItems:
    """Which views a refresh of the workspace redraws (every flag false by default)."""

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


# Extensions read from settings.ini, in the order of the three data kinds.
SETTINGS_FILE_NAME = "settings.ini"
SETTINGS_SECTION = "DATA_PAIRS"

# Status-bar timeouts in milliseconds.
_STATUS_MS = 5000
_CLEANUP_STATUS_MS = 3000


def _ignore_event(event):
    """Replacement handler: the widget's own handling does not run and the event travels on."""
    event.ignore()


def _fixed_argument_handler(receiver, text):
    """A `clicked` receiver that calls `receiver` with a fixed text and drops the checked flag."""

    def handler(checked=False):
        receiver(text)

    return handler


# ---- helpers of data loading, saving and workspace exchange ----
from copy import copy as _shallow_copy  # noqa: E402
from copy import deepcopy as _deepcopy  # noqa: E402

_LOAD_ERROR_TITLE = "Load Data"
_LOAD_FAILED_TEXT = "Failed to load data"
_NOTHING_LOADED_TEXT = "No data was loaded"
_OCTA_REFUSED_TEXT = "OCTA not loaded: size does not match OCT"
# End of a load whose size question removed the OCT volume: the views have no B-frames to show.
_OCTA_ONLY_TEXT = "Data Loaded: the OCT data was removed, only the OCTA overlay can be shown"
_OCTA_REMOVED_TEXT = "The OCTA data was removed: its size does not match the OCT data"
_BROWSE_TIPS = {"OCT": "Choose an OCT file", "OCTA": "Choose an OCTA file", "Seg": "Choose a segmentation file"}
_CURVE_STATUS_MS = 3000
_SAVE_FILTERS = "KVX Files (*.kvx);;MAT Files (*.mat)"


def _failure_text(error):
    """The text of a caught failure for a message box; its type name when the failure
    cannot even tell its own text."""
    try:
        return _intake.failure_text(error)
    except Exception:
        return type(error).__name__


# Message boxes show a bounded text: a long one is cut, and logged whole.
_box_text = nimbrettle.box_text


def _loader_entry(settings, role, key):
    """An entry ("module" or "function") of one role of the loader settings record."""
    try:
        return settings[role][key]
    except (KeyError, TypeError):
        raise LookupError("the loader settings have no %s entry for %s" % (key, role)) from None


def _show_path(line_edit, text):
    """Set a path field without running its text-change handler."""
    line_edit.blockSignals(True)
    line_edit.setText(text)
    line_edit.blockSignals(False)


def _make_valid_name(line_edit, default):
    """Replace a transfer-name field's text by the host's valid variable name for it."""
    text = line_edit.text()
    name = dp.validate_variable_name(text, default)
    if name != text:
        line_edit.setText(name)


# Texts of the drag-and-drop intake shared by several handlers.
_DROP_HIGHLIGHT = "background-color: rgba(150,200,150,200);"
_FIELD_DROP_FAILED = "Failed to take the dropped path"
_FILE_DROP_FAILED = "Failed to load the dropped data"
_FOREIGN_VARIABLE_TEXT = "Workspace variables can be dropped only from this application's workspace"
_FILES_HINT = "Drop files here to load them"
_LOADING_TEXT = "Loading Data..."
_NOT_LOADED_TEXT = "Not loaded: "
_NOTHING_DROPPED_TEXT = "Nothing was loaded from the dropped items"


class Calvorin(QMainWindow):
    """Main window of the toolbox: side panel, session state and the workspace."""

    def __init__(self, parentWindow=None, app_context=None, theme="dark", **kwargs):
        self.app_context = app_context
        self.parentWindow = parentWindow
        self.theme = theme
        self.extension_name = "Calvorin"
        self._set_loaded_data_defaults()
        self.tab_initializers = None
        self.current_tab_index = 0
        self.last_opened_dir = ""
        self.oct_file_filters = "OCT Files (*.foct *.oct *.dcm *.img *.mat *.tif *.tiff);;All Files (*)"
        self.octa_file_filters = "OCTA Files (*.ssada *.octa *.dcm *.img *.mat *.tif *.tiff);;All Files (*)"
        self.seg_file_filters = "Segmentation Files (*.json *.dcm *.mat);;All Files (*)"
        self.data_extension_pairs = {".foct": ".ssada"}
        self.oct_file_extensions = [".foct", ".dcm", ".img", ".mat", ".tif", ".tiff"]
        self.octa_file_extensions = [".ssada", ".dcm", ".img", ".mat", ".tif", ".tiff"]
        self.seg_file_extensions = [".json"]
        self.current_flatten_method = "None"
        self.data_loader_settings = None
        self.ui = None
        self.seg_data = None
        self.status_data_shape = None
        self.status_mouse_pos = None
        self.status_pixel_value_pos = None
        self.Veltrane = None
        self.gCurve_data = None
        self._drag_active = False
        self._frame_browse_pending = False
        self._frame_browse_ctrl_active = False
        self.setupUI()

    def _set_loaded_data_defaults(self):
        """Session fields of the loaded data, back at their defaults (construction and reset)."""
        self.oct_data = None
        self.octa_data = None
        self.volume_size = (1, 1, 1)
        self.oct_data_raw = None
        self.octa_data_raw = None
        self.oct_data_flatten = None
        self.octa_data_flatten = None
        self.oct_data_flatten_raw = None
        self.octa_data_flatten_raw = None
        self.oct_data_flattened = None
        self.flatten_offset = 0
        self.flatten_baseline = -1
        self.flatten_permute = (0, 1, 2)
        self.curve_data_dict = None
        self.oct_data_range = [0, 1]
        self.octa_data_range = [0, 1]
        self.indicatorDirection = 1
        self.resolution_width = 1
        self.scan_width_mm = 1
        self.resolution_height = 1
        self.scan_height_mm = 1
        self.resolution_depth = 1
        self._oct_removed_by_size_question = False  # set by the size question, read at the end of a load
        # The file each kind of the session's data was loaded from ("" for none): what the
        # path fields show once a load is over, whether it took or not.
        self._loaded_paths = {"oct": "", "octa": "", "seg": ""}
        # The host workspace variable each volume was taken from (None for none): what the
        # pickers name again after a take that did not take.
        self._picked_names = {"oct": None, "octa": None}

    # ------------------------------------------------------------------ set-up

    def setupUI(self):
        QMainWindow.__init__(self)

        self._frame_browse_timer = QTimer(self)
        self._frame_browse_timer.setSingleShot(True)
        self._frame_browse_timer.setInterval(16)
        self._frame_browse_timer.timeout.connect(self._onFrameBrowseTick)

        self.ui = Ui_Calvorin()
        self.ui.setupUi(self)
        ui = self.ui

        ui.centralwidget.setContextMenuPolicy(Qt.ContextMenuPolicy.PreventContextMenu)
        self.setAcceptDrops(True)
        ui.centralwidget.setAcceptDrops(True)
        ui.centralwidget.installEventFilter(self)

        ui.pushButton_update_resolution.clicked.connect(self.updateResolutionDlg)

        ui.comboBox_flatten.wheelEvent = _ignore_event
        ui.comboBox_flatten.keyPressEvent = _ignore_event
        ui.comboBox_flatten.keyReleaseEvent = _ignore_event

        ui.comboBox_flatten.currentTextChanged.connect(self.onTransform_changed)
        ui.comboBox_permute.currentTextChanged.connect(self.onTransform_changed)
        ui.comboBox_flip.currentTextChanged.connect(self.onTransform_changed)
        ui.spinBox_roi_bot.valueChanged.connect(self.onROIChanged)
        ui.spinBox_roi_top.valueChanged.connect(self.onROIChanged)
        ui.pushButton_auto_roi.clicked.connect(self.onAutoROI)
        ui.pushButton_transfer_oct.clicked.connect(_fixed_argument_handler(self.on_transferData, "OCT"))
        ui.pushButton_transfer_octa.clicked.connect(_fixed_argument_handler(self.on_transferData, "OCTA"))
        ui.pushButton_transfer_seg.clicked.connect(_fixed_argument_handler(self.on_transferData, "Seg"))
        ui.lineEdit_transfer_oct_name.textChanged.connect(self.on_octNameChanged)
        ui.lineEdit_transfer_octa_name.textChanged.connect(self.on_octaNameChanged)
        ui.lineEdit_transfer_seg_name.textChanged.connect(self.on_segNameChanged)
        ui.pushButton_load_settings.clicked.connect(self._on_Load_Settings)

        ui.statusbar.setStyleSheet("background-color: #16825d;color: #ffffff;font-size: 9pt;")
        self.setWindowIcon(self.getIcon("windowIcon"))
        ui.tabWidget_dataSource.removeTab(0)
        for widget in (
            ui.label_25,
            ui.label_26,
            ui.label_27,
            ui.comboBox_flatten,
            ui.comboBox_flip,
            ui.comboBox_permute,
        ):
            widget.hide()

        self.status_data_shape = QLabel(self)
        self.status_mouse_pos = QLabel(self)
        self.status_pixel_value_pos = QLabel(self)
        ui.statusbar.addPermanentWidget(self.status_mouse_pos)
        ui.statusbar.addPermanentWidget(self.status_pixel_value_pos)
        ui.statusbar.addPermanentWidget(self.status_data_shape)

        try:
            self._read_settings()
        except Exception as e:
            logging.error("Failed to load settings.ini: %s", e)
            ui.statusbar.showMessage("Failed to load settings.ini", _STATUS_MS)

        self._update_datasource_dropdown()

        ui.spinBox_frameIdx.valueChanged.connect(self.onFrameIdx_changed)

        ui.spinBox_frameIdx.keyPressEvent = _ignore_event
        ui.spinBox_frameIdx.keyReleaseEvent = _ignore_event

        ui.pushButton_refreshDatalist.clicked.connect(self._update_datasource_dropdown)
        ui.comboBox_OCT.currentIndexChanged.connect(self._on_OCTData_changed)
        ui.comboBox_OCTA.currentIndexChanged.connect(self._on_OCTAData_changed)
        ui.comboBox_Seg.currentIndexChanged.connect(self._on_SegData_changed)
        ui.lineEdit_OCTFilename.textChanged.connect(self._on_OCTFile_changed)

        ui.lineEdit_OCTFilename.dropEvent = self.on_OCTFile_dropEvent
        ui.lineEdit_OCTFilename.dragEnterEvent = self.on_OCTFile_dragEnterEvent
        ui.lineEdit_OCTFilename.dragLeaveEvent = self.on_OCTFile_dragLeaveEvent
        ui.lineEdit_OCTAFilename.dropEvent = self.on_OCTAFile_dropEvent
        ui.lineEdit_OCTAFilename.dragEnterEvent = self.on_OCTAFile_dragEnterEvent
        ui.lineEdit_OCTAFilename.dragLeaveEvent = self.on_OCTAFile_dragLeaveEvent
        ui.lineEdit_SegFilename.dropEvent = self.on_SegFile_dropEvent
        ui.lineEdit_SegFilename.dragEnterEvent = self.on_SegFile_dragEnterEvent
        ui.lineEdit_SegFilename.dragLeaveEvent = self.on_SegFile_dragLeaveEvent

        # The form names the theme's "folder-open" icon; themes without it get the style's own.
        open_icon = QIcon.fromTheme("folder-open")
        if open_icon.isNull():
            open_icon = self.style().standardIcon(QStyle.StandardPixmap.SP_DialogOpenButton)
        for button, tip in (
            (ui.pushButton_openOCT, _BROWSE_TIPS["OCT"]),
            (ui.pushButton_openOCTA, _BROWSE_TIPS["OCTA"]),
            (ui.pushButton_openSeg, _BROWSE_TIPS["Seg"]),
        ):
            button.setIcon(open_icon)
            button.setToolTip(tip)
        ui.pushButton_openOCT.clicked.connect(_fixed_argument_handler(self.on_openFileDialog, "OCT"))
        ui.pushButton_openOCTA.clicked.connect(_fixed_argument_handler(self.on_openFileDialog, "OCTA"))
        ui.pushButton_openSeg.clicked.connect(_fixed_argument_handler(self.on_openFileDialog, "Seg"))
        ui.pushButton_loadData.clicked.connect(self.loadData)

        ui.pushButton_loadData.dragEnterEvent = self.on_loadData_dragEnterEvent
        ui.pushButton_loadData.dragLeaveEvent = self.on_loadData_dragLeaveEvent
        ui.pushButton_loadData.dropEvent = self.on_loadData_dropEvent

        ui.comboBox_permute.currentTextChanged.connect(self.onPermute_changed)
        ui.comboBox_flip.currentTextChanged.connect(self.onFlip_changed)
        ui.checkBox_OCTA.stateChanged.connect(self.on_changedOCTAVisibility)

        self.tab_initializers = {"Veltrane": self.add_layer_segmentation_tab}
        QTimer.singleShot(0, self.initialize_tabs)

    def _read_settings(self):
        """Data-kind extension lists, dialog filters and OCT/OCTA pairs from settings.ini.

        Each field is stored as soon as it is known, so a missing later key leaves the
        earlier fields read and the later ones at their defaults.
        """
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), SETTINGS_FILE_NAME)
        config = configparser.ConfigParser()
        config.read(path)
        section = config[SETTINGS_SECTION]
        self.oct_file_extensions = _loadrules.split_extensions(section["OCTExtensions"])
        self.oct_file_filters = _loadrules.filter_text("OCT Files", self.oct_file_extensions)
        self.octa_file_extensions = _loadrules.split_extensions(section["OCTAExtensions"])
        self.octa_file_filters = _loadrules.filter_text("OCTA Files", self.octa_file_extensions)
        self.seg_file_extensions = _loadrules.split_extensions(section["SegExtensions"])
        self.seg_file_filters = _loadrules.filter_text("Segmentation Files", self.seg_file_extensions)
        self.data_extension_pairs = _loadrules.extension_pairs(self.oct_file_extensions, self.octa_file_extensions)

    # ------------------------------------------------------------------ tabs

    def initialize_tabs(self):
        self.current_tab_index = 0
        self.add_next_tab()

    def add_next_tab(self):
        keys = list(self.tab_initializers.keys())
        if self.current_tab_index < len(self.tab_initializers):
            key = keys[self.current_tab_index]
            try:
                self.tab_initializers[key](self.current_tab_index)
            except Exception as e:
                # The chain stops here: later tabs are not built and the window stays usable.
                logger.error("Failed to build the %s tab: %s", key, e, exc_info=True)
                _boxes.critical(self, "Workspace error", "The workspace could not be built:\n%s" % e)
                return
            self.current_tab_index += 1
            QTimer.singleShot(0, self.add_next_tab)

    def add_layer_segmentation_tab(self, idx):
        if not isinstance(idx, int):
            raise TypeError("idx must be an int, got %s" % type(idx).__name__)
        workspace = Veltrane(parentWindow=self, app_context=self.app_context, theme=self.theme)
        self.Veltrane = workspace
        self.ui.horizontalLayout_15.addWidget(workspace)
        self.ui.stackedWidget.insertWidget(idx, workspace.LayerSegCtrlPanelWidget)

    # ------------------------------------------------------------------ reset, cleanup, close

    def _reset_for_new_data(self, clear_file_paths=False):
        ui = self.ui
        blocked = [
            ui.comboBox_OCT,
            ui.comboBox_OCTA,
            ui.comboBox_Seg,
            ui.comboBox_flatten,
            ui.comboBox_permute,
            ui.comboBox_flip,
            ui.spinBox_frameIdx,
            ui.spinBox_roi_top,
            ui.spinBox_roi_bot,
        ]
        for widget in blocked:
            widget.blockSignals(True)
        try:
            if clear_file_paths:
                ui.comboBox_OCT.setCurrentIndex(0)
                ui.comboBox_OCTA.setCurrentIndex(0)
                ui.comboBox_Seg.setCurrentIndex(0)
                ui.lineEdit_OCTFilename.clear()
                ui.lineEdit_OCTAFilename.clear()
                ui.lineEdit_SegFilename.clear()
                ui.lineEdit_transfer_oct_name.clear()
                ui.lineEdit_transfer_octa_name.clear()
                ui.lineEdit_transfer_seg_name.clear()
            ui.spinBox_frameIdx.setValue(1)
            ui.spinBox_frameIdx.setMaximum(1)
            ui.lineEdit_totalFrame.clear()
            ui.comboBox_flatten.setCurrentIndex(0)
            ui.comboBox_permute.setCurrentIndex(0)
            ui.comboBox_flip.setCurrentIndex(0)
            ui.spinBox_roi_top.setValue(0)
            ui.spinBox_roi_bot.setValue(0)
            ui.checkBox_OCTA.setChecked(True)
            ui.statusbar.clearMessage()
            for label in (self.status_data_shape, self.status_mouse_pos, self.status_pixel_value_pos):
                if label is not None:
                    label.clear()
        except Exception as e:
            logger.warning("Error resetting UI elements in _reset_for_new_data: %s", e)
        finally:
            for widget in blocked:
                widget.blockSignals(False)

        self._set_loaded_data_defaults()
        self.current_flatten_method = "None"
        self.seg_data = None
        self.gCurve_data = None

        if self.Veltrane is not None:
            try:
                self.Veltrane.reset_state()
            except Exception as e:
                logger.warning("Error resetting Veltrane state: %s", e)
        logger.debug("Calvorin state reset complete.")

    def cleanup(self):
        if self.Veltrane is None:
            return
        self._reset_for_new_data(clear_file_paths=True)
        self.last_opened_dir = ""
        old = self.Veltrane
        self.ui.horizontalLayout_15.removeWidget(old)
        self.ui.stackedWidget.removeWidget(old.LayerSegCtrlPanelWidget)
        try:
            old.closeEvent(None)
        except Exception as e:
            logger.warning("Error during Veltrane closeEvent: %s", e)
        try:
            old.deleteLater()
        except Exception as e:
            logger.warning("Error deleting Veltrane widget: %s", e)
        self.Veltrane = None
        self.initialize_tabs()
        self.ui.statusbar.showMessage("Veltrane reset successfully", _CLEANUP_STATUS_MS)

    def updateResolution(self, resolution, scan_size):
        self.resolution_width = resolution[0]
        self.resolution_height = resolution[1]
        self.resolution_depth = resolution[2]
        self.scan_width_mm = scan_size[0]
        self.scan_height_mm = scan_size[1]

    def closeEvent(self, event):
        if self.Veltrane is not None:
            try:
                self.Veltrane.closeEvent(event)
            except Exception as e:
                logger.warning("Error during Veltrane closeEvent: %s", e)
        QMainWindow.closeEvent(self, event)

    def keyReleaseEvent(self, event):
        if not isinstance(self.focusWidget(), pg.GraphicsLayoutWidget):
            return
        spin = self.ui.spinBox_frameIdx
        key = event.key()
        if key == Qt.Key.Key_Down:
            spin.setValue(min(spin.value() + 1, spin.maximum()))
        elif key == Qt.Key.Key_Up:
            spin.setValue(max(spin.value() - 1, spin.minimum()))
        if key == Qt.Key.Key_Right:
            spin.setValue(min(spin.value() + 10, spin.maximum()))
        elif key == Qt.Key.Key_Left:
            spin.setValue(max(spin.value() - 10, spin.minimum()))
        QMainWindow.keyReleaseEvent(self, event)

    # ------------------------------------------------------------------ progress dialogs

    def _create_progress_dialog(self, title, text, max_value=100, cancelable=False, cancel_callback=None):
        msg = QProgressDialog(text, None, 0, max_value, self)
        msg.setWindowTitle(title)
        msg.setWindowModality(Qt.WindowModality.WindowModal)
        if cancelable:
            if callable(cancel_callback):
                msg.canceled.connect(cancel_callback)
            else:
                try:
                    msg.canceled.connect(msg.close)
                except Exception:
                    pass
        msg.show()
        QCoreApplication.processEvents()
        msg.setValue(0)
        return msg

    def _update_progress_dialog(self, msg, value, text=None):
        msg.setValue(value)
        if text is not None:
            msg.setLabelText(text)
        QCoreApplication.processEvents()
        if value == 100:
            msg.close()

    # ------------------------------------------------------------------ ROI, resolution, OCTA visibility

    @Slot()
    def onROIChanged(self):
        if self.oct_data is not None:
            self.onTabChanged(autoRange=True, roi_update=True)

    @Slot()
    def updateResolutionDlg(self):
        if self.oct_data is None:
            self.ui.statusbar.showMessage("No data is loaded", _STATUS_MS)
            return
        dlg = CalculateResolution(parentWindow=self, parent=self)
        dlg.exec()

    @Slot()
    def on_changedOCTAVisibility(self):
        self.onTabChanged(autoRange=True)

    # ------------------------------------------------------------------ view transforms

    def onTransform_changed(self):
        if self.oct_data is None and self.octa_data is None:
            return
        ui = self.ui

        flatten_text = ui.comboBox_flatten.currentText()
        if flatten_text != "None" and (self.flatten_baseline == -1 or self.current_flatten_method != flatten_text):
            self._flatten_volumes(flatten_text)

        sources = (self.oct_data_raw, self.octa_data_raw, self.oct_data_flatten_raw, self.octa_data_flatten_raw)
        flip_text = ui.comboBox_flip.currentText()
        volumes = _loadrules.transform_volumes(sources, ui.comboBox_permute.currentText(), flip_text)

        key = dp.generate_curve_dict_key(ui.comboBox_permute.currentText(), flip_text)
        self.gCurve_data = self.curve_data_dict[key]

        self.oct_data, self.octa_data, self.oct_data_flatten, self.octa_data_flatten = volumes

        # The frame and ROI limits follow the volume shown: an OCTA volume alone sets them too,
        # else the frame box would offer frames it does not have.
        shown = self.oct_data if self.oct_data is not None else self.octa_data
        if shown is not None:
            frames, rows = shown.shape[0], shown.shape[1]
            ui.lineEdit_totalFrame.setText(str(frames))
            self._set_limits_quietly(frames, rows)
            if self.oct_data is not None:
                self.onAutoROI()

        self.onTabChanged(autoRange=True)

    def _flatten_volumes(self, method):
        """Flatten the raw pair with `method`; True on success.

        On failure the flattened cache and `current_flatten_method` stay as they were,
        the flatten selector falls back to what the cache holds, and the user is told.
        """
        msg = self._create_progress_dialog("Flatten Data", "Flattening Data...")
        try:
            reference = self.curve_data_dict["None_012"]["curves"]["RPEBM"]
            result = dp.flatten_oct_octa(
                self.oct_data_raw, self.octa_data_raw, permute="auto", method=method, reference_curve=reference
            )
            oct_flat, octa_flat, offset, baseline, permute = result
            self._update_progress_dialog(msg, 90)
            curve_store = dp.add_flatten_parameters_in_curve_dict(self.curve_data_dict, offset, baseline, permute)
        except Exception as e:
            msg.close()
            logger.error("Flattening with method %s failed: %s", method, e, exc_info=True)
            fallback = self.current_flatten_method if self.flatten_baseline != -1 else "None"
            self.ui.comboBox_flatten.blockSignals(True)
            self.ui.comboBox_flatten.setCurrentText(fallback)
            self.ui.comboBox_flatten.blockSignals(False)
            _boxes.critical(self, "Flatten Data", "Flattening failed: %s" % e)
            return False
        self.current_flatten_method = method
        self.oct_data_flatten = oct_flat
        self.octa_data_flatten = octa_flat
        self.flatten_offset = offset
        self.flatten_baseline = baseline
        self.flatten_permute = permute
        self.oct_data_flatten_raw = self.oct_data_flatten
        self.octa_data_flatten_raw = self.octa_data_flatten
        self.curve_data_dict = curve_store
        self._update_progress_dialog(msg, 100)
        return True

    @Slot()
    def onAutoROI(self):
        status = self.ui.statusbar
        if self.oct_data is None and self.octa_data is None:
            status.showMessage("No data is loaded", _STATUS_MS)
            return
        status.showMessage("Computing ROI...", _STATUS_MS)
        status.repaint()
        volume = self.oct_data if self.oct_data is not None else self.octa_data
        top, bottom = dp.calculate_roi(volume)
        self.ui.spinBox_roi_top.blockSignals(True)
        self.ui.spinBox_roi_bot.blockSignals(True)
        self.ui.spinBox_roi_top.setValue(top)
        self.ui.spinBox_roi_bot.setValue(bottom)
        self.ui.spinBox_roi_top.blockSignals(False)
        self.ui.spinBox_roi_bot.blockSignals(False)
        self.onROIChanged()
        status.showMessage("ROI updated", _STATUS_MS)

    @Slot(bool, bool)
    def onTabChanged(self, autoRange=False, roi_update=False):
        autoRange = bool(autoRange)
        roi_update = bool(roi_update)
        keys = list(self.tab_initializers.keys())
        self.ui.stackedWidget.setCurrentIndex(keys.index("Veltrane"))
        self.ui.groupBox_4.setVisible(True)
        self.ui.groupBox_frame.setVisible(True)
        self.ui.groupBox_5.setVisible(True)
        if self.Veltrane is not None:
            self.Veltrane.onTabChanged(autoRange=autoRange, roi_update=roi_update)

    @Slot(str)
    def onPermute_changed(self, state):
        bool(state)
        if self.Veltrane is not None:
            self.Veltrane._refreshGUI(updateItems=UpdateUIItems())

    @Slot(str)
    def onFlip_changed(self, state):
        bool(state)
        if self.Veltrane is not None:
            self.Veltrane._refreshGUI(updateItems=UpdateUIItems())

    # ------------------------------------------------------------------ frame browsing

    @Slot()
    def onFrameIdx_changed(self):
        if self._isCtrlBrowseActive():
            self._scheduleBrowseRefresh()
        else:
            self._finishFrameBrowse(full_refresh=True)

    def _scheduleBrowseRefresh(self):
        self._frame_browse_ctrl_active = True
        if self._frame_browse_timer.isActive():
            self._frame_browse_pending = True
            return
        self._refreshFrameViews(browse_mode=True)
        self._frame_browse_timer.start()

    def _isCtrlBrowseActive(self):
        modifiers = QApplication.keyboardModifiers()
        if modifiers & Qt.KeyboardModifier.ControlModifier:
            return True
        if modifiers & Qt.KeyboardModifier.MetaModifier:
            return True
        return False

    def _refreshFrameViews(self, browse_mode=False):
        workspace = self.Veltrane
        if workspace is None:
            return
        if browse_mode:
            workspace._refreshBrowseFrame()
            return
        workspace._last_browse_frame_idx = -1
        items = UpdateUIItems()
        items.bframeA_oct = True
        items.bframeA_curve = True
        items.bframeA_octa = True
        items.bframeB_oct = True
        items.bframeB_curve = True
        items.enfaceA_img = False
        items.enfaceA_indicators = True
        items.enfaceB_img = False
        workspace._refreshGUI(updateItems=items, browse_mode=False)

    def _finishFrameBrowse(self, full_refresh=True):
        self._frame_browse_timer.stop()
        self._frame_browse_pending = False
        self._frame_browse_ctrl_active = False
        if full_refresh:
            self._refreshFrameViews(browse_mode=False)

    def _onFrameBrowseTick(self):
        if not self._frame_browse_pending:
            if self._isCtrlBrowseActive():
                self._frame_browse_ctrl_active = True
            else:
                self._finishFrameBrowse(full_refresh=True)
            return
        self._frame_browse_pending = False
        self._refreshFrameViews(browse_mode=True)
        if self._isCtrlBrowseActive():
            self._frame_browse_ctrl_active = True
            self._frame_browse_timer.start()
        else:
            self._finishFrameBrowse(full_refresh=True)

    # ------------------------------------------------------------------ event filter

    def eventFilter(self, obj, event):
        etype = event.type()
        if etype == QEvent.Type.KeyRelease and event.key() in (Qt.Key.Key_Control, Qt.Key.Key_Meta):
            if self._frame_browse_ctrl_active or self._frame_browse_timer.isActive():
                self._finishFrameBrowse(full_refresh=True)
        elif etype == QEvent.Type.MouseButtonRelease:
            if self._isCtrlBrowseActive() and (self._frame_browse_ctrl_active or self._frame_browse_timer.isActive()):
                self._finishFrameBrowse(full_refresh=True)

        if self.ui is not None and obj == self.ui.centralwidget:
            if etype == QEvent.Type.DragEnter:
                self.dragEnterEvent(event)
                return True
            if etype == QEvent.Type.DragMove:
                self.dragMoveEvent(event)
                return True
            if etype == QEvent.Type.Drop:
                self.dropEvent(event)
                return True
            if etype == QEvent.Type.DragLeave:
                self.dragLeaveEvent(event)
                return True
        return QMainWindow.eventFilter(self, obj, event)

    # ------------------------------------------------------------------ icons

    @staticmethod
    def getIcon(iconName):
        text = ICON_TABLE.get(iconName)
        if text is None:
            return None
        return icon_from_base64(text)

    # ---- Data loading, saving and workspace exchange ----
    # Readers, the load roads, host workspace exchange and the drag-and-drop intake.

    # reporting ------------------------------------------------------------------

    def _report_load_error(self, error, path, progress=None):
        """A load that failed while reading or checking its data: the session is untouched."""
        if progress is not None:
            self._update_progress_dialog(progress, 100)
        # One record holds the whole message (a user loader's may be megabytes) and the trace
        # without it; the box shows the start of it.
        text = "Could not load %s:\n%s" % (path, error)
        logger.error("%s\n%s", text, nimbrettle.trace_text(error, text))
        self.ui.statusbar.showMessage(_LOAD_FAILED_TEXT, _STATUS_MS)
        title = nimbrettle.LoaderError.title if isinstance(error, nimbrettle.LoaderError) else _LOAD_ERROR_TITLE
        _boxes.critical(self, title, _box_text(text, logged=True))

    def _warn_invalid_curve(self, path):
        """A segmentation that the curve check refuses is not installed; the user is told."""
        logger.warning("Segmentation data from %s is not a valid curve dictionary", path)
        _boxes.warning(
            self,
            _LOAD_ERROR_TITLE,
            "The segmentation data in %s is not a valid curve dictionary; it was not loaded." % path,
        )

    # reading --------------------------------------------------------------------

    def _read_kind(self, kind, file_path):
        """Data of `kind` ("oct", "octa", "seg") read from `file_path` through the user loader
        chosen in the loader settings, or the built-in reader; None when nothing was read.

        Volumes come back checked (numeric, three dimensions, not empty); errors of the
        readers, of the loader settings record and of the checks are raised to the caller.
        """
        role = kind + "_loader"
        settings = self.data_loader_settings
        if settings is not None and _loader_entry(settings, role, "module") != "default":
            module_name = _loader_entry(settings, role, "module")
            function_name = _loader_entry(settings, role, "function")
            try:
                function = settings["loaded_functions"][module_name][function_name]
            except (KeyError, TypeError):
                raise LookupError("the loader function %s.%s is not loaded" % (module_name, function_name)) from None
            # User code: whatever it raises, a request to exit included, is a LoaderError
            # (a keyboard interrupt passes); its result is bounded before anything is copied.
            name = "%s.%s" % (module_name, function_name)
            data = nimbrettle.loader_result(function, file_path, kind, name)
            if data is None or kind == "seg":
                return data
            try:
                return _loadrules.checked_volume(data, "OCT" if kind == "oct" else "OCTA")
            except ValueError as e:
                raise nimbrettle.LoaderError("The loader function %s returned data that cannot be used: %s" % (name, e))
        elif kind == "oct":
            data = self.loadOCTFile(file_path)
        elif kind == "octa":
            data = self.loadOCTAFile(file_path)
        else:
            _loadrules.check_curve_file_type(file_path)
            data = self._read_curve_file(file_path)
        if data is None:
            # The built-in readers give nothing for a file they do not take: say why.
            self._tell_nothing_read(file_path, _loadrules.nothing_read_reason(kind, file_path))
        if data is None or kind == "seg":
            return data
        return _loadrules.checked_volume(data, "OCT" if kind == "oct" else "OCTA")

    def _tell_nothing_read(self, path, reason):
        """Warn that the built-in reader found nothing in the file at `path`, and why (no
        warning without a reason: a missing file is reported by the road that named it)."""
        if reason is None:
            return
        logger.warning("Nothing was read from %s: %s", path, reason)
        _boxes.warning(self, _LOAD_ERROR_TITLE, _box_text("Nothing was loaded from %s:\n%s" % (path, reason)))

    # curve dictionaries ---------------------------------------------------------

    def _consistent_curve(self, curve_data, source, own=True, size=None, fits=()):
        """The curve dictionary to install, or None after a warning when it is refused.

        It must pass the curve check both as given and once its "volume_size" is made three
        integers (a missing or short one becomes `size`, by default the window's
        `volume_size`): curves whose size disagrees with their own arrays are never
        installed, since every later save would refuse them. When `fits` names the volume
        shapes the session will have, the curves must be made for one of them: the views
        index the volume's frames and A-scans with them. Boundaries the views do not draw
        are left out (with a warning), and the boundaries are put in their display order.
        A dictionary that is not the session's own (a host variable) is not changed: it is
        shallow-copied when an entry needs rewriting."""
        if curve_data is None:
            return None
        if not dp.validate_curve(curve_data):
            self._warn_invalid_curve(source)
            return None
        given = curve_data.get("volume_size")
        stored = given
        if stored is None or np.size(stored) <= 2:
            stored = self.volume_size if size is None else size
        stored = tuple(int(v) for v in np.asarray(stored).ravel())
        curves, unknown = _loadrules.boundary_curves(curve_data["curves"], LAYER_BOUNDARY_KEYS)
        if not own and not (isinstance(given, tuple) and given == stored and curves is curve_data["curves"]):
            curve_data = _shallow_copy(curve_data)
        size = stored
        curve_data["volume_size"] = size
        if not dp.validate_curve(curve_data):
            logger.warning("Segmentation data from %s does not fit the volume size %s", source, size)
            _boxes.warning(
                self,
                _LOAD_ERROR_TITLE,
                "The segmentation data in %s does not fit the volume size %s; it was not loaded."
                % (source, _intake.shape_text(size)),
            )
            return None
        if fits and size not in fits:
            self._warn_curve_size(source, size, fits)
            return None
        if unknown:
            names = ", ".join(str(name) for name in unknown)
            logger.warning("Segmentation data from %s: unknown boundaries left out: %s", source, names)
            _boxes.warning(
                self,
                _LOAD_ERROR_TITLE,
                _box_text(
                    "The segmentation data in %s holds boundaries this toolbox does not know (%s); "
                    "they were left out." % (source, names)
                ),
            )
        curve_data["curves"] = curves
        return curve_data

    def _warn_curve_size(self, source, size, shapes):
        """Curves made for another volume size than the session's are not installed; the user is told."""
        volumes = " or ".join(_intake.shape_text(shape) for shape in sorted(shapes))
        logger.warning("Segmentation data from %s is made for a volume of %s, not %s", source, size, volumes)
        _boxes.warning(
            self,
            _LOAD_ERROR_TITLE,
            "The segmentation data in %s is made for a volume of %s, not for the loaded volume of %s; "
            "it was not loaded." % (source, _intake.shape_text(size), volumes),
        )

    def _shapes_after_load(self, new_oct=None, new_octa=None):
        """The as-loaded volume shapes the session can have once these new volumes are taken
        (none given: the session's own): one shape, or two when the size question will
        choose between an OCT and an OCTA volume of different sizes; empty without volumes."""

        def shape_of(volume):
            return tuple(int(n) for n in volume.shape)

        if new_oct is None and new_octa is None:
            current = self._as_loaded_shape()
            return {current} if current is not None else set()
        if new_oct is not None:
            oct_shape = shape_of(new_oct)  # a new OCT volume starts a new session
        elif self.oct_data is not None:
            oct_shape = shape_of(self.oct_data_raw if self.oct_data_raw is not None else self.oct_data)
        else:
            oct_shape = None
        shapes = {oct_shape} if oct_shape is not None else set()
        if new_octa is not None:
            shapes.add(shape_of(new_octa))
        return shapes

    def _install_curve(self, curve_data):
        """Put a checked curve dictionary into the curve store under its own transform key
        (renewing the store when it is missing or made for another size) and make it the
        current curve dictionary. Returns its permute and flip."""
        permute, flip = _loadrules.curve_transform(curve_data)
        key = dp.generate_curve_dict_key(permute, flip)
        size = tuple(curve_data["volume_size"])
        if self.curve_data_dict is None or _loadrules.store_size(self.curve_data_dict) != size:
            self.curve_data_dict = dp.create_zero_curve_dict(*size)
        self.curve_data_dict[key] = curve_data
        self.gCurve_data = curve_data
        return permute, flip

    def _renew_curve_store(self, shape):
        """A zero store for `shape` unless the store is already made for it."""
        if self.curve_data_dict is None or _loadrules.store_size(self.curve_data_dict) != tuple(int(n) for n in shape):
            self.curve_data_dict = dp.create_zero_curve_dict(*shape)
            self.gCurve_data = self.curve_data_dict["None_012"]
            self._set_loaded_path("seg", "")  # the curves of a segmentation file are gone

    def _set_loaded_path(self, kind, path):
        """`path` ("" for none) is the file of the session's data of `kind` now; its field shows it."""
        self._loaded_paths = {**self._loaded_paths, kind: path}
        _show_path(self._path_field(kind), path)

    def _set_picked_name(self, kind, name):
        """The volume of `kind` is the workspace variable `name` now (None: no variable)."""
        self._picked_names = {**self._picked_names, kind: name}

    def _show_picked_names(self):
        """The volume pickers name the variables the session's volumes were taken from, or
        show their prompts; the volumes are not taken again."""
        for kind, combo in (("oct", self.ui.comboBox_OCT), ("octa", self.ui.comboBox_OCTA)):
            name = self._picked_names[kind]
            index = combo.findText(name) if name is not None else 0
            combo.blockSignals(True)
            combo.setCurrentIndex(max(index, 0))
            combo.blockSignals(False)

    def _show_loaded_paths(self):
        """The path fields name the files of the data the session holds, once a load is over:
        a path typed, chosen or dropped for a load that did not take is not left there."""
        for kind in _intake.KINDS:
            _show_path(self._path_field(kind), self._loaded_paths[kind])

    def _show_transform(self, permute, flip):
        """Show a curve dictionary's transform in the selectors (their handlers run on a change).
        Both values are taken before either selector changes, since a change makes another
        store entry current."""
        self.ui.comboBox_permute.setCurrentText(_loadrules.permute_text(permute))
        self.ui.comboBox_flip.setCurrentText(self._ui_flip_text(flip))

    def _set_frame_limits(self, frames, rows, roi=True):
        self.ui.lineEdit_totalFrame.setText(str(int(frames)))
        self._set_limits_quietly(frames, rows if roi else None)

    def _set_limits_quietly(self, frames, rows):
        """The frame box's maximum `frames` and, unless `rows` is None, the ROI boxes' maxima
        for `rows` rows, set with the boxes' signals blocked; what their handlers draw for a
        value that the new maximum clamps is drawn here instead, so that a failure to draw
        (no memory for the views, say) reaches the caller: from inside a value-change
        handler it would not, and a failed load could not be undone."""
        ui = self.ui
        spins = (ui.spinBox_frameIdx, ui.spinBox_roi_top, ui.spinBox_roi_bot)
        before = [spin.value() for spin in spins]
        for spin in spins:
            spin.blockSignals(True)
        try:
            ui.spinBox_frameIdx.setMaximum(int(frames))
            if rows is not None:
                ui.spinBox_roi_top.setMaximum(int(rows) - 1)
                ui.spinBox_roi_bot.setMaximum(int(rows))
        finally:
            for spin in spins:
                spin.blockSignals(False)
        after = [spin.value() for spin in spins]
        if after[0] != before[0]:
            self._finishFrameBrowse(full_refresh=True)
        if after[1:] != before[1:]:
            self.onROIChanged()

    def _commit_volume(self, kind, volume):
        """Make a checked volume the as-loaded and shown volume of `kind`; no flattened form yet."""
        value_range = dp.value_range(volume)
        self._set_picked_name(kind, None)
        if kind == "oct":
            self.oct_data = self.oct_data_raw = volume
            self.oct_data_flatten = self.oct_data_flatten_raw = None
            self.oct_data_range = value_range
        else:
            self.octa_data = self.octa_data_raw = volume
            self.octa_data_flatten = self.octa_data_flatten_raw = None
            self.octa_data_range = value_range

    def _as_loaded_shape(self):
        """Shape of the as-loaded OCT volume, else of the OCTA volume, else None."""
        for shown, raw in ((self.oct_data, self.oct_data_raw), (self.octa_data, self.octa_data_raw)):
            if shown is not None:
                return tuple(int(n) for n in (raw if raw is not None else shown).shape)
        return None

    @staticmethod
    def _ui_flip_text(flip):
        return _loadrules.flip_text(flip)

    def _apply_curve_to_state(self, curve_data, source_name=""):
        if not isinstance(source_name, str):
            raise TypeError("source_name must be a str, got %s" % type(source_name).__name__)
        if curve_data is None or not dp.validate_curve(curve_data):
            return False
        curve_data = self._consistent_curve(
            curve_data, source_name, own=False, size=self._as_loaded_shape(), fits=self._shapes_after_load()
        )
        if curve_data is None:
            return False
        permute, flip = self._install_curve(curve_data)
        shape = self._as_loaded_shape() or curve_data["volume_size"]
        frames, rows, _cols = shape
        self._set_frame_limits(frames, rows)
        self._show_transform(permute, flip)
        if self.oct_data is None and self.octa_data is None:
            self.onTabChanged(autoRange=True)
        else:
            self.onTransform_changed()
        self.ui.statusbar.showMessage("Loaded segmentation data from '" + source_name + "'", _CURVE_STATUS_MS)
        return True

    def _on_SegData_Edited(self, idx, curve):
        if isinstance(idx, bool) or not isinstance(idx, (int, float, np.integer, np.floating)):
            raise TypeError("idx must be a number, got %s" % type(idx).__name__)
        idx = int(idx)
        frame = self.ui.spinBox_frameIdx.value() - 1
        offset = 0
        if self.ui.comboBox_flatten.currentText() != "None":
            stored = self.gCurve_data.get("flatten_offset", 0)
            if isinstance(stored, (int, float, np.integer, np.floating)) and not isinstance(stored, bool):
                offset = stored
            else:
                offset = stored[frame]
        key = list(self.gCurve_data["curves"].keys())[idx]
        self.Veltrane._set_slab_by_key(key)
        self.gCurve_data["curves"][key][frame] = np.asarray(curve) - offset
        items = UpdateUIItems()
        items.bframeA_curve = True
        items.enfaceA_img = True
        items.enfaceA_interp = True
        items.enfaceB_img = True
        self.Veltrane._refreshGUI(updateItems=items)

    # the load of one file or of group data ------------------------------------

    def _confirm_octa_size_with_oct(self, octa_volume=None):
        """True when an OCTA volume may stay beside the OCT volume.

        `octa_volume` is a volume not yet in the session; on refusal it is simply not taken
        and the session keeps its OCTA volume. Without it the session's own OCTA volume is
        checked and dropped on refusal."""
        candidate = self.octa_data if octa_volume is None else octa_volume
        if self.oct_data is None or candidate is None:
            return True
        oct_shape = tuple(int(n) for n in (self.oct_data_raw if self.oct_data_raw is not None else self.oct_data).shape)
        octa_shape = tuple(int(n) for n in candidate.shape)
        if oct_shape == octa_shape:
            return True
        answer = _boxes.question(
            self,
            "Data Size Mismatch",
            "The OCTA data size "
            + _intake.shape_text(octa_shape)
            + " does not match the loaded OCT data size "
            + _intake.shape_text(oct_shape)
            + ".\n\nLoading it will remove the OCT data. Do you want to continue?",
            QMessageBox.StandardButton.Yes | QMessageBox.StandardButton.No,
            QMessageBox.StandardButton.No,
        )
        if answer == QMessageBox.StandardButton.Yes:
            self.oct_data = self.oct_data_raw = None
            self.oct_data_flatten = self.oct_data_flatten_raw = None
            self._set_loaded_path("oct", "")
            self._set_picked_name("oct", None)
            self._oct_removed_by_size_question = True
            return True
        if octa_volume is None:
            self.octa_data = self.octa_data_raw = None
            self.octa_data_flatten = self.octa_data_flatten_raw = None
            self._set_loaded_path("octa", "")
            self._set_picked_name("octa", None)
        self.ui.statusbar.showMessage(_OCTA_REFUSED_TEXT, _STATUS_MS)
        return False

    def load_droped_file(self, file_path, file_type=None, group_data=None):
        try:
            self._load_one(file_path, file_type, group_data)
        finally:
            self._show_loaded_paths()

    def _load_one(self, file_path, file_type, group_data):
        if not isinstance(file_path, str):
            raise TypeError("file_path must be a str, got %s" % type(file_path).__name__)
        if file_type is not None and not isinstance(file_type, str):
            raise TypeError("file_type must be a str or None, got %s" % type(file_type).__name__)
        if group_data is not None and not isinstance(group_data, dict):
            raise TypeError("group_data must be a dict or None, got %s" % type(group_data).__name__)
        status = self.ui.statusbar
        status.showMessage("Loading Data...")
        status.repaint()
        if file_type not in ("oct", "octa", "seg", "group"):
            status.showMessage("Invalid file type", _STATUS_MS)
            return

        # Read and check first: a failure leaves the session as it was.
        new_oct = new_octa = curve_data = None
        try:
            if file_type == "group":
                group = group_data or {}
                new_oct, new_octa, curve_data = group.get("oct"), group.get("octa"), group.get("seg")
                if new_oct is not None:
                    new_oct = _loadrules.checked_volume(new_oct, "OCT")
                if new_octa is not None:
                    new_octa = _loadrules.checked_volume(new_octa, "OCTA")
            elif file_type == "oct":
                new_oct = self._read_kind("oct", file_path)
            elif file_type == "octa":
                new_octa = self._read_kind("octa", file_path)
            else:
                curve_data = self._read_kind("seg", file_path)
        except KeyboardInterrupt:
            status.showMessage(_LOAD_FAILED_TEXT, _STATUS_MS)  # passed on; the session was not touched
            raise
        except Exception as e:
            self._report_load_error(e, file_path)
            return
        # Curves of a group are completed from the group's volume size, others from the
        # session's; either way they must fit the volume the session will show.
        sized = new_oct if new_oct is not None else new_octa
        curve_data = self._consistent_curve(
            curve_data,
            file_path,
            size=self._as_loaded_shape() if sized is None else tuple(int(n) for n in sized.shape),
            fits=self._shapes_after_load(new_oct, new_octa),
        )
        if new_oct is None and new_octa is None and curve_data is None:
            status.showMessage(_NOTHING_LOADED_TEXT, _STATUS_MS)
            return

        if new_oct is not None:
            self._reset_for_new_data(clear_file_paths=False)
        frames, rows, cols = self.volume_size
        if file_type == "oct":
            frames, rows, cols = self._load_oct_road(file_path, new_oct)
        elif file_type == "octa":
            counts = self._load_octa_road(file_path, new_octa)
            if counts is None:
                return
            frames, rows, cols = counts
        elif file_type == "seg":
            frames, rows, cols = self._load_seg_road(file_path, curve_data)
        else:
            counts = self._load_group_road(file_path, new_oct, new_octa, curve_data)
            if counts is None:
                return
            frames, rows, cols = counts
        self._end_of_load(frames, rows, cols)

    def _load_oct_road(self, file_path, new_oct):
        self.last_opened_dir = os.path.dirname(file_path)
        self._commit_volume("oct", new_oct)
        self._set_loaded_path("oct", file_path)
        shape = tuple(int(n) for n in new_oct.shape)
        self._renew_curve_store(shape)
        self.volume_size = shape
        frames, rows, _cols = shape
        self._set_frame_limits(frames, rows)
        self.ui.comboBox_flatten.setCurrentText("None")
        self.updateResolutionDlg()
        return shape

    def _load_octa_road(self, file_path, new_octa):
        if not self._confirm_octa_size_with_oct(new_octa):
            return None
        self.last_opened_dir = os.path.dirname(file_path)
        self._commit_volume("octa", new_octa)
        self._set_loaded_path("octa", file_path)
        shape = self._as_loaded_shape()
        self._renew_curve_store(shape)
        octa_shape = tuple(int(n) for n in new_octa.shape)
        self.volume_size = octa_shape
        self._set_frame_limits(octa_shape[0], octa_shape[1])
        return octa_shape

    def _load_seg_road(self, file_path, curve_data):
        self.last_opened_dir = os.path.dirname(file_path)
        self._set_loaded_path("seg", file_path)
        permute, flip = self._install_curve(curve_data)
        if self.oct_data is not None:
            frames, rows, cols = (int(n) for n in self.oct_data.shape)
        elif self.octa_data is not None:
            frames, rows, cols = self.volume_size
        else:
            frames, rows, cols = curve_data["volume_size"]  # curves alone: browse their own frames
        self._set_frame_limits(frames, rows)
        self._show_transform(permute, flip)
        return frames, rows, cols

    def _load_group_road(self, file_path, new_oct, new_octa, curve_data):
        self.last_opened_dir = os.path.dirname(file_path)
        if new_oct is not None:
            self._commit_volume("oct", new_oct)
            self._set_loaded_path("oct", file_path)
        if new_octa is not None:
            if self._confirm_octa_size_with_oct(new_octa):
                self._commit_volume("octa", new_octa)
                self._set_loaded_path("octa", file_path)
            else:
                new_octa = None
        shape = self._as_loaded_shape()
        if curve_data is not None and shape is not None and tuple(curve_data["volume_size"]) != shape:
            # The size question kept the volume that the curves were not made for.
            self._warn_curve_size(file_path, curve_data["volume_size"], {shape})
            curve_data = None
        if new_oct is None and new_octa is None and curve_data is None:
            return None  # nothing of the group is left to take
        if shape is None:
            shape = tuple(curve_data["volume_size"]) if curve_data is not None else tuple(self.volume_size)
        self.volume_size = shape
        if curve_data is not None:
            self._set_loaded_path("seg", file_path)
            permute, flip = self._install_curve(curve_data)
            self._show_transform(permute, flip)
        else:
            self._renew_curve_store(shape)
        frames, rows, cols = shape
        self._set_frame_limits(frames, rows)
        self.ui.comboBox_flatten.setCurrentText("None")
        if new_oct is not None:
            self.updateResolutionDlg()
        return shape

    def _loaded_text(self):
        """ "Data Loaded", or what can be shown when the size question removed the OCT volume."""
        removed, self._oct_removed_by_size_question = self._oct_removed_by_size_question, False
        if removed and self.oct_data is None and self.octa_data is not None:
            return _OCTA_ONLY_TEXT
        return "Data Loaded"

    def _end_of_load(self, frames, rows, cols, progress=None):
        """Last steps of every load: flattening forgotten, the views drawn in the current
        transform (volumes) or the curves' own frames (curves alone), the progress dialog
        (when there is one) completed, and the status bar told what was loaded."""
        status = self.ui.statusbar
        if self.oct_data is None and self.octa_data is None and self.gCurve_data is None:
            status.showMessage(_NOTHING_LOADED_TEXT, _STATUS_MS)
            if progress is not None:
                self._update_progress_dialog(progress, 100)
            return
        self.flatten_offset = 0
        self.flatten_baseline = -1
        self.ui.comboBox_flatten.setCurrentText("None")
        if self.oct_data is not None or self.octa_data is not None:
            self.onTransform_changed()
        else:
            self.onTabChanged(autoRange=True)
        if progress is not None:
            self._update_progress_dialog(progress, 100)
        status.showMessage(self._loaded_text(), _STATUS_MS)
        self._show_data_shape(frames, rows, cols)

    def _show_data_shape(self, frames, rows, cols):
        self.status_data_shape.setText("Data Shape: %dx%dx%d" % (frames, rows, cols))

    # Load Data button -----------------------------------------------------------

    @Slot(str)
    def on_openFileDialog(self, fileType):
        if not isinstance(fileType, str):
            raise TypeError("fileType must be a str, got %s" % type(fileType).__name__)
        row = {
            "OCT": ("Open OCT File", self.oct_file_filters, self.ui.lineEdit_OCTFilename),
            "OCTA": ("Open OCTA File", self.octa_file_filters, self.ui.lineEdit_OCTAFilename),
            "Seg": ("Open Segmentation File", self.seg_file_filters, self.ui.lineEdit_SegFilename),
        }.get(fileType)
        if row is None:
            return
        caption, filters, field = row
        path, _selected = QFileDialog.getOpenFileName(self, caption, self.last_opened_dir, filters)
        if path:
            field.setText(path)

    @Slot()
    def _on_Load_Settings(self):
        dlg = Castorel(self, self.data_loader_settings)
        run = getattr(dlg, "exec_", None) or dlg.exec
        if run() == QDialog.DialogCode.Accepted:
            self.data_loader_settings = dlg.get_loader_settings()

    @Slot()
    def loadData(self):
        try:
            self._load_fields()
        finally:
            self._show_loaded_paths()

    def _load_fields(self):
        ui = self.ui
        paths = {
            "oct": ui.lineEdit_OCTFilename.text(),
            "octa": ui.lineEdit_OCTAFilename.text(),
            "seg": ui.lineEdit_SegFilename.text(),
        }
        given = {kind: os.path.isfile(path) for kind, path in paths.items()}
        if not any(given.values()):
            ui.statusbar.showMessage("Invalid file path", _STATUS_MS)
            return
        ui.statusbar.showMessage("Loading Data...")
        ui.statusbar.repaint()
        msg = self._create_progress_dialog("Loading Data", "Loading Data...", 100)

        # Read every kind before the session changes, so a failure leaves it whole.
        read = {"oct": None, "octa": None, "seg": None}
        for kind, progress in (("oct", 30), ("octa", 60), ("seg", 70)):
            if given[kind]:
                try:
                    read[kind] = self._read_kind(kind, paths[kind])
                except KeyboardInterrupt:
                    # Passed on once the progress dialog is closed; the session was not touched.
                    self._update_progress_dialog(msg, 100)
                    ui.statusbar.showMessage(_LOAD_FAILED_TEXT, _STATUS_MS)
                    raise
                except Exception as e:
                    self._report_load_error(e, paths[kind], msg)
                    return
            self._update_progress_dialog(msg, progress)
        new_oct, new_octa, curve_data = read["oct"], read["octa"], read["seg"]
        # Curves are completed from the size this load will have: the new OCTA volume's,
        # else the new OCT volume's, else the session's; they must fit that volume.
        sized = new_octa if new_octa is not None else new_oct
        curve_data = self._consistent_curve(
            curve_data,
            paths["seg"],
            size=self._as_loaded_shape() if sized is None else tuple(int(n) for n in sized.shape),
            fits=self._shapes_after_load(new_oct, new_octa),
        )
        if new_oct is None and new_octa is None and curve_data is None:
            ui.statusbar.showMessage(_NOTHING_LOADED_TEXT, _STATUS_MS)
            self._update_progress_dialog(msg, 100)
            return

        try:
            self._load_data_into_session(paths, new_oct, new_octa, curve_data, msg)
        except Exception as e:
            if msg.isVisible():
                msg.close()
            logger.error("Loading data failed: %s", e, exc_info=True)
            ui.statusbar.showMessage(_LOAD_FAILED_TEXT, _STATUS_MS)
            _boxes.critical(self, _LOAD_ERROR_TITLE, _box_text("Could not load the data:\n%s" % e))

    def _load_data_into_session(self, paths, new_oct, new_octa, curve_data, msg):
        ui = self.ui
        if new_oct is not None or (self.oct_data is None and self.octa_data is None and self.curve_data_dict is None):
            self._reset_for_new_data(clear_file_paths=False)
        if new_oct is not None:
            self._commit_volume("oct", new_oct)
            self._set_loaded_path("oct", paths["oct"])
            self.last_opened_dir = os.path.dirname(paths["oct"])
        if new_octa is not None and self.oct_data is not None:
            if not self._confirm_octa_size_with_oct(new_octa):
                new_octa = None  # the refused file is not loaded
        if new_octa is not None:
            self._commit_volume("octa", new_octa)
            self._set_loaded_path("octa", paths["octa"])
            self.last_opened_dir = os.path.dirname(paths["octa"])

        # Counts of the as-loaded volumes (the OCTA shape wins when both are present);
        # a volume kept from an earlier load is counted by its as-loaded form.
        shape = None
        if self.oct_data is not None:
            shape = tuple(int(n) for n in (self.oct_data_raw if self.oct_data_raw is not None else self.oct_data).shape)
            self._update_progress_dialog(msg, 80)
        if self.octa_data is not None:
            shape = tuple(
                int(n) for n in (self.octa_data_raw if self.octa_data_raw is not None else self.octa_data).shape
            )
            self._update_progress_dialog(msg, 90)
        if shape is not None:
            self.volume_size = shape
            if curve_data is not None and tuple(curve_data["volume_size"]) != shape:
                # The size question kept the volume that the curves were not made for.
                self._warn_curve_size(paths["seg"], curve_data["volume_size"], {shape})
                curve_data = None

        if curve_data is not None:
            if shape is None:
                shape = tuple(curve_data["volume_size"])
            self.curve_data_dict = None
            self._install_curve(curve_data)
            self._set_loaded_path("seg", paths["seg"])
            self.last_opened_dir = os.path.dirname(paths["seg"])
        elif self.curve_data_dict is not None and (
            shape is None or _loadrules.store_size(self.curve_data_dict) == shape
        ):
            pass  # the session's curves stay
        else:
            if shape is None:
                shape = (1, 1, 1)
            self.curve_data_dict = dp.create_zero_curve_dict(*shape)
            self.gCurve_data = self.curve_data_dict["None_012"]
            self._set_loaded_path("seg", "")
        nframes, nrows, ncols = shape if shape is not None else self.volume_size

        # Flattening is forgotten before the selectors show the curves' transform.
        self.flatten_offset = 0
        self.flatten_baseline = -1
        self._set_frame_limits(nframes, nrows, roi=False)
        ui.comboBox_flatten.setCurrentText("None")
        permute, flip = _loadrules.curve_transform(self.gCurve_data)
        self._show_transform(permute, flip)
        self._end_of_load(nframes, nrows, ncols, progress=msg)
        if new_oct is not None and self.oct_data is not None:
            self.updateResolutionDlg()

    # companion files ------------------------------------------------------------

    @Slot()
    def _on_OCTFile_changed(self):
        ui = self.ui
        oct_fn = ui.lineEdit_OCTFilename.text().replace('"', "")
        _show_path(ui.lineEdit_OCTFilename, oct_fn)
        if not os.path.isfile(oct_fn):
            ui.statusbar.showMessage("File not found", _STATUS_MS)
            return
        octa_file, seg_file = _loadrules.companion_files(oct_fn, self.data_extension_pairs, self.seg_file_extensions)
        if octa_file is not None:
            ui.lineEdit_OCTAFilename.setText(octa_file)
        ui.lineEdit_SegFilename.setText(seg_file)

    # host workspace sources -----------------------------------------------------

    def _read_host_workspace(self):
        """The host workspace as a mapping of variable names to values (the very objects);
        empty without an application context that has a workspace manager and without a
        parent window."""
        if self.app_context:
            manager = self.app_context.get_component("workspace_manager")
            if manager:
                return manager.get_workspace_data()
            return {}
        if self.parentWindow:
            return self.parentWindow.get_workspace_data()
        return {}

    def _picked_variable(self, combo):
        """(name, value) of the workspace variable a picker names, or None after telling the
        user that the workspace no longer holds it (removed since the pickers were filled)."""
        name = combo.currentText()
        try:
            return name, _intake.workspace_variable(self._read_host_workspace() or {}, name)
        except Exception as e:
            logger.warning("Workspace variable '%s' cannot be taken: %s", name, e)
            _boxes.warning(
                self,
                "Variable Not Found",
                _box_text("Variable '" + name + "' not found in workspace.\n" + _failure_text(e)),
            )
            return None

    def _refuse_variable(self, name, error):
        """A workspace variable that cannot be taken, told as a dropped variable is."""
        message = _failure_text(error)
        logger.error(
            "Failed to load variable '%s': %s", name, message, exc_info=(type(error), error, error.__traceback__)
        )
        _boxes.critical(self, "Load Error", _box_text("Failed to load variable '" + name + "':\n" + message))

    @staticmethod
    def _checked_workspace_volume(value, label):
        """A workspace array as the session takes it (a plain array: the same object when it is
        one), after the checks of a loaded file and the read limit; ValueError otherwise.
        Its shape is read from the value itself: one that cannot tell it is refused here."""
        shape = tuple(int(n) for n in value.shape)
        volume = np.asarray(value)
        if tuple(volume.shape) != shape:
            raise ValueError("%s data tells its shape as %s but holds %s" % (label, shape, tuple(volume.shape)))
        _loadrules.within_read_limit(volume, label)
        return _loadrules.checked_volume(volume, label)

    @Slot()
    def _update_datasource_dropdown(self):
        ui = self.ui
        pickers = (
            (ui.comboBox_OCT, "Select OCT Data"),
            (ui.comboBox_OCTA, "Select OCTA Data"),
            (ui.comboBox_Seg, "Select Segmentation Data"),
        )
        for combo, _prompt in pickers:
            combo.blockSignals(True)
        try:
            for combo, prompt in pickers:
                combo.clear()
                combo.addItem(prompt)
            # Nothing the host workspace holds may keep the window from being built: a
            # failing read lists nothing, a variable that fails its test is not listed.
            try:
                workspace = self._read_host_workspace()
                names = [name for name in workspace if isinstance(name, str)] if self.parentWindow is not None else []
            except Exception as e:
                logger.warning("Reading the host workspace failed: %s", e)
                names = []
            combos = {"oct": ui.comboBox_OCT, "octa": ui.comboBox_OCTA, "seg": ui.comboBox_Seg}
            for name in names:
                try:
                    roles = _loadrules.workspace_roles(workspace[name])
                except Exception as e:
                    logger.warning("Workspace variable %r is not listed: %s", name, e)
                    continue
                for role in roles:
                    combos[role].addItem(name)
        finally:
            for combo, _prompt in pickers:
                combo.blockSignals(False)

    def _take_workspace_volume(self, kind, combo):
        if combo.currentIndex() == 0:
            if kind == "oct":
                self.oct_data = None
            else:
                self.octa_data = None
            self._set_picked_name(kind, None)
            self.onTransform_changed()
            return
        if not self._take_picked_volume(kind, combo):
            self._show_picked_names()  # the picker names what is loaded, not what was refused

    def _take_picked_volume(self, kind, combo):
        """Take the variable a volume picker names as the volume of `kind`; True when taken."""
        picked = self._picked_variable(combo)
        if picked is None:
            return False
        name, value = picked
        # Everything that reads the variable comes first: a refusal leaves the session as it was.
        try:
            if not isinstance(value, np.ndarray) or value.ndim != 3:
                self.ui.statusbar.showMessage("Workspace variable '%s' is not a volume" % name, _STATUS_MS)
                return False
            volume = self._checked_workspace_volume(value, "OCT" if kind == "oct" else "OCTA")
            value_range = dp.value_range(volume)
        except Exception as e:
            self._refuse_variable(name, e)
            return False
        state = self._taking_state()
        try:
            if kind == "octa":
                # An OCTA volume of another size than the OCT volume is never shown over it.
                keep = self._confirm_octa_size_with_oct(volume)
                self._oct_removed_by_size_question = False
                if not keep:
                    return False
            self._forget_flattening()  # made from the volumes shown until now
            removed = kind == "oct" and self._drop_octa_of_another_size(volume.shape)
            if kind == "oct":
                self.oct_data = volume
                self.oct_data_range = value_range
                self.oct_data_raw = volume
            else:
                self.octa_data = volume
                self.octa_data_range = value_range
                self.octa_data_raw = volume
            self._set_picked_name(kind, name)
            frames, rows, cols = (int(n) for n in volume.shape)
            self._set_frame_limits(frames, rows, roi=False)
            # The volume size and the curve store follow the volume now shown: curves made for
            # another size cannot be drawn over it, nor stamped onto a segmentation run.
            shape = self._as_loaded_shape()
            self.volume_size = shape
            self._renew_curve_store(shape)
            self._show_data_shape(frames, rows, cols)
            self.onTransform_changed()
        except Exception as e:
            self._undo_taking(state, e)
            self._refuse_variable(name, e)
            return False
        if removed:
            self.ui.statusbar.showMessage(_OCTA_REMOVED_TEXT, _STATUS_MS)
        return True

    def _drop_octa_of_another_size(self, shape):
        """Remove an OCTA volume whose shape is not `shape`, the shape of the OCT volume about to
        be taken: it cannot be shown over it (a file load of a new OCT volume removes it too).
        True when one was removed."""
        if self.octa_data is None and self.octa_data_raw is None:
            return False
        octa = self.octa_data_raw if self.octa_data_raw is not None else self.octa_data
        if tuple(int(n) for n in octa.shape) == tuple(int(n) for n in shape):
            return False
        logger.info("OCTA data of shape %s removed beside OCT data of shape %s", tuple(octa.shape), tuple(shape))
        self.octa_data = self.octa_data_raw = None
        self.octa_data_flatten = self.octa_data_flatten_raw = None
        self._set_loaded_path("octa", "")
        self._set_picked_name("octa", None)
        return True

    @Slot()
    def _on_OCTData_changed(self):
        self._take_workspace_volume("oct", self.ui.comboBox_OCT)

    @Slot()
    def _on_OCTAData_changed(self):
        self._take_workspace_volume("octa", self.ui.comboBox_OCTA)

    @Slot()
    def _on_SegData_changed(self):
        combo = self.ui.comboBox_Seg
        if combo.currentIndex() == 0:
            shape = None
            for volume in (self.oct_data, self.octa_data):
                if volume is not None:
                    shape = volume.shape
                    break
            self.gCurve_data = dp.create_zero_curve(*(shape if shape is not None else (1, 1, 1)))
            self.onTransform_changed()
            return
        picked = self._picked_variable(combo)
        if picked is None:
            return
        name, curve = picked
        try:
            if isinstance(curve, dict) and isinstance(curve.get("curve"), dict):
                curve = curve["curve"]
                logger.debug("Extracted curve data from 'curve' wrapper in _on_SegData_changed")
            if not dp.validate_curve(curve):
                self.ui.statusbar.showMessage("Workspace variable '%s' is not a valid segmentation" % name, _STATUS_MS)
                return
            curve = self._consistent_curve(
                curve,
                "workspace variable '%s'" % name,
                own=False,
                size=self._as_loaded_shape(),
                fits=self._shapes_after_load(),
            )
        except Exception as e:
            self._refuse_variable(name, e)
            return
        if curve is None:
            return
        # Into the store first: the selectors' handlers take the current curve from it.
        permute, flip = self._install_curve(curve)
        self._set_frame_limits(curve["volume_size"][0], None, roi=False)
        self._show_transform(permute, flip)
        self.onTransform_changed()

    # transfer to the host workspace ---------------------------------------------

    @Slot()
    def on_octNameChanged(self):
        _make_valid_name(self.ui.lineEdit_transfer_oct_name, "oct_data")

    @Slot()
    def on_octaNameChanged(self):
        _make_valid_name(self.ui.lineEdit_transfer_octa_name, "octa_data")

    @Slot()
    def on_segNameChanged(self):
        _make_valid_name(self.ui.lineEdit_transfer_seg_name, "seg_data")

    @Slot(str)
    def on_transferData(self, data_type):
        if not isinstance(data_type, str):
            raise TypeError("data_type must be a str, got %s" % type(data_type).__name__)
        ui = self.ui
        # One target for reading and publishing, so the host keeps its other variables.
        target = None
        if self.app_context:
            target = self.app_context.get_component("workspace_manager") or None
        if target is None and self.parentWindow:
            target = self.parentWindow
        workspace = target.get_workspace_data() if target is not None else {}
        if data_type == "OCT":
            if self.oct_data_raw is None:
                ui.statusbar.showMessage("No OCT data to transfer", _STATUS_MS)
                return
            workspace[ui.lineEdit_transfer_oct_name.text()] = np.array(self.oct_data_raw, copy=True)
        elif data_type == "OCTA":
            if self.octa_data_raw is None:
                ui.statusbar.showMessage("No OCTA data to transfer", _STATUS_MS)
                return
            workspace[ui.lineEdit_transfer_octa_name.text()] = np.array(self.octa_data_raw, copy=True)
        elif data_type == "Seg":
            if self.gCurve_data is None:
                ui.statusbar.showMessage("No segmentation data to transfer", _STATUS_MS)
                return
            workspace[ui.lineEdit_transfer_seg_name.text()] = _deepcopy(self.gCurve_data)
        if target is not None:
            target.update_workspace_data(workspace, source="Veltrane")
        ui.pushButton_refreshDatalist.click()

    # saving ---------------------------------------------------------------------

    @Slot()
    def on_saveData(self):
        ui = self.ui
        if self.oct_data is None and self.octa_data is None and self.gCurve_data is None:
            ui.statusbar.showMessage("No data to save", _STATUS_MS)
            return
        default_name = "segmentation_data"
        for field in (ui.lineEdit_OCTFilename, ui.lineEdit_OCTAFilename):
            if field.text():
                default_name = os.path.splitext(os.path.basename(field.text()))[0] + "_seg"
                break
        start = os.path.join(self.last_opened_dir, default_name) if self.last_opened_dir else default_name
        path, selected_filter = QFileDialog.getSaveFileName(self, "Save Data", start, _SAVE_FILTERS)
        if not path:
            return
        if not (path.endswith(".kvx") or path.endswith(".mat")):
            if selected_filter.startswith("KVX Files"):
                path += ".kvx"
            elif selected_filter.startswith("MAT Files"):
                path += ".mat"
            else:
                ui.statusbar.showMessage("Invalid file type", _STATUS_MS)
                return
        folder = os.path.dirname(path)
        if not folder or not os.path.isdir(folder):
            ui.statusbar.showMessage("Invalid file path", _STATUS_MS)
            return
        try:
            if path.endswith(".kvx"):
                fio.write_curve_kvx_file(path, self.gCurve_data, compression="gzip")
            else:
                fio.write_mat_file(path, {"curve": self.gCurve_data})
        except Exception as e:
            logger.error("Saving %s failed: %s", path, e, exc_info=True)
            ui.statusbar.showMessage("Failed to save data", _STATUS_MS)
            _boxes.critical(self, "Save Data", _box_text("Could not save %s:\n%s" % (path, e)))

    # built-in readers -----------------------------------------------------------

    @staticmethod
    def _as_grayscale_volume(image):
        return _loadrules.grey_volume(image)

    @staticmethod
    def _load_tiff_volume(filePath):
        if not isinstance(filePath, str):
            raise TypeError("filePath must be a str, got %s" % type(filePath).__name__)
        return _loadrules.read_tiff_volume(filePath)

    @staticmethod
    def loadOCTFile(filePath):
        if not isinstance(filePath, str):
            raise TypeError("filePath must be a str, got %s" % type(filePath).__name__)
        return _loadrules.read_volume("oct", filePath)

    @staticmethod
    def loadOCTAFile(filePath):
        if not isinstance(filePath, str):
            raise TypeError("filePath must be a str, got %s" % type(filePath).__name__)
        return _loadrules.read_volume("octa", filePath)

    @staticmethod
    def _read_curve_file(filePath):
        """Curve dictionary of a segmentation file, or None; reader errors are raised."""
        return _loadrules.read_curve_file(filePath)

    @staticmethod
    def loadCurveFile(filePath):
        if not isinstance(filePath, str):
            raise TypeError("filePath must be a str, got %s" % type(filePath).__name__)
        try:
            return Calvorin._read_curve_file(filePath)
        except Exception as e:
            logger.error("Error loading curve file: %s", e, exc_info=True)
            return None

    @staticmethod
    def loadDataFromFolder(folderPath):
        logger.info("Loading Data from Folder %s", folderPath)

    # drag and drop ------------------------------------------------------------
    # The rules (paths of a drop, data kinds, folder scan, container values, variable
    # names) are plain functions of _intake; these handlers read the event, ask the
    # user, load and report. No failure of a drop leaves a handler: each one is logged
    # with its trace and shown to the user.

    @staticmethod
    def _urls_to_local_paths(mime_data):
        return _intake.urls_to_local_paths(mime_data)

    @staticmethod
    def _extract_dropped_path(mime_data):
        paths = Calvorin._urls_to_local_paths(mime_data)
        return paths[0] if paths else ""

    def _guarded_drop(self, box_text, action, *args):
        """Run one drop step; a failure is logged with its trace and shown in the "Error" box."""
        try:
            action(*args)
        except Exception as e:
            logger.error("%s: %s", box_text, e, exc_info=True)
            _boxes.critical(self, "Error", _box_text(box_text + ":\n" + _intake.failure_text(e)))

    def _path_field(self, kind):
        return {
            "oct": self.ui.lineEdit_OCTFilename,
            "octa": self.ui.lineEdit_OCTAFilename,
            "seg": self.ui.lineEdit_SegFilename,
        }.get(kind)

    def _loaded_object(self, kind):
        """The session's data of `kind`: a load that took replaces this object."""
        return {"oct": self.oct_data_raw, "octa": self.octa_data_raw, "seg": self.gCurve_data}.get(kind)

    def _path_texts(self):
        return [self._path_field(kind).text() for kind in _intake.KINDS]

    def _select_data_type(self, icon, text, choices, role, cancel=False):
        """The "Select Data Type" box: one button of `role` per (caption, value) of `choices`,
        and a Cancel button when asked. The value of the button clicked, or None when the
        box closes without a choice."""
        box = _boxes.plain_box(self, icon, "Select Data Type", text)
        buttons = [(box.addButton(caption, role), value) for caption, value in choices]
        if cancel:
            box.addButton("Cancel", QMessageBox.ButtonRole.RejectRole)
        box.exec()
        clicked = box.clickedButton()
        for button, value in buttons:
            if clicked is not None and clicked == button:
                return value
        return None

    def _ask_data_kind(self):
        """The data kind of a dropped file or value: "oct", "octa", "seg", or None when the
        box closes without a choice. It has no cancel button; Escape does nothing."""
        return self._select_data_type(
            QMessageBox.Icon.Warning,
            "Load file as:",
            (("OCT", "oct"), ("OCTA", "octa"), ("Segmentation", "seg")),
            QMessageBox.ButtonRole.ActionRole,
        )

    # path fields ---------------------------------------------------------------

    def _field_drag_enter(self, field, event):
        mime = event.mimeData()
        if mime.hasUrls() or mime.hasText():
            field.setStyleSheet(_DROP_HIGHLIGHT)
            event.acceptProposedAction()

    def _field_drop(self, field, event):
        path = self._extract_dropped_path(event.mimeData())
        field.setStyleSheet("")
        if path:
            field.setText(path)
        else:
            self._tell_non_local(event.mimeData())

    def _tell_non_local(self, mime):
        """Say so when a drop that gave no path carried URLs of other computers; True then."""
        refused = _intake.non_local_urls(mime)
        if refused:
            self.ui.statusbar.showMessage(_intake.non_local_text(refused), _STATUS_MS)
        return bool(refused)

    def _tell_not_loaded(self, path, problem):
        logger.warning("Dropped file %s not loaded: it %s", path, problem)
        self.ui.statusbar.showMessage(_NOT_LOADED_TEXT + _intake.quoted_name(path) + " " + problem, _STATUS_MS)

    def on_OCTFile_dropEvent(self, event):
        self._guarded_drop(_FIELD_DROP_FAILED, self._field_drop, self.ui.lineEdit_OCTFilename, event)

    def on_OCTFile_dragEnterEvent(self, event):
        self._guarded_drop(_FIELD_DROP_FAILED, self._field_drag_enter, self.ui.lineEdit_OCTFilename, event)

    def on_OCTFile_dragLeaveEvent(self, event):
        self._guarded_drop(_FIELD_DROP_FAILED, self.ui.lineEdit_OCTFilename.setStyleSheet, "")

    def on_OCTAFile_dropEvent(self, event):
        self._guarded_drop(_FIELD_DROP_FAILED, self._field_drop, self.ui.lineEdit_OCTAFilename, event)

    def on_OCTAFile_dragEnterEvent(self, event):
        self._guarded_drop(_FIELD_DROP_FAILED, self._field_drag_enter, self.ui.lineEdit_OCTAFilename, event)

    def on_OCTAFile_dragLeaveEvent(self, event):
        self._guarded_drop(_FIELD_DROP_FAILED, self.ui.lineEdit_OCTAFilename.setStyleSheet, "")

    def on_SegFile_dropEvent(self, event):
        self._guarded_drop(_FIELD_DROP_FAILED, self._field_drop, self.ui.lineEdit_SegFilename, event)

    def on_SegFile_dragEnterEvent(self, event):
        self._guarded_drop(_FIELD_DROP_FAILED, self._field_drag_enter, self.ui.lineEdit_SegFilename, event)

    def on_SegFile_dragLeaveEvent(self, event):
        self._guarded_drop(_FIELD_DROP_FAILED, self.ui.lineEdit_SegFilename.setStyleSheet, "")

    # Load Data button ------------------------------------------------------------

    def _load_data_drag_enter(self, event):
        mime = event.mimeData()
        if mime.hasUrls() or mime.hasText():
            self.ui.pushButton_loadData.setText("Drop Here to Load Data")
            event.acceptProposedAction()

    def on_loadData_dragEnterEvent(self, event):
        self._guarded_drop(_FILE_DROP_FAILED, self._load_data_drag_enter, event)

    def on_loadData_dragLeaveEvent(self, event):
        self._guarded_drop(_FILE_DROP_FAILED, self.ui.pushButton_loadData.setText, "Load Data")

    def on_loadData_dropEvent(self, event):
        self._guarded_drop(_FILE_DROP_FAILED, self._load_data_drop, event)

    def _load_data_drop(self, event):
        path = self._extract_dropped_path(event.mimeData())
        self.ui.pushButton_loadData.setText("Load Data")
        if not path:
            if not self._tell_non_local(event.mimeData()):
                self.ui.statusbar.showMessage("No valid file path found in dropped data", _STATUS_MS)
            return
        problem = _intake.refusal(path)
        if problem is not None:
            # Pipes, devices and loops of links are never handed to a reader.
            self._tell_not_loaded(path, problem)
            return
        if _intake.is_container(path):
            self._load_dropped_kvx_mat_file(path)
            return
        kind = self._categorize_dropped_file(path)
        if kind is None:
            kind = self._generic_file_data_type(path)
        if kind not in _intake.KINDS:
            # Also for a name that is no file: a user loader may take it ("scan-0042");
            # when nothing loads, the load says why.
            kind = self._ask_data_kind()
            if kind is None:
                return
        self._load_dropped_path_as(path, kind)

    def _load_dropped_path_as(self, path, kind):
        """Load one dropped file as `kind` with its path field showing it first, so a user
        loader reads the very file dropped; once the load is over the fields name what is
        loaded (not the dropped file, when nothing was loaded)."""
        before = self._loaded_object(kind)
        _show_path(self._path_field(kind), path)
        self.load_droped_file(path, kind)
        if self._loaded_object(kind) is before:
            problem = _intake.file_problem(path, folders=False)
            if problem is not None:
                self._tell_not_loaded(path, problem)

    # containers ----------------------------------------------------------------

    def _load_dropped_kvx_mat_file(self, file_path):
        ext = _intake.final_extension(file_path) or ""
        reader = fio.read_kvx_file if ext == ".kvx" else fio.read_mat_file
        try:
            content = reader(file_path)
        except Exception as e:
            logger.error("Failed to read dropped %s file: %s", ext, e, exc_info=True)
            self.ui.statusbar.showMessage(_LOAD_FAILED_TEXT, _STATUS_MS)
            _boxes.critical(self, "Error", _box_text("Failed to read " + ext + " file:\n" + _intake.failure_text(e)))
            return
        if content is None:
            self.ui.statusbar.showMessage("Failed to read " + ext + " file", _STATUS_MS)
            return
        if isinstance(content, np.ndarray):
            self._ask_kvx_mat_data_type(file_path, content)
            return
        if not isinstance(content, dict):
            self.ui.statusbar.showMessage("Unrecognized data in " + ext + " file", _STATUS_MS)
            return
        unwrapped = self._unwrap_kvx_mat_value(content)
        if isinstance(unwrapped, np.ndarray):
            self._ask_kvx_mat_data_type(file_path, unwrapped)
            return
        if ext == ".mat":
            oct_data, octa_data, curve_data = _intake.mat_values(
                content,
                lambda: self._safe_read(fio.read_mat_oct_file, file_path),
                lambda: self._safe_read(fio.read_mat_octa_file, file_path),
                lambda: self._safe_read(fio.read_curve_mat_file, file_path),
            )
        else:
            oct_data, octa_data, curve_data = _intake.kvx_values(content)
        if oct_data is None:
            self._select_kvx_mat_field(file_path, ext)
            return
        self.load_droped_file(file_path, "group", group_data={"oct": oct_data, "octa": octa_data, "seg": curve_data})

    def _ask_kvx_mat_data_type(self, file_path, value):
        kind = self._ask_data_kind()
        if kind is not None:
            self._load_kvx_mat_value(file_path, value, kind)

    def _load_kvx_mat_value(self, file_path, value, data_type):
        self.load_droped_file(file_path, "group", group_data=_intake.group_of(value, data_type))

    def _select_kvx_mat_field(self, file_path, ext):
        try:
            dialog_class = LoadKvxData if ext == ".kvx" else LoadMatData
            dlg = dialog_class(parentWindow=self)
        except Exception as e:
            logger.error("Failed to open the field-selection dialog: %s", e, exc_info=True)
            _boxes.critical(
                self, "Error", _box_text("Failed to open the field selection dialog:\n" + _intake.failure_text(e))
            )
            return
        dlg.ui.lineEdit_filename.setText(file_path)
        result = dlg.exec_()
        if result == QDialog.DialogCode.Accepted and dlg.selected_data is not None:
            self._ask_kvx_mat_data_type(file_path, dlg.selected_data)
        else:
            self.ui.statusbar.showMessage("No data field selected", _STATUS_MS)

    @staticmethod
    def _safe_read(reader, file_path):
        try:
            return reader(file_path)
        except Exception as e:
            logger.warning("Failed to read %s with %s: %s", file_path, getattr(reader, "__name__", str(reader)), e)
            return None

    @staticmethod
    def _unwrap_kvx_mat_value(value):
        return _intake.unwrap_value(value)

    # data kinds and folders ----------------------------------------------------

    def _categorize_dropped_file(self, file_path):
        return _intake.kind_by_lists(
            file_path, self.oct_file_extensions, self.octa_file_extensions, self.seg_file_extensions
        )

    @staticmethod
    def _generic_file_data_type(file_path):
        return _intake.generic_kind(file_path)

    def _scan_directory_for_files(self, directory):
        return _intake.scan_directory(
            directory, self.oct_file_extensions, self.octa_file_extensions, self.seg_file_extensions
        )

    # loads of dropped files ----------------------------------------------------

    def load_dropped_volume_files(self, volume_files, data_type="OCT"):
        if not volume_files:
            return
        try:
            file_path = volume_files[0]
            kind = str(data_type).lower()
            before = self._loaded_object(kind)
            if data_type == "OCT":
                self.ui.lineEdit_OCTFilename.setText(file_path)
                self.ui.comboBox_OCT.setCurrentIndex(0)
            elif data_type == "OCTA":
                self.ui.lineEdit_OCTAFilename.setText(file_path)
                self.ui.comboBox_OCTA.setCurrentIndex(0)
            self.load_droped_file(file_path, kind)
            if kind in _intake.KINDS and self._loaded_object(kind) is before:
                return  # the loader has said why
            count = len(volume_files)
            if count > 1:
                self.ui.statusbar.showMessage(
                    "Loaded 1 of " + str(count) + " " + data_type + " file(s). Additional files ignored.", _STATUS_MS
                )
            else:
                self.ui.statusbar.showMessage("Loaded " + data_type + " file via drag-drop", _CURVE_STATUS_MS)
            logger.info("Loaded %d %s file(s) via drag-drop", count, data_type)
        except Exception as e:
            logger.error("Error loading dropped %s files: %s", data_type, e, exc_info=True)
            _boxes.critical(
                self, "Error", _box_text("Failed to load " + data_type + " files:\n" + _intake.failure_text(e))
            )
        finally:
            self._show_loaded_paths()  # the field was set, and its companions filled in, for the load

    def load_dropped_seg_files(self, seg_files):
        if not seg_files:
            return
        try:
            file_path = seg_files[0]
            before = self.gCurve_data
            self.ui.lineEdit_SegFilename.setText(file_path)
            self.ui.comboBox_Seg.setCurrentIndex(0)
            self.load_droped_file(file_path, "seg")
            if self.gCurve_data is before:
                return
            count = len(seg_files)
            if count > 1:
                self.ui.statusbar.showMessage(
                    "Loaded 1 of " + str(count) + " segmentation file(s). Additional files ignored.", _STATUS_MS
                )
            else:
                self.ui.statusbar.showMessage("Loaded segmentation file via drag-drop", _CURVE_STATUS_MS)
            logger.info("Loaded %d segmentation file(s) via drag-drop", count)
        except Exception as e:
            logger.error("Error loading dropped segmentation files: %s", e, exc_info=True)
            _boxes.critical(self, "Error", _box_text("Failed to load segmentation files:\n" + _intake.failure_text(e)))
        finally:
            self._show_loaded_paths()

    # the window ------------------------------------------------------------------

    def dragEnterEvent(self, event):
        self._guarded_drop(_FILE_DROP_FAILED, self._window_drag_enter, event)

    def _window_drag_enter(self, event):
        self._drag_active = True
        mime = event.mimeData()
        if mime.hasUrls():
            event.acceptProposedAction()
            self.ui.statusbar.showMessage(_FILES_HINT, 0)
        elif mime.hasText() and _intake.workspace_variable_name(mime.text()) is not None:
            if event.source() is None:
                # A "ws." text from another application names nothing of ours.
                event.ignore()
                self._drag_active = False
                self.ui.statusbar.showMessage(_FOREIGN_VARIABLE_TEXT, _STATUS_MS)
                return
            event.acceptProposedAction()
            self.ui.statusbar.showMessage("Drop variable here to load it", 0)
        else:
            event.ignore()
            self._drag_active = False

    def dragMoveEvent(self, event):
        event.acceptProposedAction()

    def dragLeaveEvent(self, event):
        if self._drag_active:
            self._drag_active = False
            self.ui.statusbar.clearMessage()
            event.accept()

    def dropEvent(self, event):
        if not self._drag_active:
            return
        self._drag_active = False
        try:
            paths = self._urls_to_local_paths(event.mimeData())
            remote = [] if paths else _intake.non_local_urls(event.mimeData())
        except Exception as e:
            logger.error("%s: %s", _FILE_DROP_FAILED, e, exc_info=True)
            _boxes.critical(self, "Error", _box_text(_FILE_DROP_FAILED + ":\n" + _intake.failure_text(e)))
            return
        if paths:
            self._guarded_drop(_FILE_DROP_FAILED, self._drop_files, event, paths)
        elif remote:
            # Files of other computers are not fetched; a text beside them is no variable.
            self.ui.statusbar.showMessage(_intake.non_local_text(remote), _STATUS_MS)
            event.ignore()
        else:
            self._drop_workspace_variable(event)

    def _session_objects(self):
        return (self.oct_data_raw, self.octa_data_raw, self.gCurve_data, self.curve_data_dict)

    def _drop_files(self, event, paths):
        route = _intake.route_dropped_paths(
            paths,
            self.oct_file_extensions,
            self.octa_file_extensions,
            self.seg_file_extensions,
            remote=_intake.non_local_urls(event.mimeData()),
        )
        files = route.files
        before = self._session_objects()
        status = self.ui.statusbar
        status.clearMessage()  # what an earlier load said is no word on this drop
        for path in route.containers:
            # Each container loads on its own; a failing one does not stop the others.
            self._guarded_drop(_FILE_DROP_FAILED, self._load_dropped_kvx_mat_file, path)
        if files["oct"]:
            self.load_dropped_volume_files(files["oct"], "OCT")
        if files["octa"]:
            self.load_dropped_volume_files(files["octa"], "OCTA")
        if files["seg"]:
            self.load_dropped_seg_files(files["seg"])
        notes = route.notes()
        if not route.handled():
            text = "No supported files found in dropped items"
            status.showMessage(text + "; " + notes if notes else text, _STATUS_MS)
            return
        event.acceptProposedAction()
        loaded = any(a is not b for a, b in zip(self._session_objects(), before))
        if loaded:
            if notes:
                status.showMessage("Some dropped items were not loaded: " + notes, _STATUS_MS)
            else:
                status.clearMessage()
            return
        # Nothing was loaded: say why, never just clear what the loaders said.
        reasons = []
        for kind in _intake.KINDS:
            if files[kind]:
                problem = _intake.file_problem(files[kind][0])
                if problem is not None:
                    reasons.append(_intake.quoted_name(files[kind][0]) + " " + problem)
        if notes:
            reasons.append(notes)
        if reasons:
            status.showMessage(_NOTHING_DROPPED_TEXT + ": " + "; ".join(reasons), _STATUS_MS)
        elif status.currentMessage() in ("", _FILES_HINT, _LOADING_TEXT):
            status.showMessage(_NOTHING_DROPPED_TEXT, _STATUS_MS)

    # host workspace variables --------------------------------------------------

    def _drop_workspace_variable(self, event):
        mime = event.mimeData()
        if not mime.hasText():
            event.ignore()
            return
        text = mime.text()
        self.ui.statusbar.clearMessage()
        name = _intake.workspace_variable_name(text)
        if name is None:
            event.ignore()
            return
        try:
            self._load_workspace_variable(event, name)
        except Exception as e:
            message = _intake.failure_text(e)
            logger.error("Failed to load dropped variable '%s': %s", name, message, exc_info=True)
            _boxes.critical(self, "Load Error", _box_text("Failed to load variable '" + name + "':\n" + message))
            event.ignore()

    def _load_workspace_variable(self, event, name):
        if event.source() is None:
            self.ui.statusbar.showMessage(_FOREIGN_VARIABLE_TEXT, _STATUS_MS)
            event.ignore()
            return
        workspace = self._read_host_workspace()
        # Names the workspace lists are taken as they are ("scan-1"); any other name must be
        # an identifier. Either way it is only ever a plain key, never code or a path.
        if not _intake.is_droppable_name(workspace or {}, name):
            _boxes.warning(
                self,
                "Invalid Variable Name",
                "'" + name + "' is not a variable name.\n"
                "Only variables of the workspace can be dropped, by their plain names.",
            )
            event.ignore()
            return
        if not workspace:
            _boxes.warning(self, "Workspace Not Available", "Cannot access workspace data.")
            return
        try:
            value = _intake.workspace_variable(workspace, name)
        except Exception as e:
            _boxes.warning(
                self,
                "Variable Not Found",
                _box_text("Variable '" + name + "' not found in workspace.\n" + _intake.failure_text(e)),
            )
            event.ignore()
            return
        yes, no = QMessageBox.StandardButton.Yes, QMessageBox.StandardButton.No
        if isinstance(value, dict):
            if isinstance(value.get("curve"), dict):
                value = value["curve"]
                logger.debug("Extracted curve data from 'curve' wrapper for '%s'", name)
            if not dp.validate_curve(value):
                _boxes.warning(
                    self,
                    "Invalid Segmentation Data",
                    "Variable '" + name + "' is a dict but not valid segmentation data.\n"
                    "Missing required fields for segmentation.",
                )
                event.ignore()
                return
            record = DataDict.from_dict(value)
            answer = _boxes.question(
                self,
                "Load Segmentation Data",
                "Variable '" + name + "' is segmentation data.\n\nLoad as segmentation?",
                yes | no,
                yes,
            )
            if answer == yes:
                self._take_workspace_curve(event, name, record)
            else:
                event.ignore()
            return
        if _intake.is_numeric_array(value) and value.ndim != 3:
            _boxes.warning(
                self,
                "Invalid Array Dimensions",
                "Variable '" + name + "' is not a 3D array.\n"
                "Expected: 3D array (frames, rows, cols)\n"
                "Got: " + str(value.ndim) + "D array with shape " + _intake.shape_text(value.shape),
            )
            event.ignore()
            return
        if not _intake.is_numeric_array(value):
            _boxes.warning(
                self,
                "Invalid Data Type",
                "Variable '" + name + "' has unsupported type.\n"
                "Expected: numpy.ndarray (3D) or dict (segmentation)\n"
                "Got: " + type(value).__name__,
            )
            event.ignore()
            return
        shape = _intake.shape_text(value.shape)
        if dp.validate_curve(value):
            answer = _boxes.question(
                self,
                "Load Segmentation Data",
                "Variable '"
                + name
                + "' appears to be segmentation data.\nShape: "
                + shape
                + "\n\nLoad as segmentation?",
                yes | no,
                yes,
            )
            if answer == yes:
                self._take_workspace_curve(event, name, value)
                return
        road = self._select_data_type(
            QMessageBox.Icon.Question,
            "Variable '"
            + name
            + "' is a 3D numpy array.\nShape: "
            + shape
            + "\nData type: "
            + str(value.dtype)
            + "\n\nWhich type of data is this?",
            (
                ("OCT", self._take_workspace_oct),
                ("OCTA", self._take_workspace_octa),
                ("LayerSeg", self._take_workspace_labels),
            ),
            QMessageBox.ButtonRole.AcceptRole,
            cancel=True,
        )
        if road is None:
            event.ignore()
            return
        road(event, name, value)

    def _take_workspace_curve(self, event, name, curve_data):
        combo = self.ui.comboBox_Seg
        combo.blockSignals(True)
        combo.setCurrentText(name)
        combo.blockSignals(False)
        self.ui.lineEdit_transfer_seg_name.setText(name)
        self._apply_curve_to_state(curve_data, name)
        logger.info("Loaded segmentation data from variable: %s", name)
        event.acceptProposedAction()

    def _forget_flattening(self):
        """A volume taken from the workspace is shown unflattened, as a loaded file is."""
        self.oct_data_flatten = self.oct_data_flatten_raw = None
        self.octa_data_flatten = self.octa_data_flatten_raw = None
        self.flatten_offset = 0
        self.flatten_baseline = -1
        self.ui.comboBox_flatten.blockSignals(True)
        self.ui.comboBox_flatten.setCurrentText("None")
        self.ui.comboBox_flatten.blockSignals(False)

    # What taking a workspace volume changes. The views are drawn from the session, so they
    # can only be drawn once the session holds the volume; when drawing fails (a volume too
    # large for the memory its views need), all of it is put back as it was.
    _TAKING_FIELDS = (
        "oct_data",
        "oct_data_raw",
        "oct_data_range",
        "octa_data",
        "octa_data_raw",
        "octa_data_range",
        "oct_data_flatten",
        "oct_data_flatten_raw",
        "octa_data_flatten",
        "octa_data_flatten_raw",
        "flatten_offset",
        "flatten_baseline",
        "volume_size",
        "curve_data_dict",
        "gCurve_data",
        "_oct_removed_by_size_question",
        "_loaded_paths",
        "_picked_names",
    )

    def _taking_state(self):
        """The session fields and the widgets that taking a workspace volume changes."""
        ui = self.ui
        fields = {field: getattr(self, field) for field in self._TAKING_FIELDS}
        texts = [
            (field, field.text())
            for field in (
                ui.lineEdit_totalFrame,
                ui.lineEdit_OCTFilename,
                ui.lineEdit_OCTAFilename,
                ui.lineEdit_SegFilename,
                ui.lineEdit_transfer_oct_name,
                ui.lineEdit_transfer_octa_name,
            )
        ]
        spins = [
            (box, box.maximum(), box.value()) for box in (ui.spinBox_frameIdx, ui.spinBox_roi_top, ui.spinBox_roi_bot)
        ]
        combos = [(combo, combo.currentIndex()) for combo in (ui.comboBox_flatten, ui.comboBox_OCT, ui.comboBox_OCTA)]
        shape_text = None if self.status_data_shape is None else self.status_data_shape.text()
        return fields, texts, spins, combos, shape_text

    def _undo_taking(self, state, error):
        """Put back what `_taking_state` saved after taking a volume failed with `error`, and
        draw the views of the session as it is again; the status bar says the load failed."""
        logger.error("Taking a workspace volume failed; the session is put back: %s", error)
        fields, texts, spins, combos, shape_text = state
        for field, value in fields.items():
            setattr(self, field, value)
        widgets = [w for w, _t in texts] + [w for w, _m, _v in spins] + [w for w, _i in combos]
        for widget in widgets:
            widget.blockSignals(True)
        try:
            for field, text in texts:
                field.setText(text)
            for box, maximum, value in spins:
                box.setMaximum(maximum)
                box.setValue(value)
            for combo, index in combos:
                combo.setCurrentIndex(index)
        finally:
            for widget in widgets:
                widget.blockSignals(False)
        self._show_picked_names()  # a picker that was turned to the failed variable turns back
        if shape_text is not None:
            self.status_data_shape.setText(shape_text)
        try:
            # The session's shown volumes, limits and ROI are back as they were: drawn as they
            # are (a new transform would compute a new ROI).
            self.onTabChanged(autoRange=True)
        except Exception as e:
            logger.error("Drawing the views again after a failed load failed: %s", e, exc_info=True)
        self.ui.statusbar.showMessage(_LOAD_FAILED_TEXT, _STATUS_MS)

    def _show_picked_name(self, combo, name):
        """The picker of a dropped volume shows its name; the volume is not taken again."""
        combo.blockSignals(True)
        combo.setCurrentText(name)
        combo.blockSignals(False)

    def _take_workspace_oct(self, event, name, array):
        volume = self._checked_workspace_volume(array, "OCT")
        value_range = dp.value_range(volume)
        shape = tuple(int(n) for n in volume.shape)
        raw = volume.copy()  # before the session changes: a copy that fails leaves it as it was
        state = self._taking_state()
        try:
            self._forget_flattening()
            removed = self._drop_octa_of_another_size(shape)
            self.oct_data = volume
            self.oct_data_raw = raw
            self.oct_data_range = value_range
            self._set_picked_name("oct", name)
            self.volume_size = shape
            self.ui.lineEdit_transfer_oct_name.setText(name)
            self._show_picked_name(self.ui.comboBox_OCT, name)
            self.ui.statusbar.showMessage("Loaded OCT data from '" + name + "'", _CURVE_STATUS_MS)
            # Curves made for another volume size cannot stand beside this volume.
            self._renew_curve_store(shape)
            self._show_data_shape(*shape)
            self.onTransform_changed()
        except Exception as e:
            self._undo_taking(state, e)
            raise
        logger.info("Loaded OCT data from variable: %s, shape: %s", name, _intake.shape_text(shape))
        if removed:
            self.ui.statusbar.showMessage(_OCTA_REMOVED_TEXT, _STATUS_MS)
        event.acceptProposedAction()

    def _take_workspace_octa(self, event, name, array):
        volume = self._checked_workspace_volume(array, "OCTA")
        value_range = dp.value_range(volume)
        shape = tuple(int(n) for n in volume.shape)
        raw = volume.copy()  # before the size question, which may remove the OCT volume
        state = self._taking_state()
        try:
            if not self._confirm_octa_size_with_oct(volume):
                event.ignore()
                return
            self._forget_flattening()
            self.octa_data = volume
            self.octa_data_raw = raw
            self.octa_data_range = value_range
            self._set_picked_name("octa", name)
            if self.oct_data is None:
                self.volume_size = shape
            self.ui.lineEdit_transfer_octa_name.setText(name)
            self._show_picked_name(self.ui.comboBox_OCTA, name)
            self.ui.statusbar.showMessage("Loaded OCTA data from '" + name + "'", _CURVE_STATUS_MS)
            size = self._as_loaded_shape() or shape
            if self.curve_data_dict is None or _loadrules.store_size(self.curve_data_dict) != size:
                self.volume_size = size
                self._renew_curve_store(size)
            self._show_data_shape(*shape)
            self.onTransform_changed()
        except Exception as e:
            self._undo_taking(state, e)
            raise
        logger.info("Loaded OCTA data from variable: %s, shape: %s", name, _intake.shape_text(shape))
        event.acceptProposedAction()

    def _take_workspace_labels(self, event, name, array):
        try:
            ui = self.ui
            permute = ui.comboBox_permute.currentText() if hasattr(ui, "comboBox_permute") else "0,1,2"
            flip = ui.comboBox_flip.currentText() if hasattr(ui, "comboBox_flip") else "None"
            # The labels must fit the volume shown (without one, the session's size).
            frames, rows, cols = self._as_loaded_shape() or self.volume_size
            curve_data = dp.convert_array_to_curve_dict(
                np.transpose(array, (2, 1, 0)), frames, rows, cols, permute=permute, flip=flip
            )
            # Into a store made for the curves' size, so every transform has curves of that size.
            self._install_curve(curve_data)
            ui.lineEdit_transfer_seg_name.setText(name)
            try:
                ui.comboBox_Seg.setCurrentText(name)
            except Exception:
                pass
            ui.statusbar.showMessage("Converted layer segmentation '" + name + "' to curve data", _STATUS_MS)
            logger.info("Converted variable '%s' (3D array) to curve data and loaded into Veltrane", name)
            self.onTransform_changed()
            event.acceptProposedAction()
        except Exception as e:
            logger.error("Failed to convert 3D array to curve data: %s", e, exc_info=True)
            _boxes.critical(
                self,
                "Conversion Error",
                _box_text("Failed to convert variable '" + name + "' to curve data:\n" + _intake.failure_text(e)),
            )
            event.ignore()

    # ---- end of data loading, saving and workspace exchange ----
