"""Host launcher: loading an extension by its manifest, workspace dock, themes, volumes, screenshots."""

import json
import os
import subprocess
import sys
import uuid
from pathlib import Path

import numpy as np
import pytest
from PySide6 import QtCore, QtWidgets

from korvex import app as host_app
from korvex.context import AppContext

STUB_ENTRY = '''
from PySide6 import QtCore, QtWidgets
from korvex_extension_sdk import BaseExtension

CALLS = []
FAIL = False
ASK = False  # load_droped_file asks a modal question first, as the toolbox does
ANSWERS = []


class StubWidget(QtWidgets.QWidget):
    """Builds its two "tabs" one event-loop turn at a time, like the real main window."""

    def __init__(self, parentWindow=None, app_context=None, theme="dark", **kwargs):
        super().__init__()
        self.parentWindow, self.app_context, self.theme = parentWindow, app_context, theme
        self.themes_seen = []
        self.loaded = []
        self.tab_initializers = {"a": self._tab, "b": self._tab}
        self.current_tab_index = 0
        if app_context is not None:
            app_context.event_bus.subscribe("theme_changed", self.on_theme)
        QtCore.QTimer.singleShot(0, self._next)

    def _tab(self, idx):
        pass

    def _next(self):
        if self.current_tab_index < len(self.tab_initializers):
            self.current_tab_index += 1
            QtCore.QTimer.singleShot(0, self._next)

    def on_theme(self, event):
        self.themes_seen.append(event["theme_id"])

    def load_droped_file(self, file_path, file_type=None, group_data=None):
        if ASK:
            dlg = QtWidgets.QDialog(self)
            dlg.setWindowTitle("Data Resolution")
            ANSWERS.append(dlg.exec())
        self.loaded.append((file_path, file_type, group_data, self.current_tab_index))


class StubExtension(BaseExtension):
    def __init__(self):
        super().__init__(extension_name="Stub", author_name="Tests")

    def get_version(self):
        return "1.2.3"

    def get_description(self):
        return "A stub for the launcher tests"

    def get_category(self):
        return "Testing"

    def create_widget(self, parent=None, **kwargs):
        CALLS.append((parent, kwargs))
        if FAIL:
            raise RuntimeError("cannot build")
        return StubWidget(parentWindow=parent, app_context=self.app_context, **kwargs)
'''


