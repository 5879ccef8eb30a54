"""The workspace's AI segmentation run (button to curves, label volume and redraw),
its failures, the inference-session cache, and the key-frame interpolation."""

import importlib
import logging
import os

import numpy as np
import pytest
from PySide6.QtCore import Qt
from PySide6.QtWidgets import QMessageBox

import layer_stacks
import onnx_nets as on
import phantom
import segref

from calvorin_testkit import make_window, visible_progress_dialogs, write_tiff  # noqa: E402

PKG = "korvex_ext_retinal_layer_segmentation"
# The package re-exports the class under the module's name: take the module itself.
ws = importlib.import_module("korvex_ext_retinal_layer_segmentation.Veltrane.Veltrane")
from korvex_ext_retinal_layer_segmentation.utils import oxmerrow as ox  # noqa: E402

utils = ws.utils
# Boundaries the shipped networks are held to 1 px on phantoms.
SCORED_KEYS = [k for k, _ in segref.MODEL_BOUNDARIES] + ["IZRPE"]


@pytest.fixture
def model_cache(tmp_path, monkeypatch):
    """The model file manager rebuilds the model from the shipped chunks into a fresh
    cache and downloads nothing."""
    monkeypatch.setenv("KORVEX_EXT_MODEL_CACHE_DIR", str(tmp_path / "cache"))
    monkeypatch.setenv("KORVEX_EXT_MODEL_URL", "")
    monkeypatch.delenv("KORVEX_EXT_MODEL_KEY", raising=False)
    monkeypatch.setattr(ox.ModelFileManager, "_instance", None)


@pytest.fixture(scope="module")
def scan():
    return phantom.make_phantom(8, 448, 128, seed=4243, noise=0.1)


@pytest.fixture
def window(qtbot, monkeypatch, model_cache, scan, tmp_path):
    win = make_window(qtbot, monkeypatch)
    win.load_droped_file(write_tiff(tmp_path / "scan.tif", scan.volume), "oct")
    yield win
    for dialog in visible_progress_dialogs(win):
        dialog.close()


def click_run(qtbot, win):
    qtbot.mouseClick(win.Veltrane.controlPanel.pushButton_ai_seg, Qt.MouseButton.LeftButton)


def mean_errors(curves, truth):
    return {k: float(np.mean(np.abs(np.asarray(curves[k], np.float64) - truth[k]))) for k in SCORED_KEYS}


# --------------------------------------------------------------------------- the run


def test_run_from_the_button_stores_curves_near_the_boundaries_and_draws_them(qtbot, window, scan):
    ve = window.Veltrane
    assert window.gCurve_data is not None and not np.any(window.gCurve_data["curves"]["ILM"])
    window.ui.spinBox_roi_bot.setValue(0)  # the automatic crop, as the network's accuracy is measured
    click_run(qtbot, window)
    qtbot.waitUntil(lambda: np.any(window.gCurve_data["curves"]["ILM"]), timeout=5000)

    key = ws.dp.generate_curve_dict_key("0,1,2", "None")
    stored = window.curve_data_dict[key]
    assert stored is window.gCurve_data
    errs = mean_errors(stored["curves"], scan.boundaries)
    assert max(errs.values()) <= 1.0, errs
    assert tuple(stored["volume_size"]) == scan.volume.shape

    drawn = []  # the curves B-frame A shows, frame by frame
    for frame in range(scan.volume.shape[0]):
        window.ui.spinBox_frameIdx.setValue(frame + 1)
        drawn.append(dict(zip(stored["curves"].keys(), ve.bframe_plot_a.get_curves())))
    drawn = {k: np.stack([d[k] for d in drawn]) for k in SCORED_KEYS}
    errs = mean_errors(drawn, scan.boundaries)
    assert max(errs.values()) <= 1.0, errs

    top, bottom = window.ui.spinBox_roi_top.value(), window.ui.spinBox_roi_bot.value()
    assert bottom - top >= 416 and bottom <= 448  # the crop rows stay in the ROI for later runs
    labels = window.gRF_labelVolume
    assert labels is ve.all_fluid_data and labels.shape == scan.volume.shape
    assert window.ui.statusbar.currentMessage().startswith("Segmentation Done in ")
    assert visible_progress_dialogs(window) == [] and window.boxes.calls == []
    assert ve.ort_session is not None


