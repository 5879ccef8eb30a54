#!/usr/bin/env bash
# Static checks of the source tree, run by scripts/test.sh before the tests: import
# contracts (pyproject.toml, [tool.importlinter]), no Qt in the C++ engine or its
# bindings, ruff lint and format (pyproject.toml, [tool.ruff]) and clang-format
# (.clang-format). Needs only the tools of requirements.txt in .venv, no build.
#   bash scripts/lint.sh          check
#   bash scripts/lint.sh --fix    apply the formatters and ruff's safe fixes, then check
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=.venv/bin
cpp_sources() { find cpp \( -name '*.cpp' -o -name '*.hpp' \) -print0; }

if [ "${1:-}" = "--fix" ]; then
  "$BIN/ruff" check --no-cache --fix --quiet . || true
  "$BIN/ruff" format --no-cache --quiet .
  cpp_sources | xargs -0 "$BIN/clang-format" -i
fi

status=0

# Import contracts, read from the .py sources (not from compiled modules).
PYTHONPATH=src:host "$BIN/lint-imports" --no-cache || status=1

# The engine and its nanobind modules know nothing of Qt, pyqtgraph or VTK.
if grep -rnE '#include *[<"](Q[A-Za-z]+|qt[^">]*|vtk[^">]*)[">]|import_\("(PySide6|shiboken6|pyqtgraph|vtk|vtkmodules)' cpp; then
  echo "lint: Qt or VTK reached the engine or its bindings (above)" >&2
  status=1
fi

# Python: lint and format.
"$BIN/ruff" check --no-cache . || status=1
"$BIN/ruff" format --no-cache --check . || status=1

# C++: format.
cpp_sources | xargs -0 "$BIN/clang-format" --dry-run --Werror || status=1

if [ $status -ne 0 ]; then
  echo "lint: failed (bash scripts/lint.sh --fix applies the formatters)" >&2
fi
exit $status
