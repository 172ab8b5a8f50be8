#!/bin/sh
# One client's crowd of connections against dayfold-server with a small descriptor limit, and
# refused bodies trickled in, next to a throwaway PostgreSQL.
#   usage: bench/server-load/crowd.sh [--build DIR] [--descriptors N] [--connections N] [--seconds S]
exec "$(dirname "$0")/../server-client.sh" server-load dayfold-crowd-bench "$@"
