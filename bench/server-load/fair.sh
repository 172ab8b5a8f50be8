#!/bin/sh
# Fair shares by client address in dayfold-server (slow bodies, many accounts and many users
# behind one address, half-sent heads), next to a throwaway PostgreSQL.
#   usage: bench/server-load/fair.sh [--build DIR] [--server PATH] [--phase SECONDS] [--case N]
#          [--backend sqlite|postgres]
exec "$(dirname "$0")/../server-client.sh" server-load dayfold-fair-bench "$@"
