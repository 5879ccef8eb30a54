"""Nested key-value record of the host (curve dictionaries, curve stores, group data).

A :class:`DataDict` is a ``dict``: everything that takes a dictionary takes it,
and ``isinstance(record, dict)`` holds. On top it offers a recursive
:meth:`DataDict.from_dict`, :meth:`DataDict.to_dict`, a ``copy`` that keeps the
type, and read access to entries as attributes (``record.curves``).
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

__all__ = ["DataDict"]


class DataDict(dict):
    """Dictionary record; nested mappings become DataDicts through :meth:`from_dict`."""

    __slots__ = ()

    @classmethod
    def from_dict(cls, data: Mapping) -> "DataDict":
        """A new record holding the entries of ``data``; nested mappings become
        new records too, every other value (arrays included) is the same object."""
        if not isinstance(data, Mapping):
            raise TypeError(f"data must be a mapping, got {type(data).__name__}")
        return cls._convert(data, {})

    @classmethod
    def _convert(cls, data: Mapping, seen: dict[int, "DataDict"]) -> "DataDict":
        # `seen` keeps a mapping that appears twice (or contains itself) one record.
        key = id(data)
        if key in seen:
            return seen[key]
        out = cls()
        seen[key] = out
        for k, v in data.items():
            out[k] = cls._convert(v, seen) if isinstance(v, Mapping) else v
        return out

    def to_dict(self) -> dict:
        """Plain nested ``dict`` with the same values (arrays are not copied)."""
        return _to_plain(self, {})

    def copy(self) -> "DataDict":
        """Shallow copy of the same type: a new top-level record, same values."""
        return type(self)(self)

    def __copy__(self) -> "DataDict":
        return self.copy()

    def __getattr__(self, name: str) -> Any:
        if name.startswith("__"):
            raise AttributeError(name)
        try:
            return self[name]
        except KeyError:
            raise AttributeError(f"{type(self).__name__} has no entry {name!r}") from None

    def __dir__(self):
        return list(super().__dir__()) + [k for k in self if isinstance(k, str) and k.isidentifier()]

    def __repr__(self) -> str:
        return f"{type(self).__name__}({dict.__repr__(self)})"

    def __reduce__(self):
        return (type(self), (dict(self),))


def _to_plain(data: Mapping, seen: dict[int, dict]) -> dict:
    key = id(data)
    if key in seen:
        return seen[key]
    out: dict = {}
    seen[key] = out
    for k, v in data.items():
        out[k] = _to_plain(v, seen) if isinstance(v, Mapping) else v
    return out
