"""Exchange with the host workspace: the workspace pickers, taking variables as session
data, and handing copies of the session data to the host."""

import numpy as np
import pytest
from PySide6.QtCore import QMimeData
from PySide6.QtWidgets import QMessageBox

import calvorin_testkit as kit  # noqa: E402

from korvex.context import AppContext, EventBus  # noqa: E402
from korvex.utils.utilsDataProcessing import DataProcessing as dp  # noqa: E402

import korvex_ext_retinal_layer_segmentation.Calvorin  # noqa: E402,F401  (a broken build fails here)


HostWindow = kit.HostWindow


class NoWorkspaceContext:
    """An application context whose host has no workspace manager."""

    event_bus = EventBus()

    def get_component(self, name):
        return None


def _items(combo):
    return [combo.itemText(i) for i in range(combo.count())]


@pytest.fixture
def ph():
    return kit.make_volume(5, 24, 20, seed=6)


@pytest.fixture
def variables(ph):
    curve = kit.curve_of(ph)
    return {
        "vol": ph.volume,
        "flat": ph.volume[0],
        "seg": curve,
        "wrapped": {"curve": kit.curve_of(ph)},
        "four": ph.volume[None],
        "angio": ph.octa,
        "text": "hello",
        "badcurve": {"curves": {}},
    }


# ---------------------------------------------------------------- pickers


@pytest.mark.parametrize(
    "context,parent,listed",
    [
        ("manager", "parent", True),
        ("manager", None, False),  # without a parent window the pickers keep only their prompts
        (None, "parent", True),
        ("none", "parent", False),  # a context without a workspace manager: the parent is not asked
        (None, None, False),
    ],
)
def test_pickers_list_the_variables_that_fit(qtbot, monkeypatch, variables, context, parent, listed):
    ctx = {"manager": AppContext(workspace=variables), "none": NoWorkspaceContext(), None: None}[context]
    host = HostWindow(variables) if parent else None
    win = kit.make_window(qtbot, monkeypatch, app_context=ctx, parentWindow=host)
    ui = win.ui
    win._update_datasource_dropdown()
    volumes, curves = (["vol", "angio"], ["seg", "wrapped"]) if listed else ([], [])
    assert _items(ui.comboBox_OCT) == ["Select OCT Data"] + volumes
    assert _items(ui.comboBox_OCTA) == ["Select OCTA Data"] + volumes
    assert _items(ui.comboBox_Seg) == ["Select Segmentation Data"] + curves
    assert ui.comboBox_OCT.currentIndex() == 0 and win.oct_data is None
    assert not ui.comboBox_OCT.signalsBlocked()


def test_choosing_variables_takes_the_very_objects(qtbot, monkeypatch, variables, ph):
    host = HostWindow(variables)
    win = kit.make_window(qtbot, monkeypatch, parentWindow=host)
    ui = win.ui
    ui.pushButton_refreshDatalist.click()
    ui.comboBox_OCT.setCurrentText("vol")
    assert win.oct_data_raw is variables["vol"]
    assert win.oct_data_range == [int(ph.volume.min()), int(ph.volume.max())]
    assert ui.lineEdit_totalFrame.text() == "5" and tuple(win.curve_data_dict["volume_size"]) == (5, 24, 20)
    store = win.curve_data_dict
    ui.comboBox_OCTA.setCurrentText("angio")
    assert win.octa_data_raw is variables["angio"] and win.curve_data_dict is store

    ui.comboBox_Seg.setCurrentText("wrapped")
    inner = variables["wrapped"]["curve"]
    assert win.gCurve_data is inner and win.curve_data_dict["None_012"] is inner
    ui.comboBox_Seg.setCurrentText("seg")
    assert win.gCurve_data is variables["seg"]

    ui.pushButton_refreshDatalist.click()  # the lists are rebuilt, the session keeps its data
    assert ui.comboBox_OCT.currentText() == "Select OCT Data" and win.oct_data_raw is variables["vol"]


