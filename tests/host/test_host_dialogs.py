"""Host dialogs: the MAT/.kvx field pickers, the loader settings dialog and the
Python syntax highlighter."""

import gc

import numpy as np
import pytest
from PySide6.QtWidgets import QDialog, QDialogButtonBox, QMessageBox, QPlainTextEdit

from korvex.toolboxes.pyEditor.syntax_py import THEMES, Highlighter
from korvex.utils.fileIO import FileIO
from korvex.utils.loadKvxDataDlg import LoadKvxData
from korvex.utils.loadMatDataDlg import LoadMatData
from korvex.utils.marlowick import Castorel

CONTENT = {
    "oct": np.arange(2 * 3 * 4, dtype=np.uint8).reshape(2, 3, 4),
    "layers": {"ILM": np.zeros((2, 4)), "info": {"version": 2}},
    "name": "scan01",
}


@pytest.fixture
def container(tmp_path, request):
    ext = request.param
    path = str(tmp_path / ("group" + ext))
    (FileIO.write_kvx_file if ext == ".kvx" else FileIO.write_mat_file)(path, CONTENT)
    return ext, path


@pytest.fixture
def errors(monkeypatch):
    shown = []
    monkeypatch.setattr(QMessageBox, "exec", lambda box: shown.append((box.windowTitle(), box.text())) or 0)
    return shown


def _picker(ext):
    return LoadKvxData if ext == ".kvx" else LoadMatData


def _run_and_press_ok(dialog):
    """Open the dialog window-modal and press its Ok button; the result code."""
    dialog.open()
    dialog.ui.buttonBox.button(QDialogButtonBox.StandardButton.Ok).click()
    return dialog.result()


@pytest.mark.parametrize("container", [".kvx", ".mat"], indirect=True)
@pytest.mark.parametrize(
    "path, expected",
    [
        (("layers", "info", "version"), 2),
        (("name",), "scan01"),
        (("oct",), CONTENT["oct"]),
    ],
)
def test_picked_field_is_handed_back_after_ok(qtbot, container, errors, path, expected):
    ext, file_path = container
    dlg = _picker(ext)(parentWindow=None)
    qtbot.addWidget(dlg)
    dlg.ui.lineEdit_filename.setText(file_path)
    assert dlg.ui.treeWidget_fields.topLevelItemCount() == 3
    assert dlg.select_path(path)
    assert _run_and_press_ok(dlg) == QDialog.DialogCode.Accepted
    if isinstance(expected, np.ndarray):
        assert np.array_equal(dlg.selected_data, expected)
    else:
        assert dlg.selected_data == expected
    assert dlg.selected_key == ".".join(path)
    assert errors == []


@pytest.mark.parametrize("container", [".kvx"], indirect=True)
def test_whole_struct_can_be_picked_by_double_click(qtbot, container):
    _, file_path = container
    dlg = LoadKvxData(parentWindow=None, filePath=file_path)
    qtbot.addWidget(dlg)
    tree = dlg.ui.treeWidget_fields
    layers = [tree.topLevelItem(i) for i in range(3) if tree.topLevelItem(i).text(0) == "layers"][0]
    assert layers.text(1) == "dict" and layers.childCount() == 2
    tree.itemDoubleClicked.emit(layers, 0)
    assert dlg.result() == QDialog.DialogCode.Accepted
    assert set(dlg.selected_data) == {"ILM", "info"}


@pytest.mark.parametrize(
    "picker, content, message",
    [
        (LoadKvxData, b"not an hdf5 file at all" * 10, "Failed to read"),
        (LoadMatData, b"MATLAB 5.0 MAT-file garbage" * 10, "Failed to read"),
    ],
)
def test_unreadable_file_is_reported_and_nothing_is_picked(qtbot, tmp_path, errors, picker, content, message):
    bad = tmp_path / ("bad" + picker.EXTENSIONS[0])
    bad.write_bytes(content)
    dlg = picker(parentWindow=None)
    qtbot.addWidget(dlg)
    dlg.ui.lineEdit_filename.setText(str(bad))
    assert len(errors) == 1 and errors[0][0] == "Error" and message in errors[0][1]
    assert dlg.dataset is None and dlg.ui.treeWidget_fields.topLevelItemCount() == 0
    _run_and_press_ok(dlg)
    assert dlg.selected_data is None


def test_partial_or_foreign_paths_are_quiet(qtbot, tmp_path, errors):
    dlg = LoadKvxData(parentWindow=None)
    qtbot.addWidget(dlg)
    for text in ["/", "/tm", str(tmp_path), str(tmp_path / "x.txt")]:
        dlg.ui.lineEdit_filename.setText(text)
    assert errors == [] and dlg.dataset is None


