"""DICOM files of the platform's readers: the walk over a file's structure that comes
before the DICOM library reads it, and the read itself."""

from __future__ import annotations

import io
import os
import struct
import zlib

from ._codestreams import codestream_size
from ._readlimit import FileFormatError, _ReadBudget


def _pydicom():
    import pydicom

    return pydicom


_DEFLATED_DICOM = "1.2.840.10008.1.2.1.99"
_IMPLICIT_LITTLE_DICOM = "1.2.840.10008.1.2"
_EXPLICIT_BIG_DICOM = "1.2.840.10008.1.2.2"

# The structure of a DICOM file is walked before the library reads it. The library
# reads element after element without asking whether they make sense, so a file that
# holds zeros (or other filling) where its elements belong keeps it busy for as long
# as the file is long, and it holds every value it reads in memory. The walk visits
# the elements that the library reads at once (command and meta elements, the top
# level, sequences of undefined length and their items, values of undefined length up
# to their end mark) by their declared lengths, charges what the library will hold to
# the read budget, and refuses a file that runs past its end, nests without end, holds
# more elements than can be read in good time or more data than the read limit. Zeros
# after the last element (padding some programs leave, also fewer than an element's
# header) are not given to the library. A value of undefined length whose end mark
# never comes is a cut file: the library would give an empty data set for it.
# Elements out of order and repeated elements are read as the library reads them.
_DICOM_VRS = frozenset(
    b"AE AS AT CS DA DS DT FD FL IS LO LT OB OD OF OL OV OW PN SH SL SQ SS ST SV TM UC UI UL UN UR US UT UV".split()
)
_DICOM_LONG_VRS = frozenset(b"OB OD OF OL OV OW SQ SV UC UN UR UT UV".split())
_DICOM_ITEM, _DICOM_ITEM_END, _DICOM_SEQUENCE_END = 0xFFFEE000, 0xFFFEE00D, 0xFFFEE0DD
_DICOM_PIXEL_DATA = 0x7FE00010
_DICOM_UNDEFINED = 0xFFFFFFFF
_DICOM_MAX_DEPTH = 64
_DICOM_MAX_ELEMENTS = 500_000
# Memory the library spends on each element it reads, besides the value.
_DICOM_ELEMENT_COST = 256
_PIECE = 1 << 20
# The blocks in which Python's zlib.decompress gathers its output before joining them
# into one value (the last size repeats), and the memory of its inflater besides.
_INFLATE_BLOCKS = tuple(n << 10 for n in (32, 64, 256)) + tuple(
    n << 20 for n in (1, 4, 8, 16, 16, 32, 32, 32, 32, 64, 64, 128, 128, 256)
)
_INFLATER_STATE = 64 << 10


def _inflate_buffers(n: int) -> int:
    """Bytes zlib.decompress holds in blocks while it inflates `n` bytes, before it
    joins them into a value of `n` bytes."""
    total, count = _INFLATER_STATE, 0
    while total - _INFLATER_STATE < n:
        total += _INFLATE_BLOCKS[min(count, len(_INFLATE_BLOCKS) - 1)]
        count += 1
    return total


# The elements the library needs to decode pixel data, with their tags.
_DICOM_IMAGE_ELEMENTS = (
    ("Rows", 0x00280010),
    ("Columns", 0x00280011),
    ("SamplesPerPixel", 0x00280002),
    ("PhotometricInterpretation", 0x00280004),
    ("BitsAllocated", 0x00280100),
    ("BitsStored", 0x00280101),
    ("PixelRepresentation", 0x00280103),
)


class _DicomStructureError(Exception):
    def __init__(self, reason: str, position: int, cut: bool = False):
        super().__init__(reason)
        self.reason, self.position, self.cut = reason, position, cut


def _dicom_tag_text(tag: int) -> str:
    return f"({tag >> 16:04X},{tag & 0xFFFF:04X})"


def _data_spans(fd: int, start: int, end: int):
    """(first, last) byte ranges of [start, end) that may hold data: the holes of a
    sparse file between them read as zeros."""
    pos = start
    while pos < end:
        try:
            first = os.lseek(fd, pos, os.SEEK_DATA)
            last = os.lseek(fd, first, os.SEEK_HOLE)
        except (OSError, AttributeError) as exc:
            if getattr(exc, "errno", None) == 6:  # ENXIO: nothing but a hole up to the end
                return
            yield pos, end
            return
        if first >= end:
            return
        last = min(last, end)
        yield first, last
        pos = last


