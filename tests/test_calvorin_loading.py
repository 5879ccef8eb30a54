"""Loading OCT, OCTA and segmentation data into the main window: built-in readers,
the dropped-file road, the Load Data button, bad inputs and companion files."""

import json
import logging
import os
import time

import numpy as np
import pytest
import tifffile
from PySide6.QtWidgets import QDialog, QFileDialog, QMessageBox

import calvorin_testkit as kit  # noqa: E402

from korvex.utils.fileIO import FileIO  # noqa: E402
from korvex.utils.utilsDataProcessing import DataProcessing as dp  # noqa: E402

import korvex_ext_retinal_layer_segmentation.Calvorin as Calvorin_module  # noqa: E402
from korvex_ext_retinal_layer_segmentation.Veltrane._frame import LAYER_BOUNDARY_KEYS  # noqa: E402

Calvorin = Calvorin_module.Calvorin


@pytest.fixture
def win(qtbot, monkeypatch):
    return kit.make_window(qtbot, monkeypatch)


@pytest.fixture
def ph():
    return kit.make_volume(6, 40, 32, seed=1)


def _grey_reference(image):
    r, g, b = (image[..., c].astype(np.float32) for c in range(3))
    return (np.float32(0.299) * r + np.float32(0.587) * g + np.float32(0.114) * b).astype(image.dtype)


# ---------------------------------------------------------------- built-in readers


def test_readers_read_every_supported_format_from_real_files(tmp_path, ph):
    vol, octa = ph.volume, ph.octa
    curve = kit.curve_of(ph)
    kit.write_tiff(tmp_path / "a.tif", vol)
    kit.write_tiff(tmp_path / "b.TIFF", octa)
    FileIO.write_dicom_file(str(tmp_path / "c.dcm"), vol)
    FileIO.write_dicom_file(str(tmp_path / "one.dcm"), vol[0])
    kit.write_mat(tmp_path / "d.mat", {"oct_volume": vol, "octa_volume": octa})
    kit.write_json_curve(tmp_path / "s.json", curve)
    kit.write_kvx_curve(tmp_path / "s.kvx", curve)
    kit.write_mat(tmp_path / "s.mat", {"curve": curve})
    FileIO.write_curve_dicom_file(str(tmp_path / "s.dcm"), curve)

    np.testing.assert_array_equal(Calvorin.loadOCTFile(str(tmp_path / "a.tif")), vol)
    np.testing.assert_array_equal(Calvorin.loadOCTAFile(str(tmp_path / "b.TIFF")), octa)
    np.testing.assert_array_equal(Calvorin.loadOCTFile(str(tmp_path / "c.dcm")), vol)
    assert Calvorin.loadOCTAFile(str(tmp_path / "one.dcm")).shape == (1,) + vol.shape[1:]
    np.testing.assert_array_equal(Calvorin.loadOCTFile(str(tmp_path / "d.mat")), vol)
    np.save(tmp_path / "e.npy", vol)
    assert Calvorin.loadOCTFile(str(tmp_path / "e.npy")) is None  # no file kind of the toolbox
    np.testing.assert_array_equal(Calvorin.loadOCTAFile(str(tmp_path / "d.mat")), octa)
    for name in ("s.json", "s.kvx", "s.mat", "s.dcm"):
        got = Calvorin.loadCurveFile(str(tmp_path / name))
        assert dp.validate_curve(got), name
        kit.assert_curves_equal(got, curve)


@pytest.mark.parametrize(
    "reader,name,expected",
    [
        ("loadOCTFile", "x.foct", "read_foct_file"),
        ("loadOCTFile", "x.oct", "read_foct_file"),
        ("loadOCTFile", "x.OCT", "read_foct_file"),
        ("loadOCTFile", "x.ioct", "read_ioct_file"),
        ("loadOCTAFile", "x.ssada", "read_ssada_file"),
        ("loadOCTAFile", "x.Octa", "read_octa_file"),
        ("loadOCTFile", "x.img", None),
        ("loadOCTAFile", "x.img", None),
        ("loadOCTAFile", "x.kvx", None),
        ("loadOCTFile", "x.xyz", None),
        ("loadOCTFile", ".dcm", None),
        ("loadCurveFile", "x.JSON", None),
        ("loadCurveFile", "x.Mat", None),
        ("loadCurveFile", "x.txt", None),
    ],
)
def test_readers_dispatch_by_extension(tmp_path, monkeypatch, reader, name, expected):
    calls = []
    for method in (
        "read_foct_file",
        "read_ioct_file",
        "read_ssada_file",
        "read_octa_file",
        "read_curve_json_file",
        "read_mat_file",
        "read_dicom_file",
    ):
        monkeypatch.setattr(FileIO, method, staticmethod(lambda p, *a, _m=method, **k: calls.append(_m) or "data"))
    path = tmp_path / name
    path.write_bytes(b"\x00" * 16)
    result = getattr(Calvorin, reader)(str(path))
    assert calls == ([expected] if expected else [])
    assert result == ("data" if expected else None)


@pytest.mark.parametrize("reader", ["loadOCTFile", "loadOCTAFile", "loadCurveFile"])
def test_readers_refuse_non_text_and_give_none_for_folders_and_missing_files(tmp_path, reader):
    with pytest.raises(TypeError):
        getattr(Calvorin, reader)(None)
    assert getattr(Calvorin, reader)(str(tmp_path)) is None
    assert getattr(Calvorin, reader)(str(tmp_path / "missing.tif")) is None


@pytest.mark.parametrize(
    "shape,dtype,out_shape",
    [
        ((20, 24), np.uint8, (1, 20, 24)),
        ((20, 24, 3), np.uint8, (1, 20, 24)),
        ((20, 24, 4), np.uint16, (1, 20, 24)),
        ((3, 20, 24), np.uint8, (3, 20, 24)),  # three frames, not a colour image
        ((3, 3, 3), np.uint8, (3, 3, 3)),  # 3 is not smaller than 3
        ((5, 20, 24, 3), np.float32, (5, 20, 24)),
        ((5, 20, 24, 4), np.int32, (5, 20, 24)),  # a type the engine does not take
        ((7,), np.uint8, None),
        ((2, 2, 2, 2, 3), np.uint8, None),
    ],
)
def test_grey_conversion_shapes_and_exact_values(shape, dtype, out_shape):
    rng = np.random.default_rng(3)
    image = (rng.random(shape) * 250).astype(dtype)
    grey = Calvorin._as_grayscale_volume(image)
    if out_shape is None:
        assert grey is None
        return
    assert grey.shape == out_shape and grey.dtype == image.dtype
    if len(shape) == 4 or (len(shape) == 3 and shape[-1] in (3, 4) and shape[-1] < min(shape[:2])):
        np.testing.assert_array_equal(grey.reshape(-1), _grey_reference(image).reshape(-1))
    else:
        np.testing.assert_array_equal(grey.reshape(image.shape), image)


def test_grey_conversion_keeps_white_and_truncates_fractions():
    image = np.array([[[255, 255, 255], [10, 20, 30], [0, 0, 0], [1, 1, 1]]] * 4, dtype=np.uint8)
    grey = Calvorin._as_grayscale_volume(image)
    assert grey[0, 0].tolist() == [255, 18, 0, 1]
    assert Calvorin._as_grayscale_volume(None) is None


def test_grey_conversion_reads_strided_colour_stacks():
    image = (np.random.default_rng(5).random((4, 30, 40, 4)) * 255).astype(np.uint8)
    for view in (image[:, ::2, 1::3, :], image[:, ::-1, ::-2, :], image[..., 2::-1]):
        np.testing.assert_array_equal(Calvorin._as_grayscale_volume(view), _grey_reference(view))


