"""Rules of data loading that need no widget.

The main window's load slots call these: the extension lists of settings.ini, the
companion files of an OCT file, the built-in reader of a file by its data kind and
extension, the checks a volume passes before the session takes it, and the view
transform (axis order and flip) of the volumes. Nothing here reads a widget,
changes the session or imports Qt; the rules of a drop live beside this module in
_intake.
"""

import json
import math
import os
import re

import numpy as np
from korvex.utils.dataDict import DataDict
from korvex.utils.fileIO import JSON_READ_FACTOR, READ_LIMIT_ENV, read_limit_bytes
from korvex.utils.fileIO import FileIO as fio
from korvex.utils.utilsDataProcessing import DataProcessing as dp

# Segmentation files the built-in reader takes (extensions as written).
CURVE_FILE_TYPES = (".json", ".dcm", ".mat", ".kvx")
# Stored flip codes and the flip selector's texts.
FLIP_SELECTOR_TEXT = {"LeftRight": "Left-Right", "UpDown": "Up-Down"}

# Built-in volume readers by data kind and lower-case extension: a FileIO reader's
# name, or "dicom" (one image becomes one frame) or "tiff" (colour frames made grey).
VOLUME_READERS = {
    "oct": {
        ".foct": "read_foct_file",
        ".oct": "read_foct_file",
        ".dcm": "dicom",
        ".ioct": "read_ioct_file",
        ".mat": "read_mat_oct_file",
        ".tif": "tiff",
        ".tiff": "tiff",
    },
    "octa": {
        ".ssada": "read_ssada_file",
        ".dcm": "dicom",
        ".octa": "read_octa_file",
        ".mat": "read_mat_octa_file",
        ".tif": "tiff",
        ".tiff": "tiff",
    },
}


# ---------------------------------------------------------------- settings.ini


def split_extensions(value):
    """Extension list of one settings value: lower case, items stripped, empty items dropped."""
    return [item.strip() for item in value.lower().split(",") if item.strip()]


def filter_text(caption, extensions):
    """File-dialog filter of one data kind, with "All Files" after it."""
    patterns = " ".join("*" + ext for ext in extensions) or "*"
    return caption + " (" + patterns + ");;All Files (*)"


def extension_pairs(oct_extensions, octa_extensions):
    """OCT extension -> OCTA extension, paired by position (a later equal OCT entry wins)."""
    pairs = {}
    for oct_ext, octa_ext in zip(oct_extensions, octa_extensions):
        pairs[oct_ext] = octa_ext
    return pairs


# ---------------------------------------------------------------- companion files


def companion_files(oct_path, pairs, seg_extensions):
    """(OCTA file or None, segmentation file or "") found beside an OCT file.

    Extensions are matched literally, never as patterns. The OCTA companion replaces
    the first paired extension the path ends with by its OCTA extension; a pair of
    equal extensions names the OCT file itself and proposes nothing. The segmentation
    companion replaces the longest paired extension the file name ends with by each
    segmentation extension (appends it when the name ends with none: a paired extension
    earlier in the path, a folder's or an inner one, is no extension of the file); of
    the files that exist the newest is taken."""
    keys = [key for key in pairs if key]
    name = os.path.basename(oct_path)
    oct_ext = ""
    for key in keys:
        if name.endswith(key) and len(key) > len(oct_ext):
            oct_ext = key
    this_file = os.path.normcase(os.path.realpath(oct_path))
    octa_file = None
    for key in keys:
        pattern = re.escape(key) + r"\Z"
        if re.search(pattern, oct_path):
            candidate = re.sub(pattern, lambda _m, v=pairs[key]: v, oct_path, count=1)
            if os.path.isfile(candidate) and os.path.normcase(os.path.realpath(candidate)) != this_file:
                octa_file = candidate
                break
    seg_pattern = re.escape(oct_ext) + r"\Z"
    candidates = []
    for ext in seg_extensions:
        candidate = re.sub(seg_pattern, lambda _m, v=ext: v, oct_path, count=1)
        if os.path.isfile(candidate):
            candidates.append(candidate)
    candidates.sort(key=os.path.getmtime, reverse=True)
    return octa_file, (candidates[0] if candidates else "")


# ---------------------------------------------------------------- built-in readers


def extension(path):
    """The last path component's extension, dot included ("" for ".dcm" as a whole name)."""
    return os.path.splitext(os.path.basename(path))[1]


def with_frame_axis(image):
    """A single image (rows x columns) becomes a volume of one frame; anything else stays."""
    if image is not None and np.ndim(image) == 2:
        return np.asarray(image)[np.newaxis]
    return image


def grey_volume(image):
    """A stack image as a grey volume: one image is one frame, colour images (3 or 4
    channels last, fewer than rows and columns) are made grey; None for other shapes."""
    if image is None:
        return None
    volume = np.asarray(image)
    if volume.ndim == 2:
        return volume[np.newaxis]
    if volume.ndim == 3:
        channels = volume.shape[2]
        if channels in (3, 4) and channels < volume.shape[0] and channels < volume.shape[1]:
            return dp.grey_from_rgb(volume)[np.newaxis]
        return volume
    if volume.ndim == 4:
        return dp.grey_from_rgb(volume)
    return None


