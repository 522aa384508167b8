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

# svc_wait SECONDS CMD...: retries CMD until it succeeds.
svc_wait() {
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || { echo "services: timed out waiting for: $*" >&2; return 1; }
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

# svc_port_free PORT: fails when another process already listens there, so a run never
# talks to servers it did not start.
svc_port_free() {
  if port_open "$1"; then
    echo "services: port $1 is already in use by another process; set TC_*_PORT to free ports" >&2
    return 1
  fi
}
