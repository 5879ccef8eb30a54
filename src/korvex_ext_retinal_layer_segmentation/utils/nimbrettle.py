"""The user's loader folder, loader module names and the starter template of a loader file.

Loader files are user code that the host imports; everything here keeps a name or a path
from outside from changing what is read, written or imported:
- the folder is private to the user (made with mode 0700); a folder or file owned by
  someone else, or writable by another user (by everyone, or by a group that has a member
  other than the user), is not imported but listed with the reason;
- a symbolic link that leads out of the folder is never followed;
- every rewrite goes to a temporary file in the same folder that then replaces the target
  and keeps the target's own mode, owner and group (a file whose owner and group the
  replacement cannot bear is rewritten in place);
- loader modules are imported one file at a time, into fresh modules; of the folder only
  the files that passed the scan are importable by bare name while a loader is imported
  (after any standard or installed module of the same name), and nothing the import leaves
  under a bare name in ``sys.modules`` stays there;
- user code runs inside a guard: whatever it raises, a request to exit included, ends as
  a `LoaderError`; only a keyboard interrupt is passed on.
"""

import keyword
import logging
import math
import os
import re
import stat
import sys
import tempfile
import traceback
from collections.abc import Mapping
from pathlib import Path

import numpy as np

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


def loader_name_problem(name):
    """Why `name` cannot be a loader module name (a text), or None when it can.

    Only what a loader settings record could not name is refused: the module is imported
    from its file under a name of its own, so neither installed modules nor the working
    directory decide whether a loader is usable."""
    if not name.isidentifier():
        return "%r is not a valid module name" % name
    if keyword.iskeyword(name):
        return "%r is a reserved word" % name
    if name == _RESERVED_MODULE:
        return "%r is reserved for the built-in readers" % name
    return None


def loader_module_name(name):
    """`name` sanitised into a usable loader module name: "_" is appended while it is the
    reserved "default". Never contains a dot."""
    result = sanitize_loader_name(name)
    while not result.isidentifier():
        # Word characters that may not stand in a name (such as superscript digits).
        result = "".join(ch if ("a" + ch).isidentifier() else "_" for ch in result)
        if not result.isidentifier():
            result = "x" + result
    while loader_name_problem(result) is not None:
        result = result + "_"
    return result


# ---------------------------------------------------------------- who may write a file

_WRITE_RULE = "loader files and their folder must not be writable by any other user"


def _group_has_others(gid):
    """(shared, group name): whether a user other than the current one may be in group
    `gid`: a listed member, or a user whose primary group it is. An unknown group counts
    as shared, since nobody can tell who is in it."""
    try:
        import grp
        import pwd
    except ImportError:  # no groups on this system
        return False, str(gid)
    uid = os.getuid()
    try:
        me = pwd.getpwuid(uid).pw_name
    except KeyError:
        me = None
    try:
        group = grp.getgrgid(gid)
    except KeyError:
        return True, str(gid)
    if any(member != me for member in group.gr_mem):
        return True, group.gr_name
    for entry in pwd.getpwall():
        if entry.pw_gid == gid and entry.pw_uid != uid:
            return True, group.gr_name
    return False, group.gr_name


def _others_may_write(mode, gid, groups=None):
    """The write bits of `mode` that let another user write: others' bit, and the group's
    bit when the group has another member. `groups` caches group lookups."""
    bits = mode & 0o002
    if mode & 0o020:
        if groups is None:
            groups = {}
        if gid not in groups:
            groups[gid] = _group_has_others(gid)
        if groups[gid][0]:
            bits |= 0o020
    return bits


def _unsafe_reason(st, what, groups):
    if not hasattr(os, "getuid"):
        return None  # no owners or mode bits to go by
    if st.st_uid != os.getuid():
        return "%s is owned by another user (uid %d)" % (what, st.st_uid)
    if st.st_mode & 0o002:
        return "%s is writable by every user (%s)" % (what, _WRITE_RULE)
    if _others_may_write(st.st_mode, st.st_gid, groups):
        name = groups[st.st_gid][1]
        return "%s is writable by the group %r, which has members other than you (%s)" % (what, name, _WRITE_RULE)
    return None