def test_segmentation_variable_of_another_transform_and_size(qtbot, monkeypatch, ph):
    other = kit.make_volume(3, 24, 20, seed=7)
    curve = kit.curve_of(other, "0,2,1", "LeftRight")
    curve["volume_size"] = [3.0, 24.0, 20.0]
    host = HostWindow({"seg0": kit.curve_of(ph), "seg": curve})
    win = kit.make_window(qtbot, monkeypatch, parentWindow=host)
    win._update_datasource_dropdown()
    win.ui.comboBox_Seg.setCurrentText("seg0")  # curves alone: the store follows each one's size
    win.ui.comboBox_Seg.setCurrentText("seg")
    assert win.ui.comboBox_permute.currentText() == "0,2,1" and win.ui.comboBox_flip.currentText() == "Left-Right"
    assert tuple(win.curve_data_dict["volume_size"]) == (3, 24, 20)
    # The host's variable keeps its own size; the session holds a copy that shares its curves.
    installed = win.curve_data_dict[dp.generate_curve_dict_key("0,2,1", "LeftRight")]
    assert curve["volume_size"] == [3.0, 24.0, 20.0] and installed["volume_size"] == (3, 24, 20)
    assert installed["curves"] is curve["curves"] and win.gCurve_data is installed


def test_short_size_of_a_workspace_curve_is_completed_from_the_volume_on_a_copy(qtbot, monkeypatch, ph):
    curve = kit.curve_of(ph)
    curve["volume_size"] = [24, 20]
    host = HostWindow({"vol": ph.volume, "seg": curve})
    win = kit.make_window(qtbot, monkeypatch, parentWindow=host)
    win._update_datasource_dropdown()
    win.ui.comboBox_OCT.setCurrentText("vol")
    win.ui.comboBox_Seg.setCurrentText("seg")
    assert curve["volume_size"] == [24, 20]
    assert win.gCurve_data["volume_size"] == ph.volume.shape and win.gCurve_data["curves"] is curve["curves"]


BAD_VOLUMES = {
    "empty": np.zeros((0, 24, 20), np.uint8),
    "text": np.full((5, 24, 20), "a"),
    "objects": np.full((5, 24, 20), None, object),
    "complex": np.ones((5, 24, 20), complex),
    "all_nan": np.full((5, 24, 20), np.nan, np.float32),
    "huge_span": np.concatenate([np.full((5, 24, 10), -1.7e308), np.full((5, 24, 10), 1.7e308)], axis=2),
}


@pytest.mark.parametrize("picker", ["comboBox_OCT", "comboBox_OCTA"])
@pytest.mark.parametrize("name", sorted(BAD_VOLUMES))
def test_workspace_volumes_get_the_file_checks_before_the_session_changes(qtbot, monkeypatch, ph, picker, name):
    host = HostWindow({"vol": ph.volume, name: BAD_VOLUMES[name]})
    win = kit.make_window(qtbot, monkeypatch, parentWindow=host)
    win._update_datasource_dropdown()
    win.ui.comboBox_OCT.setCurrentText("vol")
    fields = (
        "oct_data",
        "oct_data_raw",
        "octa_data",
        "octa_data_raw",
        "oct_data_range",
        "curve_data_dict",
        "gCurve_data",
    )
    before = {f: getattr(win, f) for f in fields}
    frames = win.ui.lineEdit_totalFrame.text()

    getattr(win.ui, picker).setCurrentText(name)

    assert all(getattr(win, f) is before[f] for f in fields)
    assert win.ui.lineEdit_totalFrame.text() == frames
    ((kind, _title, text),) = win.boxes.calls
    assert kind == "critical" and name in text


class _ShapeFails(np.ndarray):
    """An array that cannot tell its shape."""

    @property
    def shape(self):
        raise RuntimeError("the shape is not available")


def _huge():
    """One byte that declares 3000 x 1000 x 1000 voxels (2.8 GB)."""
    return np.broadcast_to(np.zeros(1, np.uint8), (3000, 1000, 1000))


