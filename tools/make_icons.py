"""Draw the toolbox's 15 table icons with QPainter and print them as base64 PNG texts.

Usage:  QT_QPA_PLATFORM=offscreen .venv/bin/python tools/make_icons.py > /tmp/icons.txt
The output is a Python dict literal body that goes into ICON_TABLE of Calvorin.py.
"""
import base64
import sys

from PySide6.QtCore import QBuffer, QByteArray, QIODevice, QPointF, QRectF, Qt
from PySide6.QtGui import QColor, QFont, QImage, QPainter, QPen, QPolygonF
from PySide6.QtWidgets import QApplication

SIZE = 32
FG = QColor("#d8d8d8")
ACCENT = QColor("#16825d")
DIM = QColor("#707070")


def _canvas():
    img = QImage(SIZE, SIZE, QImage.Format.Format_ARGB32)
    img.fill(Qt.GlobalColor.transparent)
    p = QPainter(img)
    p.setRenderHint(QPainter.RenderHint.Antialiasing)
    return img, p


def _pen(color, width=2.0):
    pen = QPen(color)
    pen.setWidthF(width)
    pen.setCapStyle(Qt.PenCapStyle.RoundCap)
    pen.setJoinStyle(Qt.PenJoinStyle.RoundJoin)
    return pen


def _poly(points):
    return QPolygonF([QPointF(x, y) for x, y in points])


def draw_window_icon(p):
    # retina cross-section: stacked curved layers
    p.setBrush(QColor("#202830"))
    p.setPen(_pen(ACCENT, 2))
    p.drawEllipse(QRectF(2, 2, 28, 28))
    for i, c in enumerate(("#e0c060", "#d08040", "#c04040")):
        p.setPen(_pen(QColor(c), 2))
        y = 12 + 5 * i
        p.drawArc(QRectF(5, y - 6, 22, 12), 200 * 16, 140 * 16)


def draw_hlayout(p):
    p.setPen(_pen(FG, 2))
    p.setBrush(Qt.BrushStyle.NoBrush)
    p.drawRect(QRectF(4, 6, 24, 20))
    p.drawLine(QPointF(16, 6), QPointF(16, 26))


def draw_vlayout(p):
    p.setPen(_pen(FG, 2))
    p.setBrush(Qt.BrushStyle.NoBrush)
    p.drawRect(QRectF(4, 6, 24, 20))
    p.drawLine(QPointF(4, 16), QPointF(28, 16))


def draw_fast(p):
    p.setPen(Qt.PenStyle.NoPen)
    p.setBrush(FG)
    p.drawPolygon(_poly([(4, 8), (16, 16), (4, 24)]))
    p.drawPolygon(_poly([(15, 8), (27, 16), (15, 24)]))


def draw_slow(p):
    p.setPen(Qt.PenStyle.NoPen)
    p.setBrush(FG)
    p.drawPolygon(_poly([(10, 8), (22, 16), (10, 24)]))


def draw_normal_size(p):
    p.setPen(_pen(FG, 2))
    p.setBrush(Qt.BrushStyle.NoBrush)
    p.drawRect(QRectF(7, 7, 18, 18))
    p.drawLine(QPointF(3, 3), QPointF(9, 9))
    p.drawLine(QPointF(29, 29), QPointF(23, 23))


def draw_reset(p):
    p.setPen(_pen(FG, 2.5))
    p.setBrush(Qt.BrushStyle.NoBrush)
    p.drawArc(QRectF(6, 6, 20, 20), 60 * 16, 300 * 16)
    p.setPen(Qt.PenStyle.NoPen)
    p.setBrush(FG)
    p.drawPolygon(_poly([(18, 2), (25, 8), (17, 11)]))


def draw_switch(p, on):
    p.setPen(Qt.PenStyle.NoPen)
    p.setBrush(ACCENT if on else DIM)
    p.drawRoundedRect(QRectF(2, 9, 28, 14), 7, 7)
    p.setBrush(QColor("#ffffff"))
    p.drawEllipse(QRectF(17 if on else 3, 10, 12, 12))


def draw_run(p, enabled):
    p.setPen(Qt.PenStyle.NoPen)
    p.setBrush(ACCENT if enabled else DIM)
    p.drawEllipse(QRectF(2, 2, 28, 28))
    p.setBrush(QColor("#ffffff") if enabled else QColor("#a0a0a0"))
    p.drawPolygon(_poly([(12, 9), (23, 16), (12, 23)]))


def draw_transpose(p, on):
    color = ACCENT if on else DIM
    p.setPen(_pen(color, 2))
    p.setBrush(Qt.BrushStyle.NoBrush)
    p.drawRect(QRectF(4, 4, 24, 24))
    p.setPen(_pen(FG if on else DIM, 2))
    p.drawLine(QPointF(8, 8), QPointF(24, 24))
    p.setPen(Qt.PenStyle.NoPen)
    p.setBrush(FG if on else DIM)
    p.drawPolygon(_poly([(24, 24), (17, 22), (22, 17)]))


def draw_expand(p):
    p.setPen(_pen(FG, 2.5))
    p.drawLine(QPointF(8, 12), QPointF(16, 20))
    p.drawLine(QPointF(16, 20), QPointF(24, 12))


def draw_collapse(p):
    p.setPen(_pen(FG, 2.5))
    p.drawLine(QPointF(8, 20), QPointF(16, 12))
    p.drawLine(QPointF(16, 12), QPointF(24, 20))


ICONS = [
    ("windowIcon", draw_window_icon),
    ("hlayout", draw_hlayout),
    ("vlayout", draw_vlayout),
    ("fast", draw_fast),
    ("slow", draw_slow),
    ("normalSize", draw_normal_size),
    ("reset", draw_reset),
    ("OFF", lambda p: draw_switch(p, False)),
    ("ON", lambda p: draw_switch(p, True)),
    ("run", lambda p: draw_run(p, True)),
    ("run-disabled", lambda p: draw_run(p, False)),
    ("transpose-on", lambda p: draw_transpose(p, True)),
    ("transpose-off", lambda p: draw_transpose(p, False)),
    ("expand", draw_expand),
    ("collapse", draw_collapse),
]


def render(draw):
    img, p = _canvas()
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
    for name, draw in ICONS:
        text = render(draw)
        pieces = [text[i:i + 76] for i in range(0, len(text), 76)]
        body = "\n".join(f'        "{piece}"' for piece in pieces)
        print(f'    "{name}": (\n{body}\n    ),')


if __name__ == "__main__":
    main()
