"""Loader code editor: template, test run in a throw-away folder, saving into the loader folder."""

import os
import tempfile

import pytest
from PySide6.QtCore import Qt
from PySide6.QtWidgets import QDialog, QMessageBox

import calvorin_testkit as kit  # noqa: E402

from korvex_ext_retinal_layer_segmentation.DialogCustomLoader import quennic  # noqa: E402
from korvex_ext_retinal_layer_segmentation.utils.nimbrettle import DEFAULT_LOADER_TEMPLATE  # noqa: E402

YES, NO = QMessageBox.StandardButton.Yes, QMessageBox.StandardButton.No
FAILED = "Loader test failed! Please check your code."


@pytest.fixture
def env(tmp_path, monkeypatch):
    """A private HOME, a private temporary folder and recorded message boxes."""
    old = os.umask(0o022)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    (tmp_path / "home").mkdir()
    (tmp_path / "tmp").mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmp"))
    boxes = kit.Boxes()
    boxes.install(monkeypatch)
    yield type(
        "Env", (), {"boxes": boxes, "loaders": tmp_path / "home/.korvex/customDataLoader", "tmp": tmp_path / "tmp"}
    )
    os.umask(old)


@pytest.fixture
def editor(qtbot, env):
    def make(**kwargs):
        dlg = quennic.CustomLoaderCodeEditorDialog(**kwargs)
        qtbot.addWidget(dlg)
        dlg.show()
        return dlg

    return make


def test_opens_on_the_template_with_the_default_name(editor):
    dlg = editor()
    assert (dlg.windowTitle(), dlg.width(), dlg.height(), dlg.isModal()) == (
        "Custom Data Loader Editor",
        720,
        520,
        True,
    )
    assert dlg.editor.toPlainText() == DEFAULT_LOADER_TEMPLATE and dlg.name_edit.text() == "custom_loader"
    assert editor(initial_code="", file_path="").editor.toPlainText() == DEFAULT_LOADER_TEMPLATE
    with pytest.raises(TypeError):
        quennic.CustomLoaderCodeEditorDialog(initial_code=3)


TEMPLATE_REPORT = (
    "Loader test succeeded.\n\nModule: custom_loader\nAvailable functions:\n  - load_oct, load_octa, load_segmentation"
)

# (code, box kind, message)
TESTS = [
    (DEFAULT_LOADER_TEMPLATE, "information", TEMPLATE_REPORT),
    (
        "def load_oct(p):\n    pass\ndef Load_b(p):\n    pass\ndef load_segmentation(p):\n    pass\n",
        "information",
        "Loader test succeeded.\n\nModule: custom_loader\nAvailable functions:\n  - Load_b, load_oct, load_segmentation",
    ),
    ("   ", "warning", "Loader code is empty."),
    ("def broken(:\n", "warning", FAILED),
    ("raise RuntimeError('no device')\n", "warning", FAILED),
    ("import sys\nsys.exit(3)\n", "warning", FAILED),  # the program goes on
    ("def load_oct(p):\n    pass\nraise SystemExit\n", "warning", FAILED),
    ("raise GeneratorExit\n", "warning", FAILED),
    ("x = 1\n", "warning", "No loader functions were found. Define at least one function."),
]


@pytest.mark.parametrize("code,kind,message", TESTS)
def test_test_button_reports_and_cleans_up(qtbot, editor, env, code, kind, message):
    dlg = editor()
    dlg.editor.setPlainText(code)
    qtbot.mouseClick(dlg.btn_test, Qt.MouseButton.LeftButton)
    assert env.boxes.calls == [(kind, "Test Loader", message)]
    assert list(env.tmp.iterdir()) == []
    assert dlg.saved_path is None and not env.loaders.exists()


@pytest.mark.parametrize(
    "name,saved",
    [
        ("my loader.py", "my_loader.py"),
        ("2nd scan", "x2nd_scan.py"),
        ("class", "class_.py"),
        ("my.loader.py", "my_loader.py"),
        ("/", "x.py"),
        ("default", "default_.py"),
        ("os", "os.py"),
        ("   ", None),
    ],
)
def test_ok_saves_under_the_sanitised_name(qtbot, editor, env, name, saved):
    dlg = editor()
    dlg.name_edit.setText(name)
    qtbot.mouseClick(dlg.btn_ok, Qt.MouseButton.LeftButton)
    if saved is None:
        assert env.boxes.calls == [("warning", "Save Name Required", "Enter a loader base name.")]
        assert dlg.isVisible() and dlg.saved_path is None
    else:
        assert env.boxes.calls == []
        assert dlg.saved_path == str(env.loaders / saved)
        assert (env.loaders / saved).read_text() == DEFAULT_LOADER_TEMPLATE
        assert dlg.result() == QDialog.DialogCode.Accepted
        assert sorted(p.name for p in env.loaders.iterdir()) == [saved]  # no temporary file left


