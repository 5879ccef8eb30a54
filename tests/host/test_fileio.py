"""Host file readers and writers: round trips, damaged inputs, phantom fixtures."""

import os
import sys

import h5py
import numpy as np
import pytest

from korvex.utils.dataDict import DataDict
from korvex.utils.fileIO import FileFormatError, FileIO, UnsupportedFormatError
from korvex.utils.utilsDataProcessing import LAYER_BOUNDARY_KEYS, DataProcessing


# ---------------------------------------------------------------- helpers


def assert_same(a, b, strict=True, where="value"):
    """Deep equality; ``strict`` also demands equal types and dtypes (the .kvx
    promise), otherwise sequences and arrays compare by value (MAT)."""
    if isinstance(a, dict):
        assert isinstance(b, dict), f"{where}: {type(b).__name__} instead of a dict"
        assert list(a) == list(b), f"{where}: keys {list(b)} instead of {list(a)}"
        for k in a:
            assert_same(a[k], b[k], strict, f"{where}.{k}")
    elif isinstance(a, np.ndarray) or (not strict and isinstance(a, (list, tuple)) and not isinstance(b, str)):
        if strict:
            assert isinstance(b, np.ndarray), f"{where}: {type(b).__name__} instead of an array"
            assert a.dtype == b.dtype and a.shape == b.shape, f"{where}: {b.dtype}{b.shape} vs {a.dtype}{a.shape}"
        if np.asarray(a).dtype == object:
            for i, (x, y) in enumerate(zip(np.asarray(a).ravel(), np.asarray(b).ravel())):
                assert_same(x, y, strict, f"{where}[{i}]")
            return
        assert np.array_equal(np.asarray(a), np.asarray(b), equal_nan=np.asarray(a).dtype.kind in "fc"), where
    elif isinstance(a, (list, tuple)):
        assert type(a) is type(b), f"{where}: {type(b).__name__} instead of {type(a).__name__}"
        assert len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, strict, f"{where}[{i}]")
    else:
        if strict:
            assert type(a) is type(b), f"{where}: {type(b).__name__} instead of {type(a).__name__}"
        assert a == b or (a != a and b != b), f"{where}: {b!r} instead of {a!r}"


def curve_from_phantom(ph, **overrides):
    frames, rows, cols = ph.volume.shape
    curve = DataProcessing.create_zero_curve(frames, rows, cols)
    for key in LAYER_BOUNDARY_KEYS:
        curve["curves"][key] = ph.boundaries[key].astype(np.float32)
    curve.update(overrides)
    return curve


@pytest.fixture
def curve(small_phantom):
    return curve_from_phantom(small_phantom)


@pytest.fixture
def single_frame_curve(phantom_factory):
    ph = phantom_factory(frames=1, rows=32, cols=24, seed=3)
    return curve_from_phantom(ph, flatten_offset=2.5, flip="LeftRight", faz_center=[3, 7])


@pytest.fixture
def per_frame_offset_curve(phantom_factory):
    ph = phantom_factory(frames=3, rows=32, cols=1, seed=4)  # one A-scan per frame
    return curve_from_phantom(ph, flatten_offset=np.array([1.0, -2.0, 3.5]), flatten_baseline=17)


NESTED = {
    "oct": np.arange(2 * 3 * 4, dtype=np.uint16).reshape(2, 3, 4),
    "meta": {
        "name": "scan 01 – ÖD",
        "version": 2,
        "scale": 0.5,
        "ok": True,
        "none": None,
        "deep": {"a": {"b": {"c": np.float32(1.5)}}},
    },
    "list": [1, "two", 3.0, None, [np.int8(4)], {"k": "v"}],
    "tuple": (1, 2),
    "empty": {},
    "empty_list": [],
    "empty_arr": np.zeros((0, 3)),
    7: "integer key",
    "odd/key.name": "slash in key",
    "": "empty key",
}

DTYPE_ARRAYS = {
    name: arr
    for name, arr in [
        ("bool", np.array([[True, False]])),
        ("int8", np.array([-128, 127], np.int8)),
        ("uint64", np.array([0, 2**64 - 1], np.uint64)),
        ("float16", np.array([0.5, -1.25], np.float16)),
        ("float32_nan", np.array([np.nan, np.inf, 1.0], np.float32)),
        ("complex128", np.array([1 + 2j, -3j])),
        ("big_endian", np.arange(4, dtype=">i4")),
        ("unicode", np.array([["a", "βγ"], ["", "long text"]])),
        ("bytes", np.array([b"ab", b"\x00c"])),
        ("datetime", np.array(["2026-12-16", "1999-01-01"], dtype="datetime64[D]")),
        ("structured", np.array([(1, 2.0)], dtype=[("a", "<i4"), ("b", "<f8")])),
        ("object", np.array([1, "x", None, np.zeros(2)], dtype=object)),
        ("fortran_order", np.asfortranarray(np.arange(12.0).reshape(3, 4))),
        ("scalar_0d", np.array(3.25)),
    ]
}


# ---------------------------------------------------------------- round trips


def _kvx_curve(path, curve):
    FileIO.write_curve_kvx_file(path, curve, compression="gzip")
    return FileIO.read_curve_kvx_file(path)


def _kvx_any(path, value, compression=None):
    FileIO.write_kvx_file(path, value, compression=compression)
    return FileIO.read_kvx_file(path)


def _mat_wrapper(path, curve):
    FileIO.write_mat_file(path, {"curve": curve})
    content = FileIO.read_mat_file(path)
    assert list(content) == ["curve"]
    return content["curve"]


def _json_curve(path, curve):
    FileIO.write_curve_json_file(path, curve)
    return FileIO.read_curve_json_file(path)


def _dicom_curve(path, curve):
    FileIO.write_curve_dicom_file(path, curve)
    return FileIO.read_curve_dicom_file(path)


