"""The DICOM reader on files made here element by element: compressed pixel data,
frames that do not fit their image, files cut at any byte, files larger than the read
limit whatever their structure, pixel conversions within the read limit, and files
that the DICOM library reads although they bend the rules (zeros after the data set,
elements out of order or repeated)."""

import contextlib
import os
import re
import struct
import subprocess
import sys
import tracemalloc
import zlib

import numpy as np
import pytest
from korvex.utils.fileIO import FileFormatError, FileIO

UNDEFINED = 0xFFFFFFFF
LONG_VRS = (b"OB", b"OD", b"OF", b"OW", b"SQ", b"UN", b"UT")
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


# ---------------------------------------------------------------- frames that do not fit their image

JPEG_LS, JPEG_BASELINE, JPEG2000_LOSSLESS, RLE = (
    "1.2.840.10008.1.2.4.80",
    "1.2.840.10008.1.2.4.50",
    "1.2.840.10008.1.2.4.90",
    "1.2.840.10008.1.2.5",
)
GREY_64 = (np.add.outer(np.arange(64), np.arange(64)) * 2 % 256).astype(np.uint8)


def _resized(stream: bytes, rows: int, columns: int) -> bytes:
    """`stream` with the image size in its header replaced: JPEG and JPEG-LS (frame
    header) or a JPEG 2000 codestream (SIZ)."""
    out = bytearray(stream)
    if out[:4] == b"\xff\x4f\xff\x51":
        struct.pack_into(">II", out, 8, columns, rows)
        return bytes(out)
    for marker in (b"\xff\xc0", b"\xff\xc3", b"\xff\xf7"):
        at = out.find(marker)
        if at > 0:
            struct.pack_into(">HH", out, at + 5, rows, columns)
            return bytes(out)
    raise AssertionError("no frame header")


def _packbits(values: bytes) -> bytes:
    """`values` as PackBits copy runs."""
    return b"".join(bytes([len(values[i : i + 128]) - 1]) + values[i : i + 128] for i in range(0, len(values), 128))


def _rle_coded(coded, offsets=None) -> bytes:
    """An RLE frame of the coded segments `coded` at `offsets` (one after another from
    byte 64 when None), zeros between them."""
    if offsets is None:
        offsets = [64 + sum(len(c) for c in coded[:k]) for k in range(len(coded))]
    frame = bytearray(struct.pack("<16I", len(coded), *offsets, *[0] * (15 - len(coded))))
    for at, c in zip(offsets, coded):
        frame += bytes(max(0, at - len(frame))) + c
    return bytes(frame)


def _rle_frame(*segments: bytes) -> bytes:
    """An RLE frame of literal runs, one segment per argument."""
    return _rle_coded([_packbits(s) for s in segments])


def _encapsulated(frames, table=None) -> bytes:
    """Pixel Data items: an offset table holding `table` (empty when None), then one
    fragment per frame, then the sequence end."""
    table_bytes = struct.pack(f"<{len(table)}I", *table) if table else b""
    fragments = b"".join(_item(len(f) + len(f) % 2) + f + b"\0" * (len(f) % 2) for f in frames)
    return _item(len(table_bytes)) + table_bytes + fragments + SEQUENCE_END


def _compressed_file(path, syntax, frames, rows=64, columns=64, declared_frames=None, table=None):
    elements = _image_elements(rows, columns, frames=declared_frames or len(frames))
    pixel_data = _element(0x7FE00010, b"OB", _encapsulated(frames, table), UNDEFINED)
    path.write_bytes(_meta(syntax) + b"".join(elements) + pixel_data)


