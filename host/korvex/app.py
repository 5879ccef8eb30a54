"""Launcher of the host stand-in: one window that loads one extension by its manifest.

    python -m korvex.app [--extension PACKAGE] [--open FILE] [--theme dark|light]
                         [--screenshot FILE]

The window embeds the extension's widget as its central widget, lists the host
workspace in a dock (variables can be dragged onto the extension as "ws.<name>"),
switches themes through the application context's event bus, and logs errors of
slots instead of ending the program.
"""

from __future__ import annotations

import argparse
import importlib
import importlib.util
import json
import logging
import sys
import traceback
import weakref
from pathlib import Path
from typing import Any, Callable

import numpy as np
from PySide6 import QtCore, QtGui, QtWidgets

from korvex.context import THEMES, AppContext
from korvex.utils import messageBox
from korvex.utils.utilsCommon import Utils
from korvex.utils.utilsDataProcessing import DataProcessing
from korvex_extension_sdk import BaseExtension

logger = logging.getLogger("korvex.app")

DEFAULT_EXTENSION = "korvex_ext_retinal_layer_segmentation"
VOLUME_SUFFIXES = (".npy", ".tif", ".tiff")
WS_MIME_PREFIX = "ws."


class ExtensionLoadError(RuntimeError):
    """The extension package, its manifest or its entry class could not be loaded."""


# ----------------------------------------------------------------------------- loading
def read_manifest(package: str) -> tuple[dict, Path]:
    """The package's ``extension.json`` as a dictionary, and the package folder."""
    if not isinstance(package, str) or not package or not all(p.isidentifier() for p in package.split(".")):
        raise ExtensionLoadError(f"extension package name is not a valid module name: {package!r}")
    try:
        spec = importlib.util.find_spec(package)
    except (ImportError, ValueError) as exc:
        raise ExtensionLoadError(f"extension package {package} cannot be found: {exc}") from exc
    if spec is None or not spec.submodule_search_locations:
        raise ExtensionLoadError(f"extension package {package} is not installed")
    folder = Path(list(spec.submodule_search_locations)[0])
    path = folder / "extension.json"
    try:
        manifest = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError) as exc:
        raise ExtensionLoadError(f"cannot read the manifest {path}: {exc}") from exc
    if not isinstance(manifest, dict):
        raise ExtensionLoadError(f"manifest {path} does not hold a JSON object")
    for key in ("entry_module", "entry_class"):
        if not isinstance(manifest.get(key), str) or not manifest[key]:
            raise ExtensionLoadError(f"manifest {path} lacks the text entry {key!r}")
    return manifest, folder


def load_extension(package: str, app_context: AppContext) -> tuple[BaseExtension, dict]:
    """Import the entry module named by the manifest, create the entry object and give
    it its id and the application context."""
    manifest, _ = read_manifest(package)
    module_name = manifest["entry_module"]
    if not (module_name == package or module_name.startswith(package + ".")):
        raise ExtensionLoadError(f"entry module {module_name} lies outside the package {package}")
    try:
        module = importlib.import_module(module_name)
    except Exception as exc:
        raise ExtensionLoadError(f"cannot import {module_name}: {exc}") from exc
    cls = getattr(module, manifest["entry_class"], None)
    if not isinstance(cls, type):
        raise ExtensionLoadError(f"{module_name} has no class {manifest['entry_class']}")
    if not issubclass(cls, BaseExtension):
        logger.warning("%s.%s does not derive from BaseExtension", module_name, cls.__name__)
    try:
        ext = cls()
    except Exception as exc:
        raise ExtensionLoadError(f"cannot create {cls.__name__}: {exc}") from exc
    ext.id = str(manifest.get("id") or package)
    ext.app_context = app_context
    return ext, manifest


def read_volume(path: str | Path) -> np.ndarray:
    """A volume file (.npy, .tif, .tiff) as an array; 2-D images get a frame axis."""
    p = Path(path)
    suffix = p.suffix.lower()
    if suffix not in VOLUME_SUFFIXES:
        raise ValueError(
            f"path: unsupported file type {suffix or '(none)'}; expected one of {', '.join(VOLUME_SUFFIXES)}"
        )
    if not p.is_file():
        raise FileNotFoundError(f"path: no such file: {p}")
    if suffix == ".npy":
        vol = np.load(p, allow_pickle=False)
    else:
        import tifffile

        vol = tifffile.imread(p)
    vol = np.asarray(vol)
    if vol.ndim == 2:
        vol = vol[None]
    if vol.ndim != 3:
        raise ValueError(f"{p.name}: expected a 2-D image or 3-D volume, got shape {vol.shape}")
    return vol


