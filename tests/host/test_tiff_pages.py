"""The host's TIFF stack reader on the layouts that writers produce: compressed and
uncompressed stacks of many pages, pages written one by one or laid out unlike each
other, planar colour, previews, stacks whose shape the file records, the common
compressions, and damaged files."""

import math
import os
import struct
import subprocess
import sys

import imagecodecs
import numpy as np
import pytest
import tifffile

from korvex.utils import _tiffpages
from korvex.utils.fileIO import FileFormatError, FileIO

LIMIT_MB = 16


def _frames(count, rows=8, cols=10, dtype=np.uint8, seed=0):
    """`count` distinct pages of noise on a ramp (they compress to unequal sizes)."""
    rng = np.random.default_rng(seed)
    ramp = (np.arange(count)[:, None, None] * 7 + np.arange(rows * cols).reshape(rows, cols)) % 200
    return (ramp + rng.integers(0, 50, (count, rows, cols))).astype(dtype)


def _read(path):
    image, _, _ = FileIO.read_stack_image_file(str(path))
    return image


class _CountedReads:
    """Bytes read through os.pread and os.preadv while it is installed."""

    def __init__(self, monkeypatch):
        self.total = 0
        pread, preadv = os.pread, os.preadv

        def counted_pread(fd, n, offset):
            data = pread(fd, n, offset)
            self.total += len(data)
            return data

        def counted_preadv(fd, buffers, offset):
            got = preadv(fd, buffers, offset)
            self.total += max(got, 0)
            return got

        monkeypatch.setattr(os, "pread", counted_pread)
        monkeypatch.setattr(os, "preadv", counted_preadv)


# ---------------------------------------------------------------- many pages


@pytest.mark.parametrize(
    "options, pages, side",
    [
        ({"compression": "zlib"}, 600, 16),
        ({"compression": "zlib"}, 300, 40),
        ({"compression": "zlib", "bigtiff": True, "byteorder": ">"}, 600, 16),
        ({}, 2000, 3),
    ],
    ids=["zlib-small-pages", "zlib-larger-pages", "zlib-bigtiff-big-endian", "plain"],
)
def test_page_directories_are_read_about_once(tmp_path, monkeypatch, options, pages, side):
    path = tmp_path / "stack.tif"
    tifffile.imwrite(path, _frames(pages, side, side), photometric="minisblack", **options)
    size = path.stat().st_size
    reads = _CountedReads(monkeypatch)  # the reader's own reads (tifffile reads through its file object)
    assert _read(path).shape == (pages, side, side)
    assert reads.total <= 2 * size + (256 << 10)


def _unequally_spaced(path, pages, side):
    """`pages` uncompressed pages whose directories lie at unequal distances (each page
    carries a description of its own length)."""
    data = _frames(pages, side, side)
    with tifffile.TiffWriter(path) as tw:
        for i, frame in enumerate(data):
            tw.write(frame, contiguous=False, description="p" * (i % 7), metadata=None, photometric="minisblack")
    return data


def _zlib_stack(path, pages, side):
    data = _frames(pages, side, side)
    tifffile.imwrite(path, data, compression="zlib", photometric="minisblack")
    return data


@pytest.mark.parametrize(
    "write, pages, side, span",
    [
        (_unequally_spaced, 10_000, 2, None),
        (_unequally_spaced, 3000, 4, 1 << 16),
        (_zlib_stack, 10_000, 4, None),
        (_zlib_stack, 3000, 8, 1 << 16),
    ],
    ids=["unequal-10000", "unequal-in-spans", "zlib-10000", "zlib-in-spans"],
)
def test_stacks_of_thousands_of_pages_load_whole(tmp_path, monkeypatch, write, pages, side, span):
    if span:  # the directories are gathered from several spans of the file
        monkeypatch.setattr(_tiffpages, "_TIFF_SPAN", span)
    path = tmp_path / "many.tif"
    data = write(path, pages, side)
    image = _read(path)
    assert image.shape == data.shape and np.array_equal(image, data)


@pytest.mark.parametrize("options", [{}, {"compression": "zlib"}], ids=["plain", "zlib"])
def test_alike_pages_are_recognised_beyond_the_bytes_gathered_at_once(tmp_path, monkeypatch, options):
    """Alike pages are read as frames of one layout (about 1 KB each) however many
    directories they have; read page by page (16 KB each), 3,000 pages would exceed the
    read limit."""
    monkeypatch.setenv("KORVEX_READ_LIMIT_MB", str(LIMIT_MB))
    monkeypatch.setattr(_tiffpages, "_TIFF_GATHER_LIMIT", 64 << 10)  # a few hundred directories
    path = tmp_path / "tiny-pages.tif"
    data = _frames(3000, 1, 1)
    tifffile.imwrite(path, data, photometric="minisblack", metadata=None, **options)
    assert np.array_equal(_read(path), data)


