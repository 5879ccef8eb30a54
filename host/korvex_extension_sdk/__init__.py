"""Extension SDK of the korvex platform (stand-in).

An extension package exposes one entry class derived from :class:`BaseExtension`.
The host's loader creates it without arguments, then gives it its instance
identifier (``id``) and the application context (``app_context``) before it asks
for a widget with :meth:`BaseExtension.create_widget`.
"""

from __future__ import annotations

import inspect
from typing import Any, Callable

__all__ = ["BaseExtension", "api_method", "is_api_method"]

_API_MARK = "__korvex_api__"


def api_method(func: Callable | None = None, *, name: str | None = None, description: str = ""):
    """Mark a method of an extension as callable by the host (or by other extensions).

    Usable bare (``@api_method``) or with options (``@api_method(name="run")``).
    The decorated function stays an ordinary, directly callable function; the
    mark only lets :meth:`BaseExtension.get_api_methods` find it.
    """

    def mark(f: Callable) -> Callable:
        if not callable(f):
            raise TypeError(f"api_method: expected a callable, got {type(f).__name__}")
        target = f.__func__ if isinstance(f, (staticmethod, classmethod)) else f
        setattr(
            target,
            _API_MARK,
            {"name": name or target.__name__, "description": description or (inspect.getdoc(target) or "")},
        )
        return f

    if func is None:
        return mark
    return mark(func)


def is_api_method(obj: Any) -> bool:
    """True when ``obj`` (a function or bound method) carries the API mark."""
    target = getattr(obj, "__func__", obj)
    return isinstance(getattr(target, _API_MARK, None), dict)


class BaseExtension:
    """Base class of every extension entry object.

    ``extension_name`` and ``author_name`` identify the extension. ``id`` and
    ``app_context`` are supplied by the host loader after construction; an
    extension built standalone gets its name as ``id`` and no context.
    """

    def __init__(self, extension_name: str | None = None, author_name: str | None = None, **kwargs: Any):
        if extension_name is not None and not isinstance(extension_name, str):
            raise TypeError(f"extension_name must be a str, got {type(extension_name).__name__}")
        if author_name is not None and not isinstance(author_name, str):
            raise TypeError(f"author_name must be a str, got {type(author_name).__name__}")
        self.extension_name: str = extension_name or type(self).__name__
        self.author_name: str = author_name or ""
        # Supplied by the host's loader; these defaults make a standalone object usable.
        self.id: str = str(kwargs.pop("id", None) or self.extension_name)
        self.app_context: Any = kwargs.pop("app_context", None)
        if kwargs:
            raise TypeError(f"unexpected keyword arguments: {', '.join(sorted(kwargs))}")

    # --- what the host asks of every extension (overridden by the extension) ---
    def get_name(self) -> str:
        return self.extension_name

    def get_author(self) -> str:
        return self.author_name

    def get_version(self) -> str:
        return "0"

    def get_description(self) -> str:
        return ""

    def get_category(self) -> str:
        return "General"

    def create_widget(self, parent=None, **kwargs):
        raise NotImplementedError(f"{type(self).__name__} does not provide a widget")

    # --- host-side helpers ---
    def get_api_methods(self) -> dict[str, Callable]:
        """The API methods of this object, by API name, bound to it."""
        found: dict[str, Callable] = {}
        for attr in dir(type(self)):
            raw = inspect.getattr_static(type(self), attr, None)
            target = raw.__func__ if isinstance(raw, (staticmethod, classmethod)) else raw
            info = getattr(target, _API_MARK, None)
            if isinstance(info, dict):
                found[info["name"]] = getattr(self, attr)
        return found

    def __repr__(self) -> str:
        return f"<{type(self).__name__} id={self.id!r} name={self.extension_name!r}>"
