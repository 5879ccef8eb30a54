"""Rules of the drag-and-drop intake, without a window: paths of a drop, data kinds by
extension, the folder scan, the routing of a drop, container values and the names of
dropped host workspace variables."""

import logging
import os
import pathlib

import numpy as np
import pytest
from PySide6.QtCore import QMimeData, QUrl

from korvex_ext_retinal_layer_segmentation import _intake

DEFAULT_LISTS = (
    [".foct", ".dcm", ".img", ".mat", ".tif", ".tiff"],
    [".ssada", ".dcm", ".img", ".mat", ".tif", ".tiff"],
    [".json"],
)


def _mime(urls=(), text=None):
    mime = QMimeData()
    if urls:
        mime.setUrls([u if isinstance(u, QUrl) else QUrl.fromLocalFile(u) for u in urls])
    if text is not None:
        mime.setText(text)
    return mime


# ---------------------------------------------------------------- paths of a drop


@pytest.mark.parametrize(
    "urls,text,windows,expected",
    [
        (["/d/a.foct", "/d/b.json", "/d/c.ssada"], None, False, ["/d/a.foct", "/d/b.json", "/d/c.ssada"]),
        ([QUrl("http://example.com")], "/d/eye.foct", False, ["/d/eye.foct"]),
        (["/d/a.foct"], "/d/other.foct", False, ["/d/a.foct"]),
        ((), "ws.oct_volume", False, []),
        ((), "WS.oct_volume", False, ["WS.oct_volume"]),
        ((), "file:///data/a.oct", False, ["/data/a.oct"]),
        ((), "/d/a.oct\n/d/b.oct", False, ["/d/a.oct/d/b.oct"]),
        ((), " \r\n \n", False, []),
        ((), "just some words", False, ["just some words"]),
        ((), "  /data/a.oct \n", False, ["/data/a.oct"]),
        ((), "/data//b/../a.oct", False, ["/data/a.oct"]),
        ([QUrl("/C:/scans/eye.oct")], None, True, ["C:\\scans\\eye.oct"]),
        ([QUrl("/C:/scans/eye.oct")], None, False, ["/C:/scans/eye.oct"]),
        (["/d/a.foct", "/d/a.foct"], None, False, ["/d/a.foct", "/d/a.foct"]),
        (["/d/folder/"], None, False, ["/d/folder"]),
        (["/d/s.tif "], None, False, ["/d/s.tif "]),
        ([QUrl("file:"), QUrl("")], "/d/eye.foct", False, ["/d/eye.foct"]),
        (["/d/ s.tif", "/d/\ts.tif\n"], None, False, ["/d/ s.tif", "/d/\ts.tif\n"]),
        ([QUrl("file://localhost/d/s%20.tif")], None, False, ["/d/s .tif"]),
        ([QUrl("file://server/share/s.tif")], None, True, ["\\\\server\\share\\s.tif"]),
        ([QUrl("//localhost/d/s.tif")], None, False, ["/d/s.tif"]),
        ((), "file:/d/eye.tif", False, ["/d/eye.tif"]),
        ([QUrl("//server/share/s.tif")], None, True, ["\\\\server\\share\\s.tif"]),
        ([QUrl("C:/scans/eye.oct")], None, True, ["C:\\scans\\eye.oct"]),
        ([QUrl("h://example.invalid/p/f.tif")], None, True, ["H:\\example.invalid\\p\\f.tif"]),
    ],
    ids=[
        "three-files",
        "text-fallback",
        "urls-win-over-text",
        "ws-text",
        "capital-ws-is-a-path",
        "file-url-text",
        "two-lines-one-path",
        "blank-text",
        "any-text",
        "trimmed",
        "normalised",
        "windows-drive",
        "posix-drive-kept",
        "twice",
        "trailing-separator",
        "url-trailing-blank-kept",
        "empty-file-urls",
        "url-blanks-and-controls-kept",
        "localhost-is-this-computer",
        "windows-share",
        "localhost-without-scheme",
        "file-url-text-one-slash",
        "windows-share-without-scheme",
        "windows-drive-as-scheme",
        "windows-drive-with-two-slashes",
    ],
)
def test_drop_becomes_local_paths(urls, text, windows, expected):
    assert _intake.urls_to_local_paths(_mime(urls, text), windows=windows) == expected


