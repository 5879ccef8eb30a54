"""The DICOM reader on files made here element by element: compressed pixel data,
files cut at any byte, files larger than the read limit whatever their structure,
and files that the DICOM library reads although they bend the rules (zeros after the
data set, elements out of order or repeated)."""

import tracemalloc
import zlib

import numpy as np
import pytest
from korvex.utils.fileIO import FileFormatError, FileIO

UNDEFINED = 0xFFFFFFFF
LONG_VRS = (b"OB", b"OW", b"SQ", b"UN", b"UT")
EXPLICIT_LE, DEFLATED = "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.1.99"
ITEM_END, SEQUENCE_END = b"\xfe\xff\x0d\xe0" + bytes(4), b"\xfe\xff\xdd\xe0" + bytes(4)


def _text(value: str) -> bytes:
    raw = value.encode("ascii")
    return raw + (b"\0" if len(raw) % 2 else b"")


def _element(tag, vr, value=b"", length=None):
    length = len(value) if length is None else length
    head = (tag >> 16).to_bytes(2, "little") + (tag & 0xFFFF).to_bytes(2, "little") + vr
    if vr in LONG_VRS:
        return head + b"\0\0" + length.to_bytes(4, "little") + value
    return head + length.to_bytes(2, "little") + value


def _us(tag, n):
    return _element(tag, b"US", int(n).to_bytes(2, "little"))


def _item(length=UNDEFINED):
    return b"\xfe\xff\x00\xe0" + length.to_bytes(4, "little")


def _meta(syntax=EXPLICIT_LE):
    body = (
        _element(0x00020001, b"OB", b"\0\1")
        + _element(0x00020002, b"UI", _text("1.2.840.10008.5.1.4.1.1.7"))
        + _element(0x00020003, b"UI", _text("1.2.3.4"))
        + _element(0x00020010, b"UI", _text(syntax))
    )
    return bytes(128) + b"DICM" + _element(0x00020000, b"UL", len(body).to_bytes(4, "little")) + body


def _image_elements(rows=4, columns=4, frames=1, bits=8):
    """The elements that describe a grey image, in ascending order."""
    out = [
        _element(0x00080060, b"CS", _text("OT")),
        _element(0x00100010, b"PN", _text("Anon")),
        _us(0x00280002, 1),
        _element(0x00280004, b"CS", _text("MONOCHROME2")),
    ]
    if frames > 1:
        out.append(_element(0x00280008, b"IS", _text(str(frames))))
    out += [
        _us(0x00280010, rows),
        _us(0x00280011, columns),
        _us(0x00280100, bits),
        _us(0x00280101, bits),
        _us(0x00280102, bits - 1),
        _us(0x00280103, 0),
    ]
    return out


PIXELS = np.arange(16, dtype=np.uint8).reshape(4, 4) * 15


def _pixel_data(pixels=PIXELS):
    return _element(0x7FE00010, b"OB", pixels.tobytes())


def _small_image():
    """A small file and the positions where its top-level elements end."""
    head = _meta()
    elements = _image_elements() + [_pixel_data()]
    ends, at = [], len(head)
    for e in elements:
        at += len(e)
        ends.append(at)
    return head + b"".join(elements), ends


# ---------------------------------------------------------------- compressed pixel data

FRAMES_8 = (np.arange(2 * 16 * 20).reshape(2, 16, 20) * 7 % 256).astype(np.uint8)
FRAMES_12 = (np.arange(2 * 16 * 20).reshape(2, 16, 20) * 13 % 4096).astype(np.uint16)


def _encoders():
    codecs = pytest.importorskip("imagecodecs")
    return {
        # name: (transfer syntax, frames, encoder, largest difference allowed)
        "jpeg-baseline": ("1.2.840.10008.1.2.4.50", FRAMES_8, lambda f: codecs.jpeg8_encode(f, level=100), 8),
        "jpeg-extended-12bit": (
            "1.2.840.10008.1.2.4.51",
            FRAMES_12,
            lambda f: codecs.jpeg8_encode(f, level=100, bitspersample=12),
            64,
        ),
        "jpeg-lossless": (
            "1.2.840.10008.1.2.4.57",
            FRAMES_12,
            lambda f: codecs.jpeg8_encode(f, lossless=True, predictor=5, bitspersample=12),
            0,
        ),
        "jpeg-lossless-sv1": (
            "1.2.840.10008.1.2.4.70",
            FRAMES_8,
            lambda f: codecs.jpeg8_encode(f, lossless=True, predictor=1),
            0,
        ),
        "jpeg-ls": ("1.2.840.10008.1.2.4.80", FRAMES_12, codecs.jpegls_encode, 0),
        "jpeg-ls-near": ("1.2.840.10008.1.2.4.81", FRAMES_8, lambda f: codecs.jpegls_encode(f, level=2), 2),
        "jpeg2000-lossless": (
            "1.2.840.10008.1.2.4.90",
            FRAMES_12,
            lambda f: codecs.jpeg2k_encode(f, level=0, codecformat="j2k", reversible=True),
            0,
        ),
        "jpeg2000": ("1.2.840.10008.1.2.4.91", FRAMES_8, lambda f: codecs.jpeg2k_encode(f, 40, codecformat="j2k"), 16),
    }


