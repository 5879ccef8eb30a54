"""Application context of the host: components, event bus, workspace and themes.

Extensions receive one :class:`AppContext` as ``app_context``. They reach the
host's services through :meth:`AppContext.get_component` ("workspace_manager",
"theme_manager") and its :attr:`AppContext.event_bus`.

Nothing here depends on Qt. Handlers run synchronously on the publishing thread,
unless the host installs a thread marshal (:meth:`EventBus.set_marshal`): the
launcher does, so that events published from a worker thread reach their
handlers on the GUI thread.
"""

from __future__ import annotations

import logging
import os
import threading
import weakref
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

logger = logging.getLogger("korvex.context")

__all__ = ["EventBus", "WorkspaceManager", "ThemeManager", "AppContext", "THEMES"]

THEMES = ("dark", "light")


def _is_dead_qt_object_error(exc: BaseException) -> bool:
    return isinstance(exc, RuntimeError) and "already deleted" in str(exc)


class _Subscription:
    """One handler of one event. Bound methods are held weakly, so a subscriber
    that is gone (a closed widget, say) drops out instead of being kept alive."""

    __slots__ = ("_ref", "_strong")

    def __init__(self, handler: Callable):
        if hasattr(handler, "__self__") and hasattr(handler, "__func__"):
            try:
                self._ref = weakref.WeakMethod(handler)
                self._strong = None
                return
            except TypeError:  # objects without weak-reference support
                pass
        self._ref = None
        self._strong = handler

    def resolve(self) -> Callable | None:
        return self._strong if self._ref is None else self._ref()

    def matches(self, handler: Callable) -> bool:
        return self.resolve() == handler


class EventBus:
    """Named events with any number of handlers, called in subscription order."""

    def __init__(self) -> None:
        self._lock = threading.RLock()
        self._subs: dict[str, list[_Subscription]] = {}
        self._marshal: Callable[[Callable[[], None]], bool] | None = None

    def set_marshal(self, marshal: Callable[[Callable[[], None]], bool] | None) -> None:
        """``marshal(fn)`` either schedules ``fn`` on the thread handlers must run on and
        returns True, or returns False to let the publisher run the handlers itself."""
        self._marshal = marshal

    def subscribe(self, event: str, handler: Callable) -> Callable:
        if not isinstance(event, str) or not event:
            raise TypeError("event must be a non-empty str")
        if not callable(handler):
            raise TypeError(f"handler must be callable, got {type(handler).__name__}")
        with self._lock:
            subs = self._subs.setdefault(event, [])
            if not any(s.matches(handler) for s in subs):
                subs.append(_Subscription(handler))
        return handler

    def unsubscribe(self, event: str, handler: Callable) -> bool:
        """Remove ``handler`` from ``event``; True when it was subscribed."""
        with self._lock:
            subs = self._subs.get(event, [])
            for i, s in enumerate(subs):
                if s.matches(handler):
                    del subs[i]
                    return True
        return False

    def handlers(self, event: str) -> list[Callable]:
        with self._lock:
            live = [s.resolve() for s in self._subs.get(event, [])]
        return [h for h in live if h is not None]

    def publish(self, event: str, payload: Any = None) -> int:
        """Call every live handler of ``event`` with ``payload``.

        A handler that raises is logged and the others still run. Returns the
        number of handlers that completed, or 0 when the call was handed to the
        marshal's thread."""
        marshal = self._marshal
        if marshal is not None and marshal(lambda: self._deliver(event, payload)):
            return 0
        return self._deliver(event, payload)

    def _deliver(self, event: str, payload: Any) -> int:
        with self._lock:
            subs = list(self._subs.get(event, []))
        done = 0
        for sub in subs:
            handler = sub.resolve()
            if handler is None:
                self._drop(event, sub)
                continue
            try:
                handler(payload)
                done += 1
            except Exception as exc:  # one faulty subscriber must not stop the others
                if _is_dead_qt_object_error(exc):
                    logger.debug("Dropping handler of deleted object for %s", event)
                    self._drop(event, sub)
                else:
                    logger.exception("Handler %r of event %s failed: %s", handler, event, exc)
        return done

    def _drop(self, event: str, sub: _Subscription) -> None:
        with self._lock:
            subs = self._subs.get(event, [])
            if sub in subs:
                subs.remove(sub)


