#!/bin/sh
# Load benchmark of dayfold-server: builds the bench client (Release) and runs it next to a
# throwaway PostgreSQL server. The build folder is build-bench unless --build DIR (first
# argument) or DAYFOLD_BENCH_BUILD names another; other arguments go to the client
# (--stall SECONDS, --phase SECONDS).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${DAYFOLD_BENCH_BUILD:-$root/build-bench}"
if [ "${1:-}" = "--build" ]; then
  build=$2
  shift 2
fi
case $build in /*) ;; *) build="$(pwd)/$build" ;; esac
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAYFOLD_DESKTOP=OFF -DDAYFOLD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target dayfold-load-bench dayfold-server -j4 >/dev/null
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
echo "build: $build (${type:-RelWithDebInfo, the project's default})"
exec "$root/scripts/with-postgres" "$build/bench/server-load/dayfold-load-bench" "$@"
