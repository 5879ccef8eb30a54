"""Loader files: the private loader folder, module names, the template, deletion marks,
atomic rewrites and which files are safe to import."""

import os
import sys

import pytest

PKG = "korvex_ext_retinal_layer_segmentation"
from korvex_ext_retinal_layer_segmentation.utils import nimbrettle, prentil  # noqa: E402
import loader_testkit  # noqa: E402


@pytest.fixture(autouse=True)
def private_umask():
    old = os.umask(0o022)
    yield
    os.umask(old)


@pytest.fixture
def home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    (tmp_path / "home").mkdir()
    return tmp_path / "home"


@pytest.fixture
def folder(home):
    return nimbrettle.get_custom_data_loader_dir()


def test_loader_folder_is_made_private_and_found_again(home):
    made = nimbrettle.get_custom_data_loader_dir()
    assert made == home / ".korvex" / "customDataLoader"
    assert made.stat().st_mode & 0o777 == 0o700
    assert (home / ".korvex").stat().st_mode & 0o077 == 0
    assert nimbrettle.get_custom_data_loader_dir() == made


def test_a_file_in_the_way_of_the_folder_is_an_error(home):
    (home / ".korvex").mkdir()
    (home / ".korvex" / "customDataLoader").write_text("")
    with pytest.raises(FileExistsError):
        nimbrettle.get_custom_data_loader_dir()


@pytest.mark.parametrize(
    "name,sanitized,module",
    [
        ("", "x", "x"),
        ("   ", "___", "___"),
        ("my loader-2", "my_loader_2", "my_loader_2"),
        ("2nd scan", "x2nd_scan", "x2nd_scan"),
        ("123", "x123", "x123"),
        ("a.b", "a_b", "a_b"),
        ("é_scan", "é_scan", "é_scan"),
        ("class", "class_", "class_"),
        ("None", "None_", "None_"),
        ("async", "async_", "async_"),
        ("match", "match", "match"),
        ("_", "_", "_"),
        ("1class", "x1class", "x1class"),
        ("default", "default", "default_"),
        ("json", "json", "json"),
        ("../evil", "___evil", "___evil"),
    ],
)
def test_names_are_sanitised_into_module_names(name, sanitized, module):
    assert nimbrettle.sanitize_loader_name(name) == sanitized
    assert nimbrettle.loader_module_name(name) == module
    assert nimbrettle.loader_name_problem(module) is None


def test_template_is_a_loader_module_with_three_demo_functions(tmp_path):
    text = nimbrettle.DEFAULT_LOADER_TEMPLATE
    lines = text.split("\n")
    assert text.startswith('"""Custom data loader for Calvorin.') and text.endswith("    return None\n")
    assert len(lines) == 34 and lines[8:11] == [
        "  OCT >>          -> load_oct",
        "  OCTA >>         -> load_octa",
        "  Seg >>          -> load_segmentation",
    ]
    path = tmp_path / "t.py"
    path.write_text(text)
    assert prentil.iter_file_functions(path) == ["load_oct", "load_octa", "load_segmentation"]


FIVE = "def load_oct(file_path):\n    return 1\n#deleted\ndef load_octa(file_path):\n    return 2\n"


def test_marks_on_the_five_line_file(tmp_path):
    path = tmp_path / "m.py"
    path.write_text(FIVE)
    assert prentil.iter_file_functions(path) == ["load_oct", "load_octa"]
    assert [prentil.is_function_deleted(path, n) for n in ("load_oct", "load_octa")] == [False, True]
    assert not prentil.delete_file_if_all_functions_deleted(path) and path.exists()
    assert prentil.mark_function_deleted(path, "load_octa") and path.read_text() == FIVE
    assert not prentil.mark_function_deleted(path, "load_segmentation") and path.read_text() == FIVE
    assert prentil.mark_function_deleted(path, "load_oct")
    assert path.read_text() == "#deleted\n" + FIVE
    assert prentil.delete_file_if_all_functions_deleted(path) and not path.exists()