def test_tiff_reader_result_must_be_three_values(tmp_path, monkeypatch):
    path = kit.write_tiff(tmp_path / "a.tif", np.zeros((2, 4, 4), np.uint8))
    monkeypatch.setattr(FileIO, "read_stack_image_file", staticmethod(lambda p: (np.zeros((4, 4)), None)))
    with pytest.raises(ValueError):
        Calvorin.loadOCTFile(path)


def test_curve_reader_logs_and_gives_none_on_reader_error(tmp_path, monkeypatch, caplog):
    path = tmp_path / "s.json"
    path.write_text("{}")
    monkeypatch.setattr(FileIO, "read_curve_json_file", staticmethod(lambda p: (_ for _ in ()).throw(OSError("boom"))))
    with caplog.at_level(logging.ERROR):
        assert Calvorin.loadCurveFile(str(path)) is None
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == ["Error loading curve file: boom"]


def test_mat_curve_wrapper_is_taken_without_a_second_read(tmp_path, monkeypatch, ph):
    good, bad = kit.curve_of(ph), {"curves": {"ILM": np.zeros((2, 2))}}
    second = []
    monkeypatch.setattr(FileIO, "read_curve_mat_file", staticmethod(lambda p: second.append(p) or "second"))
    kit.write_mat(tmp_path / "good.mat", {"curve": good})
    kit.write_mat(tmp_path / "bad.mat", {"curve": bad})
    assert dp.validate_curve(Calvorin.loadCurveFile(str(tmp_path / "good.mat"))) and second == []
    assert Calvorin.loadCurveFile(str(tmp_path / "bad.mat")) == "second"


def test_load_data_from_folder_only_logs(caplog):
    with caplog.at_level(logging.INFO):
        assert Calvorin.loadDataFromFolder("/some/folder") is None
    assert "Loading Data from Folder /some/folder" in caplog.text


# ---------------------------------------------------------------- load roads


def _load(win, road, kind, path):
    """Load one file of `kind` by the dropped-file road or the Load Data button."""
    if road == "drop":
        win.load_droped_file(path, kind)
        return
    fields = {
        "oct": win.ui.lineEdit_OCTFilename,
        "octa": win.ui.lineEdit_OCTAFilename,
        "seg": win.ui.lineEdit_SegFilename,
    }
    for k, field in fields.items():
        field.blockSignals(True)
        field.setText(path if k == kind else "")
        field.blockSignals(False)
    win.loadData()


ROADS = ["drop", "button"]


def _write_volume(tmp_path, name, fmt, volume, octa=False):
    path = tmp_path / (name + "." + fmt)
    if fmt == "tif":
        return kit.write_tiff(path, volume)
    if fmt == "dcm":
        FileIO.write_dicom_file(str(path), volume)
        return str(path)
    return kit.write_mat(path, {("octa_volume" if octa else "oct_volume"): volume})


def _write_curve(tmp_path, fmt, curve):
    path = tmp_path / ("seg." + fmt)
    if fmt == "json":
        return kit.write_json_curve(path, curve)
    if fmt == "kvx":
        return kit.write_kvx_curve(path, curve)
    if fmt == "dcm":
        FileIO.write_curve_dicom_file(str(path), curve)
        return str(path)
    return kit.write_mat(path, {"curve": curve})


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("fmt", ["tif", "dcm", "mat"])
def test_oct_file_starts_a_session(win, tmp_path, ph, road, fmt):
    path = _write_volume(tmp_path, "eye", fmt, ph.volume)
    _load(win, road, "oct", path)
    ui = win.ui
    f, r, c = ph.volume.shape
    np.testing.assert_array_equal(win.oct_data_raw, ph.volume)
    assert win.oct_data_flatten is None and win.oct_data_flatten_raw is None
    assert win.volume_size == (f, r, c)
    assert win.oct_data_range == [int(ph.volume.min()), int(ph.volume.max())]
    assert ui.lineEdit_totalFrame.text() == str(f) and ui.spinBox_frameIdx.maximum() == f
    assert ui.spinBox_roi_top.maximum() == r - 1 and ui.spinBox_roi_bot.maximum() == r
    assert tuple(win.curve_data_dict["volume_size"]) == (f, r, c)
    assert win.gCurve_data is win.curve_data_dict["None_012"]
    assert ui.comboBox_permute.currentText() == "0,1,2" and ui.comboBox_flip.currentText() == "None"
    assert ui.statusbar.currentMessage() == "Data Loaded"
    assert win.status_data_shape.text() == "Data Shape: %dx%dx%d" % (f, r, c)
    assert win.resolution_calls == [True]
    assert win.last_opened_dir == str(tmp_path)
    assert ui.lineEdit_OCTFilename.text() == path
    assert not kit.visible_progress_dialogs(win)
    np.testing.assert_array_equal(win.oct_data, ph.volume)  # shown untransformed
    assert win.boxes.calls == []


@pytest.mark.filterwarnings("ignore:.*stored as RGB:DeprecationWarning")
@pytest.mark.parametrize(
    "volume, refusal",
    [
        ((np.arange(3 * 40 * 32) % 1000).reshape(3, 40, 32).astype(np.uint16), None),
        (np.linspace(0.0, 1.0, 4 * 40 * 32).reshape(4, 40, 32), None),
        (
            np.linspace(-1.0, 1.0, 3 * 40 * 32).reshape(3, 40, 32) * 1.7e308,
            "OCT data cannot be shown: its values span from -1.7e+308 to 1.7e+308",
        ),
    ],
    ids=["uint16", "float64", "float64-beyond-the-largest-span"],
)
def test_a_volume_of_three_or_four_frames_written_by_tifffile_loads_as_frames(win, tmp_path, volume, refusal):
    """tifffile writes such a volume as one planar RGB(A) page and records its shape."""
    path = tmp_path / "frames.tif"
    tifffile.imwrite(path, volume)
    _load(win, "drop", "oct", str(path))
    if refusal:  # said in words at loading, not by the frame view
        assert win.oct_data is None and [c[0] for c in win.boxes.calls] == ["critical"]
        assert refusal in win.boxes.calls[0][2]
        return
    assert win.ui.statusbar.currentMessage() == "Data Loaded" and win.boxes.calls == []
    np.testing.assert_array_equal(win.oct_data, volume)
    win.ui.spinBox_frameIdx.setValue(3)
    lo, hi = float(volume.min()), float(volume.max())
    np.testing.assert_allclose(win.Veltrane.imgItem_bframe_oct_a.image, (volume[2] - lo) / (hi - lo) * 255, atol=1e-3)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("fmt", ["tif", "dcm", "mat"])
def test_octa_file_joins_the_session(win, tmp_path, ph, road, fmt):
    _load(win, "drop", "oct", kit.write_tiff(tmp_path / "eye.tif", ph.volume))
    oct_raw, store = win.oct_data_raw, win.curve_data_dict
    path = _write_volume(tmp_path, "angio", fmt, ph.octa, octa=True)
    if road == "button":
        win.ui.lineEdit_OCTAFilename.setText(path)
        win.ui.lineEdit_OCTFilename.blockSignals(True)
        win.ui.lineEdit_OCTFilename.setText("")
        win.ui.lineEdit_OCTFilename.blockSignals(False)
        win.loadData()
    else:
        win.load_droped_file(path, "octa")
    np.testing.assert_array_equal(win.octa_data_raw, ph.octa)
    assert win.oct_data_raw is oct_raw and win.curve_data_dict is store
    assert win.octa_data_range == [int(ph.octa.min()), int(ph.octa.max())]
    assert win.volume_size == ph.octa.shape and win.ui.lineEdit_OCTAFilename.text() == path
    assert win.ui.statusbar.currentMessage() == "Data Loaded" and win.boxes.calls == []


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("fmt", ["json", "kvx", "mat", "dcm"])
def test_segmentation_file_of_each_format(win, tmp_path, ph, road, fmt):
    _load(win, road, "oct", kit.write_tiff(tmp_path / "eye.tif", ph.volume))
    curve = kit.curve_of(ph)
    _load(win, road, "seg", _write_curve(tmp_path, fmt, curve))
    kit.assert_curves_equal(win.gCurve_data, curve)
    assert win.curve_data_dict["None_012"] is win.gCurve_data
    assert win.ui.statusbar.currentMessage() == "Data Loaded" and win.boxes.calls == []


