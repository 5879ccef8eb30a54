"""DICOM files of the platform's readers: the walk over a file's structure that comes
before the DICOM library reads it, and the read itself."""

from __future__ import annotations

import os
import struct
import zlib

from .fileIO import FileFormatError, _ReadBudget


def _pydicom():
    import pydicom

    return pydicom


_DEFLATED_DICOM = "1.2.840.10008.1.2.1.99"
_IMPLICIT_LITTLE_DICOM = "1.2.840.10008.1.2"
_EXPLICIT_BIG_DICOM = "1.2.840.10008.1.2.2"

# The structure of a DICOM file is walked before the library reads it. The library
# reads element after element without asking whether they make sense, so a file that
# holds zeros (or other filling) where its elements belong keeps it busy for as long
# as the file is long. The walk visits the elements that the library reads at once
# (command and meta elements, the top level, sequences of undefined length and their
# items) by their declared lengths, skipping the values, and refuses a file whose
# elements do not ascend, run past the end of the file or nest without end.
_DICOM_VRS = frozenset(
    b"AE AS AT CS DA DS DT FD FL IS LO LT OB OD OF OL OV OW PN SH SL SQ SS ST SV TM UC UI UL UN UR US UT UV".split()
)
_DICOM_LONG_VRS = frozenset(b"OB OD OF OL OV OW SQ SV UC UN UR UT UV".split())
_DICOM_ITEM, _DICOM_ITEM_END, _DICOM_SEQUENCE_END = 0xFFFEE000, 0xFFFEE00D, 0xFFFEE0DD
_DICOM_PIXEL_DATA = 0x7FE00010
_DICOM_UNDEFINED = 0xFFFFFFFF
_DICOM_MAX_DEPTH = 64
_DICOM_MAX_ELEMENTS = 500_000


class _DicomStructureError(Exception):
    def __init__(self, reason: str, position: int):
        super().__init__(reason)
        self.reason, self.position = reason, position


class _DicomNotFollowedError(Exception):
    """A construct the walk does not follow (a value of undefined length that is not
    made of items): the library finds its end itself."""


def _dicom_tag_text(tag: int) -> str:
    return f"({tag >> 16:04X},{tag & 0xFFFF:04X})"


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
                f"the element {_dicom_tag_text(tag)} declares {n} bytes, more than the file holds", self.pos
            )
        self.pos += n
        self.fh.seek(self.pos)

    def drain(self):
        pass


class _DicomInflatedBytes:
    """The data set of a deflated DICOM file, inflated on the way in bounded pieces;
    every inflated byte is charged to the read budget."""

    inflated = True
    _PIECE = 1 << 20

    def __init__(self, fh, budget: _ReadBudget):
        self.fh, self.budget = fh, budget
        self.inflater = zlib.decompressobj(-zlib.MAX_WBITS)
        self.buf, self.at, self.pos, self.ended = b"", 0, 0, False

    def _more(self) -> bool:
        while not self.ended:
            try:
                if self.inflater.unconsumed_tail:
                    data = self.inflater.decompress(self.inflater.unconsumed_tail, self._PIECE)
                else:
                    block = self.fh.read(1 << 16)
                    if not block:
                        self.ended = True
                        if not self.inflater.eof:
                            raise _DicomStructureError("its deflated data set is cut short", self.pos)
                        return False
                    data = self.inflater.decompress(block, self._PIECE)
            except zlib.error as exc:
                raise _DicomStructureError(f"its deflated data set cannot be inflated ({exc})", self.pos) from exc
            if self.inflater.eof:
                self.ended = True
            if data:
                self.budget.take(len(data), "a deflated data set")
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
                        f"the element {_dicom_tag_text(tag)} runs past the end of the data set", self.pos
                    )
                continue
            step = min(available, n)
            self.at += step
            self.pos += step
            n -= step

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
                raise _DicomStructureError(f"the file ends inside the element {_dicom_tag_text(tag)}", src.pos)
            return tag, vr, struct.unpack(order + "I", extra)[0]
        return tag, vr, struct.unpack(order + "H", head[6:8])[0]
    return tag, None, struct.unpack(order + "I", head[4:8])[0]