def test_a_set_roi_is_the_band_the_network_sees(qtbot, window, monkeypatch):
    top, bottom = 40, 300
    window.ui.spinBox_roi_top.setValue(top)
    window.ui.spinBox_roi_bot.setValue(bottom)
    fed = []
    real = utils.runModel
    monkeypatch.setattr(utils, "runModel", lambda s, vol, **kw: fed.append(vol.shape) or real(s, vol, **kw))
    click_run(qtbot, window)
    assert fed == [(8, bottom - top, 128)]
    assert (window.ui.spinBox_roi_top.value(), window.ui.spinBox_roi_bot.value()) == (top, bottom)
    labels = window.gRF_labelVolume
    assert labels.shape == (8, 448, 128) and not labels[:, :top].any() and not labels[:, bottom:].any()
    assert np.any(window.gCurve_data["curves"]["RPEBM"])


def test_second_run_reuses_the_session_until_the_device_changes(qtbot, window, monkeypatch):
    ve = window.Veltrane
    loads = []
    real_load = utils.loadDLModel
    monkeypatch.setattr(utils, "loadDLModel", lambda *a, **k: loads.append(a) or real_load(*a, **k))
    steps, messages = [], []
    real_step = ve._update_progress_dialog
    monkeypatch.setattr(
        ve,
        "_update_progress_dialog",
        lambda dialog, value, text=None: steps.append((value, text)) or real_step(dialog, value, text),
    )
    window.ui.statusbar.messageChanged.connect(messages.append)
    window.boxes.answer = QMessageBox.StandardButton.Yes  # "cover the current curve data?"
    click_run(qtbot, window)
    session = ve.ort_session
    progress = [
        (30, "Preparing data..."),
        (40, " Runing segmentation..."),
        (90, " Generating layer boundaries..."),
        (100, " Runing segmentation..."),
    ]
    assert steps == [(10, "Loading AI model...")] + progress
    assert messages[:3] == ["Loading AI model...", "AI model Loaded", "Runing..."]
    steps.clear()
    messages.clear()
    click_run(qtbot, window)
    assert ve.ort_session is session and len(loads) == 1
    assert steps == progress and messages[0] == "Runing..."
    assert [c[0] for c in window.boxes.calls] == ["question"]
    ve.controlPanel.comboBox_gpu.addItem("spare")  # move away and back to the same entry
    ve.controlPanel.comboBox_gpu.setCurrentIndex(1)
    ve.controlPanel.comboBox_gpu.setCurrentIndex(0)
    assert ve.ort_session is None


def test_answer_no_keeps_the_current_curves(qtbot, window):
    window.gCurve_data["curves"]["ILM"][0, 0] = 5.0
    before = {k: np.array(v) for k, v in window.gCurve_data["curves"].items()}
    click_run(qtbot, window)
    assert window.boxes.calls == [("question", "AI Segmentation", "Do you want to cover the current curve data?")]
    for k, v in before.items():
        np.testing.assert_array_equal(window.gCurve_data["curves"][k], v)
    assert window.Veltrane.ort_session is None and visible_progress_dialogs(window) == []


def test_sparse_mode_runs_the_sparse_model_on_one_channel(qtbot, window, monkeypatch):
    ve = window.Veltrane
    window.boxes.answer = QMessageBox.StandardButton.Yes
    click_run(qtbot, window)
    assert ve.ort_session is not None
    ve.controlPanel.checkBox_sparse.click()  # hidden: clicked by code
    assert ve.controlPanel.checkBox_sparse.isChecked() and ve.ort_session is None
    paths, shapes = [], []
    real_load, real_run = utils.loadDLModel, utils.runModel
    monkeypatch.setattr(utils, "loadDLModel", lambda path, **kw: paths.append(path) or real_load(path, **kw))
    monkeypatch.setattr(
        utils, "runModel", lambda s, vol, input_shape=None: shapes.append(input_shape) or real_run(s, vol, input_shape)
    )
    click_run(qtbot, window)
    assert [os.path.basename(p) for p in paths] == ["layersegmodel_sparse.enc"]
    assert shapes == [[None, None, 1]] and window.boxes.calls[-1][0] == "question"
    assert np.any(window.gCurve_data["curves"]["RPEBM"])


