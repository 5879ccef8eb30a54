"""Load rules of the main window, without a window: settings lists, companion files,
built-in readers by data kind and extension, volume checks and view transforms."""

import os

import numpy as np
import pytest

from korvex.utils.dataDict import DataDict
from korvex.utils.fileIO import FileIO
from korvex.utils.utilsDataProcessing import DataProcessing as dp
from korvex_ext_retinal_layer_segmentation import _loadrules as rules

OCT_EXTS = [".foct", ".oct", ".dcm", ".img", ".mat", ".tif", ".tiff"]
OCTA_EXTS = [".ssada", ".octa", ".dcm", ".img", ".mat", ".tif", ".tiff"]
SEG_EXTS = [".json", ".kvx"]
PAIRS = dict(zip(OCT_EXTS, OCTA_EXTS))


# ---------------------------------------------------------------- settings.ini


@pytest.mark.parametrize(
    "value, expected",
    [
        (".foct,.oct", [".foct", ".oct"]),
        (" .FOCT , .Oct ,, ", [".foct", ".oct"]),
        ("", []),
        (".json", [".json"]),
    ],
)
def test_split_extensions_lowers_strips_and_drops_empty_items(value, expected):
    assert rules.split_extensions(value) == expected


@pytest.mark.parametrize(
    "caption, exts, expected",
    [
        ("OCT Files", [".foct", ".oct"], "OCT Files (*.foct *.oct);;All Files (*)"),
        ("Segmentation Files", [], "Segmentation Files (*);;All Files (*)"),
    ],
)
def test_filter_text_lists_the_patterns_then_all_files(caption, exts, expected):
    assert rules.filter_text(caption, exts) == expected


@pytest.mark.parametrize(
    "octs, octas, expected",
    [
        ([".foct", ".oct"], [".ssada", ".octa"], {".foct": ".ssada", ".oct": ".octa"}),
        ([".foct", ".oct", ".dcm"], [".ssada"], {".foct": ".ssada"}),
        ([".dcm", ".dcm"], [".a", ".b"], {".dcm": ".b"}),
    ],
)
def test_extension_pairs_pair_by_position(octs, octas, expected):
    assert rules.extension_pairs(octs, octas) == expected


# ---------------------------------------------------------------- companion files


@pytest.mark.parametrize(
    "oct_name, present, octa, seg",
    [
        ("scan.foct", ["scan.ssada", "scan.json"], "scan.ssada", "scan.json"),
        ("scan.foct", [], None, ""),
        ("scan.oct", ["scan.octa", "scan.kvx"], "scan.octa", "scan.kvx"),
        # a pair of equal extensions names the OCT file itself: no OCTA companion
        ("scan.dcm", ["scan.json"], None, "scan.json"),
        ("scan.tif", [], None, ""),
        # the longest paired extension found in the name is replaced for the segmentation file
        ("eye.oct.foct", ["eye.oct.ssada", "eye.oct.json"], "eye.oct.ssada", "eye.oct.json"),
        # extensions match by case: an upper-case name has no pair, its segmentation file is appended
        ("SCAN.FOCT", ["SCAN.FOCT.json"], None, "SCAN.FOCT.json"),
        # only the end of the file name counts: a folder's or an inner extension is none
        ("exports.tiff/eye1.dcm", ["exports.tiff/eye1.json"], None, "exports.tiff/eye1.json"),
        ("exports.tiff/eye1.dcm", [], None, ""),
        ("scan.tiff.d/eye1.raw", ["scan.tiff.d/eye1.raw.kvx"], None, "scan.tiff.d/eye1.raw.kvx"),
        ("scan.foct.bak", ["scan.json", "scan.ssada"], None, ""),
    ],
)
def test_companion_files_beside_an_oct_file(tmp_path, oct_name, present, octa, seg):
    for name in [oct_name] + present:
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_bytes(b"x")
    got_octa, got_seg = rules.companion_files(str(tmp_path / oct_name), PAIRS, SEG_EXTS)
    assert got_octa == (None if octa is None else str(tmp_path / octa))
    assert got_seg == ("" if not seg else str(tmp_path / seg))


def test_companion_segmentation_file_is_the_newest(tmp_path):
    for name, mtime in (("scan.foct", 100), ("scan.json", 200), ("scan.kvx", 300)):
        path = tmp_path / name
        path.write_bytes(b"x")
        os.utime(path, (mtime, mtime))
    assert rules.companion_files(str(tmp_path / "scan.foct"), PAIRS, SEG_EXTS) == (None, str(tmp_path / "scan.kvx"))


