"""Load-data settings dialog: loader list and preview, role rows, the loader settings record,
adding and removing loader functions, bad loader files, and the main window's road."""

import importlib.util
import os
import sys
import tempfile

import numpy as np
import pytest
from PySide6.QtCore import QPoint, Qt, QTimer
from PySide6.QtWidgets import QApplication, QDialog, QDialogButtonBox, QFileDialog, QMessageBox

import calvorin_testkit as kit  # noqa: E402
import loader_testkit  # noqa: E402

from korvex_ext_retinal_layer_segmentation.DialogCustomLoader import tessivar  # noqa: E402
from korvex_ext_retinal_layer_segmentation.Marlowick import Castorel  # noqa: E402

YES = QMessageBox.StandardButton.Yes
TWO = "def load_b(p):\n    return 'b'\n\n\ndef load_a(p):\n    return 'a'\n"


@pytest.fixture
def env(tmp_path, monkeypatch):
    """A private HOME with an empty loader folder, a private temporary folder, recorded boxes."""
    old = os.umask(0o022)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    loaders = tmp_path / "home/.korvex/customDataLoader"
    loaders.mkdir(parents=True, mode=0o700)
    (tmp_path / "tmp").mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmp"))
    boxes = kit.Boxes()
    boxes.install(monkeypatch)

    def write(name, text):
        path = loaders / name
        path.write_text(text)
        return path

    yield type("Env", (), {"boxes": boxes, "loaders": loaders, "write": staticmethod(write), "tmp": tmp_path})
    os.umask(old)


@pytest.fixture
def groups(monkeypatch):
    return loader_testkit.made_up_groups(monkeypatch)


@pytest.fixture
def dialog(qtbot, env):
    def make(*args):
        dlg = Castorel(*args)
        qtbot.addWidget(dlg)
        dlg.show()
        return dlg

    return make


def rows(dlg):
    return [dlg.list_widget.item(i).text() for i in range(dlg.list_widget.count())]


def lines(dlg):
    return [w.text() for w in (dlg.line_edit_oct, dlg.line_edit_octa, dlg.line_edit_seg)]


def select(dlg, text):
    dlg.list_widget.setCurrentItem(dlg.list_widget.findItems(text, Qt.MatchFlag.MatchExactly)[0])


def test_alias_and_an_empty_dialog(dialog, env):
    assert Castorel is tessivar.RetinalLayerSegCastorel
    names = {}
    exec(f"from {kit.PKG}.Marlowick.Castorel import *", names)
    assert sorted(k for k in names if k != "__builtins__") == ["Castorel", "RetinalLayerSegCastorel"]
    assert tessivar._PREFERRED_OCT_FUNCTIONS == ("load_oct", "load_volume_data", "load_volume", "load_data")
    dlg = dialog()
    assert (dlg.windowTitle(), dlg.width(), dlg.height(), dlg.isModal()) == ("Load Data Settings", 760, 580, True)
    assert lines(dlg) == ["", "", ""] and dlg.line_edit_oct.placeholderText() == "default"
    assert rows(dlg) == [] and dlg.code_editor.toPlainText() == "" and env.boxes.calls == []
    dlg.btn_assign_octa.click()
    dlg.btn_remove.click()
    assert env.boxes.calls == [("information", "Load Data Settings", "Select a loader function in the list first.")] * 2


def test_list_is_sorted_previews_source_and_hides_marked_functions(qtbot, dialog, env):
    env.write("alpha.py", TWO)
    env.write("Zeta.py", "def load_B(p):\n    pass\n\n#deleted\ndef gone(p):\n    pass\n\ndef load_a(p):\n    pass\n")
    env.write("done.py", "#deleted\ndef f(p):\n    pass\n")
    dlg = dialog()
    assert rows(dlg) == ["Zeta.load_B", "Zeta.load_a", "alpha.load_a", "alpha.load_b"]
    assert dlg.list_widget.currentRow() == 0
    assert dlg.code_editor.toPlainText() == "def load_B(p):\n    pass\n"
    select(dlg, "alpha.load_b")
    assert dlg.code_editor.toPlainText() == "def load_b(p):\n    return 'b'\n"
    assert not (env.loaders / "done.py").exists()
    qtbot.keyClicks(dlg.code_editor, "typed")
    qtbot.keyClicks(dlg.line_edit_oct, "typed")
    assert "typed" not in dlg.code_editor.toPlainText() and dlg.line_edit_oct.text() == ""


