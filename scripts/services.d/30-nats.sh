# Core NATS on 127.0.0.1:$TC_NATS_PORT (the streaming stand-in speaks through it).
# shellcheck shell=bash
source "$(dirname "$0")/lib.bash"
port=${TC_NATS_PORT:-24222}
case "$1" in
start)
  if ! svc_running nats >/dev/null; then
    svc_port_free "$port" TC_NATS_PORT || exit 1
    mkdir -p "$TC_RUN_DIR/nats"
    nats-server -a 127.0.0.1 -p "$port" -js -sd "$TC_RUN_DIR/nats" >"$TC_RUN_DIR/nats.log" 2>&1 &
    echo $! >"$TC_RUN_DIR/nats.pid"
    svc_up nats "$TC_RUN_DIR/nats.log" 20 port_open "$port" || exit 1
  fi
  echo "TC_NATS_URL=nats://127.0.0.1:$port"
  ;;
stop) svc_stop nats ;;
status) svc_running nats >/dev/null && echo "nats: running on $port" || echo "nats: stopped" ;;
esac
