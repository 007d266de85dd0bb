#!/usr/bin/env bash
# TLS stream benchmark, run by hand (not among the tests): builds
# bench/tls_bench (RelWithDebInfo, in build-bench/ or $BENCH_BUILD_DIR) and
# runs it with OpenSSL keeping the records after the handshake and with the
# stream's own record layer. Needs no database.
#
# Usage: bench/tls.sh [--connections N] [--echoes N] [--records N]
set -Eeuo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

durida_log "building $build_dir ($build_type)"
durida_run cmake -S "$DURIDA_ROOT" -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" \
  -DDURIDA_BUILD_BENCH=ON -DDURIDA_BUILD_TESTS=OFF >/dev/null
durida_run cmake --build "$build_dir" -j"$DURIDA_JOBS" --target tls_bench

for mode in openssl own; do
  durida_log "running tls_bench $mode $*"
  "$build_dir/bench/tls_bench" "$mode" "$@"
done