# (file text, function to mark, text afterwards)
MARKS = [
    (
        "class A:\n    def read(self):\n        pass\n",
        "read",
        "class A:\n    #deleted\n    def read(self):\n        pass\n",
    ),
    ("x = 1\n\tdef f():\n\t\tpass\n", "f", "x = 1\n\t#deleted\n\tdef f():\n\t\tpass\n"),
    ("@wrap\ndef f():\n    pass\n", "f", "@wrap\n#deleted\ndef f():\n    pass\n"),
    ("# deleted\ndef f():\n    pass", "f", "# deleted\n#deleted\ndef f():\n    pass"),
    ("#Deleted\ndef f():\n    pass\n", "f", "#Deleted\n#deleted\ndef f():\n    pass\n"),
    ("  #deleted \t\ndef f():\n    pass\n", "f", "  #deleted \t\ndef f():\n    pass\n"),
    ("a = 0\r\ndef f():\r\n    pass\r\n", "f", "a = 0\n#deleted\ndef f():\n    pass\n"),
    ("\ufeffdef f():\n    pass\n", "f", None),
]


@pytest.mark.parametrize("text,name,after", MARKS)
def test_mark_is_written_above_the_definition_line(tmp_path, text, name, after):
    path = tmp_path / "m.py"
    path.write_bytes(text.encode("utf-8"))
    assert prentil.mark_function_deleted(path, name) is (after is not None)
    assert path.read_bytes().decode("utf-8") == (after if after is not None else text)


def test_a_name_defined_twice_is_deleted_only_when_every_definition_is_marked(tmp_path):
    path = tmp_path / "twice.py"
    path.write_text("#deleted\ndef f():\n    pass\n\ndef f():\n    pass\n")
    assert not prentil.is_function_deleted(path, "f")
    assert not prentil.delete_file_if_all_functions_deleted(path) and path.exists()
    assert prentil.mark_function_deleted(path, "f")
    assert path.read_text() == "#deleted\ndef f():\n    pass\n\n#deleted\ndef f():\n    pass\n"
    assert prentil.delete_file_if_all_functions_deleted(path) and not path.exists()


@pytest.mark.parametrize(
    "make", [lambda p: p.write_text(""), lambda p: p.write_text("x = 1\n"), lambda p: None, lambda p: p.mkdir()]
)
def test_files_without_functions_are_never_deleted(tmp_path, make):
    path = tmp_path / "e.py"
    make(path)
    assert prentil.iter_file_functions(path) == []
    assert not prentil.all_functions_deleted(path) and not prentil.delete_file_if_all_functions_deleted(path)
    assert not prentil.mark_function_deleted(path, "f")


def test_bad_arguments_and_bad_bytes_raise(tmp_path):
    path = tmp_path / "b.py"
    path.write_bytes(b"def f():\n    return '\xff'\n")
    with pytest.raises(UnicodeDecodeError):
        prentil.iter_file_functions(path)
    with pytest.raises(TypeError):
        prentil.is_function_deleted(path, None)


def test_rewrites_replace_the_file_and_leave_no_temporary_file(tmp_path):
    outside = tmp_path / "outside.py"
    outside.write_text("def f():\n    pass\n")
    inside = tmp_path / "loaders"
    inside.mkdir()
    link = inside / "link.py"
    link.symlink_to(outside)
    assert prentil.mark_function_deleted(link, "f")
    assert outside.read_text() == "def f():\n    pass\n"  # the link was replaced, not followed
    assert not link.is_symlink() and link.read_text().startswith("#deleted\n")
    assert sorted(p.name for p in inside.iterdir()) == ["link.py"]
    target = inside / "folder.py"
    target.mkdir()
    with pytest.raises(OSError):
        nimbrettle.write_text_atomic(target, "x")
    assert sorted(p.name for p in inside.iterdir()) == ["folder.py", "link.py"]


def test_loader_imports_are_fresh_and_leave_no_bare_module_names(folder):
    (folder / "helper_mod_xyz.py").write_text("VALUE = 1\n")
    path = folder / "reader_xyz.py"
    path.write_text("import helper_mod_xyz\n\ndef first(p):\n    return helper_mod_xyz.VALUE\n")
    loaded = nimbrettle.import_loader_functions(path)
    assert list(loaded["reader_xyz"]) == ["first"] and loaded["reader_xyz"]["first"]("x") == 1
    assert "helper_mod_xyz" not in sys.modules and "reader_xyz" not in sys.modules
    path.write_text("def second(p):\n    return 2\n")
    assert list(nimbrettle.import_loader_functions(path)["reader_xyz"]) == ["second"]
    assert str(folder) not in sys.path