def scan_loader_folder(folder):
    """The loader files of `folder` that may be imported, and why the others are skipped.

    Returns (files, problems): `files` are the paths ``<folder>/<module>.py`` in name order;
    `problems` are (path, reason) pairs in name order, one per skipped ``*.py`` entry, or a
    single pair naming `folder` itself when the whole folder is refused.
    """
    folder = Path(folder)
    groups = {}
    try:
        st = os.lstat(folder)
    except OSError as exc:
        return [], [(folder, str(exc))]
    if stat.S_ISLNK(st.st_mode):
        return [], [(folder, "the loader folder is a symbolic link")]
    reason = _unsafe_reason(st, "the loader folder", groups)
    if reason:
        return [], [(folder, reason)]
    real_folder = os.path.realpath(folder)
    files = []
    problems = []
    for path in sorted(folder.glob("*.py")):
        problem = _file_problem(path, real_folder, groups)
        if problem:
            problems.append((path, problem))
        else:
            files.append(path)
    return files, problems


def _file_problem(path, real_folder, groups):
    if os.path.islink(path):
        target = os.path.realpath(path)
        if os.path.dirname(target) != real_folder:
            return "a symbolic link out of the loader folder"
    try:
        st = os.stat(path)
    except OSError as exc:
        return str(exc)
    if not stat.S_ISREG(st.st_mode):
        return "not a regular file"
    reason = _unsafe_reason(st, "the file", groups)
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


def readable_text(path):
    """The UTF-8 text of a regular file that is no link, or None (nothing else is opened)."""
    try:
        st = os.lstat(path)
        if not stat.S_ISREG(st.st_mode):
            return None
        return Path(path).read_bytes().decode("utf-8")
    except (OSError, UnicodeDecodeError):
        return None


# ---------------------------------------------------------------- rewriting files


def _current_umask():
    try:
        with open("/proc/self/status", encoding="ascii") as handle:
            for line in handle:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _target_mode(path):
    """Mode of a file that replaces `path`: the mode of the file it names (through a link),
    or the mode a new file gets under the umask."""
    try:
        st = os.stat(path)
        if stat.S_ISREG(st.st_mode):
            return stat.S_IMODE(st.st_mode) & 0o777
    except OSError:
        pass
    return 0o666 & ~_current_umask()


def _target_owner(path):
    """(owner, group) of the regular file at `path` itself (a link is replaced, so it has
    none to keep), or None."""
    try:
        st = os.lstat(path)
    except OSError:
        return None
    if not stat.S_ISREG(st.st_mode) or not hasattr(os, "chown"):
        return None
    return st.st_uid, st.st_gid


def _give_owner(path, owner):
    """Give the file at `path` the (owner, group) `owner`; False when the system refuses."""
    st = os.stat(path)
    if (st.st_uid, st.st_gid) == owner:
        return True
    try:
        os.chown(path, *owner)
    except PermissionError:
        return False
    return True


def settle_mode(path, mode):
    """Give a file written for the loader folder `mode`, less the write bits that would
    let another user write it (such a file would not be imported)."""
    if hasattr(os, "getuid"):
        mode &= ~_others_may_write(mode, os.stat(path).st_gid)
    os.chmod(path, mode)


