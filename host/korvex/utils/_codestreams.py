"""Image sizes that compressed streams declare in their own headers.

A compressed strip, tile or frame names the size of the image it decodes to: JPEG
(every process, lossless included) in its start-of-frame segment, JPEG-LS in its
SOF55 segment (and an LSE segment for sizes beyond 65535), JPEG 2000 in the SIZ
segment of its codestream, bare or inside a JP2 file. Readers compare these sizes
with those of the page or frame that holds the stream before any decoder runs: a
decoder allocates what the stream declares, and some end the process on a stream
that does not fit.

The header is looked for where the decoder finds it: the segments before a JPEG frame
header are walked one by one by their lengths, however many there are, and bytes
between segments are passed over as libjpeg passes them over; boxes of a container are
walked by their lengths. A stream is read piece by piece (`StreamBytes`), so that its
header is found far into a large stream without holding the stream in memory.
"""

from __future__ import annotations

import re
import struct

__all__ = ["StreamBytes", "codestream_kind", "codestream_size", "iter_boxes"]

# Start-of-frame markers of JPEG: every process but the table and arithmetic-coding
# markers that share the range (DHT 0xC4, JPG 0xC8, DAC 0xCC).
_JPEG_SOF = frozenset(range(0xC0, 0xD0)) - {0xC4, 0xC8, 0xCC}
_JPEG_LS_SOF = 0xF7
_JPEG_LS_LSE = 0xF8
_SOI = 0xD8
_SOS = 0xDA
_EOI = 0xD9
# Markers without a length: TEM, RST0-7 (SOI and EOI end the walk).
_STANDALONE = frozenset([0x01, *range(0xD0, 0xD8)])

_J2K_SOC_SIZ = b"\xff\x4f\xff\x51"
_JP2_SIGNATURE = b"\x00\x00\x00\x0cjP  \r\n\x87\n"
# Bytes read at once: around a segment's head (a few KB hold the heads of most
# segments that follow it), and when bytes between segments are passed over.
_HEAD_READ = 4 << 10
_SCAN_READ = 64 << 10
# A marker: 0xFF and a code that is neither a fill byte nor a stuffed zero.
_MARKER = re.compile(rb"\xff[\x01-\xfe]")
# Most markers walked before a JPEG frame header and its first scan: writers put tens
# of segments there; a stream of more, however small each, is not walked to its end.
_JPEG_MARKERS = 1 << 16
# Most boxes of a container walked: writers put a few before the codestream.
_BOXES = 1 << 16


class StreamBytes:
    """The bytes of a stream of `length` bytes, read on demand: from a buffer in
    memory, or through `read(start, count)` (up to `count` bytes from `start` of the
    stream, fewer only where it ends early) from wherever the stream lies. The last
    piece read is kept, so that nearby reads cost nothing."""

    def __init__(self, data=None, *, read=None, length: int | None = None):
        if read is None:
            view = memoryview(data).cast("B")
            read, length = (lambda start, count: view[start : start + count]), len(view)
        self._read, self.length = read, int(length)
        self._at, self._piece = 0, b""

    def _window(self, start: int, count: int, ahead: int) -> tuple[bytes, int]:
        """The piece held (read anew unless it covers `count` bytes from `start`, or
        as many as the stream holds) and where `start` lies in it."""
        end = min(start + count, self.length)
        at = start - self._at
        if at < 0 or end - self._at > len(self._piece):
            self._piece = bytes(self._read(start, min(max(end - start, ahead), self.length - start)))
            self._at, at = start, 0
        return self._piece, at

    def get(self, start: int, count: int, ahead: int = _HEAD_READ) -> bytes:
        """Up to `count` bytes from `start` (fewer where the stream ends); a read of
        the stream takes at least `ahead` bytes."""
        at = start - self._at
        if 0 <= at and at + count <= len(self._piece):  # within the piece held
            return self._piece[at : at + count]
        if start < 0 or start >= min(start + count, self.length):
            return b""
        piece, at = self._window(start, count, ahead)
        return piece[at : at + count]

    def marker(self, start: int) -> tuple[int, int] | None:
        """(code, position after it) of the first JPEG marker from `start`, found as
        libjpeg finds it: bytes that are no 0xFF, fill bytes (0xFF) and stuffed zeros
        (0xFF 0x00) before it are passed over. None when the stream ends first. The
        pieces searched grow from a segment head's read to _SCAN_READ."""
        at = start - self._at
        if 0 <= at < len(self._piece):  # most often within the piece held
            found = _MARKER.search(self._piece, at)
            if found:
                return self._piece[found.start() + 1], self._at + found.end()
        pos, need, size = start, 1, _HEAD_READ
        while 0 <= pos < self.length:
            piece, at = self._window(pos, need, size)
            if at >= len(piece):
                return None
            found = _MARKER.search(piece, at)
            if found:
                return piece[found.start() + 1], self._at + found.end()
            end = self._at + len(piece)
            # A 0xFF that ends the piece may begin a marker whose code the next holds.
            asked = need
            following, need = (end - 1, 2) if piece[-1] == 0xFF else (end, 1)
            if following < pos or (following == pos and asked == 2):  # the stream ends there
                return None
            pos, size = following, min(2 * size, _SCAN_READ)
        return None

    def part(self, start: int, length: int) -> StreamBytes:
        """The `length` bytes from `start` as a stream of their own."""
        start = min(max(start, 0), self.length)
        length = min(max(length, 0), self.length - start)
        return StreamBytes(read=lambda at, count: self.get(start + at, count, count), length=length)


