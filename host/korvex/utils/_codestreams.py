"""Image sizes that compressed streams declare in their own headers.

A compressed strip, tile or frame names the size of the image it decodes to: JPEG
(every process, lossless included) in its start-of-frame segment, JPEG-LS in its
SOF55 segment (and an LSE segment for sizes beyond 65535), JPEG 2000 in the SIZ
segment of its codestream, bare or inside a JP2 file. Readers compare these sizes
with those of the page or frame that holds the stream before any decoder runs: a
decoder allocates what the stream declares, and some end the process on a stream
that does not fit.
"""

from __future__ import annotations

import struct

__all__ = ["codestream_kind", "codestream_size"]

# Start-of-frame markers of JPEG: every process but the table and arithmetic-coding
# markers that share the range (DHT 0xC4, JPG 0xC8, DAC 0xCC).
_JPEG_SOF = frozenset(range(0xC0, 0xD0)) - {0xC4, 0xC8, 0xCC}
_JPEG_LS_SOF = 0xF7
_JPEG_LS_LSE = 0xF8
_SOS = 0xDA
_EOI = 0xD9
# Markers without a length: TEM, RST0-7, SOI, EOI.
_STANDALONE = frozenset([0x01, *range(0xD0, 0xDA)])

_J2K_SOC_SIZ = b"\xff\x4f\xff\x51"
_JP2_SIGNATURE = b"\x00\x00\x00\x0cjP  \r\n\x87\n"
# How far into a stream its header is looked for: tables and comments before the
# frame header are small in any file that is not damaged.
_SCAN_LIMIT = 1 << 20


def codestream_kind(data: bytes | memoryview) -> str | None:
    """'jpeg' (JPEG and JPEG-LS), 'j2k' (a JPEG 2000 codestream), 'jp2' (a JP2 file)
    or None, from the first bytes of `data`."""
    head = bytes(data[:12])
    if head[:2] == b"\xff\xd8":
        return "jpeg"
    if head[:4] == _J2K_SOC_SIZ:
        return "j2k"
    if head == _JP2_SIGNATURE:
        return "jp2"
    return None


def _jpeg_size(data: memoryview):
    pos, end = 2, min(len(data), _SCAN_LIMIT)
    size, oversize = None, None  # oversize: the size an LSE segment of JPEG-LS gives
    while pos + 4 <= end:
        if data[pos] != 0xFF:
            return None
        marker = data[pos + 1]
        if marker == 0xFF:  # fill byte
            pos += 1
            continue
        if marker in _STANDALONE:
            if marker == _EOI:
                break
            pos += 2
            continue
        length = struct.unpack_from(">H", data, pos + 2)[0]
        if length < 2 or pos + 2 + length > len(data):
            return None
        body = data[pos + 4 : pos + 2 + length]
        if marker in _JPEG_SOF or marker == _JPEG_LS_SOF:
            if len(body) < 6 or size is not None:
                return None
            bits, rows, cols, samples = struct.unpack_from(">BHHB", body)
            size = [rows, cols, samples, bits]
        elif marker == _JPEG_LS_LSE and len(body) >= 2 and body[0] == 4:
            width = body[1]
            if width < 1 or width > 4 or len(body) < 2 + 2 * width:
                return None
            oversize = (
                int.from_bytes(body[2 : 2 + width], "big"),
                int.from_bytes(body[2 + width : 2 + 2 * width], "big"),
            )
        elif marker == _SOS:
            break
        pos += 2 + length
    if size is None:
        return None
    if oversize is not None:
        size[0] = size[0] or oversize[0]
        size[1] = size[1] or oversize[1]
    return tuple(size)


def _j2k_size(data: memoryview):
    # SOC, SIZ: Lsiz Rsiz Xsiz Ysiz XOsiz YOsiz XTsiz YTsiz XTOsiz YTOsiz Csiz, then
    # Ssiz XRsiz YRsiz of each component.
    if bytes(data[:4]) != _J2K_SOC_SIZ or len(data) < 42:
        return None
    length, _, xsiz, ysiz, xo, yo = struct.unpack_from(">HHIIII", data, 4)
    samples = struct.unpack_from(">H", data, 40)[0]
    if samples < 1 or length != 38 + 3 * samples or len(data) < 42 + 3 * samples or xo > xsiz or yo > ysiz:
        return None
    bits = max((data[42 + 3 * i] & 0x7F) + 1 for i in range(samples))
    return ysiz - yo, xsiz - xo, samples, bits


def iter_boxes(data, pos: int = 0):
    """(kind, payload) of each box of an ISO base-media container (JP2, JPEG XL) from
    byte `pos` on; ends at the first box whose length is impossible."""
    while pos + 8 <= len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        head = 8
        if length == 1:
            if pos + 16 > len(data):
                return
            length, head = struct.unpack_from(">Q", data, pos + 8)[0], 16
        elif length == 0:
            length = len(data) - pos
        if length < head:
            return
        yield kind, data[pos + head : pos + length]
        pos += length


def _jp2_size(data: memoryview):
    for kind, payload in iter_boxes(data):
        if kind == b"jp2c":
            return _j2k_size(payload)
    return None


def codestream_size(data: bytes | memoryview) -> tuple[int, int, int, int] | None:
    """(rows, columns, samples per pixel, bits per sample) that a JPEG, JPEG-LS or
    JPEG 2000 stream (bare codestream or JP2 file) declares in its header; None when
    `data` is none of them or its header cannot be read. Rows or columns of 0 are
    what the stream declares (a JPEG whose height follows its first scan). Bits
    are the largest of the components'."""
    view = memoryview(data).cast("B")
    kind = codestream_kind(view)
    if kind == "jpeg":
        return _jpeg_size(view)
    if kind == "j2k":
        return _j2k_size(view)
    if kind == "jp2":
        return _jp2_size(view)
    return None