def _frame_faults():
    codecs = pytest.importorskip("imagecodecs")
    jls = bytes(codecs.jpegls_encode(GREY_64))
    small_jls = bytes(codecs.jpegls_encode(GREY_64[:32, :32]))
    j2k = bytes(codecs.jpeg2k_encode(GREY_64, level=0, codecformat="j2k", reversible=True))
    return {
        # name: (transfer syntax, frames, other settings, message)
        "jpeg-ls-smaller": (
            JPEG_LS,
            [small_jls],
            {},
            "frame 1 of its Pixel Data is a JPEG-LS image of 32 x 32 pixels, but the file declares 64 x 64",
        ),
        "jpeg-ls-of-60000": (JPEG_LS, [_resized(jls, 60000, 60000)], {}, "JPEG-LS image of 60000 x 60000 pixels"),
        "second-frame-smaller": (JPEG_LS, [jls, small_jls], {}, "frame 2 of its Pixel Data is a JPEG-LS image of 32"),
        "jpeg-of-16000": (
            JPEG_BASELINE,
            [_resized(bytes(codecs.jpeg8_encode(GREY_64)), 16000, 16000)],
            {},
            "is a JPEG image of 16000 x 16000 pixels, but the file declares 64 x 64",
        ),
        "jpeg2000-of-16000": (JPEG2000_LOSSLESS, [_resized(j2k, 16000, 16000)], {}, "JPEG 2000 image of 16000 x 16000"),
        "jp2-smaller": (
            JPEG2000_LOSSLESS,
            [bytes(codecs.jpeg2k_encode(GREY_64[:32], level=0, codecformat="jp2", reversible=True))],
            {},
            "JPEG 2000 image of 32 x 64 pixels",
        ),
        "colour-frame": (
            JPEG_BASELINE,
            [bytes(codecs.jpeg8_encode(np.dstack([GREY_64] * 3)))],
            {},
            "is a JPEG image of 3 samples per pixel, but the file declares 1",
        ),
        "16-bit-frame": (
            JPEG_LS,
            [bytes(codecs.jpegls_encode(GREY_64.astype(np.uint16) * 200))],
            {},
            "is a JPEG-LS image of 16-bit samples, more than the 8 bits the file allocates",
        ),
        "rle-segments": (
            RLE,
            [_rle_frame(GREY_64.tobytes(), GREY_64.tobytes())],
            {},
            "is an RLE frame of 2 segments, but 1 sample of 8 bits need 1",
        ),
        "rle-segment-inside-the-header": (
            RLE,
            [_rle_coded([_packbits(GREY_64.tobytes())], [32])],
            {},
            "has an RLE header whose first segment starts at byte 32, inside the 64-byte header",
        ),
        "rle-segment-past-the-frame": (
            RLE,
            [_rle_coded([_packbits(GREY_64.tobytes())], [70000])[:5000]],
            {},
            "is cut short: its RLE header places segment 1 at byte 70000, but the frame ends at byte 5000",
        ),
        "offset-table-past-the-data": (
            JPEG_LS,
            [jls, jls],
            {"table": [0, 1 << 20]},
            "the Basic Offset Table of its Pixel Data places frame 2 at byte 1048576, past the end of its",
        ),
        "fewer-frames-than-declared": (
            JPEG_LS,
            [jls, jls],
            {"declared_frames": 3},
            r"holds 2 frames, but NumberOfFrames \(0028,0008\) declares 3",
        ),
    }


FRAME_FAULTS = [
    "jpeg-ls-smaller",
    "jpeg-ls-of-60000",
    "second-frame-smaller",
    "jpeg-of-16000",
    "jpeg2000-of-16000",
    "jp2-smaller",
    "colour-frame",
    "16-bit-frame",
    "rle-segments",
    "rle-segment-inside-the-header",
    "rle-segment-past-the-frame",
    "offset-table-past-the-data",
    "fewer-frames-than-declared",
]


def _segment(marker: int, body: bytes) -> bytes:
    return bytes([0xFF, marker]) + (len(body) + 2).to_bytes(2, "big") + body


SOS = _segment(0xDA, b"\x01\x01\x00\x00\x3f\x00")
SIZ = b"\xff\x4f\xff\x51" + struct.pack(">HHIIIIIIIIH", 41, 0, 100, 50, 10, 5, 100, 50, 0, 0, 1) + b"\x8b\x01\x01"


def _box(kind: bytes, body: bytes) -> bytes:
    return (len(body) + 8).to_bytes(4, "big") + kind + body


