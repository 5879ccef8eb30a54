"""Syntax colouring of Python source for QTextDocument-based editors.

``Highlighter(document, theme="dark")`` attaches itself to the document (the
document owns it) and colours keywords, built-in names, ``self``/``cls``,
names after ``def`` and ``class``, decorators, numbers, strings (including
triple-quoted strings across lines) and comments.
"""

from __future__ import annotations

import builtins
import keyword
import re

from PySide6.QtGui import QColor, QFont, QSyntaxHighlighter, QTextCharFormat

THEMES = {
    "dark": {
        "keyword": ("#569cd6", True, False),
        "builtin": ("#4ec9b0", False, False),
        "self": ("#9cdcfe", False, True),
        "defclass": ("#dcdcaa", True, False),
        "decorator": ("#c586c0", False, False),
        "number": ("#b5cea8", False, False),
        "string": ("#ce9178", False, False),
        "comment": ("#6a9955", False, True),
    },
    "light": {
        "keyword": ("#0000ff", True, False),
        "builtin": ("#267f99", False, False),
        "self": ("#001080", False, True),
        "defclass": ("#795e26", True, False),
        "decorator": ("#af00db", False, False),
        "number": ("#098658", False, False),
        "string": ("#a31515", False, False),
        "comment": ("#008000", False, True),
    },
}

_KEYWORDS = frozenset(keyword.kwlist) | frozenset(getattr(keyword, "softkwlist", ()))
_BUILTINS = frozenset(n for n in dir(builtins) if not n.startswith("_"))

# Block states: 0 plain, 1 inside ''' string, 2 inside """ string.
_IN_SINGLE_TRIPLE = 1
_IN_DOUBLE_TRIPLE = 2
_TRIPLE = {_IN_SINGLE_TRIPLE: "'''", _IN_DOUBLE_TRIPLE: '"""'}

_TOKEN = re.compile(
    r"""
    (?P<triple>(?:\b[rRbBuUfF]{1,2})?(?:'''|\"\"\"))
  | (?P<string>(?:\b[rRbBuUfF]{1,2})?(?:'(?:[^'\\\n]|\\.)*'?|"(?:[^"\\\n]|\\.)*"?))
  | (?P<comment>\#.*)
  | (?P<decorator>^\s*@[A-Za-z_][\w.]*)
  | (?P<number>\b(?:0[xX][0-9a-fA-F_]+|0[oO][0-7_]+|0[bB][01_]+
        |(?:\d[\d_]*\.?[\d_]*|\.\d[\d_]*)(?:[eE][+-]?\d+)?[jJ]?)\b)
  | (?P<ident>[A-Za-z_]\w*)
    """,
    re.VERBOSE,
)


def _make_format(color: str, bold: bool, italic: bool) -> QTextCharFormat:
    fmt = QTextCharFormat()
    fmt.setForeground(QColor(color))
    if bold:
        fmt.setFontWeight(QFont.Weight.Bold)
    fmt.setFontItalic(italic)
    return fmt


class Highlighter(QSyntaxHighlighter):
    """Python syntax colouring; ``theme`` "dark" or anything else for light."""

    def __init__(self, parent=None, theme="dark"):
        super().__init__(parent)
        self.theme = "dark" if theme == "dark" else "light"
        self.formats = {name: _make_format(*spec) for name, spec in THEMES[self.theme].items()}

    def setTheme(self, theme):
        self.theme = "dark" if theme == "dark" else "light"
        self.formats = {name: _make_format(*spec) for name, spec in THEMES[self.theme].items()}
        self.rehighlight()

    def highlightBlock(self, text):
        self.setCurrentBlockState(0)
        pos = 0
        n = len(text)
        state = self.previousBlockState()
        if state in _TRIPLE:
            end = text.find(_TRIPLE[state])
            if end < 0:
                self.setFormat(0, n, self.formats["string"])
                self.setCurrentBlockState(state)
                return
            pos = end + 3
            self.setFormat(0, pos, self.formats["string"])
        after_def = False
        while pos < n:
            m = _TOKEN.search(text, pos)
            if m is None:
                break
            kind = m.lastgroup
            start, end = m.start(), m.end()
            if kind == "triple":
                quote = text[end - 3 : end]
                close = text.find(quote, end)
                if close < 0:
                    self.setFormat(start, n - start, self.formats["string"])
                    self.setCurrentBlockState(_IN_SINGLE_TRIPLE if quote == "'''" else _IN_DOUBLE_TRIPLE)
                    return
                end = close + 3
                self.setFormat(start, end - start, self.formats["string"])
            elif kind == "string":
                self.setFormat(start, end - start, self.formats["string"])
            elif kind == "comment":
                self.setFormat(start, end - start, self.formats["comment"])
            elif kind == "decorator":
                at = text.index("@", start)
                self.setFormat(at, end - at, self.formats["decorator"])
            elif kind == "number":
                self.setFormat(start, end - start, self.formats["number"])
            elif kind == "ident":
                word = m.group("ident")
                if after_def:
                    self.setFormat(start, end - start, self.formats["defclass"])
                    after_def = False
                elif word in _KEYWORDS:
                    self.setFormat(start, end - start, self.formats["keyword"])
                    after_def = word in ("def", "class")
                elif word in ("self", "cls"):
                    self.setFormat(start, end - start, self.formats["self"])
                elif word in _BUILTINS:
                    self.setFormat(start, end - start, self.formats["builtin"])
            pos = max(end, start + 1)


__all__ = ["Highlighter", "THEMES"]