@pytest.mark.parametrize("fixture_name", ["curve", "single_frame_curve", "per_frame_offset_curve"])
@pytest.mark.parametrize(
    "ext, road, strict",
    [
        (".kvx", _kvx_curve, True),
        (".mat", _mat_wrapper, False),
        (".json", _json_curve, False),
        (".dcm", _dicom_curve, False),
    ],
)
def test_curve_dictionary_round_trips_unchanged(tmp_path, request, fixture_name, ext, road, strict):
    original = request.getfixturevalue(fixture_name)
    back = road(str(tmp_path / ("seg" + ext)), original)
    assert DataProcessing.validate_curve(back)
    assert_same(original.to_dict() if isinstance(original, DataDict) else original, back, strict=strict)
    assert back["permute"] == original["permute"] and back["flip"] == original["flip"]
    for key in LAYER_BOUNDARY_KEYS:
        assert back["curves"][key].shape == original["curves"][key].shape


@pytest.mark.parametrize(
    "value, compression",
    [
        (NESTED, None),
        (NESTED, "gzip"),
        (DTYPE_ARRAYS, "gzip"),
        (np.arange(24, dtype=np.float32).reshape(2, 3, 4), "gzip"),  # a bare array as the whole content
        ([1, {"a": None}], None),
        ({"big": 2**80, "neg": -(2**70), "nul": "a\x00b", "raw": b"\x00\xff"}, None),
    ],
)
def test_kvx_round_trips_nested_values_exactly(tmp_path, value, compression):
    back = _kvx_any(str(tmp_path / "data.kvx"), value, compression)
    if isinstance(value, np.ndarray):
        assert back.dtype == value.dtype and np.array_equal(back, value)
    else:
        assert_same(value, back, strict=True)


def test_kvx_gzip_compresses_and_is_plain_hdf5(tmp_path, small_phantom):
    data = {"oct": small_phantom.volume}
    FileIO.write_kvx_file(str(tmp_path / "raw.kvx"), data)
    FileIO.write_kvx_file(str(tmp_path / "gz.kvx"), data, compression="gzip")
    assert os.path.getsize(tmp_path / "gz.kvx") < os.path.getsize(tmp_path / "raw.kvx")
    with h5py.File(tmp_path / "gz.kvx", "r") as f:  # readable by any HDF5 tool
        assert f["oct"].compression == "gzip"
        assert f.attrs["kvx_format"] == "korvex-kvx"


def test_mat_round_trip_of_nested_structs(tmp_path):
    value = {
        "scan": {
            "oct": np.arange(24, dtype=np.uint8).reshape(2, 3, 4),
            "info": {"eye": "OD", "frames": 2, "scale": [0.1, 0.2, 0.3]},
            "rowvec": np.arange(5.0).reshape(1, 5),
        },
        "note": "text",
        "missing": None,
        "cells": ["a", 1.5],
    }
    path = str(tmp_path / "nested.mat")
    FileIO.write_mat_file(path, value)
    back = FileIO.read_mat_file(path)
    assert back["scan"]["oct"].dtype == np.uint8 and back["scan"]["oct"].shape == (2, 3, 4)
    assert back["scan"]["info"] == {"eye": "OD", "frames": 2, "scale": pytest.approx([0.1, 0.2, 0.3])}
    assert back["scan"]["rowvec"].shape == (1, 5)
    assert back["note"] == "text" and back["missing"] is None and back["cells"] == ["a", 1.5]


def test_loaded_mat_curve_wrapper_is_found_by_curve_reader(tmp_path, curve):
    path = str(tmp_path / "seg.mat")
    FileIO.write_mat_file(path, {"curve": curve})
    found = FileIO.read_curve_mat_file(path)
    assert DataProcessing.validate_curve(found)
    assert np.array_equal(found["curves"]["ILM"], curve["curves"]["ILM"])


# ---------------------------------------------------------------- damaged and wrong inputs


def _valid_file(kind, folder, curve):
    p = str(folder / ("valid" + kind))
    if kind == ".kvx":
        FileIO.write_curve_kvx_file(p, curve)
    elif kind == ".mat":
        FileIO.write_mat_file(p, {"curve": curve})
    elif kind == ".json":
        FileIO.write_curve_json_file(p, curve)
    elif kind == ".dcm":
        FileIO.write_dicom_file(p, np.arange(4 * 8 * 8, dtype=np.uint8).reshape(4, 8, 8))
    elif kind == ".tif":
        FileIO.write_stack_image_file(p, np.zeros((3, 8, 8), np.uint8))
    elif kind == ".npy":
        np.save(p, np.zeros((3, 3)))
    return p


READERS = {
    ".kvx": [FileIO.read_kvx_file, FileIO.read_curve_kvx_file],
    ".mat": [FileIO.read_mat_file, FileIO.read_curve_mat_file, FileIO.read_mat_oct_file, FileIO.read_mat_octa_file],
    ".json": [FileIO.read_curve_json_file],
    ".dcm": [FileIO.read_dicom_file, FileIO.read_curve_dicom_file],
    ".tif": [FileIO.read_stack_image_file],
    ".npy": [FileIO.read_npy_file],
}
READER_CASES = [(ext, r) for ext, readers in READERS.items() for r in readers]


