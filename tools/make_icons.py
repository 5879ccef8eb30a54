"""Draw the toolbox's 15 table icons with QPainter and print them as base64 PNG texts.

Usage:  QT_QPA_PLATFORM=offscreen .venv/bin/python tools/make_icons.py > /tmp/icons.txt
The output is a Python dict literal body that goes into ICON_TABLE of
src/korvex_ext_retinal_layer_segmentation/Veltrane/_icons.py.

Every icon is drawn in a 48-pixel design space on a transparent background and
rendered at its table size (48 x 48, or 32 x 32 for "reset", "OFF" and "ON").
Colours are chosen to read on both the dark and the light theme.
"""

import base64
import math
import sys

from PySide6.QtCore import QBuffer, QByteArray, QIODevice, QPointF, QRectF, Qt
from PySide6.QtGui import QColor, QFont, QImage, QPainter, QPainterPath, QPen, QPolygonF
from PySide6.QtWidgets import QApplication

DESIGN = 48.0
STEEL_BLUE = QColor(70, 130, 180)
BLUE = QColor(30, 136, 229)
OCT_BLUE = QColor(21, 101, 192)
DARK_GREEN = QColor(27, 94, 32)
GREEN = QColor(56, 176, 0)
TEAL = QColor(0, 137, 123)
RED = QColor(229, 57, 53)
AMBER = QColor(255, 179, 0)
OLIVE_BROWN = QColor(110, 98, 52)
LIGHT_BLUE = QColor(100, 181, 246)


def _pen(color, width=3.0):
    pen = QPen(color)
    pen.setWidthF(width)
    pen.setCapStyle(Qt.PenCapStyle.RoundCap)
    pen.setJoinStyle(Qt.PenJoinStyle.RoundJoin)
    return pen


def _poly(points):
    return QPolygonF([QPointF(x, y) for x, y in points])


def _arrow_head(p, tip, angle, color, size=7.0):
    """A filled triangle whose tip points along `angle` (radians, y down)."""
    back = angle + math.pi
    left = (tip[0] + size * math.cos(back - 0.45), tip[1] + size * math.sin(back - 0.45))
    right = (tip[0] + size * math.cos(back + 0.45), tip[1] + size * math.sin(back + 0.45))
    p.setPen(Qt.PenStyle.NoPen)
    p.setBrush(color)
    p.drawPolygon(_poly([tip, left, right]))


def _word(p, text, rect, color, size=13):
    font = QFont("DejaVu Sans")
    font.setPixelSize(size)
    font.setBold(True)
    p.setFont(font)
    p.setPen(color)
    p.drawText(rect, Qt.AlignmentFlag.AlignCenter, text)


def draw_window_icon(p):
    # magnifying glass: lens with OCT in blue, handle to the lower left
    p.setPen(_pen(QColor(90, 90, 90), 6))
    p.drawLine(QPointF(17, 31), QPointF(5, 43))
    p.setPen(_pen(QColor(70, 70, 70), 3.5))
    p.setBrush(QColor(255, 255, 255, 230))
    p.drawEllipse(QRectF(12, 3, 33, 33))
    _word(p, "OCT", QRectF(12, 3, 33, 33), OCT_BLUE, 12)


def draw_hlayout(p):
    p.setPen(Qt.PenStyle.NoPen)
    p.setBrush(STEEL_BLUE)
    p.drawRoundedRect(QRectF(5, 8, 38, 14), 2, 2)
    p.drawRoundedRect(QRectF(5, 26, 38, 14), 2, 2)


def draw_vlayout(p):
    p.setPen(Qt.PenStyle.NoPen)
    p.setBrush(STEEL_BLUE)
    p.drawRoundedRect(QRectF(8, 5, 14, 38), 2, 2)
    p.drawRoundedRect(QRectF(26, 5, 14, 38), 2, 2)


def draw_fast(p):
    _word(p, "FAST", QRectF(0, 2, 48, 18), DARK_GREEN, 14)
    for y in (29, 40):
        p.setPen(_pen(GREEN, 3.5))
        p.drawLine(QPointF(7, y), QPointF(36, y))
        _arrow_head(p, (43, y), 0.0, GREEN, 9)


def draw_slow(p):
    _word(p, "SLOW", QRectF(0, 2, 48, 18), DARK_GREEN, 13)
    for x in (17, 31):
        p.setPen(_pen(GREEN, 3.5))
        p.drawLine(QPointF(x, 22), QPointF(x, 38))
        _arrow_head(p, (x, 45), math.pi / 2, GREEN, 8)


def draw_normal_size(p):
    p.setPen(Qt.PenStyle.NoPen)
    p.setBrush(BLUE)
    p.drawRoundedRect(QRectF(4, 4, 40, 40), 8, 8)
    white = QColor(255, 255, 255)
    p.setPen(_pen(white, 3.5))
    p.drawLine(QPointF(15, 33), QPointF(33, 15))
    _arrow_head(p, (37, 11), -math.pi / 4, white, 10)
    _arrow_head(p, (11, 37), 3 * math.pi / 4, white, 10)


