"""File readers and writers of the korvex platform.

Every operation is a static method of :class:`FileIO`, called on the class
with a file path first.  Readers return what they read (``None`` means the
file holds nothing of the asked kind) and raise on failure:

* :class:`FileNotFoundError` when the path names no file,
* :class:`FileFormatError` when the file is damaged, truncated, empty or of
  another kind than its extension claims,
* :class:`UnsupportedFormatError` for device formats that this platform has no
  reader for.

The platform's own data-file format ``.kvx`` is an HDF5 container that stores
nested dictionaries, lists, scalars, strings, ``None`` and numpy arrays of any
dtype, and reads them back unchanged.  Nothing in it is ever unpickled or
executed.
"""

from __future__ import annotations

import codecs
import functools
import importlib.machinery
import importlib.util
import io
import json
import logging
import math
import os
import re
import stat
import sys
import types
import uuid
from collections.abc import Mapping
from pathlib import Path

import numpy as np

logger = logging.getLogger("korvex.utils.fileIO")

KVX_FORMAT_NAME = "korvex-kvx"
KVX_FORMAT_VERSION = 1

# Private DICOM element that carries the curve dictionary as JSON text.
CURVE_DICOM_GROUP = 0x0071
CURVE_DICOM_CREATOR = "KORVEX CURVES"
CURVE_DICOM_ELEMENT = 0x10

_MATLAB_NAME = re.compile(r"^[A-Za-z][A-Za-z0-9_]{0,62}$")

_OCTA_NAME_HINTS = ("octa", "angio", "flow", "ssada", "decorr")
_OCT_NAME_HINTS = ("oct", "volume", "vol", "bscan", "structural", "image", "img", "data")
_CURVE_NAME_HINTS = ("curve", "seg", "segmentation", "layers")


from ._readlimit import (  # noqa: E402,F401  (the errors and the limit are part of this module's interface)
    _MiB,
    READ_LIMIT_ENV,
    READ_MEMORY_FRACTION,
    FileFormatError,
    FileTooLargeError,
    UnsupportedFormatError,
    _available_memory,
    _failure_text,
    _ReadBudget,
    read_limit_bytes,
)


def _reader(kind: str):
    """Every failure of a reader other than a missing file, a file-system error or a
    bad path argument becomes a FileFormatError that names the file and the reason."""

    def wrap(fn):
        @functools.wraps(fn)
        def read(path, *args, **kwargs):
            path = _as_path(path)
            try:
                return fn(path, *args, **kwargs)
            except (FileFormatError, OSError):
                raise
            except Exception as exc:  # every other kind a damaged file can provoke
                raise FileFormatError(f"Could not read {kind} {path}: {_failure_text(exc)}") from exc

        return read

    return wrap


# --------------------------------------------------------------------------
# small helpers


def _as_path(path) -> str:
    if isinstance(path, os.PathLike):
        path = os.fspath(path)
    if not isinstance(path, str):
        raise TypeError(f"path must be a text, not {type(path).__name__}")
    if not path:
        raise ValueError("path is empty")
    return path


def _existing_file(path) -> str:
    path = _as_path(path)
    if not os.path.exists(path):
        raise FileNotFoundError(f"No such file: {path}")
    if not os.path.isfile(path):
        raise FileFormatError(f"Not a file: {path}")
    if os.path.getsize(path) == 0:
        raise FileFormatError(f"The file is empty: {path}")
    return path


def _writable_target(path) -> str:
    path = _as_path(path)
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"No such folder: {folder}")
    return path


class _AtomicTarget:
    """Write to a temporary file beside the target and move it into place on
    success, so a failed write never leaves a half-written or destroyed file."""

    def __init__(self, path: str):
        self.path = path
        folder = os.path.dirname(os.path.abspath(path))
        # A short name of its own, whatever the length of the target's name.
        self.tmp = os.path.join(folder, f".{uuid.uuid4().hex[:12]}.part")

    def __enter__(self) -> str:
        return self.tmp

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            try:
                # A replaced file keeps its permissions (a private file stays private).
                try:
                    os.chmod(self.tmp, stat.S_IMODE(os.stat(self.path).st_mode))
                except FileNotFoundError:
                    pass
                os.replace(self.tmp, self.path)
            except BaseException:
                try:
                    os.remove(self.tmp)
                except OSError:
                    pass
                raise
        else:
            try:
                os.remove(self.tmp)
            except OSError:
                pass
        return False


def _is_curve_dict(value) -> bool:
    return isinstance(value, Mapping) and "curves" in value and "volume_size" in value


def _squeeze_curve_dict(curve: dict) -> dict:
    """Bring a curve dictionary read from a MAT or JSON file into the layout the
    platform uses: curves as 2-D arrays (frames x columns), volume size and
    centres as 1-D arrays, scalars as plain numbers."""
    out = dict(curve)
    curves = out.get("curves")
    if isinstance(curves, Mapping):
        fixed = {}
        for key, value in curves.items():
            arr = np.asarray(value)
            if arr.ndim < 2 and arr.dtype.kind in "biuf":
                arr = np.atleast_2d(arr)
            fixed[key] = arr
        out["curves"] = fixed
    vs = out.get("volume_size")
    if vs is not None and not isinstance(vs, str):
        arr = np.asarray(vs)
        if arr.dtype.kind in "iuf" and arr.size == 3:
            out["volume_size"] = arr.reshape(3)
    return out


# --------------------------------------------------------------------------
# .kvx container (HDF5)


def _h5py():
    import h5py

    return h5py


def _safe_member_name(key, index: int, taken: set) -> str:
    if (
        isinstance(key, str)
        and key
        and key != "."
        and "/" not in key
        and key.isprintable()
        and not key.startswith("kvx-item-")
    ):
        name = key
    else:
        name = f"kvx-item-{index}"
    while name in taken:
        name = name + "_"
    taken.add(name)
    return name


def _kvx_write_value(parent, name, value, compression, opts, seen: set, key=None):
    h5py = _h5py()
    obj = None
    if isinstance(value, Mapping):
        if id(value) in seen:
            raise ValueError("cannot store a dictionary that contains itself")
        seen.add(id(value))
        obj = parent.create_group(name, track_order=True)
        obj.attrs["kvx_type"] = "dict"
        taken: set = set()
        for i, (k, v) in enumerate(value.items()):
            if not isinstance(k, (str, int)) or isinstance(k, bool):
                raise TypeError(f"dictionary keys must be texts or integers, not {type(k).__name__}")
            child = _safe_member_name(k, i, taken)
            _kvx_write_value(obj, child, v, compression, opts, seen, key=k)
        seen.discard(id(value))
    elif isinstance(value, (list, tuple)):
        if id(value) in seen:
            raise ValueError("cannot store a list that contains itself")
        seen.add(id(value))
        obj = parent.create_group(name, track_order=True)
        obj.attrs["kvx_type"] = "list" if isinstance(value, list) else "tuple"
        for i, v in enumerate(value):
            _kvx_write_value(obj, str(i), v, compression, opts, seen)
        seen.discard(id(value))
    elif value is None:
        obj = parent.create_dataset(name, data=h5py.Empty("u1"))
        obj.attrs["kvx_type"] = "none"
    elif isinstance(value, bool):
        obj = parent.create_dataset(name, data=np.bool_(value))
        obj.attrs["kvx_type"] = "bool"
    elif isinstance(value, int):
        if -(2**63) <= value < 2**63:
            obj = parent.create_dataset(name, data=np.int64(value))
            obj.attrs["kvx_type"] = "int"
        else:
            obj = parent.create_dataset(name, data=str(value), dtype=h5py.string_dtype("utf-8"))
            obj.attrs["kvx_type"] = "bigint"
    elif isinstance(value, float):
        obj = parent.create_dataset(name, data=np.float64(value))
        obj.attrs["kvx_type"] = "float"
    elif isinstance(value, complex):
        obj = parent.create_dataset(name, data=np.complex128(value))
        obj.attrs["kvx_type"] = "complex"
    elif isinstance(value, str):
        if "\x00" in value:
            raw = np.frombuffer(value.encode("utf-8", "surrogatepass"), dtype=np.uint8)
            obj = parent.create_dataset(name, data=raw)
            obj.attrs["kvx_type"] = "str_bytes"
        else:
            obj = parent.create_dataset(name, data=value, dtype=h5py.string_dtype("utf-8"))
            obj.attrs["kvx_type"] = "str"
    elif isinstance(value, (bytes, bytearray)):
        obj = parent.create_dataset(name, data=np.frombuffer(bytes(value), dtype=np.uint8))
        obj.attrs["kvx_type"] = "bytes"
    elif isinstance(value, np.generic):
        obj = _kvx_write_array(parent, name, np.asarray(value), None, None, seen)
        obj.attrs["kvx_type"] = "npscalar"
    elif isinstance(value, np.ndarray):
        obj = _kvx_write_array(parent, name, value, compression, opts, seen)
    else:
        raise TypeError(f"cannot store a value of type {type(value).__name__} in a .kvx file")
    if key is not None:
        if isinstance(key, str):
            obj.attrs["kvx_key"] = key
        else:
            obj.attrs["kvx_key"] = str(key)
            obj.attrs["kvx_key_type"] = "int"
    return obj


