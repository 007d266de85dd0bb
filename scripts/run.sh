#!/usr/bin/env bash
# Builds Duvaza Server and runs it in the foreground with a local setup in
# var/ of the repository:
#   var/mysql/        private MariaDB server (keeps running after the server
#                     stops, reused by the next run)
#   var/config.json   configuration file, written on the first run only
#   var/files/, var/temp/, var/thumbnails/   file store
#   var/cert.pem, var/key.pem                self-signed certificate (made by
#                                            the server itself)
#
# Usage: scripts/run.sh [PORT]     listen on PORT (first run only; default:
#                                  $DURIDA_PORT, else a free port)
#        scripts/run.sh --stop-db  stop the private MariaDB server
set -Eeuo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

var="$DURIDA_ROOT/var"
dbdir="$var/mysql"
config="$var/config.json"
db_name="duvaza"
db_user="duvaza"

if [[ ${1:-} == "--stop-db" ]]; then
  durida_db_stop "$dbdir"
  exit
fi

web_port="${1:-${DURIDA_PORT:-}}"
if [[ -n $web_port ]]; then
  if ! [[ $web_port =~ ^[0-9]{1,5}$ ]] || ((10#$web_port < 1 || 10#$web_port > 65535)); then
    durida_error "not a TCP port: $web_port"
    exit 2
  fi
  web_port=$((10#$web_port))
fi

durida_install_missing
durida_build "${DURIDA_BUILD_TYPE:-RelWithDebInfo}"

mkdir -p "$var" "$var/files" "$var/temp" "$var/thumbnails"

# The database server keeps its port across runs, since config.json names it.
if [[ -s $var/db_port ]]; then
  db_port="$(<"$var/db_port")"
else
  db_port="$(durida_free_port)"
  echo "$db_port" >"$var/db_port"
fi

if durida_db_running "$dbdir"; then
  durida_log "MariaDB already running (socket $DURIDA_DB_SOCKET)"
else
  durida_db_start "$dbdir" "$db_port"
fi

# The password of the server's SQL user is made once and kept.
if [[ -s $var/db_pass ]]; then
  db_pass="$(<"$var/db_pass")"
else
  db_pass="$(durida_random_password)"
  (umask 077 && echo "$db_pass" >"$var/db_pass")
fi

durida_db_root "$dbdir" -e "CREATE DATABASE IF NOT EXISTS \`$db_name\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci"
durida_db_user "$dbdir" "$db_user" "$db_pass" "\`$db_name\`.*"

has_schema="$(durida_db_root "$dbdir" -N -B -e \
  "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '$db_name' AND table_name = 'object'")"
if [[ $has_schema == 0 ]]; then
  durida_log "creating the schema of database $db_name"
  durida_db_root "$dbdir" "$db_name" <"$DURIDA_ROOT/templates/db_init.sql"
fi

if [[ ! -f $config ]]; then
  [[ -n $web_port ]] || web_port="$(durida_free_port)"
  host="${DURIDA_HOSTNAME:-$(uname -n 2>/dev/null || true)}"
  [[ -n $host ]] || host="localhost"
  e() { durida_json_escape "$1"; }
  # The file holds the database password: readable by its owner only.
  rm -f "$config.new"
  (umask 077 && : >"$config.new")
  {
    printf '{"Database":{"host":"127.0.0.1","port":%s,"name":"%s","user":"%s","pass":"%s"},' \
      "$db_port" "$(e "$db_name")" "$(e "$db_user")" "$(e "$db_pass")"
    printf '"Paths":{"files":"%s","temp":"%s","thumbnails":"%s"},' \
      "$(e "$var/files")" "$(e "$var/temp")" "$(e "$var/thumbnails")"
    printf '"WebServer":{"cert":"%s","hostname":"%s","key":"%s","port":%s,"selfSigned":true}}\n' \
      "$(e "$var/cert.pem")" "$(e "$host")" "$(e "$var/key.pem")" "$web_port"
  } >>"$config.new"
  mv "$config.new" "$config"
  durida_log "wrote $config"
elif [[ -n $web_port ]] && ! grep -q "\"port\":$web_port,\"selfSigned\"" "$config"; then
  durida_log "note: $config exists and is kept as it is; edit or delete it to change the port"
fi

# --- first administrator -----------------------------------------------------
# Reserved: create the first administrator here (once) and print the
# connection string of its client device before the server starts.
# -----------------------------------------------------------------------------

listen_host="$(sed -n 's/.*"hostname":"\([^"]*\)".*/\1/p' "$config")"
listen_port="$(sed -n 's/.*"WebServer":{.*"port":\([0-9]*\).*/\1/p' "$config")"
durida_log "starting Duvaza Server on https://${listen_host:-localhost}:${listen_port:-?}/ (TLS, config $config)"
exec "$DURIDA_BUILD_DIR/durida_rodede" -config "$config" -run
