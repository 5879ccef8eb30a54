"""TIFF stacks for the platform's stack reader.

A stack is every page of the file's main chain of page directories, in chain order;
reduced-resolution pages (previews) are left out and every other page must have the
stack's image size and element type. The chain is walked here rather than by
tifffile, so that a chain that loops or leaves the file is refused, and the memory
that the pages declare is checked against the read limit before anything large is
made; tifffile and its codecs then decode the pages.

Directories are read in spans of the file, never through a memory map: a file that
shrinks or fails while it is read (a network share) ends in an error, not in a signal
that ends the program."""

from __future__ import annotations

import logging
import math
import os
import re
import struct

import numpy as np

from ._codestreams import StreamBytes, codestream_size, iter_boxes
from ._readlimit import FileFormatError, _failure_text, _ReadBudget

# Tags that set a page's size, element type or kind (a preview or not), those that set
# how its data are decoded, and those that place its data.
_TIFF_SIZE_TAGS = frozenset({254, 256, 257, 258, 262, 277, 284, 338, 339, 530, 32997})
_TIFF_DECODE_TAGS = frozenset({259, 266, 278, 317, 322, 323, 32998})
_TIFF_STRIP_TAGS = {273: "offsets", 324: "offsets", 279: "counts", 325: "counts"}
_TIFF_JPEG_TABLES = 347
_TIFF_TYPE_SIZES = {
    1: 1,
    2: 1,
    3: 2,
    4: 4,
    5: 8,
    6: 1,
    7: 1,
    8: 2,
    9: 4,
    10: 8,
    11: 4,
    12: 8,
    13: 4,
    16: 8,
    17: 8,
    18: 8,
}
_TIFF_UINT_TYPES = {3: 2, 4: 4, 13: 4, 16: 8}
# Most bytes of page directories gathered at once (beyond it each page is read
# instead), the longest span of the file read in one piece to gather them, and the
# bytes read ahead when a directory is followed on its own.
_TIFF_GATHER_LIMIT = 64 << 20
_TIFF_SPAN = 32 << 20
_TIFF_WINDOW = 16 << 10
# Memory taken by one page that tifffile reads in full (its tags), by one page that is
# read as a copy of another's layout, and by one directory of the chain.
_TIFF_PAGE_COST = 16 << 10
_TIFF_FRAME_COST = 1 << 10
_TIFF_CHAIN_COST = 16
# Entries of a page directory judged to tell a file cut short from one overwritten.
_TIFF_JUDGED_ENTRIES = 1024
# Pages smaller than this are decoded on one thread: handing each to a pool of threads
# costs more than decoding it.
_TIFF_SMALL_PAGE = 64 << 10
# Compressions whose strips and tiles are streams that declare their own image size,
# by the name of the stream's format: JPEG (and JPEG-LS), JPEG 2000, PNG, WebP, JPEG XL.
_TIFF_SIZED_STREAMS = {
    6: "JPEG",
    7: "JPEG",
    33007: "JPEG",
    34892: "JPEG",
    33003: "JPEG 2000",
    33004: "JPEG 2000",
    33005: "JPEG 2000",
    34712: "JPEG 2000",
    34933: "PNG",
    34927: "WebP",
    50001: "WebP",
    50002: "JPEG XL",
    52546: "JPEG XL",
}
_PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_JXL_CONTAINER = b"\x00\x00\x00\x0cJXL \r\n\x87\n"
# Bytes of a JPEG XL codestream that hold its size header: the signature, then at most
# 68 bits.
_JXL_HEAD = 11
# Width to height ratios that a JPEG XL size header names by number (1 to 7).
_JXL_RATIOS = ((1, 1), (12, 10), (4, 3), (3, 2), (16, 9), (5, 4), (2, 1))


