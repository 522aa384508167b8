#!/usr/bin/env bash
# wrk on the dictionary's GET /api/v1/tvd-dictionary/heartbeat against the HTTP engine's
# trivial route (GET /ping of platform_http_bench, as tools/bench_http.sh runs it), both
# without keep-alive: every request on a connection of its own. Rounds alternate between the
# two; the medians are compared. Servers and wrk run on separate CPUs when there are enough.
# Usage: heartbeat_bench.sh [duration=10s] [connections=64] [threads=4] [rounds=3]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../../../.." && pwd)
build=${TC_BUILD_DIR:-$root/build}
dict=$build/tarvodata/internal/app/dictionary/rest/bench/tarvodata_dictionary_heartbeat_server
engine=$build/platform/http/platform_http_bench
dur=${1:-10s}; conns=${2:-64}; threads=${3:-4}; rounds=${4:-3}
for b in "$dict" "$engine"; do [ -x "$b" ] || { echo "build $(basename "$b") first" >&2; exit 1; }; done
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ncpu=$(nproc)
if command -v taskset >/dev/null && ((ncpu >= 2 * threads)); then
  pin_srv=(taskset -c "0-$((threads - 1))"); pin_wrk=(taskset -c "$threads-$((2 * threads - 1))")
else
  pin_srv=(); pin_wrk=()
fi

run() {  # url command... -> requests per second
  local url=$1; shift
  "${pin_srv[@]}" "$@" 2>/dev/null & local pid=$!
  for _ in $(seq 50); do curl -s "$url" >/dev/null && break; sleep 0.1; done
  "${pin_wrk[@]}" wrk -t"$threads" -c"$conns" -d2s -H "Connection: close" "$url" >/dev/null  # warm-up
  local out; out=$("${pin_wrk[@]}" wrk -t"$threads" -c"$conns" -d"$dur" -H "Connection: close" "$url")
  kill $pid; wait $pid 2>/dev/null || true
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

d_rps=(); e_rps=()
for ((i = 0; i < rounds; i++)); do
  p=$(free_port); d_rps+=("$(run "http://127.0.0.1:$p/api/v1/tvd-dictionary/heartbeat" "$dict" "$p")")
  p=$(free_port); e_rps+=("$(run "http://127.0.0.1:$p/ping" "$engine" engine "$p")")
done
dr=$(printf '%s\n' "${d_rps[@]}" | median); er=$(printf '%s\n' "${e_rps[@]}" | median)
printf "dictionary /heartbeat: %10.0f req/s   (median of %d, no keep-alive)\n" "$dr" "$rounds"
printf "engine /ping:          %10.0f req/s\n" "$er"
awk -v a="$dr" -v b="$er" 'BEGIN { printf "ratio req/s (dictionary/engine): %.2f\n", a/b }'
