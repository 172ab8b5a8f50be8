#!/bin/sh
# Slow clients against dayfold-server (held bodies, a slow sync), next to a throwaway PostgreSQL.
#   usage: bench/server-load/slow-clients.sh [--build DIR] [--connections N] [--slow SECONDS]
#          [--server PATH]
exec "$(dirname "$0")/../server-client.sh" server-load dayfold-slow-clients-bench "$@"
