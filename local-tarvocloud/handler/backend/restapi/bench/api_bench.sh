#!/usr/bin/env bash
# Drives PATCH /api/v3/tvc-backend/users/7 (admin token, a body with a phone number) with wrk
# through the backend API and through the engine's bare route answering the same, and prints
# requests per second and the ratio (API / bare). Rounds alternate; medians are compared.
# Usage: local-tarvocloud/handler/backend/restapi/bench/api_bench.sh [duration=10s] [connections=32] [threads=2] [rounds=1]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../../.." && pwd)
bin=${TC_BUILD_DIR:-$root/build}/local-tarvocloud/handler/backend/restapi/local_tarvocloud_handler_backend_restapi_bench
dur=${1:-10s}; conns=${2:-32}; threads=${3:-2}; rounds=${4:-1}
[ -x "$bin" ] || { echo "build local_tarvocloud_handler_backend_restapi_bench first" >&2; exit 1; }
lua=$(mktemp /tmp/api-bench.XXXXXX.lua)
trap 'rm -f "$lua"' EXIT
cat >"$lua" <<'LUA'
wrk.method = "PATCH"
wrk.body = '{"phoneNumber":"+1 (555) 123-4567","admin":true}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer admin"
LUA
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

run() {  # mode -> rps
  local port; port=$(free_port)
  "$bin" "$1" "$port" & local pid=$!
  local url="http://127.0.0.1:$port/api/v3/tvc-backend/users/7"
  for _ in $(seq 50); do
    code=$(curl -s -o /dev/null -w '%{http_code}' -X PATCH -H 'Content-Type: application/json' \
      -H 'Authorization: Bearer admin' -d '{"phoneNumber":"+1"}' "$url" || true)
    [ "$code" = 200 ] && break; sleep 0.1
  done
  [ "$code" = 200 ] || { echo "$1 answered $code" >&2; kill $pid; exit 1; }
  wrk -t"$threads" -c"$conns" -d2s -s "$lua" "$url" >/dev/null  # warm-up
  local out; out=$(wrk -t"$threads" -c"$conns" -d"$dur" -s "$lua" "$url")
  kill $pid; wait $pid 2>/dev/null || true
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
a=(); b=()
for ((i = 0; i < rounds; i++)); do a+=("$(run api)"); b+=("$(run bare)"); done
ar=$(printf '%s\n' "${a[@]}" | median); br=$(printf '%s\n' "${b[@]}" | median)
printf "api:  %10.0f req/s\nbare: %10.0f req/s\n" "$ar" "$br"
awk -v a="$ar" -v b="$br" 'BEGIN { printf "ratio req/s (api/bare): %.2f\n", a/b }'
