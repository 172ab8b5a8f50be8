#!/bin/sh
# dayfold-server while its PostgreSQL goes away: syncs right after a real pg_ctl restart, and
# start-ups while PostgreSQL does not answer or is shut down, next to a throwaway PostgreSQL.
#   usage: bench/server-restart/run.sh [--build DIR] [--server PATH]
# --server runs another build's dayfold-server (e.g. an older tree's) against the same client.
exec "$(dirname "$0")/../server-client.sh" server-restart dayfold-restart-bench "$@"
