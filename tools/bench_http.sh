#!/usr/bin/env bash
# Drives GET /ping on our server+engine and on a bare Beast server with wrk and
# prints requests per second, p99 latency and the ratios (ours / bare).
# Usage: tools/bench_http.sh [duration=10s] [connections=64] [threads=4]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${TC_BUILD_DIR:-$root/build}/platform/http/platform_http_bench
dur=${1:-10s}; conns=${2:-64}; threads=${3:-4}
port_engine=${TC_BENCH_PORT:-63011}; port_beast=$((port_engine + 1))
[ -x "$bin" ] || { echo "build platform_http_bench first" >&2; exit 1; }

run() {  # mode port -> "rps p99_ms"
  "$bin" "$1" "$2" & local pid=$!
  trap "kill $pid 2>/dev/null || true" RETURN
  for _ in $(seq 50); do curl -s "http://127.0.0.1:$2/ping" >/dev/null && break; sleep 0.1; done
  wrk -t"$threads" -c"$conns" -d2s "http://127.0.0.1:$2/ping" >/dev/null  # warm-up
  local out; out=$(wrk -t"$threads" -c"$conns" -d"$dur" --latency "http://127.0.0.1:$2/ping")
  kill $pid; wait $pid 2>/dev/null || true
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

read -r e_rps e_p99 < <(run engine "$port_engine")
read -r b_rps b_p99 < <(run beast "$port_beast")
printf "engine: %10.0f req/s  p99 %7.3f ms\n" "$e_rps" "$e_p99"
printf "beast:  %10.0f req/s  p99 %7.3f ms\n" "$b_rps" "$b_p99"
awk -v a="$e_rps" -v b="$b_rps" -v c="$e_p99" -v d="$b_p99" \
  'BEGIN { printf "ratio req/s (engine/beast): %.2f\nratio p99 (beast/engine, higher is better): %.2f\n", a/b, d/c }'
