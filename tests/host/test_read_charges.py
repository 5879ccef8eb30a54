"""What the readers charge to the read limit against what a read really holds at its
peak (measured with tracemalloc): a file loads under a limit a little above its peak
and is refused, before the memory is taken, under one below it. Also the 8-bit image
of values whose span no floating-point number holds."""

import tracemalloc

import numpy as np
import pytest
from korvex.utils.fileIO import FileFormatError, FileIO
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import DeflatedExplicitVRLittleEndian, ExplicitVRLittleEndian, RLELossless, generate_uid

MiB = 1 << 20
# What a read holds besides its charges: the library's element objects and caches.
SLACK = MiB // 2


def _traced(read):
    """(result or the error raised, peak bytes traced while `read` ran)."""
    tracemalloc.start()
    try:
        try:
            result = read()
        except FileFormatError as exc:
            result = exc
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return result, peak


def _under_limit(monkeypatch, nbytes, read):
    monkeypatch.setenv("KORVEX_READ_LIMIT_MB", repr(nbytes / MiB))
    return _traced(read)


def _dataset(frames, rows, columns, *, samples=1, bits=8, syntax=ExplicitVRLittleEndian, photometric=None):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = syntax
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    ds.Rows, ds.Columns, ds.SamplesPerPixel, ds.BitsAllocated = rows, columns, samples, bits
    ds.PhotometricInterpretation = photometric or ("RGB" if samples == 3 else "MONOCHROME2")
    if samples == 3:
        ds.PlanarConfiguration = 0
    if frames > 1:
        ds.NumberOfFrames = frames
    return ds


def _integer_dicom(path, frames, rows, columns, *, samples=1, bits=8, slope=None, **kw):
    ds = _dataset(frames, rows, columns, samples=samples, bits=bits, **kw)
    ds.BitsStored, ds.HighBit, ds.PixelRepresentation = bits, bits - 1, 0
    shape = (frames, rows, columns) + ((samples,) if samples > 1 else ())
    values = (np.arange(np.prod(shape)).reshape(shape) * 2654435761 % 251).astype(f"u{bits // 8}")
    ds.PixelData = values.tobytes()
    if slope is not None:
        ds.RescaleSlope, ds.RescaleIntercept = slope, -7
    if ds.file_meta.TransferSyntaxUID == RLELossless:
        ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
        ds.compress(RLELossless)
    ds.save_as(path, enforce_file_format=True)


def _float_dicom(path, frames, rows, columns, values=None, bits=32):
    ds = _dataset(frames, rows, columns, bits=bits)
    dtype = np.float32 if bits == 32 else np.float64
    if values is None:
        values = np.linspace(-3, 9, frames * rows * columns)
    data = np.asarray(values, dtype).tobytes()
    setattr(ds, "FloatPixelData" if bits == 32 else "DoubleFloatPixelData", data)
    ds.save_as(path, enforce_file_format=True)


DICOMS = {
    # name: (writer, as_uint8); about 3 MiB of pixels each
    "native-8-bit": (lambda p: _integer_dicom(p, 12, 256, 1024), True),
    "native-8-bit-one-frame": (lambda p: _integer_dicom(p, 1, 2048, 1536), True),
    "native-8-bit-values": (lambda p: _integer_dicom(p, 12, 256, 1024), False),
    "rgb": (lambda p: _integer_dicom(p, 4, 256, 1024, samples=3), True),
    "ybr": (lambda p: _integer_dicom(p, 2, 256, 1024, samples=3, photometric="YBR_FULL"), True),
    "16-bit": (lambda p: _integer_dicom(p, 6, 256, 1024, bits=16), True),
    "16-bit-rescaled-values": (lambda p: _integer_dicom(p, 6, 256, 1024, bits=16, slope=2), False),
    "deflated-8-bit": (lambda p: _integer_dicom(p, 12, 256, 1024, syntax=DeflatedExplicitVRLittleEndian), True),
    "deflated-16-bit": (
        lambda p: _integer_dicom(p, 6, 256, 1024, bits=16, syntax=DeflatedExplicitVRLittleEndian),
        True,
    ),
    "rle-16-bit": (lambda p: _integer_dicom(p, 6, 256, 1024, bits=16, syntax=RLELossless), True),
    "float": (lambda p: _float_dicom(p, 3, 256, 1024), True),
}


