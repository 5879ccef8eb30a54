"""Message boxes of the toolbox, every one showing its text as plain text.

The texts of the boxes carry names from outside: file paths, workspace variable names,
boundary names of a curve file, error messages of readers and of user code. A box in
Qt's automatic text format takes a first line that looks like markup for rich text and
loads what its tags name: `<img src=...>` of a device file exhausts the memory, of a
named pipe blocks the window. The helpers here take the arguments of QMessageBox's
static functions and give the same results, with the text format fixed to plain text.
"""

from PySide6 import QtGui
from PySide6.QtCore import Qt
from PySide6.QtWidgets import QMessageBox

_OK = QMessageBox.StandardButton.Ok
_NO_BUTTON = QMessageBox.StandardButton.NoButton


def plain_box(parent, icon, title, text):
    """A message box with `icon`, `title` and `text`, its text shown as plain text; the
    caller adds the buttons and runs it."""
    box = QMessageBox(parent)
    box.setIcon(icon)
    box.setWindowTitle(title)
    box.setTextFormat(Qt.TextFormat.PlainText)
    box.setText(text)
    return box


def _run(parent, icon, title, text, buttons, default_button):
    """Show a modal box with standard buttons; the standard button chosen (Escape chooses
    the box's escape button, as in QMessageBox's static functions)."""
    box = plain_box(parent, icon, title, text)
    box.setStandardButtons(buttons)
    if default_button != _NO_BUTTON:
        box.setDefaultButton(default_button)
    try:
        result = box.exec()
        try:
            return QMessageBox.StandardButton(result)
        except ValueError:
            return QMessageBox.StandardButton.Cancel
    finally:
        box.deleteLater()


def critical(parent, title, text, buttons=_OK, defaultButton=_NO_BUTTON):
    return _run(parent, QMessageBox.Icon.Critical, title, text, buttons, defaultButton)


def warning(parent, title, text, buttons=_OK, defaultButton=_NO_BUTTON):
    return _run(parent, QMessageBox.Icon.Warning, title, text, buttons, defaultButton)


def information(parent, title, text, buttons=_OK, defaultButton=_NO_BUTTON):
    return _run(parent, QMessageBox.Icon.Information, title, text, buttons, defaultButton)


def question(
    parent,
    title,
    text,
    buttons=QMessageBox.StandardButton.Yes | QMessageBox.StandardButton.No,
    defaultButton=_NO_BUTTON,
):
    return _run(parent, QMessageBox.Icon.Question, title, text, buttons, defaultButton)


def plain_tooltip(text):
    """A tool tip that shows `text` as it is. Tool tips have no text format of their own:
    a text that Qt would take for rich text is handed over escaped, as rich text that
    shows the characters themselves; any other text is handed over unchanged."""
    text = str(text)
    if not QtGui.Qt.mightBeRichText(text):
        return text
    return QtGui.Qt.convertFromPlainText(text, Qt.WhiteSpaceMode.WhiteSpacePre)
