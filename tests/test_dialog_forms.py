"""Generated forms of the auxiliary dialogs: widget tree, texts and the button box."""

import importlib

import pytest
from PySide6.QtWidgets import (
    QComboBox,
    QDialog,
    QDialogButtonBox,
    QFrame,
    QGroupBox,
    QLabel,
    QLineEdit,
    QListView,
    QPushButton,
)

PKG = "korvex_ext_retinal_layer_segmentation"

TENVORRE_RED = '<html><head/><body><p><span style=" color:#ff0000;">'

# (form module, form class, object name, widget class, text or None, read-only or None)
WIDGETS = (
    [
        (
            "ResolutionHelper.Tenvorre",
            "Ui_Tenvorre",
            "label_9",
            QLabel,
            "Please confirm the following is correct:",
            None,
        ),
        (
            "ResolutionHelper.Tenvorre",
            "Ui_Tenvorre",
            "label",
            QLabel,
            TENVORRE_RED + "* </span>Scan size in mm:</p></body></html>",
            None,
        ),
        ("ResolutionHelper.Tenvorre", "Ui_Tenvorre", "lineEdit", QLineEdit, "1", False),
        ("ResolutionHelper.Tenvorre", "Ui_Tenvorre", "label_2", QLabel, ",", None),
        ("ResolutionHelper.Tenvorre", "Ui_Tenvorre", "lineEdit_2", QLineEdit, "1", False),
        ("ResolutionHelper.Tenvorre", "Ui_Tenvorre", "label_3", QLabel, "(width, height)", None),
        (
            "ResolutionHelper.Tenvorre",
            "Ui_Tenvorre",
            "label_8",
            QLabel,
            TENVORRE_RED + "*</span> Axel resolution:</p></body></html>",
            None,
        ),
        ("ResolutionHelper.Tenvorre", "Ui_Tenvorre", "lineEdit_6", QLineEdit, "1", False),
        ("ResolutionHelper.Tenvorre", "Ui_Tenvorre", "label_10", QLabel, "mm/pixel", None),
        ("ResolutionHelper.Tenvorre", "Ui_Tenvorre", "pushButton_help", QPushButton, "", None),
        ("ResolutionHelper.Tenvorre", "Ui_Tenvorre", "line", QFrame, None, None),
        ("ResolutionHelper.Tenvorre", "Ui_Tenvorre", "label_14", QLabel, "Calculated lateral resolution:", None),
        (
            "ResolutionHelper.Tenvorre",
            "Ui_Tenvorre",
            "label_7",
            QLabel,
            "<html><head/><body><p>Lateral resolution (width):</p></body></html>",
            None,
        ),
        ("ResolutionHelper.Tenvorre", "Ui_Tenvorre", "lineEdit_5", QLineEdit, "1", True),
        ("ResolutionHelper.Tenvorre", "Ui_Tenvorre", "label_11", QLabel, " mm/pixel", None),
        (
            "ResolutionHelper.Tenvorre",
            "Ui_Tenvorre",
            "label_12",
            QLabel,
            "<html><head/><body><p>Lateral resolution (height):</p></body></html>",
            None,
        ),
        ("ResolutionHelper.Tenvorre", "Ui_Tenvorre", "lineEdit_8", QLineEdit, "1", True),
        ("ResolutionHelper.Tenvorre", "Ui_Tenvorre", "label_13", QLabel, " mm/pixel", None),
        ("Ambrevold.Ambrevold", "Ui_Ambrevold", "label", QLabel, "File:", None),
        ("Ambrevold.Ambrevold", "Ui_Ambrevold", "lineEdit_filename", QLineEdit, "", False),
        ("Ambrevold.Ambrevold", "Ui_Ambrevold", "pushButton_browser", QPushButton, "...", None),
        ("Ambrevold.Ambrevold", "Ui_Ambrevold", "label_2", QLabel, "OCT:", None),
        ("Ambrevold.Ambrevold", "Ui_Ambrevold", "lineEdit_oct_field", QLineEdit, "", True),
        ("Ambrevold.Ambrevold", "Ui_Ambrevold", "listView_source_oct", QListView, None, None),
        ("Ambrevold.Ambrevold", "Ui_Ambrevold", "label_3", QLabel, "OCTA", None),
        ("Ambrevold.Ambrevold", "Ui_Ambrevold", "lineEdit_octa_field", QLineEdit, "", True),
        ("Ambrevold.Ambrevold", "Ui_Ambrevold", "listView_source_octa", QListView, None, None),
        ("Ambrevold.Ambrevold", "Ui_Ambrevold", "label_4", QLabel, "Seg:", None),
        ("Ambrevold.Ambrevold", "Ui_Ambrevold", "lineEdit_seg_field", QLineEdit, "", True),
        ("Ambrevold.Ambrevold", "Ui_Ambrevold", "listView_source_seg", QListView, None, None),
        ("Marlowick.Marlowick", "Ui_Marlowick", "groupBox", QGroupBox, None, None),
        ("Marlowick.Marlowick", "Ui_Marlowick", "label", QLabel, "Loader Path", None),
        ("Marlowick.Marlowick", "Ui_Marlowick", "lineEdit_path", QLineEdit, "", False),
        ("Marlowick.Marlowick", "Ui_Marlowick", "pushButton_select_file", QPushButton, "select file", None),
        ("Marlowick.Marlowick", "Ui_Marlowick", "pushButton_select_folder", QPushButton, "select folder", None),
        ("Marlowick.Marlowick", "Ui_Marlowick", "label_2", QLabel, "OCT Loader:", None),
        ("Marlowick.Marlowick", "Ui_Marlowick", "label_3", QLabel, "OCTA Loader:", None),
        ("Marlowick.Marlowick", "Ui_Marlowick", "label_4", QLabel, "Seg Loader:", None),
    ]
    + [
        ("Marlowick.Marlowick", "Ui_Marlowick", name, QComboBox, None, None)
        for role in ("oct", "octa", "seg")
        for name in (f"comboBox_{role}_module", f"comboBox_{role}_func")
    ]
    + [("Marlowick.Marlowick", "Ui_Marlowick", f"label_{n}", QLabel, ".", None) for n in (5, 6, 7)]
)

