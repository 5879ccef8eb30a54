"""Load-data settings dialog of the platform (``Castorel``).

The user names a loader file or folder of Python functions; the dialog imports
it through :meth:`FileIO.load_functions` and offers, per data kind (OCT, OCTA,
segmentation), a module and a function of that module.  "default" stands for
the platform's built-in reader.  Extensions derive their own settings dialogs
from this class.

The record returned by :meth:`Castorel.get_loader_settings`::

    {"path": text, "loaded_functions": {module: {name: function}},
     "oct_loader": {"module": m, "function": f},
     "octa_loader": {...}, "seg_loader": {...}}
"""

from __future__ import annotations

import logging
import os

from PySide6.QtCore import Qt
from PySide6.QtWidgets import (
    QComboBox,
    QDialog,
    QDialogButtonBox,
    QFileDialog,
    QGroupBox,
    QHBoxLayout,
    QLabel,
    QLineEdit,
    QPushButton,
    QSizePolicy,
    QSpacerItem,
    QVBoxLayout,
)

from korvex.utils import messageBox
from korvex.utils.fileIO import FileIO

logger = logging.getLogger("korvex.utils.marlowick")

DEFAULT_LOADER = "default"
ROLES = (("oct", "OCT Loader:"), ("octa", "OCTA Loader:"), ("seg", "Seg Loader:"))


class Castorel(QDialog):
    """Loader settings: a loader path and one module.function per data kind."""

    def __init__(self, parentWindow=None, data_loader_settings=None):
        super().__init__(parent=parentWindow)
        self.parentWindow = parentWindow
        self.data_loader_settings = data_loader_settings
        self.loaded_functions = {}
        self._build()
        self._restore(data_loader_settings)

    def exec_(self):
        """Run the dialog modally (the older spelling that callers use)."""
        return self.exec()

    # ------------------------------------------------------------ layout
    def _build(self):
        self.setWindowTitle("Load Data Settings")
        self.setModal(True)
        self.resize(420, 170)
        outer = QVBoxLayout(self)
        outer.setContentsMargins(0, 0, 0, 0)
        outer.setSpacing(0)
        group = QGroupBox("")
        box = QVBoxLayout(group)
        box.setContentsMargins(7, 7, 7, 7)
        box.setSpacing(5)
        row = QHBoxLayout()
        row.addWidget(QLabel("Loader Path"))
        self.lineEdit_path = QLineEdit()
        row.addWidget(self.lineEdit_path, 1)
        self.pushButton_select_file = QPushButton("select file")
        self.pushButton_select_folder = QPushButton("select folder")
        row.addWidget(self.pushButton_select_file)
        row.addWidget(self.pushButton_select_folder)
        box.addLayout(row)
        self.module_combos = {}
        self.function_combos = {}
        for role, text in ROLES:
            r = QHBoxLayout()
            label = QLabel(text)
            label.setFixedWidth(90)
            label.setAlignment(Qt.AlignmentFlag.AlignRight | Qt.AlignmentFlag.AlignVCenter)
            r.addWidget(label)
            mod = QComboBox()
            func = QComboBox()
            r.addWidget(mod, 1)
            r.addWidget(QLabel("."))
            r.addWidget(func, 1)
            box.addLayout(r)
            self.module_combos[role] = mod
            self.function_combos[role] = func
            setattr(self, f"comboBox_{role}_module", mod)
            setattr(self, f"comboBox_{role}_func", func)
            mod.currentTextChanged.connect(lambda text, role=role: self._fill_functions(role))
        box.addItem(QSpacerItem(20, 3, QSizePolicy.Policy.Minimum, QSizePolicy.Policy.Expanding))
        self.buttonBox = QDialogButtonBox(QDialogButtonBox.StandardButton.Ok | QDialogButtonBox.StandardButton.Cancel)
        box.addWidget(self.buttonBox)
        outer.addWidget(group)
        self.buttonBox.accepted.connect(self.accept)
        self.buttonBox.rejected.connect(self.reject)
        self.pushButton_select_file.clicked.connect(self.on_browse_file)
        self.pushButton_select_folder.clicked.connect(self.on_browse_folder)
        self.lineEdit_path.textChanged.connect(self.on_text_changed)
        self._fill_modules()

    # ------------------------------------------------------------ slots
    def on_browse_file(self):
        path, _ = QFileDialog.getOpenFileName(self, "Select loader file", "", "Python Files (*.py)")
        if path:
            self.lineEdit_path.setText(path)

    def on_browse_folder(self):
        path = QFileDialog.getExistingDirectory(self, "Select loader folder", "")
        if path:
            self.lineEdit_path.setText(path)

    def on_text_changed(self, text):
        path = (text or "").strip()
        self.loaded_functions = {}
        if path and os.path.exists(path):
            try:
                self.loaded_functions = FileIO.load_functions(path) or {}
            except Exception as exc:  # user code: show what went wrong, keep the dialog usable
                logger.warning("Could not load loader functions from %s: %s", path, exc)
                messageBox.warning(self, "Loader Error", f"Could not load the loader functions:\n{exc}")
        self._fill_modules()

    # ------------------------------------------------------------ combos
    def _fill_modules(self):
        for role, combo in self.module_combos.items():
            current = combo.currentText()
            combo.blockSignals(True)
            combo.clear()
            combo.addItem(DEFAULT_LOADER)
            combo.addItems(list(self.loaded_functions))
            idx = combo.findText(current)
            combo.setCurrentIndex(idx if idx >= 0 else 0)
            combo.blockSignals(False)
            self._fill_functions(role)

    def _fill_functions(self, role):
        module = self.module_combos[role].currentText()
        combo = self.function_combos[role]
        current = combo.currentText()
        combo.clear()
        if module and module != DEFAULT_LOADER:
            combo.addItems(list(self.loaded_functions.get(module, {})))
        idx = combo.findText(current)
        if idx >= 0:
            combo.setCurrentIndex(idx)

    def _restore(self, settings):
        if not isinstance(settings, dict):
            return
        path = settings.get("path")
        if isinstance(settings.get("loaded_functions"), dict):
            self.loaded_functions = dict(settings["loaded_functions"])
            self._fill_modules()
        if isinstance(path, str) and path:
            self.lineEdit_path.blockSignals(True)
            self.lineEdit_path.setText(path)
            self.lineEdit_path.blockSignals(False)
        for role, _ in ROLES:
            entry = settings.get(f"{role}_loader") or {}
            module = entry.get("module", DEFAULT_LOADER) if isinstance(entry, dict) else DEFAULT_LOADER
            mod_combo = self.module_combos[role]
            idx = mod_combo.findText(str(module))
            mod_combo.setCurrentIndex(idx if idx >= 0 else 0)
            func = entry.get("function") if isinstance(entry, dict) else None
            if func:
                fidx = self.function_combos[role].findText(str(func))
                if fidx >= 0:
                    self.function_combos[role].setCurrentIndex(fidx)

    # ------------------------------------------------------------ result
    def get_loader_settings(self):
        record = {"path": self.lineEdit_path.text().strip(), "loaded_functions": self.loaded_functions}
        for role, _ in ROLES:
            module = self.module_combos[role].currentText() or DEFAULT_LOADER
            function = self.function_combos[role].currentText() if module != DEFAULT_LOADER else ""
            record[f"{role}_loader"] = {"module": module, "function": function}
        return record


__all__ = ["Castorel"]
