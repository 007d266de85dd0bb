#!/usr/bin/env bash
# Connection benchmark, run by hand (not part of the tests).
#
# Builds the server and bench/connections_bench (RelWithDebInfo, in
# build-bench/ or $BENCH_BUILD_DIR), then sets up what a deployment has, all
# in a temporary folder: a private MariaDB server with the database, its own
# SQL user and the schema, config.json, the file store folders, and the
# server itself with a self-signed certificate. connections_bench writes N
# people with one device each into the database, registers and logs in N
# WebSocket clients, keeps them alive with "keepAlive" at the given rate and
# prints the connections held, the server's memory per connection, the
# keepAlive round trips and the times the host did not run a processor.
# Everything is stopped and removed at the end (BENCH_KEEP=1 keeps the
# folder and prints where it is).
#
# Usage: bench/connections.sh [--clients N] [--rate R] [--duration S]
#                             [--addresses A] [--threads T]
# Settings: BENCH_BUILD_DIR, BENCH_BUILD_TYPE (RelWithDebInfo), BENCH_KEEP,
#           BENCH_SERVER_WRAPPER (a command put before the server, split at
#           blanks, e.g. "env MALLOC_ARENA_MAX=2" or "heaptrack -o /tmp/h";
#           the memory figures then describe the wrapper's process),
#           BENCH_LOG_LEVEL (the filter of every log source; the schema's 2
#           stores no transaction lines, 3 stores two for every keepAlive).
set -Eeuo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_build connections_bench

# Server and clients each hold one descriptor per connection: both inherit
# the raised limit (the server raises its soft limit to the hard one anyway).
ulimit -n "$(ulimit -Hn)"

bench_work ""
bench_db --innodb-buffer-pool-size=256M --max-connections=300
if [[ -n ${BENCH_LOG_LEVEL:-} ]]; then
  [[ $BENCH_LOG_LEVEL =~ ^[0-9]+$ ]] || { durida_error "BENCH_LOG_LEVEL must be a number"; exit 2; }
  durida_db_root "$dbdir" "$db_name" -e "UPDATE config SET value = '$BENCH_LOG_LEVEL' WHERE name LIKE 'logLevel%'"
fi
bench_write_config
read -r -a wrapper <<<"${BENCH_SERVER_WRAPPER:-}"
bench_start_server "${wrapper[@]}"

# --- benchmark -----------------------------------------------------------------
durida_log "running connections_bench $*"
BENCH_DB_PASS="$db_pass" "$build_dir/bench/connections_bench" --db-host 127.0.0.1 --db-port "$db_port" \
  --db-name "$db_name" --db-user "$db_user" --port "$web_port" --server-pid "$server_pid" "$@"