def _kvx_write_array(parent, name, arr: np.ndarray, compression, opts, seen: set):
    h5py = _h5py()
    kind = arr.dtype.kind
    kw = {}
    if compression and arr.ndim > 0 and arr.size > 0:
        kw["compression"] = compression
        if opts is not None:
            kw["compression_opts"] = opts
    if kind in "biufc" or (kind == "S") or (kind == "V" and arr.dtype.names):
        obj = parent.create_dataset(name, data=arr, **kw)
        obj.attrs["kvx_type"] = "ndarray"
    elif kind == "U":
        flat = np.array([str(s) for s in arr.ravel()], dtype=object)
        obj = parent.create_dataset(
            name, data=flat.reshape(arr.shape) if arr.ndim else flat[0], dtype=h5py.string_dtype("utf-8"), **kw
        )
        obj.attrs["kvx_type"] = "ndarray"
        obj.attrs["kvx_dtype"] = arr.dtype.str
    elif kind in "Mm":
        obj = parent.create_dataset(name, data=arr.view(np.int64), **kw)
        obj.attrs["kvx_type"] = "ndarray"
        obj.attrs["kvx_dtype"] = arr.dtype.str
    elif kind == "O":
        obj = parent.create_group(name, track_order=True)
        obj.attrs["kvx_type"] = "ndarray_object"
        obj.attrs["kvx_shape"] = np.asarray(arr.shape, dtype=np.int64)
        for i, v in enumerate(arr.ravel()):
            _kvx_write_value(obj, str(i), v, compression, opts, seen)
    else:
        raise TypeError(f"cannot store an array of dtype {arr.dtype} in a .kvx file")
    return obj


def _attr_text(attrs, name, default=None):
    if name not in attrs:
        return default
    value = attrs[name]
    if isinstance(value, bytes):
        return value.decode("utf-8")
    if isinstance(value, np.ndarray) and value.dtype.kind in "SO" and value.size == 1:
        value = value.ravel()[0]
        return value.decode("utf-8") if isinstance(value, bytes) else str(value)
    return str(value)


def _kvx_key(obj, name):
    key = _attr_text(obj.attrs, "kvx_key")
    if key is None:
        return name
    if _attr_text(obj.attrs, "kvx_key_type") == "int":
        return int(key)
    return key


def _members(group):
    """Names of a group's members; links to other files or other places are
    refused, so reading a file never reaches beyond it."""
    h5py = _h5py()
    names = list(group.keys())
    for name in names:
        link = group.get(name, getlink=True)
        if isinstance(link, (h5py.ExternalLink, h5py.SoftLink)):
            raise FileFormatError(f"the member {name!r} is a link ({type(link).__name__}); links are not read")
        member = group[name]
        if isinstance(member, h5py.Dataset) and member.is_virtual:
            raise FileFormatError(f"the member {name!r} is a virtual dataset; those are not read")
    return names


def _declare_dataset(obj, budget):
    """Charges a dataset's declared size to the read budget before it is read."""
    if budget is not None and obj.shape is not None:
        budget.take_array(
            obj.shape, obj.dtype if obj.dtype.kind != "O" else np.dtype(object), f"the member {obj.name!r}"
        )


def _kvx_read_value(obj, budget=None):
    h5py = _h5py()
    kind = _attr_text(obj.attrs, "kvx_type")
    if isinstance(obj, h5py.Group):
        if kind in ("list", "tuple"):
            items = [_kvx_read_value(obj[n], budget) for n in sorted(_members(obj), key=int)]
            return items if kind == "list" else tuple(items)
        if kind == "ndarray_object":
            shape = tuple(int(s) for s in obj.attrs["kvx_shape"])
            if budget is not None:
                budget.take_array(shape, object, f"the member {obj.name!r}")
            out = np.empty(int(np.prod(shape)) if shape else 1, dtype=object)
            for n in _members(obj):
                out[int(n)] = _kvx_read_value(obj[n], budget)
            return out.reshape(shape)
        return {_kvx_key(obj[n], n): _kvx_read_value(obj[n], budget) for n in _members(obj)}
    if not isinstance(obj, h5py.Dataset):
        raise FileFormatError(f"unexpected member {obj.name!r} in the container")
    if kind == "none" or obj.shape is None:
        return None
    _declare_dataset(obj, budget)
    if kind == "str":
        return obj.asstr()[()]
    if kind == "bigint":
        return int(obj.asstr()[()])
    if kind == "str_bytes":
        return bytes(obj[()]).decode("utf-8", "surrogatepass")
    if kind == "bytes":
        return bytes(np.asarray(obj[()], dtype=np.uint8))
    if kind == "bool":
        return bool(obj[()])
    if kind == "int":
        return int(obj[()])
    if kind == "float":
        return float(obj[()])
    if kind == "complex":
        return complex(obj[()])
    dtype_text = _attr_text(obj.attrs, "kvx_dtype")
    if kind in ("ndarray", "npscalar") and obj.dtype.kind == "S" and dtype_text is None:
        value = obj[()]
        return np.asarray(value)[()] if kind == "npscalar" else np.asarray(value)
    if obj.dtype.kind == "O" or h5py.check_string_dtype(obj.dtype) is not None:
        strings = obj.asstr()[()]
        if dtype_text is None:
            return strings if isinstance(strings, str) else np.asarray(strings, dtype=object)
        value = np.asarray(strings, dtype=np.dtype(dtype_text))
    else:
        value = obj[()]
        if dtype_text is not None:
            value = np.asarray(value).view(np.dtype(dtype_text))
    if kind == "npscalar":
        return np.asarray(value)[()]
    if kind == "ndarray" and not isinstance(value, np.ndarray):
        return np.asarray(value)  # a 0-d array stays an array
    return value


def _kvx_write(path: str, data, compression, compression_opts):
    h5py = _h5py()
    if compression not in (None, "gzip", "lzf"):
        raise ValueError(f"unknown compression {compression!r}; use None, 'gzip' or 'lzf'")
    path = _writable_target(path)
    # The container is built in memory and written out by Python afterwards: a
    # failing disk (full, or a size limit) then fails an ordinary write, and the
    # HDF5 library never keeps a half-closed file open.
    buffer = io.BytesIO()
    with h5py.File(buffer, "w", track_order=True) as f:
        f.attrs["kvx_format"] = KVX_FORMAT_NAME
        f.attrs["kvx_version"] = KVX_FORMAT_VERSION
        seen: set = set()
        if isinstance(data, Mapping):
            f.attrs["kvx_root"] = "dict"
            taken: set = set()
            for i, (k, v) in enumerate(data.items()):
                if not isinstance(k, (str, int)) or isinstance(k, bool):
                    raise TypeError(f"dictionary keys must be texts or integers, not {type(k).__name__}")
                _kvx_write_value(f, _safe_member_name(k, i, taken), v, compression, compression_opts, seen, key=k)
        else:
            f.attrs["kvx_root"] = "value"
            _kvx_write_value(f, "value", data, compression, compression_opts, seen)
    with _AtomicTarget(path) as tmp:
        with open(tmp, "wb") as fh:
            fh.write(buffer.getbuffer())


def _kvx_read(path: str):
    h5py = _h5py()
    path = _existing_file(path)
    if not h5py.is_hdf5(path):
        raise FileFormatError(f"Not a .kvx data file (no HDF5 signature): {path}")
    budget = _ReadBudget(path)
    try:
        with h5py.File(path, "r") as f:
            names = _members(f)
            if _attr_text(f.attrs, "kvx_root") == "value":
                return _kvx_read_value(f["value"], budget)
            return {_kvx_key(f[n], n): _kvx_read_value(f[n], budget) for n in names}
    except FileFormatError:
        raise
    except (OSError, RuntimeError, MemoryError, RecursionError, LookupError, ValueError, TypeError) as exc:
        raise FileFormatError(f"Could not read .kvx file {path}: {_failure_text(exc)}") from exc


# --------------------------------------------------------------------------
# MAT files (v5 through scipy, v7.3 through h5py)


def _mat_normalise(value):
    """MATLAB has no 1-D arrays or plain scalars: turn 1x1 arrays into numbers,
    n x 1 columns into 1-D arrays, char arrays into texts, [] into None."""
    if isinstance(value, np.ndarray):
        if value.dtype.kind == "U":
            if value.size == 0:
                return ""
            if value.size == 1:
                return str(value.ravel()[0])
            return [str(s) for s in value.ravel()]
        if value.dtype.kind in "biufc":
            if value.ndim == 2 and value.shape == (0, 0):
                return None
            if value.size == 1 and value.ndim <= 2:
                return value.ravel()[0].item()
            if value.ndim == 2 and value.shape[1] == 1:
                return value.reshape(value.shape[0])
        return value
    return value