class _DicomFileBytes:
    """The data set of a plain DICOM file, read in place."""

    inflated = False

    def __init__(self, fh, position: int, size: int):
        self.fh, self.pos, self.size = fh, position, size
        fh.seek(position)

    def read(self, n: int) -> bytes:
        data = self.fh.read(n)
        self.pos += len(data)
        return data

    def peek(self, n: int) -> bytes:
        data = self.fh.read(n)
        self.fh.seek(self.pos)
        return data

    def skip(self, n: int, tag: int):
        if self.pos + n > self.size:
            raise _DicomStructureError(
                f"the element {_dicom_tag_text(tag)} declares {n} bytes, but only {self.size - self.pos} remain",
                self.pos,
                cut=True,
            )
        self.pos += n
        self.fh.seek(self.pos)

    def _pieces(self, start: int):
        """(position, bytes) of the file from `start` on, in bounded pieces, holes left out."""
        fd = os.open(self.fh.name, os.O_RDONLY)
        try:
            for first, last in _data_spans(fd, start, self.size):
                while first < last:
                    data = os.pread(fd, min(_PIECE, last - first), first)
                    if not data:
                        return
                    yield first, data
                    first += len(data)
        finally:
            os.close(fd)

    def first_nonzero(self, start: int) -> int | None:
        """Position of the first byte from `start` on that is not zero; None when
        there is none up to the end of the file."""
        for at, data in self._pieces(start):
            rest = data.lstrip(b"\0")
            if rest:
                return at + len(data) - len(rest)
        return None

    def remaining(self) -> int:
        return self.size - self.pos

    def find(self, mark: bytes, charge) -> int | None:
        """Bytes from here to the next `mark` (which holds no zero byte), each charged
        through `charge`; leaves the position after the mark. None, at the end of the
        file, when no mark follows."""
        start, charged, tail, tail_end = self.pos, 0, b"", -1
        for at, data in self._pieces(start):
            if at != tail_end:
                tail = b""  # zeros lie between: the mark cannot span them
            found = (tail + data).find(mark)
            if found >= 0:
                value = at - len(tail) + found - start
                charge(value - charged)
                self.pos = start + value + len(mark)
                self.fh.seek(self.pos)
                return value
            charge(at + len(data) - start - charged)
            charged = at + len(data) - start
            tail, tail_end = (tail + data)[-(len(mark) - 1) :], at + len(data)
        charge(self.size - start - charged)
        self.pos = self.size
        return None

    def drain(self):
        pass


class _DicomInflatedBytes:
    """The data set of a deflated DICOM file, inflated on the way in bounded pieces;
    every inflated byte is charged to the read budget."""

    inflated = True

    def __init__(self, fh, budget: _ReadBudget):
        self.fh, self.budget = fh, budget
        self.inflater = zlib.decompressobj(-zlib.MAX_WBITS)
        self.buf, self.at, self.pos, self.ended = b"", 0, 0, False
        self.total = 0  # bytes inflated so far

    def _more(self) -> bool:
        while not self.ended:
            try:
                if self.inflater.unconsumed_tail:
                    data = self.inflater.decompress(self.inflater.unconsumed_tail, _PIECE)
                else:
                    block = self.fh.read(1 << 16)
                    if not block:
                        self.ended = True
                        if not self.inflater.eof:
                            raise _DicomStructureError("its deflated data set is cut short", self.pos, cut=True)
                        return False
                    data = self.inflater.decompress(block, _PIECE)
            except zlib.error as exc:
                raise _DicomStructureError(f"its deflated data set cannot be inflated ({exc})", self.pos) from exc
            if self.inflater.eof:
                self.ended = True
            if data:
                self.budget.take(len(data), "a deflated data set")
                self.total += len(data)
                self.buf = self.buf[self.at :] + data
                self.at = 0
                return True
        return False

    def read(self, n: int) -> bytes:
        while len(self.buf) - self.at < n and self._more():
            pass
        data = self.buf[self.at : self.at + n]
        self.at += len(data)
        self.pos += len(data)
        return data

    def peek(self, n: int) -> bytes:
        while len(self.buf) - self.at < n and self._more():
            pass
        return self.buf[self.at : self.at + n]

    def skip(self, n: int, tag: int):
        while n > 0:
            available = len(self.buf) - self.at
            if not available:
                if not self._more():
                    raise _DicomStructureError(
                        f"the element {_dicom_tag_text(tag)} runs past the end of the data set", self.pos, cut=True
                    )
                continue
            step = min(available, n)
            self.at += step
            self.pos += step
            n -= step

    def _rest(self):
        while True:
            if self.at < len(self.buf):
                data = self.buf[self.at :]
                self.pos += len(data)
                self.buf, self.at = b"", 0
                yield data
            if not self._more():
                return

    def first_nonzero(self, start: int) -> int | None:
        """As for a plain file; what is inflated to look stays in the buffer (each
        inflated byte is charged to the read budget), nothing is consumed."""
        checked = start
        while True:
            rest = self.buf[self.at + checked - self.pos :].lstrip(b"\0")
            if rest:
                return self.pos + len(self.buf) - self.at - len(rest)
            checked = self.pos + len(self.buf) - self.at
            if not self._more():
                return None

    def remaining(self) -> int:
        """Bytes from here to the end of the data set (all of it is inflated)."""
        while self._more():
            pass
        return len(self.buf) - self.at

    def find(self, mark: bytes, charge) -> int | None:
        # Inflated bytes were charged as they were inflated; the value read from them
        # is charged here.
        start, tail = self.pos, b""
        for data in self._rest():
            joined = tail + data
            found = joined.find(mark)
            if found >= 0:
                end = self.pos - len(joined) + found + len(mark)
                self.buf, self.at = joined[found + len(mark) :], 0
                self.pos = end
                charge(end - len(mark) - start)
                return end - len(mark) - start
            tail = joined[-(len(mark) - 1) :]
        return None

    def drain(self):
        while self._more():
            self.buf, self.at = b"", 0


def _dicom_vr_looks_explicit(vr: bytes) -> bool:
    """The library's test of a data set's first element: two capital letters in the
    place of an explicit VR."""
    return len(vr) == 2 and 0x40 < vr[0] < 0x5B and 0x40 < vr[1] < 0x5B