class _DicomWalk:
    def __init__(self, src, little: bool):
        self.src, self.order, self.count = src, "<" if little else ">", 0

    def _counted(self, at: int):
        self.count += 1
        if self.count > _DICOM_MAX_ELEMENTS:
            raise _DicomStructureError(f"it holds more than {_DICOM_MAX_ELEMENTS} elements", at)

    def data_set(self, explicit: bool, depth: int, end=None, top=False):
        """One data set: the top level (to the end of the file), an item of undefined
        length (to its end mark) or one of defined length (to `end`)."""
        src = self.src
        if depth > _DICOM_MAX_DEPTH:
            raise _DicomStructureError(f"its sequences nest more than {_DICOM_MAX_DEPTH} levels deep", src.pos)
        previous, first, commands = -1, True, top
        while True:
            if end is not None and src.pos >= end:
                if src.pos > end:
                    raise _DicomStructureError("an element runs past the end of its sequence item", src.pos)
                return
            at = src.pos
            head = src.read(8)
            if len(head) < 8:
                if top:
                    return  # fewer bytes than an element needs: the library ignores them too
                raise _DicomStructureError("the file ends inside a sequence item", at)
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
            if tag <= previous:
                raise _DicomStructureError(
                    f"the element {_dicom_tag_text(tag)} follows {_dicom_tag_text(previous)}; "
                    "elements must stand in ascending order",
                    at,
                )
            previous = tag
            self._counted(at)
            if length != _DICOM_UNDEFINED:
                if end is not None and src.pos + length > end:
                    raise _DicomStructureError(
                        f"the element {_dicom_tag_text(tag)} runs past the end of its sequence item", at
                    )
                src.skip(length, tag)
            elif vr in (b"SQ", b"UN") or (vr is None and self._is_sequence(tag)):
                self.items(explicit, depth + 1, tag, data_sets=True)
            elif src.peek(4) in (
                struct.pack(self.order + "HH", 0xFFFE, 0xE000),
                struct.pack(self.order + "HH", 0xFFFE, 0xE0DD),
            ):
                self.items(explicit, depth + 1, tag, data_sets=False)  # fragments of encapsulated pixel data
            else:
                raise _DicomNotFollowedError()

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
                raise _DicomStructureError(f"the file ends inside the sequence {_dicom_tag_text(owner)}", at)
            group, element, length = struct.unpack(self.order + "HHI", head)
            tag = group << 16 | element
            if tag == _DICOM_SEQUENCE_END:
                return
            if tag != _DICOM_ITEM:
                raise _DicomStructureError(
                    f"the sequence {_dicom_tag_text(owner)} holds {_dicom_tag_text(tag)} where an item belongs", at
                )
            self._counted(at)
            if length == _DICOM_UNDEFINED:
                if not data_sets:
                    raise _DicomStructureError(f"a fragment of {_dicom_tag_text(owner)} has no length", at)
                self.data_set(explicit, depth)
            elif data_sets:
                if not src.inflated and src.pos + length > src.size:
                    raise _DicomStructureError(
                        f"an item of {_dicom_tag_text(owner)} declares more bytes than the file holds", at
                    )
                self.data_set(explicit, depth, end=src.pos + length)
            else:
                src.skip(length, owner)


def _dicom_meta(fh, size: int):
    """Position where the data set begins and the transfer syntax of a DICOM file,
    from its preamble and its file meta information."""
    src = _DicomFileBytes(fh, 132, size)
    previous, syntax = -1, None
    while True:
        at = src.pos
        head = src.peek(8)
        if len(head) < 8 or struct.unpack("<H", head[:2])[0] != 2:
            break
        src.read(8)
        tag, _, length = _dicom_element_head(src, True, "<", head)
        if tag <= previous:
            raise _DicomStructureError(
                f"the meta element {_dicom_tag_text(tag)} follows {_dicom_tag_text(previous)}; "
                "elements must stand in ascending order",
                at,
            )
        previous = tag
        if length == _DICOM_UNDEFINED:
            raise _DicomStructureError(f"the meta element {_dicom_tag_text(tag)} has no length", at)
        if tag == 0x00020010 and length <= 256:
            syntax = src.read(length).rstrip(b"\0 ").decode("ascii", "replace")
        else:
            src.skip(length, tag)
    if previous < 0:
        raise _DicomStructureError("no file meta information follows the 'DICM' mark", 132)
    return src.pos, syntax


def _check_dicom_structure(path: str):
    """Refuses a DICOM file whose structure the library would read without end or
    beyond the read limit (a deflated data set is inflated to measure it)."""
    size = os.path.getsize(path)
    with open(path, "rb") as fh:
        head = fh.read(132)
        if len(head) < 132 or head[128:132] != b"DICM":
            raise FileFormatError(f"Not a DICOM file (no 'DICM' mark after the 128-byte preamble): {path}")
        src = None
        try:
            start, syntax = _dicom_meta(fh, size)
            if syntax == _DEFLATED_DICOM:
                fh.seek(start)
                if fh.read(2) == b"\0\0":
                    raise _DicomStructureError("its deflated data set begins with zeros", start)
                fh.seek(start)
                src = _DicomInflatedBytes(fh, _ReadBudget(path))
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
            _DicomWalk(src, little).data_set(explicit, 0, top=True)
        except _DicomNotFollowedError:
            src.drain()
        except _DicomStructureError as damage:
            if src is not None and src.inflated:
                where = f"at byte {damage.position} of its inflated data set"
            else:
                where = f"at byte {damage.position}"
                fh.seek(damage.position)
                rest = fh.read(4096)
                if rest and not rest.strip(b"\0"):
                    where += ", from where on it holds only zeros"
            raise FileFormatError(f"The DICOM file {path} is damaged {where}: {damage.reason}") from None


def _dcmread(path: str):
    """Read a DICOM file whose structure was checked first, and refuse one that ends
    inside an element."""
    pydicom = _pydicom()
    from pydicom.dataelem import RawDataElement

    _check_dicom_structure(path)
    try:
        ds = pydicom.dcmread(path)
    except Exception as exc:  # pydicom raises many kinds for damaged files
        raise FileFormatError(f"Could not read DICOM file {path}: {exc}") from exc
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
