"""Resolution calculator: pixel sizes from the scan size and the volume shape, checked on Ok."""

import numpy as np
import pytest
from PySide6.QtCore import QTimer
from PySide6.QtWidgets import QApplication, QDialog, QDialogButtonBox

import calvorin_testkit as kit  # noqa: E402

from korvex_ext_retinal_layer_segmentation.ResolutionHelper import Hessadyne  # noqa: E402
from korvex_ext_retinal_layer_segmentation.ResolutionHelper import CalculateResolution  # noqa: E402

INVALID = ("warning", "Invalid Input", "Please enter valid positive numbers.")


class MainStub:
    """The fields of the main window that the calculator reads, and its updateResolution."""

    def __init__(self, frames=128, ascans=512):
        self.oct_data = np.zeros((frames, 4, ascans), np.uint8)
        self.scan_width_mm = self.scan_height_mm = 1
        self.resolution_width = self.resolution_height = self.resolution_depth = 1
        self.handed_back = []

    def updateResolution(self, resolution, scan_size):
        self.handed_back.append((resolution, scan_size))
        self.resolution_width, self.resolution_height, self.resolution_depth = resolution
        self.scan_width_mm, self.scan_height_mm = scan_size


@pytest.fixture
def boxes(monkeypatch):
    b = kit.Boxes()
    b.install(monkeypatch)
    return b


@pytest.fixture
def opened(qtbot, boxes):
    def open_on(main):
        dlg = CalculateResolution(parentWindow=main, parent=None)
        qtbot.addWidget(dlg)
        dlg.show()
        return dlg

    return open_on


def fields(dlg):
    ui = dlg.ui
    return [w.text() for w in (ui.lineEdit, ui.lineEdit_2, ui.lineEdit_6, ui.lineEdit_5, ui.lineEdit_8)]


def click_ok(dlg):
    dlg.ui.buttonBox.button(QDialogButtonBox.StandardButton.Ok).click()


def test_package_folder_exports_the_dialog_class():
    assert CalculateResolution is Hessadyne.CalculateResolution
    assert CalculateResolution.__doc__ == "Dialog for calculating and updating OCT image resolution."


def test_first_opening_shows_ones_and_typing_replaces_the_selected_width(qtbot, opened, boxes):
    dlg = opened(MainStub())
    assert fields(dlg) == ["1"] * 5
    assert dlg.ui.lineEdit.selectedText() == "1"
    dlg.ui.lineEdit.setFocus()
    qtbot.keyClicks(dlg.ui.lineEdit, "6")
    dlg.ui.lineEdit_2.selectAll()
    qtbot.keyClicks(dlg.ui.lineEdit_2, "6")
    assert fields(dlg) == ["6", "6", "1", "0.0117", "0.0469"]
    assert dlg.resolution_w == 6 / 512 and dlg.resolution_h == 6 / 128  # exact in memory
    assert boxes.calls == []


# (scan width, scan height, axial, handed back or None when Ok warns and stays open)
OK_CASES = [
    ("6", "6", "3.9", ([6 / 512, 6 / 128, 3.9], [6.0, 6.0])),  # valid
    ("6", " 4.5 ", "2e-3", ([6 / 512, 4.5 / 128, 0.002], [6.0, 4.5])),  # decimal, exponent
    ("1e300", "6", "1", ([1e300 / 512, 6 / 128, 1.0], [1e300, 6.0])),  # huge but finite
    ("abc", "6", "1", None),  # invalid
    ("", "6", "1", None),  # empty
    ("6", "0", "1", None),  # zero
    ("6", "6", "0.0", None),  # zero axial
    ("-6", "6", "1", None),  # negative
    ("6,5", "6", "1", None),  # decimal comma
    ("6", "1e400", "1", None),  # too huge
    ("6", "6", "-", None),  # lone sign
]


@pytest.mark.parametrize("width,height,axial,expected", OK_CASES)
def test_ok_reads_every_field_again_and_hands_back_only_positive_numbers(opened, boxes, width, height, axial, expected):
    main = MainStub()
    dlg = opened(main)
    for field, text in ((dlg.ui.lineEdit, width), (dlg.ui.lineEdit_2, height), (dlg.ui.lineEdit_6, axial)):
        field.setText(text)
    boxes.calls.clear()
    click_ok(dlg)
    if expected is None:
        assert boxes.calls == [INVALID]
        assert dlg.isVisible() and dlg.result() != QDialog.DialogCode.Accepted
        assert main.handed_back == []
    else:
        assert boxes.calls == []
        assert main.handed_back == [expected]
        assert dlg.result() == QDialog.DialogCode.Accepted and not dlg.isVisible()


def test_typed_decimal_comma_is_refused_by_the_field(qtbot, opened):
    dlg = opened(MainStub())
    dlg.ui.lineEdit_2.clear()
    qtbot.keyClicks(dlg.ui.lineEdit_2, "6,5")
    assert dlg.ui.lineEdit_2.text() == "65"


def test_emptying_a_field_warns_at_once_and_keeps_the_last_results(qtbot, opened, boxes):
    dlg = opened(MainStub(frames=100, ascans=400))
    dlg.ui.lineEdit.setText("6")
    dlg.ui.lineEdit_2.clear()
    assert boxes.calls == [INVALID]
    assert fields(dlg)[3:] == ["0.015", "0.01"]


def test_next_opening_shows_the_stored_values_and_recomputes_from_a_changed_axial(opened):
    main = MainStub()
    first = opened(main)
    first.ui.lineEdit.setText("6")
    first.ui.lineEdit_2.setText("6")
    first.ui.lineEdit_6.setText("3.9")
    click_ok(first)
    main.oct_data = np.zeros((64, 4, 512), np.uint8)
    again = opened(main)
    assert fields(again) == ["6.0", "6.0", "3.9", "0.0117", "0.0938"]


def test_cancel_hands_nothing_back(opened):
    main = MainStub()
    dlg = opened(main)
    dlg.ui.lineEdit.setText("6")
    dlg.ui.buttonBox.button(QDialogButtonBox.StandardButton.Cancel).click()
    assert main.handed_back == [] and dlg.result() == QDialog.DialogCode.Rejected


def test_help_button_explains_the_axial_resolution(opened, boxes):
    dlg = opened(MainStub())
    dlg.ui.pushButton_help.click()
    assert boxes.calls == [
        (
            "information",
            "Help",
            "The axial resolution is defined by the technical design of the OCT device. Please "
            "consult the specifications of the OCT device used for the current data acquisition.",
        )
    ]


def test_main_window_opens_the_calculator_and_keeps_what_ok_hands_back(qtbot, monkeypatch):
    win = kit.make_window(qtbot, monkeypatch)
    win.oct_data = np.zeros((128, 8, 512), np.uint8)
    seen = []

    def fill_in_and_ok():
        dlg = QApplication.activeModalWidget()
        seen.append(type(dlg).__name__)
        dlg.ui.lineEdit.setText("6")
        dlg.ui.lineEdit_2.setText("3")
        dlg.ui.lineEdit_6.setText("0.0039")
        click_ok(dlg)

    QTimer.singleShot(0, fill_in_and_ok)
    type(win).updateResolutionDlg(win)
    assert seen == ["CalculateResolution"]
    assert (win.resolution_width, win.resolution_height, win.resolution_depth) == (6 / 512, 3 / 128, 0.0039)
    assert (win.scan_width_mm, win.scan_height_mm) == (6.0, 3.0)
