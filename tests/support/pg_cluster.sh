#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests, on a Unix socket in a fresh
# temporary folder (no TCP port to collide with anything).
#
#   pg_cluster.sh start STATE   initdb + start; writes STATE (shell variables)
#   pg_cluster.sh restart STATE restart the running cluster (fault tests)
#   pg_cluster.sh halt STATE    stop the server, keeping its files
#   pg_cluster.sh resume STATE  start it again after halt
#   pg_cluster.sh stop STATE    stop it and remove every file it made
#
# initdb refuses to run as root, so as root (CI) the cluster belongs to the
# `postgres` system user that Debian's package creates.
set -euo pipefail

cmd=${1:?start, restart or stop}
state=${2:?state file}

as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

find_bin() {
  local dir
  dir=$(pg_config --bindir 2>/dev/null || true)
  if [[ -z "$dir" || ! -x "$dir/initdb" ]]; then
    dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  fi
  if [[ -z "$dir" || ! -x "$dir/initdb" ]]; then
    echo "pg_cluster: no initdb found; install the postgresql package (scripts/setup.sh)" >&2
    exit 1
  fi
  echo "$dir"
}

case "$cmd" in
  start)
    if [[ -f "$state" ]]; then
      # A cluster left by an interrupted run: stop it first.
      "$0" stop "$state" || true
    fi
    bin=$(find_bin)
    dir=$(mktemp -d /tmp/vc-pg.XXXXXX)
    password=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
    printf '%s\n' "$password" >"$dir/pw"
    chmod 755 "$dir"
    [[ $(id -u) -eq 0 ]] && chown -R postgres "$dir"
    # Passwords are checked on the socket too, so a wrong one is refused as
    # it would be on a hosted server.
    as_owner "$bin/initdb" -D "$dir/data" -U vc --pwfile="$dir/pw" -E UTF8 --locale=C.UTF-8 \
      --auth-local=scram-sha-256 --auth-host=scram-sha-256 >"$dir/initdb.log" 2>&1 ||
      { cat "$dir/initdb.log" >&2; exit 1; }
    # Durability is worthless for a cluster thrown away after the run.
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start \
      -o "-k $dir -c listen_addresses='' -c fsync=off -c synchronous_commit=off \
          -c full_page_writes=off -c max_connections=400 -c shared_buffers=64MB" >/dev/null ||
      { cat "$dir/server.log" >&2; exit 1; }
    mkdir -p "$(dirname "$state")"
    {
      echo "PG_BIN=$bin"
      echo "PG_DIR=$dir"
      echo "PG_URL=postgresql://vc:$password@/postgres?host=$dir"
    } >"$state"
    ;;
  restart | resume)
    # shellcheck disable=SC1090
    source "$state"
    verb=$([[ "$cmd" == restart ]] && echo "-m fast restart" || echo "-l $PG_DIR/server.log start")
    # shellcheck disable=SC2086
    as_owner "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -w -t 60 $verb \
      -o "-k $PG_DIR -c listen_addresses='' -c fsync=off -c synchronous_commit=off \
          -c full_page_writes=off -c max_connections=400 -c shared_buffers=64MB" >/dev/null
    ;;
  halt)
    # shellcheck disable=SC1090
    source "$state"
    as_owner "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -w -t 60 -m fast stop >/dev/null
    ;;
  stop)
    [[ -f "$state" ]] || exit 0
    # shellcheck disable=SC1090
    source "$state"
    as_owner "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -w -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$PG_DIR" "$state"
    ;;
  *)
    echo "usage: $0 start|restart|halt|resume|stop STATE" >&2
    exit 2
    ;;
esac