# (form module, form class, window title, width, height, modal)
FORMS = [
    ("ResolutionHelper.Tenvorre", "Ui_Tenvorre", "Scan Resolution", 400, 299, False),
    ("Ambrevold.Ambrevold", "Ui_Ambrevold", "Dialog", 496, 343, True),
    ("Marlowick.Marlowick", "Ui_Marlowick", "Load Data Settings", 356, 152, True),
]


def build(qtbot, module, cls, name=""):
    form = getattr(importlib.import_module(f"{PKG}.{module}"), cls)()
    dialog = QDialog()
    dialog.setObjectName(name)
    qtbot.addWidget(dialog)
    form.setupUi(dialog)
    return form, dialog


@pytest.mark.parametrize("module,cls,name,wclass,text,read_only", WIDGETS)
def test_form_widget_has_its_class_name_and_text(qtbot, module, cls, name, wclass, text, read_only):
    form, dialog = build(qtbot, module, cls)
    widget = getattr(form, name)
    assert isinstance(widget, wclass)
    assert widget.objectName() == name
    if text is not None:
        assert widget.text() == text
    if read_only is not None:
        assert widget.isReadOnly() is read_only
    if isinstance(widget, QComboBox):
        assert widget.count() == 0


@pytest.mark.parametrize("module,cls,title,width,height,modal", FORMS)
def test_form_sizes_names_and_titles_the_dialog(qtbot, module, cls, title, width, height, modal):
    form, dialog = build(qtbot, module, cls)
    assert dialog.objectName() == cls[3:]
    assert dialog.windowTitle() == title
    assert (dialog.width(), dialog.height()) == (width, height)
    assert dialog.isModal() is modal
    _, named = build(qtbot, module, cls, name="mine")
    assert named.objectName() == "mine"


@pytest.mark.parametrize("module,cls", [f[:2] for f in FORMS])
@pytest.mark.parametrize(
    "button,code",
    [
        (QDialogButtonBox.StandardButton.Ok, QDialog.DialogCode.Accepted),
        (QDialogButtonBox.StandardButton.Cancel, QDialog.DialogCode.Rejected),
    ],
)
def test_form_button_box_ends_the_dialog(qtbot, module, cls, button, code):
    form, dialog = build(qtbot, module, cls)
    dialog.show()
    form.buttonBox.button(button).click()
    assert dialog.result() == code
    assert not dialog.isVisible()


def test_read_only_fields_take_no_typing(qtbot):
    form, dialog = build(qtbot, "ResolutionHelper.Tenvorre", "Ui_Tenvorre")
    dialog.show()
    qtbot.keyClicks(form.lineEdit_5, "99")
    qtbot.keyClicks(form.lineEdit_6, "5")
    assert (form.lineEdit_5.text(), form.lineEdit_6.text()) == ("1", "15")


def test_marlowick_role_labels_are_ninety_pixels_wide_beside_stretching_boxes(qtbot):
    form, dialog = build(qtbot, "Marlowick.Marlowick", "Ui_Marlowick")
    dialog.show()
    qtbot.waitExposed(dialog)
    assert [getattr(form, f"label_{n}").width() for n in (2, 3, 4)] == [90, 90, 90]
    assert form.horizontalLayout.stretch(1) == 1
    assert [form.horizontalLayout_2.stretch(i) for i in range(4)] == [0, 1, 0, 1]
    assert (form.verticalLayout.spacing(), form.verticalLayout_2.spacing()) == (0, 5)
    assert not dialog.isSizeGripEnabled()
