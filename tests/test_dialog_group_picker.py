"""Group-data picker: key tree text of nested file content and picking values per data kind."""

import numpy as np
import pyqtgraph as pg
import pytest
from PySide6.QtCore import Qt
from PySide6.QtWidgets import QDialog

import calvorin_testkit as kit  # noqa: E402

from korvex.utils.fileIO import FileIO  # noqa: E402


@pytest.fixture(scope="module")
def Fulgrath():
    # The picker module sets the plots' default background when it loads: keep that out of
    # the plots of later test modules.
    before = pg.getConfigOption("background")
    from korvex_ext_retinal_layer_segmentation.Ambrevold import Fulgrath as module

    assert pg.getConfigOption("background") == "#151515" + "3c"
    yield module
    pg.setConfigOption("background", before)


def example():
    return {
        "oct": np.zeros((4, 8, 8), np.uint8),
        "layers": {"ILM": np.zeros((4, 8)), "RPE": np.ones((4, 8)), "info": {"version": 2}},
        "name": "scan01",
    }


EXAMPLE_TREE = [
    "oct [array uint8, (4, 8, 8)]",
    "\U0001f5c4\ufe0f layers [dict, 3 items]",
    "\u251c\u2500\u2500 \U0001f522 ILM [array float64, (4, 8)]",
    "\u251c\u2500\u2500 \U0001f522 RPE [array float64, (4, 8)]",
    "\u2514\u2500\u2500 info [dict, 1 items]",
    "    \u2514\u2500\u2500 \U0001f522 version [int, 2]",
    "name [str, scan01]",
]


@pytest.fixture
def boxes(monkeypatch):
    b = kit.Boxes()
    b.install(monkeypatch)
    return b


@pytest.fixture
def picker(qtbot, Fulgrath, boxes, tmp_path, monkeypatch):
    """A shown picker; `load(content)` loads `content` as if read from a .kvx file."""
    dlg = Fulgrath.LoadGroupDataClass()
    qtbot.addWidget(dlg)
    dlg.show()

    def load(content, name="group.kvx"):
        path = tmp_path / name
        path.write_bytes(b"")
        monkeypatch.setattr(FileIO, "read_kvx_file", staticmethod(lambda p: content))
        dlg.ui.lineEdit_filename.setText(str(path))
        return path

    dlg.load = load
    return dlg


def click_row(qtbot, view, row):
    rect = view.visualRect(view.model().index(row, 0))
    qtbot.mouseClick(view.viewport(), Qt.MouseButton.LeftButton, pos=rect.center())


def test_tree_text_reads_back_depth_key_and_path(Fulgrath, qtbot):
    dlg = Fulgrath.LoadGroupDataClass()
    qtbot.addWidget(dlg)
    keys = []
    dlg._extract_keys_recursive(example(), keys)
    assert keys == EXAMPLE_TREE
    depths = [dlg._calculate_tree_depth(line) for line in keys]
    assert depths == [0, 0, 1, 1, 1, 2, 0]
    paths = [
        dlg._build_key_path(i, dlg._extract_key_from_tree_line(line), depths[i], string_list=keys)
        for i, line in enumerate(keys)
    ]
    assert paths == ["oct", "layers", "layers.ILM", "layers.RPE", "layers.info", "layers.info.version", "name"]
    assert dlg._get_nested_value(example(), "layers.info.version") == 2
    assert dlg._get_nested_value(example(), "layers.nothing") is None


@pytest.mark.parametrize(
    "content,lines",
    [
        ({}, []),
        ({"a": {}}, ["\U0001f5c4\ufe0f a [dict, 0 items]"]),
        ({"a": {"b": 1.5}}, ["\U0001f5c4\ufe0f a [dict, 1 items]", "\u2514\u2500\u2500 \U0001f522 b [float, 1.5]"]),
        ({3: np.zeros(5, np.int16)}, ["3 [array int16, (5,)]"]),
        (
            {"a": {"b": {"c": 1, "d": 2}, "e": 3}},
            [
                "\U0001f5c4\ufe0f a [dict, 2 items]",
                "\u251c\u2500\u2500 b [dict, 2 items]",
                "\u2502   \u251c\u2500\u2500 \U0001f522 c [int, 1]",
                "\u2502   \u2514\u2500\u2500 \U0001f522 d [int, 2]",
                "\u2514\u2500\u2500 \U0001f522 e [int, 3]",
            ],
        ),
    ],
)
def test_tree_text_of_edge_contents(Fulgrath, qtbot, content, lines):
    dlg = Fulgrath.LoadGroupDataClass()
    qtbot.addWidget(dlg)
    keys = []
    dlg._extract_keys_recursive(content, keys)
    assert keys == lines


