"""Volume operations of the layer-segmentation road, mixed into ``DataProcessing``.

Resizing of volumes, label images and curve dictionaries, the automatic row
band for the network, undoing flattening, and the largest-component cleanup.
The voxel loops run in the compiled ``korvex._engine`` kernels without the GIL.
"""

from __future__ import annotations

import numbers
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

__all__ = ["LayerSegOpsMixin"]

# Element types the kernels take as they are; others are converted first.
_KERNEL_DTYPES = (np.uint8, np.uint16, np.int16, np.int32, np.int64, np.float32, np.float64, np.bool_)


def _engine():
    from korvex import _engine as eng

    return eng


def _kernel_array(data: Any, name: str, ndims: tuple[int, ...]) -> np.ndarray:
    arr = np.asarray(data)
    if arr.ndim not in ndims:
        want = " or ".join(f"{n}-D" for n in ndims)
        raise ValueError(f"{name}: expected a {want} array, got shape {arr.shape}")
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"{name}: expected a numeric array, got element type {arr.dtype}")
    if arr.dtype.type not in _KERNEL_DTYPES:
        arr = arr.astype(np.float64 if arr.dtype.kind == "f" else np.int64)
    return arr


def _sizes(shape: Any, n: int, name: str) -> list[int]:
    if isinstance(shape, (str, bytes)) or not isinstance(shape, (Sequence, np.ndarray)):
        raise TypeError(f"{name}: expected {n} sizes, got {shape!r}")
    out = []
    for v in list(shape):
        if not isinstance(v, (numbers.Integral, np.integer)) and not (
            isinstance(v, (numbers.Real, np.floating)) and float(v).is_integer()
        ):
            raise TypeError(f"{name}: sizes must be whole numbers, got {shape!r}")
        out.append(int(v))
    if len(out) != n:
        raise ValueError(f"{name}: expected {n} sizes, got {len(out)}")
    if any(v <= 0 for v in out):
        raise ValueError(f"{name}: sizes must be positive, got {out}")
    return out


def _offset_map(offset: Any, frames: int, cols: int) -> np.ndarray:
    """A flattening offset (a number, per-frame values or a frames x A-scans map)
    as an int64 (frames, A-scans) view."""
    off = np.asarray(offset if offset is not None else 0)
    if off.dtype.kind not in "biuf":
        raise TypeError(f"flatten_offset: expected numbers, got element type {off.dtype}")
    if off.dtype.kind == "f":
        if not np.all(np.isfinite(off)):
            raise ValueError("flatten_offset: values must be finite")
        off = np.rint(off)
    off = off.astype(np.int64, copy=False)
    if off.ndim == 1 and off.shape[0] == frames:
        off = off[:, None]
    try:
        return np.broadcast_to(off, (frames, cols))
    except ValueError:
        raise ValueError(
            f"flatten_offset: shape {off.shape} does not fit (frames, A-scans) = ({frames}, {cols})"
        ) from None


