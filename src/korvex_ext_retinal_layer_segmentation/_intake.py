"""Rules of the drag-and-drop intake that need no widget.

The main window's drop handlers call these: local paths from the mime data of a
drop, the data kind of a file by its extension, the scan of a dropped folder,
the grouping of a container's values, and the checks of a dropped host
workspace variable name. Nothing here reads a widget or changes the session.
"""

import errno
import logging
import ntpath
import os
import posixpath
import re
import stat

import numpy as np
from PySide6.QtCore import QUrl

# The folder scan reports on behalf of the main window, in its log.
logger = logging.getLogger("korvex_ext_retinal_layer_segmentation.Calvorin")

# Text of a drag that carries a host workspace variable: this prefix, then the name.
WS_PREFIX = "ws."
# MAT files and the host's .kvx files hold several data sets: they go to the container import.
CONTAINER_EXTENSIONS = (".mat", ".kvx")
KINDS = ("oct", "octa", "seg")

# Well-known extensions, used when the configured lists give no kind.
_GENERIC_KINDS = {
    ".foct": "oct",
    ".oct": "oct",
    ".ioct": "oct",
    ".dcm": "oct",
    ".tif": "oct",
    ".tiff": "oct",
    ".ssada": "octa",
    ".octa": "octa",
    ".json": "seg",
}
# Always taken by the folder scan, whatever the configured lists say.
_ALWAYS_SCANNED = (".dcm", ".json", ".tif", ".tiff")


# ---------------------------------------------------------------- paths of a drop

# A URL scheme at the start of a dropped text ("smb://", "https://"); one letter is a drive.
_URL_TEXT = re.compile(r"^[A-Za-z][A-Za-z0-9+.\-]+://")
_LOCAL_HOSTS = ("", "localhost")
# PySide6 takes only component options in QUrl.toString; the flag value is the same.
_PREFER_LOCAL_FILE = QUrl.ComponentFormattingOption(QUrl.UrlFormattingOption.PreferLocalFile.value)


def _url_text(url):
    """A URL as the user may read it: no password, at most 200 characters."""
    shown = QUrl(url)
    if shown.password():
        shown.setPassword("")
    text = shown.toDisplayString()
    return text if len(text) <= 200 else text[:197] + "..."


def _is_relative_file_url(url, windows):
    """True for a file URL with a relative path ("file:a/b.tif"): it names no definite
    file, only one beside whatever folder the program runs in."""
    path = url.path()
    if url.scheme().lower() != "file" or not path or path.startswith("/"):
        return False
    return not (windows and ntpath.isabs(path))


def _is_remote(url, windows):
    """True for a URL that names no file of this computer: another scheme than file
    (http, smb, ftp, ...), a URL of another host where such a name is no path of this
    host (on Windows a file URL or a "//host/..." URL is a share path and taken; a
    one-letter scheme is a drive there, elsewhere a scheme like any other), or a file URL
    with a relative path."""
    scheme = url.scheme().lower()
    if len(scheme) > 1 and scheme != "file":
        return True
    if _is_relative_file_url(url, windows):
        return True
    if windows:
        return False
    # No drive letters here: "h:/p/f.tif" is a URL of an unknown scheme. "//host/p/f.tif"
    # names a host as a file URL does: its path is a file of that host, never of this one.
    return scheme not in ("", "file") or url.host().lower() not in _LOCAL_HOSTS


def _url_candidate(url, windows):
    """The local path one URL names, exactly as named (blanks kept), or ""."""
    if url.host().lower() == "localhost" and not windows:
        # Qt would make this //localhost/..., another path here.
        return url.path(QUrl.ComponentFormattingOption.FullyDecoded)
    if windows and len(url.scheme()) < 2 and (url.host() or url.scheme()):
        # "//server/share/f.tif" is a share path, as the file URL of that host gives it;
        # "C:/d/f.tif" and "C://d/f.tif" are drive paths (Qt reads the drive as a scheme
        # and "d" as a host).
        drive = url.scheme().upper() + ":" if url.scheme() else ""
        host = "//" + url.host() if url.host() else ""
        return drive + host + url.path(QUrl.ComponentFormattingOption.FullyDecoded)
    candidate = url.toLocalFile()
    if not candidate and url.isLocalFile():
        text = url.toString(_PREFER_LOCAL_FILE)
        if text.startswith("file:"):
            candidate = QUrl(text).toLocalFile()
    if not candidate:
        path = url.path()
        if path:
            # A drive path of a URL without scheme comes as /C:/scans/eye.oct on Windows.
            if windows and len(path) >= 3 and path[0] == "/" and path[2] == ":":
                path = path[1:]
            candidate = path
    return candidate


