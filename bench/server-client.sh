#!/bin/sh
# Builds one of the server benchmarks' clients (Release) and runs it next to a throwaway
# PostgreSQL server; bench/sync/run.sh and bench/server-load/run.sh call it.
#   usage: bench/server-client.sh FOLDER TARGET [--build DIR] [ARG...]
# The build folder is build-bench unless --build DIR or DAYFOLD_BENCH_BUILD names another; the
# other arguments go to the client, bench/FOLDER/TARGET.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
folder=$1
target=$2
shift 2
build="${DAYFOLD_BENCH_BUILD:-$root/build-bench}"
if [ "${1:-}" = "--build" ]; then
  build=$2
  shift 2
fi
case $build in /*) ;; *) build="$(pwd)/$build" ;; esac
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAYFOLD_DESKTOP=OFF -DDAYFOLD_TESTS=OFF >/dev/null
fi
# The clients start dayfold-server from the same folder, so it is built with them.
cmake --build "$build" --target "$target" dayfold-server -j4 >/dev/null
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
echo "build: $build (${type:-RelWithDebInfo, the project's default})"
exec "$root/scripts/with-postgres" "$build/bench/$folder/$target" "$@"
