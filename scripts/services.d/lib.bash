# Shared by the server scripts: pid files and readiness waits.
# shellcheck shell=bash
: "${TC_RUN_DIR:?}"

# svc_running NAME: the pid of a server this script started, if it still runs.
svc_running() {
  local pidf="$TC_RUN_DIR/$1.pid"
  [ -f "$pidf" ] || return 1
  local pid; pid=$(cat "$pidf")
  kill -0 "$pid" 2>/dev/null && echo "$pid"
}

# svc_fail NAME LOG WHY: says which server failed and where its log is, with its last lines.
svc_fail() {
  echo "services: $1 $3; its log: $2" >&2
  [ -f "$2" ] && tail -n 15 "$2" | sed 's/^/services:   | /' >&2
  return 1
}

# svc_up NAME LOG SECONDS CMD...: waits until CMD succeeds. Fails at once when the process
# recorded for NAME has ended, and after SECONDS (stopping it), naming the server and its log.
svc_up() {
  local name=$1 log=$2 limit=$3; shift 3
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    if ! svc_running "$name" >/dev/null; then
      rm -f "$TC_RUN_DIR/$name.pid"
      svc_fail "$name" "$log" "ended while starting"
      return 1
    fi
    if ((SECONDS >= deadline)); then
      svc_stop "$name"
      svc_fail "$name" "$log" "did not come up within $limit s"
      return 1
    fi
    sleep 0.1
  done
}

# svc_stop NAME: stops exactly the process recorded for NAME.
svc_stop() {
  local pid
  if pid=$(svc_running "$1"); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$TC_RUN_DIR/$1.pid"
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# svc_port_holder PORT: who holds TCP port PORT on this machine, listening or as the local end
# of a connection (an outgoing one takes its port from the same range): "python3 (pid 123)",
# or nothing when no one does. A socket whose owner ss cannot see is "a process of another
# user"; without ss only a listener on loopback is seen, as "a process".
svc_port_holder() {
  if command -v ss >/dev/null; then
    # TIME-WAIT holds no process, and the servers bind over it.
    local line; line=$(ss -Htanp exclude time-wait "( sport = :$1 )" 2>/dev/null | head -n 1)
    [ -n "$line" ] || return 0
    if [[ "$line" =~ \(\(\"([^\"]*)\",pid=([0-9]+) ]]; then
      echo "${BASH_REMATCH[1]} (pid ${BASH_REMATCH[2]})"
    else
      echo "a process of another user"
    fi
  elif port_open "$1"; then
    echo "a process"
  fi
}

# svc_port_free PORT VAR: fails when another process holds the port, naming it and the
# variable that moves the server, so a run never talks to servers it did not start.
svc_port_free() {
  local who; who=$(svc_port_holder "$1")
  if [ -n "$who" ]; then
    echo "services: port $1 is held by $who; set $2 to a free port" >&2
    return 1
  fi
}