@pytest.fixture
def stub_extension(tmp_path, monkeypatch):
    """A freshly named stub extension package on sys.path; yields its name."""
    name = "stub_ext_" + uuid.uuid4().hex[:8]
    pkg = tmp_path / name
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "entry.py").write_text(STUB_ENTRY)
    (pkg / "extension.json").write_text(
        json.dumps(
            {
                "id": name,
                "name": "Stub",
                "display_name": "Stub Tool",
                "version": "1.2.3",
                "entry_module": f"{name}.entry",
                "entry_class": "StubExtension",
            }
        )
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    yield name
    for mod in [m for m in sys.modules if m == name or m.startswith(name + ".")]:
        del sys.modules[mod]


@pytest.fixture
def window(qtbot, stub_extension):
    w = host_app.HostWindow(AppContext(theme="dark"), extension=stub_extension)
    qtbot.addWidget(w)
    w.show()
    return w


def _built(w):
    return w.extension_widget.current_tab_index == 2


def test_window_embeds_the_extension_widget_and_lists_its_identity(window, qtbot, stub_extension):
    widget = window.extension_widget
    assert window.centralWidget() is widget
    assert widget.parentWindow is window and widget.theme == "dark"
    assert widget.app_context is window.app_context is window.extension.app_context
    assert window.extension.id == stub_extension
    texts = {k: lab.text() for k, lab in window.info_labels.items()}
    assert texts == {
        "Name": "Stub Tool",
        "Version": "1.2.3",
        "Description": "A stub for the launcher tests",
        "Category": "Testing",
    }
    qtbot.waitUntil(lambda: _built(window))


def test_workspace_dock_lists_variables_and_drags_them_as_ws_text(window):
    ws = window.app_context.get_component("workspace_manager")
    ws.update_workspace_data({"oct_data": np.zeros((3, 4, 5), np.uint16), "note": "hi"}, source="test")
    lst = window.workspace_list
    rows = [[lst.topLevelItem(i).text(c) for c in range(3)] for i in range(lst.topLevelItemCount())]
    assert rows == [["oct_data", "(3, 4, 5)", "uint16"], ["note", "", "str"]]
    mime = lst.mimeData([lst.topLevelItem(0)])
    assert mime.text() == "ws.oct_data"
    assert window.get_workspace_data() is ws.get_workspace_data()


def test_theme_menu_publishes_theme_changed_to_the_extension(window, qtbot):
    widget = window.extension_widget
    window.theme_actions["light"].trigger()
    assert window.app_context.get_component("theme_manager").get_current_theme() == "light"
    assert widget.themes_seen == ["light"]
    assert window.theme_actions["light"].isChecked()
    window.theme_actions["light"].trigger()  # no change, no event
    window.set_theme("dark")
    assert widget.themes_seen == ["light", "dark"] and window.theme_actions["dark"].isChecked()


def test_events_and_workspace_changes_from_worker_threads_arrive_on_the_gui_thread(window, qtbot):
    import threading

    seen = []
    window.app_context.event_bus.subscribe(
        "probe", lambda p: seen.append((p, QtCore.QThread.currentThread() is window.thread()))
    )
    ws = window.app_context.get_component("workspace_manager")
    worker = threading.Thread(
        target=lambda: (
            window.app_context.event_bus.publish("probe", 1),
            ws.set_variable("from_worker", np.zeros((1, 2, 2))),
        )
    )
    worker.start()
    worker.join()
    qtbot.waitUntil(lambda: seen == [(1, True)] and window.workspace_list.topLevelItemCount() == 1)
    assert window.workspace_list.topLevelItem(0).text(0) == "from_worker"


@pytest.mark.parametrize("suffix, kind", [(".npy", "group"), (".tif", "oct")])
def test_open_volume_fills_workspace_and_hands_it_over_once_built(window, qtbot, tmp_path, suffix, kind):
    vol = (np.arange(2 * 6 * 7) % 251).astype(np.uint8).reshape(2, 6, 7)
    path = tmp_path / f"vol{suffix}"
    if suffix == ".npy":
        np.save(path, vol)
    else:
        import tifffile

        tifffile.imwrite(path, vol)
    window.open_volume(str(path))
    ws = window.get_workspace_data()
    np.testing.assert_array_equal(ws["oct_data"], vol)
    widget = window.extension_widget
    qtbot.waitUntil(lambda: bool(widget.loaded), timeout=5000)
    ((got_path, got_kind, group, built_at),) = widget.loaded
    assert got_path == str(path) and got_kind == kind and built_at == 2
    if kind == "group":
        assert group["oct"] is ws["oct_data"]


def test_other_files_go_to_the_extension_readers_only(window, qtbot, tmp_path):
    path = tmp_path / "scan.foct"
    path.write_bytes(b"\0" * 16)
    assert window.open_file(str(path)) is None
    widget = window.extension_widget
    qtbot.waitUntil(lambda: bool(widget.loaded), timeout=5000)
    assert widget.loaded[0][:3] == (str(path), "oct", None)
    assert "oct_data" not in window.get_workspace_data()
    with pytest.raises(FileNotFoundError):
        window.open_file(str(tmp_path / "missing.foct"))


@pytest.mark.parametrize(
    "name, content, error",
    [
        ("v.png", b"", "unsupported"),
        ("missing.npy", None, "no such file"),
        ("flat.npy", np.zeros(5), "shape"),
    ],
)
def test_read_volume_refuses_bad_files(tmp_path, name, content, error):
    p = tmp_path / name
    if isinstance(content, np.ndarray):
        np.save(p, content)
    elif content is not None:
        p.write_bytes(content)
    with pytest.raises((ValueError, FileNotFoundError), match=error):
        host_app.read_volume(p)


def test_read_volume_gives_images_a_frame_axis_and_never_unpickles(tmp_path):
    np.save(tmp_path / "img.npy", np.ones((4, 5), np.float32))
    assert host_app.read_volume(tmp_path / "img.npy").shape == (1, 4, 5)
    np.save(tmp_path / "obj.npy", np.array([{"a": 1}], dtype=object), allow_pickle=True)
    with pytest.raises(ValueError):
        host_app.read_volume(tmp_path / "obj.npy")


@pytest.mark.parametrize(
    "manifest, error",
    [
        ({"entry_class": "StubExtension"}, "entry_module"),
        ({"entry_module": "os", "entry_class": "path"}, "outside the package"),
        ({"entry_module": "{pkg}.entry", "entry_class": "Nope"}, "no class"),
        ({"entry_module": "{pkg}.missing", "entry_class": "StubExtension"}, "cannot import"),
    ],
)
def test_bad_manifests_give_a_placeholder_not_a_crash(qtbot, stub_extension, tmp_path, manifest, error, caplog):
    pkg_dir = Path(sys.path[0]) / stub_extension
    manifest = {k: v.format(pkg=stub_extension) for k, v in manifest.items()}
    (pkg_dir / "extension.json").write_text(json.dumps(manifest))
    w = host_app.HostWindow(AppContext(), extension=stub_extension)
    qtbot.addWidget(w)
    assert w.extension is None and w.extension_widget is None
    assert error in w.load_error
    assert w.centralWidget().objectName() == "extensionPlaceholder"
    assert "Failed to load extension" in caplog.text


def test_unknown_package_and_failing_create_widget_are_reported(qtbot, stub_extension, monkeypatch):
    import importlib

    w = host_app.HostWindow(AppContext(), extension="no_such_package_xyz")
    qtbot.addWidget(w)
    assert "not installed" in w.load_error
    entry = importlib.import_module(f"{stub_extension}.entry")
    monkeypatch.setattr(entry, "FAIL", True)
    w2 = host_app.HostWindow(AppContext(), extension=stub_extension)
    qtbot.addWidget(w2)
    assert "cannot build" in w2.load_error and w2.extension_widget is None


def test_excepthook_logs_slot_errors_instead_of_aborting(window, caplog):
    previous = host_app.install_excepthook(window)
    try:
        try:
            raise RuntimeError("slot went wrong")
        except RuntimeError:
            sys.excepthook(*sys.exc_info())
    finally:
        sys.excepthook = previous
    assert "slot went wrong" in caplog.text
    assert "slot went wrong" in window.statusBar().currentMessage()


def test_closing_the_host_closes_the_extension_widget(window, qtbot):
    widget = window.extension_widget
    closed = []
    widget.closeEvent = lambda ev: (closed.append(True), ev.accept())
    window.close()
    assert closed == [True]


def test_main_writes_a_screenshot_and_returns_zero(qtbot, stub_extension, tmp_path):
    shot = tmp_path / "shot.png"
    vol = tmp_path / "v.npy"
    np.save(vol, np.zeros((2, 8, 8), np.uint8))
    code = host_app.main(
        [
            "--extension",
            stub_extension,
            "--open",
            str(vol),
            "--theme",
            "light",
            "--screenshot",
            str(shot),
            "--settle-ms",
            "50",
        ]
    )
    assert code == 0
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_screenshot_waits_for_a_load_that_asks_a_question(qtbot, stub_extension, tmp_path, monkeypatch):
    import importlib

    entry = importlib.import_module(f"{stub_extension}.entry")
    monkeypatch.setattr(entry, "ASK", True)
    vol = tmp_path / "v.npy"
    np.save(vol, np.zeros((2, 8, 8), np.uint8))
    shot = tmp_path / "shot.png"
    code = host_app.main(
        ["--extension", stub_extension, "--open", str(vol), "--screenshot", str(shot), "--settle-ms", "50"]
    )
    assert code == 0 and shot.exists()
    assert entry.ANSWERS == [QtWidgets.QDialog.DialogCode.Rejected]


def test_main_reports_failure_when_the_extension_does_not_load(qtbot, tmp_path):
    shot = tmp_path / "shot.png"
    code = host_app.main(["--extension", "no_such_package_xyz", "--screenshot", str(shot), "--settle-ms", "0"])
    assert code == 1 and shot.exists()


def test_launcher_runs_the_real_extension_end_to_end(tmp_path):
    """python -m korvex.app with the installed toolbox and a phantom volume."""
    import korvex_ext_retinal_layer_segmentation.Gallivor  # noqa: F401  (the toolbox is built)
    import phantom

    vol = tmp_path / "phantom.npy"
    np.save(vol, phantom.make_phantom(6, 96, 96, seed=2).volume)
    shot = tmp_path / "real.png"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    # The 3D view needs a real display when there is one: VTK cannot render into offscreen Qt windows.
    env.setdefault("QT_QPA_PLATFORM", "xcb" if env.get("DISPLAY") else "offscreen")
    proc = subprocess.run(
        [sys.executable, "-m", "korvex.app", "--open", str(vol), "--screenshot", str(shot)],
        env=env,
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert shot.stat().st_size > 1000