@pytest.fixture(scope="module")
def warm_dicom_library(tmp_path_factory):
    """Reads one file first, so that the library's imports and caches are not counted."""
    path = tmp_path_factory.mktemp("warm") / "warm.dcm"
    _integer_dicom(path, 2, 16, 16, bits=16, slope=2)
    FileIO.read_dicom_file(str(path))
    FileIO.read_dicom_file(str(path), as_uint8=False)


@pytest.mark.parametrize("name", list(DICOMS))
def test_a_dicom_file_loads_under_a_limit_just_above_its_real_peak_and_no_lower(
    tmp_path, monkeypatch, warm_dicom_library, name
):
    write, as_uint8 = DICOMS[name]
    path = str(tmp_path / f"{name}.dcm")
    write(path)
    monkeypatch.setenv("KORVEX_READ_LIMIT_MB", "100000")
    image, peak = _traced(lambda: FileIO.read_dicom_file(path, as_uint8=as_uint8))
    assert isinstance(image, np.ndarray), image
    # Charged no more than a little above what the read holds at its peak ...
    got, _ = _under_limit(monkeypatch, peak * 1.15 + SLACK, lambda: FileIO.read_dicom_file(path, as_uint8=as_uint8))
    assert isinstance(got, np.ndarray), got
    assert np.array_equal(got, image)
    # ... and no less: under a lower limit it is refused before the memory is taken.
    low = peak * 0.85 - SLACK
    err, refused_peak = _under_limit(monkeypatch, low, lambda: FileIO.read_dicom_file(path, as_uint8=as_uint8))
    assert isinstance(err, FileFormatError) and "may be read now" in str(err)
    assert refused_peak < low


@pytest.mark.parametrize("bits", [8, 16])
def test_dicom_files_this_program_writes_load_under_three_times_their_size(tmp_path, monkeypatch, bits):
    path = str(tmp_path / "written.dcm")
    volume = (np.arange(8 * 300 * 500).reshape(8, 300, 500) % 251).astype(f"u{bits // 8}")
    FileIO.write_dicom_file(path, volume)
    size = (tmp_path / "written.dcm").stat().st_size
    for as_uint8 in (True, False):
        got, peak = _under_limit(monkeypatch, 3 * size, lambda: FileIO.read_dicom_file(path, as_uint8=as_uint8))
        assert isinstance(got, np.ndarray), got
        assert peak < 3 * size
    assert np.array_equal(got, volume)


# ---------------------------------------------------------------- values beyond a float's span

HUGE = 1.7e308


def _rescaled_dicom(path, values, dtype, slope):
    values = np.asarray(values, dtype)
    ds = _dataset(1, 1, values.size, bits=8 * values.itemsize)
    ds.BitsStored, ds.HighBit = 8 * values.itemsize, 8 * values.itemsize - 1
    ds.PixelRepresentation = int(values.dtype.kind == "i")
    ds.RescaleSlope, ds.RescaleIntercept = slope, 0
    ds.PixelData = values.tobytes()
    ds.save_as(path, enforce_file_format=True)


SPANS = {
    # name: (writer, the 8-bit image, or None when the span is refused)
    "double-float-both-signs": (lambda p: _float_dicom(p, 1, 1, 4, [-HUGE, 0, 1, HUGE], 64), None),
    "double-float-with-gaps": (lambda p: _float_dicom(p, 1, 1, 4, [-HUGE, np.nan, np.inf, HUGE], 64), None),
    "16-bit-slope": (lambda p: _rescaled_dicom(p, [-1, 0, 1], np.int16, "1e308"), None),
    "8-bit-slope": (lambda p: _rescaled_dicom(p, [-128, 0, 127], np.int8, "1e306"), None),
    "32-bit-slope": (lambda p: _rescaled_dicom(p, [-1, 0, 1], np.int32, "1e308"), None),
    "double-float-one-sign": (lambda p: _float_dicom(p, 1, 1, 3, [0, HUGE / 4, HUGE], 64), [0, 64, 255]),
    "double-float-narrowest": (lambda p: _float_dicom(p, 1, 1, 3, [0, 5e-324, 1.5e-323], 64), [0, 85, 255]),
}


@pytest.mark.parametrize("name", list(SPANS))
def test_values_whose_span_no_float_holds_are_refused_not_shown_black(tmp_path, name):
    write, expected = SPANS[name]
    path = str(tmp_path / f"{name}.dcm")
    write(path)
    if expected is None:
        with pytest.raises(FileFormatError, match="span from .* more than a floating-point number holds") as err:
            FileIO.read_dicom_file(path)
        assert path in str(err.value)
    else:
        assert FileIO.read_dicom_file(path).ravel().tolist() == expected


