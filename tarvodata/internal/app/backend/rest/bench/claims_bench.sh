#!/usr/bin/env bash
# wrk on the back office's GET /api/v1/tvd-backend/secured/auth/tarvonet?userId=42 against a
# bare HTTP handler running the same two SELECTs through platform/db and writing the same JSON,
# both without keep-alive: every request on a connection of its own. Rounds alternate between
# the two; the medians are compared. Servers and wrk run on separate CPUs when there are enough.
# Needs a PostgreSQL database URL (TC_PG_URL; the accounts are made in it when missing).
# Usage: claims_bench.sh [duration=10s] [connections=64] [threads=4] [rounds=3]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../../../.." && pwd)
build=${TC_BUILD_DIR:-$root/build}
bin=$build/tarvodata/internal/app/backend/rest/bench/tarvodata_backend_claims_server
dur=${1:-10s}; conns=${2:-64}; threads=${3:-4}; rounds=${4:-3}
[ -x "$bin" ] || { echo "build $(basename "$bin") first" >&2; exit 1; }
: "${TC_PG_URL:?set TC_PG_URL (source the env file of the services)}"
dbname=tvd_claims_bench
psql "$TC_PG_URL" -qc "DROP DATABASE IF EXISTS $dbname" -c "CREATE DATABASE $dbname" >/dev/null
dburl=$(python3 -c 'import sys,urllib.parse as u; p=u.urlsplit(sys.argv[1]); print(u.urlunsplit(p._replace(path="/"+sys.argv[2])))' "$TC_PG_URL" "$dbname")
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
  for _ in $(seq 50); do curl -sf "$url" >/dev/null && break; sleep 0.1; done
  curl -sf "$url" >&2 || { echo "no answer from $url" >&2; kill $pid; exit 1; }
  "${pin_wrk[@]}" wrk -t"$threads" -c"$conns" -d2s -H "Connection: close" "$url" >/dev/null  # warm-up
  local out; out=$("${pin_wrk[@]}" wrk -t"$threads" -c"$conns" -d"$dur" -H "Connection: close" "$url")
  kill $pid; wait $pid 2>/dev/null || true
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

b_rps=(); p_rps=()
for ((i = 0; i < rounds; i++)); do
  p=$(free_port); b_rps+=("$(run "http://127.0.0.1:$p/api/v1/tvd-backend/secured/auth/tarvonet?userId=42" "$bin" backoffice "$p" "$dburl")")
  p=$(free_port); p_rps+=("$(run "http://127.0.0.1:$p/api/v1/tvd-backend/secured/auth/tarvonet?userId=42" "$bin" plain "$p" "$dburl")")
done
psql "$TC_PG_URL" -qc "DROP DATABASE IF EXISTS $dbname" >/dev/null
br=$(printf '%s\n' "${b_rps[@]}" | median); pr=$(printf '%s\n' "${p_rps[@]}" | median)
printf "back office claims: %10.0f req/s   (median of %d, no keep-alive)\n" "$br" "$rounds"
printf "plain handler:      %10.0f req/s\n" "$pr"
awk -v a="$br" -v b="$pr" 'BEGIN { printf "ratio req/s (back office/plain): %.2f\n", a/b }'