@pytest.mark.parametrize(
    "odd, gather",
    [(1500, None), (2999, None), (2, 64 << 10), (2500, 64 << 10)],
    ids=["middle", "last", "third-in-groups", "late-in-groups"],
)
def test_one_page_of_another_size_among_thousands_is_named(tmp_path, monkeypatch, odd, gather):
    """Read page by page (16 KB each), 3,000 pages would exceed the read limit: the odd
    page is found from the page directories before that."""
    monkeypatch.setenv("KORVEX_READ_LIMIT_MB", str(LIMIT_MB))
    if gather:
        monkeypatch.setattr(_tiffpages, "_TIFF_GATHER_LIMIT", gather)
    path = tmp_path / "one-odd-page.tif"
    with tifffile.TiffWriter(path) as tw:
        for i, frame in enumerate(_frames(3000, 2, 2)):
            tw.write(frame[:1, :1] if i != odd else frame, photometric="minisblack", metadata=None, contiguous=False)
    with pytest.raises(FileFormatError, match=rf"page 2: \(1, 1\) uint8; page {odd + 1}: \(2, 2\) uint8"):
        _read(path)


# ---------------------------------------------------------------- every page a frame


def _one_by_one(path, data):
    for frame in data:
        tifffile.imwrite(path, frame, append=True, photometric="minisblack")


def _not_contiguous(path, data):
    with tifffile.TiffWriter(path) as tw:
        for frame in data:
            tw.write(frame, contiguous=False, photometric="minisblack")


def _alternating(**choices):
    """Pages written one at a time, each with the next of the given settings."""
    name, values = next(iter(choices.items()))

    def write(path, data):
        with tifffile.TiffWriter(path) as tw:
            for i, frame in enumerate(data):
                tw.write(frame, photometric="minisblack", metadata=None, **{name: values[i % len(values)]})

    return write


@pytest.mark.parametrize(
    "write",
    [
        _one_by_one,
        _not_contiguous,
        _alternating(compression=[None, "zlib", "packbits"]),
        _alternating(rowsperstrip=[64, 1, 16]),
        _alternating(tile=[None, (16, 16), None, (32, 16)]),
    ],
    ids=["appended", "not-contiguous", "compression", "rows-per-strip", "tiling"],
)
def test_every_page_of_the_chain_is_a_frame(tmp_path, write):
    data = _frames(8, 64, 80)
    path = tmp_path / "pages.tif"
    write(path, data)
    image = _read(path)
    assert image.shape == (8, 64, 80) and np.array_equal(image, data)


@pytest.mark.parametrize("pages", [4, 1])
def test_planar_colour_pages_come_back_channels_last(tmp_path, pages):
    rgb = _frames(pages * 3, 16, 20).reshape(pages, 3, 16, 20)
    path = tmp_path / "planar.tif"
    with tifffile.TiffWriter(path) as tw:
        for page in rgb:
            tw.write(page, photometric="rgb", planarconfig="separate", metadata=None)
    image = _read(path)
    expected = np.moveaxis(rgb, 1, -1)
    assert np.array_equal(image, expected if pages > 1 else expected[0])


@pytest.mark.parametrize(
    "pages, planar, extras, metadata",
    [
        (3, True, ["unassalpha"], None),
        (1, True, ["unassalpha"], None),
        (3, False, ["assocalpha"], None),
        (2, True, ["unspecified", "unspecified"], None),
        (1, True, ["unassalpha"], {"axes": "SYX"}),
    ],
    ids=["planar-pages", "one-planar-page", "contiguous-pages", "two-extra-samples", "one-page-recorded-as-samples"],
)
def test_grey_pages_with_extra_samples_give_their_grey_plane(tmp_path, pages, planar, extras, metadata):
    grey = _frames(pages, 16, 20, dtype=np.uint16)
    extra = [_frames(pages, 16, 20, dtype=np.uint16, seed=s + 1) for s in range(len(extras))]
    planes = np.stack([grey, *extra], axis=1)  # pages, samples, rows, columns
    path = tmp_path / "grey-and-alpha.tif"
    with tifffile.TiffWriter(path) as tw:
        for page in planes:
            tw.write(
                page if planar else np.moveaxis(page, 0, -1),
                photometric="minisblack",
                planarconfig="separate" if planar else "contig",
                extrasamples=extras,
                metadata=metadata,
            )
    image = _read(path)
    assert np.array_equal(image, grey if pages > 1 else grey[0])


@pytest.mark.filterwarnings("ignore:.*stored as RGB:DeprecationWarning")
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64])
@pytest.mark.parametrize("frames", [3, 4])
def test_volumes_of_three_or_four_frames_written_as_one_page_stay_frames(tmp_path, frames, dtype):
    """tifffile writes such a volume as one planar RGB(A) page and records its shape."""
    volume = _frames(frames, 40, 32, dtype=dtype)
    if dtype == np.float64:
        volume[0, 0, 0], volume[-1, -1, -1] = -1.7e308, 1.7e308
    path = tmp_path / "volume.tif"
    tifffile.imwrite(path, volume)
    assert np.array_equal(_read(path), volume)


def _imagej_big_stack(path, data):
    tifffile.imwrite(path, data, imagej=True, truncate=True)  # one page directory, as beyond 4 GB