def split_drop(mime_data, windows=None):
    """(paths, refused) of a drop's mime data.

    `paths`: normalised local paths in the order of its URLs, each exactly as its URL
    names it; only when no URL gives a path is the drop's own text taken, as one path
    (line breaks and surrounding blanks removed), and never when it names a host
    workspace variable or a URL of another computer.
    `refused`: the URLs, as text, that name no file of this computer (http, smb, ftp,
    a URL of another host, a file URL with a relative path); they give no path. Paths are normalised lexically;
    nothing is checked on disk. `windows` selects the Windows rules (default: this host's)."""
    if windows is None:
        windows = os.name == "nt"
    normalise = ntpath.normpath if windows else posixpath.normpath
    paths = []
    refused = []
    if mime_data is None:
        return paths, refused
    if mime_data.hasUrls():
        for url in mime_data.urls():
            if _is_remote(url, windows):
                refused.append(_url_text(url))
                continue
            candidate = _url_candidate(url, windows)
            if candidate:
                paths.append(normalise(candidate))
    # Qt gives the URLs themselves as the text of a drop that has no text of its own.
    own_text = mime_data.hasFormat("text/plain") or not mime_data.hasUrls()
    if not paths and own_text and mime_data.hasText():
        candidate = mime_data.text().replace("\n", "").replace("\r", "").strip()
        if _URL_TEXT.match(candidate) or candidate[:5].lower() == "file:":
            url = QUrl(candidate)
            if _is_remote(url, windows):
                if _url_text(url) not in refused:
                    refused.append(_url_text(url))
                candidate = ""
            elif url.scheme().lower() == "file":
                local = _url_candidate(url, windows)
                if local:
                    candidate = local
        if candidate and not candidate.startswith(WS_PREFIX):
            paths.append(normalise(candidate))
    return [p for p in paths if p], refused


def urls_to_local_paths(mime_data, windows=None):
    """The local paths of a drop (see `split_drop`); URLs of other computers give none."""
    return split_drop(mime_data, windows)[0]


def non_local_urls(mime_data, windows=None):
    """The URLs of a drop that name no file of this computer, as text (see `split_drop`)."""
    return split_drop(mime_data, windows)[1]


def _first_few(items, separator, count=3):
    """At most `count` items joined, then how many more there are."""
    items = list(items)
    if len(items) > count:
        items = items[:count] + ["%d more" % (len(items) - count)]
    return separator.join(items)


def non_local_text(refused):
    """What the user is told of a drop whose URLs name no file of this computer."""
    return "Only local files can be dropped; not loaded: " + _first_few(refused, ", ")


# ---------------------------------------------------------------- data kinds


def clean_extensions(entries):
    """Extension entries as the intake uses them: blanks around each removed, empty ones dropped."""
    return [e.strip() for e in entries if isinstance(e, str) and e.strip()]


def final_extension(path):
    """Lower-case extension of the last path component, dot included, or None.

    Leading dots do not start an extension: ".foct" and "scan" have none."""
    if os.name == "nt":
        path = path.replace("\\", "/")
    name = path.rsplit("/", 1)[-1]
    ext = os.path.splitext(name)[1]
    return ext.lower() if ext else None


def is_container(path):
    return path.lower().endswith(CONTAINER_EXTENSIONS)


def kind_by_lists(path, oct_extensions, octa_extensions, seg_extensions):
    """Data kind by the configured extension lists, or None.

    The longest entry wins; among entries of one length the OCT list comes first,
    then OCTA, then segmentation, each in its configured order. The test is a
    plain suffix test on the lower-cased path."""
    patterns = [(e, "oct") for e in clean_extensions(oct_extensions)]
    patterns += [(e, "octa") for e in clean_extensions(octa_extensions)]
    patterns += [(e, "seg") for e in clean_extensions(seg_extensions)]
    patterns.sort(key=lambda pair: len(pair[0]), reverse=True)  # stable: ties keep list order
    lower = path.lower()
    for entry, kind in patterns:
        if lower.endswith(entry):
            return kind
    return None


