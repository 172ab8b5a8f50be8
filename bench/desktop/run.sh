#!/bin/sh
# Desktop program against Debian's Chromium in --app mode and a bare WebKitGTK window on the
# same page: binary size, warm start to first paint and to visually complete (by the
# screen's pixels, from spawn), and the settled memory of all of a program's processes. Builds
# the program first; prints figures, ratios and each goal as met or missed. Needs a built
# dayfold-server for the page.
# Usage: bench/desktop/run.sh   (RUNS=5 BUILD_DIR=... SERVER=... to override)
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-desktop}
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -DDAYFOLD_SERVER=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j"$(nproc)" --target dayfold >/dev/null
BUILD_DIR=$BUILD_DIR exec node "$ROOT/bench/desktop/measure.mjs"
