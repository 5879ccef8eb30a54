"""AI segmentation run and key-frame interpolation of the workspace.

The run segments the volume the main window displays with the shipped network,
stores the 14 boundary curves and the label volume in the main window's session
and redraws every view. The interpolation turns each hand-corrected stretch of a
boundary into key points and refills the frames between the current frame and the
nearest key frames around it.

Host services and the model utilities are reached through the workspace module,
where they are bound once; message boxes are the package's plain-text boxes.
"""

import logging
import math
import os
import sys

import numpy as np
from PySide6.QtCore import Slot

from .. import _boxes

_MODULE = "korvex_ext_retinal_layer_segmentation.Veltrane.Veltrane"
logger = logging.getLogger(_MODULE)

# Volumes with at least this many frames and A-scans are halved along both before inference.
DOWNSIZE_THRESHOLD = 640
DOWNSIZE_DIVISOR = 2
# Smallest band of rows the automatic crop hands to the network.
CROP_MIN_HEIGHT = 416
SPARSE_MODEL_FILE = "layersegmodel_sparse.enc"
CPU_PROVIDER = "CPUExecutionProvider"
SESSION_OPTIMIZATION_LEVEL = "basic"
STATUS_TIMEOUT_MS = 5000
RUN_TITLE = "AI Segmentation"
MISSING_MODEL_MESSAGE = (
    "Failed to load model file. The model may not have been properly reassembled from chunks. "
    "Please reinstall the package."
)

# Element types the key-frame fill takes in place.
_FILL_DTYPES = (np.float32, np.float64, np.int16, np.uint16, np.int32)


def _module():
    """The workspace module (it imports this one): VTK names, host services, boxes."""
    return sys.modules[_MODULE]


