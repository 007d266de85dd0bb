# shellcheck shell=bash
# Shared functions of the developer scripts: package installation, the build
# and a private MariaDB server that runs without systemd.
# Source this file, do not run it.

DURIDA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DURIDA_BUILD_DIR="${DURIDA_BUILD_DIR:-$DURIDA_ROOT/build}"
DURIDA_JOBS="${DURIDA_JOBS:-2}"

# What the server needs to be built and run; the tests need googletest too,
# and the browser console's tests Node with npm and Debian's chromium (the
# npm packages of tests/browser download no browser).
DURIDA_PACKAGES=(
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libmariadb-dev libssl-dev mariadb-server mariadb-client
  libmagic-dev pkg-config cmake g++ openssl
)
# shellcheck disable=SC2034  # used by scripts/test.sh
DURIDA_TEST_PACKAGES=(googletest libgtest-dev chromium nodejs npm)

durida_log() { printf '==> %s\n' "$*" >&2; }
durida_error() { printf 'error: %s\n' "$*" >&2; }

# Runs a command as a child that reacts to Ctrl-C like a foreground command,
# while the calling script stays able to run its INT/TERM traps at once.
# The child's pid is in DURIDA_CHILD_PID until it has ended.
DURIDA_CHILD_PID=""
durida_run() {
  ( trap - INT QUIT TERM; exec "$@" ) &
  DURIDA_CHILD_PID=$!
  local rc=0
  wait "$DURIDA_CHILD_PID" || rc=$?
  DURIDA_CHILD_PID=""
  return "$rc"
}

