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
#           BENCH_DB_BUFFER_POOL (1G), BENCH_KEEP, BENCH_REUSE.
set -Eeuo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

build_dir="${BENCH_BUILD_DIR:-$DURIDA_ROOT/build-bench}"
build_type="${BENCH_BUILD_TYPE:-RelWithDebInfo}"

durida_log "building $build_dir ($build_type)"
durida_run cmake -S "$DURIDA_ROOT" -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" \
  -DDURIDA_BUILD_BENCH=ON -DDURIDA_BUILD_TESTS=OFF >/dev/null
durida_run cmake --build "$build_dir" -j"$DURIDA_JOBS" --target durida_rodede sync_bench
[[ -x $build_dir/bench/sync_bench ]] || { durida_error "no $build_dir/bench/sync_bench"; exit 1; }

reuse="${BENCH_REUSE:-}"
if [[ -n $reuse ]]; then
  [[ -f $reuse/config.json && -d $reuse/mysql ]] || { durida_error "$reuse is no kept benchmark folder"; exit 2; }
  work="$reuse"
  BENCH_KEEP=1
else
  work="$(mktemp -d /tmp/durida-bench.XXXXXX)"
fi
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
# Its temporary files stay in the folder too.
db_name="duvaza"
db_user="duvaza"
if [[ -n $reuse ]]; then
  db_port="$(sed -n 's/.*"Database":{[^}]*"port":\([0-9]*\).*/\1/p' "$work/config.json")"
  db_pass="$(sed -n 's/.*"pass":"\([^"]*\)".*/\1/p' "$work/config.json")"
else
  db_port="$(durida_free_port)"
  db_pass="$(durida_random_password)"
fi
mkdir -p "$work/dbtmp"
durida_db_start "$dbdir" "$db_port" \
  --innodb-buffer-pool-size="${BENCH_DB_BUFFER_POOL:-1G}" \
  --innodb-log-file-size=512M \
  --max-connections=200 \
  --tmpdir="$work/dbtmp"
if [[ -z $reuse ]]; then
  durida_db_root "$dbdir" -e "CREATE DATABASE \`$db_name\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci"
  durida_db_user "$dbdir" "$db_user" "$db_pass" "\`$db_name\`.*"
  durida_db_root "$dbdir" "$db_name" <"$DURIDA_ROOT/templates/db_init.sql"
fi

# --- server --------------------------------------------------------------------
mkdir -p "$work/files" "$work/temp" "$work/thumbnails"

# A free port below the range of outgoing connections, so that no client
# socket takes it before the server binds it.
pick_port() {
  local low high p
  read -r low high </proc/sys/net/ipv4/ip_local_port_range
  if ((low > 11000)); then
    for _ in $(seq 200); do
      p=$((10000 + RANDOM % (low - 10000)))
      (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
    done
  fi
  durida_free_port
}

write_config() {
  web_port="$(pick_port)"
  e() { durida_json_escape "$1"; }
  rm -f "$work/config.json"
  (umask 077 && : >"$work/config.json")
  {
    printf '{"Database":{"host":"127.0.0.1","port":%s,"name":"%s","user":"%s","pass":"%s"},' \
      "$db_port" "$(e "$db_name")" "$(e "$db_user")" "$(e "$db_pass")"
    printf '"Paths":{"files":"%s/","temp":"%s/","thumbnails":"%s/"},' "$(e "$work/files")" "$(e "$work/temp")" \
      "$(e "$work/thumbnails")"
    printf '"WebServer":{"cert":"%s","hostname":"localhost","key":"%s","port":%s,"selfSigned":true}}\n' \
      "$(e "$work/cert.pem")" "$(e "$work/key.pem")" "$web_port"
  } >>"$work/config.json"
}

# Starts the server and waits until its port answers; 1 when it ended.
start_server() {
  durida_log "starting the server on port $web_port"
  "$build_dir/durida_rodede" -config "$work/config.json" -run </dev/null >"$work/server.log" 2>&1 &
  server_pid=$!
  for ((i = 0; i < 300; i++)); do
    kill -0 "$server_pid" 2>/dev/null || { server_pid=""; return 1; }
    (exec 3<>"/dev/tcp/127.0.0.1/$web_port") 2>/dev/null && return 0
    sleep 0.1
  done
  durida_error "the server did not answer on port $web_port"
  exit 1
}

if [[ -n $reuse ]]; then
  web_port="$(sed -n 's/.*"WebServer":{.*"port":\([0-9]*\).*/\1/p' "$work/config.json")"
  set -- --measure-only "$@"
else
  write_config
fi
for attempt in 1 2 3; do
  start_server && break
  # Another process took the port meanwhile: choose again.
  if [[ -z $reuse && $attempt -lt 3 ]] && grep -q "address already in use" "$work/server.log"; then
    write_config
    continue
  fi
  durida_error "the server ended during start-up:"
  cat "$work/server.log" >&2
  exit 1
done

# --- benchmark -----------------------------------------------------------------
# CPU times of the server and of the database server are reported beside
# the wall times: on a busy machine they tell more.
db_pid="$(cat "$DURIDA_DB_PIDFILE" 2>/dev/null || echo 0)"
BENCH_DB_PASS="$db_pass" "$build_dir/bench/sync_bench" --db-host 127.0.0.1 --db-port "$db_port" \
  --db-name "$db_name" --db-user "$db_user" --port "$web_port" --server-pid "$server_pid" --db-pid "$db_pid" "$@"
