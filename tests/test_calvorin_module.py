"""Module surface of the main window: redraw flags, icons, plot background, VTK probe,
static methods usable on the class, and permute/flip redraw requests."""

import importlib
import os
import subprocess
import sys

import pyqtgraph as pg
import pytest
from PySide6.QtCore import QSize

from korvex_ext_retinal_layer_segmentation import Calvorin as C
from korvex_ext_retinal_layer_segmentation.Veltrane import Veltrane as workspace_module_class

workspace_module = importlib.import_module("korvex_ext_retinal_layer_segmentation.Veltrane.Veltrane")

FLAGS = [
    "bframeA_oct",
    "bframeA_curve",
    "bframeA_indicators",
    "bframeB_oct",
    "bframeA_octa",
    "bframeB_curve",
    "bframeB_indicators",
    "enfaceA_img",
    "enfaceA_indicators",
    "enfaceA_interp",
    "enfaceB_img",
    "enfaceB_indicators",
]
ICONS = [
    "windowIcon",
    "hlayout",
    "vlayout",
    "fast",
    "slow",
    "normalSize",
    "reset",
    "OFF",
    "ON",
    "run",
    "run-disabled",
    "transpose-on",
    "transpose-off",
    "expand",
    "collapse",
]


@pytest.mark.parametrize("module", [C, workspace_module], ids=["Calvorin", "Veltrane"])
def test_redraw_flags_record_is_the_same_in_both_modules(module):
    assert list(vars(module.UpdateUIItems())) == FLAGS
    assert not any(vars(module.UpdateUIItems()).values())
    assert all(vars(module.UpdateUIItems(all=True)).values())


SMALL_ICONS = {"reset", "OFF", "ON"}


def test_icon_table_holds_fifteen_decodable_icons(qapp):
    from korvex_ext_retinal_layer_segmentation.Veltrane import _icons

    assert C.ICON_TABLE is _icons.ICON_TABLE  # one table, owned by the workspace package
    assert list(C.ICON_TABLE) == ICONS
    for name in ICONS:
        icon = C.Calvorin.getIcon(name)
        assert not icon.isNull(), name
        side = 32 if name in SMALL_ICONS else 48
        assert icon.availableSizes()[0] == QSize(side, side), name
        image = icon.pixmap(side, side).toImage()
        assert image.pixelColor(0, 0).alpha() == 0, name  # transparent background
        assert workspace_module_class.getIcon(name).availableSizes()[0] == QSize(side, side)
    assert C.Calvorin.getIcon("curves-on") is None and C.Calvorin.getIcon("nope") is None
    assert not workspace_module_class.getIcon("curves-off").isNull()
    assert workspace_module_class.getIcon("nope") is None


def test_module_sets_the_plot_background_and_finds_vtk():
    assert pg.getConfigOption("background") == "#1515153c"
    assert C.VTK_AVAILABLE is True
    assert C.Calvorin.__base__.__name__ == "QMainWindow"


def test_static_readers_work_on_the_class(tmp_path):
    assert C.Calvorin.loadOCTFile(str(tmp_path / "missing.tif")) is None
    assert C.Calvorin._ui_flip_text("LeftRight") == "Left-Right"


def test_without_vtk_the_module_warns_twice_and_still_builds_a_window():
    code = (
        "import sys, logging\n"
        "class Block:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name == 'vtkmodules' or name.startswith('vtkmodules.') or name == 'vtk':\n"
        "            raise ImportError('no VTK here')\n"
        "sys.meta_path.insert(0, Block())\n"
        "records = []\n"
        "class H(logging.Handler):\n"
        "    def emit(self, r): records.append(r)\n"
        "logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)\n"
        "from PySide6.QtWidgets import QApplication\n"
        "app = QApplication([])\n"
        "from korvex_ext_retinal_layer_segmentation import Calvorin as C\n"
        "print([r.getMessage() for r in records\n"
        "       if r.name == 'korvex_ext_retinal_layer_segmentation.Calvorin' and r.levelno == logging.WARNING][:2])\n"
        "w = C.Calvorin()\n"
        "print(C.VTK_AVAILABLE, C.vtkPoints.__name__, C.VTK_FLOAT)\n"
    )
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    warnings, flags = out.stdout.strip().splitlines()[-2:]
    assert warnings == "['VTK modules not available: no VTK here', 'VTK-related functionality will be disabled.']"
    assert flags == "False vtkPoints None"


@pytest.mark.parametrize("combo, text", [("comboBox_permute", "0,2,1"), ("comboBox_flip", "Up-Down")])
def test_permute_and_flip_ask_the_workspace_for_an_empty_redraw(qtbot, monkeypatch, combo, text):
    win = C.Calvorin()
    qtbot.addWidget(win)
    getattr(win.ui, combo).setCurrentText(text)  # before the workspace exists: no error
    qtbot.waitUntil(lambda: win.Veltrane is not None)
    seen = []
    monkeypatch.setattr(win.Veltrane, "_refreshGUI", lambda **kw: seen.append(kw))
    getattr(win.ui, combo).setCurrentIndex(0)
    assert len(seen) == 1 and not any(vars(seen[0]["updateItems"]).values())