@pytest.mark.parametrize(
    "name",
    [
        "jpeg-baseline",
        "jpeg-extended-12bit",
        "jpeg-lossless",
        "jpeg-lossless-sv1",
        "jpeg-ls",
        "jpeg-ls-near",
        "jpeg2000-lossless",
        "jpeg2000",
    ],
)
def test_compressed_pixel_data_of_every_common_transfer_syntax_is_decoded(tmp_path, name):
    from pydicom.encaps import encapsulate

    syntax, frames, encode, tolerance = _encoders()[name]
    bits = 8 if frames.dtype == np.uint8 else 12
    pixel_data = encapsulate([bytes(encode(f)) for f in frames])
    elements = _image_elements(16, 20, frames=len(frames), bits=bits)
    elements[-4] = _us(0x00280100, frames.dtype.itemsize * 8)  # bits allocated
    path = tmp_path / f"{name}.dcm"
    path.write_bytes(
        _meta(syntax) + b"".join(elements) + _element(0x7FE00010, b"OB", pixel_data + SEQUENCE_END, UNDEFINED)
    )
    got = FileIO.read_dicom_file(str(path), as_uint8=False)
    assert got.shape == frames.shape
    assert np.abs(got.astype(np.int32) - frames).max() <= tolerance


# ---------------------------------------------------------------- cut and incomplete files


@pytest.mark.parametrize("reader", [FileIO.read_dicom_file, FileIO.read_curve_dicom_file], ids=lambda r: r.__name__)
def test_a_file_cut_inside_an_element_or_its_meta_information_is_truncated(tmp_path, reader):
    raw, ends = _small_image()
    path = tmp_path / "cut.dcm"
    for size in range(132, len(raw)):
        path.write_bytes(raw[:size])
        if size in ends:
            continue  # a whole element ends here: what is left is a file of its own
        with pytest.raises(FileFormatError, match=f"{path} is truncated") as err:
            reader(str(path))
        assert "at byte" in str(err.value), size


@pytest.mark.parametrize(
    "drop, message",
    [
        ([0x7FE00010], r"describes an image of 4 x 4 pixels, but its Pixel Data \(7FE0,0010\) is missing"),
        ([0x00280010], r"holds Pixel Data, but Rows \(0028,0010\), needed to decode it, is missing"),
        (
            [0x00280011, 0x00280100],
            r"but Columns \(0028,0011\), BitsAllocated \(0028,0100\), needed to decode it, are missing",
        ),
    ],
    ids=["no-pixel-data", "no-rows", "no-columns-and-bits"],
)
def test_a_complete_file_without_what_an_image_needs_says_what_is_missing(tmp_path, drop, message):
    elements = _image_elements() + [_pixel_data()]
    kept = [e for e in elements if int.from_bytes(e[:2], "little") << 16 | int.from_bytes(e[2:4], "little") not in drop]
    path = tmp_path / "incomplete.dcm"
    path.write_bytes(_meta() + b"".join(kept))
    with pytest.raises(FileFormatError, match=message):
        FileIO.read_dicom_file(str(path))


# ---------------------------------------------------------------- the read limit

LIMIT_MB = 100


def _sparse(path, head, size, tail=b""):
    """`head`, zeros up to `size` less the tail, and `tail`, without writing the zeros."""
    with open(path, "wb") as fh:
        fh.write(head)
        fh.truncate(size - len(tail))
        fh.seek(size - len(tail))
        fh.write(tail)


def _private_ob(length):
    creator = _element(0x00090010, b"LO", _text("KORVEX TEST"))
    return creator + _element(0x00091001, b"OB", length=length)


HALF_GB = 512 << 20
BIG = {
    # name: (what comes before the zeros, how many zeros, what ends the file)
    "value-of-undefined-length-without-end": (_private_ob(UNDEFINED), HALF_GB, b""),
    "value-of-undefined-length-ended-late": (_private_ob(UNDEFINED), HALF_GB, SEQUENCE_END),
    "value-of-undefined-length-3gb": (_private_ob(UNDEFINED), 3 << 30, b""),
    "value-of-defined-length": (_private_ob(HALF_GB), HALF_GB, b""),
    "pixel-fragment": (
        _element(0x7FE00010, b"OB", length=UNDEFINED) + _item(0) + _item(HALF_GB),
        HALF_GB,
        SEQUENCE_END,
    ),
    "value-in-a-sequence-item": (
        _element(0x00081140, b"SQ", length=UNDEFINED) + _item() + _private_ob(UNDEFINED),
        HALF_GB,
        SEQUENCE_END + ITEM_END + SEQUENCE_END,
    ),
}