def test_no_mime_data_gives_no_paths():
    assert _intake.urls_to_local_paths(None) == []
    assert _intake.non_local_urls(None) == []


@pytest.mark.parametrize(
    "urls,text,paths,refused",
    [
        ([QUrl("http://example.com/scans/eye.tif")], None, [], ["http://example.com/scans/eye.tif"]),
        ([QUrl("https://user:secret@example.com/a.tif")], None, [], ["https://user@example.com/a.tif"]),
        ([QUrl("smb://server/share/eye.foct")], None, [], ["smb://server/share/eye.foct"]),
        ([QUrl("ftp://server/C:/eye.foct")], None, [], ["ftp://server/C:/eye.foct"]),
        ([QUrl("file://server/share/eye.foct")], None, [], ["file://server/share/eye.foct"]),
        ([QUrl("mailto:a@b.org"), QUrl("data:,x")], None, [], ["mailto:a@b.org", "data:,x"]),
        (["/d/a.tif", QUrl("sftp://h/b.tif")], None, ["/d/a.tif"], ["sftp://h/b.tif"]),
        ([QUrl("http://example.com/x")], "http://example.com/x", [], ["http://example.com/x"]),
        ([QUrl("http://example.com/x")], "/d/eye.foct", ["/d/eye.foct"], ["http://example.com/x"]),
        ((), " smb://server/share/eye.tif\n", [], ["smb://server/share/eye.tif"]),
        ((), "file://server/share/eye.tif", [], ["file://server/share/eye.tif"]),
        ((), "FILE:///d/eye.tif", ["/d/eye.tif"], []),
        ((), "C://d/eye.tif", ["C:/d/eye.tif"], []),
        ([QUrl("//example.invalid/p/f.tif")], None, [], ["//example.invalid/p/f.tif"]),
        ([QUrl("h://example.invalid/p/f.tif")], None, [], ["h://example.invalid/p/f.tif"]),
        ([QUrl("h:/p/f.tif")], None, [], ["h:/p/f.tif"]),
        ([QUrl("file:a/b.tif")], None, [], ["file:a/b.tif"]),
        ((), "file:a/b.tif", [], ["file:a/b.tif"]),
    ],
    ids=[
        "http",
        "https-password-hidden",
        "smb",
        "ftp-drive-path-not-taken",
        "file-of-another-host",
        "no-authority",
        "local-kept-remote-named",
        "link-and-its-text",
        "text-fallback-after-remote",
        "smb-text",
        "file-text-of-another-host",
        "file-text-capitals",
        "drive-letter-is-no-scheme",
        "another-host-without-scheme",
        "another-host-of-a-one-letter-scheme",
        "one-letter-scheme-without-drives",
        "relative-file-url",
        "relative-file-url-text",
    ],
)
def test_urls_of_other_computers_give_no_path_and_are_named(urls, text, paths, refused):
    mime = _mime(urls, text)
    assert _intake.split_drop(mime, windows=False) == (paths, refused)
    assert _intake.urls_to_local_paths(mime, windows=False) == paths
    assert _intake.non_local_urls(mime, windows=False) == refused
    if refused:
        assert _intake.non_local_text(refused).startswith("Only local files can be dropped; not loaded: ")


# ---------------------------------------------------------------- data kinds