class _TiffLayout:
    """A TIFF file's byte order, the sizes of its directory fields and the offsets of
    its page directories in chain order (`offsets`, with their numbers of entries in
    `counts`)."""

    def __init__(self, path: str, size: int, budget: _ReadBudget | None = None):
        self.path, self.size, self.budget = path, size, budget
        with open(path, "rb") as fh:
            head = fh.read(16)
        if len(head) < 8 or head[:2] not in (b"II", b"MM"):
            raise FileFormatError(f"Not a TIFF file: {path}")
        self.order = "<" if head[:2] == b"II" else ">"
        magic = struct.unpack(self.order + "H", head[2:4])[0]
        if magic == 42:
            first, self.count_size, self.entry_size, self.offset_size = (
                struct.unpack(self.order + "I", head[4:8])[0],
                2,
                12,
                4,
            )
        elif magic == 43 and len(head) >= 16:
            first, self.count_size, self.entry_size, self.offset_size = (
                struct.unpack(self.order + "Q", head[8:16])[0],
                8,
                20,
                8,
            )
        else:
            raise FileFormatError(f"Not a TIFF file: {path}")
        self.file = open(path, "rb")  # closed by close()
        self.scratch = np.empty(0, np.uint8)
        self.window_at, self.window = 0, b""
        self.unlike: int | None = None  # set by alike_strips: the first page not laid out as the others
        try:
            self.offsets, self.counts = self._chain(first)
        except BaseException:
            self.close()
            raise

    def close(self):
        self.file.close()

    def _truncated(self):
        return FileFormatError(f"The TIFF file {self.path} is truncated")

    def sound(self, offset: int) -> bool:
        """Whether the page directory at `offset` holds entries of the data types that
        TIFF defines, as far as the file holds it (its first entries are judged). A
        file cut short keeps sound directories before the cut; bytes overwritten with
        others make entries of types that TIFF does not define."""
        cs, es = self.count_size, self.entry_size
        try:
            with open(self.path, "rb") as fh:
                head = os.pread(fh.fileno(), cs, offset)
                if len(head) < cs:
                    return True
                count = int.from_bytes(head, "little" if self.order == "<" else "big")
                held = max(0, min(count, _TIFF_JUDGED_ENTRIES, (self.size - offset - cs) // es))
                raw = os.pread(fh.fileno(), held * es, offset + cs)
        except OSError:  # the file went away: nothing to judge
            return True
        held = len(raw) // es
        types = np.frombuffer(raw, f"{self.order}u2", held * es // 2).reshape(held, es // 2)[:, 1]
        return bool(np.isin(types, list(_TIFF_TYPE_SIZES)).all())

    def _ends_early(self, holder: int, number: int):
        """The error for a page directory (`holder`, page `number` of the chain; -1
        for the file's header) that reaches or points past the end of the file: the
        file was cut short when the directory is sound, and is damaged when it is not."""
        if holder >= 0 and not self.sound(holder):
            return FileFormatError(
                f"The TIFF file {self.path} is damaged: the directory of page {number} holds entries of data types "
                "that TIFF does not define"
            )
        return self._truncated()

    def read(self, start: int, length: int) -> np.ndarray:
        """`length` bytes from `start`, in a buffer that the next read reuses (callers
        copy what they keep)."""
        if len(self.scratch) < length:
            self.scratch = np.empty(max(length, 2 * len(self.scratch)), np.uint8)
        view = self.scratch[:length]
        done = 0
        while done < length:
            got = os.preadv(self.file.fileno(), [view[done:]], start + done)
            if got <= 0:
                raise self._truncated()
            done += got
        return view

    def number(self, position: int, nbytes: int) -> int:
        """The unsigned number of `nbytes` bytes at `position`, through a window of the
        file read ahead, so that directories that lie close together are read at once
        and none is read twice."""
        at = position - self.window_at
        if at < 0 or at + nbytes > len(self.window):
            self.window_at, at = position, 0
            self.window = os.pread(self.file.fileno(), max(nbytes, _TIFF_WINDOW), position)
            if len(self.window) < nbytes:
                raise self._truncated()
        return int.from_bytes(self.window[at : at + nbytes], "little" if self.order == "<" else "big")

    def uint(self, positions, nbytes: int) -> np.ndarray:
        """Unsigned numbers of `nbytes` bytes at each of `positions` (int64)."""
        raw = self.rows(positions, nbytes, bounded=False)
        return raw.view(np.dtype(f"{self.order}u{nbytes}")).reshape(-1).astype(np.int64)

    def _chain(self, offset: int):
        """Offsets of the page directories, in chain order, and their numbers of
        entries. A chain that points back to an earlier directory or beyond the file is
        refused instead of being followed without end.

        Each directory is read once. Most writers lay out the directories of pages of
        one size at equal distances: once two steps of the chain are alike, as many
        further directories as the run already holds are checked at once (the run's
        length doubles with every block that fits); the first directory that does not
        fit ends the guess, and the chain is followed one directory at a time until two
        steps are alike again. A guess that misses thus reads no more than its run has
        saved, and unequally spaced directories (compressed pages) cost one read each."""
        cs, es, osz, size = self.count_size, self.entry_size, self.offset_size, self.size
        blocks: list[np.ndarray] = []  # offsets of the directories, in pieces
        counts: list[np.ndarray] = []  # their numbers of entries
        single: list[int] = []  # directories followed one by one since the last piece
        single_counts: list[int] = []

        def keep(found: np.ndarray, entries: np.ndarray):
            if self.budget is not None:
                self.budget.take(len(found) * _TIFF_CHAIN_COST, "page directories")
            blocks.append(found)
            counts.append(entries)

        def flush():
            if single:
                keep(np.array(single, np.int64), np.array(single_counts, np.int64))
                single.clear()
                single_counts.clear()

        highest = -1  # every directory so far lies at or below this offset
        last = -1  # the directory that points to `offset` (-1: the file's header)
        seen: set[int] | None = None  # every offset so far, once the chain has turned back
        run_step = run_entries = run_length = 0  # the last `run_length` directories lie `run_step` apart

        def walked():
            return sum(len(b) for b in blocks) + len(single)

        while offset:
            if offset + cs > size:
                raise self._ends_early(last, walked())
            if offset <= highest:
                if seen is None:
                    flush()
                    seen = set(np.concatenate(blocks).tolist())
                if offset in seen:
                    raise FileFormatError(
                        f"The TIFF file {self.path} is damaged: its page directory points back to an earlier page"
                    )
            count = self.number(offset, cs)
            link = offset + cs + count * es
            if link + osz > size:
                raise self._ends_early(offset, walked() + 1)
            following = self.number(link, osz)
            single.append(offset)
            single_counts.append(count)
            if len(single) >= 4096:
                flush()
            highest = max(highest, offset)
            if seen is not None:
                seen.add(offset)
            step = following - offset
            if step > 0 and step == run_step and count == run_entries:
                run_length += 1
            else:
                run_step, run_entries, run_length = step, count, 1
            last, offset = offset, following
            if following == 0 or step <= 0 or run_length < 2:
                continue
            width = cs + count * es + osz
            while True:
                fitting = (size - width - offset) // step + 1
                guess = min(run_length, fitting, 1 << 16)
                if step <= width + 8192:  # close together: one read of their span
                    guess = min(guess, max(1, _TIFF_SPAN // step))
                if guess < 2 or offset <= highest:
                    break
                candidates = offset + step * np.arange(guess, dtype=np.int64)
                if step <= width + 8192:
                    span = self.read(offset, int(candidates[-1]) + width - offset)
                    counts_read = np.ndarray(guess, f"{self.order}u{cs}", span, 0, (step,))
                    links_read = np.ndarray(guess, f"{self.order}u{osz}", span, width - osz, (step,))
                else:
                    fields = self.rows(candidates, width, False, np.r_[0:cs, width - osz : width])
                    counts_read = fields[:, :cs].copy().view(f"{self.order}u{cs}").ravel()
                    links_read = fields[:, cs:].copy().view(f"{self.order}u{osz}").ravel()
                good = (counts_read == count) & (links_read.astype(np.int64) == candidates + step)
                taken = guess if good.all() else int(np.argmin(good))
                if taken:
                    flush()
                    keep(candidates[:taken], np.full(taken, count, np.int64))
                    highest = int(candidates[taken - 1])
                    if seen is not None:
                        seen.update(candidates[:taken].tolist())
                    last, offset = highest, highest + step
                    run_length += taken
                if taken < guess:
                    run_step = run_length = 0
                    break
        flush()
        if not blocks:
            return np.empty(0, np.int64), np.empty(0, np.int64)
        return np.concatenate(blocks), np.concatenate(counts)

    def rows(self, starts: np.ndarray, width: int, bounded: bool = True, columns=None):
        """The `width` bytes at each of `starts` as rows of a (len, width) array, or only
        the given byte `columns` of them (None when `bounded` and they would exceed
        _TIFF_GATHER_LIMIT). Rows that lie close together are taken from one read of
        their span, distant ones one by one."""
        starts = np.asarray(starts, dtype=np.int64)
        count = len(starts)
        if bounded and count * width > _TIFF_GATHER_LIMIT:
            return None
        out = np.empty((count, width if columns is None else len(columns)), np.uint8)
        if count == 0 or width == 0:
            return out
        if count > 1 and (np.diff(starts) < 0).any():
            order = np.argsort(starts, kind="stable")
            out[order] = self.rows(starts[order], width, bounded=False, columns=columns)
            return out

        def keep(rows):
            return rows if columns is None else np.take(rows, columns, axis=1)

        i = 0
        while i < count:
            low = int(starts[i])
            j = max(i + 1, int(np.searchsorted(starts, low + _TIFF_SPAN - width, side="right")))
            span = int(starts[j - 1]) + width - low
            if span > (j - i) * (width + 8192) + (1 << 16):  # far apart: row by row
                for k in range(i, j):
                    out[k] = keep(self.read(int(starts[k]), width)[None])[0]
                i = j
                continue
            buf = self.read(low, span)
            part = starts[i:j] - low
            steps = np.diff(part)
            if len(part) > 1 and (steps == steps[0]).all():
                out[i:j] = keep(
                    np.lib.stride_tricks.as_strided(
                        buf, shape=(j - i, width), strides=(int(steps[0]), 1), writeable=False
                    )
                )
            else:
                step = max(1, (1 << 20) // width)
                for k in range(0, j - i, step):
                    stop = min(k + step, j - i)
                    out[i + k : i + stop] = keep(buf[part[k:stop, None] + np.arange(width)])
            i = j
        return out

    def words(self, starts: np.ndarray, width: int, columns) -> np.ndarray | None:
        """The given 4-byte word `columns` of the `width` bytes at each of `starts`, as
        read (file byte order); None when that would gather too much at once."""
        starts = np.asarray(starts, dtype=np.int64)
        if len(starts) > 1 and width % 4 == 0:
            steps = np.diff(starts)
            span = int(starts[-1]) + width - int(starts[0])
            if steps[0] > 0 and (steps == steps[0]).all() and span <= _TIFF_GATHER_LIMIT:
                buf = self.read(int(starts[0]), span)
                view = np.ndarray((len(starts), width // 4), np.uint32, buf, strides=(int(steps[0]), 4))
                return np.take(view, columns, axis=1)
        rows = self.rows(starts, width)
        return None if rows is None else np.take(rows.view(np.uint32), columns, axis=1)

    def alike_strips(self, first: int = 1):
        """The strip (or tile) offsets and byte counts of the pages from `first` on, as
        two arrays of one row per page, when those pages' directories are laid out alike
        and hold the same values but for where their data lie: each of them is then read
        as the page `first` is. None when they are not alike; `unlike` then holds the
        first page (from 0) whose directory differs from page `first`'s, where one was
        found. Every page's data are checked to lie within the file.

        The directories are compared as columns of 4-byte words (an entry is 3 words, 5
        in BigTIFF: code and type, count, value)."""
        offsets, counts = self.offsets[first:], self.counts[first:]
        if not len(offsets):
            return None
        if (counts != counts[0]).any():
            self.unlike = first + int(np.argmax(counts != counts[0]))
            return None
        cs, es = self.count_size, self.entry_size
        count = int(counts[0])
        width = count * es
        if width == 0:
            return None
        per_entry, value_at, value_size = es // 4, 4 + (es - 4) // 2, (es - 4) // 2
        value_words = range(value_at // 4, per_entry)
        sample = self.read(int(offsets[0]) + cs, width).tobytes()
        compared, values = [], []  # word columns compared between pages; value words taken along
        far, strips = [], {}
        for j in range(count):
            base, head = j * es, j * per_entry
            code, kind, number = struct.unpack(
                self.order + "HH" + ("I" if es == 12 else "Q"), sample[base : base + value_at]
            )
            nbytes = number * _TIFF_TYPE_SIZES.get(kind, 1)
            compared.append(head)
            if code == _TIFF_JPEG_TABLES:
                return None  # tables of each page's own
            if code in _TIFF_STRIP_TAGS:
                if kind not in _TIFF_UINT_TYPES or nbytes > 1 << 20:
                    return None
                compared.extend(range(head + 1, head + value_at // 4))
                strips[_TIFF_STRIP_TAGS[code]] = (len(values), nbytes, _TIFF_UINT_TYPES[kind])
                values.extend(head + w for w in value_words)
            elif code in _TIFF_SIZE_TAGS or code in _TIFF_DECODE_TAGS:
                compared.extend(range(head + 1, head + value_at // 4))
                if nbytes <= value_size:
                    compared.extend(head + w for w in value_words)
                else:
                    far.append((len(values), nbytes))
                    values.extend(head + w for w in value_words)
            # the values of other tags (texts, resolutions, page numbers) leave the image as it is
        if set(strips) != {"offsets", "counts"}:
            return None
        # The pages are compared with the first in groups that gather at most
        # _TIFF_GATHER_LIMIT bytes each, so that any number of pages is recognised.
        largest = max([width] + [n for _, n in far] + [n for _, n, _ in strips.values()])
        group = max(1, _TIFF_GATHER_LIMIT // largest)
        reference: dict = {}  # the first page's compared words and far values
        found: tuple[list, list] = ([], [])
        for begin in range(0, len(offsets), group):
            part = self._alike_part(
                offsets[begin : begin + group], width, compared, values, far, strips, reference, first + begin
            )
            if part is None:
                return None
            found[0].append(part[0])
            found[1].append(part[1])
        return np.concatenate(found[0]), np.concatenate(found[1])

    def _alike_part(self, offsets, width, compared, values, far, strips, reference, base: int):
        """alike_strips for the directories at `offsets` (of one group, the first of
        them page `base` from 0), compared with the first page's words and values in
        `reference` (filled from the first group)."""
        cs, osz = self.count_size, self.offset_size
        value_size = (self.entry_size - 4) // 2
        taken = self.words(offsets + cs, width, compared + values)
        if taken is None:
            return None
        value_bytes = np.ascontiguousarray(taken[:, len(compared) :]).view(np.uint8)  # value_size bytes each

        def value_rows(index: int, nbytes: int):
            """Each page's value bytes of the tag whose value words start at `index`."""
            field = value_bytes[:, index * 4 : index * 4 + value_size]
            if nbytes <= value_size:
                return np.ascontiguousarray(field[:, :nbytes])
            where = np.ascontiguousarray(field[:, :osz]).view(f"{self.order}u{osz}").ravel()
            if nbytes > self.size or (where > self.size - nbytes).any():
                raise self._truncated()
            return self.rows(where.astype(np.int64), nbytes)

        words = reference.setdefault("words", taken[0, : len(compared)].copy())
        differ = (taken[:, : len(compared)] != words).any(axis=1)
        if differ.any():
            self.unlike = base + int(np.argmax(differ))
            return None
        for index, nbytes in far:
            rows = value_rows(index, nbytes)
            if rows is None:
                return None
            differ = (rows != reference.setdefault(index, rows[0].copy())).any(axis=1)
            if differ.any():
                self.unlike = base + int(np.argmax(differ))
                return None
        ends = []
        for name in ("offsets", "counts"):
            index, nbytes, size = strips[name]
            rows = value_rows(index, nbytes)
            if rows is None:
                return None
            ends.append(np.ascontiguousarray(rows).view(f"{self.order}u{size}").astype(np.uint64))
        if ends[0].shape != ends[1].shape:
            return None
        if (ends[0] > self.size).any() or (ends[1] > self.size).any() or (ends[0] + ends[1] > self.size).any():
            raise _outside(self.path, ends[0], ends[1], self.size, base)
        return ends[0].astype(np.int64), ends[1].astype(np.int64)


# ---------------------------------------------------------------- compressed streams
# A JPEG, JPEG 2000, PNG, WebP or JPEG XL strip (or tile) is a stream that declares its
# own image size, and its decoder makes an image of that size, whatever the page says.
# A stream of another size than its strip is damaged: it is refused before it is
# decoded, so that a few bytes declaring a huge image neither fill the memory nor load
# as a crop of it.


def _png_size(stream: StreamBytes):
    data = stream.get(0, 24)
    if data[:8] != _PNG_SIGNATURE or len(data) < 24 or data[12:16] != b"IHDR":
        return None
    cols, rows = struct.unpack_from(">II", data, 16)
    return rows, cols


def _webp_size(stream: StreamBytes):
    data = stream.get(0, 30)
    if len(data) < 30 or data[:4] != b"RIFF" or data[8:12] != b"WEBP":
        return None
    chunk = data[12:16]
    if chunk == b"VP8 " and data[23:26] == b"\x9d\x01\x2a":  # lossy: a key frame
        cols, rows = struct.unpack_from("<HH", data, 26)
        return rows & 0x3FFF, cols & 0x3FFF
    if chunk == b"VP8L" and data[20] == 0x2F:  # lossless: 14 bits each, less one
        bits = struct.unpack_from("<I", data, 21)[0]
        return ((bits >> 14) & 0x3FFF) + 1, (bits & 0x3FFF) + 1
    if chunk == b"VP8X":  # extended: the canvas, 24 bits each, less one
        return int.from_bytes(data[27:30], "little") + 1, int.from_bytes(data[24:27], "little") + 1
    return None


def _jxl_codestream(stream: StreamBytes) -> bytes | None:
    """The first `_JXL_HEAD` bytes of a JPEG XL codestream (fewer when it is shorter),
    bare or in a container: its codestream box, or its codestream parts joined in
    order (a part's payload follows its 4-byte index, whose top bit marks the last).
    None when there is no codestream, or its parts are out of order."""
    if stream.get(0, 2) == b"\xff\x0a":
        return stream.get(0, _JXL_HEAD)
    if stream.get(0, 12) != _JXL_CONTAINER:
        return None
    joined, expected = b"", 0
    for kind, payload in iter_boxes(stream, 12):
        if kind == b"jxlc":
            return None if expected else payload.get(0, _JXL_HEAD)
        if kind != b"jxlp":
            continue
        index = int.from_bytes(payload.get(0, 4), "big")
        if payload.length < 4 or index & 0x7FFFFFFF != expected:
            return None
        joined += payload.get(4, _JXL_HEAD - len(joined))
        expected += 1
        if len(joined) >= _JXL_HEAD or index & 0x80000000:
            break
    return joined if expected else None


def _jxl_size(stream: StreamBytes):
    """The size header of a JPEG XL codestream: bits read from the lowest up; each
    side either a multiple of 8 in 5 bits or one of four widths chosen by 2 bits, the
    width possibly as a fixed ratio of the height."""
    head = _jxl_codestream(stream)
    if head is None or head[:2] != b"\xff\x0a" or len(head) < _JXL_HEAD:
        return None
    bits, at = int.from_bytes(head[2:_JXL_HEAD], "little"), 0

    def take(n):
        nonlocal at
        value = (bits >> at) & ((1 << n) - 1)
        at += n
        return value

    def side(small):
        return (take(5) + 1) * 8 if small else take((9, 13, 18, 30)[take(2)]) + 1

    small = take(1)
    rows = side(small)
    ratio = take(3)
    if ratio:
        num, den = _JXL_RATIOS[ratio - 1]
        return rows, rows * num // den
    return rows, side(small)


def _stream_size(kind: str, stream: StreamBytes) -> tuple[int, int, int] | None:
    """(rows, columns, samples per pixel) that a stream of format `kind` declares
    (samples 0 where they are not compared); None when its header cannot be read."""
    if kind in ("JPEG", "JPEG 2000"):
        size = codestream_size(stream)
        return None if size is None else (int(size[0]), int(size[1]), int(size[2]))
    size = {"PNG": _png_size, "WebP": _webp_size, "JPEG XL": _jxl_size}[kind](stream)
    return None if size is None else (*size, 0)


def _check_streams(page, starts, lengths, path: str, first: int):
    """Refuses a strip or tile of `page`'s layout whose compressed stream declares
    another size than the strip or tile holds, or whose header cannot be read (its
    decoder would make an image of a size not checked). `starts` and `lengths` hold
    the strips of one page a row, the first row being page `first` (from 0) of the
    chain. The last strip of a page may hold fewer rows than the others; a stream of
    the full strip height fits it too (some writers fill it up). A JPEG stream may lay
    a row's samples out as fewer columns of more components (lossless JPEG in raw
    camera files): its columns times components are then the strip's. A page whose
    JPEG header is shared by all its tiles (a header before raw tiles) has that header
    checked instead."""
    kind = _TIFF_SIZED_STREAMS.get(int(page.compression))
    if kind is None:
        return
    starts, lengths = np.atleast_2d(starts), np.atleast_2d(lengths)
    segments = starts.shape[1]
    samples = 1 if page.planarconfig == 2 else int(page.samplesperpixel)
    if page.is_tiled:
        if page.tiledepth > 1 or page.imagedepth > 1:
            return
        what, cols = "tile", int(page.tilewidth)
        held = [(int(page.tilelength),) * 2] * segments
    else:
        what, cols, length = "strip", int(page.imagewidth), int(page.imagelength)
        step = max(1, min(int(page.rowsperstrip or length), length))
        per_plane = -(-length // step)
        held = [(min(step, length - (k % per_plane) * step), step) for k in range(segments)]

    def check(stream: StreamBytes, k: int, number: int, part: str):
        size = _stream_size(kind, stream)
        if size is None:
            raise FileFormatError(
                f"The TIFF file {path} is damaged: the {kind} stream of {part} of page {number} holds no "
                f"{kind} header that declares its image size"
            )
        if size[0] in held[k] and (size[1] == cols or size[1] * size[2] == cols * samples):
            return
        raise FileFormatError(
            f"The TIFF file {path} is damaged: the {kind} stream of {part} of page {number} declares an image "
            f"of {size[0]} x {size[1]} pixels, but the {what} holds {held[k][0]} x {cols} (rows x columns)"
        )

    shared = getattr(page, "jpegheader", None)
    if shared is not None and kind == "JPEG":
        check(StreamBytes(shared), 0, first + 1, f"the {what}s")
        return
    with open(path, "rb") as fh:
        fd = fh.fileno()
        for row in range(starts.shape[0]):
            for k in range(segments):
                start, count = int(starts[row, k]), int(lengths[row, k])
                if count <= 0:
                    continue
                stream = StreamBytes(read=lambda at, n, start=start: os.pread(fd, n, start + at), length=count)
                check(stream, k, first + row + 1, f"{what} {k + 1}")


def _check_page_streams(page, index: int, path: str):
    _check_streams(page, [page.dataoffsets], [page.databytecounts], path, index)


class _CollectErrors(logging.Handler):
    """Collects the error records a library logs instead of raising."""

    def __init__(self):
        super().__init__(logging.ERROR)
        self.messages: list[str] = []

    def emit(self, record):
        self.messages.append(record.getMessage())


# What tifffile logs of a tag it could not read (the tag's code, where its entry lies
# and why) and of a page (its place in the chain and what is wrong).
_TAG_PROBLEM = re.compile(r"<tifffile\.TiffTag (\d+) @(\d+)> ([^'\"]*)")
_PAGE_PROBLEM = re.compile(r"<tifffile\.TiffPage (\d+) @\d+> (.*)")
_VALUE_OUTSIDE = re.compile(r"invalid value offset (\d+)")
_TAG_REASONS = (
    (_VALUE_OUTSIDE, "points to data outside the file (at byte {0})"),
    (re.compile(r"invalid data type"), "has a data type that TIFF does not define"),
)


def _problem_text(message: str, layout: _TiffLayout, path: str) -> str:
    """A problem that tifffile logged, in the reader's words: a damaged tag is named
    with the page whose directory holds it."""
    from tifffile import TIFF

    found = _TAG_PROBLEM.search(message)
    if found is None:
        page = _PAGE_PROBLEM.search(message)
        if page is not None:  # tifffile names the page by its place in the chain
            message = f"page {int(page[1]) + 1}: {page[2]}"
        return f"The TIFF file {path} is damaged or truncated: {message}"
    code, where, reason = int(found[1]), int(found[2]), found[3].strip()
    ends = layout.offsets + layout.count_size + layout.counts * layout.entry_size
    holding = np.flatnonzero((layout.offsets <= where) & (where < ends))
    # A value that begins past the file's header and runs past its end, in a sound
    # directory, was cut off with the end of the file.
    beyond = _VALUE_OUTSIDE.search(reason)
    state = "damaged"
    if beyond and int(beyond[1]) >= 8 and len(holding) and layout.sound(int(layout.offsets[holding[0]])):
        state = "truncated"
    for pattern, words in _TAG_REASONS:
        match = pattern.search(reason)
        if match:
            reason = words.format(*match.groups())
            break
    page = f" of page {int(holding[0]) + 1}" if len(holding) else ""
    name = TIFF.TAGS.get(code, "")
    tag = f"{name} ({code})" if name else str(code)
    return f"The TIFF file {path} is {state}: its tag {tag}{page} {reason}"


def _refuse_unlike(pages, path: str):
    """Refuses pages of more than one size or type, naming the first page of each."""
    kinds: dict = {}
    for pg in pages:
        kinds.setdefault((tuple(pg.shape), pg.dtype), int(pg.index))
    if len(kinds) > 1:
        names = [f"page {index + 1}: {shape} {dtype}" for (shape, dtype), index in kinds.items()]
        raise FileFormatError(
            f"The TIFF file {path} holds pages of different sizes or types ({'; '.join(names)}); "
            "a stack needs every page alike. Save the pages as separate files or resize them to one size."
        )


def _outside(path: str, starts, lengths, size: int, first: int) -> FileFormatError:
    """The error for pages whose data (strips or tiles: a row of `starts` and
    `lengths` for each page, the first row page `first` from 0) run past the end of the
    file. The file was cut short when the first such page's data follow each other in
    the file as its writer laid them out; it is damaged when they overlap or turn back
    (numbers overwritten with others)."""
    starts = np.atleast_2d(np.asarray(starts, np.uint64))
    lengths = np.atleast_2d(np.asarray(lengths, np.uint64))
    ends = starts + np.minimum(lengths, np.uint64(1 << 62))  # no sum wraps around
    row = int(np.flatnonzero(((starts > size) | (lengths > size) | (ends > size)).any(axis=1))[0])
    if (starts[row, 1:] < ends[row, :-1]).any():
        at = int(starts[row][(starts[row] > size) | (ends[row] > size)][0])
        return FileFormatError(
            f"The TIFF file {path} is damaged: the data of page {first + row + 1} overlap or turn back, and one "
            f"part points to data outside the file (at byte {at})"
        )
    return FileFormatError(f"The TIFF file {path} is truncated")


def _check_within(page, size: int, path: str):
    for off, count in zip(page.dataoffsets, page.databytecounts):
        if off < 0 or count < 0 or off + count > size:
            raise _outside(path, page.dataoffsets, page.databytecounts, size, page.index)


def _full_page(tif, offset: int, index: int):
    import tifffile

    tif.filehandle.seek(offset)
    return tifffile.TiffPage(tif, index=index)


def _contiguous_start(head, key, strips) -> int | None:
    """Where the data of `head` (a page, or None) and of the pages laid out as `key`
    (placed by `strips`) begin, when they lie in the file one after the other in chain
    order and in their final form (uncompressed, unpredicted, whole bytes), so that
    they are read in one piece; else None."""
    if not key.is_final or key.dtype is None or key.bitspersample != key.dtype.itemsize * 8:
        return None
    if head is not None and not head.is_final:
        return None
    nbytes = key.nbytes
    starts, lengths = strips
    if (lengths.sum(axis=1) != nbytes).any() or (starts[:, 1:] != starts[:, :-1] + lengths[:, :-1]).any():
        return None
    origin = int(starts[0, 0]) if head is None else int(head.dataoffsets[0])
    skip = 0 if head is None else 1
    if not (starts[:, 0] == origin + nbytes * np.arange(skip, len(starts) + skip, dtype=np.int64)).all():
        return None
    return origin


def _stacked(frames, key):
    from tifffile.tifffile import stack_pages  # decodes the pages on several threads

    return stack_pages(frames, maxworkers=1 if key.nbytes < _TIFF_SMALL_PAGE else None)


def _read_alike(tif, offsets, strips, budget: _ReadBudget, path: str, size: int):
    """The stack of a file whose pages from the second on are laid out alike: the
    first page and the second are read in full, the others as frames of the second's
    layout, or all of them in one piece when their data lie one after the other."""
    import tifffile

    first, key = tif.pages.first, _full_page(tif, int(offsets[1]), 1)
    starts, lengths = strips
    if starts.shape[1] != len(key.dataoffsets):
        raise FileFormatError(f"The TIFF file {path} is damaged: its pages differ in their numbers of strips")
    # Reduced-resolution pages are previews of the image, not frames of it.
    head = first if not first.is_reduced or key.is_reduced else None
    rest = not key.is_reduced or first.is_reduced  # the pages from the second on
    if head is not None:
        _check_within(head, size, path)
        if not rest:
            budget.take_array(head.shape, head.dtype, "an image")
            _check_page_streams(head, 0, path)
            return head.asarray(), head
        _refuse_unlike([head, key], path)
    count = len(offsets) - 1 + (head is not None)
    budget.take_array((count, *key.shape), key.dtype, "every page")
    start = _contiguous_start(head, key, strips)
    if start is not None:
        image = tif.filehandle.read_array(tif.byteorder + key.dtype.char, count * int(np.prod(key.shape)), start)
        return image.reshape((count, *key.shape) if count > 1 else key.shape), key
    if head is not None:
        _check_page_streams(head, 0, path)
    _check_streams(key, starts, lengths, path, 1)
    budget.take(len(offsets) * _TIFF_FRAME_COST, f"{len(offsets)} pages")
    frames = [key] + [
        tifffile.TiffFrame(
            tif,
            index=i,
            offset=int(offsets[i]),
            keyframe=key,
            dataoffsets=tuple(starts[i - 1].tolist()),
            databytecounts=tuple(lengths[i - 1].tolist()),
        )
        for i in range(2, len(offsets))
    ]
    if head is not None:
        frames.insert(0, head)
    return _stacked(frames, key), key


def _read_each(tif, offsets, budget: _ReadBudget, path: str, size: int, unlike: int | None = None):
    """The stack of a file whose pages are laid out in different ways: every page is
    read in full. When page `unlike` (from 0) is the first whose directory differs from
    the second page's, the two are compared first: a page of another size or type is
    named before the memory of reading every page is asked for."""
    if unlike is not None and 1 < unlike < len(offsets):
        pair = [_full_page(tif, int(offsets[1]), 1), _full_page(tif, int(offsets[unlike]), unlike)]
        if not any(page.is_reduced for page in pair):
            _refuse_unlike(pair, path)
    budget.take(len(offsets) * _TIFF_PAGE_COST, f"{len(offsets)} pages of different layouts")
    pages, frames = [], []
    for i, offset in enumerate(offsets.tolist()):
        page = _full_page(tif, offset, i) if i else tif.pages.first
        pages.append(page)
        # Reduced-resolution pages are previews of the image, not frames of it.
        if not page.is_reduced:
            frames.append(page)
            _refuse_unlike((frames[0], page), path)  # at the first page unlike the others
            _check_within(page, size, path)
    if not frames:
        frames = pages
        _refuse_unlike(frames, path)
        for page in frames:
            _check_within(page, size, path)
    for page in frames:
        _check_page_streams(page, page.index, path)
    key = frames[0]
    if len(frames) == 1:
        budget.take_array(key.shape, key.dtype, "an image")
        return key.asarray(), key
    budget.take_array((len(frames), *key.shape), key.dtype, "every page")
    return _stacked(frames, key), key


def _recorded_stack(page, path: str):
    """(frames, shape) that the first page's description records for the whole file:
    tifffile's shape description (the shape it was written from) or ImageJ's count of
    images. `frames` is the number of images of the page's size in it (0 when it
    records none, or nothing that fits the page); `shape` is tifffile's recorded shape
    or None. An ImageJ hyperstack of several channels is refused, naming its axes: its
    pages interleave the channels, and a stack of them would mix them."""
    from tifffile.tifffile import imagej_description_metadata, shaped_description_metadata

    try:
        if page.imagej_description is not None:
            meta = imagej_description_metadata(page.imagej_description)
            sizes = {
                axis: int(meta.get(key, 1) or 1) for axis, key in (("T", "frames"), ("Z", "slices"), ("C", "channels"))
            }
            if sizes["C"] > 1 and sizes["T"] * sizes["Z"] > 1:
                names = {"T": "time points", "Z": "slices", "C": "channels"}
                told = " x ".join(f"{n} {names[axis]}" for axis, n in sizes.items() if n > 1)
                axes = "".join(axis for axis, n in sizes.items() if n > 1) + page.axes
                raise FileFormatError(
                    f"The TIFF file {path} is an ImageJ hyperstack of {told} (axes {axes}); a volume is a stack "
                    "of one channel. Save each channel as a stack of its own (in ImageJ: Image > Color > Split "
                    "Channels) and load that."
                )
            images = meta.get("images", 1)
            if isinstance(images, bool) or not (
                isinstance(images, int) or (isinstance(images, float) and images.is_integer())
            ):
                raise FileFormatError(
                    f"The TIFF file {path} is damaged: its ImageJ description records {images} images, which is "
                    "no whole number"
                )
            return max(0, int(images)), None
        if page.shaped_description is not None:
            meta = shaped_description_metadata(page.shaped_description)
            shape = tuple(int(n) for n in meta["shape"])
            total, each = math.prod(shape), math.prod(page.shape)
            fits = each > 0 and min(shape, default=0) > 0 and total % each == 0
            if fits:
                _refuse_channels(shape, meta.get("axes"), page, path)
            return (total // each if fits else 0), shape
    except FileFormatError:
        raise
    except (ValueError, TypeError, KeyError, OverflowError):  # a description that records nothing usable
        pass
    return 0, None


def _refuse_channels(shape, axes, page, path: str):
    """Refuses a stack that tifffile recorded with channels along an axis that its
    pages turn into frames: a channel axis (C), or samples (S) kept apart from the
    pages' own samples; a stack of its frames would mix the channels. The axes that
    become frames are those before the page's own (all but the last two where one
    planar page is recorded as it is: its planes are frames)."""
    if not isinstance(axes, str) or len(axes) != len(shape):
        return
    axes = axes.upper()
    each = math.prod(page.shape)
    framing = next((k for k in range(len(shape) + 1) if math.prod(shape[k:]) == each), None)
    if framing is None:  # the recorded axes do not end in the page's
        return
    grey = page.photometric in (0, 1) and page.extrasamples  # its extra samples are left out, not frames
    if framing == 0 and shape == tuple(page.shape) and page.planarconfig == 2 and not grey:
        framing = len(shape) - 2
    channels = [(axis, n) for axis, n in zip(axes[:framing], shape[:framing]) if axis in "CS" and n > 1]
    if channels:
        axis, n = channels[0]
        raise FileFormatError(
            f"The TIFF file {path} is a stack of {' x '.join(map(str, shape))} recorded with {n} channels along "
            f"its axis {axis} (axes {axes}); a volume is a stack of one channel. Save each channel as a stack of "
            "its own and load that."
        )


def _read_recorded(tif, page, frames: int, start: int, budget: _ReadBudget, path: str, size: int):
    """The `frames` frames of `page`'s layout whose data lie one after the other from
    `start` on: a stack that the page's description records in full behind one page
    directory (as ImageJ writes stacks beyond 4 GB, and tifffile when asked to)."""
    if start + frames * page.nbytes > size:
        held = (size - start) // page.nbytes
        raise FileFormatError(
            f"The TIFF file {path} is truncated: it records {frames} frames of {page.shape} but holds the data "
            f"of {held}"
        )
    budget.take_array((frames, *page.shape), page.dtype, "every frame")
    image = tif.filehandle.read_array(tif.byteorder + page.dtype.char, frames * int(np.prod(page.shape)), start)
    return image.reshape((frames, *page.shape))


def read_stack(path: str):
    """(image, colour map, description) of the TIFF file at `path`: the frames of its
    main chain stacked (one frame alone as itself), colour channels last."""
    import tifffile

    size = os.path.getsize(path)
    budget = _ReadBudget(path)
    layout = _TiffLayout(path, size, budget)
    try:
        offsets = layout.offsets
        if not len(offsets):
            raise FileFormatError(f"The TIFF file holds no image: {path}")
        empty = np.flatnonzero(layout.counts == 0)
        if len(empty):
            raise FileFormatError(
                f"The TIFF file {path} is truncated: the directory of page {int(empty[0]) + 1} holds no entries"
            )
        strips = layout.alike_strips() if len(offsets) > 1 else None
        unlike = layout.unlike
    finally:
        layout.close()
    problems = _CollectErrors()
    tiff_log = logging.getLogger("tifffile")
    tiff_log.addHandler(problems)
    try:
        with tifffile.TiffFile(path) as tif:
            if not tif.pages:
                raise FileFormatError(f"The TIFF file holds no image: {path}")
            first = tif.pages.first
            frames, shape = _recorded_stack(first, path)
            whole = None  # where the recorded frames begin, when one page directory holds them all
            if len(offsets) == 1 and frames > 1:
                whole = _contiguous_start(
                    None, first, (np.array([first.dataoffsets]), np.array([first.databytecounts]))
                )
            if len(offsets) == 1 and frames > 1 and whole is None:
                raise FileFormatError(
                    f"The TIFF file {path} is damaged: its description records {frames} images, but it holds one "
                    "page whose data are compressed or in pieces, so that the other images cannot be found"
                )
            if whole is not None:
                image, key = _read_recorded(tif, first, frames, whole, budget, path, size), first
            elif strips is not None:
                image, key = _read_alike(tif, offsets, strips, budget, path, size)
            else:
                image, key = _read_each(tif, offsets, budget, path, size, unlike)
            axes = key.axes
            if "S" in axes and key.photometric in (0, 1) and key.extrasamples:
                # A grey page with extra samples (alpha, or others): its grey plane.
                grey = np.take(image, 0, axis=axes.index("S") - len(axes))
                budget.take(grey.nbytes, "the grey plane of every page")
                image, axes = np.ascontiguousarray(grey), axes.replace("S", "")
            # One planar page of 3 or 4 samples whose shape tifffile recorded as it is
            # holds frames, not colour channels: tifffile writes volumes of 3 or 4
            # frames so.
            planes = len(offsets) == 1 and shape == tuple(first.shape)
            if "S" in axes and axes[-1] != "S" and not planes:  # planar colour: channels to the end
                budget.take(image.nbytes, "a copy with the colour channels last")
                image = np.ascontiguousarray(np.moveaxis(image, axes.index("S") - len(axes), -1))
            colormap = getattr(first, "colormap", None)
            description = getattr(first, "description", "") or ""
    except Exception as exc:  # tifffile raises several kinds for damaged files
        damaged = [text for text in problems.messages if _TAG_PROBLEM.search(text)]
        if damaged:  # a damaged tag is the cause of what followed
            raise FileFormatError(_problem_text(damaged[0], layout, path)) from exc
        if isinstance(exc, FileFormatError):
            raise
        raise FileFormatError(f"Could not read TIFF file {path}: {_failure_text(exc)}") from exc
    finally:
        tiff_log.removeHandler(problems)
    if problems.messages:
        raise FileFormatError(_problem_text(problems.messages[0], layout, path))
    return image, colormap, description