def test_load_data_button_reports_progress_and_installs_curves(win, tmp_path, ph, monkeypatch):
    seen = []
    real = win._update_progress_dialog
    monkeypatch.setattr(win, "_update_progress_dialog", lambda m, v, text=None: (seen.append(v), real(m, v, text)))
    curve = kit.curve_of(ph)
    curve["volume_size"] = [float(n) for n in ph.volume.shape]
    win.ui.lineEdit_OCTFilename.setText(kit.write_tiff(tmp_path / "eye.tif", ph.volume))
    win.ui.lineEdit_SegFilename.setText(kit.write_kvx_curve(tmp_path / "seg.kvx", curve))
    win.loadData()
    assert seen == [30, 60, 70, 80, 100]
    assert win.gCurve_data["volume_size"] == ph.volume.shape
    kit.assert_curves_equal(win.gCurve_data, curve)
    assert win.curve_data_dict["None_012"] is win.gCurve_data
    assert win.ui.statusbar.currentMessage() == "Data Loaded" and win.resolution_calls == [True]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(
    "permute,flip,shown_flip",
    [
        ("0,2,1", "LeftRight", "Left-Right"),
        ("1,0,2", "UpDown", "Up-Down"),
        (None, None, "None"),  # entries absent: the untransformed view
    ],
)
def test_loaded_curves_become_the_current_curves(win, tmp_path, ph, road, permute, flip, shown_flip):
    _load(win, road, "oct", kit.write_tiff(tmp_path / "eye.tif", ph.volume))
    curve = kit.curve_of(ph, permute or "0,1,2", flip or "None")
    if permute is None:
        del curve["permute"], curve["flip"]
    _load(win, road, "seg", kit.write_kvx_curve(tmp_path / "seg.kvx", curve))
    assert win.ui.comboBox_permute.currentText() == (permute or "0,1,2")
    assert win.ui.comboBox_flip.currentText() == shown_flip
    kit.assert_curves_equal(win.gCurve_data, curve)
    assert not [c for c in win.boxes.calls if c[0] in ("critical", "warning")]
    key = dp.generate_curve_dict_key(permute or "0,1,2", flip or "None")
    assert win.curve_data_dict[key] is win.gCurve_data
    assert win.ui.statusbar.currentMessage() == "Data Loaded"


@pytest.mark.parametrize("road", ROADS + ["loader"])
@pytest.mark.parametrize("permute", ["\u0661,\u0660,\u0662", "\uff11,\uff10,\uff12", "1,1,2"])
def test_a_permute_not_written_in_the_digits_0_to_9_is_refused(win, tmp_path, ph, road, permute):
    _load(win, "drop", "oct", kit.write_tiff(tmp_path / "eye.tif", ph.volume))
    store = win.curve_data_dict
    curve = kit.curve_of(ph, "1,0,2")
    path = tmp_path / "seg.json"
    text = open(kit.write_json_curve(path, curve), encoding="utf-8").read()
    assert text.count('"1,0,2"') == 1
    path.write_text(text.replace('"1,0,2"', '"%s"' % permute), encoding="utf-8")
    if road == "loader":
        curve["permute"] = permute
        win.data_loader_settings = {
            "path": "",
            "loaded_functions": {"m": {"f": lambda p: curve}},
            "oct_loader": {"module": "default", "function": "default"},
            "octa_loader": {"module": "default", "function": "default"},
            "seg_loader": {"module": "m", "function": "f"},
        }
        win.load_droped_file(str(path), "seg")
    else:
        _load(win, road, "seg", str(path))
    assert [c[0] for c in win.boxes.calls] == ["warning"]
    assert "not a valid curve dictionary" in win.boxes.calls[0][2]
    assert win.curve_data_dict is store and win.gCurve_data is store["None_012"]
    assert win.ui.comboBox_permute.currentText() == "0,1,2"
    assert win.ui.statusbar.currentMessage() != "Data Loaded"


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("with_volume", [False, True])
@pytest.mark.parametrize("size,expected", [([6.0, 40.0, 32.0], (6, 40, 32)), ([40, 32], (1, 1, 1)), (None, (1, 1, 1))])
def test_segmentation_volume_size_becomes_three_integers(win, tmp_path, ph, road, with_volume, size, expected):
    if with_volume:
        _load(win, road, "oct", kit.write_tiff(tmp_path / "eye.tif", ph.volume))
        expected = ph.volume.shape
    curve = kit.curve_of(ph)
    curve["volume_size"] = size
    path = (
        kit.write_kvx_curve(tmp_path / "seg.kvx", {**curve, "volume_size": [1.0]})
        if size is None
        else kit.write_kvx_curve(tmp_path / "seg.kvx", curve)
    )
    _load(win, road, "seg", path)
    if expected == (1, 1, 1):  # completed to a 1 x 1 x 1 session, the 6-frame curves cannot fit
        assert win.gCurve_data is None and win.curve_data_dict is None
        assert [c[0] for c in win.boxes.calls] == ["warning"] and "does not fit" in win.boxes.calls[0][2]
        assert win.ui.statusbar.currentMessage() == "No data was loaded"
        return
    assert win.gCurve_data is not None
    assert win.gCurve_data["volume_size"] == expected
    assert all(type(v) is int for v in win.gCurve_data["volume_size"])
    assert tuple(win.curve_data_dict["volume_size"]) == expected
    assert win.ui.lineEdit_totalFrame.text() == str(expected[0])
    assert win.boxes.calls == [] and win.ui.statusbar.currentMessage() == "Data Loaded"


@pytest.mark.parametrize("answer", ["Yes", "No"])
def test_octa_of_another_size_asks_and_no_keeps_the_previous_octa(win, tmp_path, ph, answer):
    other = kit.make_volume(4, 40, 32, seed=2)
    _load(win, "drop", "oct", kit.write_tiff(tmp_path / "eye.tif", ph.volume))
    old_octa_path = kit.write_tiff(tmp_path / "eye_a.tif", ph.octa)
    _load(win, "drop", "octa", old_octa_path)
    before = dict(octa=win.octa_data_raw, oct=win.oct_data_raw, store=win.curve_data_dict)
    win.boxes.answer = getattr(QMessageBox.StandardButton, answer)
    win.load_droped_file(kit.write_tiff(tmp_path / "other_a.tif", other.octa), "octa")
    ((kind, title, text),) = [c for c in win.boxes.calls if c[0] == "question"]
    assert title == "Data Size Mismatch"
    assert text == (
        "The OCTA data size (4, 40, 32) does not match the loaded OCT data size (6, 40, 32).\n\n"
        "Loading it will remove the OCT data. Do you want to continue?"
    )
    if answer == "No":
        assert win.octa_data_raw is before["octa"] and win.oct_data_raw is before["oct"]
        assert win.curve_data_dict is before["store"]
        assert win.ui.lineEdit_OCTAFilename.text() == old_octa_path
        assert win.ui.statusbar.currentMessage() == "OCTA not loaded: size does not match OCT"
    else:
        assert win.oct_data is None and win.oct_data_raw is None
        assert win.octa_data_raw.shape == (4, 40, 32) and win.volume_size == (4, 40, 32)
        assert tuple(win.curve_data_dict["volume_size"]) == (4, 40, 32)
        assert win.ui.statusbar.currentMessage().startswith("Data Loaded: the OCT data was removed")


