# shellcheck shell=bash
# Shared set-up of the benchmarks: the build, a working folder with a
# private MariaDB server and the database, config.json, the server itself,
# and the clean-up on every way out. Source this file, do not run it.
#
# Settings: BENCH_BUILD_DIR (build-bench/), BENCH_BUILD_TYPE (RelWithDebInfo),
#           BENCH_KEEP=1 (keep the working folder and print where it is),
#           BENCH_SKIP_BUILD=1 (use what the build folder holds),
#           BENCH_SERVER_BINARY (another server to run instead of the one
#           built, e.g. the build of an older commit; see bench/compare.sh).

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

build_dir="${BENCH_BUILD_DIR:-$DURIDA_ROOT/build-bench}"
build_type="${BENCH_BUILD_TYPE:-RelWithDebInfo}"
db_name="duvaza"
db_user="duvaza"
work=""
dbdir=""
server_pid=""
web_port=""
# Further processes of a benchmark (nginx) to stop on the way out.
bench_pids=()

# Builds the server and the given benchmark program.
bench_build() {
  local target="$1"
  if [[ ${BENCH_SKIP_BUILD:-} != 1 ]]; then
    durida_log "building $build_dir ($build_type)"
    durida_run cmake -S "$DURIDA_ROOT" -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" \
      -DDURIDA_BUILD_BENCH=ON -DDURIDA_BUILD_TESTS=OFF >/dev/null
    durida_run cmake --build "$build_dir" -j"$DURIDA_JOBS" --target durida_rodede "$target"
  fi
  [[ -x $build_dir/bench/$target ]] || { durida_error "no $build_dir/bench/$target"; exit 1; }
}

bench_stop_pid() {
  local pid="$1"
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

# A benchmark's own clean-up, run first on the way out; define it anew.
bench_extra_cleanup() { :; }

bench_cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  bench_extra_cleanup || true
  local pid
  for pid in "${bench_pids[@]}"; do bench_stop_pid "$pid"; done
  bench_stop_pid "$server_pid"
  [[ -z $dbdir ]] || durida_db_stop "$dbdir" || true
  if [[ ${BENCH_KEEP:-} == 1 ]]; then
    durida_log "kept $work"
  elif [[ -n $work ]]; then
    rm -rf "$work"
  fi
  exit "$rc"
}

# Uses the given working folder (a new temporary one when empty) and sets
# up the clean-up.
bench_work() {
  work="${1:-$(mktemp -d /tmp/durida-bench.XXXXXX)}"
  dbdir="$work/mysql"
  mkdir -p "$work/files" "$work/temp" "$work/thumbnails"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

# Starts MariaDB on a free port with the given server options and makes the
# database, its user and the schema (db_port and db_pass are set).
bench_db() {
  db_port="$(durida_free_port)"
  db_pass="$(durida_random_password)"
  durida_db_start "$dbdir" "$db_port" "$@"
  durida_db_root "$dbdir" -e "CREATE DATABASE \`$db_name\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci"
  durida_db_user "$dbdir" "$db_user" "$db_pass" "\`$db_name\`.*"
  durida_db_root "$dbdir" "$db_name" <"$DURIDA_ROOT/templates/db_init.sql"
}

# Writes config.json for a new free web_port.
bench_write_config() {
  web_port="$(durida_free_port)"
  e() { durida_json_escape "$1"; }
  rm -f "$work/config.json"
  (umask 077 && : >"$work/config.json")
  {
    printf '{"Database":{"host":"127.0.0.1","port":%s,"name":"%s","user":"%s","pass":"%s"},' \
      "$db_port" "$(e "$db_name")" "$(e "$db_user")" "$(e "$db_pass")"
    printf '"Paths":{"files":"%s/","temp":"%s/","thumbnails":"%s/"},' "$(e "$work/files")" "$(e "$work/temp")" \
      "$(e "$work/thumbnails")"
    printf '"WebServer":{"cert":"%s","hostname":"localhost","key":"%s","port":%s,"selfSigned":true}}\n' \
      "$(e "$work/cert.pem")" "$(e "$work/key.pem")" "$web_port"
  } >>"$work/config.json"
}

# Starts the server (after the given wrapper command, if any) and waits
# until web_port answers. When another process took the port meanwhile, a
# new config.json is written and the start tried again, unless keepConfig
# is given as the first argument.
bench_start_server() {
  local retry=1
  if [[ ${1:-} == keepConfig ]]; then
    retry=""
    shift
  fi
  local attempt i
  for attempt in 1 2 3; do
    durida_log "starting the server on port $web_port"
    "$@" "${BENCH_SERVER_BINARY:-$build_dir/durida_rodede}" -config "$work/config.json" -run </dev/null >"$work/server.log" 2>&1 &
    server_pid=$!
    for ((i = 0; i < 300; i++)); do
      kill -0 "$server_pid" 2>/dev/null || break
      (exec 3<>"/dev/tcp/127.0.0.1/$web_port") 2>/dev/null && return 0
      sleep 0.1
    done
    if kill -0 "$server_pid" 2>/dev/null; then
      durida_error "the server did not answer on port $web_port"
      exit 1
    fi
    server_pid=""
    if [[ -n $retry && $attempt -lt 3 ]] && grep -q "address already in use" "$work/server.log"; then
      bench_write_config
      continue
    fi
    break
  done
  durida_error "the server ended during start-up:"
  cat "$work/server.log" >&2
  exit 1
}
