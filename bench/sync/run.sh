#!/bin/sh
# Sync benchmark of dayfold-server, next to a throwaway PostgreSQL server.
#   usage: bench/sync/run.sh [--build DIR] [--records N per sample] [--samples N]
exec "$(dirname "$0")/../server-client.sh" sync dayfold-sync-bench "$@"