def test_companion_extensions_are_literal_not_patterns(tmp_path):
    (tmp_path / "scanXfoct").write_bytes(b"x")
    (tmp_path / "scanXssada").write_bytes(b"x")
    pairs = {".foct": ".ssada"}
    assert rules.companion_files(str(tmp_path / "scanXfoct"), pairs, SEG_EXTS) == (None, "")


# ---------------------------------------------------------------- built-in readers


@pytest.mark.parametrize(
    "kind, name, reader",
    [
        ("oct", "a.foct", "read_foct_file"),
        ("oct", "a.OCT", "read_foct_file"),
        ("oct", "a.ioct", "read_ioct_file"),
        ("oct", "a.dcm", "dicom"),
        ("oct", "a.mat", "read_mat_oct_file"),
        ("oct", "a.tif", "tiff"),
        ("oct", "a.TIFF", "tiff"),
        ("oct", "a.ssada", None),
        ("oct", "a.img", None),
        ("oct", ".foct", None),
        ("octa", "a.ssada", "read_ssada_file"),
        ("octa", "a.octa", "read_octa_file"),
        ("octa", "a.dcm", "dicom"),
        ("octa", "a.mat", "read_mat_octa_file"),
        ("octa", "a.tiff", "tiff"),
        ("octa", "a.foct", None),
    ],
)
def test_volume_reader_by_kind_and_extension(kind, name, reader):
    assert rules.volume_reader(kind, os.path.join("d", name)) == reader


@pytest.mark.parametrize(
    "kind, name, method",
    [
        ("oct", "a.foct", "read_foct_file"),
        ("oct", "a.oct", "read_foct_file"),
        ("oct", "a.ioct", "read_ioct_file"),
        ("oct", "a.mat", "read_mat_oct_file"),
        ("octa", "a.ssada", "read_ssada_file"),
        ("octa", "a.octa", "read_octa_file"),
        ("octa", "a.mat", "read_mat_octa_file"),
    ],
)
def test_read_volume_calls_the_host_reader_of_the_extension(tmp_path, monkeypatch, kind, name, method):
    calls = []
    monkeypatch.setattr(FileIO, method, staticmethod(lambda p: calls.append(p) or "volume"))
    path = tmp_path / name
    path.write_bytes(b"x")
    assert rules.read_volume(kind, str(path)) == "volume"
    assert calls == [str(path)]


@pytest.mark.parametrize("kind", ["oct", "octa"])
@pytest.mark.parametrize("image, shape", [((4, 5), (1, 4, 5)), ((3, 4, 5), (3, 4, 5))])
def test_read_volume_of_a_dicom_file_gives_frames(tmp_path, monkeypatch, kind, image, shape):
    seen = []
    monkeypatch.setattr(
        FileIO,
        "read_dicom_file",
        staticmethod(lambda p, as_uint8=False: seen.append(as_uint8) or np.zeros(image, np.uint8)),
    )
    path = tmp_path / "a.dcm"
    path.write_bytes(b"x")
    assert rules.read_volume(kind, str(path)).shape == shape
    assert seen == [True]


@pytest.mark.parametrize("kind, name", [("oct", "missing.foct"), ("oct", "a.img"), ("octa", "a.json")])
def test_read_volume_gives_none_for_missing_files_and_unknown_extensions(tmp_path, kind, name):
    if not name.startswith("missing"):
        (tmp_path / name).write_bytes(b"x")
    assert rules.read_volume(kind, str(tmp_path / name)) is None


@pytest.mark.parametrize(
    "shape, expected",
    [
        ((4, 5), (1, 4, 5)),
        ((2, 4, 5), (2, 4, 5)),
        ((6, 5, 3), (1, 6, 5)),
        ((6, 5, 4), (1, 6, 5)),
        ((3, 3, 3), (3, 3, 3)),
        ((2, 6, 5, 3), (2, 6, 5)),
        ((1, 1, 1, 1, 1), None),
    ],
)
def test_grey_volume_shapes(shape, expected):
    got = rules.grey_volume(np.ones(shape, np.uint8))
    assert (None if got is None else got.shape) == expected


def test_grey_volume_of_none_is_none():
    assert rules.grey_volume(None) is None


@pytest.mark.parametrize(
    "name, error",
    [
        ("a.json", None),
        ("a.dcm", None),
        ("a.mat", None),
        ("a.kvx", None),
        ("missing.txt", None),
        ("a.txt", "type '.txt'"),
        ("a.JSON", "type '.JSON'"),
        ("noext", "type 'noext'"),
    ],
)
def test_check_curve_file_type_refuses_existing_files_of_other_types(tmp_path, name, error):
    if not name.startswith("missing"):
        (tmp_path / name).write_bytes(b"x")
    if error is None:
        rules.check_curve_file_type(str(tmp_path / name))
    else:
        with pytest.raises(ValueError, match=error):
            rules.check_curve_file_type(str(tmp_path / name))


