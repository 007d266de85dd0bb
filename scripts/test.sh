#!/usr/bin/env bash
# Builds the project and runs all tests against a private MariaDB server that
# lives in a temporary folder for the duration of this script. The browser
# console's tests run in Debian's chromium through the npm packages of
# tests/browser, which this script installs (npm ci) as well. After the
# suite, the cluster's tests (tests/cluster/, the program
# durida_cluster_tests) run against what scripts/cluster.sh starts in the
# temporary folder with the server just built: three Galera nodes, two
# server processes, haproxy; all of it is removed at the end.
#
# Usage: scripts/test.sh                 the suite, then the cluster's tests
#        scripts/test.sh CTEST-ARGS...   only these tests of the suite, e.g.
#                                        scripts/test.sh -R Config
#        scripts/test.sh --cluster-only  only the cluster's tests (builds
#                                        only the server and their program)
#
# Environment: DURIDA_BUILD_DIR (default build), DURIDA_BUILD_TYPE (used when
# the build folder is configured for the first time, default Debug),
# DURIDA_JOBS (default 2).
set -Eeuo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

cluster_only=0
if [[ ${1:-} == --cluster-only ]]; then
  cluster_only=1
  shift
  (($# == 0)) || { durida_error "--cluster-only takes no further arguments"; exit 2; }
fi
# A run of chosen tests leaves the cluster out.
run_cluster=0
((cluster_only || $# == 0)) && run_cluster=1

workdir=""
cluster_dir=""
# shellcheck disable=SC2317  # called through the trap
cleanup() {
  local rc=$?
  trap - EXIT
  trap '' INT TERM
  durida_stop_child
  if [[ -n $cluster_dir ]]; then
    DURIDA_CLUSTER_DIR="$cluster_dir" bash "$DURIDA_ROOT/scripts/cluster.sh" down || true
  fi
  if [[ -n $workdir ]]; then
    durida_db_stop "$workdir/mysql" || true
    rm -rf "$workdir"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts the cluster with the server of this build, its change loop
# looking every second, and runs the cluster's tests on it (eight minutes
# at most).
cluster_tests() {
  local started=$SECONDS rc=0
  cluster_dir="$workdir/cluster"
  # The nodes run as the mysql user, who must reach their folders.
  chmod 711 "$workdir"
  export DURIDA_CLUSTER_DIR="$cluster_dir"
  DURIDA_SERVER_BIN="$DURIDA_BUILD_DIR/durida_rodede" DURIDA_CLUSTER_CONFIG="syncCheckIntervalSeconds=1" \
    durida_run bash "$DURIDA_ROOT/scripts/cluster.sh" up || return 1
  durida_log "running the cluster's tests"
  durida_run timeout --kill-after=30 480 "$DURIDA_BUILD_DIR/tests/durida_cluster_tests" ||
    rc=$?
  durida_log "the cluster's part took $((SECONDS - started)) s"
  return "$rc"
}

DURIDA_PACKAGES+=("${DURIDA_TEST_PACKAGES[@]}")
((run_cluster)) && DURIDA_PACKAGES+=(galera-4 rsync haproxy)
durida_install_missing
if ((cluster_only)); then
  durida_build "${DURIDA_BUILD_TYPE:-Debug}" durida_rodede durida_cluster_tests
else
  # Without them (offline, say) only the browser tests fail.
  durida_browser_packages || durida_error "the npm packages of tests/browser are missing: ConsoleBrowserTest will fail"
  durida_build "${DURIDA_BUILD_TYPE:-Debug}"
fi

workdir="$(mktemp -d "${TMPDIR:-/tmp}/durida-test.XXXXXX")"
status=0
if ((cluster_only)); then
  cluster_tests || status=$?
  exit "$status"
fi
# The data of this server is thrown away at the end: trade durability for
# speed. Another process may grab the chosen port first, so try a few.
for attempt in 1 2 3; do
  db_port="$(durida_free_port)"
  durida_db_start "$workdir/mysql" "$db_port" \
    --innodb-flush-log-at-trx-commit=0 \
    --innodb-doublewrite=0 \
    --innodb-file-per-table=0 \
    --innodb-buffer-pool-size=256M \
    --max-connections=500 && break
  ((attempt < 3)) || exit 1
done

db_user="durida_test"
db_pass="$(durida_random_password)"
durida_db_user "$workdir/mysql" "$db_user" "$db_pass" '*.*'

export DURIDA_TEST_DB_HOST=127.0.0.1
export DURIDA_TEST_DB_PORT="$db_port"
export DURIDA_TEST_DB_USER="$db_user"
export DURIDA_TEST_DB_PASS="$db_pass"

durida_log "running tests (MariaDB on 127.0.0.1:$db_port)"
durida_run ctest --test-dir "$DURIDA_BUILD_DIR" --output-on-failure --no-tests=error -j"$DURIDA_JOBS" "$@" || status=$?
if ((run_cluster)); then
  # The suite's database is not needed any more.
  durida_db_stop "$workdir/mysql" || true
  cluster_tests || status=1
fi
exit "$status"
