#!/bin/sh
# Sync benchmark of dayfold-server: builds the bench client in build-bench (Release), then runs
# it next to a throwaway PostgreSQL server. Extra arguments go to the client (--records N).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAYFOLD_DESKTOP=OFF -DDAYFOLD_TESTS=OFF >/dev/null
cmake --build "$build" --target dayfold-sync-bench >/dev/null
exec "$root/scripts/with-postgres" sh -c '"$0" --postgres "$DAYFOLD_TEST_PG_URL" "$@"' "$build/bench/sync/dayfold-sync-bench" "$@"
