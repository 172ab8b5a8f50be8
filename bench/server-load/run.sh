#!/bin/sh
# Load benchmark of dayfold-server, next to a throwaway PostgreSQL server.
#   usage: bench/server-load/run.sh [--build DIR] [--phase SECONDS] [--stall SECONDS] [--server PATH]
exec "$(dirname "$0")/../server-client.sh" server-load dayfold-load-bench "$@"