@pytest.mark.parametrize(
    "path,by_lists,generic",
    [
        ("/d/scan.FOCT", "oct", "oct"),
        ("/d/img.DCM", "oct", "oct"),
        ("/d/stack.tiff", "oct", "oct"),
        ("/d/vol.ssada", "octa", "octa"),
        ("/d/curves.json", "seg", "seg"),
        ("/d/x.img", "oct", None),
        ("/d/scan.oct", None, "oct"),
        ("/d/scan.ioct", None, "oct"),
        ("/d/flow.octa", None, "octa"),
        ("/d/.foct", "oct", None),
        ("/d/notes.txt", None, None),
        ("/d/scan", None, None),
    ],
)
def test_kind_by_configured_lists_then_by_well_known_extensions(path, by_lists, generic):
    assert _intake.kind_by_lists(path, *DEFAULT_LISTS) == by_lists
    assert _intake.generic_kind(path) == generic
    assert _intake.kind_of(path, *DEFAULT_LISTS) == (by_lists or generic)


@pytest.mark.parametrize(
    "lists,path,expected",
    [
        (([".img"], ["_angio.img"], []), "/d/Eye_Angio.IMG", "octa"),
        (([".img"], ["_angio.img"], []), "/d/eye.img", "oct"),
        (([".dcm"], [".dcm"], [".dcm"]), "/d/a.dcm", "oct"),
        (([".foct", ""], [], []), "/d/notes.txt", None),  # an empty entry matches nothing
        (([" .img"], [], []), "/d/eye.img", "oct"),  # blanks around an entry do not count
        (([], ["   "], [".JSON".lower()]), "/d/c.json", "seg"),
        (([], [], []), "/d/a.foct", None),
    ],
)
def test_longest_extension_wins_and_entries_are_cleaned(lists, path, expected):
    assert _intake.kind_by_lists(path, *lists) == expected


@pytest.mark.parametrize(
    "path,ext",
    [
        ("/data/Scan.FOCT", ".foct"),
        ("/data/a.b.json", ".json"),
        ("/data/.foct", None),
        ("/data/scan", None),
        ("/da.ta/scan", None),
        ("/data/..x", None),
    ],
)
def test_final_extension(path, ext):
    assert _intake.final_extension(path) == ext


@pytest.mark.parametrize(
    "path,container",
    [
        ("/d/a.mat", True),
        ("/d/A.MAT", True),
        ("/d/b.kvx", True),
        ("/d/c.Kvx", True),
        ("/d/mat", False),
        ("/d/a.json", False),
    ],
)
def test_containers_are_known_by_their_lower_cased_ending(path, container):
    assert _intake.is_container(path) is container


# ---------------------------------------------------------------- folder scan


def _touch(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"x")
    return str(path)


def test_folder_scan_walks_files_before_sub_folders(tmp_path, caplog):
    top = [_touch(tmp_path / "a.json"), _touch(tmp_path / "b.TIF")]
    _touch(tmp_path / "notes.txt")
    hidden = _touch(tmp_path / ".cache" / "c.dcm")
    deeper = _touch(tmp_path / "sub" / "deeper" / "d.foct")
    linked = tmp_path / "elsewhere"
    _touch(linked / "e.foct")
    os.symlink(linked, tmp_path / "sub" / "link")
    found = _intake.scan_directory(str(tmp_path), *DEFAULT_LISTS)
    assert sorted(found[:2]) == sorted(top)
    assert hidden in found and deeper in found
    assert found.count(str(linked / "e.foct")) == 1  # reached through its own folder, not the link
    assert not any("link" in p for p in found)
    assert "Error scanning directory" not in caplog.text


def test_fixed_extensions_are_scanned_whatever_the_lists_say(tmp_path):
    wanted = [_touch(tmp_path / "x.dcm")]
    _touch(tmp_path / "y.foct")
    assert _intake.scan_directory(str(tmp_path), [], [], []) == wanted


@pytest.mark.parametrize("make", [lambda p: p / "empty", lambda p: p / "missing", lambda p: p / "file.foct"])
def test_folder_scan_of_nothing_gives_nothing_quietly(tmp_path, caplog, make):
    (tmp_path / "empty").mkdir()
    _touch(tmp_path / "file.foct")
    with caplog.at_level(logging.ERROR):
        assert _intake.scan_directory(str(make(tmp_path)), *DEFAULT_LISTS) == []
    assert caplog.text == ""


