"""Deletion marks in loader files.

Removing a loader function never deletes its text: the line "#deleted" is written directly
above its definition line, and the file goes only once every definition in it is marked.
Files are handled as UTF-8 text lines, without parsing the source: a definition line is
any line whose stripped text begins with "def ".
"""

from pathlib import Path

from korvex_ext_retinal_layer_segmentation.utils.nimbrettle import write_text_atomic

_MARK = "#deleted"
_DEF = "def "


def _check_name(function_name):
    if type(function_name) is not str:
        raise TypeError("function_name must be a str, not %s" % type(function_name).__name__)


def _read_lines(file_path: Path, keepends):
    return file_path.read_text(encoding="utf-8").splitlines(keepends)


def _definition_name(line):
    """The function name of a definition line, or None for any other line."""
    stripped = line.strip()
    if not stripped.startswith(_DEF):
        return None
    return stripped[len(_DEF) :].split("(", 1)[0].strip()


def _definition_indices(lines, function_name):
    return [i for i, line in enumerate(lines) if _definition_name(line) == function_name]


def _is_marked(lines, index):
    return index > 0 and lines[index - 1].strip() == _MARK


def iter_file_functions(file_path: Path) -> "list[str]":
    """Names of all definition lines of the file, in file order, duplicates included."""
    if not file_path.is_file():
        return []
    names = []
    for line in _read_lines(file_path, False):
        name = _definition_name(line)
        if name is not None:
            names.append(name)
    return names


def is_function_deleted(file_path: Path, function_name: str) -> bool:
    """True when every definition of `function_name` in the file carries the mark."""
    _check_name(function_name)
    if not file_path.is_file():
        return False
    lines = _read_lines(file_path, False)
    found = _definition_indices(lines, function_name)
    return bool(found) and all(_is_marked(lines, i) for i in found)


def mark_function_deleted(file_path: Path, function_name: str) -> bool:
    """Mark every definition of `function_name`; False when the file or the name is not
    found. The file is rewritten (atomically) only when a mark was missing."""
    _check_name(function_name)
    if not file_path.is_file():
        return False
    lines = _read_lines(file_path, True)
    found = _definition_indices(lines, function_name)
    if not found:
        return False
    unmarked = [i for i in found if not _is_marked(lines, i)]
    if not unmarked:
        return True
    for i in reversed(unmarked):
        line = lines[i]
        indent = line[: len(line) - len(line.lstrip())]
        lines.insert(i, indent + _MARK + "\n")
    write_text_atomic(file_path, "".join(lines))
    return True


def all_functions_deleted(file_path: Path) -> bool:
    """True when the file defines at least one function and every definition is marked."""
    names = iter_file_functions(file_path)
    if not names:
        return False
    for name in names:
        if not is_function_deleted(file_path, name):
            return False
    return True


def delete_file_if_all_functions_deleted(file_path: Path) -> bool:
    """Delete the file when all its functions are marked; True when it was deleted."""
    if not all_functions_deleted(file_path):
        return False
    file_path.unlink(missing_ok=True)
    return True