def generic_kind(path):
    """Data kind of well-known extensions, or None."""
    return _GENERIC_KINDS.get(final_extension(path))


def kind_of(path, oct_extensions, octa_extensions, seg_extensions):
    """The configured lists first; only when they give no kind, the well-known extensions."""
    kind = kind_by_lists(path, oct_extensions, octa_extensions, seg_extensions)
    return kind if kind is not None else generic_kind(path)


# Why a dropped file cannot be loaded; None when it can be tried.
_MISSING = "does not exist"


def _reason_of_error(error):
    if error.errno == errno.ELOOP:
        return "is a loop of symbolic links"
    if error.errno == errno.ENOENT:
        return _MISSING
    if error.errno in (errno.EACCES, errno.EPERM):
        return "cannot be read (permission denied)"
    if error.errno == errno.ENAMETOOLONG:
        return "has a name too long for the file system"
    return "cannot be read (%s)" % (error.strerror or error)


def file_problem(path, folders=True):
    """Why the dropped file at `path` cannot be read as data, or None when it can be tried.

    Links are followed: a link to a device is a device. Pipes, devices and sockets are
    never opened (reading them would wait for ever or never end); a regular file is
    opened without blocking and closed again. A folder is fine when `folders` is true."""
    try:
        mode = os.stat(path).st_mode
    except OSError as e:
        if e.errno == errno.ENOENT and os.path.islink(path):
            return "is a link to a missing file"
        return _reason_of_error(e)
    except ValueError:
        return "is not a valid path"
    if stat.S_ISDIR(mode):
        return None if folders else "is a folder; drop it on the window to load the files in it"
    if stat.S_ISFIFO(mode):
        return "is a pipe (FIFO), not a file"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "is a device, not a file"
    if stat.S_ISSOCK(mode):
        return "is a socket, not a file"
    if not stat.S_ISREG(mode):
        return "is not a regular file"
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0))
    except OSError as e:
        return _reason_of_error(e)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return "is not a regular file"
    finally:
        os.close(fd)
    return None


def is_missing(path):
    """True when nothing at all stands at `path` (not even a broken link)."""
    return file_problem(path) == _MISSING


def refusal(path):
    """Why a dropped path is not handed to a reader at all, or None. A path that does not
    exist is still tried (a user loader may take names that are no files)."""
    problem = file_problem(path)
    return None if problem == _MISSING else problem


def quoted_name(path):
    return "'" + (os.path.basename(path.rstrip("/\\")) or path) + "'"


class FolderScan:
    """What a folder scan found (`found`, paths in walk order) and what it left out:
    folders that could not be listed (`unreadable`, (path, reason) pairs), entries that
    could not be told to be a file or a folder (`refused`, (path, reason) pairs: links
    that loop or whose target cannot be looked at) and folders that lead back to a
    folder already walked (`loops`: a mount of a parent inside itself)."""

    def __init__(self):
        self.found = []
        self.unreadable = []
        self.refused = []
        self.loops = []


def _listing(folder):
    """(file names, sub-folder names, (name, reason) of the entries that could not be
    looked at) of one folder in listing order. Links to folders are neither files nor
    sub-folders: they are never followed. An entry that cannot be looked at (a link in a
    loop of links) is left out by itself: the other entries are listed."""
    files = []
    folders = []
    failed = []
    with os.scandir(folder) as entries:
        for entry in entries:
            try:
                is_folder = entry.is_dir()
                is_link = is_folder and entry.is_symlink()
            except OSError as error:
                failed.append((entry.name, _reason_of_error(error)))
                continue
            if not is_folder:
                files.append(entry.name)
            elif not is_link:
                folders.append(entry.name)
    return files, folders, failed


