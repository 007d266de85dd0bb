#!/usr/bin/env bash
# Compares this tree's server with another build under one benchmark, run by
# hand. The two run at the same time, each with its own database, server and
# load generator, round after round. On a shared machine whose speed swings
# by tens of per cent within minutes, runs made one after the other cannot
# show a change of a few per cent; a pair run side by side meets the same
# host (two copies of one build: server CPU per login within 4 % in each
# round; tail latencies differ more).
#
# Each round prints the goal lines of this tree's run, each followed by the
# other build's figure and the ratio of the two (this tree over the other):
# the first figure in which the two lines differ. At the end, the median of
# those ratios per line over the rounds. A phase of a few seconds (the bare
# handshakes of bench/connections.sh, say) may not overlap in time between
# the two runs: its figures say little here.
#
# Usage: bench/compare.sh --other BINARY [--rounds N] BENCH [options of BENCH]
#   BENCH: connections, sync or transfer (bench/BENCH.sh; keep the load small
#   enough for two at a time, e.g. connections --clients 3000 --rate 500).
#   BINARY: the other server, e.g. build/durida_rodede of a worktree of an
#   older commit (its templates/ beside it).
# Settings: BENCH_OTHER_WRAPPER (a command put before the other server only,
#           split at blanks, e.g. one that sets the schema version an older
#           build knows before it runs the server), and those of the BENCH.
set -Eeuo pipefail

# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() {
  echo "usage: bench/compare.sh --other BINARY [--rounds N] connections|sync|transfer [options]" >&2
  exit 2
}

other="" rounds=3
while [[ $# -gt 0 ]]; do
  case "$1" in
    --other) [[ $# -ge 2 ]] || usage; other="$2"; shift 2 ;;
    --rounds) [[ $# -ge 2 && $2 =~ ^[1-9][0-9]*$ ]] || usage; rounds="$2"; shift 2 ;;
    -*) usage ;;
    *) break ;;
  esac
done
[[ $# -ge 1 && -n $other ]] || usage
bench="$1"
shift
case "$bench" in
  connections | sync | transfer) ;;
  *) usage ;;
esac
[[ -x $other ]] || { durida_error "$other is not an executable"; exit 2; }
other="$(cd "$(dirname "$other")" && pwd)/$(basename "$other")"

# Built once, before the two runs: they must not build at the same time.
bench_build "${bench}_bench"

out="$(mktemp -d /tmp/durida-compare.XXXXXX)"
this_pid="" other_pid=""
# Runs still going (after Ctrl-C, say) stop and clean up after themselves:
# each runs in a process group of its own, which goes as a whole.
stop_runs() {
  local pid
  for pid in $this_pid $other_pid; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  wait || true
  rm -rf "$out"
}
trap stop_runs EXIT
trap 'exit 130' INT TERM
: >"$out/ratios"

# The goal lines of a run's output.
goals() { sed -n '/^goals$/,$p' "$1" | grep '^  ' || true; }

for ((round = 1; round <= rounds; round++)); do
  durida_log "round $round of $rounds: bench/$bench.sh $* (this tree and $other)"
  BENCH_SKIP_BUILD=1 BENCH_SERVER_WRAPPER="" setsid "$DURIDA_ROOT/bench/$bench.sh" "$@" >"$out/this" 2>&1 &
  this_pid=$!
  BENCH_SKIP_BUILD=1 BENCH_SERVER_BINARY="$other" BENCH_SERVER_WRAPPER="${BENCH_OTHER_WRAPPER:-}" \
    setsid "$DURIDA_ROOT/bench/$bench.sh" "$@" >"$out/other" 2>&1 &
  other_pid=$!
  failed=""
  wait "$this_pid" || failed="this tree's run"
  wait "$other_pid" || failed="${failed:+$failed and }the other build's run"
  if [[ -n $failed ]]; then
    durida_error "$failed failed; the end of both outputs:"
    tail -n 40 "$out/this" "$out/other" >&2
    exit 1
  fi
  goals "$out/this" >"$out/this.goals"
  goals "$out/other" >"$out/other.goals"
  if [[ ! -s $out/this.goals || $(wc -l <"$out/this.goals") != "$(wc -l <"$out/other.goals")" ]]; then
    durida_error "the two runs printed different goal lines:"
    cat "$out/this.goals" "$out/other.goals" >&2
    exit 1
  fi
  echo "round $round"
  # Line by line: the figures of both lines in order; the first pair that
  # differs is the measured one (figures in a goal's name are the same).
  paste -d '\n' "$out/this.goals" "$out/other.goals" | awk -v ratios="$out/ratios" '
    # The figures of s into f, where each starts into at.
    function figures(s, f, at,   n, done) {
      n = 0; done = 0
      while (match(s, /[0-9][0-9,]*(\.[0-9]+)?/)) {
        f[++n] = substr(s, RSTART, RLENGTH)
        at[n] = done + RSTART
        done += RSTART + RLENGTH - 1
        s = substr(s, RSTART + RLENGTH)
      }
      return n
    }
    NR % 2 == 1 { mine = $0; next }
    {
      line = NR / 2
      n = figures(mine, a, at); m = figures($0, b, bt)
      print mine
      for (i = 1; i <= n && i <= m; i++) if (a[i] != b[i]) break
      if (i > n || i > m) { print "      other build: the same"; next }
      x = a[i]; y = b[i]; gsub(",", "", x); gsub(",", "", y)
      if (y + 0 == 0) { printf "      other build: %s\n", b[i]; next }
      printf "      other build: %s   this / other: %.3f\n", b[i], x / y
      # What goes before the measured figure names it.
      name = substr(mine, 1, at[i] - 1)
      sub(/^ +/, "", name); sub(/[ :]+$/, "", name)
      printf "%d\t%.4f\t%s\n", line, x / y, name >> ratios
    }'
done

echo
echo "median of this / other over $rounds round(s), by goal line"
awk -F '\t' '{ r[$1] = r[$1] " " $2; name[$1] = $3; if ($1 > lines) lines = $1 }
  END {
    for (l = 1; l <= lines; l++) {
      if (!(l in r)) continue
      n = split(r[l], v, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      med = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      printf "  %-66.66s %.3f (%d of %d rounds)\n", name[l], med, n, rounds
    }
  }' rounds="$rounds" "$out/ratios"