# ---------------------------------------------------------------- JSON curves


def _curve_dict(frames, columns, names):
    rng = np.random.default_rng(7)
    curves = {}
    for n, name in enumerate(names):
        rows = (40 + 9 * n + rng.random((frames, columns)) * 3).astype(np.float32)
        rows[rng.random((frames, columns)) < 0.05] = np.nan  # gaps
        curves[name] = rows
    return {"curves": curves, "volume_size": np.array([frames, 496, columns]), "axis": "0,1,2", "note": "é"}


def _same_curves(got, curve):
    assert sorted(got["curves"]) == sorted(curve["curves"])
    for name, rows in curve["curves"].items():
        assert got["curves"][name].dtype == rows.dtype
        assert np.array_equal(got["curves"][name], rows, equal_nan=True)
    assert np.array_equal(got["volume_size"], curve["volume_size"])
    assert got["axis"] == curve["axis"] and got["note"] == curve["note"]


@pytest.mark.parametrize(
    "write, read",
    [
        (FileIO.write_curve_json_file, FileIO.read_curve_json_file),
        (FileIO.write_curve_dicom_file, FileIO.read_curve_dicom_file),
    ],
    ids=["json", "dicom"],
)
@pytest.mark.parametrize("frames, columns, count", [(40, 256, 14), (3, 2000, 2), (1, 1, 1)])
def test_curve_files_this_program_writes_load_under_three_times_their_size(
    tmp_path, monkeypatch, warm_dicom_library, write, read, frames, columns, count
):
    curve = _curve_dict(frames, columns, [f"layer{n}" for n in range(count)])
    path = tmp_path / "curves.file"
    write(str(path), curve)
    size = max(path.stat().st_size, MiB)  # a small file's read holds the library's objects besides
    got, peak = _under_limit(monkeypatch, 3 * size, lambda: read(str(path)))
    assert isinstance(got, dict), got
    _same_curves(got, curve)
    assert peak < 3 * size


def _dense(path, body, extra=""):
    with open(path, "w") as fh:
        fh.write('{"volume_size": [1, 1, 100], %s"curves": {"ILM": ' % extra)
        fh.write(body)
        fh.write("}}")


DENSE = {
    # name: (the text of one curve, other entries); hostile texts whose few bytes a number
    # make many bytes of memory
    "short-whole-numbers": ("[" + ",".join(["1"] * 300_000) + "]", ""),
    "rows-of-short-numbers": ("[" + ",".join(["[" + ",".join(["1.5"] * 100) + "]"] * 2000) + "]", ""),
    "rows-with-gaps": ("[" + ",".join(["[" + ",".join(["null", "2"] * 50) + "]"] * 2000) + "]", ""),
    "short-rows": ("[" + ",".join(["[" + ",".join(["3", "300"] * 4) + "]"] * 8000) + "]", ""),
    "encoded-array": (
        '{"__ndarray__": true, "dtype": "<f4", "shape": [300000], "data": [%s]}' % ",".join(["7"] * 300_000),
        "",
    ),
    "numbers-among-texts": ("[[1, 2]]", '"notes": ["a", %s], ' % ",".join(["2.5"] * 200_000)),
}


@pytest.mark.parametrize("name", list(DENSE))
def test_dense_json_loads_under_a_limit_just_above_its_real_peak_and_no_lower(tmp_path, monkeypatch, name):
    path = str(tmp_path / f"{name}.json")
    _dense(path, *DENSE[name])
    monkeypatch.setenv("KORVEX_READ_LIMIT_MB", "100000")
    curve, peak = _traced(lambda: FileIO.read_curve_json_file(path))
    assert isinstance(curve, dict), curve
    got, _ = _under_limit(monkeypatch, peak * 1.15 + SLACK, lambda: FileIO.read_curve_json_file(path))
    assert isinstance(got, dict), got
    assert np.array_equal(got["curves"]["ILM"], curve["curves"]["ILM"], equal_nan=True)
    assert got.get("notes") == curve.get("notes")
    low = peak * 0.85 - SLACK
    err, refused_peak = _under_limit(monkeypatch, low, lambda: FileIO.read_curve_json_file(path))
    assert isinstance(err, FileFormatError) and "may be read now" in str(err)
    assert refused_peak < low
