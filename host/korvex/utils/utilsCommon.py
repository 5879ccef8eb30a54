"""Small helpers of the host shared by its tools and by extensions."""

from __future__ import annotations

import re
from collections.abc import Mapping
from typing import Any

__all__ = ["Utils"]

# One accessor of a variable path: ".name", "[3]", "['key']" or '["key"]'.
_ACCESSOR = re.compile(r"""\.(?P<attr>[A-Za-z_]\w*)|\[\s*(?:(?P<int>-?\d+)|'(?P<sq>[^']*)'|"(?P<dq>[^"]*)")\s*\]""")
_BASE = re.compile(r"[A-Za-z_]\w*")


class Utils:
    @staticmethod
    def get_var_from_ws_with_var_name(workspace: Mapping[str, Any], var_name: str) -> Any:
        """The value of workspace variable ``var_name``.

        ``var_name`` is first taken as a whole name. Otherwise it may be a path into
        a variable: ``rec.curves``, ``rec['curves']['ILM']``, ``stack[0]``; every
        step is a key, attribute or index lookup (nothing is evaluated). Raises
        KeyError when the name or a step of the path is not found."""
        if not isinstance(var_name, str):
            raise TypeError(f"var_name must be a str, got {type(var_name).__name__}")
        if workspace is None or not isinstance(workspace, Mapping):
            raise KeyError(f"Variable '{var_name}' not found: no workspace")
        if var_name in workspace:
            return workspace[var_name]
        m = _BASE.match(var_name)
        if not m or m.group(0) not in workspace:
            raise KeyError(f"Variable '{var_name}' not found in workspace")
        value = workspace[m.group(0)]
        pos = m.end()
        while pos < len(var_name):
            step = _ACCESSOR.match(var_name, pos)
            if not step:
                raise KeyError(f"Variable '{var_name}': cannot read the path after {var_name[:pos]!r}")
            value = Utils._step(value, step, var_name)
            pos = step.end()
        return value

    @staticmethod
    def _step(value: Any, step: re.Match, var_name: str) -> Any:
        try:
            if step.group("attr") is not None:
                name = step.group("attr")
                if isinstance(value, Mapping) and name in value:
                    return value[name]
                if name.startswith("_"):
                    raise KeyError(name)
                return getattr(value, name)
            if step.group("int") is not None:
                idx = int(step.group("int"))
                if isinstance(value, Mapping):
                    return value[idx] if idx in value else value[str(idx)]
                return value[idx]
            key = step.group("sq") if step.group("sq") is not None else step.group("dq")
            return value[key]
        except (KeyError, IndexError, AttributeError, TypeError) as exc:
            raise KeyError(f"Variable '{var_name}': {step.group(0)} not found ({exc})") from None

    @staticmethod
    def describe_value(value: Any) -> tuple[str, str]:
        """(shape text, type text) of a workspace value, for listings."""
        shape = getattr(value, "shape", None)
        dtype = getattr(value, "dtype", None)
        if shape is not None and dtype is not None:
            return "(" + ", ".join(str(int(s)) for s in shape) + ")", str(dtype)
        if isinstance(value, Mapping):
            return f"{len(value)} entries", type(value).__name__
        if isinstance(value, (list, tuple)):
            return f"{len(value)} items", type(value).__name__
        return "", type(value).__name__