# ---------------------------------------------------------------------- workspace dock
class WorkspaceList(QtWidgets.QTreeWidget):
    """Host variables with shape and type; dragging one carries the text "ws.<name>"."""

    def __init__(self, parent=None):
        super().__init__(parent)
        self.setObjectName("workspaceList")
        self.setColumnCount(3)
        self.setHeaderLabels(["Name", "Shape", "Type"])
        self.setRootIsDecorated(False)
        self.setDragEnabled(True)
        self.setDragDropMode(QtWidgets.QAbstractItemView.DragDropMode.DragOnly)
        self.setSelectionMode(QtWidgets.QAbstractItemView.SelectionMode.SingleSelection)

    def set_variables(self, data: dict) -> None:
        self.clear()
        for name, value in data.items():
            shape, kind = Utils.describe_value(value)
            self.addTopLevelItem(QtWidgets.QTreeWidgetItem([str(name), shape, kind]))
        for col in range(3):
            self.resizeColumnToContents(col)

    def mimeTypes(self):
        return ["text/plain"]

    def mimeData(self, items):
        mime = QtCore.QMimeData()
        if items:
            mime.setText(WS_MIME_PREFIX + items[0].text(0))
        return mime


# ------------------------------------------------------------------------- GUI thread
class GuiInvoker(QtCore.QObject):
    """Runs callables on the thread this object lives in (the GUI thread)."""

    _call = QtCore.Signal(object)

    def __init__(self, parent=None):
        super().__init__(parent)
        self._call.connect(self._run, QtCore.Qt.ConnectionType.QueuedConnection)

    def _run(self, fn) -> None:
        fn()

    def on_gui_thread(self) -> bool:
        return QtCore.QThread.currentThread() is self.thread()

    def marshal(self, fn) -> bool:
        """Queue ``fn`` for the GUI thread when called elsewhere (True); False on the GUI thread."""
        if self.on_gui_thread():
            return False
        self._call.emit(fn)
        return True


# ------------------------------------------------------------------------- main window
_PALETTES = {
    "dark": {
        "Window": "#2b2b2b",
        "WindowText": "#e0e0e0",
        "Base": "#1e1e1e",
        "AlternateBase": "#2b2b2b",
        "Text": "#e0e0e0",
        "Button": "#3a3a3a",
        "ButtonText": "#e0e0e0",
        "Highlight": "#16825d",
        "HighlightedText": "#ffffff",
        "ToolTipBase": "#3a3a3a",
        "ToolTipText": "#e0e0e0",
    },
    "light": {
        "Window": "#f5f5f5",
        "WindowText": "#212121",
        "Base": "#ffffff",
        "AlternateBase": "#eeeeee",
        "Text": "#212121",
        "Button": "#e0e0e0",
        "ButtonText": "#212121",
        "Highlight": "#16825d",
        "HighlightedText": "#ffffff",
        "ToolTipBase": "#ffffdc",
        "ToolTipText": "#212121",
    },
}


def apply_theme_palette(theme_id: str) -> None:
    app = QtWidgets.QApplication.instance()
    if app is None:
        return
    pal = QtGui.QPalette()
    for role, colour in _PALETTES.get(theme_id, _PALETTES["light"]).items():
        pal.setColor(getattr(QtGui.QPalette.ColorRole, role), QtGui.QColor(colour))
    app.setPalette(pal)