@pytest.mark.parametrize("sparse", [False, True], ids=["3-channel", "sparse"])
def test_one_frame_goes_through_the_network_once_with_the_curves_of_the_repeated_frame(
    qtbot, monkeypatch, model_cache, tmp_path, sparse
):
    frame = phantom.make_phantom(1, 448, 128, seed=4243, noise=0.1)
    win = make_window(qtbot, monkeypatch)
    win.load_droped_file(write_tiff(tmp_path / "bscan.tif", frame.volume), "oct")
    win.ui.spinBox_roi_bot.setValue(0)
    ve = win.Veltrane
    if sparse:
        ve.controlPanel.checkBox_sparse.click()
    sessions, runs, gens = [], [], []
    real_session, real_run, real_gen = ws.create_onnx_session, utils.runModel, utils.generateCurve

    def open_session(model, **kw):
        sessions.append(on.SessionProxy(real_session(model, **kw)))
        return sessions[-1]

    def run_model(session, volume, **kw):
        runs.append((volume.copy(), kw))
        return real_run(session, volume, **kw)

    monkeypatch.setattr(ws, "create_onnx_session", open_session)
    monkeypatch.setattr(utils, "runModel", run_model)
    monkeypatch.setattr(utils, "generateCurve", lambda *a: gens.append(a[1:]) or real_gen(*a))
    click_run(qtbot, win)
    assert win.boxes.calls == [] and np.any(win.gCurve_data["curves"]["ILM"])
    (proxy,) = sessions
    assert [x.shape[0] for x in proxy.inputs] == [1]  # one image, one call
    assert proxy.inputs[0].shape[1] == (1 if sparse else 3)

    # The frame as the volume road saw it before: resampled to as many identical frames
    # as a sparse volume of its width gets (121 for 128 A-scans), segmented, and its
    # labels resampled back to the one frame.
    ((band, kw),) = runs
    rows, cols = band.shape[1:]
    repeated = ws.dp.resize_3d(band, (min(cols, 121), rows, cols), order=1)
    labels = ws.dp.resize_3d(real_run(proxy._s, repeated, **kw), band.shape, order=0)
    (args,) = gens
    before, _, _ = real_gen(labels, *args)
    assert set(before["curves"]) == set(win.gCurve_data["curves"])
    for key, curve in before["curves"].items():
        np.testing.assert_array_equal(win.gCurve_data["curves"][key], curve, err_msg=key)


@pytest.mark.parametrize(
    "index, record, expected",
    [
        (0, None, (0, True)),
        (1, {"name": "CPU", "provider": "CPUExecutionProvider", "device_id": 0}, (0, False)),
        (1, {"name": "GPU 1", "provider": "CUDAExecutionProvider", "device_id": 1}, (1, True)),
    ],
)
def test_device_choice_reaches_the_session_factory(qtbot, window, monkeypatch, caplog, index, record, expected):
    ve = window.Veltrane
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 3}, raising=False)  # e.g. taskset -c 0,3
    calls = []
    real = ws.create_onnx_session
    monkeypatch.setattr(
        ws, "create_onnx_session", lambda model, **kw: calls.append(kw) or real(model, prefer_gpu=False)
    )
    if record is not None:
        ve.available_devices = [record]
        ve.controlPanel.comboBox_gpu.addItem(record["name"])
    ve.controlPanel.comboBox_gpu.setCurrentIndex(index)
    with caplog.at_level(logging.INFO, logger=ws.__name__):
        click_run(qtbot, window)
    assert calls == [
        {"device_id": expected[0], "prefer_gpu": expected[1], "optimization_level": "basic", "intra_op_num_threads": 2}
    ]
    text = (
        "Using AUTO device selection - best available device will be chosen"
        if record is None
        else "Using device: %s (provider: %s, device_id: %s)" % (record["name"], record["provider"], expected[0])
    )
    assert text in caplog.messages