RULE = "(loader files and their folder must not be writable by any other user)"


def test_scan_skips_unsafe_and_misnamed_files(folder, tmp_path, groups):
    good = folder / "good.py"
    good.write_text("def f():\n    pass\n")
    shared = folder / "shared.py"
    shared.write_text("def f():\n    pass\n")
    shared.chmod(0o666)
    (tmp_path / "far.py").write_text("def f():\n    pass\n")
    (folder / "far.py").symlink_to(tmp_path / "far.py")
    (folder / "near.py").symlink_to(good)
    for name in ("a.b.py", "default.py", "json.py", "1st.py"):
        (folder / name).write_text("def f():\n    pass\n")
    (folder / "latin1.py").write_bytes(b"# \xe9\n")
    os.mkfifo(folder / "pipe.py")
    files, problems = nimbrettle.scan_loader_folder(folder)
    assert [p.name for p in files] == ["good.py", "json.py", "near.py"]
    assert {path.name: reason for path, reason in problems} == {
        "shared.py": "the file is writable by every user " + RULE,
        "far.py": "a symbolic link out of the loader folder",
        "a.b.py": "'a.b' is not a valid module name",
        "default.py": "'default' is reserved for the built-in readers",
        "1st.py": "'1st' is not a valid module name",
        "latin1.py": "not UTF-8 text",
        "pipe.py": "not a regular file",
    }
    folder.chmod(0o777)
    assert nimbrettle.scan_loader_folder(folder) == (
        [],
        [(folder, "the loader folder is writable by every user " + RULE)],
    )


@pytest.fixture
def groups(monkeypatch):
    return loader_testkit.made_up_groups(monkeypatch)


def _me():
    import pwd

    return pwd.getpwuid(os.getuid()).pw_name


TEAM = "the file is writable by the group 'team', which has members other than you " + RULE

# (mode of the loader file, members of its group, users whose primary group it is, group known, why refused)
WRITE_ACCESS = [
    (0o644, [], [], True, None),
    (0o664, [], [], True, None),  # the common umask 002 with a group of one's own
    (0o660, ["<me>"], [], True, None),
    (0o664, ["alice"], [], True, TEAM),
    (0o664, ["<me>", "alice"], [], True, TEAM),
    (0o664, [], ["bob"], True, TEAM),
    (0o664, [], [], False, "the file is writable by the group '%d', which has members other than you " + RULE),
    (0o646, [], [], True, "the file is writable by every user " + RULE),
    (0o666, ["alice"], [], True, "the file is writable by every user " + RULE),
]


@pytest.mark.parametrize("mode,members,primary_of,known,reason", WRITE_ACCESS)
def test_files_writable_by_another_user_are_refused_with_the_rule(
    folder, groups, mode, members, primary_of, known, reason
):
    groups.members = [_me() if m == "<me>" else m for m in members]
    groups.primary_of, groups.known = primary_of, known
    path = folder / "reader.py"
    path.write_text("def f():\n    pass\n")
    path.chmod(mode)
    files, problems = nimbrettle.scan_loader_folder(folder)
    if reason is None:
        assert (files, problems) == ([path], [])
    else:
        assert (files, problems) == ([], [(path, reason.replace("%d", str(path.stat().st_gid)))])


@pytest.mark.parametrize("members,accepted", [([], True), (["alice"], False)])
def test_a_folder_shared_with_its_own_group_only_is_used(folder, groups, members, accepted):
    groups.members = members
    (folder / "reader.py").write_text("def f():\n    pass\n")
    folder.chmod(0o770)
    files, problems = nimbrettle.scan_loader_folder(folder)
    if accepted:
        assert (files, problems) == ([folder / "reader.py"], [])
    else:
        assert files == [] and problems == [(folder, TEAM.replace("the file", "the loader folder"))]