def scan_folder(directory, oct_extensions, octa_extensions, seg_extensions):
    """Files below `directory` whose lower-cased names end with a supported extension.

    Walk order: a folder's own files (in listing order) before its sub-folders, each
    sub-folder walked completely before the next, as deep as the tree goes (the walk keeps
    a stack of its own, so depth costs no recursion). Links to folders are not followed;
    a folder that was walked already (met again through a mount of itself or of a parent)
    is not walked again, and folders that cannot be listed and entries that cannot be
    looked at (links in a loop) are skipped: all are noted. A failure ends the walk with
    what was found."""
    supported = clean_extensions(list(oct_extensions) + list(octa_extensions) + list(seg_extensions))
    supported = tuple(supported) + _ALWAYS_SCANNED
    scan = FolderScan()
    try:
        if not os.path.isdir(directory):
            return scan
        top = os.stat(directory)
        walked = {(top.st_dev, top.st_ino)}
        # (folder, its sub-folder names still to walk, last first; None before it is listed)
        stack = [(directory, None)]
        while stack:
            folder, pending = stack[-1]
            if pending is None:
                try:
                    files, folders, failed = _listing(folder)
                except OSError as error:
                    scan.unreadable.append((folder, _reason_of_error(error)))
                    stack.pop()
                    continue
                scan.refused.extend((os.path.join(folder, name), reason) for name, reason in failed)
                scan.found.extend(os.path.join(folder, name) for name in files if name.lower().endswith(supported))
                pending = folders[::-1]
                stack[-1] = (folder, pending)
            if not pending:
                stack.pop()
                continue
            child = os.path.join(folder, pending.pop())
            try:
                st = os.stat(child, follow_symlinks=False)
            except OSError as error:
                scan.unreadable.append((child, _reason_of_error(error)))
                continue
            if (st.st_dev, st.st_ino) in walked:
                scan.loops.append(child)
                continue
            walked.add((st.st_dev, st.st_ino))
            stack.append((child, None))
    except Exception as e:
        logger.error("Error scanning directory: %s", e)
    if scan.loops:
        logger.warning("Folder scan of %s: %d folder(s) walked already not walked again", directory, len(scan.loops))
    return scan


def scan_directory(directory, oct_extensions, octa_extensions, seg_extensions):
    """The supported files below `directory`, in walk order (see `scan_folder`)."""
    return scan_folder(directory, oct_extensions, octa_extensions, seg_extensions).found


class DropRoute:
    """The paths of one drop routed: `containers` (in routing order), `files` ("oct",
    "octa", "seg" to their paths in routing order) and what was left out with a reason:
    `refused` ((path, reason) of files that cannot be read), `loops` and `unreadable`
    of the folder scans, and the URLs of other computers (`remote`, set by the caller)."""

    def __init__(self):
        self.containers = []
        self.files = {kind: [] for kind in KINDS}
        self.refused = []
        self.loops = []
        self.unreadable = []
        self.remote = []

    def handled(self):
        return bool(self.containers) or any(self.files.values())

    def notes(self):
        """What the drop left out, as the user reads it ("" when nothing)."""
        items = [quoted_name(path) + " " + reason for path, reason in self.refused]
        items += ["folder " + quoted_name(path) + " " + reason for path, reason in self.unreadable]
        items = [_first_few(items, "; ")] if items else []
        if self.loops:
            items.append("folder " + quoted_name(self.loops[0]) + " leads back to a folder searched already")
        if self.remote:
            items.append("only local files can be dropped: " + _first_few(self.remote, ", "))
        return "; ".join(items)


def route_dropped_paths(paths, oct_extensions, octa_extensions, seg_extensions, remote=()):
    """Route the paths of a drop (a `DropRoute`): folders expanded, containers kept apart,
    paths of no known kind left out, containers and the files before the first readable
    one of each kind refused with their reason when they cannot be read (loops of links,
    pipes, devices, unreadable files). Paths that do not exist are
    routed by their names; a dropped one of no known kind is noted as missing.
    `remote`: the drop's URLs of other computers, for the notes."""
    lists = (oct_extensions, octa_extensions, seg_extensions)
    route = DropRoute()
    route.remote = list(remote)
    for path in paths:
        if os.path.isdir(path):
            scan = scan_folder(path, *lists)
            expanded = scan.found
            route.loops += scan.loops
            route.unreadable += scan.unreadable
            route.refused += scan.refused
        else:
            expanded = [path]
        for item in expanded:
            container = is_container(item)
            kind = None if container else kind_of(item, *lists)
            if not container and kind is None:
                if item is path and is_missing(item):
                    route.refused.append((item, _MISSING))
                continue
            # Only the first file of each kind is loaded: the files after it are not opened.
            reason = refusal(item) if container or not route.files[kind] else None
            if reason is not None:
                logger.warning("Dropped file %s not loaded: it %s", item, reason)
                route.refused.append((item, reason))
            elif container:
                route.containers.append(item)
            else:
                route.files[kind].append(item)
    return route