def read_tiff_volume(path):
    image, _colormap, _description = fio.read_stack_image_file(path)
    return grey_volume(image)


def volume_reader(kind, path):
    """Name of the built-in reader of a volume of `kind` ("oct", "octa") by the file's
    extension (case ignored), or None when the built-in readers take no such file."""
    return VOLUME_READERS[kind].get(extension(path).lower())


def read_volume(kind, path):
    """The volume of `kind` in the file `path` by its built-in reader; None when the
    file does not exist or no built-in reader takes it. Reader errors are raised."""
    if not os.path.isfile(path):
        return None
    reader = volume_reader(kind, path)
    if reader is None:
        return None
    if reader == "dicom":
        return with_frame_axis(fio.read_dicom_file(path, as_uint8=True))
    if reader == "tiff":
        return read_tiff_volume(path)
    return getattr(fio, reader)(path)


def check_curve_file_type(path):
    """Raise ValueError for an existing file that the built-in segmentation reader does not take."""
    ext = extension(path)
    if os.path.isfile(path) and ext not in CURVE_FILE_TYPES:
        raise ValueError(
            "segmentation files of type '%s' cannot be read; use a %s file"
            % (ext or os.path.basename(path), ", ".join(CURVE_FILE_TYPES))
        )


def read_curve_file(path):
    """Curve dictionary of a segmentation file, or None; reader errors are raised.

    A MAT file's "curve" variable is taken when it is a valid curve dictionary, else
    the file is read as the host's curve MAT layout."""
    if not os.path.isfile(path):
        return None
    ext = extension(path)
    if ext == ".json":
        return fio.read_curve_json_file(path)
    if ext == ".dcm":
        return fio.read_curve_dicom_file(path)
    if ext == ".mat":
        content = fio.read_mat_file(path)
        if isinstance(content, dict) and isinstance(content.get("curve"), dict) and dp.validate_curve(content["curve"]):
            return content["curve"]
        return fio.read_curve_mat_file(path)
    if ext == ".kvx":
        return fio.read_curve_kvx_file(path)
    return None


_KIND_LABELS = {"oct": "OCT", "octa": "OCTA", "seg": "segmentation"}
# The entries a curve dictionary must hold to be found in a file.
_CURVE_ENTRIES = ("curves", "volume_size")


def _json_curve_gap(path):
    """What the JSON file at `path` lacks to hold a curve dictionary, as words, or None
    when that cannot be told (the file is not read when reading it would take more than the
    read limit)."""
    try:
        if os.path.getsize(path) * JSON_READ_FACTOR > read_limit_bytes():
            return None
        with open(path, encoding="utf-8") as handle:
            data = json.load(handle)
    except (OSError, ValueError, RecursionError, MemoryError):
        return None
    # The record that comes nearest: the first (breadth first, as deep as the reader looks)
    # that holds one of the entries, else the top level.
    level = [data]
    for _depth in range(5):
        for value in level:
            if isinstance(value, dict) and any(key in value for key in _CURVE_ENTRIES):
                missing = [key for key in _CURVE_ENTRIES if key not in value]
                return "its curve dictionary has no %s entry" % " and no ".join("'%s'" % key for key in missing)
        level = [v for value in level if isinstance(value, dict) for v in value.values()]
    if not isinstance(data, dict):
        return "it holds a JSON %s, not a curve dictionary (a record with 'curves' and 'volume_size')" % (
            "list" if isinstance(data, list) else "value"
        )
    return "it holds no curve dictionary: there is no 'curves' and no 'volume_size' entry"


def nothing_read_reason(kind, path):
    """Why the built-in reader of `kind` ("oct", "octa", "seg") read nothing from `path`, as
    words for the user; None when the file does not exist (the caller says that)."""
    if not os.path.isfile(path):
        return None
    label = _KIND_LABELS[kind]
    if kind == "seg":
        gap = _json_curve_gap(path) if extension(path) == ".json" else None
        return gap or "it holds no curve dictionary (a record with 'curves' and 'volume_size')"
    if volume_reader(kind, path) is None:
        ext = extension(path)
        taken = ", ".join(VOLUME_READERS[kind])
        return (
            "the built-in %s readers take %s files, not %s; choose a loader function for %s data in the "
            "loader settings to read it"
            % (label, taken, "'%s' files" % ext if ext else "files without an extension", label)
        )
    return "it holds no %s image" % label


# What an array of another element type than numbers holds, in words.
_ELEMENT_WORDS = {
    "c": "complex numbers",
    "U": "texts",
    "S": "bytes",
    "O": "Python objects",
    "M": "dates and times",
    "m": "time spans",
    "V": "records",
}