def _shaped_one_directory(path, data):
    tifffile.imwrite(path, data, truncate=True)


@pytest.mark.parametrize("write", [_imagej_big_stack, _shaped_one_directory], ids=["imagej", "tifffile"])
def test_frames_recorded_behind_one_page_directory_all_load(tmp_path, monkeypatch, write):
    data = _frames(10, 64, 80, dtype=np.uint16)
    path = tmp_path / "stack.tif"
    write(path, data)
    assert np.array_equal(_read(path), data)
    with open(path, "r+b") as fh:  # the last frames cut off
        fh.truncate(os.path.getsize(path) - 3 * data[0].nbytes)
    with pytest.raises(FileFormatError, match="truncated: it records 10 frames .* the data of 7"):
        _read(path)


def _imagej_one_directory(path, data, images, compression=None):
    """The first frame as one page whose ImageJ description records `images` images,
    the other frames' data after it (as ImageJ writes stacks beyond 4 GB)."""
    tifffile.imwrite(path, data[0], description=f"ImageJ=1.11a\nimages={images}\n", metadata=None, **compression)
    if not compression:
        with open(path, "ab") as fh:
            fh.write(data[1:].tobytes())


@pytest.mark.parametrize(
    "images, compression, outcome",
    [
        ("10", {}, (10, 64, 80)),
        ("10", {"compression": "zlib"}, "records 10 images, but it holds one page whose data are compressed or in"),
        ("10", {"compression": "packbits"}, "records 10 images, but it holds one page whose data are compressed or in"),
        ("10.5", {}, "its ImageJ description records 10.5 images, which is no whole number"),
        ("ten", {}, "its ImageJ description records ten images, which is no whole number"),
    ],
    ids=["whole", "compressed", "packbits", "fraction", "words"],
)
def test_one_directory_imagej_stacks_load_only_as_recorded(tmp_path, images, compression, outcome):
    """`outcome`: what the refusal says, or the shape of the stack loaded."""
    data = _frames(10, 64, 80)
    path = tmp_path / "imagej.tif"
    _imagej_one_directory(path, data, images, compression)
    if isinstance(outcome, str):
        with pytest.raises(FileFormatError, match=outcome):
            _read(path)
    else:
        assert np.array_equal(_read(path), data)


@pytest.mark.parametrize("truncate", [False, True], ids=["page-per-image", "one-directory"])
def test_imagej_hyperstacks_of_several_channels_are_refused_naming_their_axes(tmp_path, truncate):
    path = tmp_path / "hyperstack.tif"
    tifffile.imwrite(path, _frames(10, 16, 20).reshape(5, 2, 16, 20), imagej=True, truncate=truncate)
    with pytest.raises(FileFormatError, match=r"hyperstack of 5 slices x 2 channels \(axes ZCYX\)"):
        _read(path)


@pytest.mark.filterwarnings("ignore:.*stored as RGB:DeprecationWarning")
@pytest.mark.parametrize(
    "shape, axes, options, outcome",
    [
        ((5, 2, 16, 20), "ZCYX", {}, r"5 x 2 x 16 x 20 recorded with 2 channels along its axis C \(axes ZCYX\)"),
        ((5, 2, 16, 20), "ZCYX", {"truncate": True}, r"2 channels along its axis C \(axes ZCYX\)"),
        ((2, 16, 20), "CYX", {}, r"2 channels along its axis C \(axes CYX\)"),
        ((3, 4, 16, 20), "CTYX", {"compression": "zlib"}, r"3 channels along its axis C \(axes CTYX\)"),
        ((2, 5, 16, 20), "SZYX", {}, r"2 channels along its axis S \(axes SZYX\)"),
        ((3, 16, 20), "CYX", {}, r"3 channels along its axis C \(axes CYX\)"),  # one planar page of 3
        ((5, 1, 16, 20), "ZCYX", {}, (5, 16, 20)),
        ((4, 5, 16, 20), "TZYX", {}, (20, 16, 20)),
        ((5, 16, 20, 3), "ZYXC", {"photometric": "rgb"}, (5, 16, 20, 3)),  # colour pages
        ((5, 3, 16, 20), "ZSYX", {"photometric": "rgb", "planarconfig": "separate"}, (5, 16, 20, 3)),
    ],
    ids=[
        "zcyx",
        "zcyx-one-directory",
        "cyx",
        "ctyx-compressed",
        "samples-apart",
        "one-planar-page",
        "one-channel",
        "tzyx",
        "colour-pages",
        "planar-colour-pages",
    ],
)
def test_stacks_recorded_with_channels_are_refused_naming_their_axes(tmp_path, shape, axes, options, outcome):
    """`outcome`: what the refusal says, or the shape of the stack loaded."""
    data = _frames(math.prod(shape[:-2]), *shape[-2:]).reshape(shape)
    path = tmp_path / "recorded.tif"
    tifffile.imwrite(path, data, metadata={"axes": axes}, **options)
    if isinstance(outcome, str):
        with pytest.raises(FileFormatError, match=outcome):
            _read(path)
    else:
        assert _read(path).shape == outcome