def _as_stream(data) -> StreamBytes:
    return data if isinstance(data, StreamBytes) else StreamBytes(data)


def codestream_kind(data) -> str | None:
    """'jpeg' (JPEG and JPEG-LS), 'j2k' (a JPEG 2000 codestream), 'jp2' (a JP2 file)
    or None, from the first bytes of `data` (a buffer or a StreamBytes)."""
    head = _as_stream(data).get(0, 12)
    if head[:2] == b"\xff\xd8":
        return "jpeg"
    if head[:4] == _J2K_SOC_SIZ:
        return "j2k"
    if head == _JP2_SIGNATURE:
        return "jp2"
    return None


def _jpeg_size(stream: StreamBytes):
    """The frame header's size, found as libjpeg finds it: from the start of image,
    segment after segment up to the first scan. Bytes other than 0xFF between segments
    are passed over, as are fill bytes (0xFF) and stuffed zeros (0xFF 0x00) before a
    marker. None when the stream ends, repeats its start, or begins a scan or ends its
    image before a frame header, declares two frame headers, or holds more than
    _JPEG_MARKERS markers before it."""
    pos = 2
    size, oversize = None, None  # oversize: the size an LSE segment of JPEG-LS gives
    for _ in range(_JPEG_MARKERS):
        found = stream.marker(pos)
        if found is None:
            return None
        marker, pos = found
        if marker in _STANDALONE:
            continue
        if marker in (_SOI, _EOI):
            return None
        head = stream.get(pos, 2)
        if len(head) < 2:
            return None
        length = int.from_bytes(head, "big")
        if length < 2 or pos + length > stream.length:
            return None
        if marker in _JPEG_SOF or marker == _JPEG_LS_SOF:
            body = stream.get(pos + 2, min(length - 2, 6))
            if len(body) < 6 or size is not None:
                return None
            bits, rows, cols, samples = struct.unpack_from(">BHHB", body)
            size = [rows, cols, samples, bits]
        elif marker == _JPEG_LS_LSE:
            body = stream.get(pos + 2, min(length - 2, 10))
            if len(body) >= 2 and body[0] == 4:
                width = body[1]
                if width < 1 or width > 4 or len(body) < 2 + 2 * width:
                    return None
                oversize = (
                    int.from_bytes(body[2 : 2 + width], "big"),
                    int.from_bytes(body[2 + width : 2 + 2 * width], "big"),
                )
        elif marker == _SOS:
            break
        pos += length
    if size is None:
        return None
    if oversize is not None:
        size[0] = size[0] or oversize[0]
        size[1] = size[1] or oversize[1]
    return tuple(size)


def _j2k_size(stream: StreamBytes):
    # SOC, SIZ: Lsiz Rsiz Xsiz Ysiz XOsiz YOsiz XTsiz YTsiz XTOsiz YTOsiz Csiz, then
    # Ssiz XRsiz YRsiz of each component.
    data = stream.get(0, 42)
    if data[:4] != _J2K_SOC_SIZ or len(data) < 42:
        return None
    length, _, xsiz, ysiz, xo, yo = struct.unpack_from(">HHIIII", data, 4)
    samples = struct.unpack_from(">H", data, 40)[0]
    components = stream.get(42, 3 * samples)
    if samples < 1 or length != 38 + 3 * samples or len(components) < 3 * samples or xo > xsiz or yo > ysiz:
        return None
    bits = max((components[3 * i] & 0x7F) + 1 for i in range(samples))
    return ysiz - yo, xsiz - xo, samples, bits


def iter_boxes(data, pos: int = 0):
    """(kind, payload) of each box of an ISO base-media container (JP2, JPEG XL) from
    byte `pos` on, the payload a StreamBytes; ends at the first box whose length is
    impossible, or after _BOXES boxes. The last box may run past the end of `data` (a
    buffer or a StreamBytes): its payload is what there is of it."""
    stream = _as_stream(data)
    for _ in range(_BOXES):
        if pos + 8 > stream.length:
            return
        head = stream.get(pos, 16)
        if len(head) < 8:
            return
        length, kind = struct.unpack_from(">I4s", head)
        skip = 8
        if length == 1:
            if len(head) < 16:
                return
            length, skip = struct.unpack_from(">Q", head, 8)[0], 16
        elif length == 0:
            length = stream.length - pos
        if length < skip:
            return
        yield kind, stream.part(pos + skip, length - skip)
        pos += length


def _jp2_size(stream: StreamBytes):
    for kind, payload in iter_boxes(stream):
        if kind == b"jp2c":
            return _j2k_size(payload)
    return None


def codestream_size(data) -> tuple[int, int, int, int] | None:
    """(rows, columns, samples per pixel, bits per sample) that a JPEG, JPEG-LS or
    JPEG 2000 stream (bare codestream or JP2 file) declares in its header; None when
    `data` (the whole stream, as a buffer or a StreamBytes) is none of them or its
    header cannot be read. Rows or columns of 0 are what the stream declares (a JPEG
    whose height follows its first scan). Bits are the largest of the components'."""
    stream = _as_stream(data)
    kind = codestream_kind(stream)
    if kind == "jpeg":
        return _jpeg_size(stream)
    if kind == "j2k":
        return _j2k_size(stream)
    if kind == "jp2":
        return _jp2_size(stream)
    return None
