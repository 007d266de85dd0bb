#!/usr/bin/env bash
# Runs Duvaza Server as more than one process on this one machine:
#   - a three-node MariaDB Galera cluster (nodes n1, n2, n3: separate data
#     folders and ports, run as the mysql user),
#   - two server processes (a, b) sharing one file store, each with a
#     list of all three nodes (a prefers n1, b prefers n2),
#   - haproxy in TCP mode in front of both, round robin, no affinity.
# Everything lives in $DURIDA_CLUSTER_DIR (default var/cluster/).
#
# Usage: scripts/cluster.sh up         build, start everything, print the
#                                      lines below and return
#        scripts/cluster.sh status     the same lines for what runs
#        scripts/cluster.sh start NAME start a node (n1, n2, n3) or server
#                                      process (a, b) again that has ended;
#                                      a node joins the others that run
#        scripts/cluster.sh down       stop everything and remove the folder
#
# Settings of "up": DURIDA_SERVER_BIN, a server executable built already
# (templates/ and www/ beside it), taken instead of building one;
# DURIDA_CLUSTER_CONFIG, rows of the config table set before the servers
# start, as "name=value" separated by blanks (e.g.
# "syncCheckIntervalSeconds=1").
#
# "up" and "status" print, one per line:
#   balancer PORT
#   server NAME PORT PID          (for each server process)
#   database NAME PORT PID        (for each node)
#   files DIR
#   admin CONNECTION-STRING       (a first administrator's one-day device)
set -Eeuo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

dir="${DURIDA_CLUSTER_DIR:-$DURIDA_ROOT/var/cluster}"
state="$dir/state"
db_name="duvaza"
db_user="duvaza"
nodes=(n1 n2 n3)
servers=(a b)
provider=/usr/lib/galera/libgalera_smm.so
server_bin=""  # set by "up"; the state keeps it for "start"

usage() {
  echo "usage: scripts/cluster.sh up|down|status|start NAME" >&2
  exit 2
}

# ---- state: one "key value" per line ------------------------------------------

get() { sed -n "s/^$1 //p" "$state" 2>/dev/null | head -n 1; }
put() {
  touch "$state"
  sed -i "/^$1 /d" "$state"
  echo "$1 $2" >>"$state"
}

alive() { [[ $1 =~ ^[0-9]+$ ]] && kill -0 "$1" 2>/dev/null; }

# ---- Galera nodes ----------------------------------------------------------------

node_socket() { echo "$dir/$1/mysqld.sock"; }
node_sql() {
  local node="$1"
  shift
  mariadb --no-defaults --default-character-set=utf8mb4 -S "$(node_socket "$node")" -uroot "$@"
}
node_status() { node_sql "$1" -N -B -e "SHOW STATUS LIKE '$2'" 2>/dev/null | cut -f2; }