def test_octa_of_the_same_size_keeps_the_curves(win, tmp_path, ph):
    _load(win, "drop", "oct", kit.write_tiff(tmp_path / "eye.tif", ph.volume))
    _load(win, "drop", "seg", kit.write_kvx_curve(tmp_path / "seg.kvx", kit.curve_of(ph)))
    store, current = win.curve_data_dict, win.gCurve_data
    _load(win, "drop", "octa", kit.write_tiff(tmp_path / "eye_a.tif", ph.octa))
    assert win.curve_data_dict is store and win.gCurve_data is current
    assert not [c for c in win.boxes.calls if c[0] == "question"]


@pytest.mark.parametrize(
    "group_of,expect",
    [
        (lambda ph, c: {"oct": ph.volume, "seg": {**c, "volume_size": [6.0, 40.0, 32.0]}}, "installed"),
        (lambda ph, c: {"seg": {**c, "volume_size": [6.0, 40.0, 32.0]}}, "installed"),
        (lambda ph, c: {"octa": ph.octa}, "kept"),
        (lambda ph, c: {"octa": ph.octa, "seg": {"curves": {}}}, "kept"),
        (lambda ph, c: {}, "nothing"),
        (lambda ph, c: None, "nothing"),
        (lambda ph, c: {"seg": {"curves": {}}}, "nothing"),
    ],
)
def test_group_data(win, tmp_path, ph, group_of, expect):
    _load(win, "drop", "oct", kit.write_tiff(tmp_path / "eye.tif", ph.volume))
    _load(win, "drop", "seg", kit.write_kvx_curve(tmp_path / "seg.kvx", kit.curve_of(ph)))
    store, current = win.curve_data_dict, win.gCurve_data
    curve = kit.curve_of(ph)
    curve["curves"]["ILM"][:] = 7
    win.load_droped_file(str(tmp_path / "group.kvx"), "group", group_of(ph, curve))
    if expect == "installed":
        assert win.gCurve_data["volume_size"] == (6, 40, 32) and win.volume_size == (6, 40, 32)
        assert float(win.gCurve_data["curves"]["ILM"][0, 0]) == 7
        assert win.ui.statusbar.currentMessage() == "Data Loaded"
    elif expect == "kept":
        assert win.curve_data_dict is store and win.gCurve_data is current
        assert win.octa_data_raw is not None
        assert win.ui.statusbar.currentMessage() == "Data Loaded"
    else:
        assert win.curve_data_dict is store and win.gCurve_data is current
        assert win.ui.statusbar.currentMessage() == "No data was loaded"


def test_group_with_oct_and_refused_octa_goes_on_with_the_oct(win, tmp_path, ph):
    other = kit.make_volume(4, 40, 32, seed=2)
    win.boxes.answer = QMessageBox.StandardButton.No
    win.load_droped_file(str(tmp_path / "g.mat"), "group", {"oct": ph.volume, "octa": other.octa})
    assert win.oct_data_raw is ph.volume and win.octa_data is None
    assert win.volume_size == ph.volume.shape and win.resolution_calls == [True]
    assert win.ui.statusbar.currentMessage() == "Data Loaded"


@pytest.mark.parametrize("file_type", ["OCT", None, "volume"])
def test_unknown_data_kind_changes_nothing(win, file_type):
    win.load_droped_file("/x/y.tif", file_type)
    assert win.ui.statusbar.currentMessage() == "Invalid file type" and win.oct_data is None


@pytest.mark.parametrize("args", [(None, "oct"), ("/x.tif", 3), ("/x.kvx", "group", [1])])
def test_dropped_file_arguments_are_type_checked(win, args):
    with pytest.raises(TypeError):
        win.load_droped_file(*args)


def test_load_data_keeps_a_transformed_volume_as_loaded(win, tmp_path, ph):
    _load(win, "button", "oct", kit.write_tiff(tmp_path / "eye.tif", ph.volume))
    raw = win.oct_data_raw
    win.ui.comboBox_permute.setCurrentText("0,2,1")
    assert win.oct_data.shape == (6, 32, 40)
    _load(win, "button", "seg", kit.write_kvx_curve(tmp_path / "seg.kvx", kit.curve_of(ph)))
    assert win.oct_data_raw is raw and win.volume_size == ph.volume.shape
    assert win.oct_data.shape == ph.volume.shape  # the loaded curve is untransformed
    assert win.status_data_shape.text() == "Data Shape: 6x40x32"


@pytest.mark.parametrize("text", ["", "FOLDER", '"FILE"', " FILE"])
def test_load_data_without_a_file_path(win, tmp_path, text):
    (tmp_path / "a.tif").write_bytes(b"x")
    text = text.replace("FOLDER", str(tmp_path)).replace("FILE", str(tmp_path / "a.tif"))
    for field in (win.ui.lineEdit_OCTFilename, win.ui.lineEdit_OCTAFilename, win.ui.lineEdit_SegFilename):
        field.blockSignals(True)
        field.setText(text)
        field.blockSignals(False)
    win.loadData()
    assert win.ui.statusbar.currentMessage() == "Invalid file path"
    assert not kit.visible_progress_dialogs(win) and win.curve_data_dict is None


def test_user_loader_is_called_instead_of_the_reader(win, tmp_path, ph, monkeypatch):
    path = str(tmp_path / "eye.raw")
    open(path, "wb").close()
    calls = []
    monkeypatch.setattr(FileIO, "read_foct_file", staticmethod(lambda p: calls.append("builtin")))
    win.data_loader_settings = {
        "path": str(tmp_path),
        "loaded_functions": {"mine": {"read": lambda p: calls.append(p) or ph.volume}},
        "oct_loader": {"module": "mine", "function": "read"},
        "octa_loader": {"module": "default", "function": "default"},
        "seg_loader": {"module": "default", "function": "default"},
    }
    _load(win, "button", "oct", path)
    assert calls == [path] and win.oct_data_raw is ph.volume


# ---------------------------------------------------------------- bad inputs

READ_LIMIT_MB = 16


def _kvx_curve_bomb(path, ph):
    """A small .kvx curve file whose one compressed array declares 128 MB."""
    import h5py

    kit.write_kvx_curve(path, kit.curve_of(ph))
    with h5py.File(path, "a") as f:
        del f["curves"]["ILM"]
        d = f["curves"].create_dataset("ILM", shape=(4096, 4096), dtype="f8", compression="gzip")
        d.attrs["kvx_type"] = "ndarray"
        d.attrs["kvx_key"] = "ILM"


def _tiff_pointing_back(path, ph):
    """A TIFF stack whose last page directory points back to the first."""
    import struct

    kit.write_tiff(path, ph.volume)
    raw = bytearray(open(path, "rb").read())
    first = ifd = struct.unpack_from("<I", raw, 4)[0]
    while True:
        link = ifd + 2 + 12 * struct.unpack_from("<H", raw, ifd)[0]
        ifd = struct.unpack_from("<I", raw, link)[0]
        if ifd == 0:
            break
    struct.pack_into("<I", raw, link, first)
    open(path, "wb").write(bytes(raw))