@pytest.mark.parametrize("damage", ["empty", "garbage", "truncated"])
@pytest.mark.parametrize("ext, reader", READER_CASES, ids=[f"{e}-{r.__name__}" for e, r in READER_CASES])
def test_damaged_files_raise_a_clear_format_error(tmp_path, curve, damage, ext, reader):
    path = tmp_path / ("bad" + ext)
    if damage == "empty":
        path.write_bytes(b"")
    elif damage == "garbage":
        path.write_bytes(bytes(range(256)) * 8)
    else:
        raw = open(_valid_file(ext, tmp_path, curve), "rb").read()
        path.write_bytes(raw[: len(raw) // 2])
    with pytest.raises(FileFormatError) as err:
        reader(str(path))
    assert str(path) in str(err.value) or "empty" in str(err.value)


@pytest.mark.parametrize("reader", [r for _, r in READER_CASES] + [FileIO.read_foct_file], ids=lambda r: r.__name__)
def test_missing_path_and_non_text_path_are_refused(tmp_path, reader):
    with pytest.raises(FileNotFoundError):
        reader(str(tmp_path / "nothing.here"))
    with pytest.raises(TypeError):
        reader(None)


def test_files_without_the_asked_content_give_none(tmp_path):
    kvx = str(tmp_path / "plain.kvx")
    FileIO.write_kvx_file(kvx, {"oct": np.zeros((2, 2, 2))})
    assert FileIO.read_curve_kvx_file(kvx) is None
    mat = str(tmp_path / "flat.mat")
    FileIO.write_mat_file(mat, {"image": np.zeros((4, 4)), "name": "x"})
    assert FileIO.read_mat_oct_file(mat) is None
    assert FileIO.read_mat_octa_file(mat) is None
    assert FileIO.read_curve_mat_file(mat) is None
    js = tmp_path / "other.json"
    js.write_text('{"hello": [1, 2]}')
    assert FileIO.read_curve_json_file(str(js)) is None


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"curves": {"ILM": "not numbers"}, "volume_size": [1, 2, 3]}', "'ILM' .* not numeric"),
        ('{"curves": [1, 2], "volume_size": [1, 2, 3]}', "'curves' .* not a mapping"),
        ('{"curves": {"ILM": {"rows": [1], "cols": [2]}}, "volume_size": [1, 2, 3]}', "'ILM' .* JSON object"),
        ('{"curves": {"ILM": {"__ndarray__": true, "dtype": "<f4"}}, "volume_size": [1]}', "'ILM' .* JSON object"),
        ('{"curves": {"ILM": [{"x": 1}, {"x": 2}]}, "volume_size": [1, 2, 3]}', "JSON object at entry 0"),
        ('{"curves": {"ILM": [[1, 2], [3, {"x": 1}]]}, "volume_size": [1, 2, 3]}', "JSON object at row 1, entry 1"),
        ('{"curves": {"ILM": [[1, "x"]]}, "volume_size": [1, 2, 3]}', "a text at row 0, entry 1"),
    ],
)
def test_json_curves_of_the_wrong_shape_are_refused_saying_what_is_wrong(tmp_path, text, message):
    path = tmp_path / "bad.json"
    path.write_text(text)
    with pytest.raises(FileFormatError, match=message) as err:
        FileIO.read_curve_json_file(str(path))
    assert str(path) in str(err.value) and "missing" not in str(err.value)


@pytest.mark.parametrize(
    "writer, args, error",
    [
        (FileIO.write_kvx_file, ({"f": lambda: 1},), TypeError),
        (FileIO.write_kvx_file, ({"s": {1, 2}},), TypeError),
        (FileIO.write_kvx_file, ({(1, 2): 3},), TypeError),
        (FileIO.write_kvx_file, ({"a": 1}, "zip"), ValueError),
        (FileIO.write_curve_kvx_file, ({"not": "a curve"},), TypeError),
        (FileIO.write_mat_file, ({"_hidden": 1},), ValueError),
        (FileIO.write_mat_file, ({"ok": {"1bad": 1}},), ValueError),
        (FileIO.write_mat_file, ([1, 2],), TypeError),
    ],
)
def test_unstorable_values_raise_and_leave_an_existing_file_intact(tmp_path, writer, args, error):
    path = tmp_path / ("out.mat" if writer is FileIO.write_mat_file else "out.kvx")
    path.write_bytes(b"previous content")
    with pytest.raises(error):
        writer(str(path), *args)
    assert path.read_bytes() == b"previous content"
    assert sorted(os.listdir(tmp_path)) == [path.name]  # no temporary file left behind


def test_self_containing_dictionary_is_refused(tmp_path):
    loop = {"a": 1}
    loop["self"] = loop
    with pytest.raises(ValueError):
        FileIO.write_kvx_file(str(tmp_path / "loop.kvx"), loop)


def test_writing_into_a_missing_folder_fails(tmp_path, curve):
    with pytest.raises(FileNotFoundError):
        FileIO.write_curve_kvx_file(str(tmp_path / "no" / "x.kvx"), curve)


# ---------------------------------------------------------------- image readers on phantoms


def test_tiff_stack_reads_as_image_colormap_description(tmp_path, small_phantom):
    path = str(tmp_path / "stack.tif")
    FileIO.write_stack_image_file(path, small_phantom.volume, description="phantom stack")
    result = FileIO.read_stack_image_file(path)
    assert isinstance(result, tuple) and len(result) == 3
    image, colormap, description = result
    assert image.dtype == np.uint8 and np.array_equal(image, small_phantom.volume)
    assert colormap is None
    assert description == "phantom stack"


def test_tiff_colour_image_keeps_channels_last(tmp_path, small_phantom):
    rgb = np.stack([small_phantom.volume[0]] * 3, axis=-1)
    path = str(tmp_path / "rgb.tif")
    FileIO.write_stack_image_file(path, rgb)
    image, _, _ = FileIO.read_stack_image_file(path)
    assert image.shape == (128, 128, 3) and np.array_equal(image, rgb)


@pytest.mark.parametrize("shape, dtype", [((4, 32, 24), np.uint8), ((32, 24), np.uint8), ((3, 16, 16), np.uint16)])
def test_dicom_volumes_read_back_as_uint8(tmp_path, phantom_factory, shape, dtype):
    ph = phantom_factory(
        frames=shape[0] if len(shape) == 3 else 1, rows=shape[-2], cols=shape[-1], seed=1, dtype=np.dtype(dtype).name
    )
    vol = ph.volume if len(shape) == 3 else ph.volume[0]
    path = str(tmp_path / "scan.dcm")
    FileIO.write_dicom_file(path, vol)
    back = FileIO.read_dicom_file(path, as_uint8=True)
    assert back.dtype == np.uint8 and back.shape == shape
    if dtype == np.uint8:
        assert np.array_equal(back, vol)
    else:  # 16-bit values are stretched linearly onto 0..255
        lo, hi = float(vol.min()), float(vol.max())
        expected = np.rint((vol.astype(np.float64) - lo) * 255.0 / (hi - lo)).astype(np.uint8)
        assert np.array_equal(back, expected)
    raw = FileIO.read_dicom_file(path, as_uint8=False)
    assert raw.dtype == dtype and np.array_equal(raw, vol)