def _mat5_convert(value, keep2d=False):
    """MAT v5 value from scipy to plain Python: structs become dicts, cells lists.

    ``keep2d`` keeps numeric arrays as stored; it is used for the "curves" of a
    curve dictionary, which are frames x columns whatever their sizes."""
    if isinstance(value, np.ndarray):
        if value.dtype.names:  # struct (array)
            names = value.dtype.names
            curve_like = "curves" in names and "volume_size" in names
            elems = []
            for rec in value.ravel(order="F"):
                elems.append(
                    {name: _mat5_convert(rec[name], keep2d or (curve_like and name == "curves")) for name in names}
                )
            if value.size == 1:
                return elems[0]
            return elems
        if value.dtype.kind == "O":  # cell array
            items = [_mat5_convert(v, keep2d) for v in value.ravel(order="F")]
            return items
        if keep2d and value.dtype.kind in "biuf":
            return value
        return _mat_normalise(value)
    return value


def _to_mat_value(value, where: str):
    if isinstance(value, Mapping):
        out = {}
        for k, v in value.items():
            if not isinstance(k, str) or not _MATLAB_NAME.match(k):
                raise ValueError(
                    f"{where}: the key {k!r} cannot be stored in a MAT file "
                    "(MATLAB names start with a letter and hold letters, digits and '_', at most 63)"
                )
            out[k] = _to_mat_value(v, f"{where}.{k}")
        return out
    if value is None:
        return np.zeros((0, 0))
    if isinstance(value, (bool, np.bool_)):
        return np.bool_(value)
    if isinstance(value, (int, float, complex, np.number)):
        return value
    if isinstance(value, str):
        return value
    if isinstance(value, (list, tuple)):
        try:
            arr = np.asarray(value)
        except ValueError:
            arr = None
        if arr is not None and arr.dtype.kind in "biuf" and arr.size > 0:
            return _to_mat_value(arr, where)
        cell = np.empty((len(value), 1), dtype=object)
        for i, v in enumerate(value):
            cell[i, 0] = _to_mat_value(v, f"{where}[{i}]")
        return cell
    if isinstance(value, np.ndarray):
        if value.dtype.kind == "f" and value.dtype.itemsize == 2:
            value = value.astype(np.float32)
        if value.dtype.kind == "O":
            cell = np.empty(value.shape, dtype=object)
            for idx in np.ndindex(value.shape):
                cell[idx] = _to_mat_value(value[idx], where)
            return cell.reshape(-1, 1) if cell.ndim == 1 else cell
        if value.dtype.kind not in "biufcU":
            raise TypeError(f"{where}: arrays of dtype {value.dtype} cannot be stored in a MAT file")
        if value.ndim == 1:
            return value.reshape(-1, 1)
        return value
    raise TypeError(f"{where}: a value of type {type(value).__name__} cannot be stored in a MAT file")


def _h5mat_class(obj):
    return _attr_text(obj.attrs, "MATLAB_class", "")


def _h5mat_value(f, obj, budget, keep2d=False):
    h5py = _h5py()
    if isinstance(obj, h5py.Group):
        names = [k for k in _members(obj) if not k.startswith("#")]
        curve_like = "curves" in names and "volume_size" in names
        return {k: _h5mat_value(f, obj[k], budget, keep2d or (curve_like and k == "curves")) for k in names}
    cls = _h5mat_class(obj)
    if "MATLAB_empty" in obj.attrs and int(np.asarray(obj.attrs["MATLAB_empty"]).ravel()[0]):
        return "" if cls == "char" else ([] if cls == "cell" else None)
    _declare_dataset(obj, budget)
    data = obj[()]
    if obj.dtype == h5py.ref_dtype or cls == "cell":
        refs = np.asarray(data)
        items = [_h5mat_value(f, f[r], budget, keep2d) for r in refs.T.ravel(order="F")] if refs.size else []
        if cls == "cell":
            return items
        return items[0] if len(items) == 1 else items
    arr = np.asarray(data)
    if arr.dtype.names and set(arr.dtype.names) >= {"real", "imag"}:
        arr = arr["real"] + 1j * arr["imag"]
    if arr.ndim >= 2:
        arr = arr.T
    if cls == "char":
        arr = np.atleast_2d(arr)
        rows = ["".join(chr(int(c)) for c in row) for row in arr]
        return rows[0] if len(rows) == 1 else rows
    if cls == "logical":
        arr = arr.astype(bool)
    if keep2d and arr.dtype.kind in "biuf":
        return arr
    return _mat_normalise(arr)


# Bytes per element of the MATLAB classes, for the declared size of a variable.
_MAT_CLASS_BYTES = {
    "double": 8,
    "single": 4,
    "int8": 1,
    "uint8": 1,
    "int16": 2,
    "uint16": 2,
    "int32": 4,
    "uint32": 4,
    "int64": 8,
    "uint64": 8,
    "char": 4,
    "logical": 1,
    "sparse": 8,
}


def _read_mat(path: str) -> dict:
    path = _existing_file(path)
    h5py = _h5py()
    budget = _ReadBudget(path)
    if h5py.is_hdf5(path):
        try:
            with h5py.File(path, "r") as f:
                return {k: _h5mat_value(f, f[k], budget) for k in _members(f) if not k.startswith("#")}
        except FileFormatError:
            raise
        except (OSError, RuntimeError, MemoryError, RecursionError, LookupError, ValueError, TypeError) as exc:
            raise FileFormatError(f"Could not read MAT (v7.3) file {path}: {_failure_text(exc)}") from exc
    import scipy.io

    try:
        # The variables' headers first: their declared sizes are checked before
        # anything is decompressed.
        for name, shape, cls in scipy.io.whosmat(path):
            budget.take_array(shape, np.dtype((np.void, _MAT_CLASS_BYTES.get(cls, 8))), f"the variable {name!r}")
    except FileFormatError:
        raise
    except NotImplementedError as exc:
        raise FileFormatError(f"Unsupported MAT file version in {path}: {exc}") from exc
    except Exception as exc:  # scipy raises many different kinds for damaged files
        raise FileFormatError(f"Could not read MAT file {path}: {_failure_text(exc)}") from exc
    try:
        raw = scipy.io.loadmat(path, squeeze_me=False, struct_as_record=True, chars_as_strings=True, mat_dtype=False)
    except NotImplementedError as exc:
        raise FileFormatError(f"Unsupported MAT file version in {path}: {exc}") from exc
    except Exception as exc:  # scipy raises many different kinds for damaged files
        raise FileFormatError(f"Could not read MAT file {path}: {_failure_text(exc)}") from exc
    curve_like = "curves" in raw and "volume_size" in raw  # a curve dictionary saved as variables
    return {k: _mat5_convert(v, curve_like and k == "curves") for k, v in raw.items() if not k.startswith("__")}


def _walk_arrays(value, path=()):
    """Yield (key path, array) for every numeric array in nested dictionaries."""
    if isinstance(value, np.ndarray) and value.dtype.kind in "biuf":
        yield path, value
    elif isinstance(value, Mapping):
        for k, v in value.items():
            yield from _walk_arrays(v, path + (str(k),))


def _name_has(path, hints) -> bool:
    return any(h in part.lower() for part in path for h in hints)


def _find_volume(variables: dict, want_octa: bool):
    candidates = [(p, a) for p, a in _walk_arrays(variables) if a.ndim == 3 and a.size > 0]
    if want_octa:
        for p, a in candidates:
            if _name_has(p, _OCTA_NAME_HINTS):
                return a
        return None
    non_octa = [(p, a) for p, a in candidates if not _name_has(p, _OCTA_NAME_HINTS)]
    for p, a in non_octa:
        if _name_has(p, _OCT_NAME_HINTS):
            return a
    return non_octa[0][1] if non_octa else None


def _find_curve(value, depth=0):
    if _is_curve_dict(value):
        return value
    if isinstance(value, Mapping) and depth < 4:
        keys = sorted(value.keys(), key=lambda k: 0 if str(k).lower() in _CURVE_NAME_HINTS else 1)
        for k in keys:
            found = _find_curve(value[k], depth + 1)
            if found is not None:
                return found
    return None


# --------------------------------------------------------------------------
# JSON curves


class _CurveJSONEncoder(json.JSONEncoder):
    def default(self, o):
        if isinstance(o, np.ndarray):
            return {"__ndarray__": True, "dtype": o.dtype.str, "shape": list(o.shape), "data": o.ravel().tolist()}
        if isinstance(o, np.generic):
            return o.item()
        return super().default(o)


