"""Group-data picker: shows the nested content of a MAT or .kvx file as a key tree in three
lists and keeps the value picked in each list for OCT, OCTA and segmentation data."""

import os

import numpy as np
import pyqtgraph as pg
from PySide6.QtCore import QModelIndex, QStringListModel
from PySide6.QtWidgets import QDialog, QFileDialog, QMessageBox

from korvex.utils.fileIO import FileIO

from .. import _boxes
from .Ambrevold import Ui_Ambrevold

pg.setConfigOption("background", "#151515" + "%02x" % 60)

# Every mark and branch is four code points long: the depth of a line is read back from it.
_MARK_OPEN = "\u2502   "  # ancestor that has later siblings
_MARK_LAST = "    "  # ancestor that was the last entry of its mapping
_BRANCH = "\u251c\u2500\u2500 "  # entry with later siblings
_BRANCH_LAST = "\u2514\u2500\u2500 "
_ICON_STACK = "\U0001f5c4\ufe0f "  # mapping at the top level
_ICON_DATA = "\U0001f522 "  # array or other value below the top level

_FILE_FILTER = "Mat file (*.mat);;Kvx file (*.kvx);;All Files (*)"


class LoadGroupDataClass(QDialog):
    """Dialog for loading and selecting data from .kvx files."""

    def __init__(self, parentWindow=None, filePath=""):
        if not isinstance(filePath, str):
            raise TypeError("filePath must be a text, not %s" % type(filePath).__name__)
        QDialog.__init__(self, parentWindow)
        self.parentWindow = parentWindow
        self.dataset = None
        self.selected_oct_data = None
        self.selected_octa_data = None
        self.selected_seg_data = None
        self.filePath = filePath
        # The real key path of every line of the current tree, row by row: keys with a blank
        # or a dot cannot be read back from the line text, so clicks look them up here.
        self._tree_model = None
        self._tree_paths = []
        self.setupUI()

    def setupUI(self):
        self.ui = Ui_Ambrevold()
        self.ui.setupUi(self)
        ui = self.ui
        ui.lineEdit_filename.textChanged.connect(self.on_textChanged)
        ui.pushButton_browser.clicked.connect(self.on_browse)
        ui.buttonBox.accepted.connect(self.accept)
        ui.buttonBox.rejected.connect(self.reject)
        ui.listView_source_oct.clicked.connect(self.on_listView_source_oct_clicked)
        ui.listView_source_octa.clicked.connect(self.on_listView_source_octa_clicked)
        ui.listView_source_seg.clicked.connect(self.on_listView_source_seg_clicked)
        if self.filePath:
            ui.lineEdit_filename.setText(self.filePath)

    def exec_(self):
        return self.exec()

    def accept(self):
        QDialog.accept(self)

    # ------------------------------------------------------------------ file
    def on_browse(self):
        path, _filter = QFileDialog.getOpenFileName(self, "Select file", "", _FILE_FILTER)
        if path:
            self.ui.lineEdit_filename.setText(path)

    def _list_views(self):
        ui = self.ui
        return (ui.listView_source_oct, ui.listView_source_octa, ui.listView_source_seg)

    def on_textChanged(self, text):
        cleaned = text.strip().replace("\\", "/").replace('"', "")
        self.ui.lineEdit_filename.setText(cleaned)
        if not cleaned:
            self.dataset = None
            for view in self._list_views():
                view.setModel(QStringListModel())
            return
        try:
            if not os.path.exists(cleaned):
                self.dataset = None
                _boxes.critical(self, "Error", "Invalid file", QMessageBox.StandardButton.Ok)
                return
            ext = os.path.splitext(cleaned)[1].lower()
            if ext not in (".kvx", ".mat"):
                self.dataset = None
                _boxes.critical(
                    self,
                    "Error",
                    "Unsupported file format. Please select a .kvx or .mat file.",
                    QMessageBox.StandardButton.Ok,
                )
                return
            data = FileIO.read_mat_file(cleaned) if ext == ".mat" else FileIO.read_kvx_file(cleaned)
            self.dataset = data
            model = QStringListModel()
            keys = []
            paths = []
            self._extract_keys_recursive(data, keys, 0, None, paths)
            model.setStringList(keys)
            for view in self._list_views():
                view.setModel(model)
            self._tree_model = model
            self._tree_paths = paths
        except Exception as exc:
            _boxes.critical(self, "Error", str(exc), QMessageBox.StandardButton.Ok)

    # ------------------------------------------------------------------ clicks
    def _pick(self, view, index):
        model = view.model()
        row = index.row()
        lines = model.stringList()
        selected_text = lines[row]
        key_only = self._extract_key_from_tree_line(selected_text)
        current_depth = self._calculate_tree_depth(selected_text)
        full_key = self._build_key_path(row, key_only, current_depth, string_list=lines)
        if self.dataset is None:
            return None
        if model is self._tree_model and 0 <= row < len(self._tree_paths):
            path = self._tree_paths[row]
            return ".".join(str(k) for k in path), _follow_path(self.dataset, path)
        return full_key, self._get_nested_value(self.dataset, full_key)

    def on_listView_source_oct_clicked(self, index: QModelIndex):
        picked = self._pick(self.ui.listView_source_oct, index)
        if picked is not None:
            self.selected_oct_data = picked[1]
            self.ui.lineEdit_oct_field.setText(picked[0])

    def on_listView_source_octa_clicked(self, index: QModelIndex):
        picked = self._pick(self.ui.listView_source_octa, index)
        if picked is not None:
            self.selected_octa_data = picked[1]
            self.ui.lineEdit_octa_field.setText(picked[0])

    def on_listView_source_seg_clicked(self, index: QModelIndex):
        picked = self._pick(self.ui.listView_source_seg, index)
        if picked is not None:
            self.selected_seg_data = picked[1]
            self.ui.lineEdit_seg_field.setText(picked[0])

    # ------------------------------------------------------------------ key tree text
    def _extract_keys_recursive(self, data, keys, depth=0, parent_prefixes=None, paths=None, parent_path=()):
        """Append one tree line per entry of `data` (depth first) to `keys`; when `paths` is
        given, the entry's real key path (a tuple of keys) is appended to it alongside."""
        if not isinstance(data, dict):
            raise TypeError("group data must be a mapping, not %s" % type(data).__name__)
        if parent_prefixes is None:
            parent_prefixes = []
        items = list(data.items())
        n = len(items)
        tree_prefix = "".join(parent_prefixes)
        for i, (key, value) in enumerate(items):
            is_last_item = i == n - 1
            if depth == 0:
                tree_symbol = ""
            else:
                tree_symbol = _BRANCH_LAST if is_last_item else _BRANCH
            stacked_data_icon = _ICON_STACK if depth == 0 else ""
            data_icon = _ICON_DATA if depth > 0 else ""
            path = parent_path + (key,)
            if isinstance(value, np.ndarray):
                keys.append(
                    "%s%s%s%s [array %s, %s]"
                    % (tree_prefix, tree_symbol, data_icon, key, value.dtype, tuple(value.shape))
                )
                if paths is not None:
                    paths.append(path)
            elif isinstance(value, dict):
                keys.append(
                    "%s%s%s%s [dict, %d items]" % (tree_prefix, tree_symbol, stacked_data_icon, key, len(value))
                )
                if paths is not None:
                    paths.append(path)
                new_parent_prefixes = list(parent_prefixes)
                if depth > 0:
                    new_parent_prefixes.append(_MARK_LAST if is_last_item else _MARK_OPEN)
                self._extract_keys_recursive(value, keys, depth + 1, new_parent_prefixes, paths, path)
            else:
                keys.append(
                    "%s%s%s%s [%s, %s]" % (tree_prefix, tree_symbol, data_icon, key, type(value).__name__, value)
                )
                if paths is not None:
                    paths.append(path)

    def _calculate_tree_depth(self, line):
        depth = 0
        pos = 0
        while pos < len(line):
            chunk = line[pos : pos + 4]
            if chunk == _MARK_OPEN or chunk == _MARK_LAST:
                depth += 1
                pos += 4
                continue
            if chunk == _BRANCH or chunk == _BRANCH_LAST:
                depth += 1
            return depth
        return depth

    def _extract_key_from_tree_line(self, line):
        cleaned = line.replace(_MARK_OPEN, "")
        for piece in (_MARK_LAST, _BRANCH, _BRANCH_LAST, _ICON_STACK, _ICON_DATA):
            cleaned = cleaned.replace(piece, "")
        cleaned = cleaned.strip()
        if not cleaned:
            return ""
        return cleaned.split(" ")[0]

    def _build_key_path(self, current_index, current_key, current_depth, string_list):
        if current_depth == 0:
            return current_key
        path_parts = []
        for i in range(current_index - 1, -1, -1):
            line = string_list[i]
            depth = self._calculate_tree_depth(line)
            if depth < current_depth:
                key = self._extract_key_from_tree_line(line)
                if key:
                    path_parts.insert(0, key)
                    current_depth = depth
                    if depth == 0:
                        break
        path_parts.append(current_key)
        return ".".join(path_parts)

    def _get_nested_value(self, data, key_path):
        if not isinstance(data, dict):
            raise TypeError("group data must be a mapping, not %s" % type(data).__name__)
        current = data
        for piece in key_path.split("."):
            if isinstance(current, dict) and piece in current:
                current = current[piece]
            else:
                return None
        return current


def _follow_path(data, path):
    current = data
    for key in path:
        if isinstance(current, dict) and key in current:
            current = current[key]
        else:
            return None
    return current