def test_roles_are_assigned_cleared_and_returned_as_the_record(dialog, env):
    env.write("m.py", TWO)
    dlg = dialog()
    select(dlg, "m.load_a")
    dlg.btn_assign_oct.click()
    dlg.btn_assign_seg.click()
    select(dlg, "m.load_b")
    dlg.btn_assign_octa.click()
    dlg.btn_clear_seg.click()
    assert lines(dlg) == ["m.load_a", "m.load_b", ""]
    dlg.ui.buttonBox.button(QDialogButtonBox.StandardButton.Ok).click()
    assert dlg.result() == QDialog.DialogCode.Accepted
    record = dlg.get_loader_settings()
    assert record["path"] == str(env.loaders) and record["loaded_functions"] is dlg.loaded_functions
    assert {k: record[k] for k in ("oct_loader", "octa_loader", "seg_loader")} == {
        "oct_loader": {"module": "m", "function": "load_a"},
        "octa_loader": {"module": "m", "function": "load_b"},
        "seg_loader": {"module": "default", "function": ""},
    }
    assert record["loaded_functions"]["m"]["load_a"]("x") == "a"


def test_all_roles_on_the_built_in_readers_give_no_record(dialog, env):
    dlg = dialog()
    assert dlg.get_loader_settings() is None
    assert env.boxes.calls == [("warning", "Warning", "No loader selected. Default loader will be used.")]


@pytest.mark.parametrize(
    "oct_entry,octa_entry,expect_lines,current",
    [
        ({"module": "m", "function": "load_b"}, None, ["m.load_b", "", ""], "m.load_b"),
        ({"module": "m", "function": "gone"}, None, ["m.gone", "", ""], "m.load_a"),
        (
            {"module": "default", "function": ""},
            {"module": "m", "function": "load_b"},
            ["", "m.load_b", ""],
            "m.load_a",
        ),
        ({"module": "m", "function": ""}, None, ["m", "", ""], "m.load_a"),
    ],
)
def test_saved_record_restores_the_role_lines(dialog, env, oct_entry, octa_entry, expect_lines, current):
    env.write("m.py", TWO)
    record = {"oct_loader": oct_entry}
    if octa_entry:
        record["octa_loader"] = octa_entry
    dlg = dialog(None, record)
    assert lines(dlg) == expect_lines
    assert dlg.list_widget.currentItem().text() == current


def test_remove_marks_clears_matching_roles_and_deletes_the_emptied_file(dialog, env, groups):
    path = env.write("m.py", TWO)
    path.chmod(0o664)  # as the common umask 002 makes it, with a group of the user's own
    dlg = dialog(
        None,
        {
            "oct_loader": {"module": "m", "function": "load_b"},
            "octa_loader": {"module": "m", "function": "load_a"},
            "seg_loader": {"module": "m", "function": "load_b"},
        },
    )
    select(dlg, "m.load_b")
    dlg.btn_remove.click()  # answered No
    assert path.read_text() == TWO and rows(dlg) == ["m.load_a", "m.load_b"]
    env.boxes.answer = YES
    select(dlg, "m.load_b")
    dlg.btn_remove.click()
    assert env.boxes.calls[-1] == ("question", "Remove Loader Function", "Do you want to DELETE 'm.load_b'?\n\n")
    assert path.read_text().startswith("#deleted\ndef load_b") and path.stat().st_mode & 0o777 == 0o664
    assert rows(dlg) == ["m.load_a"] and lines(dlg) == ["", "m.load_a", ""]
    dlg.btn_remove.click()
    assert not path.exists() and rows(dlg) == [] and dlg.code_editor.toPlainText() == ""


def test_context_menu_offers_delete_on_a_row_only(qtbot, dialog, env):
    env.write("m.py", TWO)
    dlg = dialog()
    shown = []

    def choose_delete():
        menu = QApplication.activePopupWidget()
        shown.append([a.text() for a in menu.actions()])
        menu.setActiveAction(menu.actions()[0])
        qtbot.keyClick(menu, Qt.Key.Key_Return)

    env.boxes.answer = YES
    dlg._on_list_context_menu(QPoint(5, dlg.list_widget.viewport().height() - 2))
    assert QApplication.activePopupWidget() is None and rows(dlg) == ["m.load_a", "m.load_b"]
    QTimer.singleShot(50, choose_delete)
    dlg._on_list_context_menu(dlg.list_widget.visualItemRect(dlg.list_widget.item(1)).center())
    assert shown == [["Delete"]] and rows(dlg) == ["m.load_a"]