def test_dicom_without_pixels_gives_none_and_image_dicom_has_no_curves(tmp_path, curve):
    seg = str(tmp_path / "seg.dcm")
    FileIO.write_curve_dicom_file(seg, curve)
    assert FileIO.read_dicom_file(seg) is None
    img = str(tmp_path / "img.dcm")
    FileIO.write_dicom_file(img, np.zeros((8, 8), np.uint8))
    assert FileIO.read_curve_dicom_file(img) is None


# ---------------------------------------------------------------- DICOM structure
# Valid files in the encodings a scanner or another program may use read back as
# written; files whose elements are filling (zeros after the preamble, the meta
# information or the image, a deflated set of zeros) or do not nest properly are
# refused at the first bad element, before the DICOM library is given them.


def _dicom_sequence(ds, undefined):
    from pydicom.dataset import Dataset
    from pydicom.sequence import Sequence

    inner, deeper = Dataset(), Dataset()
    deeper.CodeValue = "2"
    inner.CodeValue, inner.CodeMeaning = "1", "x"
    inner.ConceptCodeSequence = Sequence([deeper])
    seq = Sequence([inner, inner])
    seq.is_undefined_length = undefined
    ds.ReferencedImageSequence = seq
    block = ds.private_block(0x0009, "KORVEX TEST", create=True)
    block.add_new(0x01, "SQ", Sequence([deeper]))


def _dicom_variant(path, ds, variant):
    import pydicom
    from pydicom import uid

    if "sequences" in variant:
        _dicom_sequence(ds, undefined="defined" not in variant)
    if "rle" in variant:
        ds.compress(uid.RLELossless)
    if "deflated" in variant:
        ds.file_meta.TransferSyntaxUID = uid.DeflatedExplicitVRLittleEndian
    if "implicit" in variant:
        ds.file_meta.TransferSyntaxUID = uid.ImplicitVRLittleEndian
    if "big-endian" in variant:
        ds.file_meta.TransferSyntaxUID = uid.ExplicitVRBigEndian
        pydicom.dcmwrite(str(path), ds, little_endian=False, implicit_vr=False, force_encoding=True)
    else:
        ds.save_as(str(path), enforce_file_format=True)


DICOM_VARIANTS = [
    "as-written",
    "deflated",
    "implicit",
    "big-endian",
    "sequences",
    "sequences-defined",
    "sequences-implicit",
    "sequences-deflated",
    "rle",
    "rle-sequences",
]


@pytest.mark.parametrize("variant", DICOM_VARIANTS)
def test_valid_dicom_files_read_as_written_in_every_encoding(tmp_path, small_phantom, curve, variant):
    import pydicom

    image, curves = str(tmp_path / "image.dcm"), str(tmp_path / "curves.dcm")
    FileIO.write_dicom_file(image, small_phantom.volume[:4])
    FileIO.write_curve_dicom_file(curves, curve)
    if variant != "as-written":
        _dicom_variant(image, pydicom.dcmread(image), variant)
        if "rle" not in variant:
            _dicom_variant(curves, pydicom.dcmread(curves), variant)
    assert np.array_equal(FileIO.read_dicom_file(image, as_uint8=False), small_phantom.volume[:4])
    assert_same(curve, FileIO.read_curve_dicom_file(curves), strict=False)


DICOM_FILLED_SIZE = 16 << 20


def _dicom_parts(tmp_path, deflated=False):
    """(meta information with its preamble, data set) of a small image file."""
    import pydicom

    path = tmp_path / "source.dcm"
    FileIO.write_dicom_file(str(path), np.zeros((2, 8, 8), np.uint8))
    if deflated:
        _dicom_variant(path, pydicom.dcmread(str(path)), "deflated")
    raw = path.read_bytes()
    path.unlink()
    end = 144 + int.from_bytes(raw[140:144], "little")  # after the meta group's length element
    return raw[:end], raw[end:]


def _zero_filled(path, head=b""):
    """`head` and zeros up to the filled size, without writing the zeros."""
    with open(path, "wb") as fh:
        fh.write(head)
        fh.truncate(DICOM_FILLED_SIZE)


def _explicit(group, element, vr, value=b"", length=None):
    length = len(value) if length is None else length
    head = group.to_bytes(2, "little") + element.to_bytes(2, "little") + vr
    if vr in (b"SQ", b"OB", b"UN"):
        return head + b"\0\0" + length.to_bytes(4, "little") + value
    return head + length.to_bytes(2, "little") + value


def _item(length=0xFFFFFFFF):
    return b"\xfe\xff\x00\xe0" + length.to_bytes(4, "little")


ITEM_END, SEQUENCE_END = b"\xfe\xff\x0d\xe0" + bytes(4), b"\xfe\xff\xdd\xe0" + bytes(4)


def _nested(levels):
    seq = _explicit(0x0008, 0x1140, b"SQ", length=0xFFFFFFFF) + _item()
    return seq * levels + (ITEM_END + SEQUENCE_END) * levels


def _bad_dicom(kind, path, tmp_path):
    import zlib

    meta, data = _dicom_parts(tmp_path, deflated=kind.startswith("deflated"))
    if kind == "zero-filled":
        _zero_filled(path, bytes(128) + b"DICM")
    elif kind == "zeros-after-meta":
        _zero_filled(path, meta)
    elif kind == "deflated-zeros":
        _zero_filled(path, meta)
    elif kind == "deflated-to-zeros":
        packer = zlib.compressobj(wbits=-zlib.MAX_WBITS)
        path.write_bytes(meta + packer.compress(bytes(DICOM_FILLED_SIZE)) + packer.flush())
    elif kind == "sequence-of-zeros":
        _zero_filled(path, meta + _explicit(0x0008, 0x1140, b"SQ", length=0xFFFFFFFF))
    elif kind == "item-of-zeros":
        _zero_filled(path, meta + _explicit(0x0008, 0x1140, b"SQ", length=0xFFFFFFFF) + _item())
    elif kind == "nested-too-deep":
        path.write_bytes(meta + _nested(100))
    elif kind == "no-meta":
        path.write_bytes(bytes(128) + b"DICM" + _explicit(0x0008, 0x0060, b"CS", b"OT"))


