#!/usr/bin/env bash
# Installs everything and runs every test: the static checks (scripts/lint.sh),
# the engine's GoogleTest suite (ctest), then the Python suite (pytest) with GUI
# tests on a virtual X display.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
bash scripts/lint.sh
.venv/bin/ctest --test-dir build/release --output-on-failure -j "$(nproc)"
export QT_QPA_PLATFORM=xcb
set +e
xvfb-run -a -s "-screen 0 1920x1080x24 +extension GLX" .venv/bin/python -m pytest -p no:cacheprovider "$@"
rc=$?
set -e
exit $rc
