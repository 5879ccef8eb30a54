"""Extension entry: identity texts, widget creation and the one-time start-up line."""

import logging
import os
import subprocess
import sys

import pytest
from PySide6.QtWidgets import QWidget

from korvex.context import AppContext
from korvex_ext_retinal_layer_segmentation import Calvorin as calvorin_module
from korvex_ext_retinal_layer_segmentation import Gallivor

LOGGER = "korvex_ext_retinal_layer_segmentation.Gallivor"


@pytest.fixture
def extension():
    ext = Gallivor.CalvorinExtension()
    ext.id = "calvorin-test-1"
    ext.app_context = AppContext()
    return ext


def _make(qtbot, ext, *args, **kwargs):
    widget = ext.create_widget(*args, **kwargs)
    qtbot.addWidget(widget)
    return widget


def test_entry_module_is_compiled_and_exports_only_the_extension_class():
    assert Gallivor.__file__.endswith(".so")
    assert Gallivor.__all__ == ["CalvorinExtension"]
    assert Gallivor.CalvorinExtension.__doc__ == "Extension wrapper for Calvorin toolbox."


def test_identity_texts_are_fixed_before_and_after_create_widget(qtbot, extension):
    expected = (
        "202608282347",
        "Comprehensive calvorin tool with automated analysis and quantitative features",
        "Medical Imaging",
    )
    texts = lambda: (extension.get_version(), extension.get_description(), extension.get_category())  # noqa: E731
    assert texts() == expected
    _make(qtbot, extension)
    assert texts() == expected
    assert extension.extension_name == "Calvorin"
    assert extension.author_name == "Korvex Retinal Imaging Team"


def test_two_create_widget_calls_write_one_info_line_and_give_two_windows(qtbot, extension, monkeypatch, caplog):
    monkeypatch.setattr(Gallivor, "_initialized_logged", False)
    other = Gallivor.CalvorinExtension()
    other.id = "calvorin-test-2"
    with caplog.at_level(logging.INFO, logger=LOGGER):
        first = _make(qtbot, extension)
        second = _make(qtbot, other)
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert lines == ["Extension initialized with ID: calvorin-test-1"]
    assert first is not second
    assert isinstance(first, calvorin_module.Calvorin) and isinstance(second, calvorin_module.Calvorin)


def test_flag_is_set_even_when_the_first_construction_fails(extension, monkeypatch):
    monkeypatch.setattr(Gallivor, "_initialized_logged", False)

    def broken(*args, **kwargs):
        raise RuntimeError("no window today")

    monkeypatch.setattr(Gallivor, "Calvorin", broken)
    with pytest.raises(RuntimeError, match="no window today"):
        extension.create_widget()
    assert Gallivor._initialized_logged is True


def test_create_widget_forwards_parent_context_and_keywords(qtbot, extension):
    parent = QWidget()
    qtbot.addWidget(parent)
    window = _make(qtbot, extension, parent, theme="light", host_extra=42)
    assert window.parentWindow is parent
    assert window.parent() is None  # kept as a field, never the Qt parent
    assert window.app_context is extension.app_context
    assert window.theme == "light"

    bare = _make(qtbot, extension)
    assert bare.parentWindow is None
    assert bare.theme == "dark"


@pytest.mark.parametrize("clash", ["parentWindow", "app_context"])
def test_create_widget_rejects_a_keyword_it_sets_itself(extension, clash):
    with pytest.raises(TypeError):
        extension.create_widget(None, **{clash: object()})


def test_create_widget_takes_no_second_positional_argument(extension):
    with pytest.raises(TypeError):
        extension.create_widget(None, "dark")


def test_loading_the_entry_module_binds_every_name_without_warning():
    """A fresh interpreter imports the entry module: no warning, all guarded names bound."""
    code = (
        "import logging, sys\n"
        "records = []\n"
        "class H(logging.Handler):\n"
        "    def emit(self, r): records.append(r)\n"
        "logging.getLogger().addHandler(H()); logging.getLogger().setLevel(logging.DEBUG)\n"
        "from korvex_ext_retinal_layer_segmentation import Gallivor as g\n"
        "from korvex_ext_retinal_layer_segmentation.utils import utils\n"
        "warn = [r.getMessage() for r in records if r.levelno >= logging.WARNING\n"
        "        and r.name.startswith('korvex_ext_retinal_layer_segmentation.Gallivor')]\n"
        "print(warn)\n"
        "print(g.utils is utils, [getattr(g, n).__name__ for n in\n"
        "      ('LoadKvxData', 'Veltrane', 'Castorel', 'CalculateResolution')])\n"
    )
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.strip().splitlines()
    assert lines[-2] == "[]"
    assert lines[-1] == "True ['LoadKvxData', 'Veltrane', 'RetinalLayerSegCastorel', 'CalculateResolution']"
