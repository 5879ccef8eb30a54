"""Loader code editor: write a loader module, test it in a throw-away folder, save it into
the user's loader folder."""

import os
import shutil
import tempfile
from pathlib import Path

from PySide6.QtGui import QFont, QFontDatabase
from PySide6.QtWidgets import (
    QDialog,
    QHBoxLayout,
    QLabel,
    QLineEdit,
    QMessageBox,
    QPlainTextEdit,
    QPushButton,
    QVBoxLayout,
)

from korvex.toolboxes.pyEditor.syntax_py import Highlighter
from korvex_ext_retinal_layer_segmentation import _boxes
from korvex_ext_retinal_layer_segmentation.utils.nimbrettle import (
    DEFAULT_LOADER_TEMPLATE,
    get_custom_data_loader_dir,
    import_loader_functions,
    loader_module_name,
    write_text_atomic,
)

_DEFAULT_NAME = "custom_loader"
_TEMP_PREFIX = "korvex_loader_test_"
_NAME_TOO_LONG_TITLE = "Save Name Too Long"
# File names may hold this many bytes where the system cannot tell.
_USUAL_NAME_MAX = 255


def _name_too_long(folder, base_name):
    """The longest file name (in bytes) that `folder` takes when "<base_name>.py" is longer,
    else None."""
    try:
        limit = os.pathconf(str(folder), "PC_NAME_MAX")
    except (AttributeError, ValueError, OSError):
        limit = _USUAL_NAME_MAX
    if limit is None or limit <= 0:
        limit = _USUAL_NAME_MAX
    return limit if len(os.fsencode(base_name + ".py")) > limit else None


def editor_font():
    """Consolas where installed, else Courier New, at 10 points."""
    family = "Consolas" if "Consolas" in QFontDatabase.families() else "Courier New"
    font = QFont(family)
    font.setPointSize(10)
    return font


def _check_optional_text(name, value):
    if value is not None and not isinstance(value, str):
        raise TypeError("%s must be a text or None, not %s" % (name, type(value).__name__))