def _no_model_file(monkeypatch, window):
    monkeypatch.setattr(ws, "get_model_file_path", lambda: None)


def _wrong_key(monkeypatch, window):
    key = utils.model_key()
    monkeypatch.setenv("KORVEX_EXT_MODEL_KEY", "%04d" % ((int(key) + 1) % 10000))


def _network_fails(monkeypatch, window):
    def boom(*args, **kwargs):
        raise RuntimeError("the network stopped")

    monkeypatch.setattr(utils, "runModel", boom)


def _bad_crop(monkeypatch, window):
    window.ui.spinBox_roi_top.setValue(300)
    window.ui.spinBox_roi_bot.setValue(200)


@pytest.mark.parametrize(
    "cause, box, text, button_enabled",
    [
        (_no_model_file, "critical", "model may not have been properly reassembled", False),
        (_wrong_key, "critical", "cannot load model", False),
        (_network_fails, "critical", "the network stopped", True),
        (_bad_crop, "warning", "0 <= top < bottom <= 448", True),
    ],
    ids=["no-model-file", "bad-key", "runtime-error", "bad-crop"],
)
def test_failed_run_closes_its_dialog_and_says_why(
    qtbot, window, monkeypatch, caplog, cause, box, text, button_enabled
):
    before = {k: np.array(v) for k, v in window.gCurve_data["curves"].items()}
    cause(monkeypatch, window)
    with caplog.at_level(logging.ERROR, logger=ws.__name__):
        click_run(qtbot, window)
    assert visible_progress_dialogs(window) == []
    assert [c[0] for c in window.boxes.calls] == [box] and text in window.boxes.calls[0][2]
    assert window.ui.statusbar.currentMessage() != "Runing..."
    assert window.Veltrane.controlPanel.pushButton_ai_seg.isEnabled() is button_enabled
    for k, v in before.items():
        np.testing.assert_array_equal(window.gCurve_data["curves"][k], v)
    if box == "critical":
        assert caplog.records and caplog.records[-1].exc_info is not None


def test_no_volume_only_says_so(qtbot, monkeypatch):
    win = make_window(qtbot, monkeypatch)
    click_run(qtbot, win)
    assert win.ui.statusbar.currentMessage() == "No OCT data to segment"
    assert visible_progress_dialogs(win) == [] and win.boxes.calls == []


def test_volume_gone_while_the_model_loads_closes_the_dialog(qtbot, window, monkeypatch):
    def open_session(channels):
        window.oct_data = None  # e.g. a reset handled while the model was read
        return object()

    monkeypatch.setattr(window.Veltrane, "_open_session", open_session)
    click_run(qtbot, window)
    assert window.ui.statusbar.currentMessage() == "No OCT data to segment"
    assert visible_progress_dialogs(window) == [] and window.boxes.calls == []


@pytest.fixture
def stub_network(monkeypatch):
    """runModel and generateCurve replaced: labels of zeros, every curve at row 3 and a
    label volume of ones; the calls are recorded."""
    calls = type("Calls", (), {})()
    calls.fed, calls.curve_args = [], []

    def run_model(session, cropped, input_shape=None):
        calls.fed.append(cropped.shape)
        return np.zeros(cropped.shape, np.uint8)

    def generate_curve(seg, permute, flip, offset, baseline, is_flatten, top):
        calls.curve_args.append((permute, flip, np.shape(offset), baseline, is_flatten, top))
        curve = ws.dp.create_zero_curve(seg.shape[0], 6, seg.shape[2])  # curves of the displayed shape
        curve["permute"], curve["flip"] = permute, flip
        for arr in curve["curves"].values():
            arr[...] = 3.0
        return curve, np.ones(seg.shape, np.uint8), None

    monkeypatch.setattr(utils, "runModel", run_model)
    monkeypatch.setattr(utils, "generateCurve", generate_curve)
    return calls