@pytest.mark.parametrize(
    "name, method",
    [
        ("a.json", "read_curve_json_file"),
        ("a.dcm", "read_curve_dicom_file"),
        ("a.kvx", "read_curve_kvx_file"),
    ],
)
def test_read_curve_file_calls_the_host_reader_of_the_extension(tmp_path, monkeypatch, name, method):
    monkeypatch.setattr(FileIO, method, staticmethod(lambda p: ("curve", p)))
    path = tmp_path / name
    path.write_bytes(b"x")
    assert rules.read_curve_file(str(path)) == ("curve", str(path))


@pytest.mark.parametrize(
    "content, taken",
    [
        ({"curve": "valid"}, "variable"),
        ({"curve": "broken"}, "layout"),
        ({"other": 1}, "layout"),
        (np.zeros(3), "layout"),
    ],
)
def test_read_curve_file_of_a_mat_file_prefers_a_valid_curve_variable(tmp_path, monkeypatch, content, taken):
    curve = dp.create_zero_curve_dict(2, 3, 4)["None_012"]
    if isinstance(content, dict) and "curve" in content:
        content = {"curve": curve if content["curve"] == "valid" else {"curves": 1}}
    monkeypatch.setattr(FileIO, "read_mat_file", staticmethod(lambda p: content))
    monkeypatch.setattr(FileIO, "read_curve_mat_file", staticmethod(lambda p: "layout"))
    path = tmp_path / "a.mat"
    path.write_bytes(b"x")
    got = rules.read_curve_file(str(path))
    assert (got is curve) if taken == "variable" else (got == "layout")


@pytest.mark.parametrize("name", ["missing.json", "a.txt"])
def test_read_curve_file_gives_none_for_missing_files_and_other_types(tmp_path, name):
    if not name.startswith("missing"):
        (tmp_path / name).write_bytes(b"x")
    assert rules.read_curve_file(str(tmp_path / name)) is None


# ---------------------------------------------------------------- volume checks


@pytest.mark.parametrize(
    "value",
    [
        np.zeros((2, 3, 4), np.uint8),
        np.ones((1, 1, 1), bool),
        np.array([[[np.nan, 1.0]]]),
        [[[1, 2], [3, 4]]],
        np.array([[[0.0, 1.7e308]]]),  # the widest span a float holds
        np.array([[[-3e38, 3e38]]], np.float32),  # a float32 span beyond float32, held as a float
    ],
)
def test_checked_volume_takes_numeric_three_axis_volumes(value):
    arr = rules.checked_volume(value, "OCT")
    assert arr.ndim == 3
    if isinstance(value, np.ndarray):
        assert arr is value


@pytest.mark.parametrize(
    "value, message",
    [
        (np.array([["a"]]), r"OCTA data must be an array of real numbers; this one holds texts \(<U1\)"),
        (
            np.ones((2, 3, 4), np.complex128),
            r"OCTA data must be .* real numbers; this one holds complex .* \(complex128\)",
        ),
        (np.empty((1, 2, 2), object), r"OCTA data must be .* real numbers; this one holds Python objects \(object\)"),
        ("text", "OCTA data must be a numeric array, got str"),
        (np.zeros((3, 4)), r"three dimensions \(frames x rows x columns\), got shape \(3, 4\)"),
        (np.zeros((0, 3, 4)), r"OCTA data is empty \(shape \(0, 3, 4\)\)"),
        (np.full((1, 2, 2), np.nan), "OCTA data cannot be shown: the volume holds no finite values"),
        (
            np.array([[[-1.7e308, 1.7e308, np.inf]]]),
            "OCTA data cannot be shown: its values span from -1.7e.308 to 1.7e.308, more than a floating-point",
        ),
    ],
)
def test_checked_volume_refuses_what_cannot_be_shown(value, message):
    with pytest.raises(ValueError, match=message):
        rules.checked_volume(value, "OCTA")


# ---------------------------------------------------------------- view transforms

VOLUME = np.arange(2 * 3 * 4).reshape(2, 3, 4)