class CustomLoaderCodeEditorDialog(QDialog):
    """Editor of one loader module with Test, OK (test, then save) and Cancel."""

    def __init__(self, parent=None, initial_code=None, file_path=None):
        _check_optional_text("initial_code", initial_code)
        _check_optional_text("file_path", file_path)
        QDialog.__init__(self, parent)
        self.file_path = file_path
        self.saved_path = None
        self.setWindowTitle("Custom Data Loader Editor")
        self.setModal(True)
        self.resize(720, 520)
        self._setup_ui(initial_code if initial_code else DEFAULT_LOADER_TEMPLATE, file_path)

    def _setup_ui(self, initial_code, file_path):
        layout = QVBoxLayout(self)
        layout.setContentsMargins(8, 8, 8, 8)

        button_row = QHBoxLayout()
        self.btn_test = QPushButton("Test")
        self.btn_ok = QPushButton("OK")
        self.btn_cancel = QPushButton("Cancel")
        button_row.addWidget(self.btn_test)
        button_row.addStretch(1)
        button_row.addWidget(self.btn_ok)
        button_row.addWidget(self.btn_cancel)
        layout.addLayout(button_row)

        name_row = QHBoxLayout()
        name_row.addWidget(QLabel("Save name:"))
        self.name_edit = QLineEdit()
        self.name_edit.setPlaceholderText(_DEFAULT_NAME)
        self.name_edit.setText(Path(file_path).stem if file_path else _DEFAULT_NAME)
        name_row.addWidget(self.name_edit)
        layout.addLayout(name_row)

        save_hint = QLabel("Change Save name if you want a different file name.")
        save_hint.setWordWrap(True)
        layout.addWidget(save_hint)

        self.editor = QPlainTextEdit()
        self.editor.setPlainText(initial_code)
        self.editor.setFont(editor_font())
        self.editor.setLineWrapMode(QPlainTextEdit.LineWrapMode.NoWrap)
        Highlighter(self.editor.document(), theme="dark")  # owned by the document
        layout.addWidget(self.editor, 1)

        self.btn_test.clicked.connect(self.on_test)
        self.btn_ok.clicked.connect(self.on_ok)
        self.btn_cancel.clicked.connect(self.reject)

    # ------------------------------------------------------------------ names
    def _current_code(self):
        return self.editor.toPlainText()

    def _normalized_base_name(self):
        """File stem to save under: the Save name's stem made a usable loader module name
        (never "default", never a dot, never an installed module's name); "" when blank."""
        raw_name = self.name_edit.text().strip()
        if not raw_name:
            return ""
        return loader_module_name(Path(raw_name).stem)

    def _test_module_name(self):
        """The module name the test imports the code under: the Save name's, or the default
        when there is none or it is too long for a file name (the test is of the code; the
        save says what is wrong with the name)."""
        name = self._normalized_base_name()
        if not name or _name_too_long(tempfile.gettempdir(), name) is not None:
            return _DEFAULT_NAME
        return name

    # ------------------------------------------------------------------ test
    def _test_code(self, code):
        """(ok, message) of importing `code` as a loader module from a temporary folder."""
        if not code.strip():
            return False, "Loader code is empty."
        module_name = self._test_module_name()
        temp_dir = ""
        try:
            try:
                temp_dir = tempfile.mkdtemp(prefix=_TEMP_PREFIX)
                temp_path = os.path.join(temp_dir, module_name + ".py")
                with open(temp_path, "w", encoding="utf-8") as handle:
                    handle.write(code)
                loaded = import_loader_functions(temp_path)
            except KeyboardInterrupt:
                raise
            except BaseException:
                # Whatever the code does, a request to exit included, the program goes on.
                return False, "Loader test failed! Please check your code."
            if not loaded:
                return False, "No loader functions were found. Define at least one function."
            module_line = "Module: " + module_name
            functions = loaded.get(module_name) or {}
            if not functions and len(loaded) == 1:
                ((key, functions),) = loaded.items()
                module_line = "Module: %s" % (key,)
            fn_names = ", ".join(sorted(functions))
            lines = ["Loader test succeeded.", "", module_line, "Available functions:", "  - " + (fn_names or "(none)")]
            return True, "\n".join(lines)
        finally:
            if temp_dir and os.path.isdir(temp_dir):
                shutil.rmtree(temp_dir, ignore_errors=True)

    def on_test(self):
        ok, message = self._test_code(self._current_code())
        if ok:
            _boxes.information(self, "Test Loader", message)
        else:
            _boxes.warning(self, "Test Loader", message)

    # ------------------------------------------------------------------ save
    def _is_edited_file(self, save_path):
        if self.file_path is None:
            return False
        return Path(self.file_path).resolve() == save_path.resolve()

    def _resolve_save_path(self, code):
        base_name = self._normalized_base_name()
        if not base_name:
            _boxes.warning(self, "Save Name Required", "Enter a loader base name.")
            return None
        folder = get_custom_data_loader_dir()
        limit = _name_too_long(folder, base_name)
        if limit is not None:
            _boxes.warning(
                self,
                _NAME_TOO_LONG_TITLE,
                "The loader name is too long: a file name in the loader folder may hold at most %d bytes, "
                '".py" included, and this one needs %d. Enter a shorter name.'
                % (limit, len(os.fsencode(base_name + ".py"))),
            )
            return None
        save_path = folder / (base_name + ".py")
        if save_path.is_file() and not self._is_edited_file(save_path):
            answer = _boxes.question(
                self,
                "Overwrite Loader",
                "A loader named '%s' already exists.\n\nOverwrite it?" % save_path.name,
                QMessageBox.StandardButton.Yes | QMessageBox.StandardButton.No,
                QMessageBox.StandardButton.No,
            )
            if answer != QMessageBox.StandardButton.Yes:
                return None
        try:
            write_text_atomic(save_path, code)
        except OSError as exc:
            _boxes.critical(self, "Save Failed", "Could not save loader file:\n%s" % exc)
            return None
        return str(save_path)

    def on_ok(self):
        code = self._current_code()
        ok, message = self._test_code(code)
        if not ok:
            answer = _boxes.question(
                self,
                "Save Loader",
                message + "\n\nSave this loader anyway?",
                QMessageBox.StandardButton.Yes | QMessageBox.StandardButton.No,
                QMessageBox.StandardButton.No,
            )
            if answer != QMessageBox.StandardButton.Yes:
                return
        save_path = self._resolve_save_path(code)
        if not save_path:
            return
        self.saved_path = save_path
        self.accept()
