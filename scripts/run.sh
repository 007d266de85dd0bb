#!/usr/bin/env bash
# Builds Duvaza Server and runs it in the foreground with a local setup in
# var/ of the repository:
#   var/mysql/        private MariaDB server (keeps running after the server
#                     stops, reused by the next run)
#   var/config.json   configuration file, written on the first run only
#   var/files/, var/temp/, var/thumbnails/   file store
#   var/cert.pem, var/key.pem                self-signed certificate (made by
#                                            the server itself)
# On the first run the server's setup assistant creates the schema and the
# first administrator, whose one-day connection string is printed.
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
# The server with its templates/ and www/, not the tests.
durida_build "${DURIDA_BUILD_TYPE:-RelWithDebInfo}" durida_rodede runtime_files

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

# The schema and the first administrator come from the server's own setup
# assistant, driven through its standard input: each action is followed by
# a "Press [return]" prompt, and "0" leaves the menu.
server_bin="$DURIDA_BUILD_DIR/durida_rodede"
assistant() {
  printf '%b' "$1" | "$server_bin" -config "$config" 2>&1 || true
}

has_schema="$(durida_db_root "$dbdir" -N -B -e \
  "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '$db_name' AND table_name = 'object'")"
if [[ $has_schema == 0 ]]; then
  durida_log "creating the schema of database $db_name (setup assistant: 2)"
  out="$(assistant '2\n\n0\n')"
  if [[ $out != *"Database has been setup successfully."* ]]; then
    printf '%s\n' "$out" >&2
    durida_error "the setup assistant could not initialise the database"
    exit 1
  fi
fi

admins="$(durida_db_root "$dbdir" -N -B "$db_name" -e "SELECT COUNT(*) FROM person WHERE admin = 1")"
if [[ $admins == 0 ]]; then
  durida_log "creating the first administrator (setup assistant: 3 with its defaults)"
  out="$(assistant '3\n\n\n\n\n0\n')"
  connection="$(sed -n '/This connection string is valid for 1 day:/{n;p;q;}' <<<"$out")"
  if [[ -z $connection ]]; then
    printf '%s\n' "$out" >&2
    durida_error "the setup assistant could not create the first administrator"
    exit 1
  fi
  cat <<EOT

  First administrator: Vurarod Zivev, client device "Workstation".
  Paste this connection string into the desktop client to register the
  device (valid for one day; see README.md for a new one):

$connection

EOT
fi

listen_host="$(sed -n 's/.*"hostname":"\([^"]*\)".*/\1/p' "$config")"
listen_port="$(sed -n 's/.*"WebServer":{.*"port":\([0-9]*\).*/\1/p' "$config")"
durida_log "starting Duvaza Server on https://${listen_host:-localhost}:${listen_port:-?}/ (TLS, config $config)"
exec "$DURIDA_BUILD_DIR/durida_rodede" -config "$config" -run
