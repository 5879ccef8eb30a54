#!/usr/bin/env bash
# Developer build: configure, build and install into stage/<name> (default: dev).
# Run tests against it with:  PYTHONPATH=stage/<name> .venv/bin/python -m pytest tests
# Engine tests:               ctest --test-dir build/dev-<name>
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-dev}
shift || true
bdir=build/dev-$name
.venv/bin/cmake -S . -B "$bdir" -G Ninja -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  -DOCTSEG_BUILD_TESTS=ON -DOCTSEG_BUILD_BENCH=${OCTSEG_BUILD_BENCH:-OFF} "$@" >/dev/null
.venv/bin/cmake --build "$bdir" -j "${JOBS:-4}" -- -k 0 || echo "WARNING: some targets failed to build (see above); staging what was built"
rm -rf "stage/$name"
.venv/bin/cmake --install "$bdir" --prefix "stage/$name" >/dev/null
echo "staged into stage/$name"