def _json_array(obj, budget, text_length):
    """An encoded array, its declared dtype and shape checked before it is built; its
    data (a list, or the array of a list of numbers) is given back once it is."""
    dtype, shape, data = np.dtype(obj["dtype"]), obj["shape"], obj["data"]
    if (
        dtype.kind not in "biufcSU"
        or not isinstance(data, (list, _JSONNumbers))
        or not isinstance(shape, list)
        or not all(isinstance(n, int) and not isinstance(n, bool) for n in shape)
    ):
        raise FileFormatError(f"An encoded array in {budget.path} has an unusable dtype, shape or data")
    if dtype.kind in "SU" and dtype.itemsize > 4 * text_length:
        # No text in the file can need that many bytes per element.
        raise FileFormatError(
            f"An encoded array in {budget.path} declares texts of {dtype.itemsize} bytes, longer than the whole file"
        )
    budget.take_array(shape, dtype, "an encoded array")
    if math.prod(shape) != len(data):
        raise FileFormatError(
            f"An encoded array in {budget.path} declares the shape {shape} but holds {len(data)} values"
        )
    if isinstance(data, _JSONNumbers):
        if dtype.kind in "iu" and data.dtype.kind == "f" and not np.isfinite(data).all():
            raise ValueError(f"cannot convert NaN or infinity to the integers ({dtype}) of an encoded array")
        arr = np.array(data, dtype=dtype).reshape(shape)
        budget.give_back(data.nbytes)
        return arr
    return np.asarray([np.nan if v is None else v for v in data], dtype=dtype).reshape(shape)


# Where a whole JSON text is parsed into Python values (json.load), that takes up to about
# this many bytes of memory per byte of text (dense short numbers, each a Python object in
# a list). The curve reader parses as it reads instead (_JSONStream).
JSON_READ_FACTOR = 10

# --------------------------------------------------------------------------
# JSON read as it is parsed
#
# json.loads holds the whole text and makes every number a Python object in a list:
# several times the text in memory. Here the text is read a piece at a time, and a list
# that holds only numbers is gathered into float64 arrays (int64 while they are whole
# numbers) as its numbers are read: runs of numbers ending in commas are matched at once
# and converted by numpy. A list of that kind with at least _JSON_COMPACT numbers stays an
# array (_JSONNumbers); shorter ones, and lists that hold anything else, are Python lists
# as json.loads makes them (a null among numbers is NaN). Every value is charged to the
# read budget as it is built, the text by the piece held.

_JSON_CHUNK = 1 << 18  # characters read at a time
_JSON_RUN = 1 << 14  # characters of a run of numbers converted at a time
_JSON_COMPACT = 64
_JSON_MAX_DEPTH = 1000
_JSON_SPACE = re.compile(r"[ \t\n\r]*")
# Possessive: the regular expression engine keeps no state per number matched.
_JSON_NUMBER_RUN = re.compile(
    r"(?:[ \t\n\r]*+(?:-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?|NaN|-?Infinity|null)[ \t\n\r]*+,)++"
)
_JSON_NOT_WHOLE = re.compile(r"[.eENIl]")
# Memory of Python values: a number object with its place in a list (ints from -5 to 256
# are shared), a dictionary entry, and a short text with its place in a list.
_PY_NUMBER = 40
_PY_ENTRY = 112
_PY_ARRAY = 128  # the object of an array, besides its data
_PY_TEXT = 64


class _JSONNumbers(np.ndarray):
    """A JSON list of numbers, read into an array (null as NaN)."""


def _py_list_cost(values: np.ndarray) -> int:
    """Bytes of the Python list of `values` (numbers)."""
    if values.dtype.kind == "f":
        return 56 + _PY_NUMBER * len(values)
    shared = np.count_nonzero((values >= -5) & (values <= 256))
    return 56 + 8 * len(values) + (_PY_NUMBER - 8) * (len(values) - shared)


class _JSONList:
    __slots__ = ("items", "parts", "count", "whole", "nbytes")

    def __init__(self):
        self.items = None  # the Python list, once it holds other than numbers
        self.parts, self.count, self.whole, self.nbytes = [], 0, True, 0


class _JSONStream:
    def __init__(self, read, budget, hook):
        self.read, self.budget, self.hook = read, budget, hook
        self.buf, self.i, self.before, self.eof, self.held = "", 0, 0, False, 0
        self.scan = json.JSONDecoder().scan_once

    # ---- the text
    def _fill(self, more: int):
        """Read at least `more` characters past the end of the buffer (fewer at the end)."""
        rest = self.buf[self.i :]
        # Held at once: the text, the pieces it is joined from and the bytes they are decoded
        # from; charged for one byte a character before the read, for what they are after it.
        expected = 3 * (sys.getsizeof(rest) + max(_JSON_CHUNK, more))
        self.budget.take(expected, "a piece of JSON text")
        pieces, got = [rest], 0
        while got < more and not self.eof:
            piece = self.read(max(_JSON_CHUNK, more - got))
            if not piece:
                self.eof = True
                break
            pieces.append(piece)
            got += len(piece)
        text = "".join(pieces)
        del pieces, rest
        size = sys.getsizeof(text)
        self.budget.take(max(0, 3 * size - expected), "a piece of JSON text")
        self.budget.give_back(max(expected, 3 * size) - size + self.held)
        self.before += self.i
        self.buf, self.i, self.held = text, 0, size

    def _next(self) -> str:
        """The next character that is not white space ("" at the end of the text)."""
        while True:
            self.i = _JSON_SPACE.match(self.buf, self.i).end()
            if self.i < len(self.buf) or self.eof:
                return self.buf[self.i : self.i + 1]
            self._fill(_JSON_CHUNK)

    def _error(self, what: str):
        return ValueError(f"{what} at character {self.before + self.i}")

    def _scalar(self):
        """A text, number, true, false or null."""
        while True:
            self._next()
            if len(self.buf) - self.i < 256 and not self.eof:
                self._fill(_JSON_CHUNK)
            try:
                value, end = self.scan(self.buf, self.i)
            except StopIteration:
                value, end = None, -1
            except ValueError:  # a text cut at the end of the buffer, or damaged
                if self.eof:
                    raise
                value, end = None, len(self.buf)
            if end >= len(self.buf) and not self.eof:
                self._fill(len(self.buf))  # it may go on past the buffer
                continue
            if end < 0 or isinstance(value, (list, dict)):
                raise self._error("Expecting value")
            self.i = end
            self.budget.take(sys.getsizeof(value) if isinstance(value, str) else 32, "a JSON value")
            return value

    def _key(self):
        if self._next() != '"':
            raise self._error("Expecting property name enclosed in double quotes")
        key = self._scalar()
        if self._next() != ":":
            raise self._error("Expecting ':' delimiter")
        self.i += 1
        return key

    # ---- lists
    def _numbers(self, lst: _JSONList) -> bool:
        """Read the run of numbers, each followed by a comma, that comes next."""
        found = False
        while True:
            if len(self.buf) - self.i < _JSON_RUN and not self.eof:
                self._fill(_JSON_CHUNK)
            run = _JSON_NUMBER_RUN.match(self.buf, self.i, min(len(self.buf), self.i + _JSON_RUN))
            if run is None:
                return found
            text = self.buf[self.i : run.end() - 1]
            self.i, found = run.end(), True
            cost = sys.getsizeof(text) + _PY_TEXT * (text.count(",") + 1)  # the text split into numbers
            self.budget.take(cost, "the numbers of a JSON list being converted")
            values = None
            if lst.whole and not _JSON_NOT_WHOLE.search(text):
                try:
                    values = np.array(text.split(","), dtype=np.int64)
                except OverflowError:
                    pass
            if values is None:
                values = np.array(text.replace("null", "NaN").split(","), dtype=np.float64)
            self.budget.give_back(cost)
            self._add_numbers(lst, values)

    def _add_numbers(self, lst: _JSONList, values: np.ndarray):
        if lst.items is not None:
            self.budget.take(_py_list_cost(values), "the numbers of a JSON list")
            lst.items.extend(values.tolist())
            return
        if values.dtype.kind == "f" and lst.whole:
            lst.parts, lst.whole = [part.astype(np.float64) for part in lst.parts], False
        elif values.dtype.kind != "f" and not lst.whole:
            values = values.astype(np.float64)
        self.budget.take(values.nbytes + _PY_ARRAY, "the numbers of a JSON list")
        lst.parts.append(values)
        lst.count += len(values)
        lst.nbytes += values.nbytes + _PY_ARRAY

    def _add(self, lst: _JSONList, value):
        if lst.items is None and (value is None or type(value) in (int, float)):
            if type(value) is int and lst.whole and -(1 << 63) <= value < 1 << 63:
                self._add_numbers(lst, np.array([value], dtype=np.int64))
            else:
                self._add_numbers(lst, np.array([np.nan if value is None else float(value)]))
            return
        if lst.items is None:
            joined = self._joined(lst)
            self.budget.take(_py_list_cost(joined), "the numbers of a JSON list")
            lst.items = joined.tolist()
            self.budget.give_back(lst.nbytes)
            lst.parts = []
        self.budget.take(8, "a JSON list")
        lst.items.append(value)

    def _joined(self, lst: _JSONList) -> np.ndarray:
        if len(lst.parts) == 1:
            return lst.parts[0]
        self.budget.take(8 * lst.count + _PY_ARRAY, "the numbers of a JSON list")
        joined = np.concatenate(lst.parts) if lst.parts else np.zeros(0)
        lst.parts = [joined]
        self.budget.give_back(lst.nbytes)
        lst.nbytes = joined.nbytes + _PY_ARRAY
        return joined

    def _list(self, lst: _JSONList):
        if lst.items is not None:
            return lst.items
        joined = self._joined(lst)
        if lst.count >= _JSON_COMPACT:
            self.budget.take(_PY_ARRAY, "a JSON list")  # the view besides the array
            return joined.view(_JSONNumbers)
        self.budget.take(_py_list_cost(joined), "the numbers of a JSON list")
        self.budget.give_back(lst.nbytes)
        return joined.tolist()

    # ---- the whole text
    def parse(self):
        stack = []  # open lists (_JSONList) and objects ([dict, key])
        while True:
            c = self._next()
            if c in ("{", "["):
                if len(stack) >= _JSON_MAX_DEPTH:
                    raise RecursionError("JSON nested too deeply")
                self.i += 1
                if c == "{":
                    if self._next() != "}":
                        stack.append([{}, self._key()])
                        continue
                    self.i += 1
                    value = self.hook({})
                else:
                    lst = _JSONList()
                    stack.append(lst)
                    if self._numbers(lst) or self._next() != "]":
                        continue
                    self.i += 1
                    value = self._list(stack.pop())
            else:
                value = self._scalar()
            # The value goes into its list or object; those it ends are closed.
            while True:
                if not stack:
                    if self._next():
                        raise self._error("Extra data")
                    return value
                top = stack[-1]
                if isinstance(top, _JSONList):
                    self._add(top, value)
                    c, close = self._next(), "]"
                    if c == ",":
                        self.i += 1
                        self._numbers(top)
                        break
                else:
                    top[0][top[1]] = value
                    self.budget.take(_PY_ENTRY, "a JSON object")
                    c, close = self._next(), "}"
                    if c == ",":
                        self.i += 1
                        top[1] = self._key()
                        break
                if c != close:
                    raise self._error("Expecting ',' delimiter")
                self.i += 1
                stack.pop()
                value = self._list(top) if close == "]" else self.hook(top[0])