@pytest.mark.parametrize(
    "layout, frames",
    [("SP", 5), ("PF", 1), ("FPFFF", 4), ("FFPF", 3)],
    ids=["after-a-stack", "before-one-page", "between-pages", "between-alike-pages"],
)
def test_reduced_resolution_pages_are_previews_not_frames(tmp_path, layout, frames):
    """`layout`: S a stack of all frames at once, F one frame, P a preview."""
    data = _frames(frames, 32, 40)
    path = tmp_path / "preview.tif"
    with tifffile.TiffWriter(path) as tw:
        done = 0
        for part in layout:
            if part == "P":
                tw.write(data[0, ::4, ::4].copy(), subfiletype=1, photometric="minisblack", metadata=None)
            else:
                take = frames if part == "S" else 1
                tw.write(data[done : done + take], photometric="minisblack", metadata=None, contiguous=False)
                done += take
    assert np.array_equal(_read(path), data if frames > 1 else data[0])


# ---------------------------------------------------------------- compressions


@pytest.mark.parametrize(
    "dtype, options, tolerance",
    [
        (np.uint8, {"compression": "lzw"}, 0),
        (np.uint16, {"compression": "lzw", "predictor": True}, 0),
        (np.uint8, {"compression": "jpeg"}, 24),
        (np.uint16, {"compression": "zstd"}, 0),
        (np.uint8, {"compression": "png"}, 0),
        (np.uint8, {"compression": "jpeg2000", "compressionargs": {"reversible": True}}, 0),
        (np.float32, {"compression": "zlib", "predictor": "floatingpoint"}, 0),
    ],
    ids=["lzw", "lzw-predictor", "jpeg", "zstd", "png", "jpeg2000", "float-predictor"],
)
def test_common_compressions_load(tmp_path, dtype, options, tolerance):
    data = _frames(3, 32, 48, dtype=dtype)
    path = tmp_path / "packed.tif"
    tifffile.imwrite(path, data, photometric="minisblack", **options)
    image = _read(path)
    assert image.shape == data.shape and image.dtype == data.dtype
    assert np.abs(image.astype(np.float64) - data).max() <= tolerance


def _one_strip_page(path, compression, stream, tile=None):
    """A 64 x 64 page of `compression` (tiles of 32 x 32 with `tile`) whose first strip
    or tile is replaced by `stream`, appended to the file."""
    colour = compression == "webp"
    page = _frames(1, 64, 64)[0]
    tifffile.imwrite(
        path,
        np.dstack([page] * 3) if colour else page,
        compression=compression,
        photometric="rgb" if colour else "minisblack",
        rowsperstrip=None if tile else 64,
        tile=(32, 32) if tile else None,
        metadata=None,
    )
    raw = bytearray(path.read_bytes())
    for code, value in ((324 if tile else 273, len(raw)), (325 if tile else 279, len(stream))):
        (at,) = _entries(raw, code)
        kind, count = struct.unpack_from("<HI", raw, at + 2)
        width = 2 if kind == 3 else 4
        where = at + 8 if count * width <= 4 else struct.unpack_from("<I", raw, at + 8)[0]
        raw[where : where + width] = value.to_bytes(width, "little")
    path.write_bytes(bytes(raw) + stream)


def _grey(rows, cols):
    return _frames(1, rows, cols)[0]


# Streams whose header lies where a decoder still finds it, though not at once after
# the stream's start.


def _stray_byte(stream):
    """A byte that is no marker before the JPEG frame header (libjpeg passes over it)."""
    stream = bytes(stream)
    at = min(stream.find(marker) for marker in (b"\xff\xc0", b"\xff\xc3", b"\xff\xf7") if marker in stream)
    return stream[:at] + b"\x5a" + stream[at:]


def _app_segments(stream):
    """Application segments of the longest length, more than 1 MiB of them, before
    the JPEG frame header."""
    segment = b"\xff\xe9\xff\xff" + bytes(65533)
    return bytes(stream[:2]) + segment * 17 + bytes(stream[2:])


def _jxl_box(kind, body):
    return (len(body) + 8).to_bytes(4, "big") + kind + body


def _jxl_parts(stream):
    """A bare JPEG XL codestream split into container parts, the first of 5 bytes,
    with a box between the parts."""
    code = bytes(stream)
    assert code[:2] == b"\xff\x0a"
    return (
        b"\x00\x00\x00\x0cJXL \r\n\x87\n"
        + _jxl_box(b"ftyp", b"jxl \0\0\0\0jxl ")
        + _jxl_box(b"jxlp", (0).to_bytes(4, "big") + code[:5])
        + _jxl_box(b"xml ", b"<x/>")
        + _jxl_box(b"jxlp", (1 | 1 << 31).to_bytes(4, "big") + code[5:])
    )


def _behind_boxes(container, count):
    """A JPEG XL container whose codestream parts follow `count` empty boxes (after
    its signature and file type boxes)."""
    return container[:32] + _jxl_box(b"free", b"") * count + container[32:]


