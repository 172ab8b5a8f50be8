#!/bin/sh
# Desktop program against Debian's Chromium in --app mode: binary size, cold start to the
# page's modules having run, and peak memory. Builds the program first; prints figures and
# ratios. Usage: bench/desktop/run.sh   (RUNS=5 BUILD_DIR=... SERVER=... to override)
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-desktop}
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -DDAYFOLD_SERVER=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target dayfold dayfold-gui-probe >/dev/null
BUILD_DIR=$BUILD_DIR exec node "$ROOT/bench/desktop/measure.mjs"
