"""Saving the current curves from the main window to .kvx and MAT files."""

import os

import numpy as np
import pytest
from PySide6.QtCore import Qt
from PySide6.QtWidgets import QFileDialog

import calvorin_testkit as kit  # noqa: E402

from korvex.utils.fileIO import FileIO  # noqa: E402
from korvex.utils.utilsDataProcessing import DataProcessing as dp  # noqa: E402

import korvex_ext_retinal_layer_segmentation.Calvorin  # noqa: E402,F401  (a broken build fails here)


@pytest.fixture
def win(qtbot, monkeypatch):
    return kit.make_window(qtbot, monkeypatch)


class SaveDialog:
    """Stand-in for QFileDialog.getSaveFileName: answers `path`, `selected` and records the call."""

    def __init__(self, monkeypatch, path="", selected="KVX Files (*.kvx)"):
        self.path, self.selected, self.asked = path, selected, []
        monkeypatch.setattr(QFileDialog, "getSaveFileName", staticmethod(self))

    def __call__(self, parent, caption, start, filters, *args):
        self.asked.append((caption, start, filters))
        return self.path, self.selected


def _session_with_curves(win, ph, tmp_path, permute="0,1,2", flip="None"):
    curve = kit.curve_of(ph, permute, flip)
    curve["flatten_offset"] = np.arange(ph.volume.shape[0], dtype=np.float64)
    curve["flatten_baseline"] = 17
    win.load_droped_file(str(tmp_path / "eye.kvx"), "group", {"oct": ph.volume})
    win.load_droped_file(kit.write_kvx_curve(tmp_path / "in.kvx", curve), "seg")
    assert win.gCurve_data is not None
    return curve


@pytest.mark.parametrize("ext,selected", [(".kvx", "KVX Files (*.kvx)"), (".mat", "MAT Files (*.mat)")])
@pytest.mark.parametrize("permute,flip", [("0,1,2", "None"), ("0,2,1", "UpDown")])
def test_saved_curves_read_back_equal(win, tmp_path, monkeypatch, ext, selected, permute, flip):
    ph = kit.make_volume(5, 24, 20, seed=4)
    curve = _session_with_curves(win, ph, tmp_path, permute, flip)
    out = tmp_path / "out" / "result"
    out.parent.mkdir()
    SaveDialog(monkeypatch, str(out), selected)
    win.on_saveData()
    path = str(out) + ext
    assert os.path.isfile(path)
    if ext == ".kvx":
        back = FileIO.read_curve_kvx_file(path)
    else:
        variables = FileIO.read_mat_file(path)
        assert list(variables) == ["curve"]
        back = variables["curve"]
    assert dp.validate_curve(back)
    kit.assert_curves_equal(back, {**curve, "volume_size": ph.volume.shape})
    # and the main window loads it again as the same curves
    win.load_droped_file(path, "seg")
    kit.assert_curves_equal(win.gCurve_data, back)


@pytest.mark.parametrize(
    "oct_text,octa_text,last_dir,proposal",
    [
        ("/data/eye1.foct", "/data/eye2.octa", "", "eye1_seg"),
        ("", "/data/scan.a.oct", "", "scan.a_seg"),
        ("", "", "", "segmentation_data"),
        ("/data/.hidden", "", "LAST", "LAST/.hidden_seg"),
        ("", "", "LAST", "LAST/segmentation_data"),
    ],
)
def test_save_dialog_proposes_a_name(win, tmp_path, monkeypatch, oct_text, octa_text, last_dir, proposal):
    _session_with_curves(win, kit.make_volume(3, 16, 12), tmp_path)
    for field, text in ((win.ui.lineEdit_OCTFilename, oct_text), (win.ui.lineEdit_OCTAFilename, octa_text)):
        field.blockSignals(True)
        field.setText(text)
        field.blockSignals(False)
    win.last_opened_dir = str(tmp_path) if last_dir else ""
    dialog = SaveDialog(monkeypatch, "")
    win.on_saveData()
    assert dialog.asked == [
        ("Save Data", proposal.replace("LAST", str(tmp_path)), "KVX Files (*.kvx);;MAT Files (*.mat)")
    ]
    assert win.last_opened_dir == (str(tmp_path) if last_dir else "")