def _tiff_of_two_sizes(path, ph):
    import tifffile

    tifffile.imwrite(path, ph.volume[0])
    tifffile.imwrite(path, ph.volume[0, :10, :10], append=True)


def _truncated_tiff(path, ph):
    kit.write_tiff(path, ph.volume)
    data = open(path, "rb").read()
    open(path, "wb").write(data[: len(data) // 2])


def _spanning_float_range(ph):
    """A float64 volume holding -1.7e308 and 1.7e308: finite, but their span is not."""
    volume = ph.volume.astype(np.float64)
    volume[0, 0, :2] = [-1.7e308, 1.7e308]
    return volume


def _loader_2d(win, ph):
    win.data_loader_settings = {
        "path": "",
        "loaded_functions": {"m": {"f": lambda p: ph.volume[0]}},
        "oct_loader": {"module": "m", "function": "f"},
        "octa_loader": {"module": "m", "function": "f"},
        "seg_loader": {"module": "default", "function": "default"},
    }


def _loader_missing_module(win, ph):
    win.data_loader_settings = {
        "path": "",
        "loaded_functions": {},
        "oct_loader": {"module": "gone", "function": "f"},
        "octa_loader": {"module": "gone", "function": "f"},
        "seg_loader": {"module": "gone", "function": "f"},
    }


BAD_INPUTS = [
    # (id, kind, file name, make file, extra set-up, message box kind)
    ("corrupt-tiff", "oct", "bad.tif", lambda p, ph: open(p, "wb").write(os.urandom(300)), None, "critical"),
    ("truncated-tiff", "octa", "cut.tif", _truncated_tiff, None, "critical"),
    ("empty-tiff", "oct", "empty.tif", lambda p, ph: open(p, "wb").close(), None, "critical"),
    ("empty-dicom", "octa", "empty.dcm", lambda p, ph: open(p, "wb").close(), None, "critical"),
    ("corrupt-mat", "oct", "bad.mat", lambda p, ph: open(p, "wb").write(b"MATLAB 5.0 junk" * 20), None, "critical"),
    ("empty-json", "seg", "empty.json", lambda p, ph: open(p, "wb").close(), None, "critical"),
    ("not-json", "seg", "bad.json", lambda p, ph: open(p, "w").write("{curves: nope"), None, "critical"),
    (
        "wrong-shaped-curves",
        "seg",
        "wrong.json",
        lambda p, ph: open(p, "w").write('{"curves": {"ILM": [1, 2, 3]}, "volume_size": [1, 2]}'),
        None,
        "any",
    ),
    ("two-dimensional-volume", "oct", "flat.raw", lambda p, ph: open(p, "wb").write(b"x"), _loader_2d, "critical"),
    (
        "missing-loader-module",
        "octa",
        "x.raw",
        lambda p, ph: open(p, "wb").write(b"x"),
        _loader_missing_module,
        "critical",
    ),
    (
        "all-nan-volume",
        "oct",
        "nan.tif",
        lambda p, ph: kit.write_tiff(p, np.full(ph.volume.shape, np.nan, np.float32)),
        None,
        "critical",
    ),
    (
        "infinite-volume",
        "octa",
        "inf.tif",
        lambda p, ph: kit.write_tiff(p, np.full(ph.volume.shape, np.inf, np.float32)),
        None,
        "critical",
    ),
    ("page-directory-loop", "oct", "loop.tif", lambda p, ph: _tiff_pointing_back(p, ph), None, "critical"),
    ("pages-of-two-sizes", "octa", "mixed.tif", _tiff_of_two_sizes, None, "critical"),
    (
        "unsupported-segmentation-type",
        "seg",
        "curves.txt",
        lambda p, ph: open(p, "w").write("curves"),
        None,
        "critical",
    ),
    (
        "compressed-tiff-bomb",
        "oct",
        "bomb.tif",
        lambda p, ph: tifffile.imwrite(p, np.zeros((8, 2048, 2048), np.uint8), compression="zlib"),
        None,
        "critical",
    ),
    (
        "mat-bomb",
        "octa",
        "bomb.mat",
        lambda p, ph: kit.write_mat(p, {"octa_volume": np.zeros((8, 1024, 1024))}),
        None,
        "critical",
    ),
    (
        "json-declaring-gigabytes",
        "seg",
        "bomb.json",
        lambda p, ph: open(p, "w").write(
            '{"curves": {"ILM": {"__ndarray__": true, "dtype": "S300000000", "shape": [10], "data": ["a"]}}, '
            '"volume_size": [1, 1, 1]}'
        ),
        None,
        "critical",
    ),
    ("kvx-curve-bomb", "seg", "bomb.kvx", _kvx_curve_bomb, None, "critical"),
    (
        "values-spanning-beyond-the-float-range",
        "oct",
        "huge.tif",
        lambda p, ph: kit.write_tiff(p, _spanning_float_range(ph)),
        None,
        "critical",
    ),
    (
        "curves-made-for-another-volume",
        "seg",
        "small.json",
        lambda p, ph: kit.write_json_curve(p, dp.create_zero_curve(3, 3, 3)),
        None,
        "warning",
    ),
    (
        "curves-that-disagree-with-their-size",
        "seg",
        "wrong.kvx",
        lambda p, ph: kit.write_kvx_curve(p, {**kit.curve_of(kit.make_volume(4, 40, 32)), "volume_size": [40, 32]}),
        None,
        "warning",
    ),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case", BAD_INPUTS, ids=[c[0] for c in BAD_INPUTS])
def test_bad_input_is_reported_and_leaves_the_session_intact(win, tmp_path, ph, road, case, monkeypatch):
    _id, kind, name, make, setup, box = case
    monkeypatch.setenv("KORVEX_READ_LIMIT_MB", str(READ_LIMIT_MB))  # files declaring more are refused
    oct_path = kit.write_tiff(tmp_path / "eye.tif", ph.volume)
    _load(win, "drop", "oct", oct_path)
    _load(win, "drop", "seg", kit.write_kvx_curve(tmp_path / "seg.kvx", kit.curve_of(ph)))
    before = {
        k: getattr(win, k)
        for k in (
            "oct_data",
            "oct_data_raw",
            "octa_data_raw",
            "curve_data_dict",
            "gCurve_data",
            "volume_size",
            "oct_data_range",
        )
    }
    win.boxes.calls.clear()
    path = str(tmp_path / name)
    make(path, ph)
    if setup is not None:
        setup(win, ph)
    _load(win, road, kind, path)
    after = {k: getattr(win, k) for k in before}
    for key in before:
        assert after[key] is before[key], key
    shown = [c for c in win.boxes.calls if c[0] in ("critical", "warning")]
    assert len(shown) == 1 and (box == "any" or shown[0][0] == box)
    assert name in shown[0][2]
    assert win.ui.statusbar.currentMessage() != "Data Loaded"
    assert not kit.visible_progress_dialogs(win)


def test_segmentation_that_reads_as_nothing_keeps_the_curves(win, tmp_path, ph):
    _load(win, "drop", "oct", kit.write_tiff(tmp_path / "eye.tif", ph.volume))
    _load(win, "drop", "seg", kit.write_kvx_curve(tmp_path / "seg.kvx", kit.curve_of(ph)))
    store = win.curve_data_dict
    other = tmp_path / "other.json"
    other.write_text('{"hello": [1, 2]}')  # JSON without curves reads as nothing
    for road in ROADS:
        _load(win, road, "seg", str(other))
        assert win.curve_data_dict is store
        assert win.ui.statusbar.currentMessage() == "No data was loaded"


def _curves_without(ph, entry):
    def make(path):
        kit.write_json_curve(path, kit.curve_of(ph))
        record = json.loads(open(path).read())
        del record[entry]
        open(path, "w").write(json.dumps(record))

    return make


# (case, data kind, file name, how it is made from the phantom, what the warning names)
NOTHING_READ = [
    ("curves-without-volume-size", "seg", "c.json", lambda ph: _curves_without(ph, "volume_size"), "'volume_size'"),
    ("curves-without-curves", "seg", "c.json", lambda ph: _curves_without(ph, "curves"), "no 'curves' entry"),
    (
        "json-list",
        "seg",
        "c.json",
        lambda ph: lambda path: open(path, "w").write("[1, 2]"),
        "it holds a JSON list, not a curve dictionary",
    ),
    (
        "npy-as-oct",
        "oct",
        "eye.npy",
        lambda ph: lambda path: np.save(path, ph.volume),
        "the built-in OCT readers take .foct, .oct, .dcm, .ioct, .mat, .tif, .tiff files, not '.npy' files",
    ),
    (
        "no-extension-as-octa",
        "octa",
        "scan-0042",
        lambda ph: lambda path: np.save(open(path, "wb"), ph.volume),
        "files without an extension; choose a loader function for OCTA data in the loader settings",
    ),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case", NOTHING_READ, ids=[c[0] for c in NOTHING_READ])
def test_a_file_the_built_in_readers_read_nothing_from_says_why(win, tmp_path, ph, road, case):
    _id, kind, name, make, reason = case
    path = str(tmp_path / name)
    make(ph)(path)
    _load(win, road, kind, path)
    ((box, title, text),) = win.boxes.calls
    assert (box, title) == ("warning", "Load Data")
    assert text.startswith("Nothing was loaded from %s:\n" % path) and reason in text
    assert win.oct_data is None and win.gCurve_data is None
    assert win.ui.statusbar.currentMessage() == "No data was loaded"


# ---------------------------------------------------------------- open dialog and loader settings


def test_open_file_dialog_fills_only_the_named_field(win, tmp_path, monkeypatch):
    picked = kit.write_tiff(tmp_path / "eye.tif", np.zeros((2, 4, 4), np.uint8))
    asked = []
    monkeypatch.setattr(QFileDialog, "getOpenFileName", staticmethod(lambda *a: asked.append(a[1:]) or (picked, "")))
    win.last_opened_dir = str(tmp_path)
    win.on_openFileDialog("oct")
    assert asked == []
    win.on_openFileDialog("OCTA")
    assert asked == [("Open OCTA File", str(tmp_path), win.octa_file_filters)]
    assert win.ui.lineEdit_OCTAFilename.text() == picked
    monkeypatch.setattr(QFileDialog, "getOpenFileName", staticmethod(lambda *a: ("", "")))
    win.on_openFileDialog("OCTA")
    assert win.ui.lineEdit_OCTAFilename.text() == picked
    with pytest.raises(TypeError):
        win.on_openFileDialog(None)


@pytest.mark.parametrize(
    "accepted,returned,expected",
    [(True, {"oct_loader": 1}, {"oct_loader": 1}), (True, None, None), (False, {"x": 1}, "unchanged")],
)
def test_load_settings_dialog(win, monkeypatch, accepted, returned, expected):
    made = []

    class FakeDialog:
        def __init__(self, parent, settings):
            made.append((parent, settings))

        def exec_(self):
            return QDialog.DialogCode.Accepted if accepted else QDialog.DialogCode.Rejected

        def get_loader_settings(self):
            return returned

    monkeypatch.setattr(Calvorin_module, "Castorel", FakeDialog)
    win.data_loader_settings = previous = {"previous": True}
    win._on_Load_Settings()
    assert made == [(win, previous)]
    assert win.data_loader_settings == (previous if expected == "unchanged" else expected)


# ---------------------------------------------------------------- companion files

COMPANIONS = [
    # (pairs, segmentation extensions, files that exist, OCT text, OCTA field, segmentation field)
    (
        {".foct": ".ssada"},
        [".json"],
        ["scan.foct", "scan.ssada", "scan.json"],
        '"D/scan.foct"',
        "D/scan.ssada",
        "D/scan.json",
    ),
    ({".foct": ".ssada"}, [".json"], ["scan.foct", "scan.ssada"], "D/scan.foct", "D/scan.ssada", ""),
    ({".foct": ".ssada"}, [".json"], ["scan.foct"], "D/scan.foct", "KEEP", ""),
    (
        {".tif": ".a.tif", ".tiff": ".a.tiff"},
        [".json"],
        ["scan.tiff", "scan.a.tiff", "scan.json"],
        "D/scan.tiff",
        "D/scan.a.tiff",
        "D/scan.json",
    ),
    ({".dcm": ".dcm"}, [".json"], ["scan.dcm"], "D/scan.dcm", "KEEP", ""),  # never the file itself
    ({".oct": ".octa"}, [".json"], ["scan_oct", "scan_octa"], "D/scan_oct", "KEEP", ""),  # dots are literal
    ({".foct": ".ssada"}, [".json"], ["scan.foct.bak"], "D/scan.foct.bak", "KEEP", ""),  # never the file itself
    (
        {".foct": ".ssada"},
        [".json"],
        ["SCAN.FOCT", "SCAN.FOCT.json", "SCAN.ssada"],
        "D/SCAN.FOCT",
        "KEEP",
        "D/SCAN.FOCT.json",
    ),
    ({"+.x": ".y"}, [".json"], ["a+.x", "a.y", "a.json"], "D/a+.x", "D/a.y", "D/a.json"),  # special characters
]


@pytest.mark.parametrize("pairs,seg_exts,files,text,octa,seg", COMPANIONS)
def test_companion_files_are_found_beside_the_oct_file(win, tmp_path, pairs, seg_exts, files, text, octa, seg):
    for name in files:
        (tmp_path / name).write_text("x")
    win.data_extension_pairs = pairs
    win.seg_file_extensions = seg_exts
    ui = win.ui
    for field in (ui.lineEdit_OCTAFilename, ui.lineEdit_SegFilename):
        field.setText("previous")
    d = str(tmp_path)
    ui.lineEdit_OCTFilename.setText(text.replace("D", d, 1))
    assert ui.lineEdit_OCTFilename.text() == text.replace('"', "").replace("D", d, 1)
    assert ui.lineEdit_OCTAFilename.text() == ("previous" if octa == "KEEP" else octa.replace("D", d, 1))
    assert ui.lineEdit_SegFilename.text() == seg.replace("D", d, 1)


def test_newest_segmentation_companion_wins(win, tmp_path):
    for name in ("scan.foct", "scan.json", "scan.mat"):
        (tmp_path / name).write_text("x")
    now = time.time()
    os.utime(tmp_path / "scan.json", (now, now))
    os.utime(tmp_path / "scan.mat", (now + 10, now + 10))
    win.seg_file_extensions = [".json", ".mat"]
    win.ui.lineEdit_OCTFilename.setText(str(tmp_path / "scan.foct"))
    assert win.ui.lineEdit_SegFilename.text() == str(tmp_path / "scan.mat")
    os.utime(tmp_path / "scan.mat", (now, now))
    win.ui.lineEdit_OCTFilename.setText(str(tmp_path / "scan.foct") + '"')
    assert win.ui.lineEdit_SegFilename.text() == str(tmp_path / "scan.json")


def test_missing_oct_file_says_file_not_found(win, tmp_path):
    win.ui.lineEdit_OCTAFilename.setText("keep")
    win.ui.lineEdit_OCTFilename.setText(str(tmp_path / "nothing.foct"))
    assert win.ui.statusbar.currentMessage() == "File not found"
    assert win.ui.lineEdit_OCTAFilename.text() == "keep"


# ---------------------------------------------------------------- curve store


@pytest.mark.parametrize(
    "stored,shown",
    [
        ("LeftRight", "Left-Right"),
        ("UpDown", "Up-Down"),
        ("None", "None"),
        ("Left-Right", "Left-Right"),
        ("Up-Down", "Up-Down"),
        ("", "None"),
        (None, "None"),
        ("Diagonal", "Diagonal"),
    ],
)
def test_flip_selector_text(stored, shown):
    assert Calvorin._ui_flip_text(stored) == shown


def test_flip_selector_text_refuses_unhashable_values():
    with pytest.raises(TypeError):
        Calvorin._ui_flip_text(["LeftRight"])


def test_applying_curves_keeps_other_transforms_and_reports_the_source(win, tmp_path, ph):
    _load(win, "drop", "oct", kit.write_tiff(tmp_path / "eye.tif", ph.volume))
    store = win.curve_data_dict
    first, second = kit.curve_of(ph, "0,2,1", "UpDown"), kit.curve_of(ph, "1,0,2", "None")
    first["volume_size"] = [6.0, 40.0, 32.0]
    assert win._apply_curve_to_state(first, "seg_data") is True
    assert win.ui.statusbar.currentMessage() == "Loaded segmentation data from 'seg_data'"
    assert win._apply_curve_to_state(second) is True
    assert win.ui.statusbar.currentMessage() == "Loaded segmentation data from ''"
    # The dropped variable keeps its own size; the session holds a copy sharing its curves.
    assert win.curve_data_dict is store and first["volume_size"] == [6.0, 40.0, 32.0]
    installed = store[dp.generate_curve_dict_key("0,2,1", "UpDown")]
    assert installed["volume_size"] == (6, 40, 32) and installed["curves"] is first["curves"]
    assert store[dp.generate_curve_dict_key("1,0,2", "None")] is second is win.gCurve_data
    assert win.ui.comboBox_permute.currentText() == "1,0,2" and win.ui.comboBox_flip.currentText() == "None"


def test_applying_curves_of_another_size_renews_the_store_when_no_volume_is_loaded(win, ph):
    assert win._apply_curve_to_state(kit.curve_of(ph), "first")
    record = kit.curve_of(kit.make_volume(4, 40, 32, seed=9))
    assert win._apply_curve_to_state(record, "x")
    assert tuple(win.curve_data_dict["volume_size"]) == (4, 40, 32) and win.gCurve_data is record
    assert win.ui.lineEdit_totalFrame.text() == "4"  # the frame limits follow the curves
    assert win.boxes.calls == []


def test_applying_an_invalid_record_changes_nothing(win, tmp_path, ph):
    _load(win, "drop", "oct", kit.write_tiff(tmp_path / "eye.tif", ph.volume))
    store, current, message = win.curve_data_dict, win.gCurve_data, win.ui.statusbar.currentMessage()
    assert win._apply_curve_to_state({"curves": {}}, "x") is False
    assert win._apply_curve_to_state(None) is False
    assert (win.curve_data_dict, win.gCurve_data) == (store, current)
    assert win.ui.statusbar.currentMessage() == message
    with pytest.raises(TypeError):
        win._apply_curve_to_state(kit.curve_of(ph), None)


@pytest.mark.parametrize(
    "flatten,offset,frame,expected_shift",
    [("None", 5, 1, 0), ("Fitting", 5, 1, 5), ("Fitting", np.array([0.0, 1.0, 2.0, 3.0, 4.0, 5.0]), 3, 2.0)],
)
def test_edited_curve_is_written_back(win, tmp_path, ph, monkeypatch, flatten, offset, frame, expected_shift):
    _load(win, "drop", "oct", kit.write_tiff(tmp_path / "eye.tif", ph.volume))
    slabs, refreshed = [], []
    monkeypatch.setattr(win.Veltrane, "_set_slab_by_key", slabs.append)
    monkeypatch.setattr(
        win.Veltrane, "_refreshGUI", lambda updateItems=None, browse_mode=False: refreshed.append(updateItems)
    )
    win.gCurve_data["flatten_offset"] = offset
    for widget, value in ((win.ui.comboBox_flatten, flatten), (win.ui.spinBox_frameIdx, frame)):
        widget.blockSignals(True)
        widget.setCurrentText(value) if widget is win.ui.comboBox_flatten else widget.setValue(value)
        widget.blockSignals(False)
    shown = np.full(32, 20.0)
    win._on_SegData_Edited(2.9, shown)
    assert slabs == ["NFLGCL"]
    np.testing.assert_allclose(win.gCurve_data["curves"]["NFLGCL"][frame - 1], 20.0 - expected_shift)
    (items,) = refreshed
    assert (items.bframeA_curve, items.enfaceA_img, items.enfaceA_interp, items.enfaceB_img) == (True,) * 4
    assert not items.bframeA_oct
    with pytest.raises(TypeError):
        win._on_SegData_Edited("2", shown)


def test_group_curves_alone_size_the_session_with_integers(win, ph):
    curve = kit.curve_of(ph)
    curve["volume_size"] = np.array([6.0, 40.0, 32.0])
    win.load_droped_file("/data/group.kvx", "group", {"seg": curve})
    assert win.volume_size == (6, 40, 32) and all(type(v) is int for v in win.volume_size)
    assert win.gCurve_data is curve and curve["volume_size"] == (6, 40, 32)
    assert win.ui.lineEdit_totalFrame.text() == "6" and win.ui.spinBox_roi_bot.maximum() == 40
    assert win.ui.statusbar.currentMessage() == "Data Loaded"


@pytest.mark.parametrize("road", ROADS)
def test_volume_with_nan_and_infinity_loads_with_finite_levels(win, tmp_path, ph, road):
    volume = ph.volume.astype(np.float32)
    volume[0, 0, :3] = [np.nan, np.inf, -np.inf]
    _load(win, road, "oct", kit.write_tiff(tmp_path / "eye.tif", volume))
    assert win.oct_data is not None and not win.boxes.calls
    finite = volume[np.isfinite(volume)]
    assert win.oct_data_range == [float(finite.min()), float(finite.max())]
    win.ui.spinBox_frameIdx.setValue(3)  # browsing redraws with those levels
    assert win.ui.statusbar.currentMessage() == "Data Loaded"


def test_unsupported_segmentation_type_is_named_and_keeps_the_curves(win, tmp_path, ph):
    _load(win, "drop", "oct", kit.write_tiff(tmp_path / "eye.tif", ph.volume))
    store = win.curve_data_dict
    other = tmp_path / "seg.unknown"
    other.write_text("x")
    for road in ROADS:
        win.boxes.calls.clear()
        _load(win, road, "seg", str(other))
        assert win.curve_data_dict is store
        ((kind, _title, text),) = win.boxes.calls
        assert kind == "critical" and "'.unknown'" in text and ".kvx" in text


def test_refused_octa_leaves_no_path_in_its_field(win, tmp_path, ph):
    _load(win, "button", "oct", kit.write_tiff(tmp_path / "eye.tif", ph.volume))
    win.boxes.answer = QMessageBox.StandardButton.No
    octa = kit.write_tiff(tmp_path / "flow.tif", ph.volume[:4])
    _load(win, "button", "octa", octa)
    assert win.octa_data is None and win.ui.lineEdit_OCTAFilename.text() == ""
    assert win.oct_data is not None

    # Yes drops the OCT volume: its field is cleared instead, the OCTA field names the OCTA file.
    win.boxes.answer = QMessageBox.StandardButton.Yes
    field = win.ui.lineEdit_OCTFilename
    field.blockSignals(True)
    field.setText(str(tmp_path / "eye.tif"))
    field.blockSignals(False)
    _load(win, "drop", "octa", octa)
    assert win.oct_data is None and win.octa_data is not None
    assert win.ui.lineEdit_OCTFilename.text() == "" and win.ui.lineEdit_OCTAFilename.text() == octa
    # The views have no B-frames without the OCT volume: the end of the load says so.
    assert (
        win.ui.statusbar.currentMessage() == "Data Loaded: the OCT data was removed, only the OCTA overlay can be shown"
    )


@pytest.mark.parametrize("theme_has_icon", [True, False])
def test_browse_buttons_show_an_open_icon_and_say_what_they_choose(qtbot, monkeypatch, theme_has_icon):
    from PySide6.QtGui import QIcon, QPixmap

    themed = QPixmap(16, 16)
    themed.fill()
    monkeypatch.setattr(
        QIcon,
        "fromTheme",
        staticmethod(lambda name, *a: QIcon(themed) if theme_has_icon and name == "folder-open" else QIcon()),
    )
    win = kit.make_window(qtbot, monkeypatch)
    for button, kind in (
        (win.ui.pushButton_openOCT, "OCT"),
        (win.ui.pushButton_openOCTA, "OCTA"),
        (win.ui.pushButton_openSeg, "segmentation"),
    ):
        assert not button.icon().isNull()
        assert button.toolTip() == "Choose %s %s file" % ("an" if kind.startswith("O") else "a", kind)


# ---------------------------------------------------------------- curves entering the session

CURVE_ROADS = ["file drop", "Load Data", "container", "workspace variable", "segmentation picker"]


def _hand_curves(win, road, tmp_path, curve):
    """Hand a curve dictionary to the session by one road; as a workspace variable it is "seg_data"."""
    if road in ("file drop", "Load Data"):
        path = kit.write_json_curve(tmp_path / "handed.json", curve)
        _load(win, "drop" if road == "file drop" else "button", "seg", path)
    elif road == "container":  # a value picked from a container file as segmentation
        win._load_kvx_mat_value(str(tmp_path / "handed.kvx"), curve, "seg")
    elif road == "workspace variable":  # the step a dropped workspace variable takes
        win._apply_curve_to_state(curve, "seg_data")
    else:
        win.parentWindow = kit.HostWindow({"seg_data": curve})
        win._update_datasource_dropdown()
        win.ui.comboBox_Seg.setCurrentText("seg_data")


SESSION_FIELDS = ("oct_data", "oct_data_raw", "curve_data_dict", "gCurve_data", "volume_size", "oct_data_range")


@pytest.mark.parametrize("road", CURVE_ROADS)
def test_curves_made_for_another_volume_size_are_refused_on_every_road(win, tmp_path, ph, road):
    _load(win, "drop", "oct", kit.write_tiff(tmp_path / "eye.tif", ph.volume))
    _load(win, "drop", "seg", kit.write_kvx_curve(tmp_path / "seg.kvx", kit.curve_of(ph)))
    before = {k: getattr(win, k) for k in SESSION_FIELDS}
    win.boxes.calls.clear()
    win.ui.statusbar.clearMessage()
    _hand_curves(win, road, tmp_path, dp.create_zero_curve(3, 3, 3))
    assert all(getattr(win, k) is before[k] for k in SESSION_FIELDS)
    ((kind, _title, text),) = win.boxes.calls
    assert kind == "warning" and "made for a volume of (3, 3, 3), not for the loaded volume of (6, 40, 32)" in text
    assert win.ui.statusbar.currentMessage() in ("", "No data was loaded")
    assert win.ui.lineEdit_totalFrame.text() == "6"
    win.ui.spinBox_frameIdx.setValue(5)  # browsing still draws the session's own curves


@pytest.mark.parametrize("road", CURVE_ROADS)
def test_curves_alone_keep_their_own_size_on_every_road(win, tmp_path, road):
    _hand_curves(win, road, tmp_path, dp.create_zero_curve(3, 4, 5))
    assert win.boxes.calls == []
    assert tuple(win.gCurve_data["volume_size"]) == (3, 4, 5)
    assert tuple(win.curve_data_dict["volume_size"]) == (3, 4, 5)
    assert win.ui.lineEdit_totalFrame.text() == "3"


@pytest.mark.parametrize("road", ["group", "Load Data"])
@pytest.mark.parametrize("answer", ["Yes", "No"])
def test_curves_follow_the_volume_that_the_size_question_keeps(win, tmp_path, ph, road, answer):
    other = kit.make_volume(4, 40, 32, seed=2)
    curve = kit.curve_of(other)  # made for the OCTA volume
    win.boxes.answer = getattr(QMessageBox.StandardButton, answer)
    if road == "group":
        win.load_droped_file(str(tmp_path / "g.kvx"), "group", {"oct": ph.volume, "octa": other.octa, "seg": curve})
    else:
        for field, path in (
            (win.ui.lineEdit_OCTFilename, kit.write_tiff(tmp_path / "eye.tif", ph.volume)),
            (win.ui.lineEdit_OCTAFilename, kit.write_tiff(tmp_path / "eye_a.tif", other.octa)),
            (win.ui.lineEdit_SegFilename, kit.write_kvx_curve(tmp_path / "seg.kvx", curve)),
        ):
            field.blockSignals(True)
            field.setText(path)
            field.blockSignals(False)
        win.loadData()
    kinds = win.boxes.kinds()
    if answer == "Yes":  # the OCT volume goes, the OCTA volume and its curves stay
        assert win.oct_data is None and win.octa_data_raw.shape == (4, 40, 32)
        assert kinds == ["question"]
        kit.assert_curves_equal(win.gCurve_data, curve)
    else:  # the OCTA volume goes, and with it the curves made for it
        assert win.octa_data is None and win.oct_data_raw.shape == ph.volume.shape
        assert kinds == ["question", "warning"] and "made for a volume of (4, 40, 32)" in win.boxes.calls[1][2]
        assert tuple(win.curve_data_dict["volume_size"]) == ph.volume.shape
        assert not any(np.any(a) for a in win.gCurve_data["curves"].values())
    assert tuple(win.gCurve_data["volume_size"]) == win._as_loaded_shape() == tuple(win.volume_size)
    win.ui.spinBox_frameIdx.setValue(2)


@pytest.mark.parametrize("road", CURVE_ROADS)
def test_unknown_boundaries_are_left_out_and_the_rest_drawn_in_order(win, tmp_path, ph, road):
    _load(win, "drop", "oct", kit.write_tiff(tmp_path / "eye.tif", ph.volume))
    curve = kit.curve_of(ph)
    curves = curve["curves"]
    curve["curves"] = {"XTRA": curves["ILM"] + 1, **dict(reversed(list(curves.items())))}
    handed = list(curve["curves"])
    win.boxes.calls.clear()
    _hand_curves(win, road, tmp_path, curve)
    assert list(win.gCurve_data["curves"]) == list(LAYER_BOUNDARY_KEYS)
    np.testing.assert_array_equal(win.gCurve_data["curves"]["RPEBM"], curves["RPEBM"])
    assert win.curve_data_dict["None_012"] is win.gCurve_data
    ((kind, _title, text),) = win.boxes.calls
    assert kind == "warning" and "(XTRA)" in text and "left out" in text
    if road in ("workspace variable", "segmentation picker"):
        assert list(curve["curves"]) == handed  # the host's variable is not changed
    for frame in (2, 6):  # every refresh draws the 14 boundaries
        win.ui.spinBox_frameIdx.setValue(frame)
    win.Veltrane._refreshGUI(updateItems=Calvorin_module.UpdateUIItems(all=True))
