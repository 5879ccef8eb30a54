"""User loader functions on the main window's roads (Load Data, a drop on the Load Data
button, a drop on the window): whatever the function does, the session stays as it was."""

import sys
import time
import tracemalloc

import numpy as np
import pytest

import calvorin_testkit as kit  # noqa: E402

READ_LIMIT_MB = 16
SESSION = ("oct_data", "oct_data_raw", "octa_data_raw", "curve_data_dict", "gCurve_data", "volume_size")


@pytest.fixture
def win(qtbot, monkeypatch):
    return kit.make_window(qtbot, monkeypatch)


@pytest.fixture
def loaded(win, tmp_path, monkeypatch):
    """A session with an OCT volume and its curves, read by the built-in readers."""
    monkeypatch.setenv("KORVEX_READ_LIMIT_MB", str(READ_LIMIT_MB))
    ph = kit.make_volume(6, 40, 32, seed=2)
    win.load_droped_file(kit.write_tiff(tmp_path / "eye.tif", ph.volume), "oct")
    win.load_droped_file(kit.write_kvx_curve(tmp_path / "seg.kvx", kit.curve_of(ph)), "seg")
    win.boxes.calls.clear()
    return win


def _exits(_path):
    sys.exit(3)


def _raises(_path):
    raise RuntimeError("no device")


def _interrupted(_path):
    raise KeyboardInterrupt


def _broadcast(dtype, shape):
    return lambda _path: np.broadcast_to(np.zeros((), dtype), shape)


class _ShoutsError(Exception):
    """An error whose text asks the program to exit."""

    def __str__(self):
        sys.exit(5)


class _ExitCode:
    def __repr__(self):
        sys.exit(6)


class _ExitingRecord(dict):
    """A curve dictionary whose look-ups ask the program to exit."""

    def get(self, *args):
        sys.exit(8)

    def __getitem__(self, key):
        sys.exit(9)


def _shouts(_path):
    raise _ShoutsError()


def _exit_code_shouts(_path):
    sys.exit(_ExitCode())


def _exiting_items(_path):
    record = _ExitingRecord()
    record.items = lambda: sys.exit(10)
    return record


def _generator(_path):
    yield np.zeros((6, 40, 32), np.uint8)


class _LiesAboutShape:
    """Declares a small float32 array but hands numpy 50000 x 50000 doubles (a broadcast)."""

    shape = (6, 32)
    dtype = np.float32

    def __array__(self, dtype=None, copy=None):
        return np.broadcast_to(np.float64(0), (50000, 50000))


def _curves_with_a_lying_extra(_path):
    curve = kit.curve_of(kit.make_volume(6, 40, 32, seed=4))
    curve["extra"] = _LiesAboutShape()
    return curve


TERA = (10**4, 10**4, 10**4)  # 10^12 elements, no memory behind them

