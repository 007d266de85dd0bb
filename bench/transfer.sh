#!/usr/bin/env bash
# File transfer benchmark, run by hand (not part of the tests).
#
# Builds the server and bench/transfer_bench (RelWithDebInfo, in build-bench/
# or $BENCH_BUILD_DIR), then sets up in a temporary folder a private MariaDB
# server with the database, config.json, the file store folders, the server
# itself with a self-signed certificate, and nginx (Debian's package,
# installed when missing) on loopback with TLS and the same certificate,
# serving the files folder. transfer_bench then measures, on a 1 GiB file:
#   upload:   wall time against the floor of the same run (cp into the files
#             folder + sha256sum), and the server's resident memory growth;
#   download: the stored version from the server against nginx.
# Everything is stopped and removed at the end (BENCH_KEEP=1 keeps the folder
# and prints where it is).
#
# Usage: bench/transfer.sh [transfer_bench arguments, e.g. --size-mib 256]
# Settings: BENCH_BUILD_DIR, BENCH_BUILD_TYPE (RelWithDebInfo), BENCH_KEEP,
#           BENCH_NO_NGINX=1 (skip the comparison with nginx).
set -Eeuo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

build_dir="${BENCH_BUILD_DIR:-$DURIDA_ROOT/build-bench}"
build_type="${BENCH_BUILD_TYPE:-RelWithDebInfo}"

durida_log "building $build_dir ($build_type)"
durida_run cmake -S "$DURIDA_ROOT" -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" \
  -DDURIDA_BUILD_BENCH=ON -DDURIDA_BUILD_TESTS=OFF >/dev/null
durida_run cmake --build "$build_dir" -j"$DURIDA_JOBS" --target durida_rodede transfer_bench
[[ -x $build_dir/bench/transfer_bench ]] || { durida_error "no $build_dir/bench/transfer_bench"; exit 1; }

nginx_bin=""
if [[ ${BENCH_NO_NGINX:-} != 1 ]]; then
  if ! command -v nginx >/dev/null 2>&1 && [[ ! -x /usr/sbin/nginx ]]; then
    DURIDA_PACKAGES=(nginx)
    durida_install_missing
  fi
  nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
  [[ -x $nginx_bin ]] || { durida_error "nginx is not available"; exit 1; }
fi

work="$(mktemp -d /tmp/durida-bench.XXXXXX)"
dbdir="$work/mysql"
server_pid=""
nginx_pid=""

stop_pid() {
  local pid="$1"
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stop_pid "$nginx_pid"
  stop_pid "$server_pid"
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
db_port="$(durida_free_port)"
durida_db_start "$dbdir" "$db_port" --max-connections=200
db_name="duvaza"
db_user="duvaza"
db_pass="$(durida_random_password)"
durida_db_root "$dbdir" -e "CREATE DATABASE \`$db_name\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci"
durida_db_user "$dbdir" "$db_user" "$db_pass" "\`$db_name\`.*"
durida_db_root "$dbdir" "$db_name" <"$DURIDA_ROOT/templates/db_init.sql"
# Room for the 1 GiB file (and larger ones given by --size-mib).
durida_db_root "$dbdir" "$db_name" -e "UPDATE config SET value = '65536' WHERE name = 'wwwUploadLimitMb'"

# --- server --------------------------------------------------------------------
mkdir -p "$work/files" "$work/temp" "$work/thumbnails"
e() { durida_json_escape "$1"; }

# A port below the range of outgoing connections, so that no client socket
# takes it between the choice and the server's bind.
listen_port() {
  local low high port
  read -r low high </proc/sys/net/ipv4/ip_local_port_range || low=32768
  for _ in $(seq 200); do
    port=$((10000 + RANDOM % (low - 10000)))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
  done
  durida_free_port
}

start_server() {
  web_port="$(listen_port)"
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
  "$build_dir/durida_rodede" -config "$work/config.json" -run </dev/null >"$work/server.log" 2>&1 &
  server_pid=$!
  for ((i = 0; i < 300; i++)); do
    kill -0 "$server_pid" 2>/dev/null || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$web_port") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

started=""
for _ in 1 2 3; do
  if start_server; then started=1; break; fi
  grep -q "address already in use" "$work/server.log" || break
done
if [[ -z $started ]]; then
  durida_error "the server did not start:"
  cat "$work/server.log" >&2
  exit 1
fi

# --- nginx: the same files folder and certificate --------------------------------
nginx_args=()
if [[ -n $nginx_bin ]]; then
  nginx_port="$(listen_port)"
  mkdir -p "$work/nginx"
  {
    ((EUID == 0)) && echo "user root;"
    cat <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/files;
  }
}
EOF
  } >"$work/nginx/nginx.conf"
  durida_log "starting nginx on port $nginx_port"
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" </dev/null >"$work/nginx/out.log" 2>&1 &
  nginx_pid=$!
  for ((i = 0; i < 100; i++)); do
    kill -0 "$nginx_pid" 2>/dev/null || { durida_error "nginx ended:"; cat "$work/nginx/out.log" "$work/nginx/error.log" >&2; exit 1; }
    (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break
    sleep 0.1
  done
  nginx_args=(--nginx-port "$nginx_port")
fi

# --- benchmark -----------------------------------------------------------------
BENCH_DB_PASS="$db_pass" "$build_dir/bench/transfer_bench" --db-host 127.0.0.1 --db-port "$db_port" \
  --db-name "$db_name" --db-user "$db_user" --port "$web_port" --server-pid "$server_pid" \
  --work "$work" --files "$work/files" "${nginx_args[@]}" "$@"