def _jxl(image):
    return imagecodecs.jpegxl_encode(image, lossless=True, effort=1)


@pytest.mark.parametrize(
    "compression, encode, tile",
    [
        ("jpeg", lambda: imagecodecs.jpeg8_encode(_grey(96, 80)), False),
        ("jpeg", lambda: imagecodecs.jpegls_encode(_grey(96, 80)), False),
        ("jpeg", lambda: imagecodecs.jpeg8_encode(_grey(96, 80)), True),
        ("jpeg2000", lambda: imagecodecs.jpeg2k_encode(_grey(96, 80)), False),
        ("jpeg2000", lambda: imagecodecs.jpeg2k_encode(_grey(96, 80), codecformat="jp2"), False),
        ("png", lambda: imagecodecs.png_encode(_grey(96, 80)), False),
        ("webp", lambda: imagecodecs.webp_encode(np.dstack([_grey(96, 80)] * 3)), False),
        ("webp", lambda: imagecodecs.webp_encode(np.dstack([_grey(96, 80)] * 3), lossless=True), False),
        ("jpegxl", lambda: imagecodecs.jpegxl_encode(_grey(96, 80)), False),
        ("jpeg", lambda: _stray_byte(imagecodecs.jpeg8_encode(_grey(96, 80))), False),
        ("jpeg", lambda: _stray_byte(imagecodecs.jpegls_encode(_grey(96, 80))), False),
        ("jpeg", lambda: _app_segments(imagecodecs.jpeg8_encode(_grey(96, 80))), False),
        ("jpegxl", lambda: _jxl_parts(_jxl(_grey(96, 80))), False),
    ],
    ids=[
        "jpeg",
        "jpeg-ls",
        "jpeg-tile",
        "jpeg2000",
        "jp2",
        "png",
        "webp",
        "webp-lossless",
        "jpegxl",
        "jpeg-stray-byte",
        "jpeg-ls-stray-byte",
        "jpeg-after-1-mib-of-segments",
        "jpegxl-in-parts",
    ],
)
def test_a_stream_of_another_size_than_its_strip_is_refused_naming_both(tmp_path, compression, encode, tile):
    path = tmp_path / "foreign.tif"
    _one_strip_page(path, compression, encode(), tile)
    held = "32 x 32" if tile else "64 x 64"
    with pytest.raises(
        FileFormatError,
        match=f"{'tile' if tile else 'strip'} 1 of page 1 declares an image of "
        f"96 x 80 pixels, but the {'tile' if tile else 'strip'} holds {held}",
    ):
        _read(path)


@pytest.mark.parametrize("compression", ["jpeg", "jpeg2000", "png", "webp", "jpegxl"])
def test_streams_of_short_last_strips_and_tiles_load(tmp_path, compression):
    """The last strip of a page holds fewer rows; tiles at the edges are filled up."""
    page = np.dstack([_grey(50, 40)] * 3) if compression == "webp" else _grey(50, 40)
    path = tmp_path / "edges.tif"
    photometric = "rgb" if compression == "webp" else "minisblack"
    for options in ({"rowsperstrip": 16}, {"tile": (32, 32)}):
        tifffile.imwrite(path, page, compression=compression, photometric=photometric, metadata=None, **options)
        assert _read(path).shape == page.shape


@pytest.mark.parametrize(
    "compression, encode, tolerance",
    [
        ("jpeg", lambda page: _stray_byte(imagecodecs.jpeg8_encode(page)), 24),
        ("jpeg", lambda page: _app_segments(imagecodecs.jpeg8_encode(page)), 24),
        ("jpeg", lambda page: _stray_byte(_app_segments(imagecodecs.jpeg8_encode(page, lossless=True))), 0),
        ("jpegxl", lambda page: _jxl_parts(_jxl(page)), 0),
        ("jpegxl", lambda page: _behind_boxes(_jxl_parts(_jxl(page)), 1000), 0),
    ],
    ids=[
        "jpeg-stray-byte",
        "jpeg-after-1-mib-of-segments",
        "lossless-jpeg-after-both",
        "jpegxl-in-parts",
        "jpegxl-behind-boxes",
    ],
)
def test_streams_whose_header_follows_other_bytes_load(tmp_path, compression, encode, tolerance):
    page = _grey(64, 64)
    path = tmp_path / "late-header.tif"
    _one_strip_page(path, compression, encode(page))
    image = _read(path)
    assert image.shape == page.shape and np.abs(image.astype(np.int64) - page).max() <= tolerance


def _no_frame_header(stream):
    """The frame header's marker made a comment's: the scan comes first."""
    stream = bytearray(stream)
    stream[stream.find(b"\xff\xc0") + 1] = 0xFE
    return bytes(stream)


def _cut_in_segment(stream):
    """An application segment that runs past the end of the stream."""
    return bytes(stream[:2]) + b"\xff\xe1\xff\xff" + bytes(100)


