#!/bin/sh
# Self-update benchmark: package verification against `minisign -V`, and the whole update
# cycle against the bare download, on loopback HTTPS. Builds the bench client in a Release
# tree of its own, then runs it. Usage: bench/desktop/update.sh [--size MB] [--runs N]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench-update}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAYFOLD_SERVER=OFF >/dev/null
cmake --build "$build" --target dayfold-update-bench >/dev/null
exec "$build/desktop/dayfold-update-bench" "$@"