def _dicom_element_head(src, explicit: bool, order: str, head: bytes):
    """(tag, VR or None, value length) of the element whose first 8 bytes are `head`,
    read as the library reads it: an explicit VR that is no VR at all is taken for an
    implicit element."""
    group, element = struct.unpack(order + "HH", head[:4])
    tag = group << 16 | element
    vr = head[4:6]
    if explicit and (vr in _DICOM_VRS or b"AA" <= vr <= b"ZZ"):
        if vr in _DICOM_LONG_VRS:
            extra = src.read(4)
            if len(extra) < 4:
                raise _DicomStructureError(
                    f"the file ends inside the header of the element {_dicom_tag_text(tag)}", src.pos, cut=True
                )
            return tag, vr, struct.unpack(order + "I", extra)[0]
        return tag, vr, struct.unpack(order + "H", head[6:8])[0]
    return tag, None, struct.unpack(order + "I", head[4:8])[0]


class _DicomWalk:
    def __init__(self, src, little: bool, budget: _ReadBudget):
        self.src, self.order, self.count, self.budget = src, "<" if little else ">", 0, budget
        self.end = None  # where the library is to stop: before zeros that end the file
        self.nonzero_at = None  # the first byte not zero after the zeros last met

    def _counted(self, at: int, tag: int, length: int = 0):
        self.count += 1
        if self.count > _DICOM_MAX_ELEMENTS:
            raise _DicomStructureError(f"it holds more than {_DICOM_MAX_ELEMENTS} elements", at)
        # The values of a deflated data set are held besides the inflated data set
        # (charged as it was inflated) that the library reads them from.
        cost = _DICOM_ELEMENT_COST + length
        if self.budget.used + cost > self.budget.limit:
            self.budget.take(cost, f"the element {_dicom_tag_text(tag)}")
        self.budget.used += cost

    def _only_zeros_from(self, at: int, head: bytes) -> bool:
        """Whether the data set holds nothing but zeros from `at` on, where `head` was
        read; refuses a run of zeros that the library would read as more elements than
        are allowed."""
        if head.strip(b"\0"):
            return False
        if self.nonzero_at is None or self.nonzero_at < at:
            self.nonzero_at = self.src.first_nonzero(at + len(head))
            if self.nonzero_at is None:
                return True
            if (self.nonzero_at - at) // 8 > _DICOM_MAX_ELEMENTS - self.count:
                run = self.nonzero_at - at
                raise _DicomStructureError(
                    f"{run} zero bytes follow, which the DICOM library would read as {run // 8} empty elements "
                    f"(more than {_DICOM_MAX_ELEMENTS} in all)",
                    at,
                )
        return False

    def _zero_tail(self, at: int, head: bytes, held: int) -> bool:
        """Whether zeros from `at` on end the top level (which must hold an element)."""
        if not self._only_zeros_from(at, head):
            return False
        if not held:
            raise _DicomStructureError("its data set holds nothing but zeros", at)
        zeros = self.src.pos + self.src.remaining() - at
        if self.src.inflated and zeros // 8 > _DICOM_MAX_ELEMENTS - self.count:
            # The library inflates the data set itself and would read every eight zeros as an element.
            raise _DicomStructureError(f"its data set ends in {zeros} zero bytes", at)
        self.end = at
        return True

    def data_set(self, explicit: bool, depth: int, end=None, top=False):
        """One data set: the top level (to the end of the file), an item of undefined
        length (to its end mark) or one of defined length (to `end`)."""
        src = self.src
        if depth > _DICOM_MAX_DEPTH:
            raise _DicomStructureError(f"its sequences nest more than {_DICOM_MAX_DEPTH} levels deep", src.pos)
        first, commands, held = True, top, 0
        while True:
            if end is not None and src.pos >= end:
                if src.pos > end:
                    raise _DicomStructureError("an element runs past the end of its sequence item", src.pos)
                return
            at = src.pos
            head = src.read(8)
            if top and not head:
                if not held:
                    raise _DicomStructureError("no data set follows its file meta information", at, cut=True)
                return
            if top and head == bytes(8) and self._zero_tail(at, head, held):
                return
            if top and held and len(head) < 8 and not head.strip(b"\0"):
                self.end = at  # zeros too few for an element's header, which the library leaves
                return
            if not top and head == bytes(8) and self._only_zeros_from(at, head):
                what = "never ends" if end is None else "holds nothing but zeros up to the end of the file"
                raise _DicomStructureError(f"a sequence item {what}", at)
            if len(head) < 8:
                where = "an element" if top else "a sequence item"
                raise _DicomStructureError(f"the file ends inside the header of {where}", at, cut=True)
            if commands and head[:2] == b"\0\0":
                # Command elements, which the library reads first in implicit VR little endian.
                tag, vr, length = (struct.unpack("<H", head[2:4])[0], None, struct.unpack("<I", head[4:8])[0])
            else:
                if first:
                    commands, first = False, False
                    if top or explicit:
                        explicit = _dicom_vr_looks_explicit(head[4:6])
                tag, vr, length = _dicom_element_head(src, explicit, self.order, head)
            if tag == _DICOM_ITEM_END and not top and end is None:
                return
            if tag >> 16 == 0xFFFE:
                raise _DicomStructureError(f"a sequence mark {_dicom_tag_text(tag)} stands outside a sequence", at)
            held += 1
            if length != _DICOM_UNDEFINED:
                if end is not None and src.pos + length > end:
                    raise _DicomStructureError(
                        f"the element {_dicom_tag_text(tag)} runs past the end of its sequence item", at
                    )
                src.skip(length, tag)  # a value longer than the file is a cut file, whatever its size
                self._counted(at, tag, length)
                continue
            self._counted(at, tag)
            if vr in (b"SQ", b"UN") or (vr is None and self._is_sequence(tag)):
                self.items(explicit, depth + 1, tag, data_sets=True)
            elif src.peek(4) in (
                struct.pack(self.order + "HH", 0xFFFE, 0xE000),
                struct.pack(self.order + "HH", 0xFFFE, 0xE0DD),
            ):
                self.items(explicit, depth + 1, tag, data_sets=False)  # fragments of encapsulated pixel data
            elif not self._value_to_mark(tag):
                raise _DicomStructureError(
                    f"the file ends inside the element {_dicom_tag_text(tag)} of undefined length", at, cut=True
                )

    def _value_to_mark(self, tag: int) -> bool:
        """Walks past a value of undefined length that is not made of items, to its
        sequence end mark, as the library reads it into memory."""

        def charge(n):
            self.budget.take(n, f"the element {_dicom_tag_text(tag)} of undefined length")

        mark = struct.pack(self.order + "HH", 0xFFFE, 0xE0DD)
        if self.src.find(mark, charge) is None:
            return False
        self.src.read(4)
        return True

    def _is_sequence(self, tag: int) -> bool:
        from pydicom.datadict import dictionary_VR

        try:
            return tag != _DICOM_PIXEL_DATA and dictionary_VR(tag) == "SQ"
        except KeyError:
            return self.src.peek(4) == struct.pack(self.order + "HH", 0xFFFE, 0xE000)

    def items(self, explicit: bool, depth: int, owner: int, data_sets: bool):
        """The items of a sequence (or the fragments of pixel data) of undefined length."""
        src = self.src
        while True:
            at = src.pos
            head = src.read(8)
            if len(head) < 8:
                raise _DicomStructureError(f"the file ends inside the sequence {_dicom_tag_text(owner)}", at, cut=True)
            group, element, length = struct.unpack(self.order + "HHI", head)
            tag = group << 16 | element
            if tag == _DICOM_SEQUENCE_END:
                return
            if tag != _DICOM_ITEM:
                raise _DicomStructureError(
                    f"the sequence {_dicom_tag_text(owner)} holds {_dicom_tag_text(tag)} where an item belongs", at
                )
            if length != _DICOM_UNDEFINED and not data_sets:
                src.skip(length, owner)  # a fragment longer than the file is a cut file, whatever its size
            self._counted(at, owner, 0 if length == _DICOM_UNDEFINED or data_sets else length)
            if length == _DICOM_UNDEFINED:
                if not data_sets:
                    raise _DicomStructureError(f"a fragment of {_dicom_tag_text(owner)} has no length", at)
                self.data_set(explicit, depth)
            elif data_sets:
                if not src.inflated and src.pos + length > src.size:
                    raise _DicomStructureError(
                        f"an item of {_dicom_tag_text(owner)} declares more bytes than the file holds", at, cut=True
                    )
                self.data_set(explicit, depth, end=src.pos + length)


