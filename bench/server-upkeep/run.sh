#!/bin/sh
# Upkeep benchmark of dayfold-server: a backlog of sign-ups never confirmed, cleared while users
# call, on SQLite and next to a throwaway PostgreSQL server.
#   usage: bench/server-upkeep/run.sh [--build DIR] [--server PATH] [--signups N] [--window SECONDS]
#                                     [--backend sqlite|postgres] [--statistics fresh|none]
# --statistics none: on PostgreSQL the server starts before the loaded backlog is analyzed.
# --server runs another build's dayfold-server (e.g. an older tree's) against the same client.
exec "$(dirname "$0")/../server-client.sh" server-upkeep dayfold-upkeep-bench "$@"