def _plain_json(value):
    """A value of the curve dictionary as json.loads gives it: arrays of JSON lists as lists."""
    if isinstance(value, _JSONNumbers):
        return value.tolist()
    if isinstance(value, dict):
        return {k: _plain_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_plain_json(v) for v in value]
    return value


def _curve_from_json(read, source: str, text_length: int, budget):
    """The curve dictionary of the JSON text that `read(n)` gives a piece at a time, or None."""

    def hook(obj):
        if obj.get("__ndarray__") is True and {"dtype", "shape", "data"} <= obj.keys():
            return _json_array(obj, budget, text_length)
        return obj

    try:
        data = _JSONStream(read, budget, hook).parse()
    except (FileFormatError, UnicodeDecodeError):
        raise
    except (ValueError, TypeError, RecursionError, MemoryError, OverflowError) as exc:
        raise FileFormatError(f"Could not read JSON curves from {source}: {_failure_text(exc)}") from exc
    curve = _find_curve(data)
    if curve is None:
        return None
    curve = dict(curve)
    curves = curve.get("curves")
    if not isinstance(curves, Mapping):
        raise FileFormatError(f"'curves' in {source} is not a mapping of boundary names to arrays")
    fixed = {}
    for key in list(curves):
        fixed[key] = _json_curve_array(key, curves[key], source, budget)
        curves[key] = None  # the parsed rows go as their array comes
    curve = {key: fixed if key == "curves" else _plain_json(value) for key, value in curve.items()}
    return _squeeze_curve_dict(curve)


def _curve_from_json_text(text: str, source: str):
    budget = _ReadBudget(source)
    budget.take(sys.getsizeof(text), "its JSON text")
    pos = 0

    def read(n):
        nonlocal pos
        piece = text[pos : pos + n]
        pos += len(piece)
        return piece

    return _curve_from_json(read, source, len(text), budget)


_JSON_KINDS = ((Mapping, "a JSON object"), (str, "a text"), (list, "a list"))


def _json_kind(value) -> str:
    for kind, words in _JSON_KINDS:
        if isinstance(value, kind):
            return words
    return f"a value of type {type(value).__name__}"


def _first_non_number(rows):
    """Where the first entry of a curve's rows that is no number (nor a gap) stands."""
    for i, row in enumerate(rows):
        if isinstance(row, _JSONNumbers):
            continue
        entries = row if isinstance(row, list) else [row]
        for j, v in enumerate(entries):
            if v is not None and not isinstance(v, (int, float)):
                return (f"row {i}, entry {j}" if isinstance(row, list) else f"entry {i}"), v
    return None


def _json_curve_array(key, value, source, budget):
    """One boundary of a JSON curve dictionary as a float32 array (frames x A-scans);
    null entries in rows are gaps (NaN). The array is charged to `budget`, and the
    arrays of its parsed rows given back."""
    if isinstance(value, _JSONNumbers):
        budget.take(4 * value.size, f"the curve {key!r}")
        arr = np.asarray(value, dtype=np.float32)
        budget.give_back(value.nbytes)
        return arr
    if isinstance(value, np.ndarray):
        return value
    if isinstance(value, Mapping):
        raise FileFormatError(
            f"The curve {key!r} in {source} is {_json_kind(value)} with the keys {sorted(map(str, value))[:5]}, "
            "not rows of numbers (frames x A-scans)"
        )
    entries = len(value) if isinstance(value, list) else 1
    if isinstance(value, list) and value and isinstance(value[0], (list, _JSONNumbers)):
        entries = 0
        for row in value:  # the parsed rows are this reader's own: gaps are set in place, not copied
            if isinstance(row, list) and None in row:
                row[:] = [np.nan if v is None else v for v in row]
            entries += len(row) if isinstance(row, (list, _JSONNumbers)) else 1
    budget.take(4 * entries, f"the curve {key!r}")
    try:
        arr = np.asarray(value, dtype=np.float32)
        if isinstance(value, list):
            budget.give_back(sum(row.nbytes for row in value if isinstance(row, _JSONNumbers)))
        return arr
    except (TypeError, ValueError) as exc:
        found = _first_non_number(value) if isinstance(value, list) else None
        if found is not None:
            where, entry = found
            raise FileFormatError(
                f"The curve {key!r} in {source} holds {_json_kind(entry)} at {where} where a number belongs"
            ) from exc
        raise FileFormatError(f"curve {key!r} in {source} is not numeric: {exc}") from exc


# --------------------------------------------------------------------------
# DICOM: the structure walk and the read live in their own module.

from ._dicomwalk import (  # noqa: E402
    _dcmread,
    _dicom_image_described,
    _dicom_image_lacks,
    _dicom_pixel_array,
    _pydicom,
)

# Pixels converted in one step: the float64 temporaries of a conversion stay a few
# megabytes whatever the size of the image. Conversions are charged to the read
# limit with what they keep and their temporaries (see _conversion_cost).
_STEP = 1 << 18
_PIXEL_DATA_KEYWORDS = ("PixelData", "FloatPixelData", "DoubleFloatPixelData")


def _rescaled(values: np.ndarray, slope: float, intercept: float) -> np.ndarray:
    """values * slope + intercept in float64 (values in float64 when both are 1 and 0)."""
    a = values.astype(np.float64)
    if slope != 1 or intercept != 0:
        a *= slope
        a += intercept
    return a


def _grey_of_colour(arr: np.ndarray) -> np.ndarray:
    """0.299 R + 0.587 G + 0.114 B of colour pixels (last axis), in float32 and cast
    back to their type, a step of pixels at a time."""
    flat = arr.reshape(-1, arr.shape[-1])
    out = np.empty(arr.shape[:-1], dtype=arr.dtype)
    grey, part = out.reshape(-1), np.empty(min(_STEP, len(flat)), dtype=np.float32)
    acc = np.empty_like(part)
    weights = (np.float32(0.299), np.float32(0.587), np.float32(0.114))
    for start in range(0, len(flat), _STEP):
        chunk = flat[start : start + _STEP]
        a, p = acc[: len(chunk)], part[: len(chunk)]
        # Each channel is cast to float32 within the product, as a float32 copy would be.
        np.multiply(chunk[:, 0], weights[0], out=a, dtype=np.float32)
        for channel in (1, 2):
            np.multiply(chunk[:, channel], weights[channel], out=p, dtype=np.float32)
            a += p
        grey[start : start + len(chunk)] = a
    return out


def _grey_levels(values: np.ndarray, lo: float, hi: float) -> np.ndarray:
    """Finite float64 `values` from `lo` to `hi` made 0-255 (real), in place. The span
    is finite; a span so narrow that 255 / span overflows is divided by instead."""
    values -= lo
    scale = 255.0 / (hi - lo)
    if math.isinf(scale):
        values /= hi - lo
        np.clip(values, 0.0, 1.0, out=values)
        values *= 255.0
    else:
        values *= scale
    np.rint(values, out=values)
    return np.clip(values, 0, 255, out=values)