@pytest.mark.parametrize("name", list(BIG))
def test_the_read_limit_holds_whatever_the_structure_of_a_large_file(tmp_path, monkeypatch, name):
    before, zeros, after = BIG[name]
    head = _meta() + _image_elements()[0] + before
    path = tmp_path / "large.dcm"
    _sparse(path, head, len(head) + zeros + len(after), after)
    monkeypatch.setenv("KORVEX_READ_LIMIT_MB", str(LIMIT_MB))
    tracemalloc.start()
    try:
        with pytest.raises(FileFormatError, match=f"more than the {LIMIT_MB}.0 MB that may be read now") as err:
            FileIO.read_dicom_file(str(path))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert str(path) in str(err.value) and "declares the element" in str(err.value)
    assert peak < 32 << 20


# ---------------------------------------------------------------- what the DICOM library reads


def _with_tail(zeros):
    return lambda: _meta() + b"".join(_image_elements()) + _pixel_data() + bytes(zeros)


def _descending():
    elements = _image_elements() + [_pixel_data()]
    return _meta() + b"".join(elements[::-1])


def _repeated():
    elements = _image_elements()
    return _meta() + b"".join(elements[:3] + [_us(0x00280010, 9)] + elements[3:]) + _pixel_data()


def _deflated_with_tail():
    packer = zlib.compressobj(wbits=-zlib.MAX_WBITS)
    data = b"".join(_image_elements()) + _pixel_data() + bytes(64)
    return _meta(DEFLATED) + packer.compress(data) + packer.flush()


READABLE = {
    "zero-tail-8": _with_tail(8),
    "zero-tail-64": _with_tail(64),
    "zero-tail-1024": _with_tail(1024),
    "descending": _descending,
    "repeated": _repeated,
    "deflated-zero-tail": _deflated_with_tail,
}


@pytest.mark.parametrize("name", list(READABLE))
def test_files_the_dicom_library_reads_are_read(tmp_path, name):
    path = tmp_path / f"{name}.dcm"
    path.write_bytes(READABLE[name]())
    assert np.array_equal(FileIO.read_dicom_file(str(path), as_uint8=False), PIXELS)


def test_zeros_after_the_data_set_are_not_given_to_the_dicom_library(tmp_path, monkeypatch):
    import pydicom

    path = tmp_path / "padded.dcm"
    _sparse(path, _with_tail(0)(), 2 << 30)
    real, seen = pydicom.dcmread, []

    def dcmread(fp, *args, **kwargs):
        ds = real(fp, *args, **kwargs)
        seen.append(fp.tell())
        return ds

    monkeypatch.setattr(pydicom, "dcmread", dcmread)
    assert np.array_equal(FileIO.read_dicom_file(str(path), as_uint8=False), PIXELS)
    assert seen == [len(_with_tail(0)())]


# ---------------------------------------------------------------- hostile files

HOSTILE = {
    "huge-length": (_element(0x7FE00010, b"OB", length=0xFFFFFFF0), r"truncated at byte \d+: .* declares 4294967280"),
    "sequence-without-end": (
        _element(0x00081140, b"SQ", length=UNDEFINED) + _item() + ITEM_END,
        r"truncated .* the file ends inside the sequence \(0008,1140\)",
    ),
    "item-without-end": (
        _element(0x00081140, b"SQ", length=UNDEFINED) + _item() + _element(0x00081150, b"UI", _text("1.2")),
        "truncated .* the file ends inside the header of a sequence item",
    ),
    "nested-value-without-end": (
        _element(0x00081140, b"SQ", length=UNDEFINED) + _item() + _private_ob(UNDEFINED) + b"\1" * 64,
        r"truncated .* ends inside the element \(0009,1001\) of undefined length",
    ),
    "item-longer-than-file": (
        _element(0x00081140, b"SQ", length=UNDEFINED) + _item(1 << 30),
        r"truncated .* an item of \(0008,1140\) declares more bytes than the file holds",
    ),
    "half-a-header": (b"\x08\x00\x60", r"truncated at byte \d+: the file ends inside the header of an element"),
    "zeros-read-as-too-many-elements": (
        bytes(5 << 20) + _us(0x00280010, 4),
        "damaged at byte \\d+, from where on it holds only zeros: 5242880 zero bytes follow, "
        "which the DICOM library would read as 655360 empty elements",
    ),
    "zeros-shorter-than-a-header": (bytes(5), r"truncated at byte \d+: the file ends inside the header of an element"),
}


@pytest.mark.parametrize("name", list(HOSTILE))
def test_hostile_dicom_files_are_refused_with_the_reason(tmp_path, name):
    tail, message = HOSTILE[name]
    path = tmp_path / f"{name}.dcm"
    path.write_bytes(_meta() + _image_elements()[0] + tail)
    with pytest.raises(FileFormatError, match=message):
        FileIO.read_dicom_file(str(path))
