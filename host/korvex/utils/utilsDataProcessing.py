"""Data processing of the host: curve dictionaries, flattening, ROI, en-face images.

Every operation is a static method of :class:`DataProcessing`, called on the
class. Public wrappers validate their arguments first (errors name the
parameter), bring arrays into a layout the compiled kernels take without a copy
where possible, and call one kernel of ``korvex._engine`` once. This module
never imports Qt.

Curve dictionary layout (one per view transform)::

    volume_size       (frames, rows, cols) of the untransformed volume
    faz_center, onh_center, version
    permute           "0,1,2" ... the axis order of the displayed volume
    flip              "None" | "LeftRight" | "UpDown"
    flatten_offset    0, or int32 (frames, cols) of the displayed view: shown row = stored row + offset
    flatten_baseline  row the reference surface is moved to; -1 when not computed
    curves            boundary key -> float (frames, cols) of rows of the displayed view

A curve store maps "volume_size" and one transform key per (permute, flip) to a
curve dictionary; ``generate_curve_dict_key("0,1,2", "None") == "None_012"``.
"""

from __future__ import annotations

import keyword
import logging
import math
import numbers
import re
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from korvex.utils.dataDict import DataDict

try:  # operations of the layer-segmentation road live in their own module
    from korvex.utils._layerseg_ops import LayerSegOpsMixin
except ImportError:  # pragma: no cover - depends on the installation
    LayerSegOpsMixin = object

logger = logging.getLogger("korvex.utils.utilsDataProcessing")

__all__ = ["DataProcessing", "LAYER_BOUNDARY_KEYS", "PERMUTE_ORDERS", "FLIP_CODES"]

LAYER_BOUNDARY_KEYS = (
    "PVD",
    "ILM",
    "NFLGCL",
    "GCLIPL",
    "IPLINL",
    "INLOPL",
    "OPLONL",
    "ELM",
    "EZ",
    "EZIZ",
    "IZRPE",
    "RPEBM",
    "SATHAL",
    "CHOROID",
)
PERMUTE_ORDERS = ("0,1,2", "0,2,1", "1,0,2", "1,2,0", "2,0,1", "2,1,0")
FLIP_CODES = ("None", "LeftRight", "UpDown")
CURVE_FORMAT_VERSION = "1.0"

# Flip spellings: the stored codes and the selector texts name the same flips.
_FLIP_ALIASES = {
    "none": "None",
    "": "None",
    "leftright": "LeftRight",
    "lr": "LeftRight",
    "updown": "UpDown",
    "ud": "UpDown",
}
_FLATTEN_METHODS = {"fitting": "Fitting", "rpebm": "RPE-BM", "none": "None"}
_PROJECTIONS = {
    "mean": "mean",
    "average": "mean",
    "avg": "mean",
    "maximum": "max",
    "max": "max",
    "minimum": "min",
    "min": "min",
    "sum": "sum",
}
# Element types the kernels take as they are.
_KERNEL_DTYPES = (np.uint8, np.uint16, np.int16, np.int32, np.float32, np.float64)


def _engine():
    try:
        from korvex import _engine as eng
    except ImportError as exc:  # pragma: no cover - depends on the build
        raise ImportError(f"korvex._engine (the compiled kernels of the host) is not built: {exc}") from exc
    return eng


def _engine_or_none():
    """The compiled kernels, or None where the host runs without them (numpy does the work)."""
    try:
        return _engine()
    except ImportError:
        return None


# Element types of the value-range and grey-conversion kernels.
_RANGE_DTYPES = tuple(np.dtype(t) for t in (np.uint8, np.uint16, np.int16, np.int32, np.float32, np.float64))
_GREY_DTYPES = tuple(np.dtype(t) for t in (np.uint8, np.uint16, np.int16, np.float32, np.float64))


def _as_volume(data: Any, name: str, ndim: int = 3) -> np.ndarray:
    """``data`` as an ndarray of ``ndim`` axes in a dtype the kernels take (no copy when it is one)."""
    if data is None:
        raise ValueError(f"{name}: expected a {ndim}-D array, got None")
    arr = np.asarray(data)
    if arr.ndim != ndim:
        raise ValueError(f"{name}: expected a {ndim}-D array, got {arr.ndim}-D with shape {arr.shape}")
    if arr.size == 0:
        raise ValueError(f"{name}: array is empty (shape {arr.shape})")
    return _kernel_dtype(arr, name)


