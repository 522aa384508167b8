#!/usr/bin/env bash
# Drives GET /ping on our server+engine, on a bare Beast server and on nginx answering
# `return 200` with wrk and prints requests per second, p99 latency and the ratios (ours /
# theirs). Rounds alternate between the three and the medians are compared; servers and wrk
# run on separate CPUs so they do not steal each other's time (nginx gets one worker per CPU
# of the server side). It also reads each server's CPU time per request, which a busy machine
# moves less than requests per second.
# Usage: tools/bench_http.sh [duration=10s] [connections=64] [threads=4] [rounds=3]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${TC_BUILD_DIR:-$root/build}/platform/http/platform_http_bench
dur=${1:-10s}; conns=${2:-64}; threads=${3:-4}; rounds=${4:-3}
port=${TC_BENCH_PORT:-63011}
[ -x "$bin" ] || { echo "build platform_http_bench first" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is needed (scripts/deps installs it)" >&2; exit 1; }
. "$root/tools/bench_common.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT


run() {  # mode port -> "rps p99_ms cpu_us_per_request"
  if [ "$1" = nginx ]; then
    nginx_conf "$2" >"$tmp/nginx.conf"
    "${pin_srv[@]}" "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" >/dev/null 2>&1 &
  else
    "${pin_srv[@]}" "$bin" "$1" "$2" &
  fi
  local pid=$!
  for _ in $(seq 50); do curl -s "http://127.0.0.1:$2/ping" >/dev/null && break; sleep 0.1; done
  "${pin_load[@]}" wrk -t"$threads" -c"$conns" -d2s "http://127.0.0.1:$2/ping" >/dev/null  # warm-up
  local t0; t0=$(cpu_ticks $pid)
  local out; out=$("${pin_load[@]}" wrk -t"$threads" -c"$conns" -d"$dur" --latency "http://127.0.0.1:$2/ping")
  local t1; t1=$(cpu_ticks $pid)
  kill $pid; wait $pid 2>/dev/null || true
  local rps p99 cpu
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(to_ms "$(awk '$1=="99%" {print $2}' <<<"$out")")
  # The server's CPU time per request: what a busy machine changes least.
  cpu=$(awk -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" '/requests in/ {printf "%.3f", d / hz * 1e6 / $1}' <<<"$out")
  echo "$rps $p99 $cpu"
}

play_rounds engine beast nginx
echo "median of $rounds rounds:"
report p99 engine beast nginx