# (case, data kind, loader function, what the "Loader Error" box says after the file's path; None: interrupted)
CASES = [
    ("exits", "oct", _exits, "The loader function mine.read asked the program to exit (code 3)"),
    ("exits", "octa", _exits, "The loader function mine.read asked the program to exit (code 3)"),
    ("exits", "seg", _exits, "The loader function mine.read asked the program to exit (code 3)"),
    ("raises", "oct", _raises, "The loader function mine.read failed (RuntimeError: no device)"),
    ("raises", "seg", _raises, "The loader function mine.read failed (RuntimeError: no device)"),
    (
        "tera-uint8",
        "oct",
        _broadcast(np.uint8, TERA),
        "The loader function mine.read returned data of shape (10000, 10000, 10000)",
    ),
    (
        "tera-float32",
        "octa",
        _broadcast(np.float32, TERA),
        "The loader function mine.read returned data of shape (10000, 10000, 10000)",
    ),
    (
        "64MB",
        "oct",
        _broadcast(np.uint8, (64, 1024, 1024)),
        "The loader function mine.read returned data of shape (64, 1024,",
    ),
    (
        "64MB-uint16",
        "octa",
        _broadcast(np.uint16, (32, 1024, 1024)),
        "The loader function mine.read returned data of shape (32, 1024,",
    ),
    (
        "tera-curves",
        "seg",
        lambda _path: {"curves": {"ILM": np.broadcast_to(np.float32(1), (10**6, 10**6))}, "volume_size": TERA},
        "The loader function mine.read returned data of shape (1000000, 1000000)",
    ),
    (
        "not-3d",
        "oct",
        lambda _path: np.zeros((4, 4)),
        "The loader function mine.read returned data that cannot be used: OCT",
    ),
    ("error text exits", "oct", _shouts, "The loader function mine.read failed (_ShoutsError)"),
    ("error text exits", "seg", _shouts, "The loader function mine.read failed (_ShoutsError)"),
    ("exit code text exits", "octa", _exit_code_shouts, "The loader function mine.read asked the program to exit"),
    ("exit code text exits", "seg", _exit_code_shouts, "The loader function mine.read asked the program to exit"),
    ("items exit", "seg", lambda p: {"curves": _exiting_items(p)}, "The loader function mine.read asked the program"),
    (
        "generator",
        "oct",
        _generator,
        "The loader function mine.read returned data that cannot be used: OCT data must be a numeric array, "
        "got a value of type generator",
    ),
    (
        "text",
        "octa",
        lambda _path: "eye.raw",
        "The loader function mine.read returned data that cannot be used: OCTA data must be a numeric array, "
        "got a value of type str",
    ),
    ("text", "seg", lambda _path: "eye.raw", "The loader function mine.read returned a value of type str, not a curve"),
    (
        "extra lies about its shape",
        "seg",
        _curves_with_a_lying_extra,
        "The loader function mine.read returned data of shape (50000, 50000)",
    ),
    ("interrupted", "oct", _interrupted, None),
    ("interrupted", "octa", _interrupted, None),
    ("interrupted", "seg", _interrupted, None),
]

ROADS = ["load data", "drop on load data", "drop on the window"]


def _use_loader(win, kind, function):
    default = {"module": "default", "function": ""}
    win.data_loader_settings = {
        "path": "",
        "loaded_functions": {"mine": {"read": function}},
        "oct_loader": default,
        "octa_loader": default,
        "seg_loader": default,
        kind + "_loader": {"module": "mine", "function": "read"},
    }


def _load(win, road, kind, path):
    fields = {
        "oct": win.ui.lineEdit_OCTFilename,
        "octa": win.ui.lineEdit_OCTAFilename,
        "seg": win.ui.lineEdit_SegFilename,
    }
    if road == "load data":
        for k, field in fields.items():
            field.blockSignals(True)
            field.setText(path if k == kind else "")
            field.blockSignals(False)
        win.loadData()
    elif road == "drop on load data":
        win._load_dropped_path_as(path, kind)
    elif kind == "seg":
        win.load_dropped_seg_files([path])
    else:
        win.load_dropped_volume_files([path], kind.upper())


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("kind,function,message", [c[1:] for c in CASES], ids=["%s-%s" % (c[1], c[0]) for c in CASES])
def test_a_failing_loader_function_leaves_the_session_and_the_program(loaded, tmp_path, road, kind, function, message):
    win = loaded
    path = tmp_path / "eye.raw"
    path.write_bytes(b"\0" * 16)
    _use_loader(win, kind, function)
    before = {key: getattr(win, key) for key in SESSION}
    texts = win._path_texts()
    start = time.monotonic()
    if message is None:
        with pytest.raises(KeyboardInterrupt):
            _load(win, road, kind, str(path))
        assert win.boxes.calls == []
    else:
        _load(win, road, kind, str(path))
        ((box, title, text),) = win.boxes.calls
        assert (box, title) == ("critical", "Loader Error")
        assert text.startswith("Could not load %s:\n%s" % (path, message))
    assert time.monotonic() - start < 5  # refused before anything is read or copied
    assert all(getattr(win, key) is before[key] for key in SESSION)
    assert not kit.visible_progress_dialogs(win)
    assert win.ui.statusbar.currentMessage() == "Failed to load data"
    if road != "load data":
        assert win._path_texts() == texts  # the dropped path is not left in a field