class HostWindow(QtWidgets.QMainWindow):
    """The host's window: extension widget in the centre, workspace and extension docks."""

    extension_ready = QtCore.Signal()

    def __init__(
        self, app_context: AppContext | None = None, extension: str | None = DEFAULT_EXTENSION, theme: str | None = None
    ):
        super().__init__()
        self.app_context = app_context or AppContext(theme=theme or "dark")
        if theme is not None:
            self.app_context.get_component("theme_manager").set_theme(theme)
        self.extension: BaseExtension | None = None
        self.manifest: dict = {}
        self.extension_widget: QtWidgets.QWidget | None = None
        self.load_error: str | None = None
        self._handovers = 0  # volumes queued for, or being loaded by, the extension
        self.setObjectName("korvexHostWindow")
        self.setWindowTitle("korvex")
        self.resize(1600, 1000)

        # events and workspace changes published by worker threads reach the GUI thread
        self.gui_invoker = GuiInvoker(self)
        self.app_context.event_bus.set_marshal(self.gui_invoker.marshal)
        self._build_workspace_dock()
        self._build_extension_dock()
        self._build_menus()
        self.app_context.event_bus.subscribe("theme_changed", self._on_theme_changed)
        self.workspace_manager.add_listener(self._on_workspace_changed)
        apply_theme_palette(self.theme)
        if extension:
            self.load_extension(extension)
        else:
            self._show_placeholder("No extension loaded")

    # --- services offered to embedded widgets (they reach them as their parent window)
    @property
    def workspace_manager(self):
        return self.app_context.get_component("workspace_manager")

    @property
    def theme(self) -> str:
        return self.app_context.get_component("theme_manager").get_current_theme()

    def get_workspace_data(self) -> dict:
        return self.workspace_manager.get_workspace_data()

    def update_workspace_data(self, data, source=None) -> None:
        self.workspace_manager.update_workspace_data(data, source=source)

    # --- construction
    def _build_workspace_dock(self) -> None:
        self.workspace_list = WorkspaceList()
        dock = QtWidgets.QDockWidget("Workspace", self)
        dock.setObjectName("workspaceDock")
        dock.setWidget(self.workspace_list)
        self.addDockWidget(QtCore.Qt.DockWidgetArea.LeftDockWidgetArea, dock)
        self.workspace_dock = dock
        self.workspace_list.set_variables(self.get_workspace_data())

    def _build_extension_dock(self) -> None:
        box = QtWidgets.QWidget()
        form = QtWidgets.QFormLayout(box)
        self.info_labels: dict[str, QtWidgets.QLabel] = {}
        for key in ("Name", "Version", "Description", "Category"):
            label = QtWidgets.QLabel("")
            label.setWordWrap(True)
            label.setObjectName(f"extension{key}")
            label.setTextFormat(QtCore.Qt.TextFormat.PlainText)
            label.setTextInteractionFlags(QtCore.Qt.TextInteractionFlag.TextSelectableByMouse)
            form.addRow(key + ":", label)
            self.info_labels[key] = label
        dock = QtWidgets.QDockWidget("Extension", self)
        dock.setObjectName("extensionDock")
        dock.setWidget(box)
        self.addDockWidget(QtCore.Qt.DockWidgetArea.LeftDockWidgetArea, dock)
        self.extension_dock = dock

    def _build_menus(self) -> None:
        bar = self.menuBar()
        file_menu = bar.addMenu("&File")
        act = file_menu.addAction("&Open Volume...")
        act.setShortcut(QtGui.QKeySequence.StandardKey.Open)
        act.triggered.connect(self._on_open_volume)
        file_menu.addSeparator()
        quit_act = file_menu.addAction("&Quit")
        quit_act.setShortcut(QtGui.QKeySequence.StandardKey.Quit)
        quit_act.triggered.connect(self.close)

        view_menu = bar.addMenu("&View")
        theme_menu = view_menu.addMenu("&Theme")
        self.theme_actions: dict[str, QtGui.QAction] = {}
        group = QtGui.QActionGroup(self)
        group.setExclusive(True)
        for theme_id in THEMES:
            a = theme_menu.addAction(theme_id.capitalize())
            a.setCheckable(True)
            a.setChecked(theme_id == self.theme)
            a.triggered.connect(lambda checked=False, t=theme_id: self.set_theme(t))
            group.addAction(a)
            self.theme_actions[theme_id] = a
        view_menu.addAction(self.workspace_dock.toggleViewAction())
        view_menu.addAction(self.extension_dock.toggleViewAction())

    def _show_placeholder(self, text: str) -> None:
        label = QtWidgets.QLabel(text)
        label.setObjectName("extensionPlaceholder")
        label.setTextFormat(QtCore.Qt.TextFormat.PlainText)  # it may name a path in an error
        label.setAlignment(QtCore.Qt.AlignmentFlag.AlignCenter)
        label.setWordWrap(True)
        self.setCentralWidget(label)

    def load_extension(self, package: str) -> bool:
        """Load the extension and embed its widget; on failure show why and return False."""
        try:
            ext, manifest = load_extension(package, self.app_context)
            widget = ext.create_widget(self, theme=self.theme)
            if not isinstance(widget, QtWidgets.QWidget):
                raise ExtensionLoadError(f"create_widget returned {type(widget).__name__}, not a QWidget")
        except Exception as exc:
            self.load_error = f"{type(exc).__name__}: {exc}"
            logger.error("Failed to load extension %s: %s", package, exc, exc_info=True)
            self._show_placeholder(f"The extension {package} could not be loaded.\n\n{self.load_error}")
            self.statusBar().showMessage("Extension failed to load", 5000)
            return False
        self.extension, self.manifest, self.extension_widget = ext, manifest, widget
        self.setCentralWidget(widget)
        name = manifest.get("display_name") or manifest.get("name") or package
        if hasattr(ext, "get_name") and not manifest.get("display_name"):
            name = ext.get_name()
        texts = {"Name": str(name)}
        for key, getter in (
            ("Version", "get_version"),
            ("Description", "get_description"),
            ("Category", "get_category"),
        ):
            try:
                texts[key] = str(getattr(ext, getter)())
            except Exception as exc:
                logger.warning("%s.%s failed: %s", type(ext).__name__, getter, exc)
                texts[key] = str(manifest.get(key.lower(), ""))
        for key, label in self.info_labels.items():
            label.setText(str(texts.get(key, "")))
        self.setWindowTitle(f"korvex - {texts['Name']}")
        self.statusBar().showMessage(f"Loaded {texts['Name']} {texts.get('Version', '')}", 5000)
        return True

    # --- readiness of the embedded widget (it may build its parts on later event-loop turns)
    def extension_is_built(self) -> bool:
        w = self.extension_widget
        if w is None:
            return True
        inits = getattr(w, "tab_initializers", None)
        index = getattr(w, "current_tab_index", None)
        if isinstance(inits, dict) and isinstance(index, int):
            return index >= len(inits)
        return True

    def when_extension_built(self, callback: Callable[[], Any], timeout_ms: int = 30000, poll_ms: int = 20) -> None:
        """Run ``callback`` on the GUI thread once the extension widget is built (or
        after ``timeout_ms``); checks once per ``poll_ms`` with single-shot timers."""
        waited = [0]

        def check():
            if self.extension_is_built() or waited[0] >= timeout_ms:
                if waited[0] >= timeout_ms:
                    logger.warning("Extension widget not built after %d ms; going on", timeout_ms)
                callback()
                return
            waited[0] += poll_ms
            QtCore.QTimer.singleShot(poll_ms, check)

        QtCore.QTimer.singleShot(0, check)

    # --- volumes
    def open_volume(self, path: str, name: str = "oct_data", hand_to_extension: bool = True) -> np.ndarray:
        """Read a volume file into the workspace as ``name`` and, when the extension
        takes dropped files, give it the file once its widget is built."""
        vol = read_volume(path)
        self.workspace_manager.set_variable(name, vol, source="host")
        if hand_to_extension and callable(getattr(self.extension_widget, "load_droped_file", None)):
            self._handovers += 1
            self.when_extension_built(lambda: self._hand_volume_to_extension(str(path), vol))
        return vol

    def open_file(self, path: str) -> np.ndarray | None:
        """``--open``: a volume the host reads (.npy, .tif, .tiff) goes into the workspace
        as oct_data and to the extension; any other existing file goes to the
        extension's own readers as an OCT file. Returns the volume the host read."""
        if Path(path).suffix.lower() in VOLUME_SUFFIXES:
            return self.open_volume(path)
        if not Path(path).is_file():
            raise FileNotFoundError(f"path: no such file: {path}")
        if not callable(getattr(self.extension_widget, "load_droped_file", None)):
            raise ValueError(f"path: the host reads only {', '.join(VOLUME_SUFFIXES)} and the extension takes no files")
        self._handovers += 1

        def hand_over():
            try:
                self.extension_widget.load_droped_file(str(path), "oct")
            except Exception as exc:
                logger.error("The extension could not load %s: %s", path, exc, exc_info=True)
                self.statusBar().showMessage(f"Could not load {Path(path).name}: {exc}", 5000)
            finally:
                self._handovers -= 1

        self.when_extension_built(hand_over)
        return None

    def is_busy(self) -> bool:
        """True while a volume waits for, or is being loaded by, the extension (its
        loading may run nested event loops, such as progress dialogs)."""
        return self._handovers > 0

    def _hand_volume_to_extension(self, path: str, vol: np.ndarray) -> None:
        try:
            self._load_into_extension(path, vol)
        finally:
            self._handovers -= 1

    def _load_into_extension(self, path: str, vol: np.ndarray) -> None:
        loader = getattr(self.extension_widget, "load_droped_file", None)
        if not callable(loader):
            return
        try:
            if Path(path).suffix.lower() == ".npy":
                # the extension's readers do not know .npy: hand the array itself
                loader(path, "group", {"oct": vol})
            else:
                loader(path, "oct")
        except Exception as exc:
            logger.error("The extension could not load %s: %s", path, exc, exc_info=True)
            self.statusBar().showMessage(f"Could not load {Path(path).name}: {exc}", 5000)

    def _on_open_volume(self) -> None:
        path, _ = QtWidgets.QFileDialog.getOpenFileName(
            self, "Open Volume", "", "Volumes (*.npy *.tif *.tiff);;All Files (*)"
        )
        if not path:
            return
        name = DataProcessing.validate_variable_name(Path(path).stem, "volume")
        try:
            self.open_volume(path, name=name, hand_to_extension=False)
        except Exception as exc:
            logger.error("Failed to open %s: %s", path, exc)
            messageBox.warning(self, "Open Volume", f"Could not open {path}:\n{exc}")
            return
        self.statusBar().showMessage(f"Loaded {Path(path).name} into the workspace as {name}", 5000)

    # --- themes and workspace
    def set_theme(self, theme_id: str) -> None:
        self.app_context.get_component("theme_manager").set_theme(theme_id)

    def _on_theme_changed(self, event: dict) -> None:
        theme_id = event.get("theme_id") if isinstance(event, dict) else None
        apply_theme_palette(theme_id or "light")
        action = self.theme_actions.get(theme_id)
        if action is not None and not action.isChecked():
            action.setChecked(True)

    def _on_workspace_changed(self, names, source) -> None:
        if self.gui_invoker.marshal(lambda: self._on_workspace_changed(names, source)):
            return
        self.workspace_list.set_variables(self.get_workspace_data())

    def closeEvent(self, event: QtGui.QCloseEvent) -> None:
        widget = self.extension_widget
        if widget is not None:
            try:
                widget.close()  # lets the extension release its views (3D render window etc.)
            except Exception as exc:
                logger.warning("Closing the extension widget failed: %s", exc)
        self.workspace_manager.remove_listener(self._on_workspace_changed)
        self.app_context.event_bus.unsubscribe("theme_changed", self._on_theme_changed)
        self.app_context.event_bus.set_marshal(None)
        super().closeEvent(event)


