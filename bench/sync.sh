#!/usr/bin/env bash
# Synchronisation benchmark, run by hand (not part of the tests).
#
# Builds the server and bench/sync_bench (RelWithDebInfo, in build-bench/ or
# $BENCH_BUILD_DIR), then sets up what a deployment has, all in a temporary
# folder: a private MariaDB server with the database, its own SQL user and
# the schema, config.json, the file store folders, and the server itself
# with a self-signed certificate. sync_bench fills the database (10,000
# events through the server's requests, then up to 1,000,000 in bulk by
# SQL) and prints the figures. Everything is stopped and removed at the end
# (BENCH_KEEP=1 keeps the folder and prints where it is).
# BENCH_REUSE=<kept folder> starts the kept database and a server on it
# again and measures the large size only (sync_bench --measure-only), with
# new devices of the readers: for repeated measurements while profiling.
#
# Usage: bench/sync.sh [sync_bench arguments, e.g. --rounds 500]
# Settings: BENCH_BUILD_DIR, BENCH_BUILD_TYPE (RelWithDebInfo),
#           BENCH_DB_BUFFER_POOL (1G), BENCH_KEEP, BENCH_REUSE,
#           BENCH_SERVER_WRAPPER (a command put before the server, split at
#           blanks, e.g. "env GLIBC_TUNABLES=glibc.malloc.arena_max=2").
set -Eeuo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_build sync_bench

reuse="${BENCH_REUSE:-}"
if [[ -n $reuse ]]; then
  [[ -f $reuse/config.json && -d $reuse/mysql ]] || { durida_error "$reuse is no kept benchmark folder"; exit 2; }
  BENCH_KEEP=1
fi
bench_work "$reuse"

# The database's temporary files stay in the folder too.
mkdir -p "$work/dbtmp"
db_options=(--innodb-buffer-pool-size="${BENCH_DB_BUFFER_POOL:-1G}" --innodb-log-file-size=512M
  --max-connections=200 --tmpdir="$work/dbtmp")
read -r -a wrapper <<<"${BENCH_SERVER_WRAPPER:-}"
if [[ -n $reuse ]]; then
  db_port="$(sed -n 's/.*"Database":{[^}]*"port":\([0-9]*\).*/\1/p' "$work/config.json")"
  db_pass="$(sed -n 's/.*"pass":"\([^"]*\)".*/\1/p' "$work/config.json")"
  web_port="$(sed -n 's/.*"WebServer":{.*"port":\([0-9]*\).*/\1/p' "$work/config.json")"
  durida_db_start "$dbdir" "$db_port" "${db_options[@]}"
  set -- --measure-only "$@"
  bench_start_server keepConfig "${wrapper[@]}"
else
  bench_db "${db_options[@]}"
  bench_write_config
  bench_start_server "${wrapper[@]}"
fi

# --- benchmark -----------------------------------------------------------------
# CPU times of the server and of the database server are reported beside
# the wall times: on a busy machine they tell more.
db_pid="$(cat "$DURIDA_DB_PIDFILE" 2>/dev/null || echo 0)"
BENCH_DB_PASS="$db_pass" "$build_dir/bench/sync_bench" --db-host 127.0.0.1 --db-port "$db_port" \
  --db-name "$db_name" --db-user "$db_user" --port "$web_port" --server-pid "$server_pid" --db-pid "$db_pid" "$@"