@pytest.mark.parametrize("name", ["data", "h5py", "random", "tools", "tests", "numpy"])
def test_loader_names_do_not_depend_on_installed_modules_or_the_working_directory(folder, tmp_path, monkeypatch, name):
    work = tmp_path / "work"
    (work / name).mkdir(parents=True)  # a package of that name in the working directory
    (work / name / "__init__.py").write_text("")
    monkeypatch.chdir(work)
    monkeypatch.syspath_prepend(str(work))
    path = folder / (name + ".py")
    path.write_text("def load_oct(file_path):\n    return file_path\n")
    assert nimbrettle.scan_loader_folder(folder) == ([path], [])
    assert nimbrettle.loader_module_name(name) == name
    loaded = nimbrettle.import_loader_functions(path)
    assert loaded[name]["load_oct"]("eye") == "eye"


# (mode before, umask, members of the file's group, mode after)
KEPT_MODES = [
    (0o664, 0o022, [], 0o664),
    (0o640, 0o022, [], 0o640),
    (0o600, 0o002, [], 0o600),
    (0o444, 0o022, [], 0o444),
    (0o666, 0o022, [], 0o664),  # write access for everyone is not kept
    (0o666, 0o022, ["alice"], 0o644),
    (0o664, 0o022, ["alice"], 0o644),  # nor for a group with other members
]


def _mark(path):
    assert prentil.mark_function_deleted(path, "f")


def _save(path):
    nimbrettle.write_text_atomic(path, "def f():\n    return 2\n")


def _other_group():
    """A group the test may give a file: any other existing group as root, else another
    group of the user's; None when there is none."""
    import grp

    mine = os.getgid()
    if os.geteuid() == 0:
        known = [g.gr_gid for g in grp.getgrall() if g.gr_gid != mine]
        return 103 if 103 in known else (known[0] if known else None)
    others = [gid for gid in os.getgroups() if gid != mine]
    return others[0] if others else None


@pytest.mark.parametrize("give_owner", [True, False], ids=["replaced", "rewritten in place"])
@pytest.mark.parametrize("rewrite", [_mark, _save], ids=["mark", "save"])
def test_rewrites_keep_the_files_owner_and_group(folder, monkeypatch, rewrite, give_owner):
    gid = _other_group()
    if gid is None:
        pytest.skip("no other group to give a file")
    path = folder / "reader.py"
    path.write_text("def f():\n    pass\n")
    os.chown(path, os.getuid(), gid)
    path.chmod(0o640)
    if not give_owner:  # as for a user who may not give a new file that group

        def refuse(*args):
            raise PermissionError(1, "Operation not permitted")

        monkeypatch.setattr(os, "chown", refuse)
    rewrite(path)
    st = path.stat()
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (os.getuid(), gid, 0o640)
    assert "return 2" in path.read_text() or path.read_text().startswith("#deleted\n")
    assert [p.name for p in folder.iterdir()] == ["reader.py"]


@pytest.mark.parametrize("rewrite", [_mark, _save], ids=["mark", "save"])
@pytest.mark.parametrize("before,umask,members,after", KEPT_MODES)
def test_rewrites_keep_the_files_own_mode(folder, groups, rewrite, before, umask, members, after):
    groups.members = members
    path = folder / "reader.py"
    path.write_text("def f():\n    pass\n")
    path.chmod(before)
    old = os.umask(umask)
    try:
        rewrite(path)
    finally:
        os.umask(old)
    assert path.stat().st_mode & 0o7777 == after
    assert [p.name for p in folder.iterdir()] == ["reader.py"]


@pytest.mark.parametrize(
    "umask,members,mode", [(0o002, [], 0o664), (0o022, [], 0o644), (0o000, [], 0o664), (0o000, ["alice"], 0o644)]
)
def test_a_new_file_gets_the_mode_of_the_umask_without_write_access_for_others(folder, groups, umask, members, mode):
    groups.members = members
    old = os.umask(umask)
    try:
        _save(folder / "reader.py")
    finally:
        os.umask(old)
    assert (folder / "reader.py").stat().st_mode & 0o7777 == mode