def _finite_span(lo: float, hi: float, source: str) -> None:
    """Refuse values whose lowest and highest lie further apart than a float holds: no
    grey level could be told from another (as a floating-point volume is refused)."""
    if not math.isfinite(hi - lo):
        raise FileFormatError(
            f"{source} cannot be shown: its values span from {lo:g} to {hi:g}, more than a floating-point number holds"
        )


def _to_uint8(arr: np.ndarray, slope: float = 1.0, intercept: float = 0.0, source: str = "The image") -> np.ndarray:
    """arr * slope + intercept (in float64) spread from its lowest to its highest
    finite value over 0-255; values that are not finite take the lowest. Integers of
    8 or 16 bits go through a table of their values, others a step at a time. Values
    whose finite span is more than a float holds are refused, naming `source`."""
    rescale = slope != 1 or intercept != 0
    if arr.dtype == np.uint8 and not rescale:
        return arr
    out = np.zeros(arr.shape, dtype=np.uint8)
    flat, dest = arr.reshape(-1), out.reshape(-1)
    if not flat.size:
        return out
    if arr.dtype in (np.uint8, np.int8, np.uint16, np.int16):
        unsigned = np.dtype(f"u{arr.dtype.itemsize}")
        raw = np.arange(1 << (8 * arr.dtype.itemsize), dtype=unsigned).view(arr.dtype)
        low, high = flat.min(), flat.max()
        values = _rescaled(raw, slope, intercept)
        present = (raw >= low) & (raw <= high)
        if np.isfinite(values[present]).all():
            # The rescale is monotonic: the extremes lie at the lowest and highest value held.
            lo, hi = float(values[present].min()), float(values[present].max())
            if hi <= lo:
                return out
            _finite_span(lo, hi, source)
            values = np.where(present, values, lo)  # values not held stay out of the table's arithmetic
            table = _grey_levels(values, lo, hi).astype(np.uint8)
            index = flat.view(unsigned)
            for start in range(0, len(flat), _STEP):
                np.take(table, index[start : start + _STEP], out=dest[start : start + _STEP], mode="clip")
            return out
    # Each step is one float64 copy of its pixels, changed in place, and a mask.
    lo, hi = math.inf, -math.inf
    for start in range(0, len(flat), _STEP):
        a = _rescaled(flat[start : start + _STEP], slope, intercept)
        a[~np.isfinite(a)] = np.nan
        low, high = float(np.fmin.reduce(a)), float(np.fmax.reduce(a))  # NaN when nothing is finite
        if low == low:
            lo, hi = min(lo, low), max(hi, high)
    if not hi > lo:
        return out  # nothing finite, or one value
    _finite_span(lo, hi, source)
    for start in range(0, len(flat), _STEP):
        a = _rescaled(flat[start : start + _STEP], slope, intercept)
        a[~np.isfinite(a)] = lo
        dest[start : start + len(a)] = _grey_levels(a, lo, hi)
    return out


def _conversion_cost(dtype, pixels: int) -> int:
    """Bytes of the temporaries of `_to_uint8` on `pixels` values of `dtype`: its table
    of every value for integers of 8 or 16 bits, else float64 steps."""
    dtype = np.dtype(dtype)
    if dtype.kind in "iu" and dtype.itemsize <= 2:
        return 32 << (8 * dtype.itemsize)
    return 12 * min(_STEP, pixels) + (64 << 10)