def _dicom_meta(fh, size: int, budget: _ReadBudget):
    """Position where the data set begins and the transfer syntax of a DICOM file,
    from its preamble and its file meta information."""
    src = _DicomFileBytes(fh, 132, size)
    found, syntax, group_end = False, None, None
    while True:
        at = src.pos
        head = src.peek(8)
        group = struct.unpack("<H", head[:2])[0] if len(head) >= 2 else 2
        if len(head) < 8 and group == 2:
            what = "the header of an element" if head else "its file meta information"
            raise _DicomStructureError(f"the file ends inside {what}", at, cut=True)
        if group != 2:
            break
        src.read(8)
        tag, _, length = _dicom_element_head(src, True, "<", head)
        found = True
        if length == _DICOM_UNDEFINED:
            raise _DicomStructureError(f"the meta element {_dicom_tag_text(tag)} has no length", at)
        budget.take(_DICOM_ELEMENT_COST + length, f"the meta element {_dicom_tag_text(tag)}")
        value = src.peek(min(length, 256))
        if tag == 0x00020000 and length == 4 and len(value) == 4 and group_end is None:
            group_end = src.pos + 4 + struct.unpack("<I", value)[0]
        elif tag == 0x00020010 and length <= 256 and len(value) == length:
            syntax = value.rstrip(b"\0 ").decode("ascii", "replace")
        src.skip(length, tag)
    if not found:
        raise _DicomStructureError("no file meta information follows the 'DICM' mark", 132)
    if src.pos >= size and group_end is not None and group_end > size:
        raise _DicomStructureError(
            f"the file ends inside its file meta information, which runs to byte {group_end}", src.pos, cut=True
        )
    return src.pos, syntax


