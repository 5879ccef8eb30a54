#!/usr/bin/env bash
# Installs everything: system packages, the virtual environment and the toolbox
# (engine, compiled modules and the stand-in host) into .venv.
# The build tree is kept in build/release so repeated installs are incremental and
# the engine's test suite can be run from it with ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-system.sh
bash scripts/setup-venv.sh
.venv/bin/python -m pip install -q --no-build-isolation . \
  -C build-dir=build/release \
  -C cmake.define.OCTSEG_BUILD_TESTS=ON
