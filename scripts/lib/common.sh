# Shared set-up of scripts/run and scripts/test: packages, build, database.
# Sourced, not run. Expects ROOT to be the repository's top folder.

log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { log "error: $*"; exit 1; }

# Debian packages the build, the server and the tests need.
TOLVANE_PACKAGES=(
  g++ cmake ninja-build pkg-config ccache ca-certificates tzdata
  libboost-dev nlohmann-json3-dev libmariadb-dev libcurl4-openssl-dev
  libssl-dev libcrypt-dev libzip-dev libgtest-dev libgmock-dev
  mariadb-server mariadb-client
)

# Installs the packages that are missing (apt-get update once, only when needed).
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || die "missing packages (${missing[*]}); run as root or install them"
  log "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || die "apt-get update failed"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || die "apt-get install failed"
}

# Configures (once) and builds into $1 with extra CMake arguments after it.
build_tree() {
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null || die "cmake configure failed"
  fi
  cmake --build "$dir" || die "build failed"
}

# True when something accepts TCP connections at host $1, port $2.
port_answers() {
  (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# A free TCP port on 127.0.0.1.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( 20000 + RANDOM % 40000 ))
    port_answers 127.0.0.1 "$p" || { echo "$p"; return 0; }
  done
  die "no free port found"
}

# Starts a private MariaDB with its data under $1 on 127.0.0.1:$2, and makes
# the login $3 with an empty password able to create and use any database.
# Leaves the server's pid in $1/mariadbd.pid.
start_private_mariadb() {
  local data=$1 port=$2 user=$3 password=${4:-}
  mkdir -p "$data"
  if [ ! -d "$data/mysql" ]; then
    log "creating a private MariaDB in $data"
    mariadb-install-db --no-defaults --datadir="$data" --user=root \
      --auth-root-authentication-method=normal --skip-test-db >"$data/install.log" 2>&1 \
      || { cat "$data/install.log" >&2; die "mariadb-install-db failed"; }
  fi
  log "starting MariaDB on 127.0.0.1:$port"
  mariadbd --no-defaults --datadir="$data" --user=root --port="$port" --bind-address=127.0.0.1 \
    --socket="$data/mysqld.sock" --pid-file="$data/mariadbd.pid" --skip-name-resolve \
    --log-error="$data/error.log" --innodb-buffer-pool-size=256M --max-connections=500 \
    --innodb-flush-log-at-trx-commit=2 >/dev/null 2>&1 &
  echo $! >"$data/mariadbd.pid"
  local i
  for i in $(seq 1 150); do
    [ -S "$data/mysqld.sock" ] && mariadb --no-defaults --socket="$data/mysqld.sock" -uroot -e 'SELECT 1' >/dev/null 2>&1 && break
    kill -0 "$(cat "$data/mariadbd.pid")" 2>/dev/null || { tail -n 20 "$data/error.log" >&2; die "MariaDB did not start"; }
    sleep 0.1
  done
  local pw_sql=${password//\\/\\\\}
  pw_sql=${pw_sql//\'/\'\'}
  mariadb --no-defaults --socket="$data/mysqld.sock" -uroot <<SQL || die "could not create the database login"
CREATE USER IF NOT EXISTS '$user'@'%' IDENTIFIED BY '$pw_sql';
CREATE USER IF NOT EXISTS '$user'@'127.0.0.1' IDENTIFIED BY '$pw_sql';
CREATE USER IF NOT EXISTS '$user'@'localhost' IDENTIFIED BY '$pw_sql';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'%' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$user'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
}

# Stops the MariaDB started by start_private_mariadb in $1.
stop_private_mariadb() {
  local data=$1 pid
  [ -f "$data/mariadbd.pid" ] || return 0
  pid=$(cat "$data/mariadbd.pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$data/mariadbd.pid"
}