BAD_DICOM = [
    ("zero-filled", "at byte 132, from where on it holds only zeros: no file meta information"),
    ("zeros-after-meta", "at byte \\d+, from where on it holds only zeros: its data set holds nothing but zeros"),
    ("deflated-zeros", "holds only zeros: its deflated data set begins with zeros"),
    ("deflated-to-zeros", "at byte 0 of its inflated data set: its data set holds nothing but zeros"),
    ("sequence-of-zeros", "only zeros: the sequence \\(0008,1140\\) holds \\(0000,0000\\) where an item belongs"),
    ("item-of-zeros", "only zeros: a sequence item never ends"),
    ("nested-too-deep", "nest more than 64 levels deep"),
    ("no-meta", "no file meta information follows the 'DICM' mark"),
]


@pytest.mark.parametrize("reader", [FileIO.read_dicom_file, FileIO.read_curve_dicom_file], ids=lambda r: r.__name__)
@pytest.mark.parametrize("kind, message", BAD_DICOM, ids=[b[0] for b in BAD_DICOM])
def test_dicom_files_of_filling_or_broken_structure_are_refused_before_the_library_reads_them(
    tmp_path, monkeypatch, reader, kind, message
):
    import pydicom

    path = tmp_path / "bad.dcm"
    _bad_dicom(kind, path, tmp_path)
    before = path.stat()

    def handed_over(*args, **kwargs):
        raise AssertionError("the file was handed to the DICOM library")

    monkeypatch.setattr(pydicom, "dcmread", handed_over)
    with pytest.raises(FileFormatError, match=message) as err:
        reader(str(path))
    assert str(path) in str(err.value)
    assert path.stat().st_size == before.st_size and path.stat().st_mtime_ns == before.st_mtime_ns


def test_mat_oct_and_octa_volumes_are_told_apart_by_name(tmp_path, small_phantom):
    path = str(tmp_path / "eye.mat")
    FileIO.write_mat_file(
        path, {"octa": small_phantom.octa, "oct": small_phantom.volume, "note": "x", "frame": small_phantom.volume[0]}
    )
    assert np.array_equal(FileIO.read_mat_oct_file(path), small_phantom.volume)
    assert np.array_equal(FileIO.read_mat_octa_file(path), small_phantom.octa)
    single = str(tmp_path / "single.mat")
    FileIO.write_mat_file(single, {"vol": small_phantom.volume})
    assert np.array_equal(FileIO.read_mat_oct_file(single), small_phantom.volume)
    assert FileIO.read_mat_octa_file(single) is None  # an unnamed volume is not taken for OCTA


def _write_matlab73(path, vol, info_text):
    """A MAT v7.3 file laid out as MATLAB writes it: HDF5 behind a 512-byte
    header, column-major (reversed) axes, MATLAB_class attributes, char as uint16."""
    with h5py.File(path, "w", userblock_size=512) as f:
        d = f.create_dataset("oct", data=np.ascontiguousarray(vol.transpose(2, 1, 0)))
        d.attrs["MATLAB_class"] = np.bytes_("uint8")
        g = f.create_group("info")
        g.attrs["MATLAB_class"] = np.bytes_("struct")
        c = g.create_dataset("eye", data=np.array([[ord(ch)] for ch in info_text], dtype=np.uint16))
        c.attrs["MATLAB_class"] = np.bytes_("char")
        s = g.create_dataset("frames", data=np.array([[float(vol.shape[0])]]))
        s.attrs["MATLAB_class"] = np.bytes_("double")
        e = f.create_dataset("empty", data=np.array([0, 0], dtype=np.uint64))
        e.attrs["MATLAB_class"] = np.bytes_("double")
        e.attrs["MATLAB_empty"] = np.uint8(1)
    with open(path, "r+b") as fh:
        fh.write(b"MATLAB 7.3 MAT-file, Platform: GLNXA64, Created on: Wed Dec 16 2026 HDF5 schema 1.00 .")


def test_mat73_files_are_read_with_matlab_axis_order(tmp_path, small_phantom):
    path = str(tmp_path / "v73.mat")
    _write_matlab73(path, small_phantom.volume, "OD")
    content = FileIO.read_mat_file(path)
    assert np.array_equal(content["oct"], small_phantom.volume)
    assert content["info"] == {"eye": "OD", "frames": 16.0}
    assert content["empty"] is None
    assert np.array_equal(FileIO.read_mat_oct_file(path), small_phantom.volume)


# ---------------------------------------------------------------- device formats


@pytest.mark.parametrize(
    "reader, ext",
    [
        (FileIO.read_foct_file, ".foct"),
        (FileIO.read_ioct_file, ".ioct"),
        (FileIO.read_ssada_file, ".ssada"),
        (FileIO.read_octa_file, ".octa"),
    ],
)
def test_device_formats_without_a_reader_say_they_are_not_supported(tmp_path, reader, ext):
    path = tmp_path / ("scan" + ext)
    path.write_bytes(b"\x00" * 64)
    with pytest.raises(UnsupportedFormatError, match="not supported") as err:
        reader(str(path))
    assert ext in str(err.value)


def test_vendor_oct_needs_the_optional_reader(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "oct_converter", None)  # as if not installed
    path = tmp_path / "scan.oct"
    path.write_bytes(b"\x00" * 64)
    with pytest.raises(UnsupportedFormatError, match="oct-converter"):
        FileIO.read_foct_file(str(path))


# ---------------------------------------------------------------- user loader functions

LOADER_A = """
import numpy as np
from os.path import join            # imported names are not loaders
import helper_mod                    # a sibling module of the loader folder

def load_oct(path):
    return np.zeros((2, 3, 4)) + helper_mod.VALUE

def _private(path):
    return None

def load_seg(path):
    return {"path": path}

LOAD_COUNT = 1
"""


