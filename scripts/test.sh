#!/usr/bin/env bash
# Builds the project and runs all tests against a private MariaDB server that
# lives in a temporary folder for the duration of this script. The browser
# console's tests run in Debian's chromium through the npm packages of
# tests/browser, which this script installs (npm ci) as well.
# Arguments are passed on to ctest, e.g. scripts/test.sh -R Config
#
# Environment: DURIDA_BUILD_DIR (default build), DURIDA_BUILD_TYPE (used when
# the build folder is configured for the first time, default Debug),
# DURIDA_JOBS (default 2).
set -Eeuo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

workdir=""
# shellcheck disable=SC2317  # called through the trap
cleanup() {
  local rc=$?
  trap - EXIT
  trap '' INT TERM
  durida_stop_child
  if [[ -n $workdir ]]; then
    durida_db_stop "$workdir/mysql" || true
    rm -rf "$workdir"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

DURIDA_PACKAGES+=("${DURIDA_TEST_PACKAGES[@]}")
durida_install_missing
# Without them (offline, say) only the browser tests fail.
durida_browser_packages || durida_error "the npm packages of tests/browser are missing: ConsoleBrowserTest will fail"
durida_build "${DURIDA_BUILD_TYPE:-Debug}"

workdir="$(mktemp -d "${TMPDIR:-/tmp}/durida-test.XXXXXX")"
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
status=0
durida_run ctest --test-dir "$DURIDA_BUILD_DIR" --output-on-failure --no-tests=error -j"$DURIDA_JOBS" "$@" || status=$?
exit "$status"
