#!/usr/bin/env bash
# Cluster benchmark, run by hand (not part of the tests). Only figures taken
# on an otherwise quiet machine mean anything.
#
# Builds the server and bench/cluster_bench (RelWithDebInfo, in build-bench/
# or $BENCH_BUILD_DIR), then measures, one set-up after the other on this
# machine, in a temporary folder:
#   1. one server process on one MariaDB server (set up as the other
#      benchmarks do it): "keepAlive" and nothing-new "sync" requests per
#      second of N clients, each sending one request after another;
#   2. the same with the clients spread evenly over both server processes
#      of scripts/cluster.sh (three Galera nodes, haproxy), connected to
#      the processes directly, and the ratios to 1.: both set-ups share the
#      same cores, so the point is that nothing serialises the processes,
#      not a speed-up;
#   3. fail-over on the same cluster: M clients log in through haproxy,
#      process a is killed, and the time until every client it held has
#      logged in again (through haproxy, so on b).
# Everything is stopped and removed at the end (BENCH_KEEP=1 keeps the
# folder and prints where it is).
#
# Usage: bench/cluster.sh [--clients N (200)] [--duration S (10)]
#                         [--failover-clients M (5000)]
# Settings: BENCH_BUILD_DIR, BENCH_BUILD_TYPE (RelWithDebInfo), BENCH_KEEP.
set -Eeuo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

clients=200
duration=10
failover_clients=5000
while (($# > 0)); do
  case "$1" in
    --clients) clients="$2" ;;
    --duration) duration="$2" ;;
    --failover-clients) failover_clients="$2" ;;
    *) durida_error "unknown argument $1"; exit 2 ;;
  esac
  shift 2
done

bench_build cluster_bench
# Clients, servers and haproxy each hold a descriptor per connection.
ulimit -n "$(ulimit -Hn)"
bench_work ""
cluster_dir="$work/cluster"
bench_extra_cleanup() {
  [[ -d $cluster_dir ]] || return 0
  DURIDA_CLUSTER_DIR="$cluster_dir" bash "$DURIDA_ROOT/scripts/cluster.sh" down
}

# The figures of the line "result keepAlive K sync S" of a throughput run.
result() { sed -n "s/^result keepAlive \([0-9.]*\) sync \([0-9.]*\)$/\\$1/p" "$work/$2"; }

# --- 1. one process on one database server ---------------------------------------
bench_db --innodb-buffer-pool-size=128M --max-connections=300
bench_write_config
# shellcheck disable=SC2119  # no wrapper before the server
bench_start_server
durida_log "one process: $clients clients"
BENCH_DB_PASS="$db_pass" "$build_dir/bench/cluster_bench" --mode throughput --label "1 process" \
  --targets "127.0.0.1:$web_port" --clients "$clients" --duration "$duration" \
  --db-host 127.0.0.1 --db-port "$db_port" --db-name "$db_name" --db-user "$db_user" | tee "$work/single.txt"
bench_stop_pid "$server_pid"
server_pid=""
durida_db_stop "$dbdir"
dbdir=""

# --- 2. two processes on the three-node cluster ----------------------------------
# The nodes run as the mysql user, who must reach their folders.
chmod 711 "$work"
DURIDA_CLUSTER_DIR="$cluster_dir" DURIDA_SERVER_BIN="$build_dir/durida_rodede" \
  bash "$DURIDA_ROOT/scripts/cluster.sh" up >"$work/cluster.txt"
line() { awk -v kind="$1" -v name="$2" '$1 == kind && $2 == name { print $3, $4 }' "$work/cluster.txt"; }
read -r port_a pid_a <<<"$(line server a)"
read -r port_b _ <<<"$(line server b)"
read -r port_n1 _ <<<"$(line database n1)"
balancer="$(awk '$1 == "balancer" { print $2 }' "$work/cluster.txt")"
cluster_user="$(sed -n 's/.*"user":"\([^"]*\)".*/\1/p' "$cluster_dir/a.json")"
cluster_pass="$(sed -n 's/.*"pass":"\([^"]*\)".*/\1/p' "$cluster_dir/a.json")"
cluster_db=(--db-host 127.0.0.1 --db-port "$port_n1" --db-name "$db_name" --db-user "$cluster_user")

durida_log "two processes on three nodes: $clients clients"
BENCH_DB_PASS="$cluster_pass" "$build_dir/bench/cluster_bench" --mode throughput --label "2 processes, 3 nodes" \
  --targets "127.0.0.1:$port_a,127.0.0.1:$port_b" --clients "$clients" --duration "$duration" \
  --baseline-keepalive "$(result 1 single.txt)" --baseline-sync "$(result 2 single.txt)" "${cluster_db[@]}"

# --- 3. fail-over ----------------------------------------------------------------------
durida_log "fail-over: $failover_clients clients through haproxy, then process a (pid $pid_a) is killed"
BENCH_DB_PASS="$cluster_pass" "$build_dir/bench/cluster_bench" --mode failover --targets "127.0.0.1:$balancer" \
  --clients "$failover_clients" --kill-pid "$pid_a" "${cluster_db[@]}"
