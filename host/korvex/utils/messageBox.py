"""Message boxes of the platform's windows and dialogs, their texts shown as plain text.

Box texts carry paths, field names and error messages of files and user code. In
Qt's automatic text format a first line that looks like markup is rendered as rich
text, and the resources its tags name are loaded (`<img src=...>` of a device file
or a named pipe). These take the arguments of QMessageBox's static functions and
give the same result, with the text format fixed to plain text.
"""

from PySide6.QtCore import Qt
from PySide6.QtWidgets import QMessageBox

_OK = QMessageBox.StandardButton.Ok
_NO_BUTTON = QMessageBox.StandardButton.NoButton


def _run(parent, icon, title, text, buttons, default_button):
    box = QMessageBox(parent)
    box.setIcon(icon)
    box.setWindowTitle(title)
    box.setTextFormat(Qt.TextFormat.PlainText)
    box.setText(text)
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
