"""The image size that a compressed stream declares, found where its decoder finds it:
behind any number of segments, bytes that are no marker and fill bytes, read in
pieces from a buffer or a file; and DICOM frames whose frame header lies far into
them."""

import struct

import imagecodecs
import numpy as np
import pytest
from korvex.utils._codestreams import StreamBytes, codestream_size
from korvex.utils.fileIO import FileFormatError, FileIO


def _segment(marker, body):
    return bytes([0xFF, marker]) + (len(body) + 2).to_bytes(2, "big") + body


SOF0 = _segment(0xC0, b"\x08\x00\x10\x00\x14\x01\x01\x11\x00")  # 16 x 20, 1 sample of 8 bits
SOS = _segment(0xDA, b"\x01\x01\x00\x00\x3f\x00")
APP = _segment(0xE1, bytes(65533))  # the longest segment there is
LS_SOF = _segment(0xF7, b"\x0c\x00\x00\x00\x00\x03" + bytes(9))  # sizes in the LSE segment
LSE = _segment(0xF8, b"\x04\x03" + (70000).to_bytes(3, "big") + (80000).to_bytes(3, "big"))

HEADERS = {
    # name: (stream, (rows, columns, samples, bits) or None)
    "segments-of-more-than-1-mib": (b"\xff\xd8" + APP * 17 + SOF0 + SOS, (16, 20, 1, 8)),
    "segments-of-16-mib": (b"\xff\xd8" + APP * 260 + SOF0 + SOS, (16, 20, 1, 8)),
    "stray-byte-before-the-frame-header": (b"\xff\xd8" + APP + b"\x00" + SOF0 + SOS, (16, 20, 1, 8)),
    "stray-bytes-after-the-start": (b"\xff\xd8" + b"\x12" * 70000 + SOF0 + SOS, (16, 20, 1, 8)),
    "fill-bytes": (b"\xff\xd8" + b"\xff" * 100000 + SOF0 + SOS, (16, 20, 1, 8)),
    "stuffed-zero-and-restart-marker": (b"\xff\xd8\xff\x00\xff\xd3" + SOF0 + SOS, (16, 20, 1, 8)),
    "jpeg-ls-size-after-segments": (b"\xff\xd8" + APP * 17 + LS_SOF + APP + LSE + SOS, (70000, 80000, 3, 12)),
    "scan-first": (b"\xff\xd8" + APP + SOS + SOF0, None),
    "image-ends-first": (b"\xff\xd8" + APP + b"\xff\xd9" + SOF0, None),
    "two-frame-headers": (b"\xff\xd8" + SOF0 + SOF0 + SOS, None),
    "started-twice": (b"\xff\xd8" + APP + b"\xff\xd8" + SOF0 + SOS, None),
    "segment-past-the-end": (b"\xff\xd8" + APP[:1000], None),
    "no-marker-after-the-start": (b"\xff\xd8" + bytes(200000), None),
    "frame-header-cut": (b"\xff\xd8" + APP + SOF0[:7], None),
    # A marker whose 0xFF ends the first piece read and whose code begins the next.
    "marker-across-pieces": (b"\xff\xd8" + bytes(4095) + SOF0 + SOS, (16, 20, 1, 8)),
    "segment-ending-where-a-piece-ends": (b"\xff\xd8" + _segment(0xE1, bytes(4089)) + SOF0 + SOS, (16, 20, 1, 8)),
    "fill-bytes-across-pieces": (b"\xff\xd8" + bytes(4094) + b"\xff" + SOF0 + SOS, (16, 20, 1, 8)),
    "sixty-thousand-small-segments": (b"\xff\xd8" + b"\xff\xfe\x00\x02" * 60000 + SOF0 + SOS, (16, 20, 1, 8)),
    "more-markers-than-any-writer-puts-first": (b"\xff\xd8" + b"\xff\xfe\x00\x02" * 70000 + SOF0 + SOS, None),
    "long-run-of-fill-bytes-then-a-stuffed-zero": (
        b"\xff\xd8" + b"\xff" * 300000 + b"\x00" + SOF0 + SOS,
        (16, 20, 1, 8),
    ),
}


class _CountedFile:
    """A stream read from a buffer as a file would be: every read counted."""

    def __init__(self, data):
        self.data, self.largest, self.total = data, 0, 0

    def read(self, start, count):
        self.largest = max(self.largest, count)
        self.total += count
        return self.data[start : start + count]


@pytest.mark.parametrize("name", list(HEADERS))
def test_the_size_is_found_where_a_decoder_finds_it(name):
    stream, size = HEADERS[name]
    assert codestream_size(stream) == size
    source = _CountedFile(stream)
    assert codestream_size(StreamBytes(read=source.read, length=len(stream))) == size
    assert source.largest <= 64 << 10  # read in pieces, not whole
    assert source.total <= len(stream) + (64 << 10)


# ---------------------------------------------------------------- DICOM frames

GREY = (np.add.outer(np.arange(64), np.arange(64)) * 2 % 256).astype(np.uint8)


def _dicom(path, frame, fragments=1, size=(64, 64)):
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.encaps import encapsulate
    from pydicom.uid import JPEGBaseline8Bit, generate_uid

    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = JPEGBaseline8Bit
    ds.file_meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.7"
    ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
    ds.SOPClassUID, ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPClassUID, ds.file_meta.MediaStorageSOPInstanceUID
    ds.Modality, ds.Rows, ds.Columns = "OT", *size
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
    ds.PixelData = encapsulate([frame], fragments_per_frame=fragments)
    ds["PixelData"].VR = "OB"
    ds.save_as(path, enforce_file_format=True)


def _after_segments(stream, count=17):
    return bytes(stream[:2]) + APP * count + bytes(stream[2:])


@pytest.mark.parametrize("fragments", [1, 3], ids=["one-fragment", "three-fragments"])
@pytest.mark.parametrize("segments", [16, 17, 40])
def test_a_dicom_jpeg_frame_whose_frame_header_follows_many_segments_is_read(tmp_path, segments, fragments):
    import pydicom

    path = tmp_path / "late-header.dcm"
    _dicom(path, _after_segments(imagecodecs.jpeg8_encode(GREY, level=95), segments), fragments)
    image = FileIO.read_dicom_file(str(path), as_uint8=False).astype(np.int32)
    assert image.shape == GREY.shape
    assert np.abs(image - pydicom.dcmread(path).pixel_array).max() <= 2  # JPEG decoders differ a little
    assert np.abs(image - GREY).max() <= 8


def test_a_dicom_jpeg_frame_of_another_size_behind_many_segments_is_refused_naming_it(tmp_path):
    stream = bytearray(_after_segments(imagecodecs.jpeg8_encode(GREY)))
    at = stream.find(b"\xff\xc0")
    struct.pack_into(">HH", stream, at + 5, 16000, 16000)
    path = tmp_path / "huge.dcm"
    _dicom(path, bytes(stream), 2)
    with pytest.raises(FileFormatError, match="is a JPEG image of 16000 x 16000 pixels, but the file declares 64 x 64"):
        FileIO.read_dicom_file(str(path), as_uint8=False)