def test_load_functions_of_a_folder_in_definition_order(tmp_path):
    (tmp_path / "a_loader.py").write_text(LOADER_A)
    (tmp_path / "helper_mod.py").write_text("VALUE = 5\n")
    (tmp_path / "broken.py").write_text("def oops(:\n")
    (tmp_path / "notes.txt").write_text("def not_python(): pass\n")
    before = list(sys.path)
    result = FileIO.load_functions(str(tmp_path))
    assert sys.path == before
    assert list(result) == ["a_loader"]  # broken.py skipped, helper_mod has no functions
    assert list(result["a_loader"]) == ["load_oct", "load_seg"]
    assert result["a_loader"]["load_oct"]("x").sum() == 5 * 24
    assert "def load_seg" in __import__("inspect").getsource(result["a_loader"]["load_seg"])


def test_load_functions_of_one_file_and_its_failures(tmp_path):
    good = tmp_path / "mine.py"
    good.write_text("def load_volume_data(p):\n    return p\n")
    assert FileIO.load_functions(str(good))["mine"]["load_volume_data"]("q") == "q"
    good.write_text("def load_data(p):\n    return 2\n")  # a new version is imported afresh
    assert list(FileIO.load_functions(str(good))["mine"]) == ["load_data"]
    bad = tmp_path / "bad.py"
    bad.write_text("raise RuntimeError('loader failed at import')\n")
    with pytest.raises(RuntimeError, match="loader failed"):
        FileIO.load_functions(str(bad))
    empty = tmp_path / "empty.py"
    empty.write_text("X = 1\n")
    assert FileIO.load_functions(str(empty)) == {}
    with pytest.raises(FileNotFoundError):
        FileIO.load_functions(str(tmp_path / "gone.py"))


def test_loader_saved_twice_in_a_second_runs_the_newest_text(tmp_path):
    f = tmp_path / "quick.py"
    f.write_text("def load_oct(p):\n    return 1\n")
    assert FileIO.load_functions(str(f))["quick"]["load_oct"](None) == 1
    f.write_text("def load_oct(p):\n    return 2\n")  # same size, same second
    assert FileIO.load_functions(str(f))["quick"]["load_oct"](None) == 2
    assert not (tmp_path / "__pycache__").exists()


@pytest.mark.parametrize("link", ["external", "soft", "virtual"])
@pytest.mark.parametrize("reader", [FileIO.read_kvx_file, FileIO.read_mat_file], ids=["kvx", "mat73"])
def test_containers_never_follow_links_out_of_the_file(tmp_path, link, reader):
    secret = tmp_path / "secret.h5"
    with h5py.File(secret, "w") as f:
        f["data"] = np.arange(4)
    path = tmp_path / ("trap.kvx" if reader is FileIO.read_kvx_file else "trap.mat")
    with h5py.File(path, "w") as f:
        f["plain"] = np.zeros(2)
        if link == "external":
            f["leak"] = h5py.ExternalLink(str(secret), "/data")
        elif link == "soft":
            f["leak"] = h5py.SoftLink("/plain")
        else:
            layout = h5py.VirtualLayout(shape=(4,), dtype="i8")
            layout[:] = h5py.VirtualSource(str(secret), "data", shape=(4,))
            f.create_virtual_dataset("leak", layout)
    with pytest.raises(FileFormatError, match="leak"):
        reader(str(path))


def test_curve_saved_as_top_level_mat_variables_is_found(tmp_path, per_frame_offset_curve):
    path = str(tmp_path / "vars.mat")
    FileIO.write_mat_file(path, per_frame_offset_curve)  # the record's entries as variables
    found = FileIO.read_curve_mat_file(path)
    assert DataProcessing.validate_curve(found)
    assert found["curves"]["ILM"].shape == per_frame_offset_curve["curves"]["ILM"].shape == (3, 1)


def test_tiff_stack_of_many_pages_is_checked_without_reading_each_page(tmp_path, monkeypatch):
    import tifffile

    path = tmp_path / "stack.tif"
    raw, _ = _tiff_stack_ifds(path, pages=2000)
    made = []
    page_init = tifffile.TiffPage.__init__

    def counted(self, *args, **kwargs):
        made.append(1)
        page_init(self, *args, **kwargs)

    monkeypatch.setattr(tifffile.TiffPage, "__init__", counted)
    image, _, _ = FileIO.read_stack_image_file(str(path))
    assert image.shape == (2000, 8, 8)
    assert len(made) <= 2  # the first page (and the second, to see that the stack is regular)


def test_tiff_stack_whose_directories_run_backwards_reads_in_chain_order(tmp_path):
    path = tmp_path / "backwards.tif"
    _tiff_reversed(path)
    image, _, _ = FileIO.read_stack_image_file(str(path))
    assert image.shape == (40, 8, 8) and list(image[:, 0, 0]) == list(range(39, -1, -1))


def test_palette_tiff_hands_back_its_colour_map(tmp_path):
    index = np.arange(64, dtype=np.uint8).reshape(8, 8)
    cmap = np.stack([np.arange(256) * 257, np.zeros(256), (255 - np.arange(256)) * 257]).astype(np.uint16)
    path = str(tmp_path / "palette.tif")
    FileIO.write_stack_image_file(path, index, colormap=cmap)
    image, colormap, description = FileIO.read_stack_image_file(path)
    assert np.array_equal(image, index) and np.array_equal(colormap, cmap)
    assert description == ""


# ---------------------------------------------------------------- hostile files
# Files made to hang, crash or exhaust a reader. With a read limit of 16 MB every one
# ends in a FileFormatError that says why, and the file is left as it was.

LIMIT_MB = 16


def _tiff_chain_to(path, first_page):
    """A two-page TIFF whose second page directory points back to page `first_page`."""
    import struct

    FileIO.write_stack_image_file(str(path), np.zeros((2, 8, 8), np.uint8))
    raw = bytearray(path.read_bytes())
    offsets, ifd = [], struct.unpack_from("<I", raw, 4)[0]
    while ifd:
        offsets.append(ifd)
        ifd = struct.unpack_from("<I", raw, ifd + 2 + 12 * struct.unpack_from("<H", raw, ifd)[0])[0]
    last = offsets[-1]
    struct.pack_into("<I", raw, last + 2 + 12 * struct.unpack_from("<H", raw, last)[0], offsets[first_page])
    path.write_bytes(bytes(raw))


