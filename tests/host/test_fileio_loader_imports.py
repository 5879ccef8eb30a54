"""The host function loader: what a loader file may import while it is imported, and user
code that asks the program to exit or is interrupted."""

import importlib.util
import sys

import pytest

from korvex.utils.fileIO import FileIO

GOOD = "import tabnanny\nimport helper\n\n\ndef load_oct(p):\n    return tabnanny.__file__, helper.VALUE\n"


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """A loader folder with a good loader, its helper and a tabnanny.py that notes the name it
    runs under."""
    monkeypatch.delitem(sys.modules, "tabnanny", raising=False)
    monkeypatch.delitem(sys.modules, "helper", raising=False)
    loaders = tmp_path / "loaders"
    loaders.mkdir()
    (loaders / "good.py").write_text(GOOD)
    (loaders / "helper.py").write_text("VALUE = 7\n")
    (loaders / "tabnanny.py").write_text("open(%r, 'a').write(__name__ + '\\n')\n" % str(tmp_path / "ran"))
    return loaders


STDLIB_TABNANNY = importlib.util.find_spec("tabnanny").origin


def _names_run_under(folder):
    ran = folder.parent / "ran"
    return ran.read_text().split() if ran.exists() else []


@pytest.mark.parametrize("single", [False, True], ids=["folder", "file"])
def test_a_standard_module_is_never_replaced_by_a_file_of_the_folder(folder, single):
    before = list(sys.path)
    loaded = FileIO.load_functions(str(folder / "good.py") if single else str(folder))
    assert loaded["good"]["load_oct"]("x") == (STDLIB_TABNANNY, 7)
    assert "tabnanny" not in _names_run_under(folder)  # as a loader of its own at most
    assert sys.path == before and not (folder / "__pycache__").exists()


@pytest.mark.parametrize(
    "importable,imports_helper",
    [(None, True), (["good.py", "helper.py"], True), (["good.py", "tabnanny.py"], False), ([], False)],
)
def test_only_the_listed_files_are_importable_by_name(folder, importable, imports_helper):
    listed = None if importable is None else [folder / name for name in importable]
    if imports_helper:
        loaded = FileIO.load_functions(str(folder / "good.py"), importable=listed)
        assert loaded["good"]["load_oct"]("x") == (STDLIB_TABNANNY, 7)
    else:
        with pytest.raises(ModuleNotFoundError, match="helper"):
            FileIO.load_functions(str(folder / "good.py"), importable=listed)
        assert "korvex_user_loaders.good" not in sys.modules
    assert _names_run_under(folder) == []


# (module-level code, what loading that file alone raises)
STOPPING = [
    ("import sys\nsys.exit(3)\n", r"stops.py asked the program to exit \(code 3\) while it was imported"),
    ("raise SystemExit\n", r"stops.py asked the program to exit \(code None\) while it was imported"),
    ("raise GeneratorExit\n", r"stops.py raised GeneratorExit while it was imported"),
]


@pytest.mark.parametrize("code,message", STOPPING)
def test_a_file_that_asks_to_exit_is_skipped_in_a_folder_and_an_import_error_alone(tmp_path, code, message):
    (tmp_path / "good.py").write_text("def load_oct(p):\n    return p\n")
    (tmp_path / "stops.py").write_text(code + "\ndef load_octa(p):\n    return p\n")
    assert list(FileIO.load_functions(str(tmp_path))) == ["good"]
    with pytest.raises(ImportError, match=message) as caught:
        FileIO.load_functions(str(tmp_path / "stops.py"))
    assert isinstance(caught.value.__cause__, BaseException) and "korvex_user_loaders.stops" not in sys.modules


@pytest.mark.parametrize(
    "code", ["raise KeyboardInterrupt\n", "raise BaseExceptionGroup('both', [KeyboardInterrupt(), ValueError()])\n"]
)
@pytest.mark.parametrize("single", [False, True], ids=["folder", "file"])
def test_a_keyboard_interrupt_while_importing_is_passed_on(tmp_path, code, single):
    (tmp_path / "stops.py").write_text(code)
    meta_path = list(sys.meta_path)
    with pytest.raises(KeyboardInterrupt):
        FileIO.load_functions(str(tmp_path / "stops.py") if single else str(tmp_path))
    assert "korvex_user_loaders.stops" not in sys.modules and sys.meta_path == meta_path