@pytest.mark.parametrize(
    "permute, flip, expected",
    [
        ("0,1,2", "None", VOLUME),
        ("0,2,1", "None", VOLUME.transpose(0, 2, 1)),
        ("2,1,0", "None", VOLUME.transpose(2, 1, 0)),
        ("1,2,0", "None", VOLUME.transpose(1, 2, 0)),
        ("0,1,2", "Left-Right", VOLUME[:, :, ::-1]),
        ("0,1,2", "Up-Down", VOLUME[:, ::-1, :]),
        ("0,2,1", "Left-Right", VOLUME.transpose(0, 2, 1)[:, :, ::-1]),
        ("1,0,2", "Up-Down", VOLUME.transpose(1, 0, 2)[:, ::-1, :]),
    ],
)
def test_transform_volumes_permutes_then_flips_as_views(permute, flip, expected):
    shown, missing, flat = rules.transform_volumes((VOLUME, None, VOLUME + 1), permute, flip)
    np.testing.assert_array_equal(shown, expected)
    np.testing.assert_array_equal(flat, expected + 1)
    assert missing is None
    assert np.shares_memory(shown, VOLUME)


@pytest.mark.parametrize(
    "curve, expected",
    [
        ({}, ("0,1,2", "None")),
        ({"permute": "0,2,1", "flip": "UpDown"}, ("0,2,1", "UpDown")),
    ],
)
def test_curve_transform_defaults_to_the_untransformed_view(curve, expected):
    assert rules.curve_transform(curve) == expected


@pytest.mark.parametrize(
    "permute, text",
    [
        (None, "0,1,2"),
        ("0,2,1", "0,2,1"),
        ("021", "0,2,1"),
        (" 1, 0 ,2", "1,0,2"),
        ([2, 1, 0], "2,1,0"),
        (np.array([1, 2, 0]), "1,2,0"),
    ],
)
def test_permute_text_of_every_stored_form(permute, text):
    assert rules.permute_text(permute) == text


@pytest.mark.parametrize(
    "flip, text",
    [
        ("LeftRight", "Left-Right"),
        ("UpDown", "Up-Down"),
        ("None", "None"),
        ("", "None"),
        (None, "None"),
        ("Left-Right", "Left-Right"),
    ],
)
def test_flip_text_of_stored_codes(flip, text):
    assert rules.flip_text(flip) == text


@pytest.mark.parametrize(
    "store, size",
    [
        ({"volume_size": (2, 3, 4)}, (2, 3, 4)),
        ({"volume_size": np.array([[5, 6, 7]])}, (5, 6, 7)),
        ({}, ()),
    ],
)
def test_store_size_as_ints(store, size):
    got = rules.store_size(store)
    assert got == size and all(type(v) is int for v in got)


# ---------------------------------------------------------------- boundary curves and workspace values

KEYS = ("PVD", "ILM", "RPEBM")
A, B, C, X = (np.full((2, 3), v, np.float32) for v in range(4))


@pytest.mark.parametrize(
    "curves, unknown",
    [
        ({"PVD": A, "ILM": B, "RPEBM": C}, []),
        ({"RPEBM": C, "PVD": A, "ILM": B}, []),  # put in display order
        ({"PVD": A, "XTRA": X, "ILM": B, "RPEBM": C, 7: X}, ["XTRA", 7]),  # unknown boundaries left out
    ],
)
def test_boundary_curves_are_exactly_the_drawn_keys_in_display_order(curves, unknown):
    given = list(curves)
    got, left_out = rules.boundary_curves(curves, KEYS)
    assert list(curves) == given  # the given mapping is not changed
    assert list(got) == list(KEYS) and left_out == unknown
    assert all(got[key] is curves[key] for key in KEYS)  # the same arrays, never copies
    assert (got is curves) == (list(curves) == list(KEYS))
    if got is not curves:
        assert isinstance(got, DataDict)


def test_boundary_curves_with_a_missing_key_raise():
    with pytest.raises(KeyError):
        rules.boundary_curves({"PVD": A, "ILM": B}, KEYS)


class _GetRaises(dict):
    def get(self, *args):
        raise RuntimeError("hostile get")


@pytest.mark.parametrize(
    "value, roles",
    [
        (np.zeros((2, 3, 4), np.uint8), ("oct", "octa")),
        (np.zeros((3, 4)), ()),
        (np.zeros((1, 2, 3, 4)), ()),
        (dp.create_zero_curve(2, 3, 4), ("seg",)),
        ({"curve": dp.create_zero_curve(2, 3, 4)}, ("seg",)),
        ({"curve": "not a curve"}, ()),
        ("text", ()),
        (None, ()),
    ],
)
def test_workspace_roles_of_values(value, roles):
    assert rules.workspace_roles(value) == roles


def test_workspace_roles_raise_what_a_hostile_value_raises():
    with pytest.raises(RuntimeError, match="hostile get"):
        rules.workspace_roles(_GetRaises())
