"""Errors of the file readers, the read limit and the budget one read is charged to.

Shared by the readers in :mod:`fileIO` and the TIFF and DICOM modules beside it.
"""

from __future__ import annotations

import logging
import math
import os

import numpy as np

logger = logging.getLogger("korvex.utils.fileIO")


class FileFormatError(ValueError):
    """A file could not be read or written in the expected format."""


class UnsupportedFormatError(FileFormatError):
    """The file format has no reader on this platform."""


class FileTooLargeError(FileFormatError):
    """The file declares more data than may be read into memory now."""


# --------------------------------------------------------------------------
# read limit
#
# A file declares the sizes of its arrays (a header, a page directory, a dtype
# and shape); a damaged or hostile file can declare gigabytes in a few bytes,
# compressed or not.  Readers add up what a file declares before reading it and
# refuse a file that exceeds the read limit: a share of the memory available
# when the file is read, or a fixed number of megabytes from the setting below.

READ_LIMIT_ENV = "KORVEX_READ_LIMIT_MB"
READ_MEMORY_FRACTION = 0.5
_MiB = 1048576


def _available_memory() -> int | None:
    try:
        with open("/proc/meminfo", encoding="ascii") as fh:
            for line in fh:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None


def read_limit_bytes() -> int:
    """Bytes that one file may declare: the setting KORVEX_READ_LIMIT_MB (an
    environment variable, in megabytes) when set, else READ_MEMORY_FRACTION of the
    memory available now (8 GiB when that is unknown)."""
    text = os.environ.get(READ_LIMIT_ENV, "").strip()
    if text:
        try:
            value = float(text)
        except ValueError:
            value = float("nan")
        if math.isfinite(value) and value > 0:
            return int(value * _MiB)
        logger.warning("Ignoring %s=%r: not a positive number of megabytes", READ_LIMIT_ENV, text)
    available = _available_memory()
    if not available:
        return 8 << 30
    return int(available * READ_MEMORY_FRACTION)


class _ReadBudget:
    """What one read of a file holds in memory, against the read limit: charges are
    taken before the memory is, and given back when a stage of the read frees it, so
    the sum at any time is what the read holds then."""

    def __init__(self, path: str):
        self.path = path
        self.limit = read_limit_bytes()
        self.used = 0

    def give_back(self, nbytes):
        """Memory a stage of the read has freed."""
        self.used -= max(0, min(int(nbytes), self.used))

    def take(self, nbytes, what: str = "data"):
        nbytes = int(nbytes)
        self.used += nbytes
        if nbytes < 0 or self.used > self.limit:
            raise FileTooLargeError(
                f"The file {self.path} declares {what} of {nbytes / _MiB:.1f} MB ({self.used / _MiB:.1f} MB in all), "
                f"more than the {self.limit / _MiB:.1f} MB that may be read now. The file may be damaged; if it is "
                f"not, free memory or raise the limit with the environment variable {READ_LIMIT_ENV} (megabytes)."
            )

    def take_array(self, shape, dtype, what: str = "an array"):
        count = 1
        for n in shape:
            n = int(n)
            if n < 0:
                raise FileFormatError(f"The file {self.path} declares {what} with a negative size")
            count *= n
        self.take(count * np.dtype(dtype).itemsize, f"{what} of shape {tuple(int(n) for n in shape)}")


def _failure_text(exc: BaseException) -> str:
    """A reader failure in words a user can act on."""
    if isinstance(exc, MemoryError):
        return (
            f"there is not enough memory to read it ({str(exc).strip() or 'out of memory'}); free memory or lower "
            f"{READ_LIMIT_ENV} so such files are refused at once"
        )
    if isinstance(exc, RecursionError):
        return "its values are nested too deeply to be read"
    if isinstance(exc, KeyError):
        return f"an entry it refers to is missing ({exc})"
    if isinstance(exc, IndexError):
        return f"an index in it is out of range ({exc})"
    text = str(exc).strip()
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__