def _parts_out_of_order(stream):
    raw = bytearray(_jxl_parts(stream))
    raw[raw.find(b"jxlp") + 4 : raw.find(b"jxlp") + 8] = (1).to_bytes(4, "big")
    return bytes(raw)


@pytest.mark.parametrize(
    "compression, encode",
    [
        ("jpeg", lambda: _no_frame_header(imagecodecs.jpeg8_encode(_grey(64, 64)))),
        ("jpeg", lambda: _cut_in_segment(imagecodecs.jpeg8_encode(_grey(64, 64)))),
        ("jpeg", lambda: b"\xff\xd8" + bytes(5000) + b"\xff\xd9"),
        ("jpeg", lambda: b"\xff\xd8\xff\xd8" + bytes(imagecodecs.jpeg8_encode(_grey(64, 64)))[2:]),
        ("jpeg", lambda: bytes(imagecodecs.jpeg8_encode(_grey(64, 64)))[3:]),
        ("jpeg2000", lambda: bytes(imagecodecs.jpeg2k_encode(_grey(64, 64)))[:30]),
        ("png", lambda: bytes(imagecodecs.png_encode(_grey(64, 64)))[:20]),
        ("jpegxl", lambda: _parts_out_of_order(_jxl(_grey(64, 64)))),
        ("jpegxl", lambda: _jxl_parts(_jxl(_grey(64, 64)))[:60]),
        ("jpegxl", lambda: _behind_boxes(_jxl_parts(_jxl(_grey(64, 64))), 70000)),
    ],
    ids=[
        "jpeg-scan-first",
        "jpeg-cut-in-a-segment",
        "jpeg-of-no-segments",
        "jpeg-begun-twice",
        "jpeg-without-its-start",
        "jpeg2000-cut-in-its-header",
        "png-cut-in-its-header",
        "jpegxl-parts-out-of-order",
        "jpegxl-cut-in-its-first-part",
        "jpegxl-of-more-boxes-than-any-writer-puts",
    ],
)
def test_a_stream_whose_size_cannot_be_read_is_refused_before_decoding(tmp_path, compression, encode):
    path = tmp_path / "headless.tif"
    _one_strip_page(path, compression, encode())
    kind = {"jpeg": "JPEG", "jpeg2000": "JPEG 2000", "png": "PNG", "jpegxl": "JPEG XL"}[compression]
    with pytest.raises(FileFormatError, match=f"the {kind} stream of strip 1 of page 1 holds no {kind} header"):
        _read(path)


_PEAK_SCRIPT = """
import sys
import imagecodecs._jpeg8, imagecodecs._jpegxl  # the decoders' libraries, loaded before the peak is taken
from korvex.utils.fileIO import FileIO

def peak():
    with open("/proc/self/status") as fh:
        return next(int(line.split()[1]) for line in fh if line.startswith("VmHWM:")) * 1024

before = peak()
try:
    FileIO.read_stack_image_file(sys.argv[1])
    print("loaded", peak() - before)
except Exception as exc:
    print(type(exc).__name__, peak() - before, exc)
"""


@pytest.mark.parametrize(
    "compression, encode",
    [
        ("jpeg", imagecodecs.jpeg8_encode),
        ("jpeg", lambda image: _stray_byte(imagecodecs.jpeg8_encode(image))),
        ("jpeg", lambda image: _app_segments(imagecodecs.jpeg8_encode(image))),
        ("jpegxl", lambda image: _jxl_parts(imagecodecs.jpegxl_encode(image, effort=1))),
    ],
    ids=["jpeg", "jpeg-stray-byte", "jpeg-after-1-mib-of-segments", "jpegxl-in-parts"],
)
def test_a_small_stream_declaring_a_huge_image_is_refused_before_decoding(tmp_path, compression, encode):
    path = tmp_path / "huge-stream.tif"
    _one_strip_page(path, compression, encode(np.zeros((8192, 8192), np.uint8)))
    assert path.stat().st_size < 2 << 20
    env = dict(os.environ, KORVEX_READ_LIMIT_MB=str(LIMIT_MB))
    out = subprocess.run([sys.executable, "-c", _PEAK_SCRIPT, str(path)], env=env, capture_output=True, text=True)
    kind, rise, message = out.stdout.split(" ", 2)
    assert kind == "FileFormatError" and "declares an image of 8192 x 8192 pixels" in message
    assert int(rise) < LIMIT_MB << 20  # the 64 MB image is never made


# ---------------------------------------------------------------- damaged files


def _cut_inside_last_page(path):
    tifffile.imwrite(path, _frames(6, 64, 64), compression="zlib", photometric="minisblack")
    with tifffile.TiffFile(path) as tif:
        last = tif.pages[-1]
        cut = last.dataoffsets[0] + last.databytecounts[0] // 2
    with open(path, "r+b") as fh:
        fh.truncate(cut)