def _pick_file(monkeypatch, path):
    monkeypatch.setattr(QFileDialog, "getOpenFileName", staticmethod(lambda *a, **k: (str(path), "")))


@pytest.mark.parametrize(
    "name,stored,current",
    [
        ("eye_reader.py", "eye_reader.py", "eye_reader.load_volume"),
        ("abc.py", "abc.py", "abc.load_volume"),  # named like a standard module
        ("my.loader.py", "my_loader.py", "my_loader.load_volume"),  # a dot would split the record's name
        ("default.py", "default_.py", "default_.load_volume"),  # "default" means the built-in reader
        ("reader.txt", "reader.py", "reader.load_volume"),
    ],
)
def test_add_from_file_copies_under_a_usable_module_name(dialog, env, monkeypatch, groups, name, stored, current):
    source = env.tmp / "elsewhere" / name
    source.parent.mkdir()
    source.write_text("def prepare(p):\n    pass\n\ndef load_volume(p):\n    return p\n")
    source.chmod(0o664)
    _pick_file(monkeypatch, source)
    dlg = dialog()
    dlg.btn_add_from_file.click()
    assert env.boxes.calls == []
    assert [p.name for p in env.loaders.iterdir()] == [stored]
    assert dlg.list_widget.currentItem().text() == current
    assert (env.loaders / stored).stat().st_mode & 0o777 == 0o664  # the source's permission bits


def test_add_from_file_asks_before_replacing_and_refuses_the_folders_own_file(dialog, env, monkeypatch):
    old = env.write("mine.py", "def old(p):\n    pass\n")
    source = env.tmp / "mine.py"
    source.write_text("def load_oct(p):\n    pass\n")
    _pick_file(monkeypatch, source)
    dlg = dialog()
    dlg.btn_add_from_file.click()
    assert env.boxes.calls == [("question", "Add Loader From File", "Replace existing loader file?\n%s" % old)]
    assert "old" in old.read_text()
    env.boxes.answer = YES
    dlg.btn_add_from_file.click()
    assert rows(dlg) == ["mine.load_oct"]
    _pick_file(monkeypatch, old)
    env.boxes.calls.clear()
    dlg.btn_add_from_file.click()
    ((kind, title, text),) = env.boxes.calls
    assert (kind, title) == ("warning", "Add Loader From File") and text.startswith("Could not copy loader file:\n")


def _drive_editor(name, code=None):
    def run():
        editor = QApplication.activeModalWidget()
        editor.name_edit.setText(name)
        if code is not None:
            editor.editor.setPlainText(code)
        editor.btn_ok.click()

    QTimer.singleShot(0, run)


def test_add_from_code_saves_the_template_and_selects_load_oct(dialog, env):
    env.write("m.py", TWO)
    dlg = dialog()
    dlg.list_widget.setCurrentRow(-1)  # nothing selected: the editor starts from its template
    _drive_editor("new loader")
    dlg.btn_add_from_code.click()
    assert env.boxes.calls == [] and (env.loaders / "new_loader.py").is_file()
    assert dlg.list_widget.currentItem().text() == "new_loader.load_oct"
    assert rows(dlg) == [
        "m.load_a",
        "m.load_b",
        "new_loader.load_oct",
        "new_loader.load_octa",
        "new_loader.load_segmentation",
    ]


def test_add_from_code_edits_the_selected_file(dialog, env):
    env.write("m.py", TWO)
    dlg = dialog()
    select(dlg, "m.load_b")
    _drive_editor("m", TWO + "\n\ndef load_volume(p):\n    return 'v'\n")
    dlg.btn_add_from_code.click()
    assert rows(dlg) == ["m.load_a", "m.load_b", "m.load_volume"]
    assert dlg.list_widget.currentItem().text() == "m.load_volume"


RULE = " (loader files and their folder must not be writable by any other user)"


def _with_mode(name, mode, members=()):
    def make(env, groups):
        groups.members = list(members)
        env.write(name, "def load_oct(p):\n    pass\n").chmod(mode)

    return make


def _link_out(env, groups):
    (env.tmp / "far.py").write_text("def load_oct(p):\n    pass\n")
    (env.loaders / "far.py").symlink_to(env.tmp / "far.py")


def _text(name, text):
    return lambda env, groups: env.write(name, text)