@pytest.mark.parametrize("offset", [0, "map"])
def test_large_volumes_are_halved_for_the_network_and_brought_back(qtbot, monkeypatch, stub_network, offset):
    win = make_window(qtbot, monkeypatch)
    vol = np.random.default_rng(1).integers(0, 255, (640, 6, 640), dtype=np.uint8)
    win.oct_data = win.oct_data_raw = vol
    win.oct_data_range = [0, 255]
    win.curve_data_dict = ws.dp.create_zero_curve_dict(*vol.shape)
    win.gCurve_data = win.curve_data_dict["None_012"]
    win.ui.spinBox_roi_top.setMaximum(5)
    win.ui.spinBox_roi_bot.setMaximum(6)
    win.ui.spinBox_roi_top.setValue(0)
    win.ui.spinBox_roi_bot.setValue(6)
    if offset == "map":  # an offset map of the volume's frames x A-scans (flattening stays off)
        win.flatten_offset = np.zeros((640, 640), np.int32)
    win.Veltrane.ort_session = object()
    monkeypatch.setattr(win.Veltrane, "_refreshGUI", lambda **kw: None)
    click_run(qtbot, win)
    assert stub_network.fed == [(320, 6, 320)]
    assert [a[2] for a in stub_network.curve_args] == [() if offset == 0 else (320, 320)]
    assert win.gCurve_data["curves"]["ILM"].shape == (640, 640)
    np.testing.assert_array_equal(win.gCurve_data["curves"]["ILM"], 3.0)
    assert win.gRF_labelVolume.shape == (640, 6, 640) and win.gRF_labelVolume.all()
    assert win.boxes.calls == []


@pytest.mark.parametrize(
    "road, shape",
    [("3-channel", (6, 80, 72)), ("sparse", (6, 80, 72)), ("halved", (640, 48, 640))],
)
def test_stored_curves_keep_every_column_in_anatomical_order(qtbot, monkeypatch, road, shape):
    """The network labels an EZIZ..RPEBM layer thinner than IZRPE's 3 rows and an optic
    disc without the inner layers: no boundary of the stored curves lies above the one
    before it, also after the curves of a halved volume are brought back to its size."""
    win = make_window(qtbot, monkeypatch)
    vol = np.random.default_rng(1).integers(0, 255, shape, dtype=np.uint8)
    win.oct_data = win.oct_data_raw = vol
    win.oct_data_range = [0, 255]
    win.curve_data_dict = ws.dp.create_zero_curve_dict(*vol.shape)
    win.gCurve_data = win.curve_data_dict["None_012"]
    win.ui.spinBox_roi_top.setMaximum(shape[1] - 1)
    win.ui.spinBox_roi_bot.setMaximum(shape[1])
    win.ui.spinBox_roi_top.setValue(0)
    win.ui.spinBox_roi_bot.setValue(shape[1])
    ve = win.Veltrane
    if road == "sparse":
        ve.controlPanel.checkBox_sparse.click()
    ve.ort_session = object()
    fed = []
    monkeypatch.setattr(
        utils,
        "runModel",
        lambda session, band, input_shape=None: fed.append(input_shape) or layer_stacks.crossing_labels(*band.shape),
    )
    monkeypatch.setattr(ve, "_refreshGUI", lambda **kw: None)
    click_run(qtbot, win)
    assert win.boxes.calls == [] and fed == [[None, None, 1 if road == "sparse" else 3]]
    curves = win.gCurve_data["curves"]
    assert curves["IZRPE"].shape == (shape[0], shape[2])
    assert layer_stacks.order_violations(curves) == {}