def test_folder_scan_failure_is_logged_and_keeps_what_was_found(tmp_path, monkeypatch, caplog):
    first = _touch(tmp_path / "a.json")
    _touch(tmp_path / "sub" / "b.json")
    real_listing = _intake._listing

    def broken_listing(folder):
        if folder != str(tmp_path):
            raise RuntimeError("disk gone")
        return real_listing(folder)

    monkeypatch.setattr(_intake, "_listing", broken_listing)
    with caplog.at_level(logging.ERROR):
        assert _intake.scan_directory(str(tmp_path), *DEFAULT_LISTS) == [first]
    assert "Error scanning directory: disk gone" in caplog.text


def _nest(top, depth):
    """A folder `depth` levels below `top`."""
    folder = top
    for level in range(depth):
        folder = folder / ("d%d" % level)
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def _remove_tree(top):
    """Remove a folder tree bottom-up without recursion (pytest's clean-up recurses and
    could not remove trees deeper than the interpreter's recursion limit)."""
    order, stack = [], [top]
    while stack:
        folder = stack.pop()
        order.append(folder)
        with os.scandir(folder) as entries:
            stack.extend(e.path for e in entries if e.is_dir(follow_symlinks=False))
    for folder in reversed(order):
        with os.scandir(folder) as entries:
            names = [e.path for e in entries if not e.is_dir(follow_symlinks=False)]
        for name in names:
            os.unlink(name)
        os.rmdir(folder)


@pytest.mark.parametrize("depth", [33, 40, 1200])  # 1200: deeper than the interpreter's recursion limit
def test_folder_scan_finds_files_at_any_depth(tmp_path, caplog, depth):
    top = _touch(tmp_path / "top.tif")
    folder = str(tmp_path / "d")
    os.mkdir(folder)
    try:
        for _level in range(depth - 1):  # one-letter names keep the path within the system's limit
            folder = os.path.join(folder, "d")
            os.mkdir(folder)
        deep = _touch(pathlib.Path(folder) / "deep.tif")
        os.symlink(tmp_path, os.path.join(folder, "loop"))  # a link is never walked
        with caplog.at_level(logging.WARNING):
            scan = _intake.scan_folder(str(tmp_path), *DEFAULT_LISTS)
        assert scan.found == [top, deep] and scan.unreadable == [] and scan.loops == []
        assert caplog.text == ""
    finally:
        _remove_tree(str(tmp_path / "d"))


def test_folder_scan_walks_a_folder_met_again_once_and_says_so(tmp_path, monkeypatch, caplog):
    """A folder mounted inside itself (a bind mount) is met again below itself: the scan
    knows folders by device and inode and does not walk one twice."""
    found = _touch(tmp_path / "a" / "b" / "f.tif")
    inner = tmp_path / "a" / "b" / "again"
    inner.mkdir()
    real_stat = os.stat

    def stat(path, *args, **kwargs):
        return real_stat(tmp_path / "a" if os.fspath(path) == str(inner) else path, *args, **kwargs)

    monkeypatch.setattr(os, "stat", stat)
    with caplog.at_level(logging.WARNING):
        scan = _intake.scan_folder(str(tmp_path), *DEFAULT_LISTS)
    assert scan.found == [found] and scan.loops == [str(inner)]
    assert "1 folder(s) walked already not walked again" in caplog.text


def test_folder_that_cannot_be_listed_is_noted(tmp_path, monkeypatch):
    _touch(tmp_path / "a.json")
    locked = tmp_path / "locked"
    locked.mkdir()
    real_scandir = os.scandir

    def scandir(path="."):
        if os.fspath(path) == str(locked):
            raise PermissionError(13, "Permission denied", str(locked))
        return real_scandir(path)

    monkeypatch.setattr(os, "scandir", scandir)
    scan = _intake.scan_folder(str(tmp_path), *DEFAULT_LISTS)
    assert scan.found == [str(tmp_path / "a.json")]
    assert scan.unreadable == [(str(locked), "cannot be read (permission denied)")]


