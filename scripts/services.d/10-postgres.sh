# PostgreSQL 15 on 127.0.0.1:$TC_PG_PORT, user postgres, password postgres.
# shellcheck shell=bash
source "$(dirname "$0")/lib.bash"
port=${TC_PG_PORT:-55432}
dir="$TC_RUN_DIR/pg"
bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n1)
case "$1" in
start)
  if ! svc_running postgres >/dev/null; then
    svc_port_free "$port" || exit 1
    if [ ! -f "$dir/PG_VERSION" ]; then
      mkdir -p "$dir"; chown postgres "$dir"
      echo postgres > "$TC_RUN_DIR/pgpass"; chown postgres "$TC_RUN_DIR/pgpass"
      setpriv --reuid=postgres --regid=postgres --init-groups "$bin/initdb" -D "$dir" -U postgres \
        --pwfile="$TC_RUN_DIR/pgpass" -A scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$TC_RUN_DIR/pg-init.log" 2>&1
    fi
    mkdir -p "$TC_RUN_DIR/pgsock"; chown postgres "$TC_RUN_DIR/pgsock"
    setpriv --reuid=postgres --regid=postgres --init-groups "$bin/postgres" -D "$dir" -p "$port" \
      -c listen_addresses=127.0.0.1 -c unix_socket_directories="$TC_RUN_DIR/pgsock" -c fsync=off \
      -c synchronous_commit=off -c full_page_writes=off -c max_connections=400 -c shared_buffers=128MB \
      >"$TC_RUN_DIR/postgres.log" 2>&1 &
    echo $! >"$TC_RUN_DIR/postgres.pid"
    svc_wait 30 "$bin/pg_isready" -h 127.0.0.1 -p "$port" -q
  fi
  echo "TC_PG_URL=postgres://postgres:postgres@127.0.0.1:$port/postgres?sslmode=disable"
  echo "TC_PG_HOST=127.0.0.1"
  echo "TC_PG_PORT=$port"
  ;;
stop) svc_stop postgres ;;
status) svc_running postgres >/dev/null && echo "postgres: running on $port" || echo "postgres: stopped" ;;
esac