CODESTREAMS = {
    # name: (stream, (rows, columns, samples, bits) or None)
    "jpeg": (
        b"\xff\xd8"
        + _segment(0xE0, b"JFIF\0" + bytes(9))
        + _segment(0xC0, b"\x08\x00\x10\x00\x14\x01\x01\x11\x00")
        + SOS,
        (16, 20, 1, 8),
    ),
    "jpeg-ls-beyond-65535": (
        b"\xff\xd8"
        + _segment(0xF7, b"\x0c\x00\x00\x00\x00\x03" + bytes(9))
        + _segment(0xF8, b"\x04\x03" + (70000).to_bytes(3, "big") + (80000).to_bytes(3, "big"))
        + SOS,
        (70000, 80000, 3, 12),
    ),
    "j2k": (SIZ, (45, 90, 1, 12)),
    "jp2": (
        _box(b"jP  ", b"\r\n\x87\n")
        + _box(b"ftyp", b"jp2 " + bytes(8))
        + _box(b"jp2h", bytes(30))
        + _box(b"jp2c", SIZ),
        (45, 90, 1, 12),
    ),
    "scan-before-frame-header": (b"\xff\xd8" + SOS, None),
    "cut-frame-header": (b"\xff\xd8\xff\xc0\x00\x0b\x08\x00", None),
    "not-a-codestream": (b"\x89PNG\r\n\x1a\n" + bytes(32), None),
}


@pytest.mark.parametrize("name", list(CODESTREAMS))
def test_the_size_a_codestream_declares_is_read_from_its_header(name):
    from korvex.utils._codestreams import codestream_size

    stream, size = CODESTREAMS[name]
    assert codestream_size(stream) == size
    assert codestream_size(memoryview(stream)) == size


# Reads a sound file first (the decoders are loaded then), then the file to test;
# prints what the reader said and how much the peak memory grew with it.
CHILD_READ = """
import resource, sys
from korvex.utils.fileIO import FileIO
FileIO.read_dicom_file(sys.argv[2])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    FileIO.read_dicom_file(sys.argv[1])
    print("read")
except Exception as exc:
    print(type(exc).__name__, exc)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) << 10)
"""


def _sound_frame(syntax):
    codecs = pytest.importorskip("imagecodecs")
    if syntax == RLE:
        return _rle_frame(GREY_64.tobytes())
    if syntax == JPEG_LS:
        return bytes(codecs.jpegls_encode(GREY_64))
    if syntax == JPEG_BASELINE:
        return bytes(codecs.jpeg8_encode(GREY_64))
    return bytes(codecs.jpeg2k_encode(GREY_64, level=0, codecformat="j2k", reversible=True))