# Starts one node; the first one founds the cluster. Waits until it is
# Synced (a joining node first copies the data folder of another).
node_start() {
  local node="$1" first="$2"
  local d="$dir/$node" port group ist sst
  port="$(get "$node.port")"
  group="$(get "$node.group")"
  ist="$(get "$node.ist")"
  sst="$(get "$node.sst")"
  local peers=""
  for n in "${nodes[@]}"; do peers+="${peers:+,}127.0.0.1:$(get "$n.group")"; done
  mkdir -p "$d"
  if [[ ! -d $d/data/mysql ]]; then
    mariadb-install-db --no-defaults --datadir="$d/data" --user=mysql \
      --auth-root-authentication-method=normal >"$d/install.log" 2>&1 ||
      { durida_error "mariadb-install-db failed for $node"; tail -n 20 "$d/install.log" >&2; return 1; }
  fi
  chown -R mysql:mysql "$d"
  local common=(--no-defaults --datadir="$d/data" --user=mysql --innodb-buffer-pool-size=128M
    --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2
    --wsrep-on=ON --wsrep-provider="$provider" --wsrep-cluster-address="gcomm://$peers")
  local extra=()
  if [[ $first == 1 ]]; then
    extra+=(--wsrep-new-cluster)
  elif [[ -f $d/data/grastate.dat ]]; then
    # A node that ran before: its position from its own data, so that it
    # catches up on what it missed (IST) rather than copy everything.
    local pos
    : >"$d/recover.log"
    chown mysql:mysql "$d/recover.log"
    mariadbd "${common[@]}" --skip-networking --socket="$d/recover.sock" --log-error="$d/recover.log" \
      --wsrep-recover </dev/null >/dev/null 2>&1 || true
    pos="$(sed -n 's/.*WSREP: Recovered position: *\([^ ]*\).*/\1/p' "$d/recover.log" | tail -n 1)"
    [[ $pos =~ ^[0-9a-f-]+:-?[0-9]+$ ]] && extra+=(--wsrep-start-position="$pos")
  fi
  # A node that was killed leaves its pid file behind.
  rm -f "$d/mysqld.pid"
  durida_log "starting database node $node on 127.0.0.1:$port"
  setsid mariadbd "${common[@]}" --socket="$(node_socket "$node")" --port="$port" \
    --bind-address=127.0.0.1 --skip-name-resolve --pid-file="$d/mysqld.pid" \
    --log-error="$d/error.log" --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_520_ci \
    --max-connections=300 --wsrep-cluster-name=duvaza \
    --wsrep-node-name="$node" --wsrep-node-address="127.0.0.1:$group" \
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$group;ist.recv_addr=127.0.0.1:$ist" \
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$sst" \
    "${extra[@]}" </dev/null >>"$d/mariadbd.out" 2>&1 &
  local i
  for ((i = 0; i < 1200; i++)); do
    if [[ -s $d/mysqld.pid ]] && [[ "$(node_status "$node" wsrep_local_state_comment)" == Synced ]]; then
      put "$node.pid" "$(<"$d/mysqld.pid")"
      return 0
    fi
    sleep 0.1
  done
  durida_error "database node $node did not reach Synced"
  tail -n 30 "$d/error.log" >&2
  return 1
}

