"""Rules of the drag-and-drop intake that need no widget.

The main window's drop handlers call these: local paths from the mime data of a
drop, the data kind of a file by its extension, the scan of a dropped folder,
the grouping of a container's values, and the checks of a dropped host
workspace variable name. Nothing here reads a widget or changes the session.
"""

import logging
import ntpath
import os
import posixpath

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


def _url_candidate(url, windows):
    """The local path one URL names, or ""."""
    candidate = url.toLocalFile()
    if not candidate and url.isLocalFile():
        text = url.toString(QUrl.UrlFormattingOption.PreferLocalFile)
        if text.startswith("file:"):
            candidate = QUrl(text).toLocalFile()
    if not candidate:
        path = url.path()
        if path:
            # A drive path of a non-file URL comes as /C:/scans/eye.oct on Windows.
            if windows and len(path) >= 3 and path[0] == "/" and path[2] == ":":
                path = path[1:]
            candidate = path
    return candidate


def urls_to_local_paths(mime_data, windows=None):
    """Normalised local paths of a drop's mime data, in the order of its URLs.

    URLs come first; only when none gives a path is the text taken, as one path
    (line breaks removed), and never when it names a host workspace variable.
    Paths are normalised lexically; nothing is checked on disk. `windows`
    selects the Windows rules (default: this host's)."""
    if windows is None:
        windows = os.name == "nt"
    normalise = ntpath.normpath if windows else posixpath.normpath
    paths = []
    if mime_data is None:
        return paths
    if mime_data.hasUrls():
        for url in mime_data.urls():
            candidate = _url_candidate(url, windows)
            if candidate:
                candidate = candidate.strip()
                if candidate:
                    paths.append(normalise(candidate))
    if not paths and mime_data.hasText():
        candidate = mime_data.text().replace("\n", "").replace("\r", "").strip()
        if candidate.startswith("file://"):
            local = QUrl(candidate).toLocalFile()
            if local:
                candidate = local
        if candidate and not candidate.startswith(WS_PREFIX):
            paths.append(normalise(candidate))
    return [p for p in paths if p]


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


def scan_directory(directory, oct_extensions, octa_extensions, seg_extensions):
    """Files below `directory` whose lower-cased names end with a supported extension.

    Walk order: a folder's own files (in listing order) before its sub-folders, each
    sub-folder walked completely before the next; links to folders are not followed
    and unreadable folders are skipped. A failure ends the walk with what was found."""
    supported = clean_extensions(list(oct_extensions) + list(octa_extensions) + list(seg_extensions))
    supported = tuple(supported) + _ALWAYS_SCANNED
    found = []
    try:
        if not os.path.isdir(directory):
            return found
        for root, _dirs, files in os.walk(directory, topdown=True, followlinks=False):
            for name in files:
                if name.lower().endswith(supported):
                    found.append(os.path.join(root, name))
    except Exception as e:
        logger.error("Error scanning directory: %s", e)
    return found


def sort_dropped_paths(paths, oct_extensions, octa_extensions, seg_extensions):
    """Route the paths of a drop: folders expanded, containers kept apart.

    Returns (containers, files): the container paths in routing order and a
    mapping of "oct", "octa" and "seg" to their paths in routing order. Paths of
    no known kind are left out."""
    lists = (oct_extensions, octa_extensions, seg_extensions)
    containers = []
    files = {kind: [] for kind in KINDS}
    for path in paths:
        expanded = scan_directory(path, *lists) if os.path.isdir(path) else [path]
        for item in expanded:
            if is_container(item):
                containers.append(item)
                continue
            kind = kind_of(item, *lists)
            if kind is not None:
                files[kind].append(item)
    return containers, files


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
    """Only plain identifiers name a workspace variable: no paths, indexing or code."""
    return isinstance(name, str) and name.isidentifier()


def workspace_variable(workspace, name):
    """The value stored under `name` as a plain key; KeyError when there is none."""
    if name not in workspace:
        raise KeyError("Variable '%s' not found in workspace" % name)
    return workspace[name]


def failure_text(error):
    """The message of a failure as a user reads it (a KeyError's text without quotes)."""
    if isinstance(error, KeyError) and len(error.args) == 1 and isinstance(error.args[0], str):
        return error.args[0]
    return str(error)


def shape_text(shape):
    """An array shape as the host writes it: (25, 496, 512)."""
    return "(" + ", ".join(str(int(n)) for n in shape) + ")"


def is_numeric_array(value):
    return isinstance(value, np.ndarray) and value.dtype.kind in "buif"