def test_links_in_a_loop_are_named_and_the_rest_of_the_folder_is_scanned(tmp_path):
    eye = _touch(tmp_path / "eye.tif")
    curves = _touch(tmp_path / "sub" / "eye.json")
    os.symlink(tmp_path / "b", tmp_path / "a")  # a -> b -> a
    os.symlink(tmp_path / "a", tmp_path / "b")
    os.symlink(tmp_path / "sub" / "self.tif", tmp_path / "sub" / "self.tif")
    scan = _intake.scan_folder(str(tmp_path), *DEFAULT_LISTS)
    assert sorted(scan.found) == sorted([eye, curves]) and scan.unreadable == []
    loop = "is a loop of symbolic links"
    assert sorted(scan.refused) == [(str(tmp_path / n), loop) for n in ("a", "b", os.path.join("sub", "self.tif"))]
    route = _intake.route_dropped_paths([str(tmp_path)], *DEFAULT_LISTS)
    assert route.files == {"oct": [eye], "octa": [], "seg": [curves]} and route.unreadable == []
    assert sorted(route.notes().split("; ")) == ["'a' " + loop, "'b' " + loop, "'self.tif' " + loop]


# ---------------------------------------------------------------- files that cannot be read


def _fifo(path):
    os.mkfifo(path)
    return str(path)


def _link(path, target):
    os.symlink(target, path)
    return str(path)


FILE_PROBLEMS = [
    # (name, how the dropped path is made, why it is not loaded, refused before any reader)
    ("regular file", lambda p: _touch(p / "eye.tif"), None, False),
    ("missing", lambda p: str(p / "gone.tif"), "does not exist", False),
    ("name with a trailing blank", lambda p: (_touch(p / "s.tif"), str(p / "s.tif "))[1], "does not exist", False),
    ("loop of links", lambda p: _link(p / "loop.tif", p / "loop.tif"), "is a loop of symbolic links", True),
    ("link to a missing file", lambda p: _link(p / "dangling.tif", p / "nowhere"), "is a link to a missing file", True),
    ("pipe", lambda p: _fifo(p / "pipe.tif"), "is a pipe (FIFO), not a file", True),
    ("link to /dev/zero", lambda p: _link(p / "zero.tif", "/dev/zero"), "is a device, not a file", True),
    ("device", lambda p: "/dev/null", "is a device, not a file", True),
    ("name with a NUL", lambda p: str(p / "a\0.tif"), "is not a valid path", True),
]


@pytest.mark.parametrize("case", FILE_PROBLEMS, ids=[c[0] for c in FILE_PROBLEMS])
def test_file_problem_names_why_a_dropped_file_cannot_be_read(tmp_path, case):
    _name, make, problem, refused = case
    path = make(tmp_path)
    assert _intake.file_problem(path) == problem
    assert _intake.refusal(path) == (problem if refused else None)


def test_file_problem_of_sockets_folders_and_unreadable_files(tmp_path, monkeypatch):
    import socket

    sock_path = str(tmp_path / "s.tif")
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(sock_path)
        assert _intake.file_problem(sock_path) == "is a socket, not a file"
    assert _intake.file_problem(str(tmp_path)) is None
    assert _intake.file_problem(str(tmp_path), folders=False).startswith("is a folder")
    locked = _touch(tmp_path / "locked.tif")

    def refuse(path, flags, *args):
        raise PermissionError(13, "Permission denied", path)

    monkeypatch.setattr(os, "open", refuse)  # the tests may run as root, who reads everything
    assert _intake.file_problem(locked) == "cannot be read (permission denied)"
    assert _intake.refusal(locked) == "cannot be read (permission denied)"


# ---------------------------------------------------------------- routing of a drop


def test_routing_expands_folders_and_keeps_containers_apart(tmp_path):
    folder = tmp_path / "visit"
    inside = [_touch(folder / "eye.foct"), _touch(folder / "eye.ssada")]
    paths = [
        _touch(tmp_path / "curves.json"),
        _touch(tmp_path / "pack.KVX"),
        str(folder),
        _touch(tmp_path / "readme.txt"),
        str(tmp_path / "missing.foct"),
        _touch(tmp_path / "vars.mat"),
    ]
    containers, files = _intake.sort_dropped_paths(paths, *DEFAULT_LISTS)
    assert containers == [paths[1], paths[5]]
    assert files == {"oct": [inside[0], paths[4]], "octa": [inside[1]], "seg": [paths[0]]}


