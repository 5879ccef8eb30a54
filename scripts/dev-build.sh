#!/usr/bin/env bash
# Developer build: configure, build and install into stage/<name> (default: dev).
# Run tests against it with:  PYTHONPATH=stage/<name> .venv/bin/python -m pytest tests
# Engine tests:               ctest --test-dir build/dev-<name>
# The build goes on past a failing target (every error is shown in one run), but a
# failed build or install ends with an error and leaves stage/<name> as it was.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-dev}
shift || true
bdir=build/dev-$name
.venv/bin/cmake -S . -B "$bdir" -G Ninja -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  -DOCTSEG_BUILD_TESTS=ON -DOCTSEG_BUILD_BENCH=${OCTSEG_BUILD_BENCH:-OFF} "$@" >/dev/null
if ! .venv/bin/cmake --build "$bdir" -j "${JOBS:-4}" -- -k 0; then
  echo "ERROR: the build failed (see above); stage/$name is left as it was" >&2
  exit 1
fi
mkdir -p stage
next="stage/.$name.next"
rm -rf "$next"
if ! .venv/bin/cmake --install "$bdir" --prefix "$next" >/dev/null; then
  echo "ERROR: the install failed (see above); stage/$name is left as it was" >&2
  rm -rf "$next"
  exit 1
fi
rm -rf "stage/$name"
mv "$next" "stage/$name"
echo "staged into stage/$name"
