# Private PostgreSQL and MariaDB servers for the tests, each in a folder of its
# own under a temporary directory, on a free loopback port, with a password
# made up for this run. Sourced, not run. start_servers exports KORVELIN_PG_*
# and KORVELIN_MY_*; stop_servers stops both and removes the folder.

free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
  done
  return 1
}

# Runs a command as the given system user when we are root (servers refuse
# to run as root), else as ourselves.
as_user() {
  local user=$1
  shift
  if [ "$(id -u)" -eq 0 ]; then runuser -u "$user" -- "$@"; else "$@"; fi
}

server_owner() {
  if [ "$(id -u)" -eq 0 ]; then echo "$1"; else id -un; fi
}

start_postgres() {
  local bin
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -x "$bin/initdb" ] || { echo "PostgreSQL server not found" >&2; return 1; }
  local dir=$SERVERS_DIR/pg
  mkdir -p "$dir"
  chown "$(server_owner postgres)" "$dir"
  KORVELIN_PG_PORT=$(free_port)
  KORVELIN_PG_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  as_user postgres "$bin/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 --locale=C >/dev/null
  cat >"$dir/data/pg_hba.conf" <<HBA
local all all trust
host all all 127.0.0.1/32 scram-sha-256
HBA
  as_user postgres "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $KORVELIN_PG_PORT -c unix_socket_directories=$dir ${KORVELIN_PG_OPTIONS--c fsync=off}" \
    start >/dev/null
  as_user postgres psql -q -h "$dir" -p "$KORVELIN_PG_PORT" -U postgres -d postgres -v ON_ERROR_STOP=1 \
    -c "CREATE ROLE korvelin LOGIN PASSWORD '$KORVELIN_PG_PASSWORD'" \
    -c "CREATE DATABASE korvelin OWNER korvelin" >/dev/null
  PG_BIN=$bin
  export KORVELIN_PG_HOST=127.0.0.1 KORVELIN_PG_PORT KORVELIN_PG_USER=korvelin \
    KORVELIN_PG_PASSWORD KORVELIN_PG_DATABASE=korvelin KORVELIN_PG_DATA=$dir/data \
    KORVELIN_PG_BIN=$bin KORVELIN_PG_SOCKET=$dir
}

stop_postgres() {
  if [ -n "${PG_BIN:-}" ] && [ -d "$SERVERS_DIR/pg/data" ]; then
    as_user postgres "$PG_BIN/pg_ctl" -D "$SERVERS_DIR/pg/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  PG_BIN=
}

start_mariadb() {
  command -v mariadbd >/dev/null || [ -x /usr/sbin/mariadbd ] || { echo "MariaDB server not found" >&2; return 1; }
  local dir=$SERVERS_DIR/my
  local owner
  owner=$(server_owner mysql)
  mkdir -p "$dir/data"
  chown -R "$owner" "$dir"
  KORVELIN_MY_PORT=$(free_port)
  KORVELIN_MY_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  as_user mysql mariadb-install-db --no-defaults --datadir="$dir/data" --user="$owner" \
    --auth-root-authentication-method=socket --skip-test-db >/dev/null 2>&1
  as_user mysql /usr/sbin/mariadbd --no-defaults --datadir="$dir/data" --socket="$dir/sock" \
    --port="$KORVELIN_MY_PORT" --bind-address=127.0.0.1 --pid-file="$dir/pid" \
    --log-error="$dir/server.log" ${KORVELIN_MY_OPTIONS---innodb-flush-log-at-trx-commit=2} --skip-log-bin \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_bin >/dev/null 2>&1 &
  MY_PID=$!
  local i
  for i in $(seq 1 120); do
    [ -S "$dir/sock" ] && mariadb --no-defaults -S "$dir/sock" -u root -e 'SELECT 1' >/dev/null 2>&1 && break
    sleep 0.5
  done
  mariadb --no-defaults -S "$dir/sock" -u root -e "
    CREATE USER 'korvelin'@'127.0.0.1' IDENTIFIED BY '$KORVELIN_MY_PASSWORD';
    CREATE USER 'korvelin'@'localhost' IDENTIFIED BY '$KORVELIN_MY_PASSWORD';
    CREATE DATABASE korvelin;
    GRANT ALL ON korvelin.* TO 'korvelin'@'127.0.0.1';
    GRANT ALL ON korvelin.* TO 'korvelin'@'localhost';" || {
    echo "MariaDB did not start; its log:" >&2
    tail -n 30 "$dir/server.log" >&2
    return 1
  }
  export KORVELIN_MY_HOST=127.0.0.1 KORVELIN_MY_PORT KORVELIN_MY_USER=korvelin \
    KORVELIN_MY_PASSWORD KORVELIN_MY_DATABASE=korvelin KORVELIN_MY_SOCKET=$dir/sock
}

stop_mariadb() {
  local pidfile=${SERVERS_DIR:-/nonexistent}/my/pid
  if [ -f "$pidfile" ]; then
    local pid
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 60); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.5
    done
    kill -9 "$pid" 2>/dev/null || true
  fi
  if [ -n "${MY_PID:-}" ]; then wait "$MY_PID" 2>/dev/null || true; fi
  MY_PID=
}

start_servers() {
  SERVERS_DIR=$(mktemp -d /tmp/korvelin-servers-XXXXXX)
  chmod 755 "$SERVERS_DIR"
  trap 'status=$?; stop_servers; exit $status' EXIT
  trap 'exit 130' INT TERM
  start_postgres
  start_mariadb
}

stop_servers() {
  stop_postgres
  stop_mariadb
  if [ -n "${SERVERS_DIR:-}" ]; then rm -rf "$SERVERS_DIR"; fi
  SERVERS_DIR=
}