def _check_dicom_structure(path: str, budget: _ReadBudget | None = None) -> tuple:
    """Refuses a DICOM file whose structure the library would read without end or
    beyond the read limit (a deflated data set is inflated to measure it); gives the
    position where the library is to stop reading, and the bytes of the charges for
    what the library holds only while it reads (a deflated data set and the buffers
    it is inflated in). What the library will hold is charged to `budget` (a new one
    when none is given)."""
    size = os.path.getsize(path)
    budget = _ReadBudget(path) if budget is None else budget
    with open(path, "rb") as fh:
        head = fh.read(132)
        if len(head) < 132 or head[128:132] != b"DICM":
            raise FileFormatError(f"Not a DICOM file (no 'DICM' mark after the 128-byte preamble): {path}")
        src = None
        try:
            start, syntax = _dicom_meta(fh, size, budget)
            if syntax == _DEFLATED_DICOM:
                fh.seek(start)
                if fh.read(2) == b"\0\0":
                    raise _DicomStructureError("its deflated data set begins with zeros", start)
                fh.seek(start)
                # The library holds the deflated bytes while it inflates them.
                budget.take(size - start, "a deflated data set")
                src = _DicomInflatedBytes(fh, budget)
                walked_from = budget.used
                explicit, little = True, True
            else:
                src = _DicomFileBytes(fh, start, size)
                first = src.peek(6)
                if syntax == _IMPLICIT_LITTLE_DICOM:
                    explicit, little = False, True
                elif syntax == _EXPLICIT_BIG_DICOM:
                    explicit, little = True, False
                elif syntax is None and len(first) == 6:
                    # No transfer syntax: the library guesses from the first element.
                    explicit = first[4:6] in _DICOM_VRS
                    little = not (explicit and struct.unpack("<H", first[:2])[0] >= 1024)
                else:
                    explicit, little = True, True
            walk = _DicomWalk(src, little, budget)
            walk.data_set(explicit, 0, top=True)
            src.drain()
            if not src.inflated:
                return (size if walk.end is None else walk.end), 0
            # The library inflates the whole data set in blocks, joins them into one
            # value (charged as it was inflated) and reads the values from that (charged
            # by the walk): the blocks that outgrow the values are held besides, at once.
            values = budget.used - walked_from - src.total
            blocks = max(0, _inflate_buffers(src.total) - values)
            budget.take(blocks, "the buffers its deflated data set is inflated in")
            return size, size - start + blocks
        except _DicomStructureError as damage:
            where = f"at byte {damage.position}"
            if src is not None and src.inflated:
                where += " of its inflated data set"
            elif not damage.cut:
                fh.seek(damage.position)
                rest = fh.read(4096)
                if rest and not rest.strip(b"\0"):
                    where += ", from where on it holds only zeros"
            state = "truncated" if damage.cut else "damaged"
            raise FileFormatError(f"The DICOM file {path} is {state} {where}: {damage.reason}") from None


class _DicomPart(io.RawIOBase):
    """A DICOM file up to the position where the walk ended, for the library to read."""

    def __init__(self, path: str, end: int):
        super().__init__()
        self.name, self._end = path, end
        self._fh = open(path, "rb", buffering=0)  # noqa: SIM115  (closed with this object)

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        n = max(0, min(len(buffer), self._end - self._fh.tell()))
        return self._fh.readinto(memoryview(buffer)[:n]) if n else 0

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        if whence == io.SEEK_END:
            offset, whence = self._end + offset, io.SEEK_SET
        return self._fh.seek(offset, whence)

    def tell(self) -> int:
        return self._fh.tell()

    def close(self):
        self._fh.close()
        super().close()


def _dcmread(path: str, budget: _ReadBudget | None = None):
    """Read a DICOM file whose structure was checked first, and refuse one that ends
    inside an element; what the data set holds is charged to `budget`."""
    pydicom = _pydicom()
    from pydicom.dataelem import RawDataElement

    end, passing = _check_dicom_structure(path, budget)
    try:
        with io.BufferedReader(_DicomPart(path, end), 1 << 16) as fp:
            ds = pydicom.dcmread(fp)
    except Exception as exc:  # pydicom raises many kinds for damaged files
        raise FileFormatError(f"Could not read DICOM file {path}: {exc}") from exc
    if budget is not None:
        budget.give_back(passing)  # freed when the library returned the data set
    for tag in list(ds.keys()):
        elem = ds.get_item(tag)
        if (
            isinstance(elem, RawDataElement)
            and elem.length != 0xFFFFFFFF
            and elem.value is not None
            and len(elem.value) < elem.length
        ):
            raise FileFormatError(f"The DICOM file {path} is truncated (element {tag} is cut short)")
    return ds


def _dicom_image_lacks(ds, keyword: str = "PixelData") -> list:
    """The elements that pixel data (of the element `keyword`) needs to be decoded
    and that the data set lacks; float pixel data has no stored bits or sign."""
    needed = _DICOM_IMAGE_ELEMENTS if keyword == "PixelData" else _DICOM_IMAGE_ELEMENTS[:5]
    return [f"{name} {_dicom_tag_text(tag)}" for name, tag in needed if name not in ds]


def _dicom_image_described(ds) -> tuple:
    """What in a data set tells that it holds an image: the name of its class when
    that is an image storage class (else ""), and the elements describing an image
    (its size, samples and bits) that it holds."""
    uid = ds.get("SOPClassUID", None) or ds.get("file_meta", {}).get("MediaStorageSOPClassUID", None)
    name = str(getattr(uid, "name", "") or "")
    return (name if "Image Storage" in name else ""), [key for key, _ in _DICOM_IMAGE_ELEMENTS if key in ds]


# ---------------------------------------------------------------- compressed frames
#
# Decoders allocate what a compressed frame declares in its own header and some of
# them end the process (instead of raising) on a frame that does not fit the image
# the data set describes. Each frame's header is read and compared with Rows,
# Columns, samples and bits before any decoder runs, and frames go to the decoders
# that report bad input as an error; one that does not is used only when no other
# installed decoder reads the transfer syntax.

