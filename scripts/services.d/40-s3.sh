# S3-compatible store on 127.0.0.1:$TC_S3_PORT (moto's server, in memory).
# shellcheck shell=bash
source "$(dirname "$0")/lib.bash"
port=${TC_S3_PORT:-29000}
# moto and botocore come with the machine's own Python, which may not be first on PATH.
moto=$(ls /root/.pyenv/versions/*/bin/moto_server 2>/dev/null | sort -V | tail -n1 || true)
[ -n "$moto" ] || moto=$(command -v moto_server || true)
python=python3
for cand in "$(dirname "${moto:-/nonexistent}")/python3" python3; do
  if "$cand" -c 'import botocore' 2>/dev/null; then python=$cand; break; fi
done
case "$1" in
start)
  if ! svc_running s3 >/dev/null; then
    svc_port_free "$port" TC_S3_PORT || exit 1
    # moto ships with this machine's Python; it keeps objects in memory.
    "$moto" -H 127.0.0.1 -p "$port" >"$TC_RUN_DIR/s3.log" 2>&1 &
    echo $! >"$TC_RUN_DIR/s3.pid"
    svc_up s3 "$TC_RUN_DIR/s3.log" 30 curl -sf -o /dev/null "http://127.0.0.1:$port/" || exit 1
  fi
  echo "TC_S3_ENDPOINT=127.0.0.1:$port"
  echo "TC_S3_PYTHON=$python"
  echo "TC_S3_ACCESS_KEY=testing"
  echo "TC_S3_SECRET_KEY=testing"
  ;;
stop) svc_stop s3 ;;
status) svc_running s3 >/dev/null && echo "s3: running on $port" || echo "s3: stopped" ;;
esac
