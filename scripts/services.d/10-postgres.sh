# PostgreSQL 15 on 127.0.0.1:$TC_PG_PORT, user postgres, password postgres.
# shellcheck shell=bash
source "$(dirname "$0")/lib.bash"
port=${TC_PG_PORT:-25432}
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n1)
as_postgres() { setpriv --reuid=postgres --regid=postgres --init-groups "$@"; }
# The server runs as the postgres user, which cannot pass a private folder above the run
# folder (a home directory, say). Rather than open that folder to every user, its files
# then live in a folder of its own under /tmp, remembered in the run folder.
base=$TC_RUN_DIR
if [ -s "$TC_RUN_DIR/pg.base" ] && [ -d "$(cat "$TC_RUN_DIR/pg.base")" ]; then
  base=$(cat "$TC_RUN_DIR/pg.base")
elif [ "$1" = start ] && ! as_postgres test -x "$TC_RUN_DIR"; then
  base=$(mktemp -d /tmp/tarvo-pg.XXXXXX)
  chown postgres "$base"
  echo "$base" >"$TC_RUN_DIR/pg.base"
fi
dir="$base/pg"
case "$1" in
start)
  if ! svc_running postgres >/dev/null; then
    svc_port_free "$port" TC_PG_PORT || exit 1
    if [ ! -f "$dir/PG_VERSION" ]; then
      mkdir -p "$dir"; chown postgres "$dir"
      echo postgres > "$base/pgpass"; chown postgres "$base/pgpass"
      if ! as_postgres "$bin/initdb" -D "$dir" -U postgres --pwfile="$base/pgpass" -A scram-sha-256 -E UTF8 \
        --locale=C.UTF-8 >"$TC_RUN_DIR/pg-init.log" 2>&1; then
        rm -rf "$dir"
        svc_fail postgres "$TC_RUN_DIR/pg-init.log" "initdb failed"
        exit 1
      fi
    fi
    mkdir -p "$base/pgsock"; chown postgres "$base/pgsock"
    # setpriv itself, not the function: the recorded pid must be the server's, which setpriv
    # becomes, or a stop would leave the server running.
    setpriv --reuid=postgres --regid=postgres --init-groups "$bin/postgres" -D "$dir" -p "$port" \
      -c listen_addresses=127.0.0.1 -c unix_socket_directories="$base/pgsock" -c fsync=off \
      -c synchronous_commit=off -c full_page_writes=off -c max_connections=400 -c shared_buffers=128MB \
      >"$TC_RUN_DIR/postgres.log" 2>&1 &
    echo $! >"$TC_RUN_DIR/postgres.pid"
    svc_up postgres "$TC_RUN_DIR/postgres.log" 30 "$bin/pg_isready" -h 127.0.0.1 -p "$port" -q || exit 1
  fi
  echo "TC_PG_URL=postgres://postgres:postgres@127.0.0.1:$port/postgres?sslmode=disable"
  echo "TC_PG_HOST=127.0.0.1"
  echo "TC_PG_PORT=$port"
  ;;
stop) svc_stop postgres ;;
status) svc_running postgres >/dev/null && echo "postgres: running on $port" || echo "postgres: stopped" ;;
esac
