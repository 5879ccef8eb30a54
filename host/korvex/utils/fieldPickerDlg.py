"""Field picker: a dialog that reads a container file (MAT or .kvx), lists its
fields as a tree and hands back the value of the field the user picks.

Use: create it (``parentWindow`` keyword), put the path into
``ui.lineEdit_filename`` (the file is read at once), ``exec_()`` it and, when
it was accepted, read ``selected_data`` (and ``selected_key``, the picked
field's key path joined by ".").
"""

from __future__ import annotations

import logging
import os
from collections.abc import Mapping

import numpy as np
from PySide6.QtCore import Qt
from PySide6.QtWidgets import (
    QAbstractItemView,
    QDialog,
    QDialogButtonBox,
    QFileDialog,
    QHBoxLayout,
    QLabel,
    QLineEdit,
    QPushButton,
    QTreeWidget,
    QTreeWidgetItem,
    QVBoxLayout,
)

from korvex.utils import messageBox

logger = logging.getLogger("korvex.utils.fieldPickerDlg")

_PATH_ROLE = Qt.ItemDataRole.UserRole


def describe_value(value) -> tuple[str, str]:
    """(type text, size/value text) for the tree's columns."""
    if isinstance(value, np.ndarray):
        return f"array {value.dtype}", "x".join(str(s) for s in value.shape) or "scalar"
    if isinstance(value, Mapping):
        return "dict", f"{len(value)} fields"
    if isinstance(value, (list, tuple)):
        return type(value).__name__, f"{len(value)} items"
    text = str(value)
    if len(text) > 60:
        text = text[:57] + "..."
    return type(value).__name__, text


class _PickerUi:
    """The dialog's widgets, by name."""

    def setupUi(self, dialog: QDialog, title: str, file_filter: str):
        dialog.setWindowTitle(title)
        dialog.resize(560, 440)
        self.verticalLayout = QVBoxLayout(dialog)
        row = QHBoxLayout()
        self.label_file = QLabel("File:")
        self.lineEdit_filename = QLineEdit()
        self.lineEdit_filename.setObjectName("lineEdit_filename")
        self.pushButton_browser = QPushButton("...")
        self.pushButton_browser.setObjectName("pushButton_browser")
        self.pushButton_browser.setMaximumWidth(32)
        row.addWidget(self.label_file)
        row.addWidget(self.lineEdit_filename, 1)
        row.addWidget(self.pushButton_browser)
        self.verticalLayout.addLayout(row)
        self.treeWidget_fields = QTreeWidget()
        self.treeWidget_fields.setObjectName("treeWidget_fields")
        self.treeWidget_fields.setHeaderLabels(["Field", "Type", "Size / value"])
        self.treeWidget_fields.setSelectionMode(QAbstractItemView.SelectionMode.SingleSelection)
        self.verticalLayout.addWidget(self.treeWidget_fields, 1)
        self.label_selected = QLabel("No field selected")
        self.label_selected.setObjectName("label_selected")
        self.label_selected.setTextFormat(Qt.TextFormat.PlainText)  # it names files and fields
        self.verticalLayout.addWidget(self.label_selected)
        self.buttonBox = QDialogButtonBox(QDialogButtonBox.StandardButton.Ok | QDialogButtonBox.StandardButton.Cancel)
        self.buttonBox.setObjectName("buttonBox")
        self.verticalLayout.addWidget(self.buttonBox)
        self.file_filter = file_filter