def test_curves_are_stored_under_the_key_of_the_current_view_transform(qtbot, window, stub_network):
    window.ui.comboBox_permute.setCurrentText("0,2,1")
    window.ui.spinBox_roi_bot.setValue(0)
    window.Veltrane.ort_session = object()
    click_run(qtbot, window)
    assert stub_network.curve_args == [("0,2,1", "None", (), -1, False, 0)]
    stored = window.curve_data_dict["None_021"]
    assert window.gCurve_data is stored and stored["permute"] == "0,2,1"
    np.testing.assert_array_equal(stored["curves"]["RPEBM"], 3.0)
    assert stored["curves"]["RPEBM"].shape == (8, 448)
    assert not np.any(window.curve_data_dict["None_012"]["curves"]["RPEBM"])
    assert window.gRF_labelVolume.shape == window.oct_data.shape == (8, 128, 448)


# --------------------------------------------------------------------------- interpolation


@pytest.fixture
def interp(qtbot, monkeypatch):
    """A workspace with 25 frames x 6 A-scans of curves (row = 100 + frame), masks on,
    and a record of its redraw requests."""
    win = make_window(qtbot, monkeypatch)
    win.curve_data_dict = ws.dp.create_zero_curve_dict(25, 200, 6)
    win.gCurve_data = win.curve_data_dict["None_012"]
    for arr in win.gCurve_data["curves"].values():
        arr[...] = 100.0 + np.arange(25, dtype=np.float32)[:, None]
    ve = win.Veltrane
    ve.interp_key_curve_ranges = {k: np.zeros((25, 6), np.uint8) for k in win.gCurve_data["curves"]}
    ve.controlPanel.spinBox_Interp_step.setValue(10)
    ve.redraws = []
    monkeypatch.setattr(ve, "_refreshGUI", lambda updateItems=None, browse_mode=False: ve.redraws.append(updateItems))
    return win


def edit(win, frame, low, high, key="ILM", value=None):
    """Sets the edited row of `frame` (A-scans low..high) to `value`, then reports the edit."""
    if value is not None:
        win.gCurve_data["curves"][key][frame, max(int(np.floor(low)), 0) : int(np.ceil(high))] = value
    win.Veltrane._update_interp_regions([key, frame, low, high])


NAN = float("nan")


# Each layout: edits (frame, value) across all A-scans in order; then for column 0, the
# expected rows at some frames after the last edit. Column 0 holds NaN exactly at the
# frames whose expected row is NaN.
@pytest.mark.parametrize(
    "edits, expected",
    [
        # key points at 5 and 20, current 12: two lines meeting at the edited value
        ([(5, 10.0), (20, 8.0), (12, 24.0)], {5: 10.0, 8: 16.0, 12: 24.0, 16: 16.0, 20: 8.0, 4: 104.0, 21: 121.0}),
        # a key point exactly one step away pairs; one further away does not
        ([(2, 0.0), (12, 50.0)], {2: 0.0, 7: 25.0, 12: 50.0}),
        ([(1, 0.0), (12, 50.0)], {1: 0.0, 2: 102.0, 11: 111.0, 12: 50.0}),
        # only the nearest key below counts: 4 and 8 below 10 (on the line 4..10, frame 6 would be 20)
        ([(4, 0.0), (8, 50.0), (10, 60.0)], {4: 0.0, 6: 25.0, 8: 50.0, 9: 55.0, 10: 60.0}),
        # first and last frames
        ([(6, 0.0), (0, 60.0)], {0: 60.0, 3: 30.0, 6: 0.0}),
        ([(18, 0.0), (24, 60.0)], {18: 0.0, 21: 30.0, 24: 60.0}),
        # a lone key point: nothing around it changes
        ([(12, 0.0)], {11: 111.0, 12: 0.0, 13: 113.0}),
        # a key frame whose row is missing (NaN) counts as no key: the next key within the
        # step pairs across it, and the line replaces the missing row
        ([(2, 0.0), (5, NAN), (12, 50.0)], {2: 0.0, 3: 5.0, 5: 15.0, 12: 50.0}),
        ([(5, NAN), (12, 24.0)], {5: NAN, 6: 106.0, 11: 111.0, 12: 24.0}),
        ([(18, NAN), (12, 24.0)], {12: 24.0, 13: 113.0, 17: 117.0, 18: NAN}),
        # a missing row at the current frame draws nothing to or from it
        ([(5, 10.0), (12, NAN)], {5: 10.0, 6: 106.0, 11: 111.0, 12: NAN}),
    ],
    ids=[
        "both-sides",
        "at-step",
        "beyond-step",
        "nearest-below",
        "first-frame",
        "last-frame",
        "lone",
        "nan-key-between",
        "nan-key-below",
        "nan-key-above",
        "nan-current",
    ],
)
def test_edits_fill_between_key_frames(interp, edits, expected):
    for frame, value in edits:
        edit(interp, frame, 0, 6, value=value)
    col = interp.gCurve_data["curves"]["ILM"][:, 0]
    for frame, value in expected.items():
        assert col[frame] == pytest.approx(value, nan_ok=True), frame
    assert np.flatnonzero(np.isnan(col)).tolist() == [f for f, v in expected.items() if np.isnan(v)]
    np.testing.assert_array_equal(interp.gCurve_data["curves"]["NFLGCL"][:, 0], 100.0 + np.arange(25))