def sort_dropped_paths(paths, oct_extensions, octa_extensions, seg_extensions):
    """(containers, files) of `route_dropped_paths`."""
    route = route_dropped_paths(paths, oct_extensions, octa_extensions, seg_extensions)
    return route.containers, route.files


# ---------------------------------------------------------------- containers


def unwrap_value(value):
    """The array of a {"data": array} wrapper; any other value unchanged."""
    if isinstance(value, dict) and set(value.keys()) == {"data"} and isinstance(value["data"], np.ndarray):
        return value["data"]
    return value


def is_curve_record(value):
    return isinstance(value, dict) and "curves" in value and "volume_size" in value


def kvx_values(content):
    """(oct, octa, curve) of a .kvx container's top-level dictionary."""
    oct_data = unwrap_value(content.get("oct"))
    octa_data = unwrap_value(content.get("octa"))
    curve = content.get("curve")
    if curve is None:
        curve = content.get("seg")
    if curve is None and "curves" in content and "volume_size" in content:
        curve = content
    return oct_data, octa_data, unwrap_value(curve)


def mat_values(content, read_oct, read_octa, read_curve):
    """(oct, octa, curve) of a MAT file: the volumes by the given readers, the curve
    from the "curve" variable or else by its reader. Readers give None on failure."""
    oct_data = read_oct()
    octa_data = read_octa()
    curve = content.get("curve")
    if curve is None:
        curve = read_curve()
    return oct_data, octa_data, unwrap_value(curve)


def group_of(value, kind):
    """Group record holding one value as data of `kind` ("oct", "octa", anything else: "seg")."""
    value = unwrap_value(value)
    group = {"oct": None, "octa": None, "seg": None}
    group[kind if kind in ("oct", "octa") else "seg"] = value
    return group


# ---------------------------------------------------------------- host workspace variables


def workspace_variable_name(text):
    """The variable name of a dropped "ws." text (untrimmed), or None for other text."""
    if isinstance(text, str) and text.startswith(WS_PREFIX):
        return text[len(WS_PREFIX) :]
    return None


def is_workspace_name(name):
    """Plain identifiers name a workspace variable: no paths, indexing or code."""
    return isinstance(name, str) and name.isidentifier()


def is_listed_name(workspace, name):
    """True when `name` is a non-empty text that the workspace itself lists among its
    names (host variables such as "scan-1" need not be identifiers)."""
    if not isinstance(name, str) or not name:
        return False
    return any(type(key) is str and key == name for key in workspace)


def is_droppable_name(workspace, name):
    """A dropped variable name is looked up when it is an identifier or a name the
    workspace lists; anything else (indexing, attribute paths, code) is refused."""
    return is_workspace_name(name) or is_listed_name(workspace, name)


def workspace_variable(workspace, name):
    """The value stored under `name` as a plain key; KeyError when there is none."""
    if name not in workspace:
        raise KeyError("Variable '%s' not found in workspace" % name)
    return workspace[name]


def failure_text(error):
    """The message of a failure as a user reads it (a KeyError's text without quotes; running
    out of memory said so, with the text of the error when it has one)."""
    if isinstance(error, KeyError) and len(error.args) == 1 and isinstance(error.args[0], str):
        return error.args[0]
    if isinstance(error, MemoryError):
        text = str(error).strip()
        return "there is not enough memory for it" + (" (%s)" % text if text else "")
    return str(error)


def shape_text(shape):
    """An array shape as the host writes it: (25, 496, 512)."""
    return "(" + ", ".join(str(int(n)) for n in shape) + ")"


def is_numeric_array(value):
    return isinstance(value, np.ndarray) and value.dtype.kind in "buif"