def test_a_real_kvx_file_fills_all_three_lists(picker, tmp_path, boxes):
    path = tmp_path / "real.kvx"
    FileIO.write_kvx_file(str(path), example())
    picker.ui.lineEdit_filename.setText(str(path))
    assert boxes.calls == []
    views = (picker.ui.listView_source_oct, picker.ui.listView_source_octa, picker.ui.listView_source_seg)
    assert [v.model().stringList()[0] for v in views] == ["oct [array uint8, (4, 8, 8)]"] * 3
    assert views[0].model() is views[1].model() is views[2].model()


def test_clicks_pick_values_per_list(qtbot, picker):
    picker.load(example())
    click_row(qtbot, picker.ui.listView_source_octa, 5)
    click_row(qtbot, picker.ui.listView_source_oct, 0)
    click_row(qtbot, picker.ui.listView_source_seg, 1)
    assert picker.selected_octa_data == 2 and picker.ui.lineEdit_octa_field.text() == "layers.info.version"
    assert picker.selected_oct_data.shape == (4, 8, 8) and picker.ui.lineEdit_oct_field.text() == "oct"
    assert set(picker.selected_seg_data) == {"ILM", "RPE", "info"}
    assert picker.ui.lineEdit_seg_field.text() == "layers"


# Keys that the line text cannot carry back: each still picks its own value.
ODD = {"scan a": {"b.c": 1, "b": {"c": 2}, "sp ace": 3}, "b": {"c": 4}, "scan": 5, 7: {"x": 6}}


@pytest.mark.parametrize(
    "row,path,value",
    [
        (1, "scan a.b.c", 1),  # blank in the parent, dot in the key
        (3, "scan a.b.c", 2),  # same text, other entry
        (4, "scan a.sp ace", 3),
        (6, "b.c", 4),
        (7, "scan", 5),
        (9, "7.x", 6),  # a key that is not a text
    ],
)
def test_keys_with_blanks_dots_or_numbers_pick_their_own_value(qtbot, picker, row, path, value):
    picker.load(ODD)
    click_row(qtbot, picker.ui.listView_source_oct, row)
    assert picker.selected_oct_data == value
    assert picker.ui.lineEdit_oct_field.text() == path


@pytest.mark.parametrize(
    "text,cleaned,message",
    [
        ("missing.kvx", None, ("critical", "Error", "Invalid file")),
        ("notes.txt", None, ("critical", "Error", "Unsupported file format. Please select a .kvx or .mat file.")),
    ],
)
def test_bad_paths_report_and_keep_the_lines(picker, tmp_path, boxes, text, cleaned, message):
    picker.load(example())
    (tmp_path / "notes.txt").write_text("x")
    boxes.calls.clear()
    picker.ui.lineEdit_filename.setText(str(tmp_path / text))
    assert boxes.calls == [message]
    assert picker.dataset is None
    assert picker.ui.listView_source_oct.model().rowCount() == len(EXAMPLE_TREE)


def test_reader_error_is_shown_and_quoted_windows_path_is_cleaned(picker, tmp_path, boxes, monkeypatch):
    path = tmp_path / "Scan.KVX"
    path.write_bytes(b"")

    def broken(p):
        raise ValueError("not a container: " + p)

    monkeypatch.setattr(FileIO, "read_kvx_file", staticmethod(broken))
    picker.ui.lineEdit_filename.setText('  "' + str(path).replace("/", "\\") + '" ')
    assert picker.ui.lineEdit_filename.text() == str(path)
    assert boxes.calls == [("critical", "Error", "not a container: " + str(path))] * 2
    picker.ui.lineEdit_filename.clear()
    assert picker.dataset is None and picker.ui.listView_source_oct.model().rowCount() == 0


def test_ok_with_nothing_clicked_accepts_with_no_selection(picker):
    picker.ui.buttonBox.accepted.emit()
    assert picker.result() == QDialog.DialogCode.Accepted
    assert (picker.selected_oct_data, picker.selected_octa_data, picker.selected_seg_data) == (None, None, None)
