"""Shared fixtures: the phantom generator on the path, small phantom volumes."""
import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
TOOLS = ROOT / "tools"
if str(TOOLS) not in sys.path:
    sys.path.insert(0, str(TOOLS))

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