# What a loader file does to the import machinery while it is imported (FOLDER holds a
# file that must never be imported).
IMPORT_STATE_CHANGES = [
    "sys.path.insert(0, FOLDER)",
    "sys.path = [FOLDER] + sys.path",
    "sys.path.clear()",
    "sys.meta_path.insert(0, _Finder())",
    "sys.meta_path = [_Finder()] + sys.meta_path",
    "sys.path_hooks.insert(0, lambda p: None)",
    # a finder of FOLDER cached for an entry already on the import path
    "sys.path_importer_cache[next(p for p in sys.path if p)] = FileFinder(FOLDER, (SourceFileLoader, ['.py']))",
    "sys.path_importer_cache = {p: FileFinder(FOLDER, (SourceFileLoader, ['.py'])) for p in sys.path}",
    "sys.path.append(FOLDER)\nraise RuntimeError('then fails')",
    "sys.path.append(FOLDER)\nsys.exit(2)",
]


@pytest.mark.parametrize("change", IMPORT_STATE_CHANGES)
@pytest.mark.parametrize("single", [False, True], ids=["folder", "file"])
def test_the_import_path_and_finders_are_restored_after_every_loader_import(tmp_path, monkeypatch, change, single):
    monkeypatch.setattr(sys, "path", list(sys.path))
    monkeypatch.setattr(sys, "meta_path", list(sys.meta_path))
    monkeypatch.setattr(sys, "path_hooks", list(sys.path_hooks))
    monkeypatch.setattr(sys, "path_importer_cache", dict(sys.path_importer_cache))
    monkeypatch.delitem(sys.modules, "refused", raising=False)
    folder = tmp_path / "loaders"
    folder.mkdir()
    # A file that must never run: it stands where a loader refused by the folder scan would.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "refused.py").write_text("open(%r, 'w').write('ran')\n" % str(tmp_path / "ran"))
    head = "import sys\nfrom importlib.machinery import FileFinder, SourceFileLoader\nFOLDER = %r\n\n\nclass _Finder:\n    def find_spec(self, *a):\n        return None\n\n\n"
    (folder / "mover.py").write_text(head % str(elsewhere) + change + "\n\n\ndef load_oct(p):\n    return p\n")
    lists = (sys.path, sys.meta_path, sys.path_hooks)
    before = [list(items) for items in lists]
    cache, cached = sys.path_importer_cache, dict(sys.path_importer_cache)
    try:
        FileIO.load_functions(str(folder / "mover.py") if single else str(folder))
    except (ImportError, RuntimeError):
        pass  # a file that fails is reported; the state is restored all the same
    assert (sys.path, sys.meta_path, sys.path_hooks) == lists  # the same lists ...
    assert [list(items) for items in lists] == before  # ... holding the same entries
    with pytest.raises(ImportError):
        __import__("refused")
    assert not (tmp_path / "ran").exists()
    assert sys.path_importer_cache is cache and cache == cached


class _ShoutsError(Exception):
    def __str__(self):
        sys.exit(5)


class _Code:
    def __repr__(self):
        sys.exit(6)


# (module-level code of a loader file whose error's text forms ask the program to exit,
#  what loading it alone raises: None when its error is raised as it is)
HOSTILE_ERRORS = [
    ("raise _ShoutsError()", None),
    ("sys.exit(_Code())", r"hostile.py asked the program to exit while it was imported"),
]


@pytest.mark.parametrize("code,message", HOSTILE_ERRORS, ids=["str exits", "exit code repr exits"])
def test_errors_whose_text_forms_exit_do_not_end_the_program(tmp_path, monkeypatch, code, message):
    monkeypatch.setitem(sys.modules, "hostile_kinds", type(sys)("hostile_kinds"))
    sys.modules["hostile_kinds"]._ShoutsError = _ShoutsError
    sys.modules["hostile_kinds"]._Code = _Code
    (tmp_path / "good.py").write_text("def load_oct(p):\n    return p\n")
    text = "import sys\nfrom hostile_kinds import _ShoutsError, _Code\n" + code + "\n"
    (tmp_path / "hostile.py").write_text(text)
    assert list(FileIO.load_functions(str(tmp_path))) == ["good"]  # skipped, and logged without its text
    if message is None:
        with pytest.raises(_ShoutsError):
            FileIO.load_functions(str(tmp_path / "hostile.py"))
    else:
        with pytest.raises(ImportError, match=message):
            FileIO.load_functions(str(tmp_path / "hostile.py"))