def test_columns_outside_the_edit_pair_with_the_current_frame(interp):
    edit(interp, 5, 0, 6, value=10.0)
    edit(interp, 12, 2, 4, value=24.0)  # A-scans 2 and 3 edited; frame 12 is a key point there only
    curves = interp.gCurve_data["curves"]["ILM"]
    np.testing.assert_allclose(curves[5:13, 2], np.linspace(10.0, 24.0, 8))
    # column 0: key at 5 pairs with frame 12's present value (112)
    np.testing.assert_allclose(curves[5:13, 0], np.linspace(10.0, 112.0, 8))
    mask = interp.Veltrane.interp_key_curve_ranges["ILM"]
    assert mask[12].tolist() == [0, 0, 1, 1, 0, 0] and mask[5].all()


@pytest.mark.parametrize(
    "frame, low, high, marked_frame, marked",
    [
        (2.5, 0, 6, 2, [1] * 6),
        (3.5, 0, 6, 4, [1] * 6),
        (-3, 0, 6, 0, [1] * 6),
        (40, 0, 6, 24, [1] * 6),
        (7, -4.2, 3.1, 7, [1, 1, 1, 1, 0, 0]),
        (7, 4.5, 99, 7, [0, 0, 0, 0, 1, 1]),
        (7, 3.2, 3.9, 7, [0, 0, 0, 1, 0, 0]),
        (7, 5, 2, 7, [0] * 6),
    ],
    ids=["2.5", "3.5", "negative", "past-end", "low-cut", "high-cut", "one-ascan", "empty"],
)
def test_edit_ranges_are_rounded_and_clamped(interp, frame, low, high, marked_frame, marked):
    edit(interp, frame, low, high)
    mask = interp.Veltrane.interp_key_curve_ranges["ILM"]
    assert mask[marked_frame].tolist() == marked
    assert int(mask.sum()) == sum(marked)


INF = float("inf")


# A frame or stretch end that is not finite names no position. Without a frame nothing
# is marked or filled; without a stretch nothing is marked, and the current frame still
# anchors the fill (a key point at 5 pairs with frame 12, whose row is 24).
@pytest.mark.parametrize(
    "frame, low, high, filled",
    [
        (NAN, 0, 6, False),
        (INF, 0, 6, False),
        (-INF, 0, 6, False),
        (12, NAN, 6, True),
        (12, 0, NAN, True),
        (12, -INF, 6, True),
        (12, 0, INF, True),
        (12, -INF, INF, True),
    ],
    ids=["nan-frame", "inf-frame", "-inf-frame", "nan-low", "nan-high", "-inf-low", "inf-high", "both-inf"],
)
def test_edit_values_that_are_not_finite_are_gaps(interp, frame, low, high, filled):
    edit(interp, 5, 0, 6, value=10.0)
    ve = interp.Veltrane
    ve.redraws.clear()
    curves = interp.gCurve_data["curves"]["ILM"]
    curves[12] = 24.0
    ve._update_interp_regions(["ILM", frame, low, high])
    mask = ve.interp_key_curve_ranges["ILM"]
    assert mask[5].all() and int(mask.sum()) == 6  # only the earlier key point
    if filled:
        np.testing.assert_allclose(curves[5:13], np.repeat(np.linspace(10.0, 24.0, 8)[:, None], 6, axis=1))
        assert len(ve.redraws) == 1
    else:
        np.testing.assert_array_equal(curves[6:12], np.repeat(100.0 + np.arange(6, 12)[:, None], 6, axis=1))
        assert ve.redraws == []