@pytest.mark.parametrize("road", ROADS)
def test_curves_of_a_record_whose_look_ups_exit_are_taken_as_plain_values(loaded, tmp_path, road):
    win = loaded
    curve = kit.curve_of(kit.make_volume(6, 40, 32, seed=4))
    record = _ExitingRecord(curve)
    record["curves"] = _ExitingRecord(curve["curves"])
    _use_loader(win, "seg", lambda _path: record)
    path = tmp_path / "eye.raw"
    path.write_bytes(b"\0" * 16)
    _load(win, road, "seg", str(path))
    assert win.boxes.calls == []
    assert type(win.gCurve_data) is dict and type(win.gCurve_data["curves"]) is dict
    kit.assert_curves_equal(win.gCurve_data, curve)
    assert win.curve_data_dict["None_012"] is win.gCurve_data


def _rows(count, shape=(256, 1024), distinct=False):
    """`count` broadcast rows of one byte each, declaring 256 kB apiece."""
    row = np.broadcast_to(np.zeros((), np.uint8), shape)
    return [np.broadcast_to(np.zeros((), np.uint8), shape) for _ in range(count)] if distinct else [row] * count


class _ShapedList(list):
    """A list that tells a small shape of its own."""

    shape = (1,)
    dtype = np.uint8


@pytest.mark.parametrize(
    "returned,shape",
    [
        (_rows(600), "(600, 256, 1024)"),
        (_rows(600, distinct=True), "(600, 256, 1024)"),
        (tuple(_rows(600)), "(600, 256, 1024)"),
        ([[list(range(1024))] * 256] * 600, "(600, 256, 1024)"),
        (_ShapedList(_rows(600)), "(600, 256, 1024)"),
    ],
    ids=["one-row-600-times", "600-rows", "tuple", "nested-lists", "list-telling-a-small-shape"],
)
def test_a_list_from_a_loader_is_bounded_by_its_declared_sizes_before_it_is_converted(
    loaded, tmp_path, returned, shape
):
    win = loaded
    path = tmp_path / "eye.raw"
    path.write_bytes(b"\0" * 16)
    _use_loader(win, "oct", lambda _path: returned)
    before = {key: getattr(win, key) for key in SESSION}
    tracemalloc.start()
    try:
        win.load_droped_file(str(path), "oct")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    ((box, title, text),) = win.boxes.calls
    assert (box, title) == ("critical", "Loader Error")
    assert "returned data of shape %s" % shape in text
    assert peak < READ_LIMIT_MB << 20  # nothing of the declared size was allocated
    assert all(getattr(win, key) is before[key] for key in SESSION)


# What loader code may do to the import machinery when it is called (FOLDER holds a file
# that must never be imported): a path hook or a finder cached for an entry of the path.
CALL_TIME_IMPORT_CHANGES = [
    "sys.path_hooks.insert(0, lambda entry: FileFinder(FOLDER, LOADERS)); sys.path_importer_cache.clear()",
    "sys.path_hooks = [lambda entry: FileFinder(FOLDER, LOADERS)] + sys.path_hooks; sys.path_importer_cache.clear()",
    "sys.path_importer_cache[next(p for p in sys.path if p)] = FileFinder(FOLDER, LOADERS)",
    "sys.path_importer_cache = {p: FileFinder(FOLDER, LOADERS) for p in sys.path}",
]


