#!/usr/bin/env bash
# scripts/services in a run folder of its own on free ports (the shared servers are never
# touched): a server that cannot come up stops the start at once, naming itself and its
# log, and PostgreSQL starts even when the run folder sits under a private folder.
set -uo pipefail
root=${TC_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
services=$root/scripts/services
tmp=$(mktemp -d)
fails=0
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
cleanup() {
  for run in "$tmp"/*/run "$tmp"/private/run; do
    [ -d "$run" ] || continue
    TC_RUN_DIR=$run "$services" stop >/dev/null 2>&1
    [ -s "$run/pg.base" ] && rm -rf "$(cat "$run/pg.base")"
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
# expect NAME STATUS STDERR_HAS -- command...: runs the command and checks both.
expect() {
  local name=$1 want=$2 has=$3; shift 4
  local err status
  err=$("$@" 2>&1 >/dev/null); status=$?
  if [ "$status" != "$want" ]; then fail "$name: status $status, want $want; stderr: $err"; return; fi
  if [[ "$err" != *"$has"* ]]; then fail "$name: stderr lacks \"$has\": $err"; return; fi
  echo "ok: $name"
}

# The stand-in not built: the start fails and says so (it used to go on without it).
mkdir -p "$tmp/stan/run"
expect "stand-in not built" 1 "stan: /nonexistent/stan_standin is not built" -- \
  env TC_RUN_DIR="$tmp/stan/run" TC_STAN_BIN=/nonexistent/stan_standin "$services" start stan
[ -f "$tmp/stan/run/env" ] && fail "stand-in not built: an env file was written"

# A server that ends while starting (redis refuses the port): at once, with its log.
mkdir -p "$tmp/redis/run"
expect "redis ends while starting" 1 "services: redis ended while starting; its log: $tmp/redis/run/redis.log" -- \
  env TC_RUN_DIR="$tmp/redis/run" TC_REDIS_PORT=70000 "$services" start redis
expect "the start names what did not start" 1 "services: 20-redis did not start" -- \
  env TC_RUN_DIR="$tmp/redis/run" TC_REDIS_PORT=70000 "$services" start redis

# A port another process holds, by listening or as the local end of an outgoing connection
# (the ports those take come from the same range): the start names the port, the process and
# the variable that moves the server, and starts nothing there.
hold_listener='import socket,sys,time
s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen(); print(s.getsockname()[1], flush=True); time.sleep(120)'
hold_connection='import socket,sys,time
l=socket.socket(); l.bind(("127.0.0.1",0)); l.listen()
c=socket.socket(); c.connect(l.getsockname()); a,_=l.accept()
print(c.getsockname()[1], flush=True); time.sleep(120)'
for how in listener connection; do
  eval "code=\$hold_$how"
  exec {out}< <(exec python3 -c "$code")
  holder=$!
  read -r -t 10 held <&$out
  mkdir -p "$tmp/held-$how/run"
  # The local end of an outgoing connection may share its port with another process's
  # connection to elsewhere (a busy machine's tests): either is a true holder.
  who="python3 (pid $holder); "
  [ "$how" = connection ] && who=
  expect "a port held by a $how names it and its holder" 1 \
    "services: port $held is held by $who" -- \
    env TC_RUN_DIR="$tmp/held-$how/run" TC_REDIS_PORT="$held" "$services" start redis
  expect "a port held by a $how names the variable that moves the server" 1 \
    "; set TC_REDIS_PORT to a free port" -- \
    env TC_RUN_DIR="$tmp/held-$how/run" TC_REDIS_PORT="$held" "$services" start redis
  [ -f "$tmp/held-$how/run/redis.pid" ] && fail "a port held by a $how: redis was started"
  kill "$holder"
  exec {out}<&-
done

# PostgreSQL that cannot start (a port it refuses) fails the start instead of a message.
mkdir -p "$tmp/pgbad/run"
expect "postgres ends while starting" 1 "services: postgres ended while starting; its log: $tmp/pgbad/run/postgres.log" -- \
  env TC_RUN_DIR="$tmp/pgbad/run" TC_PG_PORT=70000 "$services" start postgres

# A run folder under a private folder the postgres user cannot pass.
mkdir -p "$tmp/private/run"
chmod 700 "$tmp/private"
pg_port=$(free_port)
expect "postgres under a private folder" 0 "services: 10-postgres ready" -- \
  sh -c "TC_RUN_DIR='$tmp/private/run' TC_PG_PORT=$pg_port '$services' start postgres 1>&2"
if grep -q "TC_PG_PORT=$pg_port" "$tmp/private/run/env" 2>/dev/null &&
  PGPASSWORD=postgres psql -h 127.0.0.1 -p "$pg_port" -U postgres -d postgres -tAc 'select 1' 2>/dev/null | grep -qx 1; then
  echo "ok: postgres under a private folder answers"
else
  fail "postgres under a private folder does not answer on $pg_port"
fi
[ "$(stat -c %a "$tmp/private")" = 700 ] || fail "the private folder was opened to others"
# A stop ends the server itself (its recorded pid is the server's), so the port is free again.
TC_RUN_DIR="$tmp/private/run" "$services" stop postgres >/dev/null 2>&1
if (exec 3<>"/dev/tcp/127.0.0.1/$pg_port") 2>/dev/null; then
  fail "postgres still answers on $pg_port after a stop"
else
  echo "ok: a stop ends postgres"
fi

((fails == 0)) && echo "PASS" || echo "$fails failed"
exit $((fails > 0))