@pytest.mark.parametrize(
    "typed,selected,written,message",
    [
        ("result", "MAT Files (*.mat)", "result.mat", None),
        ("result.kvx", "MAT Files (*.mat)", "result.kvx", None),
        ("result.MAT", "MAT Files (*.mat)", "result.MAT.mat", None),
        ("result", "All Files (*)", None, "Invalid file type"),
        ("missing/result.kvx", "KVX Files (*.kvx)", None, "Invalid file path"),
        ("", "KVX Files (*.kvx)", None, None),
    ],
)
def test_save_path_extension_and_folder(win, tmp_path, monkeypatch, typed, selected, written, message):
    _session_with_curves(win, kit.make_volume(3, 16, 12), tmp_path)
    out = tmp_path / "save"
    out.mkdir()
    win.ui.statusbar.clearMessage()
    SaveDialog(monkeypatch, str(out / typed) if typed else "", selected)
    win.on_saveData()
    assert sorted(os.listdir(out)) == ([written] if written else (["missing"] if False else []))
    assert win.ui.statusbar.currentMessage() == (message or "")
    if written:
        reader = (
            FileIO.read_curve_kvx_file if written.endswith(".kvx") else (lambda p: FileIO.read_mat_file(p)["curve"])
        )
        assert dp.validate_curve(reader(str(out / written)))


def test_nothing_to_save_opens_no_dialog(win, monkeypatch):
    dialog = SaveDialog(monkeypatch, "/tmp/never")
    win.on_saveData()
    assert dialog.asked == [] and win.ui.statusbar.currentMessage() == "No data to save"


def test_a_failing_writer_is_reported(win, tmp_path, monkeypatch):
    _session_with_curves(win, kit.make_volume(3, 16, 12), tmp_path)
    monkeypatch.setattr(
        FileIO, "write_curve_kvx_file", staticmethod(lambda *a, **k: (_ for _ in ()).throw(OSError("disk full")))
    )
    SaveDialog(monkeypatch, str(tmp_path / "x.kvx"))
    win.on_saveData()
    ((kind, title, text),) = win.boxes.calls
    assert kind == "critical" and "disk full" in text


@pytest.mark.parametrize("road", ["typed", "dropped"])
@pytest.mark.parametrize("kind", ["oct", "octa", "seg"])
@pytest.mark.parametrize("earlier", [True, False], ids=["after-a-load", "first-load"])
def test_a_failed_load_leaves_the_fields_naming_what_is_loaded(win, qtbot, tmp_path, monkeypatch, road, kind, earlier):
    # A damaged file is typed into its field and loaded with the Load Data button, or dropped
    # on the window: once it fails, the fields name the files of the session (none at first),
    # and Save proposes a name made from the scan that is loaded.
    ui = win.ui
    fields = {"oct": ui.lineEdit_OCTFilename, "octa": ui.lineEdit_OCTAFilename, "seg": ui.lineEdit_SegFilename}
    ph = kit.make_volume(5, 24, 20, seed=4)
    loaded = {"oct": "", "octa": "", "seg": ""}
    if earlier:
        loaded = {
            "oct": kit.write_tiff(tmp_path / "eye.tif", ph.volume),
            "octa": kit.write_tiff(tmp_path / "eye_flow.tif", ph.octa),
            "seg": kit.write_json_curve(tmp_path / "eye_layers.json", kit.curve_of(ph)),
        }
        for name in ("oct", "octa", "seg"):
            fields[name].setText(loaded[name])
        qtbot.mouseClick(ui.pushButton_loadData, Qt.MouseButton.LeftButton)
        assert win.oct_data_raw is not None and win.octa_data_raw is not None and win.boxes.calls == []
    session = (win.oct_data_raw, win.octa_data_raw, win.gCurve_data)
    damaged = tmp_path / ("corrupt_noise" + (".json" if kind == "seg" else ".tif"))
    damaged.write_bytes(b"II*\0" + np.random.default_rng(1).bytes(2000))

    if road == "typed":
        fields[kind].clear()
        qtbot.keyClicks(fields[kind], str(damaged))
        qtbot.mouseClick(ui.pushButton_loadData, Qt.MouseButton.LeftButton)
    elif kind == "seg":
        win.load_dropped_seg_files([str(damaged)])
    else:
        win.load_dropped_volume_files([str(damaged)], kind.upper())

    assert win.boxes.calls and {c[0] for c in win.boxes.calls} <= {"critical", "warning"}
    assert all(now is was for now, was in zip((win.oct_data_raw, win.octa_data_raw, win.gCurve_data), session))
    assert {name: field.text() for name, field in fields.items()} == loaded
    dialog = SaveDialog(monkeypatch, "")
    win.on_saveData()
    assert [start for _caption, start, _filters in dialog.asked] == ([str(tmp_path / "eye_seg")] if earlier else [])
