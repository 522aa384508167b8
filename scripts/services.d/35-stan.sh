# NATS Streaming stand-in (testing/stan, tests and the local run only) on the core NATS
# server of 30-nats.sh; it needs the tree built (scripts/build).
# shellcheck shell=bash
source "$(dirname "$0")/lib.bash"
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${TC_STAN_BIN:-${TC_BUILD_DIR:-$root/build}/testing/stan/stan_standin}
cluster=${TC_STAN_CLUSTER:-test-cluster}
# The core server started beside it, never an address left in the caller's environment.
url=nats://127.0.0.1:${TC_NATS_PORT:-24222}
case "$1" in
start)
  if ! svc_running stan >/dev/null; then
    if [ ! -x "$bin" ]; then
      echo "services: stan: $bin is not built (run scripts/build first)" >&2
      exit 1
    fi
    : >"$TC_RUN_DIR/stan.log"
    "$bin" --nats "$url" --cluster "$cluster" >>"$TC_RUN_DIR/stan.log" 2>&1 &
    echo $! >"$TC_RUN_DIR/stan.pid"
    svc_up stan "$TC_RUN_DIR/stan.log" 20 grep -q "stan_standin: cluster" "$TC_RUN_DIR/stan.log" || exit 1
  fi
  echo "TC_STAN_CLUSTER=$cluster"
  ;;
stop) svc_stop stan ;;
status) svc_running stan >/dev/null && echo "stan: running, cluster $cluster on $url" || echo "stan: stopped" ;;
esac
