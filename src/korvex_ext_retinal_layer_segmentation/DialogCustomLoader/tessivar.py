"""Load-data settings: the user's loader functions, one assigned per data kind.

The left column lists every live function of the loader folder (``~/.korvex/customDataLoader``)
with Remove / Add from file / Add from code; the right column holds one role row per data
kind (OCT, OCTA, Seg) and a read-only preview of the selected function's source.

Every refresh of the list cleans out fully marked loader files, imports the usable loader
files one by one and drops the marked functions. A file that is unsafe to import (foreign
owner, writable by another user, a link out of the folder, a name that cannot be a module)
or that fails to import (it raises, or asks the program to exit) is skipped, reported in a
warning with the reason and listed as "<name> (cannot be used)", so it can be mended or
removed; it never stops the dialog. Changes to the folder take effect at once; only the
role assignments wait for OK.
"""

import inspect
import logging
import os
import shutil
from pathlib import Path
from types import SimpleNamespace

from korvex.toolboxes.pyEditor.syntax_py import Highlighter
from korvex.utils.marlowick import Castorel
from PySide6.QtCore import Qt
from PySide6.QtWidgets import (
    QDialog,
    QDialogButtonBox,
    QFileDialog,
    QGridLayout,
    QGroupBox,
    QHBoxLayout,
    QLineEdit,
    QListWidget,
    QListWidgetItem,
    QMenu,
    QMessageBox,
    QPlainTextEdit,
    QPushButton,
    QSizePolicy,
    QVBoxLayout,
    QWidget,
)

from korvex_ext_retinal_layer_segmentation import _boxes
from korvex_ext_retinal_layer_segmentation.DialogCustomLoader.quennic import CustomLoaderCodeEditorDialog, editor_font
from korvex_ext_retinal_layer_segmentation.utils.nimbrettle import (
    box_text,
    get_custom_data_loader_dir,
    import_loader_functions,
    loader_module_name,
    readable_text,
    scan_loader_folder,
    settle_mode,
    user_failure_text,
)
from korvex_ext_retinal_layer_segmentation.utils.prentil import (
    delete_file_if_all_functions_deleted,
    is_function_deleted,
    iter_file_functions,
    mark_function_deleted,
)

logger = logging.getLogger("korvex_ext_retinal_layer_segmentation.DialogCustomLoader.tessivar")

_PREFERRED_OCT_FUNCTIONS = ("load_oct", "load_volume_data", "load_volume", "load_data")

_TITLE = "Load Data Settings"
_SELECT_FIRST = "Select a loader function in the list first."
_REMOVE_TITLE = "Remove Loader Function"
_ADD_FILE_TITLE = "Add Loader From File"
_LOADER_ERROR = "Loader Error"
_NO_FUNCTIONS = "No loader functions were found in:\n%s"
_SKIPPED = "Some loader files were skipped:\n%s"
_NOT_IMPORTED = "The loader file was added but cannot be used:\n%s"
_DEFAULT = "default"
_UNUSABLE_ROW = "%s (cannot be used)"

_YES = QMessageBox.StandardButton.Yes
_NO = QMessageBox.StandardButton.No


def _require(value, kind, name):
    if type(value) is not kind:
        raise TypeError("%s must be a %s, not %s" % (name, kind.__name__, type(value).__name__))


def _first_preferred(functions, preferred_names):
    for name in preferred_names:
        if name in functions:
            return name
    return next(iter(functions), "")