class FieldPickerDialog(QDialog):
    """Base of the MAT and .kvx field pickers; subclasses name the reader."""

    TITLE = "Select Data Field"
    FILE_FILTER = "All Files (*)"
    EXTENSIONS: tuple[str, ...] = ()

    def __init__(self, parent=None, parentWindow=None, filePath=""):
        super().__init__(parent if parent is not None else parentWindow)
        self.parentWindow = parentWindow
        self.dataset = None
        self.selected_data = None
        self.selected_key = None
        self.ui = _PickerUi()
        self.ui.setupUi(self, self.TITLE, self.FILE_FILTER)
        self.lineEdit_filename = self.ui.lineEdit_filename
        self.ui.lineEdit_filename.textChanged.connect(self.on_textChanged)
        self.ui.pushButton_browser.clicked.connect(self.on_browse)
        self.ui.buttonBox.accepted.connect(self.accept)
        self.ui.buttonBox.rejected.connect(self.reject)
        self.ui.treeWidget_fields.currentItemChanged.connect(self._on_current_item_changed)
        self.ui.treeWidget_fields.itemDoubleClicked.connect(self._on_item_double_clicked)
        if filePath:
            self.ui.lineEdit_filename.setText(filePath)

    def exec_(self):
        """Run the dialog modally (the older spelling that callers use)."""
        return self.exec()

    # ------------------------------------------------------------ reading
    @staticmethod
    def read_file(path):
        raise NotImplementedError

    def on_browse(self):
        path, _ = QFileDialog.getOpenFileName(self, "Select file", "", self.FILE_FILTER)
        if path:
            self.ui.lineEdit_filename.setText(path)

    def on_textChanged(self, text):
        path = (text or "").strip().strip('"')
        self.dataset = None
        self.selected_data = None
        self.selected_key = None
        self.ui.treeWidget_fields.clear()
        self.ui.label_selected.setText("No field selected")
        if not path:
            return
        if not os.path.isfile(path):
            self.ui.label_selected.setText("No such file")
            return
        if self.EXTENSIONS and not path.lower().endswith(self.EXTENSIONS):
            self.ui.label_selected.setText("Unsupported file type: " + os.path.basename(path))
            return
        try:
            data = self.read_file(path)
        except Exception as exc:  # the reader's message is what the user needs to see
            logger.warning("Could not read %s: %s", path, exc)
            self.ui.label_selected.setText("Could not read the file")
            messageBox.critical(self, "Error", f"Failed to read the file:\n{exc}")
            return
        self.dataset = data
        self._fill_tree(data)

    # ------------------------------------------------------------ tree
    def _fill_tree(self, data):
        tree = self.ui.treeWidget_fields
        tree.clear()
        if isinstance(data, Mapping):
            for key, value in data.items():
                tree.addTopLevelItem(self._make_item(str(key), (key,), value))
        else:
            tree.addTopLevelItem(self._make_item("(content)", (), data))
        tree.expandToDepth(1)
        for col in range(3):
            tree.resizeColumnToContents(col)

    def _make_item(self, label, path, value):
        kind, size = describe_value(value)
        item = QTreeWidgetItem([label, kind, size])
        item.setData(0, _PATH_ROLE, path)
        if isinstance(value, Mapping):
            for key, child in value.items():
                item.addChild(self._make_item(str(key), path + (key,), child))
        return item

    def value_at(self, path):
        value = self.dataset
        for key in path:
            value = value[key]
        return value

    def select_path(self, path):
        """Pick the field at ``path`` (a tuple of keys) as the user would."""
        tree = self.ui.treeWidget_fields
        stack = [tree.topLevelItem(i) for i in range(tree.topLevelItemCount())]
        while stack:
            item = stack.pop()
            if tuple(item.data(0, _PATH_ROLE) or ()) == tuple(path):
                tree.setCurrentItem(item)
                return True
            stack.extend(item.child(i) for i in range(item.childCount()))
        return False

    def _on_current_item_changed(self, current, _previous=None):
        if current is None or self.dataset is None:
            self.selected_data = None
            self.selected_key = None
            self.ui.label_selected.setText("No field selected")
            return
        path = tuple(current.data(0, _PATH_ROLE) or ())
        self.selected_data = self.value_at(path)
        self.selected_key = ".".join(str(k) for k in path)
        self.ui.label_selected.setText("Selected: " + (self.selected_key or "(content)"))

    def _on_item_double_clicked(self, item, _column=0):
        self._on_current_item_changed(item)
        if self.selected_data is not None:
            self.accept()
