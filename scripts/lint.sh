#!/usr/bin/env bash
# Static checks of the source tree, run by scripts/test.sh before the tests:
# import contracts (pyproject.toml, [tool.importlinter]) and no Qt in the C++ engine
# or its bindings. Needs only the tools of requirements.txt in .venv, no build.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=.venv/bin
status=0

# Import contracts, read from the .py sources (not from compiled modules).
PYTHONPATH=src:host "$BIN/lint-imports" --no-cache || status=1

# The engine and its nanobind modules know nothing of Qt, pyqtgraph or VTK.
if grep -rnE '#include *[<"](Q[A-Za-z]+|qt[^">]*|vtk[^">]*)[">]|import_\("(PySide6|shiboken6|pyqtgraph|vtk|vtkmodules)' cpp; then
  echo "lint: Qt or VTK reached the engine or its bindings (above)" >&2
  status=1
fi

exit $status