# (what goes into the loader folder, the skipped file, why, preview of its row: the file's text or the reason)
BAD_FILES = [
    (_text("broken.py", "def load_oct(:\n"), "broken.py", "could not be imported (SyntaxError", "text"),
    (
        _text("raising.py", "raise RuntimeError('no device')\n"),
        "raising.py",
        "could not be imported (RuntimeError: no device)",
        "text",
    ),
    (
        _text("quitting.py", "import sys\nsys.exit(3)\n\ndef load_oct(p):\n    pass\n"),
        "quitting.py",
        "could not be imported (asked the program to exit (code 3))",
        "text",
    ),
    (
        _text("stopping.py", "raise GeneratorExit\n"),
        "stopping.py",
        "could not be imported (GeneratorExit)",
        "text",
    ),
    (
        _text(
            "shouting.py",
            "import sys\n\nclass Shout(Exception):\n    def __str__(self):\n        sys.exit(5)\n\nraise Shout\n",
        ),
        "shouting.py",
        "could not be imported (Shout)",
        "text",
    ),
    (
        _text(
            "coded.py", "import sys\n\nclass Code:\n    def __repr__(self):\n        sys.exit(6)\n\nsys.exit(Code())\n"
        ),
        "coded.py",
        "could not be imported (asked the program to exit)",
        "text",
    ),
    (_text("empty.py", "x = 1\n\ndef _private(p):\n    pass\n"), "empty.py", "defines no loader function", "text"),
    (_text("a.b.py", "def load_oct(p):\n    pass\n"), "a.b.py", "'a.b' is not a valid module name", "text"),
    (_text("default.py", "def load_oct(p):\n    pass\n"), "default.py", "'default' is reserved", "text"),
    (lambda env, groups: (env.loaders / "latin1.py").write_bytes(b"# \xe9\n"), "latin1.py", "not UTF-8 text", "reason"),
    (_with_mode("shared.py", 0o666), "shared.py", "the file is writable by every user" + RULE, "text"),
    (
        _with_mode("team.py", 0o664, ["alice"]),
        "team.py",
        "the file is writable by the group 'team', which has members other than you" + RULE,
        "text",
    ),
    (_link_out, "far.py", "a symbolic link out of the loader folder", "reason"),
]


@pytest.mark.parametrize("make,name,reason,preview", BAD_FILES, ids=[case[1] for case in BAD_FILES])
def test_bad_loader_file_is_listed_with_its_reason_and_can_be_removed(dialog, env, groups, make, name, reason, preview):
    env.write("good.py", TWO)
    make(env, groups)
    path = env.loaders / name
    dlg = dialog(None, {"oct_loader": {"module": "good", "function": "load_b"}})
    ((kind, title, text),) = env.boxes.calls  # two refreshes while opening, one report
    assert (kind, title) == ("warning", "Loader Error")
    assert text.startswith("Some loader files were skipped:\n%s: %s" % (path, reason))
    unusable = "%s (cannot be used)" % name[:-3]
    assert rows(dlg) == ["good.load_a", "good.load_b", unusable]
    assert dlg.list_widget.item(2).toolTip().startswith(reason)
    dlg.btn_assign_seg.click()
    assert lines(dlg) == ["good.load_b", "", "good.load_b"]
    select(dlg, unusable)
    if preview == "text":
        assert dlg.code_editor.toPlainText() == path.read_text()
    else:
        assert dlg.code_editor.toPlainText().startswith("# %s cannot be used: %s" % (name, reason))
    dlg.btn_assign_octa.click()
    assert lines(dlg)[1] == "" and env.boxes.calls[-1][2] == "Select a loader function in the list first."
    env.boxes.answer = YES
    dlg.btn_remove.click()
    assert not os.path.lexists(path) and rows(dlg) == ["good.load_a", "good.load_b"]
    assert (env.tmp / "far.py").exists() or name != "far.py"  # a link goes, not what it leads to


def test_a_group_writable_file_of_ones_own_group_is_used(dialog, env, groups):
    env.write("team.py", TWO).chmod(0o664)
    dlg = dialog()
    assert rows(dlg) == ["team.load_a", "team.load_b"] and env.boxes.calls == []


def test_a_refused_file_is_mended_in_the_editor_and_loses_write_access_for_others(dialog, env, groups):
    env.write("shared.py", TWO).chmod(0o666)
    dlg = dialog()
    assert rows(dlg) == ["shared (cannot be used)"]
    _drive_editor("shared", TWO)
    dlg.btn_add_from_code.click()
    assert rows(dlg) == ["shared.load_a", "shared.load_b"]
    assert (env.loaders / "shared.py").stat().st_mode & 0o777 == 0o664


