# The ClickHouse HTTP stand-in over an embedded current engine (testing/chshim) on
# 127.0.0.1:$TC_CHSHIM_PORT, data under $TC_RUN_DIR/chshim, time zone UTC.
# shellcheck shell=bash
source "$(dirname "$0")/lib.bash"
root=$(cd "$(dirname "$0")/../.." && pwd)
port=${TC_CHSHIM_PORT:-28200}
case "$1" in
start)
  if ! svc_running chshim >/dev/null; then
    svc_port_free "$port" TC_CHSHIM_PORT || exit 1
    mkdir -p "$TC_RUN_DIR/chshim"
    TZ=UTC node "$root/testing/chshim/chshim.js" "$port" "$TC_RUN_DIR/chshim/data" >"$TC_RUN_DIR/chshim.log" 2>&1 &
    echo $! >"$TC_RUN_DIR/chshim.pid"
    svc_up chshim "$TC_RUN_DIR/chshim.log" 60 curl -sf "http://127.0.0.1:$port/ping" || exit 1
  fi
  echo "TC_CHSHIM_URL=http://127.0.0.1:$port"
  ;;
stop) svc_stop chshim ;;
status) svc_running chshim >/dev/null && echo "chshim: running on $port" || echo "chshim: stopped" ;;
esac