_JPEG_FAMILY = {
    "1.2.840.10008.1.2.4.50": "JPEG",
    "1.2.840.10008.1.2.4.51": "JPEG",
    "1.2.840.10008.1.2.4.57": "JPEG lossless",
    "1.2.840.10008.1.2.4.70": "JPEG lossless",
    "1.2.840.10008.1.2.4.80": "JPEG-LS",
    "1.2.840.10008.1.2.4.81": "JPEG-LS",
    "1.2.840.10008.1.2.4.90": "JPEG 2000",
    "1.2.840.10008.1.2.4.91": "JPEG 2000",
    "1.2.840.10008.1.2.4.92": "JPEG 2000",
    "1.2.840.10008.1.2.4.93": "JPEG 2000",
    "1.2.840.10008.1.2.4.201": "JPEG 2000",
    "1.2.840.10008.1.2.4.202": "JPEG 2000",
    "1.2.840.10008.1.2.4.203": "JPEG 2000",
}
_RLE_SYNTAX = "1.2.840.10008.1.2.5"
# Decoding plugins that end the process on a damaged frame, and the order in which
# the others are tried: CharLS (pyjpegls) reads JPEG-LS fastest, but it spends
# seconds on a stream that ends without its end mark, so frames cut short go to the
# others (see _dicom_pixel_array).
_ABORTING_PLUGINS = ("gdcm",)
_PLUGIN_ORDER = ("pyjpegls", "pylibjpeg", "pydicom", "pillow")
_CHARLS = "pyjpegls"
_JPEG_END = b"\xff\xd9"


def _dicom_fragments(data):
    """(offset table, fragments, base) of encapsulated pixel data: the values of its
    Basic Offset Table, the (start, length) of each fragment's value in `data` and
    the position of the first fragment's item, from which the offsets count."""
    view, pos, items = memoryview(data), 0, []
    while pos + 8 <= len(view):
        group, element, length = struct.unpack_from("<HHI", view, pos)
        tag = group << 16 | element
        if tag == _DICOM_SEQUENCE_END:
            break
        if tag != _DICOM_ITEM:
            raise _DicomStructureError(f"its Pixel Data holds {_dicom_tag_text(tag)} where a fragment belongs", pos)
        if length == _DICOM_UNDEFINED or pos + 8 + length > len(view):
            raise _DicomStructureError(
                f"a fragment of its Pixel Data declares {length} bytes, but only {len(view) - pos - 8} remain",
                pos,
                cut=length != _DICOM_UNDEFINED,
            )
        items.append((pos + 8, length))
        pos += 8 + length
    if not items:
        raise _DicomStructureError("its compressed Pixel Data holds no offset table and no frames", 0)
    table_at, table_length = items[0]
    if table_length % 4:
        raise _DicomStructureError(f"the offset table of its Pixel Data is {table_length} bytes long", 0)
    table = struct.unpack_from(f"<{table_length // 4}I", view, table_at)
    return table, items[1:], table_at + table_length