SESSION_FIELDS = (
    "oct_data",
    "oct_data_raw",
    "octa_data",
    "octa_data_raw",
    "oct_data_range",
    "octa_data_range",
    "curve_data_dict",
    "gCurve_data",
    "volume_size",
)


@pytest.mark.parametrize(
    "picker,change,told",
    [
        ("comboBox_OCT", "removed", ("warning", "Variable Not Found")),
        ("comboBox_OCTA", "removed", ("warning", "Variable Not Found")),
        ("comboBox_Seg", "removed", ("warning", "Variable Not Found")),
        ("comboBox_OCT", "shape fails", ("critical", "Load Error")),
        ("comboBox_OCTA", "shape fails", ("critical", "Load Error")),
        ("comboBox_OCT", "huge", ("critical", "Load Error")),
        ("comboBox_OCTA", "huge", ("critical", "Load Error")),
    ],
)
def test_a_picked_variable_that_cannot_be_taken_is_refused_before_the_session_changes(
    qtbot, monkeypatch, ph, picker, change, told
):
    monkeypatch.setenv("KORVEX_READ_LIMIT_MB", "100")
    late = kit.curve_of(ph) if picker == "comboBox_Seg" else ph.volume.copy()
    host = HostWindow({"vol": ph.volume, "seg": kit.curve_of(ph), "late": late})
    win = kit.make_window(qtbot, monkeypatch, parentWindow=host)
    win._update_datasource_dropdown()
    win.ui.comboBox_OCT.setCurrentText("vol")
    win.ui.comboBox_Seg.setCurrentText("seg")
    # The workspace changes after the pickers listed it.
    workspace = host.get_workspace_data()
    if change == "removed":
        del workspace["late"]
    elif change == "shape fails":
        workspace["late"] = ph.volume.copy().view(_ShapeFails)
    else:
        workspace["late"] = _huge()
    before = {f: getattr(win, f) for f in SESSION_FIELDS}
    frames = (win.ui.lineEdit_totalFrame.text(), win.ui.spinBox_frameIdx.maximum())

    getattr(win.ui, picker).setCurrentText("late")

    assert all(getattr(win, f) is before[f] for f in SESSION_FIELDS)
    assert (win.ui.lineEdit_totalFrame.text(), win.ui.spinBox_frameIdx.maximum()) == frames
    ((kind, title, text),) = win.boxes.calls
    assert (kind, title) == told and "'late'" in text
    if change == "huge":
        assert "(3000, 1000, 1000)" in text and "100.0 MB" in text


class _VariableDrop:
    """The drop of a variable dragged out of this application's workspace."""

    def __init__(self, name):
        self.accepted = None
        self._mime = QMimeData()
        self._mime.setText("ws." + name)

    def mimeData(self):
        return self._mime

    def source(self):
        return self

    def acceptProposedAction(self):
        self.accepted = True

    def ignore(self):
        self.accepted = False


def _drop_variable(win, monkeypatch, name, answer):
    """Drop the variable `name` on the window; `answer` is the kind chosen in the type box."""
    monkeypatch.setattr(win, "_select_data_type", lambda icon, text, choices, role, cancel=False: dict(choices)[answer])
    event = _VariableDrop(name)
    win._drop_workspace_variable(event)
    return event


@pytest.mark.parametrize("kind", ["OCT", "OCTA"])
def test_a_dropped_variable_over_the_read_limit_is_refused_before_the_session_changes(qtbot, monkeypatch, ph, kind):
    monkeypatch.setenv("KORVEX_READ_LIMIT_MB", "100")
    host = HostWindow({"vol": ph.volume, "huge": _huge()})
    win = kit.make_window(qtbot, monkeypatch, parentWindow=host)
    _drop_variable(win, monkeypatch, "vol", "OCT")
    before = {f: getattr(win, f) for f in SESSION_FIELDS}

    event = _drop_variable(win, monkeypatch, "huge", kind)

    assert event.accepted is False
    assert all(getattr(win, f) is before[f] for f in SESSION_FIELDS)
    ((box, title, text),) = [c for c in win.boxes.calls if c[0] != "question"]
    assert (box, title) == ("critical", "Load Error") and "(3000, 1000, 1000)" in text