class LayerSegOpsMixin:
    """Static operations of the layer-segmentation road (see the module docstring)."""

    @staticmethod
    def resize_3d(data: Any, target_shape: Any, order: int = 1) -> np.ndarray:
        """``data`` (3-D, or 2-D such as a frames x A-scans offset map) resampled to
        exactly ``target_shape``. ``order`` 0 takes the nearest sample (labels stay
        labels), 1 interpolates linearly; sample centres are aligned (the corners of
        the grids coincide). The element type is kept (integers are rounded)."""
        arr = _kernel_array(data, "data", (2, 3))
        shape = _sizes(target_shape, arr.ndim, "target_shape")
        if order not in (0, 1) or isinstance(order, bool):
            raise ValueError(f"order must be 0 (nearest) or 1 (linear), got {order!r}")
        if arr.size == 0:
            raise ValueError(f"data: cannot resize an empty array of shape {arr.shape}")
        if tuple(shape) == arr.shape:
            return np.array(arr, copy=True)
        return _engine().resize_array(arr, shape, int(order))

    @staticmethod
    def keep_largest_component_3d(mask: Any) -> np.ndarray:
        """Boolean volume of ``mask``'s shape, true exactly on the largest
        6-connected component of its non-zero voxels (ties: the first one in
        frame, row, column order). An empty mask gives all false."""
        arr = _kernel_array(mask, "mask", (3,))
        return _engine().largest_component_3d(arr)

    @staticmethod
    def roll_volume_inverse(volume: Any, flatten_offset: Any) -> np.ndarray:
        """Undoes flattening: a flattened volume shows stored row r at row
        r + offset, so every A-scan is shifted up by its offset; rows that come from
        outside the volume get the volume's minimum (0 for label and mask volumes),
        as flattening fills them. ``flatten_offset``: a number, one value per
        frame, or a frames x A-scans map. Returns a new array of the same type."""
        arr = _kernel_array(volume, "volume", (3,))
        off = _offset_map(flatten_offset, arr.shape[0], arr.shape[2])
        if not np.any(off) or arr.size == 0:
            return np.array(arr, copy=True)
        fill = arr.min()
        fill = float(fill) if np.isfinite(fill) else 0.0
        return _engine().roll_rows_inverse(arr, off, fill)

    @staticmethod
    def resize_pow2_size(window: Any, downsample_level: int = 5) -> np.ndarray:
        """A (rows, A-scans, channels) window resized linearly so that rows and
        A-scans are each the nearest multiple of 2**downsample_level (at least
        2**downsample_level); channels are kept. Float32 result; a window that
        already fits is returned as float32 without resampling."""
        arr = _kernel_array(window, "window", (3,))
        level = int(downsample_level)
        if level < 0 or level > 16:
            raise ValueError(f"downsample_level must be 0..16, got {downsample_level!r}")
        m = 1 << level
        h, w, c = arr.shape
        th, tw = max(1, (h + m // 2) // m) * m, max(1, (w + m // 2) // m) * m
        arr = arr.astype(np.float32, copy=False)
        if (th, tw) == (h, w):
            return arr
        return _engine().resize_array(arr, [th, tw, c], 1)

    @staticmethod
    def restore_resized_pow2size(label_image: Any, size: Any) -> np.ndarray:
        """A (h, w) label image brought back to ``size`` = (rows, A-scans) by
        nearest neighbour, element type kept."""
        arr = _kernel_array(label_image, "label_image", (2,))
        rows, cols = _sizes(size, 2, "size")
        if arr.shape == (rows, cols):
            return np.array(arr, copy=True)
        return _engine().resize_array(arr, [rows, cols], 0)

    @staticmethod
    def cropping_data_for_layerSegment(
        volume: Any,
        min_height: int = 416,
        is_flatten: bool = False,
        flatten_baseline: Any = -1,
        flatten_offset: Any = 0,
    ):
        """The band of rows that holds the retina, for the network: returns
        ``(band, (top, bottom))`` where ``band`` is ``volume[:, top:bottom, :]``
        (a view) and ``bottom - top >= min(min_height, rows)``.

        The band is centred on the bright tissue: rows whose mean intensity over
        all frames and A-scans rises above a quarter of the way from the row profile's
        10th percentile to its maximum, padded by a quarter of the tissue height.
        For a flattened volume with a known baseline (>= 0) the band is centred on
        that row instead."""
        vol = np.asarray(volume)
        if vol.ndim != 3:
            raise ValueError(f"volume: expected a 3-D array, got shape {vol.shape}")
        if vol.size == 0:
            raise ValueError("volume: array is empty")
        rows = vol.shape[1]
        height = int(min_height)
        if height <= 0:
            raise ValueError(f"min_height must be positive, got {min_height!r}")
        if rows <= height:
            return vol, (0, rows)
        baseline = -1
        if is_flatten and flatten_baseline is not None:
            try:
                baseline = int(flatten_baseline)
            except (TypeError, ValueError):
                baseline = -1
        if is_flatten and 0 <= baseline < rows:
            lo = hi = baseline
        else:
            profile = vol.mean(axis=(0, 2), dtype=np.float64)
            profile = np.nan_to_num(profile, nan=0.0)
            k = max(1, rows // 64)
            smooth = np.convolve(profile, np.ones(k) / k, mode="same")
            floor = np.percentile(smooth, 10)
            thr = floor + 0.25 * (smooth.max() - floor)
            tissue = np.flatnonzero(smooth > thr)
            if tissue.size == 0:
                lo, hi = 0, rows - 1
            else:
                lo, hi = int(tissue[0]), int(tissue[-1])
                pad = (hi - lo + 1) // 4
                lo, hi = max(0, lo - pad), min(rows - 1, hi + pad)
        span = max(height, hi - lo + 1)
        span = min(span, rows)
        centre = (lo + hi + 1) // 2
        top = max(0, min(centre - span // 2, rows - span))
        bottom = top + span
        return vol[:, top:bottom, :], (int(top), int(bottom))

    @staticmethod
    def resize_curve_data(curve_data: Any, volume_size: Any):
        """A new curve dictionary whose boundary arrays are resampled (linearly,
        over frames and A-scans) to (frames, A-scans) of ``volume_size`` =
        (frames, rows, columns); row values are unchanged (rows are never
        resampled). Curves that are all zero stay zero; element types are kept.
        ``volume_size`` of the result is the given size; other entries are kept."""
        if not isinstance(curve_data, Mapping) or "curves" not in curve_data:
            raise TypeError("curve_data: expected a curve dictionary with a 'curves' entry")
        frames, rows, cols = _sizes(volume_size, 3, "volume_size")
        out = type(curve_data)() if isinstance(curve_data, dict) else {}
        for k, v in curve_data.items():
            out[k] = v
        curves_in = curve_data["curves"]
        curves = type(curves_in)() if isinstance(curves_in, dict) else {}
        for key, value in curves_in.items():
            arr = np.asarray(value)
            if arr.ndim != 2 or arr.size == 0:
                curves[key] = value
                continue
            if arr.shape == (frames, cols):
                curves[key] = np.array(arr, copy=True)
                continue
            work = arr.astype(np.float64 if arr.dtype == np.float64 else np.float32, copy=False)
            res = _engine().resize_array(np.ascontiguousarray(work), [frames, cols], 1)
            if arr.dtype.kind in "iub":
                res = np.rint(res).astype(arr.dtype)
            elif res.dtype != arr.dtype:
                res = res.astype(arr.dtype)
            curves[key] = res
        out["curves"] = curves
        out["volume_size"] = (frames, rows, cols)
        return out