def _kernel_dtype(arr: np.ndarray, name: str) -> np.ndarray:
    if arr.dtype.type in _KERNEL_DTYPES:
        if arr.dtype.byteorder not in ("=", "|"):
            return arr.astype(arr.dtype.newbyteorder("="))
        return arr
    if arr.dtype == np.bool_ or arr.dtype == np.int8:
        return arr.astype(np.int16) if arr.dtype == np.int8 else arr.view(np.uint8)
    if arr.dtype.kind in "iu":
        return arr.astype(np.float64)
    if arr.dtype.kind == "f":
        return arr.astype(np.float64 if arr.dtype.itemsize > 8 else np.float32)
    raise TypeError(f"{name}: unsupported element type {arr.dtype}")


def _size(value: Any, name: str) -> int:
    """A positive whole number (10.0 is 10)."""
    if isinstance(value, bool) or not isinstance(value, (numbers.Real, np.generic)):
        raise TypeError(f"{name} must be a whole number, got {type(value).__name__}")
    f = float(value)
    if not math.isfinite(f) or f != int(f) or f < 1:
        raise ValueError(f"{name} must be a whole number of at least 1, got {value!r}")
    return int(f)


_AXIS_TEXT = re.compile(r"\s*[0-9]+\s*")


def _text_of(piece: str | bytes) -> str:
    return piece.decode("ascii", "replace") if isinstance(piece, bytes) else piece


def _parse_permute(permute: Any, name: str = "permute") -> tuple[int, int, int]:
    """Axis order from "0,1,2", "0, 2, 1", "021" or a sequence of three axis numbers."""
    if permute is None:
        return (0, 1, 2)
    if isinstance(permute, str):
        text = permute.strip()
        parts = [p.strip() for p in text.split(",")] if "," in text else list(text)
    elif isinstance(permute, (Sequence, np.ndarray)):
        parts = list(np.asarray(permute).ravel())
    else:
        raise TypeError(f"{name} must be a text such as '0,1,2' or a sequence of axes, got {type(permute).__name__}")
    try:
        # Axes are written with the digits 0-9 only: int() would also read other scripts'
        # digits ("١", "１"), which no selector text holds.
        if any(isinstance(p, (str, bytes)) and not _AXIS_TEXT.fullmatch(_text_of(p)) for p in parts):
            raise ValueError
        order = tuple(int(p) for p in parts)
        if any(float(p) != int(p) for p in parts):
            raise ValueError
    except (TypeError, ValueError):
        raise ValueError(f"{name} must name the three axes 0, 1, 2, got {permute!r}") from None
    if sorted(order) != [0, 1, 2]:
        raise ValueError(f"{name} must name the three axes 0, 1, 2 once each, got {permute!r}")
    return order  # type: ignore[return-value]


def _parse_flip(flip: Any, name: str = "flip") -> str:
    """Stored flip code ("None", "LeftRight", "UpDown") of any accepted spelling."""
    if flip is None:
        return "None"
    if not isinstance(flip, str):
        raise TypeError(f"{name} must be a text, got {type(flip).__name__}")
    code = _FLIP_ALIASES.get(re.sub(r"[\s_\-]", "", flip).lower())
    if code is None:
        raise ValueError(f"{name} must be one of None, Left-Right (LeftRight), Up-Down (UpDown); got {flip!r}")
    return code


def _displayed_shape(volume_size: tuple[int, int, int], order: tuple[int, int, int]) -> tuple[int, int, int]:
    return tuple(volume_size[a] for a in order)  # type: ignore[return-value]


def _as_int_surface(value: Any, shape: tuple[int, int], name: str) -> np.ndarray:
    """Row indices broadcast to ``shape`` as C-contiguous int32 (floats rounded)."""
    arr = np.asarray(value)
    if arr.dtype.kind not in "iuf" and arr.dtype != np.bool_:
        raise TypeError(f"{name}: expected numbers, got element type {arr.dtype}")
    if arr.dtype.kind == "f":
        if not np.all(np.isfinite(arr)):
            raise ValueError(f"{name}: contains NaN or infinite rows")
        arr = np.rint(arr)
    try:
        arr = np.broadcast_to(arr, shape)
    except ValueError:
        raise ValueError(f"{name}: shape {arr.shape} does not fit (frames, columns) = {shape}") from None
    return np.ascontiguousarray(np.clip(arr, np.iinfo(np.int32).min, np.iinfo(np.int32).max), dtype=np.int32)