@pytest.mark.parametrize("road", ["drop", "picker"])
@pytest.mark.parametrize(
    "kind,frames,rows,earlier",
    [
        ("OCT", 10, 1, True),
        ("OCT", 5, 1, True),
        ("OCTA", 5, 1, True),
        ("OCT", 5, 1, False),
        ("OCTA", 5, 1, False),
        # Fewer rows than the ROI boxes hold, fewer frames than the frame box: they are
        # clamped, and the views drawn, at once.
        ("OCT", 5, 3, True),
        ("OCT", 10, 3, True),
        ("OCTA", 5, 3, False),
        ("OCT", 2, 1, True),
        ("OCT", 2, 3, True),
    ],
)
def test_a_workspace_volume_whose_views_run_out_of_memory_leaves_the_session_as_it_was(
    qtbot, monkeypatch, ph, road, kind, frames, rows, earlier
):
    # A volume within the read limit whose views need more memory than there is: the
    # views fail once the session holds it (frames: its frames, against 5 of the OCT volume;
    # rows: the OCT volume's rows divided by that; earlier: an OCT volume was taken before).
    shape = (frames, ph.volume.shape[1] // rows, ph.volume.shape[2])
    big = np.broadcast_to(np.zeros((), np.float32), shape)
    host = HostWindow({"vol": ph.volume, "big": big})
    win = kit.make_window(qtbot, monkeypatch, parentWindow=host)
    win._update_datasource_dropdown()
    if earlier:
        win.ui.comboBox_OCT.setCurrentText("vol")
        win.ui.spinBox_frameIdx.setValue(3)
        win.ui.spinBox_roi_top.setValue(20)
        win.ui.spinBox_roi_bot.setValue(23)
    views = win.Veltrane._refreshGUI  # every drawing of the views, whoever asks for it

    def draw(*args, **kwargs):
        if any(raw is not None and raw.dtype == np.float32 for raw in (win.oct_data_raw, win.octa_data_raw)):
            raise MemoryError("std::bad_alloc")
        return views(*args, **kwargs)

    monkeypatch.setattr(win.Veltrane, "_refreshGUI", draw)
    before = {f: getattr(win, f) for f in SESSION_FIELDS}
    ui = win.ui
    widgets = lambda: (  # noqa: E731
        ui.lineEdit_totalFrame.text(),
        ui.spinBox_frameIdx.maximum(),
        ui.spinBox_frameIdx.value(),
        ui.lineEdit_transfer_oct_name.text(),
        ui.lineEdit_transfer_octa_name.text(),
        win.status_data_shape.text(),
        ui.spinBox_roi_top.value(),
        ui.spinBox_roi_bot.value(),
        ui.comboBox_OCT.currentText(),  # the pickers name what is loaded, not the failed variable
        ui.comboBox_OCTA.currentText(),
    )
    shown = widgets()
    win.boxes.calls.clear()

    if road == "drop":
        assert _drop_variable(win, monkeypatch, "big", kind).accepted is False
    else:
        win._update_datasource_dropdown()
        getattr(ui, "comboBox_" + kind).setCurrentText("big")

    assert all(getattr(win, f) is before[f] for f in SESSION_FIELDS)
    assert widgets() == shown
    assert ui.statusbar.currentMessage() == "Failed to load data"
    ((box, title, text),) = [c for c in win.boxes.calls if c[0] != "question"]
    assert (box, title) == ("critical", "Load Error")
    assert text == "Failed to load variable 'big':\nthere is not enough memory for it (std::bad_alloc)"


@pytest.mark.parametrize("road", ["drop", "picker"])
def test_a_failed_octa_volume_that_removed_the_oct_volume_brings_it_back(qtbot, monkeypatch, tmp_path, ph, road):
    # The size question removes the OCT volume of a file for an OCTA variable of another
    # size, whose views then run out of memory: the OCT volume, its field and the OCTA
    # picker are as they were before the take.
    path = kit.write_tiff(tmp_path / "eye.tif", ph.volume)
    big = np.broadcast_to(np.zeros((), np.float32), (ph.volume.shape[0] * 2,) + ph.volume.shape[1:])
    host = HostWindow({"angio": ph.octa, "big": big})
    win = kit.make_window(qtbot, monkeypatch, parentWindow=host)
    win.load_droped_file(path, "oct")
    win._update_datasource_dropdown()
    win.ui.comboBox_OCTA.setCurrentText("angio")
    views = win.Veltrane.onTabChanged

    def draw(*args, **kwargs):
        if win.octa_data_raw is not None and win.octa_data_raw.dtype == np.float32:
            raise MemoryError("std::bad_alloc")
        return views(*args, **kwargs)

    monkeypatch.setattr(win.Veltrane, "onTabChanged", draw)
    before = {f: getattr(win, f) for f in SESSION_FIELDS}
    win.boxes.answer = QMessageBox.StandardButton.Yes  # the size question: remove the OCT volume
    win.boxes.calls.clear()

    if road == "drop":
        assert _drop_variable(win, monkeypatch, "big", "OCTA").accepted is False
    else:
        win.ui.comboBox_OCTA.setCurrentText("big")

    assert [c[:2] for c in win.boxes.calls] == [("question", "Data Size Mismatch"), ("critical", "Load Error")]
    assert all(getattr(win, f) is before[f] for f in SESSION_FIELDS)
    assert win.ui.lineEdit_OCTFilename.text() == path
    assert win.ui.comboBox_OCTA.currentText() == "angio"
    assert win.ui.statusbar.currentMessage() == "Failed to load data"
    # Nothing of the failed take is told at the end of a later load.
    win.load_droped_file(path, "oct")
    assert win.ui.statusbar.currentMessage() == "Data Loaded"


@pytest.mark.parametrize("road", ["drop", "picker"])
@pytest.mark.parametrize("with_oct", [False, True])
def test_frame_limits_follow_a_workspace_octa_volume(qtbot, monkeypatch, road, with_oct):
    oct8 = kit.make_volume(8, 24, 20, seed=1).volume
    octa4 = kit.make_volume(4, 24, 16, seed=2).octa
    host = HostWindow({"oct8": oct8})
    win = kit.make_window(qtbot, monkeypatch, parentWindow=host)
    win.boxes.answer = QMessageBox.StandardButton.Yes  # the OCTA volume replaces the OCT volume
    if with_oct:
        win._update_datasource_dropdown()
        win.ui.comboBox_OCT.setCurrentText("oct8")
        win.ui.spinBox_frameIdx.setValue(6)
    host.get_workspace_data()["octa4"] = octa4  # made after the window opened

    if road == "drop":
        assert _drop_variable(win, monkeypatch, "octa4", "OCTA").accepted
    else:
        win._update_datasource_dropdown()
        win.ui.comboBox_OCTA.setCurrentText("octa4")

    assert win.oct_data is None and np.array_equal(win.octa_data_raw, octa4)
    assert win.boxes.kinds() == (["question"] if with_oct else [])
    ui = win.ui
    assert (ui.lineEdit_totalFrame.text(), ui.spinBox_frameIdx.maximum()) == ("4", 4)
    assert ui.spinBox_frameIdx.value() == (4 if with_oct else 1)
    ui.spinBox_frameIdx.setValue(1)
    ui.spinBox_frameIdx.setValue(4)  # every frame offered can be shown


@pytest.mark.parametrize("road", ["drop", "picker"])
def test_an_octa_volume_of_another_size_is_removed_when_an_oct_volume_is_taken(qtbot, monkeypatch, road):
    oct8 = kit.make_volume(8, 24, 20, seed=1).volume
    octa4 = kit.make_volume(4, 24, 20, seed=2).octa
    host = HostWindow({"oct8": oct8, "octa4": octa4})
    win = kit.make_window(qtbot, monkeypatch, parentWindow=host)
    win._update_datasource_dropdown()
    win.ui.comboBox_OCTA.setCurrentText("octa4")

    if road == "drop":
        assert _drop_variable(win, monkeypatch, "oct8", "OCT").accepted
    else:
        win.ui.comboBox_OCT.setCurrentText("oct8")

    assert win.octa_data is None and win.octa_data_raw is None and win.oct_data.shape == (8, 24, 20)
    assert win.ui.spinBox_frameIdx.maximum() == 8 and win.boxes.calls == []
    assert win.ui.statusbar.currentMessage() == "The OCTA data was removed: its size does not match the OCT data"
    win.ui.spinBox_frameIdx.setValue(7)  # no overlay of four frames is drawn over frame 7


@pytest.mark.parametrize("picker", ["comboBox_OCT", "comboBox_OCTA"])
def test_picking_another_volume_forgets_the_flattened_volumes(qtbot, monkeypatch, ph, picker):
    other = kit.make_volume(5, 24, 20, seed=9)
    host = HostWindow({"vol": ph.volume, "angio": ph.octa, "other": other.volume})
    win = kit.make_window(qtbot, monkeypatch, parentWindow=host)
    win._update_datasource_dropdown()
    win.ui.comboBox_OCT.setCurrentText("vol")
    win.ui.comboBox_OCTA.setCurrentText("angio")
    win.ui.comboBox_flatten.setCurrentText("Fitting")
    assert win.oct_data_flatten_raw is not None and win.flatten_baseline != -1

    getattr(win.ui, picker).setCurrentText("other")

    assert win.oct_data_flatten_raw is None and win.octa_data_flatten_raw is None
    assert (win.flatten_offset, win.flatten_baseline, win.ui.comboBox_flatten.currentText()) == (0, -1, "None")
    shown = win.oct_data if picker == "comboBox_OCT" else win.octa_data
    assert shown is other.volume


@pytest.mark.parametrize("permute", ["\u0661,\u0660,\u0662", "\uff11,\uff10,\uff12"])
def test_a_permute_of_other_digits_is_no_segmentation(qtbot, monkeypatch, ph, permute):
    curve = kit.curve_of(ph, "1,0,2")
    curve["permute"] = permute
    host = HostWindow({"vol": ph.volume, "seg": curve})
    win = kit.make_window(qtbot, monkeypatch, parentWindow=host)
    win._update_datasource_dropdown()
    assert _items(win.ui.comboBox_Seg) == ["Select Segmentation Data"]
    win.ui.comboBox_OCT.setCurrentText("vol")
    store = win.curve_data_dict

    _drop_variable(win, monkeypatch, "seg", "OCT")

    assert [c[:2] for c in win.boxes.calls] == [("warning", "Invalid Segmentation Data")]
    assert win.curve_data_dict is store and win.gCurve_data is store["None_012"]
    assert win.ui.comboBox_permute.currentText() == "0,1,2"


@pytest.mark.parametrize("picker", ["comboBox_OCT", "comboBox_OCTA"])
def test_volume_variable_of_another_size_renews_the_curves_and_the_size(qtbot, monkeypatch, tmp_path, ph, picker):
    other = kit.make_volume(3, 24, 16, seed=8)
    host = HostWindow({"other": other.volume})
    win = kit.make_window(qtbot, monkeypatch, parentWindow=host)
    win.load_droped_file(kit.write_tiff(tmp_path / "eye.tif", ph.volume), "oct" if picker == "comboBox_OCT" else "octa")
    win.load_droped_file(kit.write_kvx_curve(tmp_path / "seg.kvx", kit.curve_of(ph)), "seg")
    win._update_datasource_dropdown()
    getattr(win.ui, picker).setCurrentText("other")
    assert tuple(win.curve_data_dict["volume_size"]) == (3, 24, 16) == tuple(win.volume_size)
    assert win.gCurve_data is win.curve_data_dict["None_012"]
    assert tuple(win.gCurve_data["curves"]["ILM"].shape) == (3, 16)
    assert win.status_data_shape.text() == "Data Shape: 3x24x16"
    win.ui.spinBox_frameIdx.setValue(3)  # browsing draws curves of the volume's own size


class _DropEvent:
    """What the workspace-variable drop steps ask of their drop event."""

    def __init__(self):
        self.accepted = None

    def acceptProposedAction(self):
        self.accepted = True

    def ignore(self):
        self.accepted = False


@pytest.mark.parametrize("road", ["drop", "picker"])
@pytest.mark.parametrize("kind", ["oct", "octa"])
def test_workspace_volume_shows_its_data_shape(qtbot, monkeypatch, tmp_path, ph, road, kind):
    other = kit.make_volume(3, 24, 16, seed=8)
    win = kit.make_window(qtbot, monkeypatch, parentWindow=HostWindow({"other": other.volume}))
    win.load_droped_file(kit.write_tiff(tmp_path / "eye.tif", ph.volume), kind)
    assert win.status_data_shape.text() == "Data Shape: 5x24x20"
    win._update_datasource_dropdown()
    if road == "drop":
        # A flattened view is forgotten, as after a file load.
        combo = win.ui.comboBox_flatten
        combo.blockSignals(True)
        combo.setCurrentText("Fitting")
        combo.blockSignals(False)
        win.flatten_offset, win.flatten_baseline = 3, 17
        event = _DropEvent()
        take = win._take_workspace_oct if kind == "oct" else win._take_workspace_octa
        take(event, "other", other.volume)
        assert event.accepted and win.boxes.calls == []
        assert (win.flatten_offset, win.flatten_baseline, combo.currentText()) == (0, -1, "None")
    else:
        (win.ui.comboBox_OCT if kind == "oct" else win.ui.comboBox_OCTA).setCurrentText("other")
    assert getattr(win, kind + "_data_range") == [int(other.volume.min()), int(other.volume.max())]
    assert win.status_data_shape.text() == "Data Shape: 3x24x16"


def test_segmentation_prompt_gives_zero_curves(qtbot, monkeypatch, variables):
    win = kit.make_window(qtbot, monkeypatch, parentWindow=HostWindow(variables))
    win._update_datasource_dropdown()
    win.ui.comboBox_Seg.setCurrentText("seg")
    win.ui.comboBox_Seg.setCurrentIndex(0)
    assert tuple(win.gCurve_data["volume_size"]) == (1, 1, 1)
    assert all(not np.any(a) for a in win.gCurve_data["curves"].values())


# ---------------------------------------------------------------- transfer


@pytest.fixture
def loaded(qtbot, monkeypatch, tmp_path, ph):
    def make(app_context=None, parentWindow=None):
        win = kit.make_window(qtbot, monkeypatch, app_context=app_context, parentWindow=parentWindow)
        win.load_droped_file(kit.write_tiff(tmp_path / "eye.tif", ph.volume), "oct")
        win.load_droped_file(kit.write_tiff(tmp_path / "eye_a.tif", ph.octa), "octa")
        win.load_droped_file(kit.write_kvx_curve(tmp_path / "seg.kvx", kit.curve_of(ph)), "seg")
        return win

    return make


@pytest.mark.parametrize("where", ["manager", "parent", "context-without-manager"])
def test_transfer_keeps_the_hosts_other_variables(loaded, where):
    host = HostWindow({"keep": 1})
    ctx = {
        "manager": AppContext(workspace={"keep": 1}),
        "parent": None,
        "context-without-manager": NoWorkspaceContext(),
    }[where]
    win = loaded(app_context=ctx, parentWindow=host)
    win.ui.pushButton_transfer_oct.click()
    workspace = ctx.workspace_manager.get_workspace_data() if where == "manager" else host.get_workspace_data()
    assert set(workspace) == {"keep", "oct_data"}
    np.testing.assert_array_equal(workspace["oct_data"], win.oct_data_raw)
    if where != "manager":
        assert host.published[-1][1] == "Veltrane"


def test_transfer_hands_copies(loaded):
    ctx = AppContext()
    win = loaded(app_context=ctx, parentWindow=HostWindow())
    ui = win.ui
    ui.comboBox_permute.setCurrentText("0,2,1")  # the raw volume goes, not the shown one
    ui.lineEdit_transfer_octa_name.setText("angio")
    for button in (ui.pushButton_transfer_oct, ui.pushButton_transfer_octa, ui.pushButton_transfer_seg):
        button.click()
    ws = ctx.workspace_manager.get_workspace_data()
    assert set(ws) == {"oct_data", "angio", "seg_data"}
    assert ws["oct_data"].shape == win.oct_data_raw.shape
    assert not np.shares_memory(ws["oct_data"], win.oct_data_raw)
    assert not np.shares_memory(ws["angio"], win.octa_data_raw)
    seg = ws["seg_data"]
    assert seg is not win.gCurve_data and seg["permute"] == "0,2,1"
    for key, arr in seg["curves"].items():
        np.testing.assert_array_equal(arr, win.gCurve_data["curves"][key])
        assert not np.shares_memory(arr, win.gCurve_data["curves"][key])
    # the pickers were refilled from the workspace
    assert "oct_data" in _items(ui.comboBox_OCT) and "seg_data" in _items(ui.comboBox_Seg)


@pytest.mark.parametrize(
    "button,message",
    [
        ("pushButton_transfer_oct", "No OCT data to transfer"),
        ("pushButton_transfer_octa", "No OCTA data to transfer"),
        ("pushButton_transfer_seg", "No segmentation data to transfer"),
    ],
)
def test_transfer_without_data(qtbot, monkeypatch, button, message):
    host = HostWindow({"keep": 1})
    win = kit.make_window(qtbot, monkeypatch, parentWindow=host)
    getattr(win.ui, button).click()
    assert win.ui.statusbar.currentMessage() == message and host.published == []


def test_transfer_with_an_unknown_kind_publishes_the_workspace_unchanged(loaded):
    host = HostWindow({"keep": 1})
    win = loaded(parentWindow=host)
    win.on_transferData("oct")
    assert host.published == [({"keep": 1}, "Veltrane")]
    with pytest.raises(TypeError):
        win.on_transferData(None)


@pytest.mark.parametrize(
    "field,typed,expected",
    [
        ("lineEdit_transfer_oct_name", "my volume", "my_volume"),
        ("lineEdit_transfer_octa_name", "1st", "_1st"),
        ("lineEdit_transfer_seg_name", "", "seg_data"),
        ("lineEdit_transfer_oct_name", "ok_name", "ok_name"),
    ],
)
def test_transfer_names_are_kept_valid(qtbot, monkeypatch, field, typed, expected):
    win = kit.make_window(qtbot, monkeypatch)
    line = getattr(win.ui, field)
    if typed:
        line.selectAll()
        qtbot.keyClicks(line, typed)
    else:
        line.setText("")
    assert line.text() == expected


def test_a_failing_host_workspace_leaves_only_the_prompts(qtbot, monkeypatch, caplog):
    class Broken(HostWindow):
        def get_workspace_data(self):
            raise OSError("host workspace is gone")

    with caplog.at_level("WARNING"):
        win = kit.make_window(qtbot, monkeypatch, parentWindow=Broken())
    assert _items(win.ui.comboBox_OCT) == ["Select OCT Data"]
    assert "Reading the host workspace failed: host workspace is gone" in caplog.text