def _declares_huge_pages(path):
    """Many directories that each declare a 60000 x 60000 page of a few bytes."""
    tifffile.imwrite(path, np.zeros((40, 4, 4), np.uint8), photometric="minisblack", metadata=None)
    raw = bytearray(path.read_bytes())
    for code in (256, 257):  # width and length, as SHORT or LONG values
        for at in _entries(raw, code):
            kind = int.from_bytes(raw[at + 2 : at + 4], "little")
            raw[at + 8 : at + (10 if kind == 3 else 12)] = (60000).to_bytes(2 if kind == 3 else 4, "little")
    path.write_bytes(bytes(raw))


def _entries(raw, code):
    """Byte positions of the directory entries of `code` in every page of a little-endian TIFF."""
    found, ifd = [], int.from_bytes(raw[4:8], "little")
    while ifd:
        count = int.from_bytes(raw[ifd : ifd + 2], "little")
        for j in range(count):
            at = ifd + 2 + 12 * j
            if int.from_bytes(raw[at : at + 2], "little") == code:
                found.append(at)
        ifd = int.from_bytes(raw[ifd + 2 + 12 * count : ifd + 6 + 12 * count], "little")
    return found


def _first_link_beyond(path):
    tifffile.imwrite(path, _frames(3, 8, 8), compression="zlib", photometric="minisblack")
    raw = bytearray(path.read_bytes())
    raw[4:8] = (len(raw) + 4096).to_bytes(4, "little")
    path.write_bytes(bytes(raw))


def _loop_after_unequal_pages(path):
    """A compressed stack whose last directory links back to its 20th."""
    tifffile.imwrite(path, _frames(60, 16, 16), compression="zlib", photometric="minisblack")
    raw = bytearray(path.read_bytes())
    offsets, ifd = [], int.from_bytes(raw[4:8], "little")
    while ifd:
        offsets.append(ifd)
        count = int.from_bytes(raw[ifd : ifd + 2], "little")
        link = ifd + 2 + 12 * count
        ifd = int.from_bytes(raw[link : link + 4], "little")
    raw[link : link + 4] = offsets[20].to_bytes(4, "little")
    path.write_bytes(bytes(raw))


@pytest.mark.parametrize(
    "damage, reason",
    [
        (_cut_inside_last_page, "truncated"),
        (_declares_huge_pages, "declares"),
        (_first_link_beyond, "truncated"),
        (_loop_after_unequal_pages, "points back"),
    ],
    ids=["cut-strip", "huge-pages", "first-directory-beyond", "loop-among-unequal"],
)
def test_damaged_tiffs_are_refused_with_the_reason(tmp_path, monkeypatch, damage, reason):
    monkeypatch.setenv("KORVEX_READ_LIMIT_MB", str(LIMIT_MB))
    path = tmp_path / "damaged.tif"
    damage(path)
    with pytest.raises(FileFormatError, match=reason):
        _read(path)


def _empty_directory(path, page):
    """A stack whose directory of `page` (from 0) holds no entries, as where a file
    ends in zeros."""
    tifffile.imwrite(path, _frames(3, 8, 8), photometric="minisblack", metadata=None)
    raw = bytearray(path.read_bytes())
    ifd = int.from_bytes(raw[4:8], "little")
    for _ in range(page):
        ifd = int.from_bytes(raw[ifd + 2 + 12 * raw[ifd] : ifd + 6 + 12 * raw[ifd]], "little")
    following = raw[ifd + 2 + 12 * raw[ifd] : ifd + 6 + 12 * raw[ifd]]
    raw[ifd : ifd + 6] = b"\0\0" + following
    path.write_bytes(bytes(raw))


def _undefined_type(path, code):
    """A stack whose second page's tag `code` has a data type that TIFF does not define."""
    tifffile.imwrite(path, _frames(3, 8, 8), photometric="minisblack", metadata=None)
    raw = bytearray(path.read_bytes())
    raw[_entries(raw, code)[1] + 2 : _entries(raw, code)[1] + 4] = (99).to_bytes(2, "little")
    path.write_bytes(bytes(raw))


def _description_beyond(path):
    tifffile.imwrite(path, _frames(3, 8, 8), photometric="minisblack", metadata=None, description="x" * 40)
    raw = bytearray(path.read_bytes())
    (at,) = _entries(raw, 270)
    raw[at + 8 : at + 12] = (len(raw) + 1000).to_bytes(4, "little")
    path.write_bytes(bytes(raw))


def _directory_offsets(raw):
    offsets, ifd = [], int.from_bytes(raw[4:8], "little")
    while ifd:
        offsets.append(ifd)
        ifd = int.from_bytes(raw[ifd + 2 + 12 * raw[ifd] : ifd + 6 + 12 * raw[ifd]], "little")
    return offsets


def _noise(path, start=8, stop=None, bigtiff=False):
    """A zlib stack whose bytes from `start` to `stop` are overwritten with noise."""
    tifffile.imwrite(path, _frames(3, 16, 16), compression="zlib", photometric="minisblack", bigtiff=bigtiff)
    raw = bytearray(path.read_bytes())
    stop = len(raw) if stop is None else stop
    raw[start:stop] = np.random.default_rng(7).integers(0, 256, stop - start, dtype=np.uint8).tobytes()
    path.write_bytes(bytes(raw))


