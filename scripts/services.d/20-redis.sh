# Redis on 127.0.0.1:$TC_REDIS_PORT, no persistence.
# shellcheck shell=bash
source "$(dirname "$0")/lib.bash"
port=${TC_REDIS_PORT:-26479}
case "$1" in
start)
  if ! svc_running redis >/dev/null; then
    svc_port_free "$port" TC_REDIS_PORT || exit 1
    redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$TC_RUN_DIR" \
      >"$TC_RUN_DIR/redis.log" 2>&1 &
    echo $! >"$TC_RUN_DIR/redis.pid"
    svc_up redis "$TC_RUN_DIR/redis.log" 20 redis-cli -p "$port" ping || exit 1
  fi
  echo "TC_REDIS_ADDR=127.0.0.1:$port"
  ;;
stop) svc_stop redis ;;
status) svc_running redis >/dev/null && echo "redis: running on $port" || echo "redis: stopped" ;;
esac