def _usable_cpus():
    """The number of CPUs this process may run on (its affinity mask, as `taskset`
    or a container sets it), not the number the machine has."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # no affinity masks on this system
        return max(1, os.cpu_count() or 1)


class _ModelLoadError(Exception):
    """The model could not be loaded or no inference session could be opened."""


class _SegmentationMixin:
    """Segmentation run and key-frame interpolation of the workspace widget."""

    # ================================================================= session cache

    @Slot()
    def onGPU_changed(self):
        self.ort_session = None
        logger.info("Device selection changed to: %s", self.controlPanel.comboBox_gpu.currentText())

    @Slot()
    def onSparseCheckBoxChanged(self):
        self.ort_session = None

    # ================================================================= the run

    @Slot()
    def on_AISeg(self):
        ws = _module()
        main = self.parentWindow
        status = main.ui.statusbar
        if main.oct_data is None:
            status.showMessage("No OCT data to segment", STATUS_TIMEOUT_MS)
            return
        if self._has_curves_to_cover(main.gCurve_data):
            box = ws.QMessageBox
            answer = _boxes.question(
                self,
                RUN_TITLE,
                "Do you want to cover the current curve data?",
                box.StandardButton.Yes | box.StandardButton.No,
                box.StandardButton.No,
            )
            if answer != box.StandardButton.Yes:
                return
        if not self._manual_crop_is_valid():
            return
        input_channels = 1 if self.controlPanel.checkBox_sparse.isChecked() else 3

        dialog = self._create_progress_dialog("AI Veltrane", "Loading AI model...")
        started = ws.time.perf_counter()
        try:
            if self.ort_session is None:
                status.showMessage("Loading AI model...", STATUS_TIMEOUT_MS)
                status.repaint()
                self._update_progress_dialog(dialog, 10, "Loading AI model...")
                self.ort_session = self._open_session(input_channels)
                status.showMessage("AI model Loaded", STATUS_TIMEOUT_MS)
            if main.oct_data is None:
                dialog.close()
                status.showMessage("No OCT data to segment", STATUS_TIMEOUT_MS)
                return
            self._segment(dialog, input_channels)
            text = "Segmentation Done in %.4f seconds" % (ws.time.perf_counter() - started)
            status.showMessage(text, STATUS_TIMEOUT_MS)
            logger.info("Segmentation Done in %.4f seconds", ws.time.perf_counter() - started)
            self._refreshGUI(updateItems=ws.UpdateUIItems(all=True))
        except _ModelLoadError as e:
            reason = e.__cause__ if e.__cause__ is not None else e
            self._update_progress_dialog(dialog, 99, "Load AI model failed!")
            dialog.close()
            status.showMessage("Failed to load AI Model", STATUS_TIMEOUT_MS)
            self.controlPanel.pushButton_ai_seg.setEnabled(False)
            logger.error("Failed to load AI model: %s", reason, exc_info=reason)
            _boxes.critical(self, RUN_TITLE, "Failed to load AI Model:\n%s" % (reason,))
            return
        except Exception as e:
            dialog.close()
            status.showMessage("Segmentation failed", STATUS_TIMEOUT_MS)
            logger.error("AI segmentation failed: %s", e, exc_info=True)
            _boxes.critical(self, RUN_TITLE, "AI segmentation failed:\n%s" % (e,))

    @staticmethod
    def _has_curves_to_cover(curve_data):
        if curve_data is None:
            return False
        curves = curve_data["curves"]
        return any(key in curves and np.any(np.asarray(curves[key]) != 0) for key in ("RPEBM", "ILM"))

    def _manual_crop_is_valid(self):
        """A manual ROI (bottom not 0) must name rows inside the volume, top above bottom."""
        main = self.parentWindow
        ui = main.ui
        top, bottom = ui.spinBox_roi_top.value(), ui.spinBox_roi_bot.value()
        if bottom == 0:
            return True
        rows = int(np.shape(self._volume_to_segment())[1])
        if 0 <= top < bottom <= rows:
            return True
        main.ui.statusbar.showMessage("Invalid ROI for segmentation", STATUS_TIMEOUT_MS)
        _boxes.warning(
            self,
            RUN_TITLE,
            "The ROI rows %d to %d do not lie within the volume's %d rows.\n"
            "Set 0 <= top < bottom <= %d, or set the bottom to 0 for the automatic crop." % (top, bottom, rows, rows),
        )
        return False

    def _volume_to_segment(self):
        main = self.parentWindow
        if main.ui.comboBox_flatten.currentText() != "None":
            return main.oct_data_flatten
        return main.oct_data

    def _open_session(self, input_channels):
        """A new inference session on the chosen device; every failure is a _ModelLoadError."""
        ws = _module()
        try:
            if input_channels == 1:
                package_root = os.path.dirname(os.path.dirname(os.path.abspath(ws.__file__)))
                path = os.path.join(package_root, "model", SPARSE_MODEL_FILE)
            else:
                path = ws.get_model_file_path()
                if path is None:
                    raise RuntimeError(MISSING_MODEL_MESSAGE)
                path = str(path)
            model = ws.utils.loadDLModel(path, key=ws.utils.model_key())
            index = self.controlPanel.comboBox_gpu.currentIndex()
            if index == 0:
                device_id, prefer_gpu = 0, True
                logger.info("Using AUTO device selection - best available device will be chosen")
            else:
                device = self.available_devices[index - 1]
                device_id = device["device_id"]
                prefer_gpu = device["provider"] != CPU_PROVIDER
                logger.info(
                    "Using device: %s (provider: %s, device_id: %s)", device["name"], device["provider"], device_id
                )
            # The runtime's own pool would take every core of the machine and pin a
            # thread to each, also to cores outside this process's affinity mask;
            # sized here, its threads stay on the CPUs the process may use.
            return ws.create_onnx_session(
                model,
                device_id=device_id,
                prefer_gpu=prefer_gpu,
                optimization_level=SESSION_OPTIMIZATION_LEVEL,
                intra_op_num_threads=_usable_cpus(),
            )
        except Exception as e:
            raise _ModelLoadError(str(e)) from e

    def _segment(self, dialog, input_channels):
        """Inference, curves and label volume, written back into the main window."""
        ws = _module()
        dp = ws.dp
        main = self.parentWindow
        ui = main.ui
        is_flatten = ui.comboBox_flatten.currentText() != "None"
        volume = main.oct_data_flatten if is_flatten else main.oct_data

        self._update_progress_dialog(dialog, 30, "Preparing data...")
        main.ui.statusbar.showMessage("Runing...")
        main.ui.statusbar.repaint()
        raw_size = tuple(int(s) for s in np.shape(volume))
        offset = main.flatten_offset
        offset = offset.copy() if isinstance(offset, np.ndarray) else offset

        resized = raw_size[0] >= DOWNSIZE_THRESHOLD and raw_size[2] >= DOWNSIZE_THRESHOLD
        if resized:
            target = [raw_size[0] // DOWNSIZE_DIVISOR, raw_size[1], raw_size[2] // DOWNSIZE_DIVISOR]
            volume = dp.resize_3d(volume, target, order=0)
            if np.ndim(offset) != 0:  # a map of row shifts; a plain number stays as it is
                offset = dp.resize_3d(offset, [target[0], target[2]], order=0)
        volume = dp.mat2gray(volume)

        permute = ui.comboBox_permute.currentText()
        flip = ui.comboBox_flip.currentText()
        key = dp.generate_curve_dict_key(permute, flip)
        store_entry = main.curve_data_dict[key]
        if ui.spinBox_roi_bot.value() == 0:
            cropped, (top, bottom) = dp.cropping_data_for_layerSegment(
                volume,
                min_height=CROP_MIN_HEIGHT,
                is_flatten=is_flatten,
                flatten_baseline=store_entry["flatten_baseline"],
                flatten_offset=offset,
            )
            ui.spinBox_roi_top.setValue(top)
            ui.spinBox_roi_bot.setValue(bottom)
        else:
            top, bottom = ui.spinBox_roi_top.value(), ui.spinBox_roi_bot.value()
            cropped = volume[:, top:bottom, :]

        self._update_progress_dialog(dialog, 40, " Runing segmentation...")
        layer_seg = ws.utils.runModel(self.ort_session, cropped, input_shape=[None, None, input_channels])

        self._update_progress_dialog(dialog, 90, " Generating layer boundaries...")
        curve_dict, fluid, _ = ws.utils.generateCurve(
            layer_seg, permute, flip, offset, main.curve_data_dict[key]["flatten_baseline"], is_flatten, top
        )
        fluid = np.asarray(fluid)
        self.all_fluid_data = np.pad(fluid, ((0, 0), (top, raw_size[1] - bottom), (0, 0)))
        if is_flatten:
            self.all_fluid_data = dp.roll_volume_inverse(self.all_fluid_data, offset)
        curve_dict["volume_size"] = main.curve_data_dict[key]["volume_size"]
        curve_dict["flatten_offset"] = main.flatten_offset
        if resized:
            curve_dict = dp.resize_curve_data(curve_dict, raw_size)
            self.all_fluid_data = dp.resize_3d(self.all_fluid_data, list(raw_size), order=0)

        main.curve_data_dict[key] = curve_dict
        main.gCurve_data = curve_dict
        main.gRF_labelVolume = self.all_fluid_data
        self._update_progress_dialog(dialog, 100, " Runing segmentation...")

    # ================================================================= key-frame interpolation

    def get_closest_within(self, arr, v, d):
        a = np.asarray(arr)
        near = a[np.abs(a - v) <= d]
        below, above = near[near < v], near[near > v]
        out = [below.max()] if below.size else []
        out.append(v)
        if above.size:
            out.append(above.min())
        return out

    def _update_interp_regions(self, interp_range):
        if not isinstance(interp_range, list):
            raise TypeError("interp_range must be a list, got %s" % type(interp_range).__name__)
        masks = self.interp_key_curve_ranges
        if masks is None:
            return
        name = interp_range[0]
        mask = masks.get(name)
        if mask is None:
            return
        n_frames, n_x = mask.shape
        # A value that is not finite (NaN, infinite) names no position: a gap. Without
        # a frame there is nothing to mark or fill; without either end of the stretch
        # nothing is marked, and the fill runs with the current frame as its anchor.
        frame, start, end = (float(v) for v in interp_range[1:4])
        if not math.isfinite(frame):
            return
        frame = min(max(round(frame), 0), n_frames - 1)
        if math.isfinite(start) and math.isfinite(end):
            low = min(max(math.floor(start), 0), n_x)
            high = min(max(math.ceil(end), low), n_x)
        else:
            low = high = 0

        main = self.parentWindow
        curve_data = main.gCurve_data
        flatten = main.ui.comboBox_flatten.currentText() != "None"
        if flatten:
            offset = curve_data["flatten_offset"]
            work = np.asarray(curve_data["curves"][name]) + offset
        else:
            work = curve_data["curves"][name]

        mask[frame, low:high] = 1
        self._fill_key_frames(work, mask, frame, self.controlPanel.spinBox_Interp_step.value())

        if flatten:
            curve_data["curves"][name] = work - offset
        else:
            curve_data["curves"][name] = work
        ws = _module()
        self._refreshGUI(updateItems=ws.UpdateUIItems(enfaceA_interp=True, enfaceA_img=True, enfaceB_img=True))

    @staticmethod
    def _fill_key_frames(curve, mask, frame, step):
        """Refills `curve` in place around `frame` from the key points of `mask`.

        A row that holds no boundary position (NaN, or infinite) is no end for a line:
        a key point there counts as missing, so the nearest valid key within the step
        pairs with the current frame instead (and the line drawn across replaces the
        missing row), and a column whose current-frame row is missing is left as it is.
        So one missing row never spreads over the valid frames around it."""
        utils = _module().utils
        mask = np.asarray(mask, dtype=np.uint8)
        if isinstance(curve, np.ndarray) and curve.dtype in _FILL_DTYPES and curve.flags.writeable:
            utils.fill_key_frame_columns(curve, mask, frame, step)
            return
        # Other element types: filled in float64, written back with the array's own casting.
        work = np.array(curve, dtype=np.float64)
        utils.fill_key_frame_columns(work, mask, frame, step)
        np.copyto(curve, work, casting="unsafe")