def _charge_dicom_read(ds, keyword: str, budget, as_uint8: bool, rescale: bool) -> bool:
    """Charge the pixel read of a data set, whose values the budget holds, at its peak.

    The stages of the read and what each holds at once: the data set with the pixel
    array and the decoder's temporaries (a decoded frame and its copy and the header
    of a compressed frame; the float64 copies of a conversion from YBR colour to
    RGB); once the data set is freed, the array with the grey image of colour pixels;
    then the array with its 8-bit image (none for 8-bit grey pixels without a rescale)
    or its rescaled float64 values. Gives whether the array is kept as it is decoded
    (8-bit unsigned pixels that need no conversion)."""
    frames = int(getattr(ds, "NumberOfFrames", 1) or 1)
    samples = int(getattr(ds, "SamplesPerPixel", 1) or 1)
    bits = int(getattr(ds, "BitsAllocated", 8) or 8)
    rows, columns = int(ds.Rows), int(ds.Columns)
    itemsize = max(1, -(-bits // 8))
    pixels = frames * rows * columns
    budget.take_array((frames, rows, columns, samples), np.dtype((np.void, itemsize)), "pixel data")
    held, current = budget.used, pixels * samples * itemsize  # the data set with the array; the array
    temporaries = 0
    syntax = getattr(ds, "file_meta", {}).get("TransferSyntaxUID", None)
    if syntax is not None and syntax.is_encapsulated:
        temporaries += 2 * rows * columns * samples * itemsize + _MiB
    if str(getattr(ds, "PhotometricInterpretation", "")).startswith("YBR"):
        temporaries += pixels * samples * 8
    stages = [held + temporaries]
    kind = "f" if keyword != "PixelData" else "i" if int(getattr(ds, "PixelRepresentation", 0) or 0) else "u"
    dtype = np.dtype(f"{kind}{itemsize}") if itemsize in (1, 2, 4, 8) else np.dtype(np.float64)
    if samples >= 3:
        grey = pixels * itemsize
        stages.append(current + grey + 8 * min(_STEP, pixels))
        current = grey
    kept = as_uint8 and not rescale and dtype == np.uint8
    if as_uint8 and not kept:
        stages.append(current + pixels + _conversion_cost(dtype, pixels))
    elif not as_uint8 and rescale:
        stages.append(current + 8 * pixels + _MiB)  # and numpy's cast buffers
    budget.take(max(stages) - held, "the decoding and conversion of its pixels")
    return kept


# --------------------------------------------------------------------------
# device formats


def _unsupported(path: str, ext: str, what: str):
    path = _existing_file(path)
    raise UnsupportedFormatError(
        f"The {ext} format ({what}) is not supported: no reader for it is available on this "
        f"platform. Export the data as DICOM, TIFF, MAT or .kvx and load that file instead. ({path})"
    )


def _read_vendor_oct(path: str):
    """Raw ``.oct`` files of Bioptigen and Optovue scanners, through the optional
    oct-converter package when it is installed."""
    try:
        from oct_converter.readers import BOCT, POCT  # type: ignore
    except ImportError:
        _unsupported(path, ".oct", "vendor OCT raw data; install the optional package oct-converter")
    errors = []
    for reader in (BOCT, POCT):
        try:
            volumes = reader(path).read_oct_volume()
            vol = volumes[0] if isinstance(volumes, (list, tuple)) else volumes
            arr = np.asarray(vol.volume)
            if arr.ndim == 3:
                return arr
        except Exception as exc:  # the vendor readers raise many kinds
            errors.append(f"{reader.__name__}: {exc}")
    raise FileFormatError(f"Could not read {path} as a Bioptigen or Optovue .oct file ({'; '.join(errors)})")


# --------------------------------------------------------------------------
# user loader functions
#
# A loader file is imported under a dotted name of its own
# ("korvex_user_loaders.<stem>") and compiled from its current text on every
# call: no bytecode cache is read or written, so a file saved twice within a
# second never runs stale code and no cache file can stand in for a source.
# Its folder is never put on the import path.  While it is imported, the files
# the caller lists (by default the ``.py`` files beside it) are importable by
# their bare module names through a finder that is asked last: a standard or
# installed module of the same name always wins, and a file that is not listed
# is never imported.


class _UncachedSourceLoader(importlib.machinery.SourceFileLoader):
    """Source loader that compiles the file's current text and writes no cache."""

    def get_code(self, fullname):
        return self.source_to_code(self.get_data(self.path), self.path)

    def set_data(self, path, data, *, _mode=0o666):
        pass


class _ListedFilesFinder:
    """Finds the listed ``<name>.py`` files by their bare module names, nothing else."""

    def __init__(self, files):
        self.files = {}
        for file_path in files:
            file_path = Path(file_path)
            if file_path.suffix == ".py" and file_path.stem.isidentifier():
                self.files.setdefault(file_path.stem, str(file_path))

    def find_spec(self, fullname, path=None, target=None):
        if path is not None or fullname not in self.files:
            return None  # only top-level names of the listed files
        origin = self.files[fullname]
        return importlib.util.spec_from_file_location(fullname, origin, loader=_UncachedSourceLoader(fullname, origin))

    def invalidate_caches(self):
        pass


# An error raised by a loader file is user code too: its class may override its text
# forms, its attributes and `__class__`. It is read only through the built-in slots.
_EXIT_CODE = SystemExit.__dict__["code"]
_GROUP_MEMBERS = BaseExceptionGroup.__dict__["exceptions"]
_CLASS_NAME = type.__dict__["__name__"]


def _user_text(make) -> str:
    """``make()`` when it gives a text, else "" (also when it fails in any way)."""
    try:
        text = make()
    except BaseException as exc:
        if _holds_interrupt(exc):
            raise KeyboardInterrupt from None
        return ""
    return str.__str__(text) if isinstance(text, str) else ""


def _stop_text(exc: BaseException) -> str:
    if issubclass(type(exc), SystemExit):
        code = _user_text(lambda: f"code {_EXIT_CODE.__get__(exc)!r}")
        return f"asked the program to exit ({code})" if code else "asked the program to exit"
    return f"raised {_CLASS_NAME.__get__(type(exc))}"


def _error_text(exc: BaseException) -> str:
    """The kind and message of an error of a loader file ("Kind: message"), read without running its code."""
    name = _CLASS_NAME.__get__(type(exc))
    text = _user_text(lambda: str(exc).strip())
    return f"{name}: {text}" if text else name


def _holds_interrupt(exc: BaseException, depth: int = 0) -> bool:
    if issubclass(type(exc), KeyboardInterrupt):
        return True
    if depth > 32 or not issubclass(type(exc), BaseExceptionGroup):
        return False
    members = _GROUP_MEMBERS.__get__(exc)
    return type(members) is tuple and any(_holds_interrupt(m, depth + 1) for m in members)


def _import_file(file_path: Path, importable):
    """(stem, {name: function}) of one loader file.

    Errors of the file's code are raised as they are; anything else that ends its
    import (a request to exit, a stopped generator) becomes an ImportError, so the
    program goes on.  A keyboard interrupt is passed on as KeyboardInterrupt.  The
    import path, the finders, the path hooks and the importer cache are put back as they
    were, whatever the file did to them: a folder or a finder it added must not make other
    files importable later."""
    name = file_path.stem
    module_name = f"korvex_user_loaders.{name}"
    spec = importlib.util.spec_from_file_location(module_name, str(file_path))
    if spec is None or spec.loader is None:
        raise ImportError(f"Cannot import {file_path}")
    module = importlib.util.module_from_spec(spec)
    finder = _ListedFilesFinder(importable)
    saved = _import_state()
    sys.meta_path.append(finder)
    sys.modules[module_name] = module
    try:
        code = compile(file_path.read_bytes(), str(file_path), "exec", dont_inherit=True)
        exec(code, module.__dict__)
    except Exception:
        sys.modules.pop(module_name, None)
        raise
    except BaseException as exc:
        sys.modules.pop(module_name, None)
        if _holds_interrupt(exc):
            if type(exc) is KeyboardInterrupt:
                raise
            raise KeyboardInterrupt() from exc
        raise ImportError(f"{file_path.name} {_stop_text(exc)} while it was imported") from exc
    finally:
        _restore_import_state(saved)
    functions = {}
    for attr, obj in list(dict.items(module.__dict__)):
        if type(attr) is not str or attr.startswith("_"):
            continue
        # Only the file's own functions: its __module__ is the module's name.
        if type(obj) is types.FunctionType and type(obj.__module__) is str and obj.__module__ == module_name:
            functions[attr] = obj
    return name, functions


def _import_state():
    return (
        sys.path,
        list(sys.path),
        sys.meta_path,
        list(sys.meta_path),
        sys.path_hooks,
        list(sys.path_hooks),
        sys.path_importer_cache,
        dict(sys.path_importer_cache),
    )


def _restore_import_state(saved) -> None:
    """The import path, finders, path hooks and the finders cached for the path's entries
    as `saved` holds them (the same objects): a finder a file cached for an entry of the
    path must not import other files later."""
    path, path_items, meta_path, meta_items, hooks, hook_items, cache, cache_items = saved
    path[:] = path_items
    meta_path[:] = meta_items
    hooks[:] = hook_items
    cache.clear()
    cache.update(cache_items)
    sys.path, sys.meta_path, sys.path_hooks, sys.path_importer_cache = path, meta_path, hooks, cache


def _python_files(folder: Path):
    return [p for p in sorted(folder.glob("*.py")) if p.is_file()]


class FileIO:
    """Readers and writers of the platform's data files (all static)."""

    # ---------------------------------------------------------------- .kvx
    @staticmethod
    def write_kvx_file(path, data, compression=None, compression_opts=None):
        """Write any nested structure of dicts, lists, scalars, texts and arrays."""
        _kvx_write(path, data, compression, compression_opts)

    @staticmethod
    @_reader(".kvx file")
    def read_kvx_file(path):
        """Read a .kvx container back as the structure it was written from."""
        return _kvx_read(path)

    @staticmethod
    def write_curve_kvx_file(path, curve_dict, compression="gzip"):
        if not _is_curve_dict(curve_dict):
            raise TypeError("curve_dict must be a curve dictionary with 'curves' and 'volume_size'")
        _kvx_write(path, curve_dict, compression, None)

    @staticmethod
    @_reader(".kvx curve file")
    def read_curve_kvx_file(path):
        content = _kvx_read(path)
        if _is_curve_dict(content):
            return content
        if isinstance(content, Mapping):
            for key in ("curve", "seg"):
                if _is_curve_dict(content.get(key)):
                    return content[key]
        return None

    # ---------------------------------------------------------------- MAT
    @staticmethod
    @_reader("MAT file")
    def read_mat_file(path):
        """The variables of a MAT file (v5 or v7.3) as a dictionary; structs come
        back as dictionaries, cell arrays as lists, char arrays as texts."""
        return _read_mat(path)

    @staticmethod
    def write_mat_file(path, data, do_compression=True):
        if not isinstance(data, Mapping):
            raise TypeError("data must be a dictionary of variable names to values")
        variables = _to_mat_value(data, "MAT file")
        import scipy.io

        path = _writable_target(path)
        with _AtomicTarget(path) as tmp:
            with open(tmp, "wb") as fh:
                scipy.io.savemat(fh, variables, do_compression=do_compression, long_field_names=True, oned_as="column")

    @staticmethod
    @_reader("MAT file")
    def read_mat_oct_file(path):
        """The OCT volume (a 3-D array) held in a MAT file, or None."""
        return _find_volume(_read_mat(path), want_octa=False)

    @staticmethod
    @_reader("MAT file")
    def read_mat_octa_file(path):
        """The OCTA volume held in a MAT file (a 3-D array whose name says
        octa, angio or flow), or None."""
        return _find_volume(_read_mat(path), want_octa=True)

    @staticmethod
    @_reader("MAT file")
    def read_curve_mat_file(path):
        """A curve dictionary held anywhere in a MAT file, or None."""
        curve = _find_curve(_read_mat(path))
        return None if curve is None else _squeeze_curve_dict(curve)

    # ---------------------------------------------------------------- JSON
    @staticmethod
    @_reader("JSON curve file")
    def read_curve_json_file(path):
        path = _existing_file(path)
        budget = _ReadBudget(path)
        decoder = codecs.getincrementaldecoder("utf-8")()
        try:
            # Unbuffered and decoded here: nothing holds the bytes of a piece once it is text.
            with open(path, "rb", buffering=0) as fh:

                def read(n):
                    while True:
                        data = fh.read(n)
                        text = decoder.decode(data, final=not data)
                        if text or not data:
                            return text

                return _curve_from_json(read, path, os.path.getsize(path), budget)
        except UnicodeDecodeError as exc:
            raise FileFormatError(f"Not a UTF-8 JSON file: {path}") from exc

    @staticmethod
    def write_curve_json_file(path, curve_dict):
        if not _is_curve_dict(curve_dict):
            raise TypeError("curve_dict must be a curve dictionary with 'curves' and 'volume_size'")
        text = json.dumps(curve_dict, cls=_CurveJSONEncoder)
        path = _writable_target(path)
        with _AtomicTarget(path) as tmp:
            with open(tmp, "w", encoding="utf-8") as fh:
                fh.write(text)

    # ---------------------------------------------------------------- numpy
    @staticmethod
    @_reader(".npy file")
    def read_npy_file(path):
        path = _existing_file(path)
        try:
            with open(path, "rb") as fh:
                fmt = np.lib.format
                version = fmt.read_magic(fh)
                read_header = fmt.read_array_header_1_0 if version == (1, 0) else fmt.read_array_header_2_0
                shape, _, dtype = read_header(fh)
            _ReadBudget(path).take_array(shape, dtype, "an array")
            return np.load(path, allow_pickle=False)
        except FileFormatError:
            raise
        except (ValueError, OSError, EOFError, MemoryError, TypeError) as exc:
            raise FileFormatError(f"Could not read .npy file {path}: {_failure_text(exc)}") from exc

    # ---------------------------------------------------------------- TIFF
    @staticmethod
    @_reader("TIFF file")
    def read_stack_image_file(path):
        """Read a TIFF image or stack: returns exactly (image, colormap, description).

        The image has colour channels last; the colour map is the palette of
        a palette image or None; the description is the first page's text."""
        from . import _tiffpages

        return _tiffpages.read_stack(_existing_file(path))

    @staticmethod
    def write_stack_image_file(path, image, description=None, colormap=None):
        import tifffile

        image = np.asarray(image)
        path = _writable_target(path)
        photometric = None
        if image.ndim >= 3 and image.shape[-1] in (3, 4) and image.dtype == np.uint8:
            photometric = "rgb"
        elif image.ndim >= 2:
            photometric = "minisblack"
        with _AtomicTarget(path) as tmp:
            tifffile.imwrite(
                tmp,
                image,
                description=description,
                colormap=colormap,
                photometric="palette" if colormap is not None else photometric,
                metadata=None,
            )

    # ---------------------------------------------------------------- DICOM
    @staticmethod
    @_reader("DICOM file")
    def read_dicom_file(path, as_uint8=True):
        """Pixel data of a DICOM file: frames x rows x columns for a multi-frame
        image, rows x columns for a single one; None when it holds no image."""
        path = _existing_file(path)
        budget = _ReadBudget(path)
        ds = _dcmread(path, budget)
        keyword = next((k for k in _PIXEL_DATA_KEYWORDS if k in ds), None)
        if keyword is None:
            if "Rows" in ds and "Columns" in ds:
                raise FileFormatError(
                    f"The DICOM file {path} describes an image of {ds.Rows} x {ds.Columns} pixels, "
                    "but its Pixel Data (7FE0,0010) is missing"
                )
            image_class, described = _dicom_image_described(ds)
            if image_class or described:
                what = f"is of the image class '{image_class}'" if image_class else "describes an image"
                given = f" ({', '.join(described)} given)" if described else ""
                lacks = _dicom_image_lacks(ds) + ["Pixel Data (7FE0,0010)"]
                raise FileFormatError(
                    f"The DICOM file {path} {what}{given}, but {', '.join(lacks)}, needed to read it, "
                    "are missing; the file may be cut short"
                )
            return None
        lacks = _dicom_image_lacks(ds, keyword)
        if lacks:
            raise FileFormatError(
                f"The DICOM file {path} holds Pixel Data, but {', '.join(lacks)}, needed to decode it, "
                f"{'is' if len(lacks) == 1 else 'are'} missing"
            )
        slope = float(getattr(ds, "RescaleSlope", 1) or 1)
        intercept = float(getattr(ds, "RescaleIntercept", 0) or 0)
        kept = _charge_dicom_read(ds, keyword, budget, as_uint8, slope != 1 or intercept != 0)
        try:
            arr = _dicom_pixel_array(ds, path)
        except FileFormatError:
            raise
        except Exception as exc:
            raise FileFormatError(f"Could not decode the pixel data of {path}: {_failure_text(exc)}") from exc
        samples = int(getattr(ds, "SamplesPerPixel", 1) or 1)
        del ds
        arr = np.asarray(arr)
        if samples >= 3 and arr.shape[-1] in (3, 4):
            arr = _grey_of_colour(arr)
        if kept and arr.dtype != np.uint8:
            # The decoder gave other than the 8-bit pixels the file describes: their 8-bit copy is charged now.
            budget.take(arr.size + _conversion_cost(arr.dtype, arr.size), "its 8-bit image")
        if as_uint8:
            return _to_uint8(arr, slope, intercept, f"The DICOM file {path}")
        if slope != 1 or intercept != 0:
            scaled = np.empty(arr.shape, dtype=np.float64)
            flat, dest = arr.reshape(-1), scaled.reshape(-1)
            for start in range(0, len(flat), _STEP):
                part = dest[start : start + _STEP]
                np.multiply(flat[start : start + _STEP], slope, out=part, dtype=np.float64)
                part += intercept
            arr = scaled
        return arr

    @staticmethod
    def write_dicom_file(path, volume):
        """Write a 2-D image or a 3-D stack (frames x rows x columns) of 8- or
        16-bit grey values as a secondary-capture DICOM file."""
        vol = np.asarray(volume)
        if vol.ndim not in (2, 3):
            raise ValueError("volume must be 2-D or 3-D")
        if vol.dtype not in (np.uint8, np.uint16):
            raise ValueError("volume must hold 8- or 16-bit unsigned values")
        ds = _new_dicom_dataset("1.2.840.10008.5.1.4.1.1.7", "SC")
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.Rows, ds.Columns = int(vol.shape[-2]), int(vol.shape[-1])
        if vol.ndim == 3:
            ds.NumberOfFrames = int(vol.shape[0])
        bits = vol.dtype.itemsize * 8
        ds.BitsAllocated = bits
        ds.BitsStored = bits
        ds.HighBit = bits - 1
        ds.PixelRepresentation = 0
        ds.PixelData = np.ascontiguousarray(vol).tobytes()
        _save_dicom(ds, path)

    @staticmethod
    def write_curve_dicom_file(path, curve_dict):
        """Store a curve dictionary in a DICOM file (JSON text in a private element)."""
        if not _is_curve_dict(curve_dict):
            raise TypeError("curve_dict must be a curve dictionary with 'curves' and 'volume_size'")
        ds = _new_dicom_dataset("1.2.840.10008.5.1.4.1.1.66", "OT")  # Raw Data Storage
        block = ds.private_block(CURVE_DICOM_GROUP, CURVE_DICOM_CREATOR, create=True)
        text = json.dumps(curve_dict, cls=_CurveJSONEncoder)
        block.add_new(CURVE_DICOM_ELEMENT, "OB", text.encode("utf-8"))
        _save_dicom(ds, path)

    @staticmethod
    @_reader("DICOM file")
    def read_curve_dicom_file(path):
        """The curve dictionary of a DICOM file written by write_curve_dicom_file,
        or None when the file carries no curves."""
        path = _existing_file(path)
        ds = _dcmread(path)
        try:
            block = ds.private_block(CURVE_DICOM_GROUP, CURVE_DICOM_CREATOR)
            elem = block[CURVE_DICOM_ELEMENT]
        except KeyError:
            return None
        raw = elem.value
        if isinstance(raw, str):
            raw = raw.encode("utf-8")
        try:
            text = bytes(raw).rstrip(b"\x00 ").decode("utf-8")
        except UnicodeDecodeError as exc:
            raise FileFormatError(f"The curve element of {path} is not UTF-8 text") from exc
        return _curve_from_json_text(text, path)

    # ---------------------------------------------------------------- device formats
    @staticmethod
    def read_foct_file(path):
        path = _as_path(path)
        ext = os.path.splitext(path)[1]
        if ext.lower() == ".oct":
            _existing_file(path)
            return _read_vendor_oct(path)
        return _unsupported(path, ext or ".foct", "device OCT raw data")

    @staticmethod
    def read_ioct_file(path):
        return _unsupported(path, ".ioct", "device OCT raw data")

    @staticmethod
    def read_ssada_file(path):
        return _unsupported(path, ".ssada", "device OCTA raw data")

    @staticmethod
    def read_octa_file(path):
        return _unsupported(path, ".octa", "device OCTA raw data")

    # ---------------------------------------------------------------- loader functions
    @staticmethod
    def load_functions(path, importable=None):
        """Import user loader code and return {module name: {function name: function}}.

        ``path`` is a folder (every ``.py`` file in it, by name order) or one
        ``.py`` file.  The module-level code of the files runs.  Functions are
        those defined in the file itself whose names do not start with ``_``,
        in the order of their definition.  A single file that fails to import
        raises (a file that asks the program to exit raises ImportError); in a
        folder such a file is skipped and logged, so one broken file does not
        hide the others.  A keyboard interrupt is always passed on.

        ``importable``: the ``.py`` files that the imported code may import by
        their bare module names (after every standard or installed module of
        the same name); by default the regular ``.py`` files of the folder, or
        beside the file."""
        path = Path(_as_path(path))
        if path.is_dir():
            files = _python_files(path)
            siblings = files if importable is None else list(importable)
            result = {}
            for file_path in files:
                try:
                    name, functions = _import_file(file_path, siblings)
                except Exception as exc:
                    logger.warning("Skipping loader file %s: %s", file_path, _error_text(exc))
                    continue
                if functions:
                    result[name] = functions
            return result
        if not path.exists():
            raise FileNotFoundError(f"No such file or folder: {path}")
        if path.suffix != ".py":
            raise ValueError(f"Loader files must be Python source files (.py): {path}")
        siblings = _python_files(path.parent) if importable is None else list(importable)
        name, functions = _import_file(path, siblings)
        return {name: functions} if functions else {}


def _new_dicom_dataset(sop_class: str, modality: str):
    pydicom = _pydicom()
    from pydicom.dataset import FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, generate_uid

    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = sop_class
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = pydicom.Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = sop_class
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = generate_uid()
    ds.SeriesInstanceUID = generate_uid()
    ds.Modality = modality
    ds.PatientName = "Anonymous"
    ds.PatientID = ""
    return ds


def _save_dicom(ds, path):
    path = _writable_target(path)
    with _AtomicTarget(path) as tmp:
        ds.save_as(tmp, enforce_file_format=True)


__all__ = ["FileIO", "FileFormatError", "UnsupportedFormatError"]