def checked_volume(value, label):
    """`value` as a numeric volume of three non-empty axes (the same array when it is one);
    floating volumes must hold a finite value for the display levels, and the span of their
    finite values must itself be finite. ValueError otherwise."""
    arr = np.asarray(value)
    if arr.dtype.kind not in "buif":
        if isinstance(value, np.ndarray):
            # An array says what it holds: its element type in words, not its class.
            raise ValueError(
                "%s data must be an array of real numbers; this one holds %s (%s)"
                % (label, _ELEMENT_WORDS.get(arr.dtype.kind, "values that are no numbers"), arr.dtype)
            )
        raise ValueError("%s data must be a numeric array, got %s" % (label, type(value).__name__))
    if arr.ndim != 3:
        raise ValueError(
            "%s data must have three dimensions (frames x rows x columns), got shape %s" % (label, tuple(arr.shape))
        )
    if arr.size == 0:
        raise ValueError("%s data is empty (shape %s)" % (label, tuple(arr.shape)))
    if arr.dtype.kind == "f":
        try:
            low, high = dp.value_range(arr)  # the display levels need finite values: checked before anything changes
        except ValueError as e:
            raise ValueError("%s data cannot be shown: %s" % (label, e)) from None
        if not math.isfinite(high - low):
            # The display window is a fraction of this span: it must be a finite number too.
            raise ValueError(
                "%s data cannot be shown: its values span from %g to %g, more than a floating-point number holds"
                % (label, low, high)
            )
    return arr


def within_read_limit(volume, label):
    """Raise ValueError when an array declares (shape by item size) more bytes than may be
    read now: an array handed over in memory is bounded as a file is, before anything copies,
    scans or converts it. A broadcast view declares its full size though it holds one value."""
    nbytes = math.prod(int(n) for n in volume.shape) * int(volume.dtype.itemsize)
    limit = read_limit_bytes()
    if nbytes > limit:
        mib = 1048576
        raise ValueError(
            "%s data of shape %s (%.1f MB) is more than the %.1f MB that may be read now. If the data is right, "
            "free memory or raise the limit with the environment variable %s (megabytes)."
            % (label, tuple(int(n) for n in volume.shape), nbytes / mib, limit / mib, READ_LIMIT_ENV)
        )


# ---------------------------------------------------------------- view transforms


def transform_volumes(volumes, permute, flip):
    """The volumes as displayed: axes in the selector's order ("0,2,1"), then flipped
    ("Left-Right" reverses the columns, "Up-Down" the rows). Views, not copies; None stays None."""
    order = [int(piece) for piece in permute.split(",")]
    if order != [0, 1, 2]:
        volumes = [None if v is None else np.transpose(v, order) for v in volumes]
    else:
        volumes = list(volumes)
    if flip == "Left-Right":
        volumes = [None if v is None else v[:, :, ::-1] for v in volumes]
    elif flip == "Up-Down":
        volumes = [None if v is None else v[:, ::-1, :] for v in volumes]
    return volumes


def curve_transform(curve_data):
    """Permute and flip of a curve dictionary; absent entries mean the untransformed view."""
    return curve_data.get("permute", "0,1,2"), curve_data.get("flip", "None")


def permute_text(permute):
    """The axis-order selector's text ("0,2,1") of a stored permute ("0,2,1", "021", [0, 2, 1])."""
    if permute is None:
        return "0,1,2"
    if isinstance(permute, str):
        return ",".join(re.findall(r"[0-9]", permute))  # other scripts' digits are no axes
    return ",".join(str(int(a)) for a in np.asarray(permute).ravel())


def flip_text(flip):
    """The flip selector's text of a stored flip code ("LeftRight" -> "Left-Right")."""
    text = FLIP_SELECTOR_TEXT.get(flip)
    if text is not None:
        return text
    return flip if flip else "None"


def store_size(store):
    """The volume size a curve store is made for, as a tuple of ints."""
    return tuple(int(v) for v in np.asarray(store.get("volume_size", ())).ravel())


def boundary_curves(curves, keys):
    """The boundary curves the views draw: (mapping of exactly `keys` in their order, the
    other keys of `curves`). The same mapping comes back when it already is that; else a
    new one holding the same arrays. A missing key raises KeyError."""
    names = list(curves.keys())
    if names == list(keys):
        return curves, []
    unknown = [name for name in names if name not in keys]
    return DataDict((key, curves[key]) for key in keys), unknown


# ---------------------------------------------------------------- host workspace


def workspace_roles(value):
    """The pickers a host workspace value is listed in: ("oct", "octa") for a volume of three
    axes, ("seg",) for a curve dictionary or one wrapped in a "curve" entry, () otherwise."""
    if isinstance(value, np.ndarray) and value.ndim == 3:
        return ("oct", "octa")
    if dp.validate_curve(value):
        return ("seg",)
    if isinstance(value, dict) and isinstance(value.get("curve"), dict) and dp.validate_curve(value["curve"]):
        return ("seg",)
    return ()