def draw_reset(p):
    p.setPen(Qt.PenStyle.NoPen)
    p.setBrush(TEAL)
    p.drawEllipse(QRectF(2, 2, 44, 44))
    white = QColor(255, 255, 255)
    p.setPen(_pen(white, 4))
    p.setBrush(Qt.BrushStyle.NoBrush)
    # anticlockwise arc from the top right round to the right, arrow head at its start
    p.drawArc(QRectF(12, 12, 24, 24), 60 * 16, 290 * 16)
    start = (24 + 12 * math.cos(math.radians(60)), 24 - 12 * math.sin(math.radians(60)))
    _arrow_head(p, (start[0] - 3, start[1] - 2), math.pi + 0.35, white, 10)


def draw_switch(p, on):
    p.setPen(_pen(QColor(0, 0, 0), 3))
    p.setBrush(QColor(67, 160, 71) if on else RED)
    p.drawEllipse(QRectF(4, 4, 40, 40))


def _chasing_arrows(p, colour):
    p.setBrush(Qt.BrushStyle.NoBrush)
    rect = QRectF(9, 9, 30, 30)
    for start in (100, 280):
        p.setPen(_pen(colour, 5))
        # clockwise: Qt angles run anticlockwise, so draw with a negative span
        p.drawArc(rect, start * 16, -140 * 16)
        end = math.radians(start - 140)
        tip = (24 + 15 * math.cos(end), 24 - 15 * math.sin(end))
        heading = math.atan2(math.cos(end), math.sin(end))  # tangent of a clockwise turn, y down
        _arrow_head(p, (tip[0] + 4 * math.cos(heading), tip[1] + 4 * math.sin(heading)), heading, colour, 11)


def draw_run(p, enabled):
    _chasing_arrows(p, AMBER if enabled else OLIVE_BROWN)


def draw_transpose(p, on):
    pen = _pen(LIGHT_BLUE, 3)
    p.setPen(pen)
    p.setBrush(LIGHT_BLUE if on else Qt.BrushStyle.NoBrush)
    p.drawRect(QRectF(22, 6, 21, 9))  # horizontal bar, upper right
    p.drawRect(QRectF(6, 22, 9, 21))  # vertical bar, lower left
    p.setBrush(Qt.BrushStyle.NoBrush)
    path = QPainterPath(QPointF(17, 11))  # bent corner line between them
    path.lineTo(11, 11)
    path.lineTo(11, 17)
    p.drawPath(path)


def _corner_arrows(p, outwards):
    for sx, sy in ((-1, -1), (1, -1), (-1, 1), (1, 1)):
        inner = (24 + sx * 6, 24 + sy * 6)
        outer = (24 + sx * 19, 24 + sy * 19)
        tail, tip = (inner, outer) if outwards else (outer, inner)
        angle = math.atan2(tip[1] - tail[1], tip[0] - tail[0])
        p.setPen(_pen(BLUE, 3.5))
        p.drawLine(QPointF(*tail), QPointF(tip[0] - 4 * math.cos(angle), tip[1] - 4 * math.sin(angle)))
        _arrow_head(p, tip, angle, BLUE, 9)


def draw_expand(p):
    _corner_arrows(p, True)


def draw_collapse(p):
    _corner_arrows(p, False)


ICONS = [
    ("windowIcon", 48, draw_window_icon),
    ("hlayout", 48, draw_hlayout),
    ("vlayout", 48, draw_vlayout),
    ("fast", 48, draw_fast),
    ("slow", 48, draw_slow),
    ("normalSize", 48, draw_normal_size),
    ("reset", 32, draw_reset),
    ("OFF", 32, lambda p: draw_switch(p, False)),
    ("ON", 32, lambda p: draw_switch(p, True)),
    ("run", 48, lambda p: draw_run(p, True)),
    ("run-disabled", 48, lambda p: draw_run(p, False)),
    ("transpose-on", 48, lambda p: draw_transpose(p, True)),
    ("transpose-off", 48, lambda p: draw_transpose(p, False)),
    ("expand", 48, draw_expand),
    ("collapse", 48, draw_collapse),
]


def render(size, draw):
    img = QImage(size, size, QImage.Format.Format_ARGB32)
    img.fill(Qt.GlobalColor.transparent)
    p = QPainter(img)
    p.setRenderHint(QPainter.RenderHint.Antialiasing)
    p.setRenderHint(QPainter.RenderHint.TextAntialiasing)
    p.scale(size / DESIGN, size / DESIGN)
    draw(p)
    p.end()
    data = QByteArray()
    buf = QBuffer(data)
    buf.open(QIODevice.OpenModeFlag.WriteOnly)
    img.save(buf, "PNG")
    buf.close()
    return base64.b64encode(bytes(data)).decode("ascii")


def main():
    app = QApplication.instance() or QApplication(sys.argv)  # noqa: F841 (fonts need it)
    for name, size, draw in ICONS:
        text = render(size, draw)
        pieces = [text[i : i + 76] for i in range(0, len(text), 76)]
        body = "\n".join(f'        "{piece}"' for piece in pieces)
        print(f'    "{name}": (\n{body}\n    ),')


if __name__ == "__main__":
    main()
