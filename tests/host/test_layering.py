"""The numeric core stays free of Qt: importing it must not pull in PySide6."""

import subprocess
import sys

import pytest


@pytest.mark.parametrize(
    "module",
    [
        "korvex._engine",
        "korvex.utils.utilsDataProcessing",
    ],
)
def test_numeric_module_does_not_import_qt(module):
    code = (
        "import importlib, sys\n"
        f"importlib.import_module({module!r})\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] == 'PySide6'))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]", out.stdout