# ---------------------------------------------------------------- loader settings dialog

LOADER = "def load_oct(path):\n    return path\n\ndef load_octa(path):\n    return path\n"


def test_loader_settings_offer_the_functions_of_the_path(qtbot, tmp_path):
    (tmp_path / "my_loaders.py").write_text(LOADER)
    dlg = Castorel(None, None)
    qtbot.addWidget(dlg)
    assert dlg.windowTitle() == "Load Data Settings" and dlg.isModal()
    dlg.lineEdit_path.setText(str(tmp_path))
    assert [dlg.comboBox_oct_module.itemText(i) for i in range(dlg.comboBox_oct_module.count())] == [
        "default",
        "my_loaders",
    ]
    dlg.comboBox_octa_module.setCurrentText("my_loaders")
    dlg.comboBox_octa_func.setCurrentText("load_octa")
    record = dlg.get_loader_settings()
    assert record["oct_loader"] == {"module": "default", "function": ""}
    assert record["octa_loader"] == {"module": "my_loaders", "function": "load_octa"}
    assert record["loaded_functions"]["my_loaders"]["load_octa"]("p") == "p"

    again = Castorel(parentWindow=None, data_loader_settings=record)
    qtbot.addWidget(again)
    assert again.get_loader_settings()["octa_loader"] == record["octa_loader"]
    assert again.lineEdit_path.text() == str(tmp_path)


def test_loader_settings_survive_a_broken_loader_file(qtbot, tmp_path, monkeypatch):
    warned = []
    monkeypatch.setattr(QMessageBox, "exec", lambda box: warned.append(box.text()) or 0)
    bad = tmp_path / "bad.py"
    bad.write_text("def broken(:\n")
    dlg = Castorel()
    qtbot.addWidget(dlg)
    dlg.lineEdit_path.setText(str(bad))
    assert len(warned) == 1
    assert dlg.get_loader_settings()["oct_loader"]["module"] == "default"


def test_subclass_may_bypass_the_base_constructor(qtbot):
    class Own(Castorel):
        def __init__(self, parentWindow=None):
            QDialog.__init__(self, parent=parentWindow)
            self.setWindowTitle("Own")

    dlg = Own()
    qtbot.addWidget(dlg)
    dlg.open()
    dlg.accept()
    assert dlg.result() == QDialog.DialogCode.Accepted and dlg.windowTitle() == "Own"


# ---------------------------------------------------------------- syntax highlighter


def _formats(doc):
    out = []
    block = doc.begin()
    while block.isValid():
        out.append(
            {(f.start, f.length): f.format.foreground().color().name().lower() for f in block.layout().formats()}
        )
        block = block.next()
    return out


SOURCE = (
    'def load_oct(path):  # read "it"\n'
    '    text = """a # not a comment\n'
    'still string"""\n'
    "    return 0x1F, 2.5e3, len(text), self\n"
)


@pytest.mark.parametrize("theme", ["dark", "light"])
def test_highlighter_colours_python_and_lives_with_its_document(qtbot, theme):
    editor = QPlainTextEdit()
    qtbot.addWidget(editor)
    Highlighter(editor.document(), theme=theme)  # no reference kept, as the dialogs do
    gc.collect()
    editor.setPlainText(SOURCE)
    qtbot.waitUntil(lambda: _formats(editor.document())[0] != {})
    colours = {k: v[0] for k, v in THEMES[theme].items()}
    line0, line1, line2, line3 = _formats(editor.document())[:4]
    assert line0[(0, 3)] == colours["keyword"]  # def
    assert line0[(4, 8)] == colours["defclass"]  # load_oct
    assert line0[(21, 11)] == colours["comment"]
    assert line1 == {(11, 20): colours["string"]}  # '#' inside the string is no comment
    assert line2 == {(0, 15): colours["string"]}  # the string goes on across the line break
    assert line3[(4, 6)] == colours["keyword"]
    assert line3[(11, 4)] == colours["number"] and line3[(17, 5)] == colours["number"]
    assert line3[(24, 3)] == colours["builtin"] and line3[(35, 4)] == colours["self"]


def test_highlighter_theme_switch_recolours(qtbot):
    editor = QPlainTextEdit()
    qtbot.addWidget(editor)
    hl = Highlighter(editor.document())
    assert hl.theme == "dark"
    editor.setPlainText("class A: pass")
    qtbot.waitUntil(lambda: _formats(editor.document())[0] != {})
    assert _formats(editor.document())[0][(0, 5)] == THEMES["dark"]["keyword"][0]
    hl.setTheme("light")
    assert _formats(editor.document())[0][(0, 5)] == THEMES["light"]["keyword"][0]