@pytest.mark.parametrize("fails", [False, True], ids=["returns", "fails"])
@pytest.mark.parametrize("change", CALL_TIME_IMPORT_CHANGES)
def test_path_hooks_and_cached_finders_are_restored_after_every_loader_call(tmp_path, monkeypatch, change, fails):
    from korvex_ext_retinal_layer_segmentation.utils import nimbrettle

    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setattr(sys, "path_hooks", list(sys.path_hooks))
    monkeypatch.setattr(sys, "path_importer_cache", dict(sys.path_importer_cache))
    monkeypatch.delitem(sys.modules, "refused", raising=False)
    (tmp_path / "refused.py").write_text("open(%r, 'w').write('ran')\n" % str(tmp_path / "ran"))
    code = "from importlib.machinery import FileFinder, SourceFileLoader\nimport sys\n"
    code += "FOLDER, LOADERS = %r, (SourceFileLoader, ['.py'])\n%s\n" % (str(tmp_path), change)
    code += "raise RuntimeError('then fails')\n" if fails else ""
    hooks, cache = sys.path_hooks, sys.path_importer_cache
    before = (list(hooks), dict(cache))

    def read(_path):
        exec(code, {})
        return np.zeros((1, 2, 2), np.uint8)

    if fails:
        with pytest.raises(nimbrettle.LoaderError, match="then fails"):
            nimbrettle.run_user_code("The loader function mine.read", read, "eye.raw")
    else:
        nimbrettle.run_user_code("The loader function mine.read", read, "eye.raw")
    with pytest.raises(ImportError):
        __import__("refused")
    assert not (tmp_path / "ran").exists()
    assert sys.path_hooks is hooks and sys.path_importer_cache is cache and list(hooks) == before[0]
    assert all(cache[entry] is finder for entry, finder in before[1].items())  # the import may add entries


@pytest.mark.parametrize("text", ["x" * 5_000_000, "a line\n" * 100_000], ids=["one-long-line", "many-lines"])
def test_a_long_error_text_is_shown_bounded_and_logged_whole(loaded, tmp_path, caplog, text):
    from korvex_ext_retinal_layer_segmentation.utils import nimbrettle

    win = loaded

    def read(_path):
        raise ValueError(text)

    _use_loader(win, "oct", read)
    path = tmp_path / "eye.raw"
    path.write_bytes(b"\0" * 16)
    before = {key: getattr(win, key) for key in SESSION}
    win.load_droped_file(str(path), "oct")
    ((box, title, shown),) = win.boxes.calls
    assert (box, title) == ("critical", "Loader Error")
    assert shown.startswith(
        "Could not load %s:\nThe loader function mine.read failed (ValueError: %s" % (path, text[:20])
    )
    assert len(shown) < nimbrettle.BOX_TEXT_CHARS + 200 and shown.count("\n") <= nimbrettle.BOX_TEXT_LINES + 1
    assert shown.endswith("more characters; the whole message is in the log)")
    assert any(text.strip() in record.getMessage() for record in caplog.records)
    assert all(getattr(win, key) is before[key] for key in SESSION)


def _fails_with(text):
    def read(_path):
        raise RuntimeError(text)

    return read


def _reader_fails_with(text):
    def read(_path):
        try:
            raise OSError("the disk went away")
        except OSError:
            raise ValueError(text)  # raised while handling the first: the trace holds both

    return read


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("source", ["user loader", "built-in reader"])
def test_a_load_error_is_written_to_the_log_once(loaded, tmp_path, monkeypatch, caplog, road, source):
    # A long error (a user loader's text may be megabytes) goes to the log whole, once, with
    # its trace; the box shows its start.
    text = "unique-%s-%s-" % (road, source) + "q" * 200_000
    if source == "user loader":
        _use_loader(loaded, "oct", _fails_with(text))
    else:
        monkeypatch.setattr(loaded, "loadOCTFile", _reader_fails_with(text))
    path = tmp_path / "eye.raw"
    path.write_bytes(b"\0" * 16)
    with caplog.at_level("DEBUG"):
        _load(loaded, road, "oct", str(path))
    assert caplog.text.count(text) == 1
    (record,) = [r for r in caplog.records if text in r.getMessage()]
    assert record.levelname == "ERROR" and "in read" in record.getMessage()  # the frames of the failing code
    if source == "built-in reader":
        assert "OSError: the disk went away" in record.getMessage()  # an earlier error's message is kept
    ((box, _title, shown),) = loaded.boxes.calls
    assert box == "critical" and text[:40] in shown and len(shown) < 4000
