"""The user's loader folder, loader module names and the starter template of a loader file.

Loader files are user code that the host imports; everything here keeps a name or a path
from outside from changing what is read, written or imported:
- the folder is private to the user (made with mode 0700); a folder or file owned by
  someone else, or writable by group or others, is left alone;
- a symbolic link that leads out of the folder is never followed;
- every rewrite goes to a temporary file in the same folder that then replaces the target;
- loader modules are imported one file at a time, into fresh modules, and nothing the
  import leaves under a bare name in ``sys.modules`` stays there.
"""

import importlib.util
import keyword
import os
import re
import sys
import tempfile
from pathlib import Path

DEFAULT_LOADER_TEMPLATE = '''"""Custom data loader for Calvorin.

Instructions:
1. Change the Save name field above if you want a different file name.
2. Edit the demo functions below for your file formats.
3. Click Test to verify the script, then OK to save and apply it.

Assign loaders in Load Data Settings:
  OCT >>          -> load_oct
  OCTA >>         -> load_octa
  Seg >>          -> load_segmentation

Return types:
  OCT / OCTA: numpy array with shape (frames, rows, cols), or None on failure.
  Segmentation: curve dict with keys such as permute, flip, volume_size, curve.
"""

def load_oct(file_path):
    """Demo OCT loader"""

    return None


def load_octa(file_path):
    """Demo OCTA loader"""

    return None


def load_segmentation(file_path):
    """Demo segmentation loader"""

    return None
'''

_NON_WORD = re.compile(r"\W")

# The role lines write "default" for the built-in readers, so no loader module may be named so.
_RESERVED_MODULE = "default"


def get_custom_data_loader_dir():
    """``<home>/.korvex/customDataLoader``, created (mode 0700) when missing."""
    folder = Path.home()
    for part in (".korvex", "customDataLoader"):
        folder = folder / part
        folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    return folder


def sanitize_loader_name(name):
    """`name` made a module name: non-word characters become "_", a leading digit gets an
    "x" in front, a reserved word gets "_" appended; "" gives "x"."""
    if not isinstance(name, str):
        raise TypeError("name must be a text, not %s" % type(name).__name__)
    if not name:
        return "x"
    result = _NON_WORD.sub("_", name)
    if result[0].isdigit():
        result = "x" + result
    if keyword.iskeyword(result):
        result = result + "_"
    return result


def _clashes_with_installed_module(name):
    # While a loader file is imported its folder stands first on the import path, so a loader
    # named like an importable module would shadow that module for the other loaders.
    if name in sys.builtin_module_names or name in sys.stdlib_module_names:
        return True
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False


def loader_name_problem(name):
    """Why `name` cannot be a loader module name (a text), or None when it can."""
    if not name.isidentifier():
        return "%r is not a valid module name" % name
    if keyword.iskeyword(name):
        return "%r is a reserved word" % name
    if name == _RESERVED_MODULE:
        return "%r is reserved for the built-in readers" % name
    if _clashes_with_installed_module(name):
        return "%r clashes with an installed module of the same name" % name
    return None


def loader_module_name(name):
    """`name` sanitised into a usable loader module name: "_" is appended while it is the
    reserved "default" or names an installed module. Never contains a dot."""
    result = sanitize_loader_name(name)
    while not result.isidentifier():
        # Word characters that may not stand in a name (such as superscript digits).
        result = "".join(ch if ("a" + ch).isidentifier() else "_" for ch in result)
        if not result.isidentifier():
            result = "x" + result
    while loader_name_problem(result) is not None:
        result = result + "_"
    return result


def _unsafe_reason(st, what):
    if hasattr(os, "getuid") and st.st_uid != os.getuid():
        return "%s is not owned by you" % what
    if st.st_mode & 0o022:
        return "%s is writable by other users" % what
    return None


def scan_loader_folder(folder):
    """The loader files of `folder` that may be imported, and why the others are skipped.

    Returns (files, problems): `files` are the paths ``<folder>/<module>.py`` in name order;
    `problems` lists texts "<path>: <reason>" for skipped files (or the whole folder).
    """
    folder = Path(folder)
    problems = []
    try:
        st = os.lstat(folder)
    except OSError as exc:
        return [], ["%s: %s" % (folder, exc)]
    if os.path.islink(folder):
        return [], ["%s: the loader folder is a symbolic link" % folder]
    reason = _unsafe_reason(st, "the loader folder")
    if reason:
        return [], ["%s: %s" % (folder, reason)]
    real_folder = os.path.realpath(folder)
    files = []
    for path in sorted(folder.glob("*.py")):
        problem = _file_problem(path, real_folder)
        if problem:
            problems.append("%s: %s" % (path, problem))
        else:
            files.append(path)
    return files, problems


def _file_problem(path, real_folder):
    if os.path.islink(path):
        target = os.path.realpath(path)
        if os.path.dirname(target) != real_folder:
            return "a symbolic link out of the loader folder"
    try:
        st = os.stat(path)
    except OSError as exc:
        return str(exc)
    if not os.path.isfile(path):
        return "not a regular file"
    reason = _unsafe_reason(st, "the file")
    if reason:
        return reason
    reason = loader_name_problem(path.stem)
    if reason:
        return reason
    try:
        path.read_bytes().decode("utf-8")
    except UnicodeDecodeError:
        return "not UTF-8 text"
    except OSError as exc:
        return str(exc)
    return None


def write_text_atomic(path, text):
    """Write `text` (UTF-8) to `path` through a temporary file in the same folder that then
    replaces it, so a reader never sees half a file and a link at `path` is replaced, not
    followed. Errors of the operating system reach the caller; no temporary file stays."""
    path = Path(path)
    fd, tmp = tempfile.mkstemp(dir=str(path.parent), prefix="." + path.name + ".", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as handle:
            handle.write(text)
        os.replace(tmp, str(path))
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def import_loader_functions(path):
    """The host's ``FileIO.load_functions`` for one loader file, leaving ``sys.modules``
    without any bare name that the file's own imports put there from its folder."""
    from korvex.utils.fileIO import FileIO

    folder = os.path.realpath(os.path.dirname(str(path)))
    before = set(sys.modules)
    try:
        return FileIO.load_functions(str(path))
    finally:
        for name in set(sys.modules) - before:
            if "." in name:
                continue
            origin = getattr(sys.modules.get(name), "__file__", None) or ""
            if origin and os.path.realpath(origin).startswith(folder + os.sep):
                del sys.modules[name]