@pytest.mark.parametrize(
    "name,saved",
    [
        ("a" * 300, False),
        ("a" * 253, False),  # 256 bytes with ".py"
        ("a" * 252, True),  # 255 bytes: the longest name a file may have
        ("é" * 126, True),  # 252 bytes of UTF-8
        ("é" * 127, False),
    ],
    ids=["300 characters", "256 bytes", "255 bytes", "252 bytes of accents", "257 bytes of accents"],
)
def test_a_save_name_too_long_for_a_file_is_refused_with_a_warning(qtbot, editor, env, name, saved):
    dlg = editor()
    dlg.name_edit.setText(name)
    qtbot.mouseClick(dlg.btn_ok, Qt.MouseButton.LeftButton)
    if saved:
        assert env.boxes.calls == [] and dlg.saved_path == str(env.loaders / (name + ".py"))
        assert sorted(p.name for p in env.loaders.iterdir()) == [name + ".py"]
    else:
        ((kind, title, text),) = env.boxes.calls
        assert (kind, title) == ("warning", "Save Name Too Long")
        assert text.startswith("The loader name is too long: a file name in the loader folder may hold at most 255")
        assert dlg.isVisible() and dlg.saved_path is None and list(env.loaders.iterdir()) == []
    assert list(env.tmp.iterdir()) == []


def test_failing_code_is_saved_only_when_the_user_insists(qtbot, editor, env):
    dlg = editor()
    dlg.editor.setPlainText("   ")
    qtbot.mouseClick(dlg.btn_ok, Qt.MouseButton.LeftButton)
    assert env.boxes.calls == [("question", "Save Loader", "Loader code is empty.\n\nSave this loader anyway?")]
    assert dlg.isVisible() and not (env.loaders / "custom_loader.py").exists()
    env.boxes.answer = YES
    qtbot.mouseClick(dlg.btn_ok, Qt.MouseButton.LeftButton)
    assert (env.loaders / "custom_loader.py").read_text() == "   "


def test_overwriting_another_loader_asks_and_the_edited_file_does_not(qtbot, editor, env):
    env.loaders.mkdir(parents=True)
    (env.loaders / "mine.py").write_text("def old(p):\n    pass\n")
    (env.loaders / "mine.py").chmod(0o640)
    fresh = editor()
    fresh.name_edit.setText("mine")
    qtbot.mouseClick(fresh.btn_ok, Qt.MouseButton.LeftButton)
    assert env.boxes.calls[-1] == (
        "question",
        "Overwrite Loader",
        "A loader named 'mine.py' already exists.\n\nOverwrite it?",
    )
    assert fresh.isVisible() and "old" in (env.loaders / "mine.py").read_text()
    env.boxes.calls.clear()
    edited = editor(initial_code="def new(p):\n    pass\n", file_path=str(env.loaders / "mine.py"))
    assert edited.name_edit.text() == "mine"
    qtbot.mouseClick(edited.btn_ok, Qt.MouseButton.LeftButton)
    assert env.boxes.calls == [] and (env.loaders / "mine.py").read_text() == "def new(p):\n    pass\n"
    assert (env.loaders / "mine.py").stat().st_mode & 0o777 == 0o640  # the file keeps its own mode


def test_a_keyboard_interrupt_in_the_test_is_passed_on_after_the_clean_up(qtbot, editor, env):
    dlg = editor()
    dlg.editor.setPlainText("raise KeyboardInterrupt\n")
    with pytest.raises(KeyboardInterrupt):
        dlg._test_code(dlg._current_code())
    assert list(env.tmp.iterdir()) == [] and env.boxes.calls == [] and dlg.isVisible()


def test_a_folder_in_the_way_fails_the_save_and_keeps_the_dialog_open(qtbot, editor, env):
    (env.loaders / "custom_loader.py").mkdir(parents=True)
    dlg = editor()
    qtbot.mouseClick(dlg.btn_ok, Qt.MouseButton.LeftButton)
    ((kind, title, text),) = env.boxes.calls
    assert (kind, title) == ("critical", "Save Failed") and text.startswith("Could not save loader file:\n")
    assert "Is a directory" in text and dlg.isVisible() and dlg.saved_path is None
    assert [p.name for p in env.loaders.iterdir()] == ["custom_loader.py"]


def test_cancel_saves_nothing(qtbot, editor, env):
    dlg = editor()
    qtbot.mouseClick(dlg.btn_test, Qt.MouseButton.LeftButton)
    qtbot.mouseClick(dlg.btn_cancel, Qt.MouseButton.LeftButton)
    assert dlg.result() == QDialog.DialogCode.Rejected and dlg.saved_path is None and not env.loaders.exists()