def test_routing_refuses_files_that_cannot_be_read_and_notes_what_it_left_out(tmp_path):
    folder = tmp_path / "visit"
    folder.mkdir()
    pipe = _fifo(folder / "a.tif")
    good = _touch(tmp_path / "b.tif")
    later = _fifo(tmp_path / "c.tif")  # never loaded (only the first file of a kind is), so never opened
    pack = _fifo(tmp_path / "pack.kvx")  # a container reader would wait for ever on it
    zero = _link(tmp_path / "zero.json", "/dev/zero")
    _fifo(tmp_path / "notes.txt")  # no kind: left out without a word, as any unknown file
    deep = _touch(_nest(folder, 40) / "deep.tif")
    paths = [str(folder), good, later, pack, zero, str(tmp_path / "notes.txt")]
    route = _intake.route_dropped_paths(paths, *DEFAULT_LISTS)
    assert route.containers == [] and route.files == {"oct": [deep, good, later], "octa": [], "seg": []}
    assert route.refused == [
        (pipe, "is a pipe (FIFO), not a file"),
        (pack, "is a pipe (FIFO), not a file"),
        (zero, "is a device, not a file"),
    ]
    assert route.handled()
    assert route.notes() == (
        "'a.tif' is a pipe (FIFO), not a file; 'pack.kvx' is a pipe (FIFO), not a file; "
        "'zero.json' is a device, not a file"
    )


def test_route_notes_name_at_most_three_items_of_a_kind():
    route = _intake.DropRoute()
    route.refused = [("/d/%d.tif" % i, "does not exist") for i in range(5)]
    assert route.notes() == "'0.tif' does not exist; '1.tif' does not exist; '2.tif' does not exist; 2 more"
    assert not route.handled() and _intake.DropRoute().notes() == ""
    route.refused, route.remote = [], ["smb://h/%d.tif" % i for i in range(1000)]
    assert route.notes() == "only local files can be dropped: smb://h/0.tif, smb://h/1.tif, smb://h/2.tif, 997 more"
    long_url = QUrl("http://example.com/" + "x" * 5000)
    text = _intake.non_local_text(_intake.non_local_urls(_mime([long_url] * 5)))
    assert len(text) < 1000 and text.endswith(", 2 more")


def test_a_mat_file_is_a_container_even_though_the_lists_name_it(tmp_path):
    containers, files = _intake.sort_dropped_paths([str(tmp_path / "v.mat")], *DEFAULT_LISTS)
    assert containers == [str(tmp_path / "v.mat")] and not any(files.values())


# ---------------------------------------------------------------- containers

ARRAY = np.zeros((2, 3, 4), np.uint8)
CURVE = {"curves": {}, "volume_size": (2, 3, 4)}


@pytest.mark.parametrize(
    "value,unwrapped",
    [
        ({"data": ARRAY}, ARRAY),
        ({"data": ARRAY, "more": 1}, None),
        ({"data": [1, 2, 3]}, None),
        (ARRAY, ARRAY),
        (None, None),
        ({"data": {"data": ARRAY}}, None),
    ],
)
def test_unwrap_looks_one_level_for_a_lone_data_array(value, unwrapped):
    result = _intake.unwrap_value(value)
    assert result is (value if unwrapped is None else unwrapped)


@pytest.mark.parametrize(
    "content,expected",
    [
        ({"oct": ARRAY, "octa": ARRAY, "curve": CURVE}, (ARRAY, ARRAY, CURVE)),
        ({"oct": {"data": ARRAY}}, (ARRAY, None, None)),
        ({"oct": ARRAY, "seg": CURVE}, (ARRAY, None, CURVE)),
        ({"oct": ARRAY, "curve": None, "seg": CURVE}, (ARRAY, None, CURVE)),
        ({"curve": CURVE}, (None, None, CURVE)),
        ({"data": ARRAY, "x": 1}, (None, None, None)),
    ],
    ids=["all-three", "wrapped-oct", "seg-entry", "none-curve-falls-to-seg", "curve-only", "no-oct"],
)
def test_kvx_values(content, expected):
    got = _intake.kvx_values(content)
    assert all(g is e for g, e in zip(got, expected))