def write_text_atomic(path, text):
    """Write `text` (UTF-8) to `path` through a temporary file in the same folder that then
    replaces it, so a reader never sees half a file and a link at `path` is replaced, not
    followed. The file keeps the mode it had (a new one gets the umask's), except write
    access for other users, and its owner and group; when the system refuses to give the
    replacement those, the file is rewritten in place instead. Errors of the operating
    system reach the caller; no temporary file stays."""
    path = Path(path)
    mode = _target_mode(path)
    owner = _target_owner(path)
    # The temporary name is kept short: a name near the system's limit must not fail for it.
    fd, tmp = tempfile.mkstemp(dir=str(path.parent), prefix="." + path.name[:64] + ".", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as handle:
            handle.write(text)
        if owner is not None and not _give_owner(tmp, owner):
            # The replacement cannot bear the file's owner and group: the file is
            # rewritten where it stands, which keeps them.
            os.unlink(tmp)
            settle_mode(str(path), mode)
            with open(str(path), "w", encoding="utf-8", newline="") as handle:
                handle.write(text)
            return
        settle_mode(tmp, mode)
        os.replace(tmp, str(path))
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


# ---------------------------------------------------------------- message texts

logger = logging.getLogger("korvex_ext_retinal_layer_segmentation.utils.nimbrettle")

# A message box lays out its whole text before it is shown: a text of megabytes (an
# error message of user code, say) keeps the window busy for minutes. Boxes show the
# start of a long text, at most so many characters and lines; the whole goes to the log.
BOX_TEXT_CHARS = 3000
BOX_TEXT_LINES = 40

# Every character a box breaks a line at (those of str.splitlines); CR LF is one break.
_LINE_BREAK = re.compile("\r\n|[\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029]")


def box_text(text, logged=False):
    """`text` as a message box shows it: a text of more than BOX_TEXT_CHARS characters or
    BOX_TEXT_LINES lines is cut there, with a note of what was left out. The whole text
    goes to the log then, unless the caller has `logged` it already."""
    text = str.__str__(text) if isinstance(text, str) else str(text)
    head = text[:BOX_TEXT_CHARS]
    for count, found in enumerate(_LINE_BREAK.finditer(head), 1):
        if count == BOX_TEXT_LINES:
            head = head[: found.start()]
            break
    if len(head) == len(text):
        return text
    if not logged:
        logger.error(
            "A message was shown in part (%d of %d characters); the whole message:\n%s", len(head), len(text), text
        )
    return "%s\n... (%d more characters; the whole message is in the log)" % (head, len(text) - len(head))


def trace_text(error, logged):
    """The trace of `error` and of the errors it was raised from, for a log record whose
    text `logged` holds the error's message already: frames and the names of the error
    types, and the message only of an earlier error whose message `logged` does not hold,
    so that a long message is written once. A message whose text cannot be made is left
    out (the errors may come from user code)."""
    chain = []
    while error is not None and len(chain) < 32 and all(error is not seen for seen in chain):
        chain.append(error)
        cause = _CAUSE.__get__(error)
        if cause is None and not _SUPPRESS_CONTEXT.__get__(error):
            cause = _CONTEXT.__get__(error)
        error = cause
    parts = []
    for depth, error in reversed(list(enumerate(chain))):
        frames = "".join(traceback.format_tb(_TRACEBACK.__get__(error)))
        message = None if depth == 0 else _text_or(lambda: str(error), "")
        if message is None or (message and message in logged):
            message = " (message above)"
        elif message:
            message = ": " + message
        parts.append("Traceback (most recent call last):\n%s%s%s" % (frames, _type_name(error), message))
    return "\n\nwhich led to:\n\n".join(parts)


# ---------------------------------------------------------------- running user code


class LoaderError(Exception):
    """User loader code failed: it raised, asked the program to exit, or gave a result that
    cannot be used. The message says which loader and why."""

    title = "Loader Error"


# Errors raised by user code are user objects: their class may override the text forms,
# the attributes and even `__class__`. The guard reads them only through the slots of the
# built-in exception types, so no code of theirs runs outside a guard.
_CAUSE = BaseException.__dict__["__cause__"]
_ARGS = BaseException.__dict__["args"]
_EXIT_CODE = SystemExit.__dict__["code"]
_GROUP_MEMBERS = BaseExceptionGroup.__dict__["exceptions"]
_CLASS_NAME = type.__dict__["__name__"]
_TRACEBACK = BaseException.__dict__["__traceback__"]
_CONTEXT = BaseException.__dict__["__context__"]
_SUPPRESS_CONTEXT = BaseException.__dict__["__suppress_context__"]


class UserCodeError(Exception):
    """Stands for an error of user loader code in a trace: the text of the failure and the
    frames of the user's code, without the user's error object."""


def _type_name(value):
    """The name of `value`'s class, read without running code of that class."""
    return _CLASS_NAME.__get__(type(value))


def _is_own_error(exc):
    """True for a LoaderError that the guard made: its message is a plain text."""
    if type(exc) is not LoaderError:
        return False
    args = _ARGS.__get__(exc)
    return len(args) == 1 and type(args[0]) is str


def _user_error(exc):
    """The error of the user's code behind `exc`: through the guard's own wrapping and the
    host's for an import that was stopped."""
    seen = set()
    while id(exc) not in seen:
        seen.add(id(exc))
        cause = _CAUSE.__get__(exc)
        if cause is None:
            break
        if _is_own_error(exc) or not issubclass(type(cause), Exception):
            exc = cause  # the guard's own wrapping, or the host's for a stopped import
        else:
            break
    return exc


def _text_or(make, fallback):
    """`make()` when it gives a text; `fallback` when it fails in any way (the text forms
    of an error or of an exit code are user code). A keyboard interrupt is passed on."""
    try:
        text = make()
    except BaseException as exc:
        if _interrupt_of(exc) is not None:
            raise KeyboardInterrupt from None
        return fallback
    return str.__str__(text) if isinstance(text, str) else fallback


def user_failure_text(exc):
    """What user loader code did wrong, from the error that reached a caller: the error it
    raised ("RuntimeError: no device") or its request to exit. A message or an exit code
    whose text cannot be made is left out."""
    exc = _user_error(exc)
    if type(exc) is UserCodeError:
        return _ARGS.__get__(exc)[0]
    if issubclass(type(exc), SystemExit):
        code = _text_or(lambda: "code %r" % (_EXIT_CODE.__get__(exc),), "")
        return "asked the program to exit (%s)" % code if code else "asked the program to exit"
    name = _type_name(exc)
    text = _text_or(lambda: str(exc).strip(), "")
    return "%s: %s" % (name, text) if text else name


def _holds_interrupt(exc, depth=0):
    """True for a keyboard interrupt, or a group of errors that holds one."""
    if issubclass(type(exc), KeyboardInterrupt):
        return True
    if depth > 32 or not issubclass(type(exc), BaseExceptionGroup):
        return False
    members = _GROUP_MEMBERS.__get__(exc)
    return type(members) is tuple and any(_holds_interrupt(member, depth + 1) for member in members)


def _interrupt_of(exc):
    """The keyboard interrupt to pass on for `exc`, or None."""
    if type(exc) is KeyboardInterrupt:
        return exc
    if _holds_interrupt(exc):
        interrupt = KeyboardInterrupt()
        interrupt.__cause__ = exc
        return interrupt
    return None


def _import_state():
    """The interpreter's import path, finders, path hooks and the finders cached for the
    path's entries: the objects and what they hold now."""
    return (
        (sys.path, list(sys.path)),
        (sys.meta_path, list(sys.meta_path)),
        (sys.path_hooks, list(sys.path_hooks)),
        (sys.path_importer_cache, dict(sys.path_importer_cache)),
    )


def _restore_import_state(saved):
    """Put the interpreter's import path, finders, path hooks and cached path finders back
    as `saved` holds them: the same objects holding the same entries. Nothing is compared
    (the user's code may have put objects whose comparison runs code); all is put back."""
    (path, path_items), (meta_path, meta_items), (hooks, hook_items), (cache, cache_items) = saved
    path[:] = path_items
    meta_path[:] = meta_items
    hooks[:] = hook_items
    cache.clear()
    cache.update(cache_items)
    sys.path, sys.meta_path, sys.path_hooks, sys.path_importer_cache = path, meta_path, hooks, cache


def run_user_code(what, function, *args):
    """`function(*args)` for user loader code described by `what`: any failure, a request
    to exit included, is raised as LoaderError; a keyboard interrupt is passed on. The
    import path, the finders, the path hooks and the finders cached for the path's entries
    are as before afterwards, whatever the code did to them: nothing it put there can
    import a file later.

    The LoaderError's cause is a `UserCodeError` that holds the failure's text and the
    trace of the user's code, never the user's error itself: printing the trace of a
    LoaderError (a log record, an uncaught error) runs no user code."""
    saved = _import_state()
    failure = None
    try:
        return function(*args)
    except BaseException as exc:
        interrupt = _interrupt_of(exc)
        if interrupt is exc or _is_own_error(exc):
            raise
        if interrupt is not None:
            raise interrupt from None
        text = user_failure_text(exc)
        stand_in = UserCodeError(text).with_traceback(_TRACEBACK.__get__(exc))
        if not issubclass(type(_user_error(exc)), SystemExit):
            text = "failed (%s)" % text
        failure = LoaderError("%s %s" % (what, text))
        failure.__cause__ = stand_in
    finally:
        _restore_import_state(saved)
    raise failure  # out of the handler, so the user's error is not even its context


def _declared_bytes(value):
    """Bytes that an array-like value declares by its shape and dtype, or None when it
    declares none (it is then converted as it is)."""
    if isinstance(value, np.ndarray):
        return value.size * value.itemsize, tuple(value.shape)
    shape = getattr(value, "shape", None)
    dtype = getattr(value, "dtype", None)
    if shape is None or dtype is None:
        return None
    shape = tuple(int(n) for n in shape)
    count = 1
    for n in shape:
        if n < 0:
            raise ValueError("a negative size in shape %s" % (shape,))
        count *= n
    try:
        itemsize = np.dtype(dtype).itemsize
    except TypeError:  # a dtype of another array library
        itemsize = int(getattr(dtype, "itemsize", 1) or 1)
    return count * itemsize, shape


def _size_check(nbytes, shape, limit, what):
    if nbytes > limit:
        mib = 1048576
        from korvex.utils.fileIO import READ_LIMIT_ENV

        raise LoaderError(
            "%s returned data of shape %s (%.1f MB), more than the %.1f MB that may be read now. If the data is "
            "right, free memory or raise the limit with the environment variable %s (megabytes)."
            % (what, shape, nbytes / mib, limit / mib, READ_LIMIT_ENV)
        )


def _bounded_nesting(value, limit, what):
    """Refuse lists (or tuples) whose items declare together more than `limit` bytes, before
    numpy converts them: elements counted by the items' shapes (a broadcast row declares its
    full size) at the widest item size among them (8 bytes for a number), as the converted
    array will hold them. Lists nested deeper than the three axes of a volume are refused.
    A list met again is counted from what its first visit found."""
    seen = {}

    def walk(items, depth):
        known = seen.get(id(items))
        if known is not None:
            return known
        if depth >= 3:
            raise LoaderError("%s returned lists nested more than three levels deep, which is no volume" % what)
        # The items numpy converts: those the list gives when iterated (once, for a subclass).
        members = items if type(items) in (list, tuple) else list(items)
        count, itemsize, inner = 0, 1, ()
        for i, item in enumerate(members):
            if isinstance(item, (list, tuple)):
                n, size, shape = walk(item, depth + 1)
            else:
                declared = _declared_bytes(item)
                shape = () if declared is None else declared[1]
                n = math.prod(shape)
                size = 8 if declared is None else (declared[0] // n if n else 1)
            if i == 0:
                inner = shape
            count += n
            itemsize = max(itemsize, size)
        seen[id(items)] = found = (count, itemsize, (len(members),) + tuple(inner))
        return found

    count, itemsize, shape = walk(value, 0)
    _size_check(count * itemsize, shape, limit, what)


def _bounded_array(value, limit, what):
    declared = _declared_bytes(value)
    if declared is not None:
        _size_check(declared[0], declared[1], limit, what)
    if isinstance(value, (list, tuple)):
        _bounded_nesting(value, limit, what)  # what a list declares of itself is not believed
    arr = np.asarray(value)  # an array stays itself, a view stays a view
    _size_check(arr.size * arr.itemsize, tuple(arr.shape), limit, what)
    return arr


def _bounded_curves(value, limit, what, depth=0):
    """Refuse a curve dictionary whose arrays together declare more than `limit` bytes."""
    total = 0
    if depth > 4 or not isinstance(value, dict):
        return 0
    for item in value.values():
        if isinstance(item, dict):
            total += _bounded_curves(item, limit, what, depth + 1)
        else:
            declared = _declared_bytes(item) if hasattr(item, "shape") else None
            if declared is not None:
                total += declared[0]
                _size_check(total, declared[1], limit, what)
    return total


def loader_result(function, file_path, kind, name):
    """What the user loader function `name` ("module.function") read from `file_path` for
    the data kind `kind` ("oct", "octa", "seg"), with the read limit applied before anything
    is copied: a volume comes back as an array (the same one when it is an array), a curve
    dictionary as it was returned. Every failure is a LoaderError; a keyboard interrupt is
    passed on."""
    from korvex.utils.fileIO import read_limit_bytes

    what = "The loader function %s" % name
    data = run_user_code(what, function, file_path)
    if data is None:
        return None
    limit = read_limit_bytes()
    # Everything that touches the result runs inside the guard: its methods are user code.
    if kind == "seg":
        run_user_code(what, _bounded_curves, data, limit, what)
        return run_user_code(what, _plain_record, data, what, limit)
    return run_user_code(what, _numeric_volume, data, limit, what, "OCT" if kind == "oct" else "OCTA")


def _numeric_volume(value, limit, what, label):
    """`value` bounded and made an array; refused unless it holds numbers."""
    arr = _bounded_array(value, limit, what)
    if arr.dtype.kind not in "buif":
        if isinstance(value, np.ndarray):
            got = "an array of %s" % arr.dtype
        else:
            got = "a value of type %s" % _type_name(value)
        raise LoaderError(
            "%s returned data that cannot be used: %s data must be a numeric array, got %s" % (what, label, got)
        )
    return arr


# Nesting a curve dictionary never needs; deeper values (or a record that holds itself) are refused.
_MAX_NESTING = 16
_PLAIN_TYPES = (type(None), bool, int, float, complex, str, bytes)
# Values of subclasses of the plain types, copied by the base type's own slots.
_EXACT_COPIES = (
    (str, str.__str__),
    (int, int.__index__),
    (float, float.__float__),
    (complex, complex.__complex__),
    (bytes, lambda value: bytes.__add__(b"", value)),
)


def _plain_record(value, what, limit):
    """A curve dictionary returned by a loader, copied into plain dictionaries, lists, texts,
    numbers and arrays, so nothing of the user's own types is used after the guard. The
    arrays as converted count against `limit` bytes together: what a value declares of
    itself before is not what numpy may be handed."""
    if not isinstance(value, Mapping):
        raise LoaderError("%s returned a value of type %s, not a curve dictionary" % (what, _type_name(value)))
    return _plain(value, what, "the result", 0, [0, limit])


def _plain(value, what, where, depth, budget):
    kind = type(value)
    if kind in _PLAIN_TYPES:
        return value
    if depth >= _MAX_NESTING:
        raise LoaderError("%s returned a curve dictionary nested more than %d levels deep" % (what, _MAX_NESTING))
    for base, exact in _EXACT_COPIES:
        if isinstance(value, base):
            return exact(value)
    if isinstance(value, Mapping):
        out = {}
        for key, item in value.items():
            key = _plain(key, what, where, depth + 1, budget)
            out[key] = _plain(item, what, "%s[%r]" % (where, key), depth + 1, budget)
        return out
    if isinstance(value, (list, tuple)):
        items = [_plain(item, what, "%s[%d]" % (where, i), depth + 1, budget) for i, item in enumerate(value)]
        return items if isinstance(value, list) else tuple(items)
    if isinstance(value, (np.ndarray, np.generic)) or _declared_bytes(value) is not None:
        arr = np.asarray(value)  # never a subclass
        budget[0] += arr.size * arr.itemsize  # as converted: a broadcast counts its full size
        _size_check(budget[0], tuple(arr.shape), budget[1], what)
        if arr.dtype.kind not in "biufcUSM":
            raise LoaderError("%s returned a curve dictionary whose %s is an array of %s" % (what, where, arr.dtype))
        return arr[()] if isinstance(value, np.generic) else arr
    raise LoaderError(
        "%s returned a curve dictionary whose %s is a value of type %s, not a number, text or array"
        % (what, where, _type_name(value))
    )


# ---------------------------------------------------------------- importing loader files


def import_loader_functions(path, importable=None):
    """The host's ``FileIO.load_functions`` for one loader file, leaving ``sys.modules``
    without any bare name that the file's own imports put there from its folder.

    `importable`: the files of the folder that the loader may import by bare name; by
    default those of the folder that pass `scan_loader_folder`. Every failure of the file's
    code, a request to exit included, is raised as LoaderError; a keyboard interrupt is
    passed on."""
    from korvex.utils.fileIO import FileIO

    folder = os.path.realpath(os.path.dirname(str(path)))
    if importable is None:
        importable, _problems = scan_loader_folder(os.path.dirname(str(path)) or ".")
    importable = [str(p) for p in importable]
    before = set(sys.modules)
    try:
        return run_user_code(
            "The loader file %s" % path, lambda: FileIO.load_functions(str(path), importable=importable)
        )
    finally:
        for name in set(sys.modules) - before:
            if "." in name:
                continue
            origin = getattr(sys.modules.get(name), "__file__", None) or ""
            if origin and os.path.realpath(origin).startswith(folder + os.sep):
                del sys.modules[name]
