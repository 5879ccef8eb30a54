"""TIFF pages of the platform's stack reader: the page-directory chain of a file, its
pages' sizes and types, and the read of the pages that make up the stack."""

from __future__ import annotations

import logging
import os
import struct

import numpy as np

from .fileIO import FileFormatError, _failure_text, _ReadBudget

# Tags that set a page's size and element type, and those that place its data.
_TIFF_SIZE_TAGS = frozenset({256, 257, 258, 262, 277, 284, 338, 339, 530, 32997})
_TIFF_STRIP_TAGS = {273: "offsets", 324: "offsets", 279: "counts", 325: "counts"}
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
# instead), and the longest span of the file read in one piece to gather them.
_TIFF_GATHER_LIMIT = 64 << 20
_TIFF_SPAN = 32 << 20


class _TiffLayout:
    """A TIFF file's byte order, sizes of its directory fields and the offsets of its
    page directories. The directories are read in spans of the file, never through a
    memory map: a file that shrinks or fails while it is read (a network share) ends
    in an error, not in a signal that ends the program."""

    def __init__(self, path: str, size: int):
        self.path, self.size = path, size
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
        try:
            self.offsets, self.counts = self._chain(first)
        except BaseException:
            self.close()
            raise

    def close(self):
        self.file.close()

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
                raise FileFormatError(f"The TIFF file {self.path} is truncated")
            done += got
        return view

    def uint(self, positions, nbytes: int) -> np.ndarray:
        """Unsigned numbers of `nbytes` bytes at each of `positions` (int64)."""
        raw = self.rows(positions, nbytes, bounded=False)
        return raw.view(np.dtype(f"{self.order}u{nbytes}")).reshape(-1).astype(np.int64)

    def _chain(self, offset: int):
        """Offsets of the page directories, in chain order, and their numbers of
        entries. A chain that points back to an earlier directory or beyond the file is
        refused instead of being followed without end. Runs of directories at equal
        distances, as most writers lay them out, are checked a block at a time."""
        cs, es, osz, size = self.count_size, self.entry_size, self.offset_size, self.size
        runs: list[np.ndarray] = []
        counts: list[np.ndarray] = []  # entries of each directory
        single: list[int] = []  # directories followed one by one since the last run
        single_counts: list[int] = []
        byteorder = "little" if self.order == "<" else "big"

        def number(position: int, nbytes: int) -> int:
            data = os.pread(self.file.fileno(), nbytes, position)
            if len(data) < nbytes:
                raise FileFormatError(f"The TIFF file {self.path} is truncated")
            return int.from_bytes(data, byteorder)

        def flush():
            if single:
                runs.append(np.array(single, np.int64))
                counts.append(np.array(single_counts, np.int64))
                single.clear()
                single_counts.clear()

        highest = -1  # every directory so far lies at or below this offset
        seen: set[int] | None = None  # every offset so far, once the chain has turned back

        while offset:
            if offset + cs > size:
                raise FileFormatError(f"The TIFF file {self.path} is truncated")
            if offset <= highest:
                if seen is None:
                    flush()
                    seen = set(np.concatenate(runs).tolist())
                if offset in seen:
                    raise FileFormatError(
                        f"The TIFF file {self.path} is damaged: its page directory points back to an earlier page"
                    )
            count = number(offset, cs)
            link = offset + cs + count * es
            if link + osz > size:
                raise FileFormatError(f"The TIFF file {self.path} is truncated")
            following = number(link, osz)
            single.append(offset)
            single_counts.append(count)
            highest = max(highest, offset)
            if seen is not None:
                seen.add(offset)
            delta = following - offset
            offset = following
            if following == 0 or delta <= 0:
                continue
            # Directories `delta` apart, each with `count` entries and linking to the next:
            # all but the last of a run are taken here, the next one is followed above.
            while True:
                fitting = (size - cs - count * es - osz - offset) // delta + 1
                if fitting <= 0:
                    break
                candidates = offset + delta * np.arange(min(fitting, 65536), dtype=np.int64)
                # Only directories beyond all passed ones are taken a block at a time;
                # the others are followed one by one, where a loop is refused.
                candidates = candidates[candidates > highest]
                if not len(candidates) or candidates[0] != offset:
                    break
                width = cs + count * es + osz
                if delta <= width + 8192:  # close together: one read of their span
                    candidates = candidates[: max(1, _TIFF_SPAN // delta)]
                    span = self.read(int(candidates[0]), int(candidates[-1]) + width - int(candidates[0]))
                    counts_read = np.ndarray(len(candidates), f"{self.order}u{cs}", span, 0, (delta,))
                    links_read = np.ndarray(len(candidates), f"{self.order}u{osz}", span, width - osz, (delta,))
                else:
                    fields = self.rows(candidates, width, False, np.r_[0:cs, width - osz : width])
                    counts_read = fields[:, :cs].copy().view(f"{self.order}u{cs}").ravel()
                    links_read = fields[:, cs:].copy().view(f"{self.order}u{osz}").ravel()
                good = (counts_read == count) & (links_read.astype(np.int64) == candidates + delta)
                taken = len(candidates) if good.all() else int(np.argmin(good))
                if taken:
                    flush()
                    runs.append(candidates[:taken])
                    counts.append(np.full(taken, count, np.int64))
                    highest = max(highest, int(candidates[taken - 1]))
                    if seen is not None:
                        seen.update(candidates[:taken].tolist())
                    offset = int(candidates[taken - 1]) + delta
                if taken < len(candidates) or len(candidates) >= fitting:
                    break
        flush()
        if not runs:
            return np.empty(0, np.int64), np.empty(0, np.int64)
        return np.concatenate(runs), np.concatenate(counts)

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
                    out[i + k : i + k + step] = keep(buf[part[k : k + step, None] + np.arange(width)])
            i = j
        return out

    def first_unlike_page(self):
        """Index of the first page whose size or type tags differ from the first page's
        (-1 when none does), after checking that every page's data lies within the file.
        None when the pages' directories are not laid out alike, so only reading each
        page can tell. The first page may carry tags of its own (a description, the
        writer's name); the others are compared all at once."""
        offsets = self.offsets
        if not len(offsets):
            return None
        first = self._page_tags(int(offsets[0]))
        if first is None:
            return None
        if len(offsets) == 1:
            return -1
        second = self._page_tags(int(offsets[1]))
        if second is None:
            return None
        unlike = self._first_unlike_of(offsets[1:], self.counts[1:])
        if unlike is None:
            return None
        if {c: v for c, v in first.items() if c in _TIFF_SIZE_TAGS} != {
            c: v for c, v in second.items() if c in _TIFF_SIZE_TAGS
        }:
            return 1
        return -1 if unlike < 0 else unlike + 1

    def _page_tags(self, offset: int):
        """{code: (type, count, value bytes)} of one page's size and strip tags, its data
        checked to lie within the file; None when a value cannot be taken in."""
        cs, es, osz = self.count_size, self.entry_size, self.offset_size
        count = int(self.uint([offset], cs)[0])
        raw = self.read(offset + cs, count * es).tobytes()
        value_at = 4 + (es - 4) // 2
        tags = {}
        for j in range(count):
            entry = raw[j * es : (j + 1) * es]
            code, kind, number = struct.unpack(self.order + "HH" + ("I" if es == 12 else "Q"), entry[:value_at])
            if code not in _TIFF_SIZE_TAGS and code not in _TIFF_STRIP_TAGS:
                continue
            nbytes = number * _TIFF_TYPE_SIZES.get(kind, 1)
            if nbytes > 1 << 20:
                return None
            if nbytes <= es - value_at:
                value = entry[value_at : value_at + nbytes]
            else:
                where = struct.unpack(self.order + ("I" if osz == 4 else "Q"), entry[value_at:])[0]
                if where + nbytes > self.size:
                    raise FileFormatError(f"The TIFF file {self.path} is truncated")
                value = self.read(where, nbytes).tobytes()
            tags[code] = (kind, number, value)
        strips = {}
        for code, (kind, number, value) in tags.items():
            if code in _TIFF_STRIP_TAGS:
                if kind not in _TIFF_UINT_TYPES:
                    return None
                strips[_TIFF_STRIP_TAGS[code]] = np.frombuffer(value, f"{self.order}u{_TIFF_UINT_TYPES[kind]}")
        if set(strips) != {"offsets", "counts"} or strips["offsets"].shape != strips["counts"].shape:
            return None
        starts, lengths = strips["offsets"].astype(np.uint64), strips["counts"].astype(np.uint64)
        if (starts > self.size).any() or (lengths > self.size).any() or (starts + lengths > self.size).any():
            raise FileFormatError(f"The TIFF file {self.path} is truncated")
        return tags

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

    def _first_unlike_of(self, offsets: np.ndarray, counts: np.ndarray):
        """first_unlike_page for pages whose directories must be laid out alike: their
        tags and types, and the counts and values of their size tags, are compared as
        columns of 4-byte words (an entry is 3 words, 5 in BigTIFF: code and type,
        count, value)."""
        cs, es, osz = self.count_size, self.entry_size, self.offset_size
        if (counts != counts[0]).any():
            return None
        count = int(counts[0])
        width = count * es
        if width == 0:
            return None
        per_entry, value_at, value_size = es // 4, 4 + (es - 4) // 2, (es - 4) // 2
        value_words = range(value_at // 4, per_entry)
        sample = self.read(int(offsets[0]) + cs, width)
        compared, values = [], []  # word columns compared between pages; value words taken along
        far, strips = [], {}
        for j in range(count):
            base, first = j * es, j * per_entry
            code, kind, number = struct.unpack(
                self.order + "HH" + ("I" if es == 12 else "Q"), sample[base : base + value_at].tobytes()
            )
            nbytes = number * _TIFF_TYPE_SIZES.get(kind, 1)
            compared.append(first)
            if code in _TIFF_SIZE_TAGS:
                compared.extend(range(first + 1, first + (per_entry if nbytes <= value_size else value_at // 4)))
                if nbytes > value_size:
                    far.append((len(values), nbytes))
                    values.extend(first + w for w in value_words)
            elif code in _TIFF_STRIP_TAGS:
                if kind not in _TIFF_UINT_TYPES or nbytes > 1 << 20:
                    return None
                compared.extend(range(first + 1, first + value_at // 4))
                strips[_TIFF_STRIP_TAGS[code]] = (len(values), nbytes, _TIFF_UINT_TYPES[kind])
                values.extend(first + w for w in value_words)
        taken = self.words(offsets + cs, width, compared + values)
        if taken is None:
            return None
        value_bytes = np.ascontiguousarray(taken[:, len(compared) :]).view(np.uint8)  # value_size bytes each

        def first_differing(rows: np.ndarray):
            differs = rows != rows[0]
            return int(np.argmax(differs.any(axis=1))) if np.count_nonzero(differs) else -1

        def value_rows(index: int, nbytes: int):
            """Each page's value bytes of the tag whose value words start at `index`."""
            field = value_bytes[:, index * 4 : index * 4 + value_size]
            if nbytes <= value_size:
                return np.ascontiguousarray(field[:, :nbytes])
            where = np.ascontiguousarray(field[:, :osz]).view(f"{self.order}u{osz}").ravel()
            if nbytes > self.size or (where > self.size - nbytes).any():
                raise FileFormatError(f"The TIFF file {self.path} is truncated")
            return self.rows(where.astype(np.int64), nbytes)

        unlike = first_differing(taken[:, : len(compared)])
        if unlike >= 0:
            return unlike
        for index, nbytes in far:
            rows = value_rows(index, nbytes)
            if rows is None:
                return None
            unlike = first_differing(rows)
            if unlike >= 0:
                return unlike
        if set(strips) != {"offsets", "counts"}:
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
            raise FileFormatError(f"The TIFF file {self.path} is truncated")
        return -1


def _tiff_kinds(pages) -> list:
    return [(tuple(pg.shape), str(pg.dtype)) for pg in pages]


class _CollectErrors(logging.Handler):
    """Collects the error records a library logs instead of raising."""

    def __init__(self):
        super().__init__(logging.ERROR)
        self.messages: list[str] = []

    def emit(self, record):
        self.messages.append(record.getMessage())


def read_stack(path: str):
    """(image, colour map, description) of the TIFF file at `path`."""
    import tifffile

    size = os.path.getsize(path)
    layout = _TiffLayout(path, size)
    try:
        page_count = len(layout.offsets)
        unlike = layout.first_unlike_page()
    finally:
        layout.close()
    budget = _ReadBudget(path)
    problems = _CollectErrors()
    tiff_log = logging.getLogger("tifffile")
    tiff_log.addHandler(problems)
    try:
        with tifffile.TiffFile(path) as tif:
            if not tif.pages:
                raise FileFormatError(f"The TIFF file holds no image: {path}")
            pages = None
            if unlike is None or unlike > 0:
                # The directories alone cannot tell, or two pages' tags differ: the
                # pages themselves are compared (the two first, then every page).
                pages = [tif.pages[0], tif.pages[unlike]] if unlike else []
                if not pages or _tiff_kinds(pages)[0] == _tiff_kinds(pages)[-1]:
                    pages = [tif.pages[i] for i in range(min(page_count, len(tif.pages)))]
                for pg in pages:
                    for off, count in zip(pg.dataoffsets, pg.databytecounts):
                        if off + count > size:
                            raise FileFormatError(f"The TIFF file {path} is truncated")
            # What will be read: the image series (which may span more frames than
            # there are page directories), else every page.
            if tif.series:
                budget.take_array(tif.series[0].shape, tif.series[0].dtype, "an image")
            else:
                first = tif.pages[0]
                budget.take_array((page_count, *first.shape), first.dtype, "every page")
            kinds = sorted(set(_tiff_kinds(pages))) if pages else []
            if len(kinds) > 1:
                raise FileFormatError(
                    f"The TIFF file {path} holds pages of different sizes or types "
                    f"({', '.join(f'{s} {d}' for s, d in kinds)}); a stack needs every page alike. "
                    "Save the pages as separate files or resize them to one size."
                )
            page = tif.pages[0]
            image = tif.asarray()
            colormap = getattr(page, "colormap", None)
            description = getattr(page, "description", "") or ""
    except FileFormatError:
        raise
    except Exception as exc:  # tifffile raises several kinds for damaged files
        raise FileFormatError(f"Could not read TIFF file {path}: {_failure_text(exc)}") from exc
    finally:
        tiff_log.removeHandler(problems)
    if problems.messages:
        raise FileFormatError(f"The TIFF file {path} is damaged or truncated: {problems.messages[0]}")
    return image, colormap, description
