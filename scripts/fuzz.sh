#!/usr/bin/env bash
# Builds the libFuzzer programs of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in their own build folder and runs each target
# for SECONDS (default 600), two at a time. New inputs go to a work folder,
# not into the tree; a crash leaves its input there and makes the script fail.
# Keep a crash input under fuzz/corpus/<target>/ once it is fixed: the tests
# replay that folder.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
# Environment: DURIDA_FUZZ_BUILD_DIR (default build-fuzz), DURIDA_FUZZ_WORK
# (default a new folder under /tmp, printed at the end).
set -Eeuo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

seconds="${1:-600}"
shift || true
targets=("$@")
((${#targets[@]} > 0)) || targets=(multipart transaction sync_payload conditional query_parameters mask)

DURIDA_PACKAGES+=(clang libclang-rt-14-dev)
durida_install_missing

build="${DURIDA_FUZZ_BUILD_DIR:-$DURIDA_ROOT/build-fuzz}"
work="${DURIDA_FUZZ_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/durida-fuzz.XXXXXX")}"
durida_log "building the fuzz targets in $build"
CC=clang CXX=clang++ durida_run cmake -S "$DURIDA_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -gline-tables-only" -DDURIDA_FUZZ=ON -DDURIDA_BUILD_TESTS=OFF
durida_run cmake --build "$build" -j"$DURIDA_JOBS" --target "${targets[@]/#/fuzz_}"

run_one() {
  local name="$1" out="$work/$1"
  mkdir -p "$out/corpus" "$out/crashes"
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$out/crashes/" -print_final_stats=1 \
    "$out/corpus" "$DURIDA_ROOT/fuzz/corpus/$name" >"$out/log" 2>&1
}

status=0
pids=()
names=()
for name in "${targets[@]}"; do
  run_one "$name" &
  pids+=($!)
  names+=("$name")
  if ((${#pids[@]} >= DURIDA_JOBS)); then
    wait "${pids[0]}" || { durida_error "fuzz_${names[0]} failed, see $work/${names[0]}/log"; status=1; }
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { durida_error "fuzz_${names[$i]} failed, see $work/${names[$i]}/log"; status=1; }
done

for name in "${targets[@]}"; do
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name/log" | grep -o '[0-9]*$' || true)"
  printf '%-18s %12s runs  %s\n' "$name" "${runs:-?}" "$(ls "$work/$name/crashes" | wc -l) crash inputs"
done
durida_log "inputs and logs in $work"
exit "$status"