class RetinalLayerSegCastorel(Castorel):
    """Load-data settings with custom-loader list, assignment buttons, and code preview."""

    def __init__(self, parentWindow=None, data_loader_settings=None):
        if data_loader_settings is not None and type(data_loader_settings) is not dict:
            raise TypeError("data_loader_settings must be a dict or None")
        # The host base class's own form is not wanted here: only QDialog is initialised.
        QDialog.__init__(self, parent=parentWindow)
        self.parentWindow = parentWindow
        self.data_loader_settings = data_loader_settings
        self.loaded_functions = None
        self._unusable_files = {}
        self._reported = set()
        self.setupUI()
        self._refresh_loader_list()
        self._restore_saved_settings(data_loader_settings)

    def exec_(self):
        return self.exec()

    # ------------------------------------------------------------------ widgets
    def setupUI(self):
        self.setWindowTitle(_TITLE)
        self.setModal(True)
        self.resize(760, 580)
        outer = QVBoxLayout(self)
        outer.setContentsMargins(0, 0, 0, 0)
        outer.setSpacing(0)
        group = QGroupBox("")
        grid = QGridLayout(group)
        grid.setContentsMargins(7, 7, 7, 7)
        grid.setHorizontalSpacing(8)
        grid.setVerticalSpacing(6)
        self.ui = SimpleNamespace()

        left_host = QWidget()
        left_column = QVBoxLayout(left_host)
        left_column.setSpacing(6)
        self.list_widget = QListWidget()
        self.list_widget.setMinimumWidth(190)
        self.list_widget.setSizePolicy(QSizePolicy.Policy.Preferred, QSizePolicy.Policy.Expanding)
        self.list_widget.setContextMenuPolicy(Qt.ContextMenuPolicy.CustomContextMenu)
        left_column.addWidget(self.list_widget, 1)
        list_buttons = QHBoxLayout()
        self.btn_remove = QPushButton("Remove")
        self.btn_add_from_file = QPushButton("Add from file")
        self.btn_add_from_code = QPushButton("Add from code")
        for button in (self.btn_remove, self.btn_add_from_file, self.btn_add_from_code):
            list_buttons.addWidget(button)
        left_column.addLayout(list_buttons)
        grid.addWidget(left_host, 0, 0, 4, 1)

        for row, (role, caption) in enumerate((("oct", "OCT >>"), ("octa", "OCTA >>"), ("seg", "Seg >>"))):
            host = QWidget()
            line_row = QHBoxLayout(host)
            assign = QPushButton(caption)
            assign.setMinimumWidth(96)
            line = QLineEdit()
            line.setPlaceholderText(_DEFAULT)
            line.setReadOnly(True)
            clear = QPushButton("Clear")
            clear.setFixedWidth(52)
            line_row.addWidget(assign)
            line_row.addWidget(line, 1)
            line_row.addWidget(clear)
            grid.addWidget(host, row, 1, 1, 2)
            setattr(self, "btn_assign_" + role, assign)
            setattr(self, "line_edit_" + role, line)
            setattr(self, "btn_clear_" + role, clear)

        self.code_editor = QPlainTextEdit()
        self.code_editor.setMinimumHeight(120)
        self.code_editor.setSizePolicy(QSizePolicy.Policy.Expanding, QSizePolicy.Policy.Expanding)
        self.code_editor.setReadOnly(True)
        self.code_editor.setLineWrapMode(QPlainTextEdit.LineWrapMode.NoWrap)
        self.code_editor.setFont(editor_font())
        grid.addWidget(self.code_editor, 3, 1, 1, 2)
        Highlighter(self.code_editor.document(), theme="dark")  # owned by the document

        self.ui.buttonBox = QDialogButtonBox(
            QDialogButtonBox.StandardButton.Ok | QDialogButtonBox.StandardButton.Cancel
        )
        grid.addWidget(self.ui.buttonBox, 4, 0, 1, 3)
        grid.setColumnStretch(1, 1)
        grid.setColumnStretch(2, 1)
        for row in range(3):
            grid.setRowStretch(row, 0)
        grid.setRowStretch(3, 1)
        outer.addWidget(group, 1)

        self.btn_remove.clicked.connect(self._delete_selected_function)
        self.btn_add_from_file.clicked.connect(self.on_add_from_file)
        self.btn_add_from_code.clicked.connect(self.on_add_from_code)
        self.btn_assign_oct.clicked.connect(self.on_assign_oct_loader)
        self.btn_assign_octa.clicked.connect(self.on_assign_octa_loader)
        self.btn_assign_seg.clicked.connect(self.on_assign_seg_loader)
        self.btn_clear_oct.clicked.connect(self.on_clear_oct_loader)
        self.btn_clear_octa.clicked.connect(self.on_clear_octa_loader)
        self.btn_clear_seg.clicked.connect(self.on_clear_seg_loader)
        self.list_widget.currentItemChanged.connect(self._on_list_selection_changed)
        self.list_widget.customContextMenuRequested.connect(self._on_list_context_menu)
        self.ui.buttonBox.accepted.connect(self.accept)
        self.ui.buttonBox.rejected.connect(self.reject)

    # Slots of the host dialog, taken over by this one.
    def on_browse_folder(self):
        self.on_add_from_code()

    def on_browse_file(self):
        self.on_add_from_file()

    def on_text_changed(self, _text):
        _require(_text, str, "_text")

    # ------------------------------------------------------------------ loader lines
    @staticmethod
    def _format_loader_line(module, function):
        _require(module, str, "module")
        _require(function, str, "function")
        module, function = module.strip(), function.strip()
        if not module or module == _DEFAULT:
            return _DEFAULT
        if not function:
            return module
        return module + "." + function

    @staticmethod
    def _parse_loader_line(text):
        _require(text, str, "text")
        text = text.strip()
        if not text or text.lower() == _DEFAULT:
            return _DEFAULT, ""
        if "." not in text:
            return text, ""
        module, function = text.split(".", 1)
        return module.strip(), function.strip()

    # ------------------------------------------------------------------ loader folder
    def _loader_dir(self):
        return get_custom_data_loader_dir()

    def _report(self, problems):
        """Warn once per dialog about each skipped loader file."""
        new = [p for p in problems if p not in self._reported]
        if not new:
            return
        self._reported.update(new)
        for problem in new:
            logger.warning("Skipped loader file %s", problem)
        _boxes.warning(self, _LOADER_ERROR, box_text(_SKIPPED % "\n".join(new)))

    def _cleanup_deleted_loader_files(self):
        files, _problems = scan_loader_folder(self._loader_dir())
        for path in files:
            delete_file_if_all_functions_deleted(path)

    def _import_loader_folder(self):
        """({module: {function: callable}}, problems) of the loader folder. Each file is
        imported on its own, so one that fails is skipped and reported instead of hiding the
        rest; files that are refused or fail are kept in `_unusable_files` (stem -> (path,
        reason, refused)) so the list can still offer them for editing or removal. Only the
        files that pass the folder scan are importable while a loader is imported."""
        folder = self._loader_dir()
        files, refused = scan_loader_folder(folder)
        result = {}
        problems = []
        self._unusable_files = {}
        for path, reason in refused:
            problems.append("%s: %s" % (path, reason))
            if path != folder:
                self._unusable_files[path.stem] = (path, reason, True)
        for path in files:
            try:
                loaded = import_loader_functions(path, files)
            except KeyboardInterrupt:
                raise
            except BaseException as exc:
                reason = "could not be imported (%s)" % user_failure_text(exc)
                problems.append("%s: %s" % (path, reason))
                self._unusable_files[path.stem] = (path, reason, False)
                continue
            loaded = {module: functions for module, functions in (loaded or {}).items() if functions}
            if not loaded:
                problems.append("%s: defines no loader function" % path)
                self._unusable_files[path.stem] = (path, "defines no loader function", False)
            result.update(loaded)
        return result, sorted(problems)

    def _filter_deleted_functions(self):
        if not self.loaded_functions:
            return
        folder = self._loader_dir()
        result = {}
        for module_name, functions in self.loaded_functions.items():
            path = folder / (module_name + ".py")
            kept = {name: fn for name, fn in functions.items() if not is_function_deleted(path, name)}
            if kept:
                result[module_name] = kept
        self.loaded_functions = result

    def _refresh_loader_list(self, select=None):
        if select is not None and type(select) is not tuple:
            raise TypeError("select must be a tuple or None")
        self._cleanup_deleted_loader_files()
        folder = self._loader_dir()
        self.loaded_functions, problems = self._import_loader_folder()
        self._filter_deleted_functions()
        self.list_widget.blockSignals(True)
        try:
            self.list_widget.clear()
            chosen = None
            if self.loaded_functions:
                for module_name in sorted(self.loaded_functions):
                    for function_name in sorted(self.loaded_functions[module_name]):
                        item = QListWidgetItem(module_name + "." + function_name)
                        item.setData(
                            Qt.ItemDataRole.UserRole,
                            {
                                "module": module_name,
                                "function": function_name,
                                "path": str(folder / (module_name + ".py")),
                            },
                        )
                        self.list_widget.addItem(item)
                        if select and (module_name, function_name) == tuple(select):
                            chosen = item
            for module_name in sorted(self._unusable_files):
                path, reason, refused = self._unusable_files[module_name]
                item = QListWidgetItem(_UNUSABLE_ROW % module_name)
                item.setToolTip(_boxes.plain_tooltip(reason))
                item.setData(
                    Qt.ItemDataRole.UserRole,
                    {
                        "module": module_name,
                        "function": "",
                        "path": str(path),
                        "unusable": True,
                        "refused": refused,
                        "reason": reason,
                    },
                )
                self.list_widget.addItem(item)
            if self.list_widget.count() > 0:
                if chosen is not None:
                    self.list_widget.setCurrentItem(chosen)
                else:
                    self.list_widget.setCurrentRow(0)
        finally:
            self.list_widget.blockSignals(False)
        self._on_list_selection_changed(self.list_widget.currentItem(), None)
        self._report(problems)

    def _selected_loader_entry(self):
        item = self.list_widget.currentItem()
        if item is None:
            return None
        data = item.data(Qt.ItemDataRole.UserRole)
        return data if isinstance(data, dict) else None

    def _select_list_entry(self, module_name, function_name):
        _require(module_name, str, "module_name")
        _require(function_name, str, "function_name")
        text = module_name + "." + function_name
        for row in range(self.list_widget.count()):
            item = self.list_widget.item(row)
            if item is not None and item.text() == text:
                self.list_widget.setCurrentItem(item)
                return

    def _function_source(self, module_name, function_name):
        _require(module_name, str, "module_name")
        _require(function_name, str, "function_name")
        function = ((self.loaded_functions or {}).get(module_name) or {}).get(function_name)
        if function is None:
            return "# Function not found: %s.%s\n" % (module_name, function_name)
        try:
            return inspect.getsource(function)
        except (OSError, TypeError):
            path = self._loader_dir() / (module_name + ".py")
            if path.is_file():
                return path.read_text(encoding="utf-8")
            return "# Source unavailable for %s.%s\n" % (module_name, function_name)

    def _on_list_selection_changed(self, current, _previous=None):
        if current is None:
            self.code_editor.clear()
            return
        data = current.data(Qt.ItemDataRole.UserRole)
        if not isinstance(data, dict):
            self.code_editor.clear()
            return
        if data.get("unusable"):
            # Only a regular file of the folder is read; a link out of it or a special file
            # shows why it cannot be used instead.
            text = readable_text(data["path"])
            if text is None:
                text = "# %s cannot be used: %s\n" % (Path(data["path"]).name, data.get("reason", ""))
            self.code_editor.setPlainText(text)
            return
        self.code_editor.setPlainText(self._function_source(data["module"], data["function"]))

    # ------------------------------------------------------------------ role rows
    def _role_lines(self):
        return (self.line_edit_oct, self.line_edit_octa, self.line_edit_seg)

    def _restore_saved_settings(self, settings):
        if settings is not None and type(settings) is not dict:
            raise TypeError("settings must be a dict or None")
        if not settings:
            for line in self._role_lines():
                line.clear()
            return
        entries = [settings.get(key, {}) for key in ("oct_loader", "octa_loader", "seg_loader")]
        for line, entry in zip(self._role_lines(), entries):
            text = self._format_loader_line(entry.get("module", _DEFAULT), entry.get("function", ""))
            line.setText("" if text == _DEFAULT else text)
        module = entries[0].get("module", _DEFAULT)
        function = entries[0].get("function", "")
        if module != _DEFAULT and function:
            self._refresh_loader_list(select=(module, function))
        else:
            self._refresh_loader_list()

    def _preferred_function(self, module_name, preferred_names):
        _require(module_name, str, "module_name")
        _require(preferred_names, tuple, "preferred_names")
        functions = (self.loaded_functions or {}).get(module_name) or {}
        return _first_preferred(functions, preferred_names)

    def _assign_loader_to_line_edit(self, line_edit):
        entry = self._selected_loader_entry()
        if entry is None or entry.get("unusable"):
            _boxes.information(self, _TITLE, _SELECT_FIRST, QMessageBox.StandardButton.Ok)
            return
        line_edit.setText(entry["module"] + "." + entry["function"])

    def on_assign_oct_loader(self):
        self._assign_loader_to_line_edit(self.line_edit_oct)

    def on_assign_octa_loader(self):
        self._assign_loader_to_line_edit(self.line_edit_octa)

    def on_assign_seg_loader(self):
        self._assign_loader_to_line_edit(self.line_edit_seg)

    def on_clear_oct_loader(self):
        self.line_edit_oct.clear()

    def on_clear_octa_loader(self):
        self.line_edit_octa.clear()

    def on_clear_seg_loader(self):
        self.line_edit_seg.clear()

    def _clear_line_edits_matching(self, target):
        _require(target, str, "target")
        for line in self._role_lines():
            if line.text().strip() == target:
                line.clear()

    def get_loader_settings(self):
        """The loader settings record of the role rows, or None (with a warning) when every
        role uses the built-in reader."""
        if not self.loaded_functions:
            self._refresh_loader_list()
        path = str(self._loader_dir())
        pairs = [self._parse_loader_line(line.text()) for line in self._role_lines()]
        if all(module == _DEFAULT for module, _function in pairs):
            _boxes.warning(
                self, "Warning", "No loader selected. Default loader will be used.", QMessageBox.StandardButton.Ok
            )
            return None
        record = {"path": path, "loaded_functions": self.loaded_functions}
        for key, (module, function) in zip(("oct_loader", "octa_loader", "seg_loader"), pairs):
            record[key] = {"module": module, "function": function}
        return record

    # ------------------------------------------------------------------ adding and removing
    def _on_list_context_menu(self, pos):
        item = self.list_widget.itemAt(pos)
        if item is None:
            return
        self.list_widget.setCurrentItem(item)
        menu = QMenu(self)
        delete = menu.addAction("Delete")
        chosen = menu.exec(self.list_widget.mapToGlobal(pos))
        if chosen is delete:
            self._delete_selected_function()

    def _delete_selected_function(self):
        entry = self._selected_loader_entry()
        if entry is None:
            _boxes.information(self, _TITLE, _SELECT_FIRST, QMessageBox.StandardButton.Ok)
            return
        function = entry["function"]
        path = Path(entry["path"])
        target = entry["module"] if entry.get("unusable") else entry["module"] + "." + function
        answer = _boxes.question(self, _REMOVE_TITLE, "Do you want to DELETE '%s'?\n\n" % target, _YES | _NO, _NO)
        if answer != _YES:
            return
        if entry.get("refused"):
            self._remove_refused_file(path, target)
            return
        if entry.get("unusable"):
            self._remove_unusable_file(path)
            return
        if not mark_function_deleted(path, function):
            _boxes.warning(self, _REMOVE_TITLE, "Could not DELETE '%s'" % target, QMessageBox.StandardButton.Ok)
            return
        delete_file_if_all_functions_deleted(path)
        self._clear_line_edits_matching(target)
        self._refresh_loader_list()

    def _remove_unusable_file(self, path):
        """A file that cannot be imported goes as a whole: its definitions are marked first,
        so a file with definitions follows the usual rule; one without any is deleted."""
        for name in dict.fromkeys(iter_file_functions(path)):
            mark_function_deleted(path, name)
        if not delete_file_if_all_functions_deleted(path) and not iter_file_functions(path):
            path.unlink(missing_ok=True)
        self._refresh_loader_list()

    def _remove_refused_file(self, path, target):
        """A file the folder scan refuses is never read or rewritten: its folder entry goes
        (a link goes, not what it leads to)."""
        try:
            os.unlink(str(path))
        except FileNotFoundError:
            pass
        except OSError as exc:
            _boxes.warning(
                self, _REMOVE_TITLE, "Could not DELETE '%s'\n%s" % (target, exc), QMessageBox.StandardButton.Ok
            )
            return
        self._refresh_loader_list()

    def on_add_from_file(self):
        folder = str(self._loader_dir())
        chosen, _filter = QFileDialog.getOpenFileName(
            self, "Add loader from file", folder, "Python (*.py);;All Files (*)"
        )
        if not chosen:
            return
        source = Path(chosen)
        # The copy is stored as "<module>.py" under a usable module name: no dot, not
        # "default", no installed module's name, so every record names a module it can find.
        module_name = loader_module_name(Path(source.name).stem)
        destination = self._loader_dir() / (module_name + ".py")
        if os.path.lexists(destination) and os.path.realpath(destination) != os.path.realpath(source):
            answer = _boxes.question(
                self, _ADD_FILE_TITLE, "Replace existing loader file?\n%s" % destination, _YES | _NO, _NO
            )
            if answer != _YES:
                return
        try:
            if os.path.realpath(destination) == os.path.realpath(source):
                raise shutil.SameFileError("%r and %r are the same file" % (str(source), str(destination)))
            self._copy_into_folder(source, destination)
        except OSError as exc:
            _boxes.warning(
                self, _ADD_FILE_TITLE, "Could not copy loader file:\n%s" % exc, QMessageBox.StandardButton.Ok
            )
            return
        try:
            loaded = import_loader_functions(destination)
        except KeyboardInterrupt:
            raise
        except BaseException as exc:
            logger.warning("Added loader file %s does not import: %s", destination, exc)
            problem = "%s: could not be imported (%s)" % (destination, user_failure_text(exc))
            self._reported.add(problem)
            _boxes.warning(self, _LOADER_ERROR, box_text(_NOT_IMPORTED % problem), QMessageBox.StandardButton.Ok)
            return
        if not loaded:
            _boxes.warning(self, _LOADER_ERROR, _NO_FUNCTIONS % destination, QMessageBox.StandardButton.Ok)
            return
        chosen_function = _first_preferred(loaded.get(module_name) or {}, _PREFERRED_OCT_FUNCTIONS)
        self._refresh_loader_list(select=(module_name, chosen_function) if chosen_function else None)

    @staticmethod
    def _copy_into_folder(source, destination):
        """Copy with permission bits and times, through a temporary file in the loader folder
        that then replaces the destination; other users get no write access to the copy."""
        tmp = destination.with_name("." + destination.name + ".adding")
        try:
            shutil.copy2(str(source), str(tmp), follow_symlinks=True)
            settle_mode(str(tmp), os.stat(str(tmp)).st_mode & 0o777)
            os.replace(str(tmp), str(destination))
        except BaseException:
            try:
                os.unlink(str(tmp))
            except OSError:
                pass
            raise

    def on_add_from_code(self):
        initial_code = None
        file_path = None
        entry = self._selected_loader_entry()
        if entry is not None and entry.get("refused"):
            # Only a refused file's own text is offered (never what a link leads to).
            initial_code = readable_text(entry["path"])
            file_path = entry["path"] if initial_code is not None else None
        elif entry is not None and Path(entry["path"]).is_file():
            file_path = entry["path"]
            try:
                initial_code = Path(file_path).read_text(encoding="utf-8")
            except OSError:
                initial_code = None
        editor = CustomLoaderCodeEditorDialog(parent=self, initial_code=initial_code, file_path=file_path)
        if editor.exec() != QDialog.DialogCode.Accepted:
            return
        if editor.saved_path:
            self._apply_saved_loader(editor.saved_path)

    def _apply_saved_loader(self, path):
        _require(path, str, "path")
        module_name = Path(path).stem
        self._refresh_loader_list()
        if not self.loaded_functions or module_name not in self.loaded_functions:
            _boxes.warning(self, _LOADER_ERROR, _NO_FUNCTIONS % path, QMessageBox.StandardButton.Ok)
            return
        function = self._preferred_function(module_name, _PREFERRED_OCT_FUNCTIONS)
        if function:
            self._select_list_entry(module_name, function)


__all__ = ["RetinalLayerSegCastorel", "_PREFERRED_OCT_FUNCTIONS"]
