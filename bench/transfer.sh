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
#             folder + openssl dgst -sha256 of the copy), and the server's
#             resident memory growth;
#   download: the stored version from the server against nginx.
# Everything is stopped and removed at the end (BENCH_KEEP=1 keeps the folder
# and prints where it is).
#
# Usage: bench/transfer.sh [transfer_bench arguments, e.g. --size-mib 256]
# Settings: BENCH_BUILD_DIR, BENCH_BUILD_TYPE (RelWithDebInfo), BENCH_KEEP,
#           BENCH_NO_NGINX=1 (skip the comparison with nginx).
set -Eeuo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_build transfer_bench

nginx_bin=""
if [[ ${BENCH_NO_NGINX:-} != 1 ]]; then
  if ! command -v nginx >/dev/null 2>&1 && [[ ! -x /usr/sbin/nginx ]]; then
    DURIDA_PACKAGES=(nginx)
    durida_install_missing
  fi
  nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
  [[ -x $nginx_bin ]] || { durida_error "nginx is not available"; exit 1; }
fi

bench_work ""
bench_db --max-connections=200
# Room for the 1 GiB file (and larger ones given by --size-mib).
durida_db_root "$dbdir" "$db_name" -e "UPDATE config SET value = '65536' WHERE name = 'wwwUploadLimitMb'"
bench_write_config
bench_start_server

# --- nginx: the same files folder and certificate --------------------------------
nginx_args=()
if [[ -n $nginx_bin ]]; then
  nginx_port="$(durida_free_port)"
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
  bench_pids+=("$nginx_pid")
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