node_stop() {
  local node="$1" pid
  pid="$(get "$node.pid")"
  alive "$pid" || return 0
  durida_log "stopping database node $node (pid $pid)"
  kill -TERM "$pid" 2>/dev/null || true
  local i
  for ((i = 0; i < 300; i++)); do alive "$pid" || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

# ---- server processes --------------------------------------------------------------

# The configuration of a server: all nodes, its preferred one first.
write_config() {
  local name="$1" prefer="$2" port="$3" pass="$4"
  local hosts="" n
  for n in "$prefer" "${nodes[@]}"; do
    [[ $n == "$prefer" && -n $hosts ]] && continue
    hosts+="${hosts:+,}{\"host\":\"127.0.0.1\",\"port\":$(get "$n.port")}"
  done
  e() { durida_json_escape "$1"; }
  (umask 077 && : >"$dir/$name.json")
  {
    printf '{"Database":{"hosts":[%s],"name":"%s","user":"%s","pass":"%s"},' \
      "$hosts" "$(e "$db_name")" "$(e "$db_user")" "$(e "$pass")"
    printf '"Paths":{"files":"%s","temp":"%s","thumbnails":"%s"},' \
      "$(e "$dir/files")" "$(e "$dir/temp-$name")" "$(e "$dir/thumbnails")"
    # The process's name keeps its sessions its own across restarts.
    printf '"WebServer":{"cert":"%s","hostname":"localhost","key":"%s","port":%s,"selfSigned":true,"processName":"%s",' \
      "$(e "$dir/cert.pem")" "$(e "$dir/key.pem")" "$port" "$(e "$name")"
    # The balancer names the client it relays.
    printf '"proxyFrom":["127.0.0.1"]},'
    # The clients on this machine all come from loopback addresses.
    printf '"Limits":{"maxConnectionsPerAddress":%s}}\n' "$(ulimit -Hn)"
  } >>"$dir/$name.json"
}

server_start() {
  local name="$1" port
  port="$(get "$name.port")"
  durida_log "starting server $name on port $port"
  setsid "$(get server.bin)" -config "$dir/$name.json" -run </dev/null >>"$dir/$name.log" 2>&1 &
  local pid=$! i
  for ((i = 0; i < 300; i++)); do
    alive "$pid" || { durida_error "server $name ended:"; tail -n 20 "$dir/$name.log" >&2; return 1; }
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && { put "$name.pid" "$pid"; return 0; }
    sleep 0.1
  done
  durida_error "server $name did not answer on port $port"
  return 1
}

stop_pid() {
  local pid="$1" i
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do alive "$pid" || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

# ---- the balancer ------------------------------------------------------------------

balancer_start() {
  local port maxconn
  port="$(get balancer.port)"
  # Two descriptors per connection, within the open-files limit.
  ulimit -n "$(ulimit -Hn)"
  maxconn=$((($(ulimit -n) - 100) / 2))
  {
    cat <<EOF
global
  maxconn $maxconn
  pidfile $dir/haproxy.pid
defaults
  mode tcp
  timeout connect 5s
  timeout client 1h
  timeout server 1h
frontend duvaza
  bind 127.0.0.1:$port
  default_backend servers
backend servers
  balance roundrobin
EOF
    local s
    # Each connection starts with a PROXY header naming the client, so that
    # the servers count and gate logins by the client's address.
    for s in "${servers[@]}"; do
      echo "  server $s 127.0.0.1:$(get "$s.port") send-proxy-v2 check inter 1s fall 2 rise 1"
    done
  } >"$dir/haproxy.cfg"
  durida_log "starting haproxy on port $port"
  setsid haproxy -f "$dir/haproxy.cfg" -db </dev/null >>"$dir/haproxy.log" 2>&1 &
  local pid=$! i
  for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && { put balancer.pid "$pid"; return 0; }
    alive "$pid" || break
    sleep 0.1
  done
  durida_error "haproxy did not start:"
  tail -n 20 "$dir/haproxy.log" >&2
  return 1
}

# ---- commands ----------------------------------------------------------------------

print_status() {
  echo "balancer $(get balancer.port)"
  local s n
  for s in "${servers[@]}"; do echo "server $s $(get "$s.port") $(get "$s.pid")"; done
  for n in "${nodes[@]}"; do echo "database $n $(get "$n.port") $(get "$n.pid")"; done
  echo "files $dir/files"
  echo "admin $(get admin)"
}

# The rows of DURIDA_CLUSTER_CONFIG into the config table; each must name a
# row there.
apply_settings() {
  local setting name value known
  for setting in ${DURIDA_CLUSTER_CONFIG:-}; do
    name="${setting%%=*}"
    value="${setting#*=}"
    if [[ $setting != *=* || ! $name =~ ^[A-Za-z0-9]+$ || ! $value =~ ^[A-Za-z0-9._-]*$ ]]; then
      durida_error "DURIDA_CLUSTER_CONFIG: '$setting' is no name=value (letters, digits, '.', '_', '-')"
      return 1
    fi
    known="$(node_sql n1 -N -B -e "SELECT COUNT(*) FROM \`$db_name\`.config WHERE name = '$name'")"
    [[ $known == 1 ]] || { durida_error "DURIDA_CLUSTER_CONFIG: no setting '$name'"; return 1; }
    node_sql n1 -e "UPDATE \`$db_name\`.config SET value = '$value' WHERE name = '$name'"
    durida_log "setting $name = $value"
  done
}

cmd_down() {
  [[ -d $dir ]] || return 0
  stop_pid "$(get balancer.pid)"
  local s n
  for s in "${servers[@]}"; do stop_pid "$(get "$s.pid")"; done
  for ((i = ${#nodes[@]} - 1; i >= 0; i--)); do node_stop "${nodes[i]}"; done
  rm -rf "$dir"
  durida_log "cluster removed"
}

cmd_up() {
  if [[ -s $state ]] && alive "$(get balancer.pid)"; then
    durida_log "the cluster runs already"
    print_status
    return 0
  fi
  cmd_down
  DURIDA_PACKAGES=(galera-4 rsync haproxy)
  durida_install_missing
  if [[ -n ${DURIDA_SERVER_BIN:-} ]]; then
    server_bin="$(realpath "$DURIDA_SERVER_BIN")"
    [[ -x $server_bin && -d $(dirname "$server_bin")/templates ]] ||
      { durida_error "DURIDA_SERVER_BIN: no server executable with templates/ beside it: $DURIDA_SERVER_BIN"; return 1; }
  else
    durida_build "${DURIDA_BUILD_TYPE:-RelWithDebInfo}" durida_rodede runtime_files
    server_bin="$DURIDA_BUILD_DIR/durida_rodede"
  fi

  mkdir -p "$dir/files" "$dir/thumbnails" "$dir/temp-a" "$dir/temp-b"
  put server.bin "$server_bin"
  local n s
  for n in "${nodes[@]}"; do
    put "$n.port" "$(durida_free_port)"
    put "$n.group" "$(durida_free_port)"
    put "$n.ist" "$(durida_free_port)"
    put "$n.sst" "$(durida_free_port)"
  done
  for s in "${servers[@]}"; do put "$s.port" "$(durida_free_port)"; done
  put balancer.port "$(durida_free_port)"

  node_start n1 1
  node_start n2 0
  node_start n3 0

  local pass
  pass="$(durida_random_password)"
  local p="${pass//\'/\'\'}"
  node_sql n1 -e "CREATE DATABASE IF NOT EXISTS \`$db_name\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci;
    CREATE USER IF NOT EXISTS '$db_user'@'127.0.0.1' IDENTIFIED BY '$p';
    GRANT ALL PRIVILEGES ON \`$db_name\`.* TO '$db_user'@'127.0.0.1';"
  write_config a n1 "$(get a.port)" "$pass"
  write_config b n2 "$(get b.port)" "$pass"

  # The schema and the first administrator, through the setup assistant.
  local out
  out="$(printf '2\n\n0\n' | "$server_bin" -config "$dir/a.json" 2>&1 || true)"
  [[ $out == *"Database has been setup successfully."* ]] ||
    { printf '%s\n' "$out" >&2; durida_error "the schema could not be made"; return 1; }
  out="$(printf '3\n\n\n\n\n0\n' | "$server_bin" -config "$dir/a.json" 2>&1 || true)"
  local admin
  admin="$(sed -n '/This connection string is valid for 1 day:/{n;p;q;}' <<<"$out")"
  [[ -n $admin ]] || { printf '%s\n' "$out" >&2; durida_error "no first administrator"; return 1; }
  put admin "$admin"
  apply_settings

  server_start a
  server_start b
  balancer_start
  print_status
}

cmd_start() {
  local name="$1" n s
  [[ -s $state ]] || { durida_error "no cluster in $dir"; return 1; }
  for n in "${nodes[@]}"; do
    if [[ $name == "$n" ]]; then
      alive "$(get "$n.pid")" && { durida_error "database node $n runs already"; return 1; }
      node_start "$n" 0
      print_status
      return 0
    fi
  done
  for s in "${servers[@]}"; do
    if [[ $name == "$s" ]]; then
      alive "$(get "$s.pid")" && { durida_error "server $s runs already"; return 1; }
      server_start "$s"
      print_status
      return 0
    fi
  done
  usage
}

cmd_status() {
  [[ -s $state ]] || { durida_error "no cluster in $dir"; return 1; }
  print_status
}

case "${1:-}" in
  up) cmd_up ;;
  down) cmd_down ;;
  status) cmd_status ;;
  start) [[ $# == 2 ]] || usage; cmd_start "$2" ;;
  *) usage ;;
esac