def _noise_over_directory(path, page):
    tifffile.imwrite(path, _frames(3, 16, 16), compression="zlib", photometric="minisblack", metadata=None)
    ifd = _directory_offsets(path.read_bytes())[page]
    _noise(path, ifd, ifd + 60)


def _cut_inside_directory(path, page):
    tifffile.imwrite(path, _frames(3, 16, 16), compression="zlib", photometric="minisblack", metadata=None)
    raw = path.read_bytes()
    path.write_bytes(raw[: _directory_offsets(raw)[page] + 40])


def _overwritten_strip_count(path):
    """A stack of 4 strips a page whose second page's second strip count is noise."""
    tifffile.imwrite(path, _frames(3, 16, 16), photometric="minisblack", metadata=None, rowsperstrip=4)
    raw = bytearray(path.read_bytes())
    at = _entries(raw, 279)[1]
    where = int.from_bytes(raw[at + 8 : at + 12], "little") + 4
    raw[where : where + 4] = (0x9E3779B9).to_bytes(4, "little")
    path.write_bytes(bytes(raw))


def _values_after_data(path, cut):
    """One 16 x 16 page of 4 strips whose directory comes first and whose description,
    strip offsets and strip counts follow its data (as some writers lay them out), cut
    `cut` bytes after the data begin."""
    entries, data = [], 8 + 2 + 9 * 12 + 4
    values = data + 256
    text = b"an instrument's description\0"

    def entry(code, kind, count, value):
        entries.append(struct.pack("<HHI", code, kind, count) + value)

    entry(256, 3, 1, struct.pack("<HH", 16, 0))
    entry(257, 3, 1, struct.pack("<HH", 16, 0))
    entry(258, 3, 1, struct.pack("<HH", 8, 0))
    entry(262, 3, 1, struct.pack("<HH", 1, 0))
    entry(270, 2, len(text), struct.pack("<I", values))
    entry(273, 4, 4, struct.pack("<I", values + len(text)))
    entry(277, 3, 1, struct.pack("<HH", 1, 0))
    entry(278, 3, 1, struct.pack("<HH", 4, 0))
    entry(279, 4, 4, struct.pack("<I", values + len(text) + 16))
    raw = b"II*\0" + struct.pack("<IH", 8, 9) + b"".join(entries) + bytes(4) + _frames(1, 16, 16).tobytes()
    raw += text + struct.pack("<4I", *(data + 64 * i for i in range(4))) + struct.pack("<4I", 64, 64, 64, 64)
    path.write_bytes(raw[: data + cut])


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda p: _empty_directory(p, 0), "is truncated: the directory of page 1 holds no entries"),
        (lambda p: _empty_directory(p, 1), "is truncated: the directory of page 2 holds no entries"),
        (_description_beyond, r"tag ImageDescription \(270\) of page 1 points to data outside the file"),
        (lambda p: _undefined_type(p, 273), r"tag StripOffsets \(273\) of page 2 has a data type that TIFF does not"),
        (lambda p: _undefined_type(p, 258), r"tag BitsPerSample \(258\) of page 2 has a data type that TIFF does not"),
        (_noise, "is damaged: the directory of page 1 holds entries of data types that TIFF does not define"),
        (lambda p: _noise(p, 16, bigtiff=True), "is damaged: the directory of page 1 holds entries of data types"),
        (lambda p: _noise_over_directory(p, 1), "is damaged: the directory of page 2 holds entries of data types"),
        (_overwritten_strip_count, "is damaged: the data of page 2 overlap or turn back, and one part points to data"),
        (lambda p: _cut_inside_directory(p, 1), "is truncated$"),
        (lambda p: _values_after_data(p, 100), r"is truncated: its tag ImageDescription \(270\) of page 1 points to"),
        (lambda p: _values_after_data(p, 256 + 40), r"is truncated: its tag StripOffsets \(273\) of page 1 points to"),
    ],
    ids=[
        "first-directory-empty",
        "later-directory-empty",
        "tag-value-beyond",
        "offsets-type",
        "bits-type",
        "noise-after-the-header",
        "noise-after-the-bigtiff-header",
        "noise-over-a-directory",
        "noise-over-a-strip-count",
        "cut-inside-a-directory",
        "cut-inside-the-data",
        "cut-inside-the-values",
    ],
)
def test_damage_is_named_in_the_files_terms(tmp_path, damage, message):
    path = tmp_path / "damaged.tif"
    damage(path)
    with pytest.raises(FileFormatError, match=message) as caught:
        _read(path)
    assert "tifffile" not in str(caught.value)


def test_non_finite_floats_are_data(tmp_path):
    data = _frames(3, 8, 8, dtype=np.float32)
    data[0, 0, 0], data[1, 2, 3], data[2, 7, 7] = np.nan, np.inf, -np.inf
    path = tmp_path / "floats.tif"
    tifffile.imwrite(path, data, compression="zlib", predictor="floatingpoint", photometric="minisblack")
    assert np.array_equal(_read(path), data, equal_nan=True)