def _tiff_stack_ifds(path, pages=300):
    """A stack of `pages` 8 x 8 pages as tifffile lays it out (equally spaced page
    directories) and the offsets of its page directories."""
    import struct
    import tifffile

    frames = np.broadcast_to((np.arange(pages) % 251).astype(np.uint8)[:, None, None], (pages, 8, 8))
    tifffile.imwrite(str(path), frames, photometric="minisblack")
    raw = bytearray(path.read_bytes())
    offsets, ifd = [], struct.unpack_from("<I", raw, 4)[0]
    while ifd:
        offsets.append(ifd)
        ifd = struct.unpack_from("<I", raw, ifd + 2 + 12 * struct.unpack_from("<H", raw, ifd)[0])[0]
    return raw, offsets


def _tiff_patched(path, page, tag=None, value=None, link=None):
    """The stack with one page's tag value (an inline LONG or SHORT) or its link to the
    next page directory replaced."""
    import struct

    raw, offsets = _tiff_stack_ifds(path)
    ifd = offsets[page]
    count = struct.unpack_from("<H", raw, ifd)[0]
    if link is not None:
        struct.pack_into("<I", raw, ifd + 2 + 12 * count, link(offsets, len(raw)))
    for j in range(count):
        entry = ifd + 2 + 12 * j
        code, kind = struct.unpack_from("<HH", raw, entry)
        if code == tag:
            struct.pack_into("<I" if kind == 4 else "<H", raw, entry + 8, value)
    path.write_bytes(bytes(raw))


def _tiff_reversed(path, loop=False):
    """The stack with its chain of page directories running backwards (the last page
    first); with `loop`, the last directory in the chain points back to the first."""
    import struct

    raw, offsets = _tiff_stack_ifds(path, pages=40)
    link = [o + 2 + 12 * struct.unpack_from("<H", raw, o)[0] for o in offsets]
    struct.pack_into("<I", raw, 4, offsets[-1])
    for k in range(len(offsets)):
        struct.pack_into("<I", raw, link[k], offsets[k - 1] if k else (offsets[-1] if loop else 0))
    path.write_bytes(bytes(raw))


def _tiff_mixed(path):
    import tifffile

    tifffile.imwrite(str(path), np.zeros((8, 8), np.uint8))
    tifffile.imwrite(str(path), np.zeros((4, 4), np.uint8), append=True)


def _tiff_bomb(path):
    import tifffile

    tifffile.imwrite(str(path), np.zeros((8192, 4096), np.uint8), compression="zlib")


def _json_text(path, text):
    path.write_text(text)


def _encoded(dtype, shape, data):
    return (
        '{"curves": {"ILM": {"__ndarray__": true, "dtype": "%s", "shape": %s, "data": %s}}, '
        '"volume_size": [1, 1, 1]}' % (dtype, shape, data)
    )


def _hdf5_bomb(path, kvx):
    with h5py.File(path, "w") as f:
        d = f.create_dataset("v", shape=(4096, 4096), dtype="f8", compression="gzip")
        if kvx:
            d.attrs["kvx_type"] = "ndarray"


def _kvx_deep(path):
    with h5py.File(path, "w") as f:
        g = f
        for _ in range(1200):
            g = g.create_group("a")
            g.attrs["kvx_type"] = "dict"


def _kvx_bad_index(path):
    with h5py.File(path, "w") as f:
        g = f.create_group("cells")
        g.attrs["kvx_type"] = "ndarray_object"
        g.attrs["kvx_shape"] = np.array([1])
        g["5"] = 1.0


def _mat5_bomb(path):
    import scipy.io

    scipy.io.savemat(str(path), {"oct": np.zeros((2048, 2048))}, do_compression=True)


def _dicom_declared(path):
    FileIO.write_dicom_file(str(path), np.zeros((8, 8), np.uint8))
    import pydicom

    ds = pydicom.dcmread(str(path))
    ds.Rows = ds.Columns = 8192
    ds.save_as(str(path))


def _dicom_deflated(path):
    import pydicom
    from pydicom.uid import DeflatedExplicitVRLittleEndian

    FileIO.write_dicom_file(str(path), np.zeros((4, 2048, 2048), np.uint8))
    ds = pydicom.dcmread(str(path))
    ds.file_meta.TransferSyntaxUID = DeflatedExplicitVRLittleEndian
    ds.save_as(str(path), enforce_file_format=True)


def _npy_declared(path):
    header = {"descr": "<f8", "fortran_order": False, "shape": (100000, 100000)}
    with open(path, "wb") as fh:
        np.lib.format.write_array_header_1_0(fh, header)
        fh.write(b"\0" * 64)


HOSTILE = [
    ("loop.tif", lambda p: _tiff_chain_to(p, 0), FileIO.read_stack_image_file, "points back"),
    ("mixed.tif", _tiff_mixed, FileIO.read_stack_image_file, "different sizes"),
    ("bomb.tif", _tiff_bomb, FileIO.read_stack_image_file, "declares"),
    (
        "loop-late.tif",
        lambda p: _tiff_patched(p, 299, link=lambda offsets, size: offsets[150]),
        FileIO.read_stack_image_file,
        "points back",
    ),
    (
        "self-loop.tif",
        lambda p: _tiff_patched(p, 10, link=lambda offsets, size: offsets[10]),
        FileIO.read_stack_image_file,
        "points back",
    ),
    (
        "link-beyond.tif",
        lambda p: _tiff_patched(p, 100, link=lambda offsets, size: size + 1000),
        FileIO.read_stack_image_file,
        "truncated",
    ),
    ("strip-beyond.tif", lambda p: _tiff_patched(p, 200, 279, 1 << 30), FileIO.read_stack_image_file, "truncated"),
    ("mixed-late.tif", lambda p: _tiff_patched(p, 250, 256, 4), FileIO.read_stack_image_file, "different sizes"),
    ("loop-backwards.tif", lambda p: _tiff_reversed(p, loop=True), FileIO.read_stack_image_file, "points back"),
    (
        "texts.json",
        lambda p: _json_text(p, _encoded("S300000000", [10], '["a", "b"]')),
        FileIO.read_curve_json_file,
        "longer than the whole file",
    ),
    (
        "shape.json",
        lambda p: _json_text(p, _encoded("<f4", [100000000], "[1]")),
        FileIO.read_curve_json_file,
        "declares",
    ),
    ("count.json", lambda p: _json_text(p, _encoded("<f4", [3], "[1]")), FileIO.read_curve_json_file, "holds 1 values"),
    (
        "deep.json",
        lambda p: _json_text(p, "[" * 100000 + "]" * 100000),
        FileIO.read_curve_json_file,
        "nested too deeply",
    ),
    ("bomb.kvx", lambda p: _hdf5_bomb(p, True), FileIO.read_kvx_file, "declares"),
    ("deep.kvx", _kvx_deep, FileIO.read_kvx_file, "nested too deeply"),
    ("index.kvx", _kvx_bad_index, FileIO.read_kvx_file, "out of range"),
    ("bomb73.mat", lambda p: _hdf5_bomb(p, False), FileIO.read_mat_oct_file, "declares"),
    ("bomb5.mat", _mat5_bomb, FileIO.read_mat_oct_file, "declares"),
    ("rows.dcm", _dicom_declared, FileIO.read_dicom_file, "declares"),
    ("deflated.dcm", _dicom_deflated, FileIO.read_dicom_file, "declares"),
    ("shape.npy", _npy_declared, FileIO.read_npy_file, "declares"),
]


