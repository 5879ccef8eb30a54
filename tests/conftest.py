"""Shared fixtures: small phantom volumes and the main window.

The phantom generator (tools/) and the test helpers (tests/) are on the path through
the pytest settings in pyproject.toml."""

import os

import pytest

# Qt needs a display: the test runner provides Xvfb; without one fall back to offscreen.
if not os.environ.get("DISPLAY") and not os.environ.get("QT_QPA_PLATFORM"):
    os.environ["QT_QPA_PLATFORM"] = "offscreen"

import phantom as _phantom  # noqa: E402


@pytest.fixture(scope="session")
def small_phantom():
    """A 16 x 128 x 128 uint8 phantom with known boundaries (shared, do not modify)."""
    return _phantom.make_phantom(16, 128, 128, seed=0)


@pytest.fixture
def phantom_factory():
    """make_phantom itself, for tests that need their own sizes or seeds."""
    return _phantom.make_phantom


@pytest.fixture
def window(qtbot):
    """The main window with a host application context, once its workspace tab is built;
    closed and deleted after the test."""
    from calvorin_testkit import release_closed_windows
    from korvex.context import AppContext
    from korvex_ext_retinal_layer_segmentation.Calvorin import Calvorin

    release_closed_windows()
    win = Calvorin(app_context=AppContext())
    try:
        qtbot.waitUntil(lambda: win.Veltrane is not None)
        yield win
    finally:
        win.close()
        win.deleteLater()