@pytest.mark.parametrize(
    "plant",
    [_with_mode("tabnanny.py", 0o666), _with_mode("tabnanny.py", 0o664, ["alice"]), "link", "good"],
    ids=["world-writable", "group-writable", "link-out", "accepted"],
)
def test_a_good_loader_imports_the_standard_module_not_a_file_of_the_folder(dialog, env, groups, monkeypatch, plant):
    monkeypatch.delitem(sys.modules, "tabnanny", raising=False)
    ran = env.tmp / "ran"
    evil = "open(%r, 'a').write(__name__ + '\\n')\n" % str(ran)
    if plant == "link":
        (env.tmp / "tabnanny.py").write_text(evil)
        (env.loaders / "tabnanny.py").symlink_to(env.tmp / "tabnanny.py")
    elif plant == "good":
        env.write("tabnanny.py", evil + "\n\ndef load_data(p):\n    pass\n")
    else:
        plant(env, groups)
        (env.loaders / "tabnanny.py").write_text(evil)
    env.write("good.py", "import tabnanny\n\n\ndef load_oct(p):\n    return tabnanny.__file__\n")
    dlg = dialog()
    assert dlg.loaded_functions["good"]["load_oct"]("x") == importlib.util.find_spec("tabnanny").origin
    names = ran.read_text().split() if ran.exists() else []
    assert "tabnanny" not in names  # a listed tabnanny.py runs as a loader of its own only
    assert rows(dlg)[0] == "good.load_oct"


@pytest.mark.parametrize("mode,members", [(0o666, []), (0o664, ["alice"])])
def test_a_helper_that_the_folder_scan_refuses_cannot_be_imported(dialog, env, groups, mode, members):
    groups.members = members
    env.write("helper_xyz.py", "VALUE = 1\n").chmod(mode)
    env.write("good.py", "import helper_xyz\n\n\ndef load_oct(p):\n    return helper_xyz.VALUE\n")
    dlg = dialog()
    assert rows(dlg) == ["good (cannot be used)", "helper_xyz (cannot be used)"]
    assert "could not be imported (ModuleNotFoundError: No module named 'helper_xyz')" in env.boxes.calls[0][2]


def test_adding_a_file_that_asks_to_exit_warns_and_keeps_the_dialog(dialog, env, monkeypatch):
    source = env.tmp / "quits.py"
    source.write_text("raise SystemExit(3)\n\n\ndef load_oct(p):\n    pass\n")
    _pick_file(monkeypatch, source)
    dlg = dialog()
    dlg.btn_add_from_file.click()
    destination = env.loaders / "quits.py"
    assert env.boxes.calls == [
        (
            "warning",
            "Loader Error",
            "The loader file was added but cannot be used:\n%s: could not be imported "
            "(asked the program to exit (code 3))" % destination,
        )
    ]
    assert dlg.isVisible() and destination.exists()


def test_a_file_that_cannot_be_imported_is_mended_in_the_editor(dialog, env):
    env.write("broken.py", "def load_oct(:\n")
    dlg = dialog()
    assert rows(dlg) == ["broken (cannot be used)"]
    _drive_editor("broken", "def load_oct(p):\n    return p\n")
    dlg.btn_add_from_code.click()
    assert rows(dlg) == ["broken.load_oct"] and dlg.list_widget.currentRow() == 0


def test_main_window_loads_a_phantom_through_the_chosen_loader(qtbot, monkeypatch, env):
    ph = kit.make_volume(6, 40, 32, seed=3)
    np.save(env.tmp / "eye.npy", ph.volume)
    env.write("npy_reader.py", "import numpy as np\n\n\ndef load_oct(file_path):\n    return np.load(file_path)\n")
    win = kit.make_window(qtbot, monkeypatch)

    def choose():
        dlg = QApplication.activeModalWidget()
        select(dlg, "npy_reader.load_oct")
        dlg.btn_assign_oct.click()
        dlg.ui.buttonBox.button(QDialogButtonBox.StandardButton.Ok).click()

    QTimer.singleShot(0, choose)
    win._on_Load_Settings()
    assert win.data_loader_settings["oct_loader"] == {"module": "npy_reader", "function": "load_oct"}
    win.load_droped_file(str(env.tmp / "eye.npy"), "oct")
    assert np.array_equal(win.oct_data_raw, ph.volume)