# -------------------------------------------------------------------------- running
def install_excepthook(window: HostWindow | None = None) -> Callable:
    """Log uncaught errors (from slots, timers, handlers) instead of ending the program;
    returns the previous hook."""
    previous = sys.excepthook
    ref = weakref.ref(window) if window is not None else (lambda: None)

    def hook(exc_type, exc, tb):
        if issubclass(exc_type, (KeyboardInterrupt, SystemExit)):
            previous(exc_type, exc, tb)
            return
        logger.error("Uncaught error: %s\n%s", exc, "".join(traceback.format_exception(exc_type, exc, tb)))
        w = ref()
        if w is not None:
            try:
                w.statusBar().showMessage(f"Error: {exc}", 5000)
            except RuntimeError:
                pass

    sys.excepthook = hook
    return previous


def _paint_render_views(window: QtWidgets.QWidget, pixmap: QtGui.QPixmap) -> None:
    """Native OpenGL render views (VTK's Qt widget) grab as black: paint the frame
    buffer of each visible one over its place in the window's picture."""
    views = [
        w
        for w in window.findChildren(QtWidgets.QWidget)
        if hasattr(w, "GetRenderWindow") and w.isVisible() and w.width() > 0 and w.height() > 0
    ]
    if not views:
        return
    from vtkmodules.util.numpy_support import vtk_to_numpy
    from vtkmodules.vtkRenderingCore import vtkWindowToImageFilter

    painter = QtGui.QPainter(pixmap)
    try:
        for view in views:
            render_window = view.GetRenderWindow()
            render_window.Render()
            grabber = vtkWindowToImageFilter()
            grabber.SetInput(render_window)
            grabber.ReadFrontBufferOff()
            grabber.Update()
            data = grabber.GetOutput()
            width, height, _ = data.GetDimensions()
            scalars = data.GetPointData().GetScalars()
            channels = scalars.GetNumberOfComponents()
            rgb = vtk_to_numpy(scalars).reshape(height, width, channels)[::-1, :, :3].copy()
            image = QtGui.QImage(rgb.data, width, height, 3 * width, QtGui.QImage.Format.Format_RGB888).copy()
            target = QtCore.QRect(view.mapTo(window, QtCore.QPoint(0, 0)), view.size())
            painter.drawImage(target, image)
    finally:
        painter.end()