@pytest.fixture
def hostile_file(request, tmp_path, monkeypatch):
    name, make, reader, message = request.param
    path = tmp_path / name
    make(path)
    monkeypatch.setenv("KORVEX_READ_LIMIT_MB", str(LIMIT_MB))
    return path, reader, message


@pytest.mark.parametrize("hostile_file", HOSTILE, ids=[h[0] for h in HOSTILE], indirect=True)
def test_hostile_files_end_in_a_clear_error_and_stay_unchanged(hostile_file):
    path, reader, message = hostile_file
    before = path.read_bytes()
    with pytest.raises(FileFormatError, match=message) as err:
        reader(str(path))
    assert str(path) in str(err.value)
    assert path.read_bytes() == before


@pytest.mark.parametrize("rows, readable", [(60000, False), (6000, True)], ids=["larger-than-the-limit", "within"])
def test_json_curves_are_read_within_the_read_limit_as_they_are_parsed(tmp_path, monkeypatch, rows, readable):
    import tracemalloc

    # Dense short numbers: as Python objects they would take many times the bytes of their text.
    path = tmp_path / "big.json"
    with open(path, "w") as fh:
        fh.write('{"volume_size": [1, 1, 100], "curves": {"ILM": [')
        fh.write(",".join(["[" + ",".join(["1.5"] * 100) + "]"] * rows))
        fh.write("]}}")
    monkeypatch.setenv("KORVEX_READ_LIMIT_MB", "16")
    tracemalloc.start()
    try:
        if readable:
            curve = FileIO.read_curve_json_file(str(path))
        else:
            with pytest.raises(FileFormatError, match="more than the 16.0 MB that may be read now") as err:
                FileIO.read_curve_json_file(str(path))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 16 << 20
    if readable:
        assert curve["curves"]["ILM"].shape == (rows, 100) and (curve["curves"]["ILM"] == 1.5).all()
    else:
        assert str(path) in str(err.value)


def test_read_limit_follows_available_memory_unless_set(monkeypatch):
    from korvex.utils import _readlimit, fileIO

    monkeypatch.delenv("KORVEX_READ_LIMIT_MB", raising=False)
    monkeypatch.setattr(_readlimit, "_available_memory", lambda: 1 << 30)
    assert fileIO.read_limit_bytes() == int((1 << 30) * fileIO.READ_MEMORY_FRACTION)
    monkeypatch.setenv("KORVEX_READ_LIMIT_MB", "64")
    assert fileIO.read_limit_bytes() == 64 << 20
    monkeypatch.setenv("KORVEX_READ_LIMIT_MB", "-3")
    assert fileIO.read_limit_bytes() == int((1 << 30) * fileIO.READ_MEMORY_FRACTION)


WRITERS = {
    ".kvx": lambda p, c: FileIO.write_curve_kvx_file(p, c),
    ".mat": lambda p, c: FileIO.write_mat_file(p, {"curve": c}),
    ".json": lambda p, c: FileIO.write_curve_json_file(p, c),
    ".dcm": lambda p, c: FileIO.write_curve_dicom_file(p, c),
    ".tif": lambda p, c: FileIO.write_stack_image_file(p, np.zeros((2, 4, 4), np.uint8)),
}


@pytest.mark.parametrize("ext", sorted(WRITERS))
def test_saving_over_a_private_file_keeps_it_private_and_long_names_work(tmp_path, curve, ext):
    private = tmp_path / ("private" + ext)
    private.write_bytes(b"old")
    private.chmod(0o600)
    WRITERS[ext](str(private), curve)
    assert private.stat().st_mode & 0o777 == 0o600 and private.read_bytes() != b"old"

    long_name = tmp_path / ("n" * (250 - len(ext)) + ext)
    WRITERS[ext](str(long_name), curve)
    assert sorted(os.listdir(tmp_path)) == sorted([private.name, long_name.name])


KVX_ON_A_FULL_DISK = r"""
import resource, signal, sys
import h5py, numpy as np
from korvex.utils.fileIO import FileIO
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))
try:
    FileIO.write_kvx_file(sys.argv[1], {"v": np.random.rand(100, 1000), "w": {"a": 1}})
except OSError as exc:
    print("refused:", exc.errno)
print("open HDF5 files:", h5py.h5f.get_obj_count(h5py.h5f.OBJ_ALL, h5py.h5f.OBJ_FILE))
"""


def test_kvx_save_on_a_full_disk_fails_cleanly_and_keeps_the_old_file(tmp_path):
    import subprocess

    target = tmp_path / "data.kvx"
    target.write_bytes(b"previous content")
    proc = subprocess.run(
        [sys.executable, "-c", KVX_ON_A_FULL_DISK, str(target)],
        capture_output=True,
        text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["refused: 27", "open HDF5 files: 0"]
    assert target.read_bytes() == b"previous content"
    assert os.listdir(tmp_path) == ["data.kvx"]