# Ends the child started by durida_run, if one is still running.
durida_stop_child() {
  local pid="$DURIDA_CHILD_PID"
  [[ -n $pid ]] || return 0
  DURIDA_CHILD_PID=""
  kill -TERM "$pid" 2>/dev/null || return 0
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# True when the package is installed, or an installed package provides it
# (a Node.js package from elsewhere that brings its own npm, for example).
durida_package_present() {
  local pkg="$1" status
  status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
  [[ $status == "install ok installed" ]] && return 0
  dpkg-query -W -f='${Status}|${Provides}\n' 2>/dev/null | awk -F'|' -v pkg="$pkg" '
    $1 == "install ok installed" {
      n = split($2, provided, /, */)
      for (i = 1; i <= n; i++) { sub(/ .*/, "", provided[i]); if (provided[i] == pkg) found = 1 }
    }
    END { exit !found }'
}

# Installs the packages of DURIDA_PACKAGES that are not installed yet.
# The package lists are only refreshed when something has to be installed.
durida_install_missing() {
  local missing=() pkg
  for pkg in "${DURIDA_PACKAGES[@]}"; do
    durida_package_present "$pkg" || missing+=("$pkg")
  done
  ((${#missing[@]} > 0)) || return 0

  local sudo=()
  if ((EUID != 0)); then
    command -v sudo >/dev/null || { durida_error "missing packages (${missing[*]}) and no root rights to install them"; return 1; }
    sudo=(sudo)
  fi
  durida_log "installing ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q || return 1
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" || return 1
}

# Installs the npm packages of tests/browser as its package-lock.json pins
# them, unless exactly those are installed already. No browser is
# downloaded: the tests run Debian's chromium.
durida_browser_packages() {
  local dir="$DURIDA_ROOT/tests/browser"
  if node -e '
      const fs = require("fs");
      const read = (f) => JSON.parse(fs.readFileSync(process.argv[1] + f, "utf8")).packages || {};
      const wanted = read("/package-lock.json");
      const have = read("/node_modules/.package-lock.json");
      const names = Object.keys(wanted).filter((n) => n.startsWith("node_modules/"));
      process.exit(names.length && names.every((n) => have[n] && have[n].version === wanted[n].version &&
        have[n].integrity === wanted[n].integrity) ? 0 : 1);' "$dir" 2>/dev/null; then
    return 0
  fi
  durida_log "installing the npm packages of tests/browser (npm ci)"
  (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 durida_run npm ci --no-audit --no-fund)
}

# durida_build BUILD_TYPE [TARGET...]
# Configures (first time only, with the given build type) and builds the
# given targets, or everything.
durida_build() {
  local build_type="${1:-RelWithDebInfo}"
  local targets=("${@:2}")
  if [[ -f $DURIDA_BUILD_DIR/CMakeCache.txt ]]; then
    durida_run cmake -S "$DURIDA_ROOT" -B "$DURIDA_BUILD_DIR" || return 1
  else
    durida_log "configuring $DURIDA_BUILD_DIR ($build_type)"
    durida_run cmake -S "$DURIDA_ROOT" -B "$DURIDA_BUILD_DIR" -DCMAKE_BUILD_TYPE="$build_type" || return 1
  fi
  local build=(cmake --build "$DURIDA_BUILD_DIR" -j"$DURIDA_JOBS")
  ((${#targets[@]} == 0)) || build+=(--target "${targets[@]}")
  durida_log "building ${targets[*]:-everything} with -j$DURIDA_JOBS"
  durida_run "${build[@]}"
}

# Prints a TCP port on 127.0.0.1 that nothing listens on right now.
durida_free_port() {
  # Below the range of outgoing connections, so that no client socket (of
  # the database, for one) takes the port before the server binds it.
  local low=32768 i port
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  ((low > 11000)) || low=32768
  for ((i = 0; i < 500; i++)); do
    port=$((10000 + (RANDOM * 32768 + RANDOM) % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  durida_error "found no free TCP port"
  return 1
}

# Prints a random password of 32 hexadecimal digits.
durida_random_password() {
  od -An -tx1 -N16 /dev/urandom | tr -d ' \n'
}

# Escapes a text for use inside a JSON string.
durida_json_escape() {
  local s="$1"
  s="${s//\\/\\\\}"
  s="${s//\"/\\\"}"
  s="${s//$'\t'/\\t}"
  s="${s//$'\n'/\\n}"
  s="${s//$'\r'/\\r}"
  printf '%s' "$s"
}

# ---------------------------------------------------------------------------
# Private MariaDB server. Everything lives in one folder DIR:
#   DIR/data         data directory
#   DIR/mysqld.pid   pid file
#   DIR/error.log    error log
#   DIR/mysqld.sock  socket (under /tmp when DIR is too long for a socket path)
# ---------------------------------------------------------------------------

# Sets DURIDA_DB_DATADIR, DURIDA_DB_SOCKET, DURIDA_DB_PIDFILE and
# DURIDA_DB_ERRLOG for the server in folder DIR.
durida_db_paths() {
  local dir="$1"
  DURIDA_DB_DATADIR="$dir/data"
  DURIDA_DB_PIDFILE="$dir/mysqld.pid"
  DURIDA_DB_ERRLOG="$dir/error.log"
  DURIDA_DB_SOCKET="$dir/mysqld.sock"
  # A Unix socket path must stay below 108 bytes.
  if ((${#DURIDA_DB_SOCKET} > 100)); then
    DURIDA_DB_SOCKET="${TMPDIR:-/tmp}/durida-$(printf '%s' "$dir" | md5sum | cut -c1-12).sock"
  fi
}

# Runs the mariadb client as root over the socket of the server in DIR.
durida_db_root() {
  local dir="$1"
  shift
  durida_db_paths "$dir"
  mariadb --no-defaults --default-character-set=utf8mb4 -S "$DURIDA_DB_SOCKET" -uroot "$@"
}

durida_db_ping() {
  durida_db_paths "$1"
  mariadb-admin --no-defaults --connect-timeout=2 -S "$DURIDA_DB_SOCKET" -uroot ping >/dev/null 2>&1
}

# True when the server of DIR runs: its pid file names a live process that
# answers on the socket.
durida_db_running() {
  local dir="$1" pid
  durida_db_paths "$dir"
  [[ -s $DURIDA_DB_PIDFILE ]] || return 1
  pid="$(<"$DURIDA_DB_PIDFILE")"
  [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null || return 1
  durida_db_ping "$dir"
}

durida_db_show_errlog() {
  if [[ -f $DURIDA_DB_ERRLOG ]]; then
    printf -- '--- last lines of %s ---\n' "$DURIDA_DB_ERRLOG" >&2
    tail -n 30 "$DURIDA_DB_ERRLOG" >&2
    printf -- '---\n' >&2
  fi
}

# durida_db_start DIR PORT [more mariadbd options...]
# Starts a MariaDB server for DIR on 127.0.0.1:PORT and waits until it
# answers. A new data directory is initialised first. The server runs in a
# session of its own, so Ctrl-C in the calling terminal does not reach it.
# Timeout in seconds: DURIDA_DB_START_TIMEOUT (default 60).
DURIDA_DB_PID=""
durida_db_start() {
  local dir="$1" port="$2"
  shift 2
  durida_db_paths "$dir"
  # Temporary tables of its own: instances started side by side must not
  # meet in /tmp.
  mkdir -p "$dir/tmp" || return 1

  if [[ ! -d $DURIDA_DB_DATADIR/mysql ]]; then
    durida_log "initialising MariaDB data directory $DURIDA_DB_DATADIR"
    rm -rf "$DURIDA_DB_DATADIR"
    if ! mariadb-install-db --no-defaults --datadir="$DURIDA_DB_DATADIR" --tmpdir="$dir/tmp" --user=root \
      --auth-root-authentication-method=normal >"$dir/install.log" 2>&1; then
      durida_error "mariadb-install-db failed:"
      # The server's own complaint, else the end of what the tool said.
      grep -i -m 5 '\[error\]\|^error' "$dir/install.log" >&2 || tail -n 30 "$dir/install.log" >&2
      rm -rf "$DURIDA_DB_DATADIR"
      return 1
    fi
  fi

  durida_log "starting MariaDB on 127.0.0.1:$port (socket $DURIDA_DB_SOCKET)"
  rm -f "$DURIDA_DB_PIDFILE"
  setsid mariadbd --no-defaults \
    --datadir="$DURIDA_DB_DATADIR" \
    --tmpdir="$dir/tmp" \
    --socket="$DURIDA_DB_SOCKET" \
    --port="$port" \
    --bind-address=127.0.0.1 \
    --skip-name-resolve \
    --user=root \
    --pid-file="$DURIDA_DB_PIDFILE" \
    --log-error="$DURIDA_DB_ERRLOG" \
    --character-set-server=utf8mb4 \
    --collation-server=utf8mb4_unicode_520_ci \
    "$@" </dev/null >>"$dir/mariadbd.out" 2>&1 &
  DURIDA_DB_PID=$!

  local timeout="${DURIDA_DB_START_TIMEOUT:-60}" waited=0
  until durida_db_ping "$dir"; do
    if ! kill -0 "$DURIDA_DB_PID" 2>/dev/null; then
      durida_error "MariaDB ended during start-up"
      durida_db_show_errlog
      DURIDA_DB_PID=""
      return 1
    fi
    if ((waited >= timeout * 10)); then
      durida_error "MariaDB did not answer within ${timeout}s"
      durida_db_show_errlog
      durida_db_stop "$dir"
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

# durida_db_stop DIR: shuts the server of DIR down and waits until it has
# ended; kills it when it does not end in time. Quiet when nothing runs.
durida_db_stop() {
  local dir="$1" pid=""
  durida_db_paths "$dir"
  if [[ -s $DURIDA_DB_PIDFILE ]]; then
    pid="$(<"$DURIDA_DB_PIDFILE")"
  fi
  if ! [[ $pid =~ ^[0-9]+$ ]] || ! kill -0 "$pid" 2>/dev/null; then
    pid="$DURIDA_DB_PID"
  fi
  DURIDA_DB_PID=""
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0

  durida_log "stopping MariaDB (pid $pid)"
  timeout 30 mariadb-admin --no-defaults --connect-timeout=2 -S "$DURIDA_DB_SOCKET" -uroot shutdown >/dev/null 2>&1 ||
    kill -TERM "$pid" 2>/dev/null || true
  local i
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  durida_error "MariaDB (pid $pid) did not stop, killing it"
  kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# durida_db_user DIR USER PASS PRIVILEGE_SCOPE
# Creates (or resets the password of) an SQL user that connects over TCP
# from 127.0.0.1 and grants it all privileges on PRIVILEGE_SCOPE, for
# example '*.*' or '`duvaza`.*'.
durida_db_user() {
  local dir="$1" user="$2" pass="$3" scope="$4"
  local u="${user//\'/\'\'}" p="${pass//\'/\'\'}"
  durida_db_root "$dir" -e "
    CREATE USER IF NOT EXISTS '$u'@'127.0.0.1' IDENTIFIED BY '$p';
    ALTER USER '$u'@'127.0.0.1' IDENTIFIED BY '$p';
    GRANT ALL PRIVILEGES ON $scope TO '$u'@'127.0.0.1';
    FLUSH PRIVILEGES;"
}
