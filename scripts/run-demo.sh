#!/usr/bin/env bash
# Installs everything and opens the host with the toolbox on the demo volume.
#   bash scripts/run-demo.sh                      a window on the current display
#   bash scripts/run-demo.sh --screenshot FILE    renders headless (Xvfb), writes FILE, exits
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
mkdir -p demo
if [ ! -f demo/demo_oct.tif ]; then
  .venv/bin/python tools/phantom.py demo/demo_oct.tif --shape 32 496 512 --seed 7 --octa demo/demo_octa.tif
fi
args=(-m korvex.app --extension korvex_ext_retinal_layer_segmentation --open demo/demo_oct.tif "$@")
if [[ " $* " == *" --screenshot "* ]] || [ -z "${DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM=xcb
  exec xvfb-run -a -s "-screen 0 1920x1080x24 +extension GLX" .venv/bin/python "${args[@]}"
fi
exec .venv/bin/python "${args[@]}"