def test_flattened_curves_fill_straight_in_the_flattened_display(interp):
    cd = interp.gCurve_data
    offset = np.tile((np.arange(25) % 4 * 3).astype(np.int32)[:, None], (1, 6))
    cd["flatten_offset"] = offset
    interp.ui.comboBox_flatten.blockSignals(True)
    interp.ui.comboBox_flatten.setCurrentText("Fitting")
    interp.ui.comboBox_flatten.blockSignals(False)
    original = cd["curves"]["ILM"]
    edit(interp, 4, 0, 6)
    edit(interp, 12, 0, 6)
    stored = cd["curves"]["ILM"]
    assert stored is not original
    flat = stored + offset
    np.testing.assert_allclose(flat[4:13, 0], np.linspace(flat[4, 0], flat[12, 0], 9))


def test_redraws_name_the_enface_and_3d_views_only(interp):
    edit(interp, 5, 0, 6)
    (items,) = interp.Veltrane.redraws
    on = [f for f in vars(items) if getattr(items, f) is True]
    assert sorted(on) == ["enfaceA_img", "enfaceA_interp", "enfaceB_img"]


@pytest.mark.parametrize("masks, key", [(None, "ILM"), ("all-but-ilm", "ILM")])
def test_edits_without_masks_change_nothing(interp, masks, key):
    ve = interp.Veltrane
    ve.interp_key_curve_ranges = None if masks is None else {"NFLGCL": np.zeros((25, 6), np.uint8)}
    edit(interp, 5, 0, 6, value=0.0)
    edit(interp, 12, 0, 6)
    np.testing.assert_array_equal(interp.gCurve_data["curves"]["ILM"][6:12, 0], 100.0 + np.arange(6, 12))
    assert ve.redraws == []


def test_interp_range_must_be_a_list(interp):
    with pytest.raises(TypeError, match="interp_range"):
        interp.Veltrane._update_interp_regions(("ILM", 1, 0, 3))


def test_switched_on_edits_on_bframe_b_fill_between_key_frames(qtbot, window):
    ve = window.Veltrane
    qtbot.mouseClick(ve.controlPanel.pushButton_Switch_Interp, Qt.MouseButton.LeftButton)
    assert ve.enableInterpolation and ve.controlPanel.pushButton_Switch_Interp.text() == "Interpolation: ON"
    ilm = window.gCurve_data["curves"]["ILM"]
    ilm[...] = 200.0
    for frame, row in ((1, 100.0), (8, 170.0)):  # the user corrects frames 1 and 8
        window.ui.spinBox_frameIdx.setValue(frame)
        ilm[frame - 1] = row
        ve.bframe_plot_b.sigControlPointChanged.emit(0, [0.0, 128.0])
    np.testing.assert_allclose(ilm, np.repeat(np.linspace(100.0, 170.0, 8)[:, None], 128, axis=1))
    assert ve.interp_key_curve_ranges["ILM"][[0, 7]].all() and ve.interp_key_curve_ranges["ILM"].sum() == 256


@pytest.mark.parametrize(
    "arr, v, d, expected",
    [
        ([5, 20], 12, 10, [5, 12, 20]),
        ([2], 12, 10, [2, 12]),
        ([1], 12, 10, [12]),
        ([4, 8, 30], 10, 10, [8, 10]),
        ([10, 14], 10, 10, [10, 14]),
        ([], 3, 10, [3]),
        ([11, 12, 13], 12, 1, [11, 12, 13]),
    ],
)
def test_closest_key_frames_within_reach(interp, arr, v, d, expected):
    assert [int(x) for x in interp.Veltrane.get_closest_within(arr, v, d)] == expected