@pytest.mark.parametrize("name", FRAME_FAULTS)
def test_frames_that_do_not_fit_their_image_are_refused_before_a_decoder_sees_them(tmp_path, name):
    # In a process of its own: some decoders end the process on such frames.
    syntax, frames, settings, message = _frame_faults()[name]
    path = tmp_path / f"{name}.dcm"
    _compressed_file(path, syntax, frames, **settings)
    sound = tmp_path / "sound.dcm"
    _compressed_file(sound, syntax, [_sound_frame(syntax)])
    done = subprocess.run(
        [sys.executable, "-c", CHILD_READ, str(path), str(sound)],
        capture_output=True,
        text=True,
        timeout=120,
        env=os.environ,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    told, grown = done.stdout.strip().rsplit("\n", 1)
    assert told.startswith(f"FileFormatError The DICOM file {path} is damaged"), told
    assert re.search(message, told), told
    assert int(grown) < 32 << 20


@pytest.mark.parametrize("others_read", [True, False], ids=["others-read-it", "others-fail"])
def test_frames_go_only_to_decoders_that_report_damage_when_one_is_installed(tmp_path, monkeypatch, others_read):
    from pydicom.pixels import get_decoder

    codecs = pytest.importorskip("imagecodecs")
    plugins = get_decoder(JPEG_LS)._available
    if "gdcm" not in plugins or len(plugins) < 2:
        pytest.skip("needs python-gdcm and another JPEG-LS decoder")
    used = []

    def spy(name, decode):
        def run(src, runner):
            used.append(name)
            if name != "gdcm" and not others_read:
                raise ValueError("cannot read this frame")
            return decode(src, runner)

        return run

    for name, decode in list(plugins.items()):
        monkeypatch.setitem(plugins, name, spy(name, decode))
    path = tmp_path / "jpeg-ls.dcm"
    _compressed_file(path, JPEG_LS, [bytes(codecs.jpegls_encode(GREY_64))])
    if others_read:
        assert np.array_equal(FileIO.read_dicom_file(str(path), as_uint8=False), GREY_64)
    else:
        with pytest.raises(
            FileFormatError, match=f"Could not decode the pixel data of {path}: .*cannot read this frame"
        ):
            FileIO.read_dicom_file(str(path))
    assert used and "gdcm" not in used


def _spy_on_decoders(monkeypatch, syntax):
    """The names of the decoders of `syntax` that are given frames, in turn."""
    from pydicom.pixels import get_decoder

    plugins, used = get_decoder(syntax)._available, []

    def spy(name, decode):
        def run(src, runner):
            used.append(name)
            return decode(src, runner)

        return run

    for name, decode in list(plugins.items()):
        monkeypatch.setitem(plugins, name, spy(name, decode))
    return used


def _needs_charls():
    from pydicom.pixels import get_decoder

    if "pyjpegls" not in get_decoder(JPEG_LS).available_plugins:
        pytest.skip("needs pyjpegls (CharLS)")


def test_jpeg_ls_frames_are_decoded_by_charls_when_it_is_installed(tmp_path, monkeypatch):
    codecs = pytest.importorskip("imagecodecs")
    _needs_charls()
    used = _spy_on_decoders(monkeypatch, JPEG_LS)
    path = tmp_path / "jpeg-ls.dcm"
    _compressed_file(path, JPEG_LS, [bytes(codecs.jpegls_encode(f)) for f in (GREY_64, GREY_64[::-1])])
    got = FileIO.read_dicom_file(str(path), as_uint8=False)
    assert np.array_equal(got, np.stack([GREY_64, GREY_64[::-1]]))
    assert used == ["pyjpegls", "pyjpegls"]


JPEG_LS_DAMAGED = [
    "cut-after-the-scan-header",
    "cut-in-the-samples",
    "cut-before-the-end-mark",
    "cut-samples-then-end-mark",
    "garbled-samples",
    "zeros-for-samples",
]


def _jpeg_ls_damaged():
    codecs = pytest.importorskip("imagecodecs")
    stream = bytes(codecs.jpegls_encode(GREY_64))
    scan = stream.index(b"\xff\xda") + 10  # the first byte of the coded samples
    garbled = bytearray(stream)
    garbled[scan + 20 : scan + 60] = bytes(range(7, 247, 6))
    return {
        # name: (frame, whether its stream ends with its end mark)
        "cut-after-the-scan-header": (stream[: scan + 2], False),
        "cut-in-the-samples": (stream[: scan + 12], False),
        "cut-before-the-end-mark": (stream[:-2], False),
        "cut-samples-then-end-mark": (stream[: scan + 12] + b"\xff\xd9", True),
        "garbled-samples": (bytes(garbled), True),
        "zeros-for-samples": (stream[:scan] + bytes(len(stream) - scan - 2) + b"\xff\xd9", True),
    }


@pytest.mark.parametrize("name", JPEG_LS_DAMAGED)
def test_damaged_jpeg_ls_frames_are_reported_and_those_cut_short_not_given_to_charls(tmp_path, monkeypatch, name):
    _needs_charls()
    frame, ended = _jpeg_ls_damaged()[name]
    path = tmp_path / f"{name}.dcm"
    _compressed_file(path, JPEG_LS, [frame])
    # In a process of its own first: a decoder that ends the process on damage must not see it.
    done = subprocess.run(
        [sys.executable, "-c", CHILD_READ, str(path), str(_jpeg_ls_sound_file(tmp_path))],
        capture_output=True,
        text=True,
        timeout=120,
        env=os.environ,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    told = done.stdout.strip().rsplit("\n", 1)[0]
    assert told == "read" or told.startswith(f"FileFormatError Could not decode the pixel data of {path}"), told
    # A stream without its end mark keeps CharLS busy for seconds: it goes to the other decoders.
    used = _spy_on_decoders(monkeypatch, JPEG_LS)
    try:
        FileIO.read_dicom_file(str(path))
    except FileFormatError:
        pass
    assert ("pyjpegls" in used) == ended


def _jpeg_ls_sound_file(tmp_path):
    codecs = pytest.importorskip("imagecodecs")
    path = tmp_path / "sound.dcm"
    _compressed_file(path, JPEG_LS, [bytes(codecs.jpegls_encode(GREY_64))])
    return path


NARROW = (np.arange(2 * 16 * 20).reshape(2, 16, 20) * 7 % 256).astype(np.uint8)
NARROW_JPEG = {
    # name: (transfer syntax, frames, bits stored)
    "lossless-sv1": ("1.2.840.10008.1.2.4.70", [NARROW[0], NARROW[1]], 16),
    "lossless-8-bits-stored": ("1.2.840.10008.1.2.4.57", [NARROW[0], NARROW[1]], 8),
    "lossless-one-frame-of-12-bits": ("1.2.840.10008.1.2.4.57", [NARROW[0], FRAMES_12[1]], 12),
}


@pytest.mark.parametrize("name", list(NARROW_JPEG))
def test_jpeg_frames_of_8_bit_samples_are_read_as_their_values_where_16_bits_are_allocated(tmp_path, name):
    codecs = pytest.importorskip("imagecodecs")
    syntax, frames, stored = NARROW_JPEG[name]
    coded = [
        bytes(codecs.jpeg8_encode(f, lossless=True, predictor=1, bitspersample=8 if f.dtype == np.uint8 else 12))
        for f in frames
    ]
    elements = _image_elements(16, 20, frames=len(frames), bits=16)
    elements[-3:-1] = [_us(0x00280101, stored), _us(0x00280102, stored - 1)]
    path = tmp_path / f"{name}.dcm"
    path.write_bytes(_meta(syntax) + b"".join(elements) + _element(0x7FE00010, b"OB", _encapsulated(coded), UNDEFINED))
    if any(f.dtype != np.uint8 for f in frames):
        with pytest.raises(
            FileFormatError,
            match=f"{path} is damaged: frame 1 of its Pixel Data is a JPEG image of 8-bit samples, but frame 2 one "
            "of 12-bit samples",
        ):
            FileIO.read_dicom_file(str(path))
        return
    got = FileIO.read_dicom_file(str(path), as_uint8=False)
    assert got.dtype == np.uint16 and np.array_equal(got, np.stack(frames))


def _rle_dataset_file(path, frames: np.ndarray, coded_frames, samples=1):
    """A file of RLE frames `coded_frames` that hold `frames` (frames x rows x columns
    [x samples])."""
    import pydicom
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.encaps import encapsulate

    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    meta.MediaStorageSOPInstanceUID = pydicom.uid.generate_uid()
    meta.TransferSyntaxUID = RLE
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    ds.SamplesPerPixel = samples
    ds.PhotometricInterpretation = "RGB" if samples == 3 else "MONOCHROME2"
    if samples == 3:
        ds.PlanarConfiguration = 0
    ds.NumberOfFrames, ds.Rows, ds.Columns = frames.shape[:3]
    bits = frames.dtype.itemsize * 8
    ds.BitsAllocated, ds.BitsStored, ds.HighBit = bits, bits, bits - 1
    ds.PixelRepresentation = int(frames.dtype.kind == "i")
    ds.PixelData = encapsulate(list(coded_frames))
    ds["PixelData"].is_undefined_length = True
    ds.save_as(path, enforce_file_format=True)


def _rle_planes(frame: np.ndarray):
    """The segments of a frame: each sample's bytes, most significant first."""
    planes = frame.reshape(frame.shape[0], frame.shape[1], -1)
    width = frame.dtype.itemsize
    raw = planes.astype(planes.dtype.newbyteorder(">")).view(np.uint8).reshape(planes.shape + (width,))
    return [raw[:, :, s, b].tobytes() for s in range(planes.shape[2]) for b in range(width)]


RNG = np.random.default_rng(7)
RLE_IMAGES = {
    # name: (frames, samples, how each frame's segments are coded)
    "8-bit-frames": (RNG.integers(0, 256, (3, 16, 20)).astype(np.uint8), 1, None),
    "12-bit": (RNG.integers(0, 4096, (2, 16, 20)).astype(np.uint16), 1, None),
    "signed-16-bit": (RNG.integers(-3000, 3000, (2, 16, 20)).astype(np.int16), 1, None),
    "rgb": (RNG.integers(0, 256, (2, 16, 20, 3)).astype(np.uint8), 3, None),
    # One zero byte after the header: the segments follow it, not at byte 64.
    "segment-after-a-pad-byte": (
        RNG.integers(0, 256, (1, 16, 20)).astype(np.uint8),
        1,
        lambda segments: _rle_coded([_packbits(s) for s in segments], [65]),
    ),
    # Segments that decode to more than Rows x Columns bytes: the first of them count.
    "segments-longer-than-the-image": (
        RNG.integers(0, 4096, (1, 16, 20)).astype(np.uint16),
        1,
        lambda segments: _rle_coded([_packbits(s) + b"\x81\x07" * 40 for s in segments]),
    ),
}


@pytest.mark.parametrize("name", list(RLE_IMAGES))
def test_rle_frames_are_decoded_as_the_dicom_library_decodes_them(tmp_path, name):
    from korvex.utils._dicomwalk import _dcmread, _dicom_pixel_array
    from pydicom.pixels import pixel_array

    frames, samples, code = RLE_IMAGES[name]
    code = code or (lambda segments: _rle_coded([_packbits(s) for s in segments]))
    path = tmp_path / f"{name}.dcm"
    _rle_dataset_file(path, frames, [code(_rle_planes(f)) for f in frames], samples)
    with pytest.warns(UserWarning) if name == "segments-longer-than-the-image" else contextlib.nullcontext():
        reference = pixel_array(str(path), decoding_plugin="pydicom")
    got = _dicom_pixel_array(_dcmread(str(path)), str(path))
    assert got.dtype == frames.dtype and np.array_equal(got, reference)
    assert np.array_equal(got.reshape(frames.shape), frames)


RLE_LIMIT_MB = 100
# 2 MiB of repeat runs of 128 bytes: a segment that expands to 128 MiB.
LONG_SEGMENT = b"\x81\x07" * (1 << 20)
RLE_EXPANSIONS = {
    # name: (segments of a 64 x 64 frame of 16-bit samples, what the reader says)
    "long-segment-beside-a-short-one": (
        [_packbits(GREY_64.tobytes()[:1000]), LONG_SEGMENT],
        "1000 .*4096",  # the bytes segment 1 decodes to, and those of Rows x Columns
    ),
    "long-segments": ([LONG_SEGMENT, LONG_SEGMENT], None),
}


@pytest.mark.parametrize("name", list(RLE_EXPANSIONS))
def test_rle_segments_are_decoded_no_further_than_their_image(tmp_path, monkeypatch, name):
    segments, message = RLE_EXPANSIONS[name]
    path = tmp_path / f"{name}.dcm"
    _rle_dataset_file(path, np.zeros((1, 64, 64), np.uint16), [_rle_coded(segments)])
    monkeypatch.setenv("KORVEX_READ_LIMIT_MB", str(RLE_LIMIT_MB))
    FileIO.read_dicom_file(str(_rle_sound_file(tmp_path)))  # the decoders are loaded before memory is measured
    tracemalloc.start()
    try:
        if message:
            with pytest.raises(FileFormatError, match=f"Could not decode the pixel data of {path}: .*{message}"):
                FileIO.read_dicom_file(str(path), as_uint8=False)
        else:
            got = FileIO.read_dicom_file(str(path), as_uint8=False)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 32 << 20
    if not message:
        assert np.array_equal(got, np.full((64, 64), 0x0707, np.uint16))


def _rle_sound_file(tmp_path):
    path = tmp_path / "sound.dcm"
    _rle_dataset_file(path, GREY_64[None], [_rle_frame(GREY_64.tobytes())])
    return path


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


def test_a_file_cut_after_part_of_its_image_description_names_what_is_missing(tmp_path):
    raw, ends = _small_image()
    path = tmp_path / "cut.dcm"
    for size in ends[:-1]:  # after each element before the Pixel Data of an image class
        path.write_bytes(raw[:size])
        with pytest.raises(
            FileFormatError, match=r"Pixel Data \(7FE0,0010\)(, needed to read it,)? (is|are) missing"
        ) as err:
            FileIO.read_dicom_file(str(path))
        assert str(path) in str(err.value), size


def test_a_compressed_file_cut_inside_its_pixel_data_is_truncated(tmp_path):
    head = _meta(RLE) + b"".join(_image_elements(64, 64)) + _element(0x7FE00010, b"OB", length=UNDEFINED)
    raw = head + _encapsulated([_rle_frame(GREY_64.tobytes())])
    path = tmp_path / "cut.dcm"
    path.write_bytes(raw)
    assert np.array_equal(FileIO.read_dicom_file(str(path), as_uint8=False), GREY_64)
    for size in (len(head), len(head) + 4, len(head) + 8, len(head) + 200, len(raw) - 8, len(raw) - 1):
        path.write_bytes(raw[:size])
        with pytest.raises(FileFormatError, match=f"{path} is truncated at byte"):
            FileIO.read_dicom_file(str(path))


def _reference_uint8(values):
    """The 8-bit image of `values`: their finite range spread over 0-255."""
    a = np.asarray(values, dtype=np.float64)
    finite = np.isfinite(a)
    if not finite.any() or a[finite].max() <= a[finite].min():
        return np.zeros(a.shape, np.uint8)
    lo, hi = a[finite].min(), a[finite].max()
    return np.clip(np.rint((np.where(finite, a, lo) - lo) * (255.0 / (hi - lo))), 0, 255).astype(np.uint8)


FLOAT_IMAGE = np.array([[0.5, -2.0, np.nan, 7.25, 1e-3], [np.inf, 3.0, -np.inf, 0.0, 2.5]] * 2)


@pytest.mark.parametrize(
    "tag, vr, dtype",
    [(0x7FE00008, b"OF", np.float32), (0x7FE00009, b"OD", np.float64)],
    ids=["float-pixel-data", "double-float-pixel-data"],
)
def test_float_pixel_data_is_read_as_the_dicom_library_reads_it(tmp_path, tag, vr, dtype):
    # A parametric map's image: no stored bits, no pixel representation.
    image = FLOAT_IMAGE.astype(dtype)
    elements = [
        e
        for e in _image_elements(4, 5, bits=8 * image.itemsize)
        if e[:4] not in (b"\x28\x00\x01\x01", b"\x28\x00\x02\x01", b"\x28\x00\x03\x01")
    ]
    path = tmp_path / "float.dcm"
    path.write_bytes(_meta() + b"".join(elements) + _element(tag, vr, image.tobytes()))
    got = FileIO.read_dicom_file(str(path), as_uint8=False)
    assert got.dtype == dtype and np.array_equal(got, image, equal_nan=True)
    assert np.array_equal(FileIO.read_dicom_file(str(path)), _reference_uint8(image))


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


def _ds(tag, value: str):
    return _element(tag, b"DS", _text(value))


RAMP = (np.arange(256 * 256, dtype=np.uint32).reshape(256, 256) * 37 % 4000).astype(np.uint16)
CONVERSION_LIMIT_MB = 64
CONVERSIONS = {
    # name: (frames, samples, rescale, deflated, as_uint8, read within the limit); frames of 256 x 256
    "rescaled-8-bit": (128, 1, True, False, True, True),
    "rescaled-values": (128, 1, True, False, False, False),
    "colour-8-bit": (48, 3, False, False, True, True),
    "deflated": (192, 1, False, True, False, False),
}


@pytest.mark.parametrize("name", list(CONVERSIONS))
def test_pixel_conversions_stay_within_the_read_limit(tmp_path, monkeypatch, name):
    frames, samples, rescale, deflated, as_uint8, readable = CONVERSIONS[name]
    rows = columns = 256
    elements = _image_elements(rows, columns, frames=frames, bits=8 if samples == 3 else 16)
    if samples == 3:
        elements[2] = _us(0x00280002, 3)
        elements[3] = _element(0x00280004, b"CS", _text("RGB")) + _us(0x00280006, 0)
        frame = np.dstack([RAMP % 256, RAMP // 16, 255 - RAMP % 256]).astype(np.uint8)
    else:
        frame = RAMP
    if rescale:
        elements += [_ds(0x00281052, "-1024"), _ds(0x00281053, "2")]
    path = tmp_path / f"{name}.dcm"
    packer = zlib.compressobj(wbits=-zlib.MAX_WBITS) if deflated else None
    with open(path, "wb") as fh:
        fh.write(_meta(DEFLATED if deflated else EXPLICIT_LE))
        body = [b"".join(elements) + _element(0x7FE00010, b"OW", length=frames * frame.nbytes)]
        for part in body + [frame.tobytes()] * frames:
            fh.write(packer.compress(part) if packer else part)
        fh.write(packer.flush() if packer else b"")
    monkeypatch.setenv("KORVEX_READ_LIMIT_MB", str(CONVERSION_LIMIT_MB))
    tracemalloc.start()
    try:
        if readable:
            got = FileIO.read_dicom_file(str(path), as_uint8=as_uint8)
        else:
            with pytest.raises(FileFormatError, match=f"more than the {CONVERSION_LIMIT_MB}.0 MB that may be read now"):
                FileIO.read_dicom_file(str(path), as_uint8=as_uint8)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < CONVERSION_LIMIT_MB << 20
    if readable:
        assert got.shape == (frames, rows, columns)
        if samples == 3:
            rgb = frame.astype(np.float32)
            grey = 0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2]
            assert np.array_equal(got[-1], grey.astype(np.uint8))
        else:
            assert np.array_equal(got[-1], _reference_uint8(RAMP * 2.0 - 1024))


@pytest.mark.parametrize(
    "dtype, slope, intercept",
    [
        (np.uint16, "2", "-1024"),
        (np.int16, "-0.37", "5"),
        (np.int8, "1", "0"),
        (np.uint16, "1", "0"),
        (np.uint16, "1e308", "0"),
    ],
)
def test_rescaled_pixels_keep_their_values_and_8_bit_image(tmp_path, dtype, slope, intercept):
    image = (np.arange(-40, 40, dtype=np.int32).reshape(8, 10) * 613).astype(dtype)
    elements = _image_elements(8, 10, bits=8 * image.itemsize)
    elements[-1] = _us(0x00280103, int(np.issubdtype(dtype, np.signedinteger)))
    path = tmp_path / "rescaled.dcm"
    rescale = [_ds(0x00281052, intercept), _ds(0x00281053, slope)]
    path.write_bytes(_meta() + b"".join(elements + rescale) + _element(0x7FE00010, b"OB", image.tobytes()))
    values = image.astype(np.float64) * float(slope) + float(intercept)
    got = FileIO.read_dicom_file(str(path), as_uint8=False)
    assert np.array_equal(got, values if (slope, intercept) != ("1", "0") else image)
    assert np.array_equal(FileIO.read_dicom_file(str(path)), _reference_uint8(values))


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
    "zero-tail-1": _with_tail(1),
    "zero-tail-7": _with_tail(7),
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
    "bytes-shorter-than-a-header": (
        b"\0\0\0\0\1",
        r"truncated at byte \d+: the file ends inside the header of an element",
    ),
}


@pytest.mark.parametrize("name", list(HOSTILE))
def test_hostile_dicom_files_are_refused_with_the_reason(tmp_path, name):
    tail, message = HOSTILE[name]
    path = tmp_path / f"{name}.dcm"
    path.write_bytes(_meta() + _image_elements()[0] + tail)
    with pytest.raises(FileFormatError, match=message):
        FileIO.read_dicom_file(str(path))
