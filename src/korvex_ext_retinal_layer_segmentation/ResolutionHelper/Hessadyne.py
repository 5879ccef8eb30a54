"""Resolution calculator: pixel sizes from the scan size in millimetres and the shape of
the loaded OCT volume, handed back to the main window's `updateResolution`."""

import math
import re

from PySide6.QtGui import QDoubleValidator
from PySide6.QtCore import QLocale
from PySide6.QtWidgets import QDialog, QMessageBox

from .. import _boxes
from .Tenvorre import Ui_Tenvorre

_INVALID_TITLE = "Invalid Input"
_INVALID_TEXT = "Please enter valid positive numbers."
_HELP_TITLE = "Help"
_HELP_TEXT = (
    "The axial resolution is defined by the technical design of the OCT device. "
    "Please consult the specifications of the OCT device used for the current data acquisition."
)

# Optional sign, digits with an optional point, optional exponent; blanks around are fine.
# Anything else (empty, a lone sign or point, a decimal comma, "inf", "1_0") is refused.
_NUMBER = re.compile(r"\s*[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?\s*")


def _read_number(text):
    """The field text as a finite float; ValueError for any other text."""
    if not _NUMBER.fullmatch(text):
        raise ValueError("not a number: %r" % text)
    value = float(text)
    if not math.isfinite(value):
        raise ValueError("out of range: %r" % text)
    return value


def _number_text(value):
    """Shortest text that reads back to `value`: "1" for an integer, "0.015" or "3.9e-06"
    for a float."""
    return repr(value) if isinstance(value, float) else str(value)


def _shown(value):
    """Screen text of a computed pixel size: rounded to four decimals, kept exact in memory."""
    return _number_text(round(value, 4) if isinstance(value, float) else value)


def _c_locale_validator():
    # The text is read with the C locale's rules (point as decimal mark, no grouping), so the
    # validator must use the same rules whatever the desktop's language is.
    validator = QDoubleValidator()
    locale = QLocale.c()
    locale.setNumberOptions(QLocale.NumberOption.RejectGroupSeparator)
    validator.setLocale(locale)
    return validator


class CalculateResolution(QDialog):
    """Dialog for calculating and updating OCT image resolution."""

    def __init__(self, parentWindow=None, parent=None):
        QDialog.__init__(self, parent)
        self.parentWindow = parentWindow
        self.ui = Ui_Tenvorre()
        self.ui.setupUi(self)
        ui = self.ui
        main = parentWindow

        ui.lineEdit.setValidator(_c_locale_validator())
        ui.lineEdit.setText(_number_text(main.scan_width_mm))
        ui.lineEdit.textChanged.connect(self.onInputChanged)
        ui.lineEdit_2.setText(_number_text(main.scan_height_mm))
        ui.lineEdit_2.setValidator(_c_locale_validator())
        ui.lineEdit_2.textChanged.connect(self.onInputChanged)
        ui.lineEdit_6.setValidator(_c_locale_validator())
        ui.lineEdit_6.textChanged.connect(self.onInputChanged)
        ui.lineEdit.selectAll()

        # Ok checks the fields before the dialog closes, so a bad value keeps it open: the
        # form's own accepted -> accept connection gives way to calculateResolution, which
        # accepts only after a good hand-back.
        ui.buttonBox.accepted.disconnect()
        ui.buttonBox.accepted.connect(self.calculateResolution)
        ui.pushButton_help.clicked.connect(self.showHelp)

        self.resolution_w = main.resolution_width
        ui.lineEdit_5.setText(_shown(self.resolution_w))
        self.resolution_h = main.resolution_height
        ui.lineEdit_8.setText(_shown(self.resolution_h))
        self.resolution_d = main.resolution_depth
        ui.lineEdit_6.setText(_number_text(self.resolution_d))

    def exec_(self):
        return self.exec()

    def showHelp(self):
        _boxes.information(self, _HELP_TITLE, _HELP_TEXT, QMessageBox.StandardButton.Ok)

    def _warn_invalid(self):
        _boxes.warning(self, _INVALID_TITLE, _INVALID_TEXT, QMessageBox.StandardButton.Ok)

    def _read_fields(self):
        ui = self.ui
        return (
            _read_number(ui.lineEdit.text()),
            _read_number(ui.lineEdit_2.text()),
            _read_number(ui.lineEdit_6.text()),
        )

    def _compute(self, size_mm_w, size_mm_h, resolution_d):
        frames, _rows, ascans = self.parentWindow.oct_data.shape[:3]
        self.resolution_d = resolution_d
        self.resolution_w = size_mm_w / float(ascans)
        self.resolution_h = size_mm_h / float(frames)
        self.ui.lineEdit_8.setText(_shown(self.resolution_h))
        self.ui.lineEdit_5.setText(_shown(self.resolution_w))

    def onInputChanged(self, *_text):
        try:
            values = self._read_fields()
        except ValueError:
            self._warn_invalid()
            return
        self._compute(*values)

    def calculateResolution(self):
        """Ok: every field is read and the pixel sizes are computed anew from it; only
        positive finite numbers are handed to the main window, anything else warns and
        leaves the dialog open."""
        try:
            size_mm_w, size_mm_h, resolution_d = self._read_fields()
        except ValueError:
            self._warn_invalid()
            return
        if min(size_mm_w, size_mm_h, resolution_d) <= 0:
            self._warn_invalid()
            return
        self._compute(size_mm_w, size_mm_h, resolution_d)
        self.parentWindow.updateResolution(
            [self.resolution_w, self.resolution_h, self.resolution_d], [size_mm_w, size_mm_h]
        )
        QDialog.accept(self)