def take_screenshot(window: QtWidgets.QWidget, path: str | Path) -> bool:
    window.repaint()
    QtWidgets.QApplication.processEvents()
    pixmap = window.grab()
    try:
        _paint_render_views(window, pixmap)
    except Exception as exc:  # the picture is still worth writing without the 3D views
        logger.warning("Screenshot: render views not captured: %s", exc)
    ok = pixmap.save(str(path), "PNG")
    if ok:
        logger.info("Screenshot written to %s", path)
    else:
        logger.error("Could not write the screenshot %s", path)
    return ok


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="korvex", description="korvex host stand-in: runs one extension.")
    p.add_argument(
        "--extension",
        default=DEFAULT_EXTENSION,
        help=f"extension package to load (default {DEFAULT_EXTENSION}; 'none' for none)",
    )
    p.add_argument(
        "--open",
        metavar="FILE",
        help="volume file to load: .npy, .tif, .tiff also go into the workspace as oct_data; "
        "other files go to the extension's own readers",
    )
    p.add_argument("--theme", choices=THEMES, default="dark")
    p.add_argument("--screenshot", metavar="FILE", help="write a PNG of the built window and exit")
    p.add_argument("--settle-ms", type=int, default=600, help=argparse.SUPPRESS)
    return p


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    # Run in a local event loop when an application already exists (an embedding process
    # or a test session): exiting that application would stop its event loops for good.
    owns_app = QtWidgets.QApplication.instance() is None
    app = QtWidgets.QApplication.instance() or QtWidgets.QApplication(sys.argv[:1])
    loop = None if owns_app else QtCore.QEventLoop()

    def finish(code):
        if loop is not None:
            loop.exit(code)
        else:
            app.exit(code)

    app.setApplicationName("korvex")
    app.setStyle("Fusion")
    ctx = AppContext(theme=args.theme)
    extension = None if args.extension.lower() == "none" else args.extension
    window = HostWindow(ctx, extension=extension)
    previous_hook = install_excepthook(window)
    window.show()
    status = {"code": 0}

    if args.open:
        try:
            window.open_file(args.open)
        except Exception as exc:
            logger.error("Cannot open %s: %s", args.open, exc)
            window.statusBar().showMessage(f"Cannot open {args.open}: {exc}", 5000)
            status["code"] = 1

    if args.screenshot:
        retries = {"left": 100}

        def shoot():
            # A load may still run, possibly waiting in a dialog it opened (the toolbox
            # asks for the scan resolution, for example): answer such a dialog as a user
            # cancelling it would, let the load finish, then grab.
            modal = QtWidgets.QApplication.activeModalWidget()
            if (window.is_busy() or modal is not None) and retries["left"] > 0:
                retries["left"] -= 1
                if modal is not None:
                    logger.info("Screenshot: dismissing the dialog %r", modal.windowTitle())
                    if isinstance(modal, QtWidgets.QDialog):
                        modal.reject()
                    else:
                        modal.close()
                QtCore.QTimer.singleShot(max(50, args.settle_ms), shoot)
                return
            ok = take_screenshot(window, args.screenshot)
            if not ok or (extension and window.extension_widget is None):
                status["code"] = 1
            window.close()
            finish(status["code"])

        # After the widget reports it is built (and any --open hand-over queued before
        # this has run), let layouts, plots and render views settle, then grab.
        window.when_extension_built(lambda: QtCore.QTimer.singleShot(max(0, args.settle_ms), shoot))
    try:
        code = loop.exec() if loop is not None else app.exec()
    finally:
        sys.excepthook = previous_hook
    return code if args.screenshot is None else status["code"] if code == 0 else code


if __name__ == "__main__":
    sys.exit(main())