class WorkspaceManager:
    """The user's workspace: named variables shared by the host and extensions.

    :meth:`get_workspace_data` returns the live dictionary itself: values are the
    very objects, never copies. :meth:`update_workspace_data` makes a mapping the
    new content and tells listeners (callbacks and the "workspace_changed" event).
    """

    def __init__(self, event_bus: EventBus | None = None, data: Mapping[str, Any] | None = None):
        self._data: dict[str, Any] = {}
        self._listeners: list[Callable[[list[str], str | None], None]] = []
        self._event_bus = event_bus
        if data:
            self._data.update(self._checked(data))

    @staticmethod
    def _checked(data: Any) -> dict[str, Any]:
        if not isinstance(data, Mapping):
            raise TypeError(f"data must be a mapping of names to values, got {type(data).__name__}")
        bad = [k for k in data if not isinstance(k, str)]
        if bad:
            raise TypeError(f"data: workspace variable names must be str, got {bad[0]!r}")
        return dict(data)

    def get_workspace_data(self) -> dict[str, Any]:
        return self._data

    def update_workspace_data(self, data: Mapping[str, Any], source: str | None = None) -> None:
        if data is not self._data:
            new = self._checked(data)
            self._data.clear()
            self._data.update(new)
        else:
            self._checked(data)
        self._notify(source)

    def set_variable(self, name: str, value: Any, source: str | None = None) -> None:
        if not isinstance(name, str) or not name:
            raise TypeError("name must be a non-empty str")
        self._data[name] = value
        self._notify(source)

    def remove_variable(self, name: str, source: str | None = None) -> bool:
        found = self._data.pop(name, _MISSING) is not _MISSING
        if found:
            self._notify(source)
        return found

    def add_listener(self, callback: Callable[[list[str], str | None], None]) -> None:
        """``callback(names, source)`` runs after every change of the workspace."""
        if callback not in self._listeners:
            self._listeners.append(callback)

    def remove_listener(self, callback: Callable) -> None:
        if callback in self._listeners:
            self._listeners.remove(callback)

    def _notify(self, source: str | None) -> None:
        names = list(self._data)
        for cb in list(self._listeners):
            try:
                cb(names, source)
            except Exception as exc:
                logger.exception("Workspace listener %r failed: %s", cb, exc)
        if self._event_bus is not None:
            self._event_bus.publish("workspace_changed", {"names": names, "source": source})


_MISSING = object()


class ThemeManager:
    """The current theme ("dark" or "light"); a change is published as "theme_changed"
    with the record {"theme_id": new, "previous": old}."""

    def __init__(self, event_bus: EventBus | None = None, theme: str = "dark"):
        self._event_bus = event_bus
        self._theme = self._checked(theme)

    @staticmethod
    def _checked(theme_id: Any) -> str:
        if theme_id not in THEMES:
            raise ValueError(f"theme_id must be one of {', '.join(THEMES)}; got {theme_id!r}")
        return theme_id

    def available_themes(self) -> tuple[str, ...]:
        return THEMES

    def get_current_theme(self) -> str:
        return self._theme

    def set_theme(self, theme_id: str) -> bool:
        """Switch theme; True when it changed (and the event was published)."""
        theme_id = self._checked(theme_id)
        if theme_id == self._theme:
            return False
        previous, self._theme = self._theme, theme_id
        if self._event_bus is not None:
            self._event_bus.publish("theme_changed", {"theme_id": theme_id, "previous": previous})
        return True


def _default_root_path() -> str:
    env = os.environ.get("KORVEX_ROOT")
    if env:
        return str(Path(env).expanduser())
    return str(Path(__file__).resolve().parent)


class AppContext:
    """What the host hands to every extension."""

    def __init__(
        self,
        root_path: str | os.PathLike | None = None,
        theme: str = "dark",
        workspace: Mapping[str, Any] | None = None,
    ):
        self.root_path: str = str(root_path) if root_path is not None else _default_root_path()
        self.event_bus = EventBus()
        self._components: dict[str, Any] = {}
        self.register_component("workspace_manager", WorkspaceManager(self.event_bus, workspace))
        self.register_component("theme_manager", ThemeManager(self.event_bus, theme))

    def register_component(self, name: str, component: Any) -> None:
        if not isinstance(name, str) or not name:
            raise TypeError("name must be a non-empty str")
        self._components[name] = component

    def get_component(self, name: str) -> Any:
        """The component registered under ``name``, or None when there is none."""
        return self._components.get(name)

    @property
    def workspace_manager(self) -> WorkspaceManager:
        return self._components["workspace_manager"]

    @property
    def theme_manager(self) -> ThemeManager:
        return self._components["theme_manager"]