def test_kvx_top_level_curve_record_is_the_curve():
    content = {"oct": ARRAY, "curves": {}, "volume_size": (2, 3, 4)}
    assert _intake.kvx_values(content)[2] is content


def test_mat_values_take_the_curve_variable_before_its_reader():
    calls = []

    def reader(name, result):
        return lambda: calls.append(name) or result

    got = _intake.mat_values({"curve": CURVE}, reader("oct", ARRAY), reader("octa", None), reader("curve", "x"))
    assert got[0] is ARRAY and got[1] is None and got[2] is CURVE and calls == ["oct", "octa"]
    got = _intake.mat_values({}, reader("oct", None), reader("octa", None), reader("curve", {"data": ARRAY}))
    assert got[2] is ARRAY and calls[-1] == "curve"


@pytest.mark.parametrize("kind,slot", [("oct", "oct"), ("octa", "octa"), ("seg", "seg"), ("labels", "seg")])
def test_group_of_one_value(kind, slot):
    group = _intake.group_of({"data": ARRAY}, kind)
    assert list(group) == ["oct", "octa", "seg"]
    assert group[slot] is ARRAY and sum(v is not None for v in group.values()) == 1


# ---------------------------------------------------------------- host workspace variables


@pytest.mark.parametrize(
    "text,name",
    [
        ("ws.oct_volume", "oct_volume"),
        ("ws. spaced ", " spaced "),
        ("ws.", ""),
        ("WS.oct", None),
        ("oct", None),
        ("", None),
        (None, None),
    ],
)
def test_variable_name_of_a_dropped_text(text, name):
    assert _intake.workspace_variable_name(text) == name


@pytest.mark.parametrize(
    "name,ok",
    [
        ("oct_volume", True),
        ("_x", True),
        ("vol2", True),
        ("Ω", True),
        ("", False),
        ("2vol", False),
        (" vol", False),
        ("vol ", False),
        ("rec.curves", False),
        ("stack[0]", False),
        ("__import__('os').system('x')", False),
        ("a-b", False),
        (None, False),
    ],
)
def test_only_identifiers_name_a_variable(name, ok):
    assert _intake.is_workspace_name(name) is ok


def test_variables_are_plain_keys_of_the_workspace():
    workspace = {"rec": {"curves": 1}, "vol": ARRAY}
    assert _intake.workspace_variable(workspace, "vol") is ARRAY
    for name in ("rec.curves", "rec['curves']", "missing"):
        with pytest.raises(KeyError) as caught:
            _intake.workspace_variable(workspace, name)
        assert _intake.failure_text(caught.value) == "Variable '%s' not found in workspace" % name


@pytest.mark.parametrize(
    "error,text",
    [
        (KeyError("no such name"), "no such name"),
        (KeyError(3), "3"),
        (ValueError("bad"), "bad"),
        (MemoryError(), "there is not enough memory for it"),
        (MemoryError("std::bad_alloc"), "there is not enough memory for it (std::bad_alloc)"),
    ],
)
def test_failure_text(error, text):
    assert _intake.failure_text(error) == text


@pytest.mark.parametrize(
    "value,numeric",
    [
        (ARRAY, True),
        (np.zeros(3, bool), True),
        (np.array(["a"]), False),
        (np.array([None]), False),
        ([1, 2], False),
        ({"a": 1}, False),
    ],
)
def test_numeric_arrays(value, numeric):
    assert _intake.is_numeric_array(value) is numeric


def test_shape_text():
    assert _intake.shape_text((25, 496, 512)) == "(25, 496, 512)"
    assert _intake.shape_text(np.zeros((2, 3)).shape) == "(2, 3)"
