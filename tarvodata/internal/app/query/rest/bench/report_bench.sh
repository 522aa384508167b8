#!/usr/bin/env bash
# wrk on POST /api/v2/tvd-query/reports/<preset> of the query API (its caller memo warm) against
# a bare handler running the engine's statements and arguments for the same preset queries on
# the same store connection, both without keep-alive, over N people events (default 1,000,000)
# in a fresh PostgreSQL database and a fresh ClickHouse database. Rounds alternate between the
# two; the medians are compared. Presets: 33f12f32-... (one query) and 00e2b668-... (four).
# Needs TC_PG_URL and TC_CLICKHOUSE_URL (source the env file of the services).
# Usage: report_bench.sh [duration=10s] [connections=8] [threads=4] [rounds=3] [events=1000000]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../../../.." && pwd)
build=${TC_BUILD_DIR:-$root/build}
bin=$build/tarvodata/internal/app/query/rest/bench/tarvodata_query_report_server
dur=${1:-10s}; conns=${2:-8}; threads=${3:-4}; rounds=${4:-3}; events=${5:-1000000}
[ -x "$bin" ] || { echo "build $(basename "$bin") first" >&2; exit 1; }
: "${TC_PG_URL:?set TC_PG_URL}" "${TC_CLICKHOUSE_URL:?set TC_CLICKHOUSE_URL}"
db=tvd_query_bench
psql "$TC_PG_URL" -qc "DROP DATABASE IF EXISTS $db" -c "CREATE DATABASE $db" >/dev/null
pgurl=$(python3 -c 'import sys,urllib.parse as u; p=u.urlsplit(sys.argv[1]); print(u.urlunsplit(p._replace(path="/"+sys.argv[2])))' "$TC_PG_URL" "$db")
curl -sf "$TC_CLICKHOUSE_URL/" --data-binary "DROP DATABASE IF EXISTS $db" >/dev/null
curl -sf "$TC_CLICKHOUSE_URL/" --data-binary "CREATE DATABASE $db" >/dev/null
churl="$TC_CLICKHOUSE_URL/?database=$db"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
body=$(mktemp); lua=$(mktemp --suffix=.lua)
trap 'rm -f "$body" "$lua"; psql "$TC_PG_URL" -qc "DROP DATABASE IF EXISTS $db" >/dev/null; curl -sf "$TC_CLICKHOUSE_URL/" --data-binary "DROP DATABASE IF EXISTS $db" >/dev/null' EXIT
echo '{"period":{"type":"forever"}}' >"$body"
cat >"$lua" <<LUA
wrk.method = "POST"
wrk.body = '{"period":{"type":"forever"}}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench"
wrk.headers["Connection"] = "close"
LUA

run() {  # mode kind url preset -> requests per second
  local mode=$1 kind=$2 url=$3 preset=$4 p; p=$(free_port)
  "$bin" "$mode" "$kind" "$url" "$p" "$preset" 2>/dev/null & local pid=$!
  local target="http://127.0.0.1:$p/api/v2/tvd-query/reports/$preset"
  for _ in $(seq 50); do curl -sf -XPOST -H 'Authorization: Bearer bench' -H 'Content-Type: application/json' --data-binary @"$body" "$target" >/dev/null && break; sleep 0.1; done
  local out; out=$(wrk -t"$threads" -c"$conns" -d"$dur" -s "$lua" "$target")
  kill $pid; wait $pid 2>/dev/null || true
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for kind in postgres clickhouse; do
  url=$pgurl; [ "$kind" = clickhouse ] && url=$churl
  "$bin" fill "$kind" "$url" "$events" x
  for preset in 33f12f32-6db8-47a2-9aa7-b07f51b8699a 00e2b668-af77-458c-acd9-78debc9e94da; do
    a=(); d=()
    for ((i = 0; i < rounds; i++)); do
      a+=("$(run api "$kind" "$url" "$preset")"); d+=("$(run direct "$kind" "$url" "$preset")")
    done
    ar=$(printf '%s\n' "${a[@]}" | median); dr=$(printf '%s\n' "${d[@]}" | median)
    awk -v k="$kind" -v p="$preset" -v a="$ar" -v b="$dr" -v n="$events" \
      'BEGIN { printf "%-10s %s over %d events: api %.1f req/s, direct %.1f req/s, ratio %.2f\n", k, p, n, a, b, a/b }'
  done
done
