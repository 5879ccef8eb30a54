"""The host's TIFF stack reader on the layouts that writers produce: compressed and
uncompressed stacks of many pages, pages written one by one or laid out unlike each
other, planar colour, previews, the common compressions, and damaged files."""

import os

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


def test_non_finite_floats_are_data(tmp_path):
    data = _frames(3, 8, 8, dtype=np.float32)
    data[0, 0, 0], data[1, 2, 3], data[2, 7, 7] = np.nan, np.inf, -np.inf
    path = tmp_path / "floats.tif"
    tifffile.imwrite(path, data, compression="zlib", predictor="floatingpoint", photometric="minisblack")
    assert np.array_equal(_read(path), data, equal_nan=True)