def _dicom_frame_spans(ds, data):
    """The fragments, (start, length) in `data`, of each frame of encapsulated pixel
    data, as the DICOM library splits them; refuses offset tables that point past the
    data, and pixel data that holds fewer frames than the data set declares."""
    frames_declared = max(1, int(getattr(ds, "NumberOfFrames", 1) or 1))
    table, fragments, base = _dicom_fragments(data)
    if not fragments:
        raise _DicomStructureError("its compressed Pixel Data holds no frames", 0)
    total = fragments[-1][0] + fragments[-1][1] - base  # bytes of the fragments and their item headers
    if "ExtendedOffsetTable" in ds:
        raw_offsets = bytes(ds.ExtendedOffsetTable or b"")
        raw_lengths = bytes(ds.get("ExtendedOffsetTableLengths", b"") or b"")
        offsets = struct.unpack(f"<{len(raw_offsets) // 8}Q", raw_offsets[: len(raw_offsets) // 8 * 8])
        lengths = struct.unpack(f"<{len(raw_lengths) // 8}Q", raw_lengths[: len(raw_lengths) // 8 * 8])
        starts = {start - 8 - base: (start, length) for start, length in fragments}
        frames = []
        for number, (offset, length) in enumerate(zip(offsets, lengths), 1):
            if offset not in starts or length > starts[offset][1]:
                raise _DicomStructureError(
                    f"the Extended Offset Table of its Pixel Data places frame {number} at byte {offset} "
                    f"({length} bytes), which is no fragment of its {total} bytes of frames",
                    0,
                )
            frames.append([(starts[offset][0], length)])
    elif table:
        # A fragment opens the next frame when it lies at or after that frame's offset.
        frames, index = [[]], 0
        for start, length in fragments:
            if index + 1 < len(table) and start - 8 - base >= table[index + 1]:
                frames.append([])
                index += 1
            frames[-1].append((start, length))
        past = [offset for offset in table if offset >= total]
        if len(frames) < frames_declared and past:
            raise _DicomStructureError(
                f"the Basic Offset Table of its Pixel Data places frame {table.index(past[0]) + 1} at byte "
                f"{past[0]}, past the end of its {total} bytes of frames",
                0,
            )
    elif len(fragments) == 1 or frames_declared == 1:
        frames = [fragments]
    elif len(fragments) == frames_declared:
        frames = [[fragment] for fragment in fragments]
    else:
        # Without an offset table a frame ends with the fragment that holds its end mark.
        frames, frame = [], []
        for start, length in fragments:
            frame.append((start, length))
            if b"\xff\xd9" in bytes(data[max(start, start + length - 10) : start + length]):
                frames.append(frame)
                frame = []
        if frame:
            frames.append(frame)
    if len(frames) < frames_declared:
        raise _DicomStructureError(
            f"its compressed Pixel Data holds {len(frames)} frame{'s' if len(frames) != 1 else ''}, "
            f"but NumberOfFrames (0028,0008) declares {frames_declared}",
            0,
        )
    return frames[:frames_declared]


def _frame_head(data, frame):
    """A frame's bytes, joined from its fragments (a frame of one fragment is a view of
    it): its header is found however many segments come before it."""
    if len(frame) == 1:
        start, length = frame[0]
        return memoryview(data)[start : start + length]
    return b"".join(memoryview(data)[start : start + length] for start, length in frame)


def _plural(n: int, word: str) -> str:
    return f"{n} {word}{'' if n == 1 else 's'}"


def _check_frame(ds, syntax: str, head: bytes, size: int | None = None) -> str | None:
    """What is wrong with a compressed frame of `size` bytes whose first bytes are
    `head`, in the terms of the data set; None when its header fits the image."""
    rows, columns = int(ds.Rows), int(ds.Columns)
    samples = int(getattr(ds, "SamplesPerPixel", 1) or 1)
    allocated = int(getattr(ds, "BitsAllocated", 8) or 8)
    if syntax == _RLE_SYNTAX:
        if len(head) < 64:
            return f"is {len(head)} bytes long, shorter than the 64-byte header of an RLE frame"
        count, *offsets = struct.unpack_from("<16I", head)
        needed = samples * max(1, allocated // 8)
        if count != needed:
            return (
                f"is an RLE frame of {_plural(count, 'segment')}, but {_plural(samples, 'sample')} of "
                f"{allocated} bits need {needed}"
            )
        if count > 15:
            return f"is an RLE frame of {count} segments, more than the 15 its header can place"
        # The segments follow the header in order; an encoder may leave bytes between
        # them (padding, as the DICOM library reads them).
        used = offsets[:count]
        if used[0] < 64:
            return f"has an RLE header whose first segment starts at byte {used[0]}, inside the 64-byte header"
        if any(b <= a for a, b in zip(used, used[1:])):
            return f"has an RLE header whose segment offsets {list(used)} are out of order"
        size = len(head) if size is None else size
        past = [(number, at) for number, at in enumerate(used, 1) if at >= size]
        if past:
            number, at = past[0]
            return (
                f"is cut short: its RLE header places segment {number} at byte {at}, but the frame ends at byte {size}"
            )
        return None
    kind = _JPEG_FAMILY[syntax]
    size = codestream_size(head)
    if size is None:
        return f"holds no {kind} header"
    got_rows, got_columns, got_samples, bits = size
    if (got_rows, got_columns) != (rows, columns):
        return (
            f"is a {kind} image of {got_rows} x {got_columns} pixels, but the file declares {rows} x {columns} "
            "(Rows x Columns)"
        )
    if got_samples != samples:
        return f"is a {kind} image of {_plural(got_samples, 'sample')} per pixel, but the file declares {samples}"
    if bits > allocated:
        return f"is a {kind} image of {bits}-bit samples, more than the {allocated} bits the file allocates"
    return None


def _check_dicom_frames(ds, path: str):
    """Refuses compressed pixel data whose frames cannot be found or do not fit the
    image the data set describes, before any decoder sees them. For JPEG frames gives
    (the bits of each frame's samples, the numbers of frames whose stream ends
    without its end mark); None for others."""
    syntax = str(ds.file_meta.get("TransferSyntaxUID", ""))
    if syntax not in _JPEG_FAMILY and syntax != _RLE_SYNTAX:
        return None
    data = ds.PixelData or b""
    try:
        frames = _dicom_frame_spans(ds, data)
    except _DicomStructureError as damage:
        state = "truncated" if damage.cut else "damaged"
        raise FileFormatError(f"The DICOM file {path} is {state}: {damage.reason}") from None
    bits, unended = [], []
    for number, frame in enumerate(frames, 1):
        head = _frame_head(data, frame)
        wrong = _check_frame(ds, syntax, head, sum(length for _, length in frame))
        if wrong:
            raise FileFormatError(f"The DICOM file {path} is damaged: frame {number} of its Pixel Data {wrong}")
        if syntax != _RLE_SYNTAX:
            bits.append(codestream_size(head)[3])
            start, length = frame[-1]
            # Fragments are padded to an even length with a zero.
            if not bytes(data[max(start, start + length - 4) : start + length]).rstrip(b"\0").endswith(_JPEG_END):
                unended.append(number)
    return None if syntax == _RLE_SYNTAX else (bits, unended)


# ---------------------------------------------------------------- RLE frames
#
# RLE frames are decoded by the engine, into a buffer of the frame's size: a segment
# is decoded up to Rows x Columns bytes and no further (the DICOM library's own
# decoder keeps the same bytes, but expands the whole segment first, whatever its
# length), and one that ends before is refused. The DICOM library calls it as one of
# its decoders, and makes pixels of what it returns as it does for its own.

_RLE_PLUGIN = "korvex"
# What the DICOM library asks of a module that holds a decoder.
DECODER_DEPENDENCIES = {_RLE_SYNTAX: ()}


def is_available(uid: str) -> bool:
    return uid == _RLE_SYNTAX


def _rle_decode_frame(src, runner) -> bytearray:
    """The samples of one RLE frame as the DICOM library's decoders give them:
    each sample's plane in turn, the bytes of a value least significant first."""
    import numpy as np

    from korvex import _engine

    rows, columns, samples = int(runner.rows), int(runner.columns), int(runner.samples_per_pixel)
    if runner.bits_allocated % 8:
        raise ValueError(f"RLE frames cannot hold samples of {runner.bits_allocated} bits")
    width, pixels = runner.bits_allocated // 8, rows * columns
    if len(src) < 64:
        raise ValueError(f"the frame is {len(src)} bytes long, shorter than the 64-byte header of an RLE frame")
    count, *offsets = struct.unpack_from("<16I", src)
    if count != samples * width or count > 15:
        raise ValueError(f"the frame holds {count} RLE segments, but {samples * width} are needed")
    ends = offsets[1:count] + [len(src)]
    frame = np.frombuffer(src, np.uint8)
    decoded = bytearray(pixels * samples * width)
    out = np.frombuffer(decoded, np.uint8)
    big_first = runner.get_option("rle_segment_order", ">") == ">"
    for index in range(count):
        sample, byte = divmod(index, width)
        if big_first:
            byte = width - 1 - byte
        plane = sample * pixels * width
        written = _engine.unpack_bits(
            frame[offsets[index] : ends[index]], out[plane + byte : plane + pixels * width : width]
        )
        if written < pixels:
            raise ValueError(
                f"RLE segment {index + 1} decodes to {written} bytes, fewer than the {pixels} of Rows x Columns"
            )
    del out
    runner.set_option("planar_configuration", 1)
    return decoded


def _rle_decoder_name(decoder) -> str:
    """The name under which the DICOM library knows the engine's RLE decoder."""
    if _RLE_PLUGIN not in decoder.available_plugins:
        try:
            decoder.add_plugin(_RLE_PLUGIN, (__name__, "_rle_decode_frame"))
        except ValueError:  # added meanwhile by another thread
            pass
    return _RLE_PLUGIN


def _dicom_pixel_array(ds, path: str):
    """The pixel array of a data set, decoded by the first decoder that reads it of
    those that report damage as an error (others only when there is none)."""
    from pydicom.pixels import get_decoder, pixel_array

    syntax = ds.file_meta.get("TransferSyntaxUID", None)
    if syntax is None or not syntax.is_encapsulated:
        return pixel_array(ds)
    jpeg = _check_dicom_frames(ds, path)
    try:
        decoder = get_decoder(syntax)
        installed = decoder.available_plugins
    except NotImplementedError:
        return pixel_array(ds)  # the library names what it cannot decode
    if syntax == _RLE_SYNTAX:
        return _decoded(ds, path, [_rle_decoder_name(decoder)])
    safe = [name for name in _PLUGIN_ORDER if name in installed]
    safe += [name for name in installed if name not in safe and name not in _ABORTING_PLUGINS]
    if jpeg and jpeg[1] and _CHARLS in safe:
        if len(safe) == 1:
            raise FileFormatError(
                f"The DICOM file {path} is truncated: frame {jpeg[1][0]} of its Pixel Data ends without the end "
                "mark (FFD9) of its JPEG-LS stream"
            )
        safe.remove(_CHARLS)
    # A decoder that ends the process on damage gets no frames when another installed
    # decoder reads the transfer syntax, not even those the others fail on: frames
    # whose header fits can still end it.
    plugins = safe or list(installed)
    if not plugins:
        return pixel_array(ds)  # the library names the packages it lacks
    # The JPEG decoders give a frame of samples of 8 bits or fewer in bytes, whatever
    # the data set allocates: such frames are decoded as bytes and then widened.
    allocated = int(getattr(ds, "BitsAllocated", 8) or 8)
    if jpeg and _JPEG_FAMILY[str(syntax)] in ("JPEG", "JPEG lossless") and allocated > 8 and min(jpeg[0]) <= 8:
        if max(jpeg[0]) > 8:
            wide = next(n for n, b in enumerate(jpeg[0], 1) if b > 8)
            narrow = next(n for n, b in enumerate(jpeg[0], 1) if b <= 8)
            raise FileFormatError(
                f"The DICOM file {path} is damaged: frame {narrow} of its Pixel Data is a JPEG image of "
                f"{jpeg[0][narrow - 1]}-bit samples, but frame {wide} one of {jpeg[0][wide - 1]}-bit samples"
            )
        return _decoded(ds, path, plugins, widen=allocated)
    return _decoded(ds, path, plugins)


def _decoded(ds, path: str, plugins: list, widen: int = 0):
    """The pixel array decoded by the first of `plugins` that reads it. With `widen`,
    the frames hold samples of 8 bits or fewer: they are decoded as bytes and given
    in the `widen`-bit integers the data set allocates."""
    import numpy as np
    from pydicom.pixels import pixel_array

    options = {}
    if widen:
        options = {"bits_allocated": 8, "bits_stored": min(8, int(getattr(ds, "BitsStored", 8) or 8))}
    failures = []
    for name in plugins:
        try:
            arr = pixel_array(ds, decoding_plugin=name, **options)
            if widen:
                signed = int(getattr(ds, "PixelRepresentation", 0) or 0) == 1
                arr = arr.astype(np.dtype(f"{'i' if signed else 'u'}{widen // 8}"))
            return arr
        except MemoryError:
            raise
        except Exception as exc:
            # The library wraps what the decoder said in a list of one decoder.
            text = str(exc).strip()
            if text.startswith("Unable to decode as exceptions were raised"):
                text = text.split("plugins:", 1)[-1].strip().removeprefix(f"{name}:").strip()
            failures.append(f"{name}: {' '.join(text.split()) or type(exc).__name__}")
    raise FileFormatError(f"Could not decode the pixel data of {path}: {'; '.join(failures)}")
