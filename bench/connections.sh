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
# prints the connections held, the server's memory per connection and the
# keepAlive round trips. Everything is stopped and removed at the end
# (BENCH_KEEP=1 keeps the folder and prints where it is).
#
# Usage: bench/connections.sh [--clients N] [--rate R] [--duration S]
#                             [--addresses A] [--threads T]
# Settings: BENCH_BUILD_DIR, BENCH_BUILD_TYPE (RelWithDebInfo), BENCH_KEEP,
#           BENCH_SERVER_WRAPPER (a command put before the server, split at
#           blanks, e.g. "env MALLOC_ARENA_MAX=2" or "heaptrack -o /tmp/h";
#           the memory figures then describe the wrapper's process).
set -Eeuo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

build_dir="${BENCH_BUILD_DIR:-$DURIDA_ROOT/build-bench}"
build_type="${BENCH_BUILD_TYPE:-RelWithDebInfo}"

durida_log "building $build_dir ($build_type)"
durida_run cmake -S "$DURIDA_ROOT" -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" \
  -DDURIDA_BUILD_BENCH=ON -DDURIDA_BUILD_TESTS=OFF >/dev/null
durida_run cmake --build "$build_dir" -j"$DURIDA_JOBS" --target durida_rodede connections_bench
[[ -x $build_dir/bench/connections_bench ]] || { durida_error "no $build_dir/bench/connections_bench"; exit 1; }

# Server and clients each hold one descriptor per connection: both inherit
# the raised limit (the server raises its soft limit to the hard one anyway).
ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d /tmp/durida-connections.XXXXXX)"
dbdir="$work/mysql"
server_pid=""

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  durida_db_stop "$dbdir" || true
  if [[ ${BENCH_KEEP:-} == 1 ]]; then
    durida_log "kept $work"
  else
    rm -rf "$work"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- database ------------------------------------------------------------------
# Listening ports lie below the kernel's range for outgoing connections,
# where the clients' own sockets (and anything else on this host) cannot
# take them between the choice and the bind.
listen_port() {
  local low port i
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  ((low > 11000)) || { durida_free_port; return; }
  for ((i = 0; i < 200; i++)); do
    port=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  durida_free_port
}
db_port="$(listen_port)"
durida_db_start "$dbdir" "$db_port" --innodb-buffer-pool-size=256M --max-connections=300
db_name="duvaza"
db_user="duvaza"
db_pass="$(durida_random_password)"
durida_db_root "$dbdir" -e "CREATE DATABASE \`$db_name\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci"
durida_db_user "$dbdir" "$db_user" "$db_pass" "\`$db_name\`.*"
durida_db_root "$dbdir" "$db_name" <"$DURIDA_ROOT/templates/db_init.sql"

# --- server --------------------------------------------------------------------
web_port="$(listen_port)"
mkdir -p "$work/files" "$work/temp" "$work/thumbnails"
e() { durida_json_escape "$1"; }
(umask 077 && : >"$work/config.json")
{
  printf '{"Database":{"host":"127.0.0.1","port":%s,"name":"%s","user":"%s","pass":"%s"},' \
    "$db_port" "$(e "$db_name")" "$(e "$db_user")" "$(e "$db_pass")"
  printf '"Paths":{"files":"%s/","temp":"%s/","thumbnails":"%s/"},' "$(e "$work/files")" "$(e "$work/temp")" \
    "$(e "$work/thumbnails")"
  printf '"WebServer":{"cert":"%s","hostname":"localhost","key":"%s","port":%s,"selfSigned":true}}\n' \
    "$(e "$work/cert.pem")" "$(e "$work/key.pem")" "$web_port"
} >>"$work/config.json"

durida_log "starting the server on port $web_port"
read -r -a wrapper <<<"${BENCH_SERVER_WRAPPER:-}"
"${wrapper[@]}" "$build_dir/durida_rodede" -config "$work/config.json" -run </dev/null >"$work/server.log" 2>&1 &
server_pid=$!
for ((i = 0; i < 300; i++)); do
  if ! kill -0 "$server_pid" 2>/dev/null; then
    durida_error "the server ended during start-up:"
    cat "$work/server.log" >&2
    exit 1
  fi
  (exec 3<>"/dev/tcp/127.0.0.1/$web_port") 2>/dev/null && break
  sleep 0.1
done

# --- benchmark -----------------------------------------------------------------
durida_log "running connections_bench $*"
BENCH_DB_PASS="$db_pass" "$build_dir/bench/connections_bench" --db-host 127.0.0.1 --db-port "$db_port" \
  --db-name "$db_name" --db-user "$db_user" --port "$web_port" --server-pid "$server_pid" "$@"