class DataProcessing(LayerSegOpsMixin):
    """Static data-processing operations of the host."""

    LAYER_BOUNDARY_KEYS = LAYER_BOUNDARY_KEYS
    PERMUTE_ORDERS = PERMUTE_ORDERS
    FLIP_CODES = FLIP_CODES

    # ------------------------------------------------------------------ names
    @staticmethod
    def validate_variable_name(name: Any, default: str = "var") -> str:
        """A workspace variable name made from ``name``.

        Characters other than ASCII letters, digits and "_" become "_"; a leading
        digit gets a "_" in front; a Python keyword gets a "_" appended; an empty
        result gives ``default`` (itself made valid, "var" when that is empty too).
        A valid name comes back unchanged, so the operation is idempotent."""

        def clean(text: str) -> str:
            text = re.sub(r"[^0-9A-Za-z_]", "_", text)
            if text and text[0].isdigit():
                text = "_" + text
            if keyword.iskeyword(text):
                text += "_"
            return text

        text = "" if name is None else str(name)
        result = clean(text)
        if result:
            return result
        fallback = clean("" if default is None else str(default))
        return fallback or "var"

    # ----------------------------------------------------------- curve dicts
    @staticmethod
    def generate_curve_dict_key(permute: Any = "0,1,2", flip: Any = "None") -> str:
        """Curve-store key of a view transform, e.g. ("0,1,2", "None") -> "None_012" and
        ("0,2,1", "Left-Right") -> "LeftRight_021"; both spellings of a flip give one key."""
        order = _parse_permute(permute)
        return f"{_parse_flip(flip)}_{''.join(str(a) for a in order)}"

    @staticmethod
    def create_zero_curve(
        frames: Any = 1, rows: Any = 1, cols: Any = 1, permute: Any = "0,1,2", flip: Any = "None"
    ) -> DataDict:
        """One curve dictionary of zero curves for a volume of ``frames x rows x cols``
        seen through ``permute`` and ``flip``."""
        vs = (_size(frames, "frames"), _size(rows, "rows"), _size(cols, "cols"))
        order = _parse_permute(permute)
        code = _parse_flip(flip)
        d = _displayed_shape(vs, order)
        record = DataDict(
            {
                "volume_size": vs,
                "faz_center": [0, 0],
                "onh_center": [0, 0],
                "version": CURVE_FORMAT_VERSION,
                "permute": ",".join(str(a) for a in order),
                "flip": code,
                "flatten_offset": 0,
                "flatten_baseline": -1,
            }
        )
        # np.zeros maps zero pages lazily, so a store of 18 transforms costs memory
        # only for the curves that are actually written.
        record["curves"] = DataDict({k: np.zeros((d[0], d[2]), dtype=np.float32) for k in LAYER_BOUNDARY_KEYS})
        return record

    @staticmethod
    def create_zero_curve_dict(frames: Any = 1, rows: Any = 1, cols: Any = 1) -> DataDict:
        """A new curve store: "volume_size" and a zero curve dictionary under the key of
        every permute and flip the view selectors can name."""
        vs = (_size(frames, "frames"), _size(rows, "rows"), _size(cols, "cols"))
        store = DataDict({"volume_size": vs})
        for permute in PERMUTE_ORDERS:
            for flip in FLIP_CODES:
                store[DataProcessing.generate_curve_dict_key(permute, flip)] = DataProcessing.create_zero_curve(
                    *vs, permute=permute, flip=flip
                )
        return store

    @staticmethod
    def validate_curve(curve_data: Any) -> bool:
        """True for a well-formed curve dictionary; False for anything else. Never raises.

        Well-formed: a mapping whose "curves" maps each of the 14 boundary keys to a
        2-D numeric array, all of one shape (frames, cols); "permute" and "flip",
        when present, name a valid transform; "volume_size", when it holds three
        sizes, agrees with the curves' shape in that transform (fewer sizes are
        accepted: the caller supplies its own then)."""
        try:
            return DataProcessing._check_curve(curve_data)
        except Exception:  # validation must answer, whatever the value is
            return False

    @staticmethod
    def _check_curve(curve_data: Any) -> bool:
        if not isinstance(curve_data, Mapping):
            return False
        curves = curve_data.get("curves")
        if not isinstance(curves, Mapping):
            return False
        shape = None
        for key in LAYER_BOUNDARY_KEYS:
            arr = curves.get(key)
            if not isinstance(arr, np.ndarray) or arr.ndim != 2 or arr.dtype.kind not in "iuf":
                return False
            if shape is None:
                shape = arr.shape
            elif arr.shape != shape:
                return False
        if shape is None or 0 in shape:
            return False
        order = _parse_permute(curve_data["permute"]) if "permute" in curve_data else (0, 1, 2)
        if "flip" in curve_data:
            _parse_flip(curve_data["flip"])
        vs = curve_data.get("volume_size")
        if vs is not None:
            sizes = np.asarray(vs, dtype=float).ravel()
            if sizes.size > 3 or not np.all(np.isfinite(sizes)) or np.any(sizes != np.round(sizes)):
                return False
            if sizes.size == 3:
                if np.any(sizes < 1):
                    return False
                d = _displayed_shape(tuple(int(s) for s in sizes), order)
                if (d[0], d[2]) != shape:
                    return False
        off = curve_data.get("flatten_offset", 0)
        if off is not None and not isinstance(off, (numbers.Real, np.generic)):
            off_arr = np.asarray(off)
            if off_arr.dtype.kind not in "iuf" or (off_arr.ndim >= 1 and off_arr.shape[0] != shape[0]):
                return False
        base = curve_data.get("flatten_baseline", -1)
        if base is not None and not isinstance(base, (numbers.Real, np.generic)):
            base_arr = np.asarray(base)
            if base_arr.size != 1 or base_arr.dtype.kind not in "iuf":
                return False
        return True

    @staticmethod
    def convert_array_to_curve_dict(
        label_array: Any, frames: Any, rows: Any, cols: Any, permute: Any = "0,1,2", flip: Any = "None"
    ) -> DataDict:
        """Curve dictionary from a layer-label volume given with its axes reversed
        (columns x rows x frames of the displayed view).

        Labels: 0 background, 1 and 2 fluid, 3 ILM..NFLGCL, 4 NFLGCL..IPLINL, 5
        IPLINL..INLOPL, 6 INLOPL..OPLONL, 7 OPLONL..EZ, 8 EZ..EZIZ, 9 EZIZ..RPEBM,
        10 RPEBM..CHOROID. A boundary is the first row (from the top) whose label is
        at least the label of the layer below it; CHOROID is the row after the last
        label-10 row; IZRPE lies 3 rows below EZIZ, but never below RPEBM (where the
        layer between is thinner than 3 rows), and SATHAL midway between RPEBM and CHOROID. PVD, GCLIPL and ELM cannot be told from these labels and stay
        zero, as does any boundary missing from an A-scan.

        ``frames, rows, cols`` is the untransformed volume size; (1, 1, 1) means no
        volume is known and the size is taken from the labels."""
        labels = np.asarray(label_array)
        if labels.ndim != 3:
            raise ValueError(f"label_array: expected a 3-D array, got {labels.ndim}-D with shape {labels.shape}")
        if labels.size == 0:
            raise ValueError("label_array: array is empty")
        if labels.dtype.kind not in "iub":
            if labels.dtype.kind != "f" or not np.all(np.isfinite(labels)) or np.any(labels != np.round(labels)):
                raise ValueError(f"label_array: expected whole-number labels, got element type {labels.dtype}")
        vs = (_size(frames, "frames"), _size(rows, "rows"), _size(cols, "cols"))
        order = _parse_permute(permute)
        code = _parse_flip(flip)
        labels = labels.transpose(2, 1, 0)  # back to frames x rows x cols of the displayed view
        d = _displayed_shape(vs, order)
        if labels.shape != d:
            if vs != (1, 1, 1):
                raise ValueError(
                    f"label_array: labels of shape {labels.shape} (after reversing the axes) "
                    f"do not fit the volume size {vs} seen as {d} through permute {order}"
                )
            inverse = tuple(int(i) for i in np.argsort(order))
            vs = tuple(labels.shape[i] for i in inverse)  # type: ignore[assignment]
        if labels.dtype != np.uint8:
            labels = np.clip(labels, 0, 255).astype(np.uint8)
        edges = _engine().label_boundaries(labels, 3, 10)  # (9, frames, cols) int32, -1 = absent
        edges = edges.astype(np.float32)
        edges[edges < 0] = 0.0
        e = {lab: edges[lab - 3] for lab in range(3, 11)}
        choroid = edges[8]
        zeros = np.zeros_like(choroid)
        ezrpe = np.where(e[9] > 0, e[9] + 3.0, 0.0)
        ezrpe = np.where((e[9] > 0) & (e[10] > 0), np.minimum(ezrpe, e[10]), ezrpe).astype(np.float32)
        sathal = np.where((e[10] > 0) & (choroid > 0), (e[10] + choroid) / 2.0, 0.0).astype(np.float32)
        record = DataDict(
            {
                "volume_size": vs,
                "faz_center": [0, 0],
                "onh_center": [0, 0],
                "version": CURVE_FORMAT_VERSION,
                "permute": ",".join(str(a) for a in order),
                "flip": code,
                "flatten_offset": 0,
                "flatten_baseline": -1,
            }
        )
        record["curves"] = DataDict(
            {
                "PVD": zeros.copy(),
                "ILM": e[3],
                "NFLGCL": e[4],
                "GCLIPL": zeros.copy(),
                "IPLINL": e[5],
                "INLOPL": e[6],
                "OPLONL": e[7],
                "ELM": zeros.copy(),
                "EZ": e[8],
                "EZIZ": e[9],
                "IZRPE": ezrpe,
                "RPEBM": e[10],
                "SATHAL": sathal,
                "CHOROID": choroid,
            }
        )
        return record

    # ------------------------------------------------------------- flattening
    @staticmethod
    def flatten_oct_octa(
        oct_data: Any,
        octa_data: Any = None,
        permute: Any = "auto",
        method: Any = "Fitting",
        reference_curve: Any = None,
    ):
        """Flatten an OCT/OCTA pair on a reference surface (normally the RPE-BM boundary).

        Every A-scan is shifted along the rows so that the reference surface lies on
        one row, the baseline: ``flat[f, r + offset[f, c], c] = volume[f, r, c]``,
        rows shifted in from outside filled with the volume's minimum.

        ``method`` "RPE-BM" follows the reference surface itself; "Fitting" follows a
        quadratic fitted per frame to it, which removes the retina's curvature and
        the frames' axial motion but keeps local bumps. Where the reference curve is
        missing, zero or of another shape, the deepest strong reflector of each
        A-scan (the RPE complex) takes its place, always fitted.

        ``permute`` "auto" keeps the loaded axis order; an explicit order transposes
        both volumes first. Returns (flat OCT or None, flat OCTA or None, offset int32
        (frames, cols), baseline row, axis order)."""
        if oct_data is None and octa_data is None:
            return None, None, 0, -1, (0, 1, 2)
        order = (
            (0, 1, 2) if (isinstance(permute, str) and permute.strip().lower() == "auto") else _parse_permute(permute)
        )
        if not isinstance(method, str):
            raise TypeError(f"method must be a text, got {type(method).__name__}")
        kind = _FLATTEN_METHODS.get(re.sub(r"[\s_\-]", "", method).lower())
        if kind is None:
            raise ValueError(f"method must be 'Fitting' or 'RPE-BM', got {method!r}")
        vols = [
            None if v is None else _as_volume(v, n).transpose(order)
            for v, n in ((oct_data, "oct_data"), (octa_data, "octa_data"))
        ]
        if vols[0] is not None and vols[1] is not None and vols[0].shape != vols[1].shape:
            raise ValueError(f"octa_data: shape {vols[1].shape} differs from oct_data shape {vols[0].shape}")
        ref_vol = vols[0] if vols[0] is not None else vols[1]
        F, R, C = ref_vol.shape
        if kind == "None":
            return vols[0], vols[1], 0, -1, order

        surface = DataProcessing._flatten_surface(ref_vol, reference_curve, kind)
        baseline = int(np.clip(np.rint(np.median(surface)), 0, R - 1))
        offset = np.clip(np.rint(baseline - surface), -(R - 1), R - 1).astype(np.int32)
        eng = _engine()
        out = []
        for v in vols:
            if v is None:
                out.append(None)
                continue
            lo, _ = eng.value_range(v)
            fill = 0.0 if not math.isfinite(lo) else float(lo)
            out.append(eng.shift_ascans(v, offset, fill))
        return out[0], out[1], offset, baseline, order

    @staticmethod
    def _flatten_surface(volume: np.ndarray, reference_curve: Any, kind: str) -> np.ndarray:
        """Row of the flattening surface for every (frame, column), float64."""
        F, R, C = volume.shape
        ref = None
        if reference_curve is not None:
            cand = np.asarray(reference_curve, dtype=np.float64)
            if cand.shape == (F, C):
                valid = np.isfinite(cand) & (cand > 0) & (cand < R)
                if valid.any():
                    ref = np.where(valid, cand, np.nan)
            else:
                logger.warning(
                    "Reference curve of shape %s does not fit the volume %s; estimating the RPE from the image",
                    cand.shape,
                    volume.shape,
                )
        if ref is None:
            # deepest strong reflector of each A-scan, seen through a small window: the RPE
            ref = _engine().bright_band_rows(volume, max(1, R // 128), max(2, C // 32), 0.7).astype(np.float64)
            return _fit_rows_per_frame(ref, robust=True)
        fitted = _fit_rows_per_frame(ref, robust=True)
        if kind == "Fitting":
            return fitted
        return np.where(np.isfinite(ref), ref, fitted)

    @staticmethod
    def add_flatten_parameters_in_curve_dict(
        curve_dict: Any, flatten_offset: Any, flatten_baseline: Any, permute: Any = (0, 1, 2)
    ):
        """Record a flattening in every curve dictionary of a curve store (or in one
        curve dictionary); returns the same object, changed in place.

        The offset and baseline are given for the untransformed volume; each entry
        gets them in its own view: transposed for axis order "2,1,0", mirrored for
        "LeftRight", negated (and the baseline mirrored) for "UpDown". In views whose
        rows are not the volume's rows (the depth axis moved) the shift is no row shift
        of the view: those entries get offset 0 and baseline -1."""
        if curve_dict is None:
            return None
        if not isinstance(curve_dict, Mapping):
            raise TypeError(f"curve_dict must be a curve store or curve dictionary, got {type(curve_dict).__name__}")
        flat_order = (
            (0, 1, 2) if (isinstance(permute, str) and permute.strip().lower() == "auto") else _parse_permute(permute)
        )
        if isinstance(flatten_offset, (numbers.Real, np.generic)) and np.ndim(flatten_offset) == 0:
            offset: Any = int(flatten_offset) if float(flatten_offset) == int(flatten_offset) else float(flatten_offset)
        else:
            offset = np.asarray(flatten_offset)
            if offset.ndim != 2 or offset.dtype.kind not in "iuf":
                raise ValueError(
                    f"flatten_offset: expected a number or a 2-D (frames, cols) array, got shape {offset.shape}"
                )
        try:
            baseline = int(flatten_baseline)
        except (TypeError, ValueError):
            raise TypeError(f"flatten_baseline must be a number, got {flatten_baseline!r}") from None

        is_single = "curves" in curve_dict
        entries = (
            [curve_dict] if is_single else [v for v in curve_dict.values() if isinstance(v, Mapping) and "curves" in v]
        )
        store_rows = None
        vs = curve_dict.get("volume_size")
        try:
            store_rows = int(np.asarray(vs).ravel()[1])
        except Exception:
            store_rows = None
        for entry in entries:
            off_t, base_t = offset, baseline
            try:
                order = _parse_permute(entry.get("permute", "0,1,2"))
                code = _parse_flip(entry.get("flip", "None"))
            except (TypeError, ValueError):
                order, code = None, "None"
            if flat_order == (0, 1, 2) and order is not None and order[1] == 1:
                if isinstance(off_t, np.ndarray):
                    if order == (2, 1, 0):
                        off_t = off_t.T
                    if code == "LeftRight":
                        off_t = off_t[:, ::-1]
                if code == "UpDown":
                    off_t = -off_t
                    rows = store_rows
                    if rows is None:
                        try:
                            rows = int(np.asarray(entry.get("volume_size")).ravel()[1])
                        except Exception:
                            rows = None
                    if rows is not None and base_t >= 0:
                        base_t = rows - 1 - base_t
            else:
                off_t, base_t = 0, -1
            entry["flatten_offset"] = np.ascontiguousarray(off_t) if isinstance(off_t, np.ndarray) else off_t
            entry["flatten_baseline"] = base_t
        return curve_dict

    # -------------------------------------------------------------------- ROI
    @staticmethod
    def calculate_roi(volume: Any) -> tuple[int, int]:
        """Band of rows (top, bottom) holding the retina: rows top .. bottom - 1.

        Each frame is cut into column blocks, short enough for the retina's curvature
        to stay small inside one; in the smoothed mean row profile of each block the
        tissue is where the profile rises by a fifth of its span above the background
        (its 10th percentile). The band spans the tissue of all but the outermost 1 %
        of the blocks plus a margin of 5 % of the rows; a volume without contrast gives
        the full height (0, rows)."""
        vol = _as_volume(volume, "volume")
        F, R, C = vol.shape
        blocks = int(min(16, C))
        prof = _engine().row_profiles(vol, blocks)  # (F, blocks, R) float64
        prof = prof.reshape(-1, R)
        prof = prof[np.all(np.isfinite(prof), axis=1)] if R > 0 else prof
        if prof.shape[0] == 0 or R < 3:
            return 0, R
        w = max(3, R // 32) | 1
        pad = w // 2
        smooth = _box_rows(np.pad(prof, ((0, 0), (pad, pad)), mode="edge"), w)
        bg = np.percentile(smooth, 10, axis=1)
        span = smooth.max(axis=1) - bg
        scale = max(float(np.max(np.abs(smooth))), 1e-12)
        has_tissue = span > 1e-3 * scale
        if not np.any(has_tissue):
            return 0, R
        smooth, bg, span = smooth[has_tissue], bg[has_tissue], span[has_tissue]
        above = smooth > (bg + 0.2 * span)[:, None]
        first = np.argmax(above, axis=1)
        last = R - 1 - np.argmax(above[:, ::-1], axis=1)
        top = int(np.floor(np.percentile(first, 1)))
        bottom = int(np.ceil(np.percentile(last, 99))) + 1
        margin = max(4, int(round(0.05 * R)))
        top = max(0, top - margin)
        bottom = min(R, bottom + margin)
        if bottom <= top:
            return 0, R
        return int(top), int(bottom)

    # ---------------------------------------------------------------- display
    @staticmethod
    def mat2gray(data: Any, window: Any = None) -> np.ndarray:
        """``data`` scaled to float32 0..1: the window [low, high] maps linearly onto
        0..1 with values outside clipped; without a window the array's own range is
        used. NaN gives 0; a window without width (or an array without spread) gives
        0 at or below low and 1 above it."""
        arr = np.asarray(data)
        if arr.dtype.kind not in "iufb":
            raise TypeError(f"data: expected a numeric array, got element type {arr.dtype}")
        if arr.size == 0:
            return np.zeros(arr.shape, dtype=np.float32)
        shape = arr.shape
        if arr.ndim <= 3:
            vol = arr.reshape((1,) * (3 - arr.ndim) + shape)
        else:
            vol = arr.reshape((-1,) + shape[-2:])
        vol = _kernel_dtype(vol, "data")
        eng = _engine()
        if window is None:
            lo, hi = eng.value_range(vol)
            if not (math.isfinite(lo) and math.isfinite(hi)):
                return np.zeros(shape, dtype=np.float32)
        else:
            try:
                w = np.asarray(window, dtype=np.float64).ravel()
            except (TypeError, ValueError):
                raise TypeError(f"window must be two numbers [low, high], got {window!r}") from None
            if w.size != 2 or not np.all(np.isfinite(w)):
                raise ValueError(f"window must be two finite numbers [low, high], got {window!r}")
            lo, hi = float(min(w)), float(max(w))
        return eng.rescale_unit(vol, float(lo), float(hi)).reshape(shape)

    @staticmethod
    def value_range(volume: Any) -> list:
        """[smallest, largest] finite value of ``volume``: NaN and infinities are
        skipped, so display levels built from it stay usable. Whole numbers for
        integer and boolean arrays, floats otherwise. 3-D arrays of a type the
        kernels take are read in place in one pass; other arrays, and arrays that
        hold infinities, go through numpy. Raises ValueError when no value is finite."""
        arr = np.asarray(volume)
        eng = _engine_or_none()
        if eng is not None and arr.ndim == 3 and arr.size and arr.dtype in _RANGE_DTYPES:
            lo, hi = eng.value_range(arr)
        elif arr.dtype.kind == "f":
            with np.errstate(invalid="ignore"):
                lo, hi = (np.nanmin(arr), np.nanmax(arr)) if arr.size else (np.nan, np.nan)
        else:
            lo, hi = np.min(arr), np.max(arr)
        if arr.dtype.kind in "iub":
            return [int(lo), int(hi)]
        if not (np.isfinite(lo) and np.isfinite(hi)):
            finite = arr[np.isfinite(arr)]
            if finite.size == 0:
                raise ValueError("the volume holds no finite values (only NaN or infinity)")
            lo, hi = finite.min(), finite.max()
        return [float(lo), float(hi)]

    @staticmethod
    def grey_from_rgb(image: Any) -> np.ndarray:
        """Grey image of a colour image with its channels last (rows, cols, channels)
        or (frames, rows, cols, channels): 0.299 R + 0.587 G + 0.114 B in float32,
        cast back to the image's type (integers truncate); the frame axis is kept
        as given. The kernel reads the image in place; types it does not take go
        through numpy."""
        image = np.asarray(image)
        eng = _engine_or_none()
        if eng is not None and image.dtype in _GREY_DTYPES:
            grey = eng.grey_from_rgb(image)
            return grey if image.ndim == 4 else grey[0]
        red, green, blue = (image[..., c].astype(np.float32) for c in range(3))
        return (np.float32(0.299) * red + np.float32(0.587) * green + np.float32(0.114) * blue).astype(image.dtype)

    @staticmethod
    def generate_enface_image(volume: Any, upper: Any, lower: Any, proj_type: str = "Mean") -> np.ndarray:
        """En-face projection, float32 (frames, cols): for each A-scan the mean (or
        "Maximum", "Minimum", "Sum") of the volume between the rows ``upper`` and
        ``lower``, both included. Rows are clipped to the volume; where upper lies
        below lower the two are swapped."""
        vol = _as_volume(volume, "volume")
        if not isinstance(proj_type, str):
            raise TypeError(f"proj_type must be a text, got {type(proj_type).__name__}")
        mode = _PROJECTIONS.get(proj_type.strip().lower())
        if mode is None:
            raise ValueError(f"proj_type must be one of Mean, Maximum, Minimum, Sum; got {proj_type!r}")
        F, R, C = vol.shape
        up = _as_int_surface(upper, (F, C), "upper")
        lo = _as_int_surface(lower, (F, C), "lower")
        a = np.clip(np.minimum(up, lo), 0, R - 1).astype(np.int32)
        b = np.clip(np.maximum(up, lo), 0, R - 1).astype(np.int32)
        return _engine().project_slab(vol, a, b, mode)


def _box_rows(padded: np.ndarray, w: int) -> np.ndarray:
    """Moving mean of width ``w`` along axis 1 of an edge-padded array ('valid' part)."""
    cs = np.cumsum(padded, axis=1, dtype=np.float64)
    cs = np.concatenate([np.zeros((padded.shape[0], 1)), cs], axis=1)
    return (cs[:, w:] - cs[:, :-w]) / w


def _fit_rows_per_frame(rows: np.ndarray, robust: bool = True) -> np.ndarray:
    """Quadratic in the column fitted to each frame's rows (NaN = missing), with two
    rounds of outlier rejection. Frames with too few points take the median row."""
    F, C = rows.shape
    x = np.linspace(-1.0, 1.0, C) if C > 1 else np.zeros(1)
    A = np.stack([np.ones(C), x, x * x], axis=1)  # (C, 3)
    valid = np.isfinite(rows)
    z = np.where(valid, rows, 0.0)
    fallback = float(np.nanmedian(rows)) if valid.any() else 0.0
    w = valid.astype(np.float64)
    fit = np.full((F, C), fallback)
    for _ in range(3 if robust else 1):
        ata = np.einsum("fc,ci,cj->fij", w, A, A)
        atb = np.einsum("fc,ci,fc->fi", w, A, z)
        ok = (w.sum(axis=1) >= 3) & (np.abs(np.linalg.det(ata)) > 1e-9)
        coef = np.zeros((F, 3))
        if ok.any():
            coef[ok] = np.linalg.solve(ata[ok], atb[ok][..., None])[..., 0]
        fit = np.where(ok[:, None], coef @ A.T, fallback)
        if not robust:
            break
        resid = np.abs(z - fit)
        mad = np.array([np.median(resid[f][valid[f]]) if valid[f].any() else 0.0 for f in range(F)])
        thr = np.maximum(3.0 * 1.4826 * mad, 2.0)
        w = (valid & (resid <= thr[:, None])).astype(np.float64)
    return fit
