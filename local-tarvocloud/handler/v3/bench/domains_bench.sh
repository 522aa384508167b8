#!/usr/bin/env bash
# GET /api/v3/tvc-backend/domains (a signed-in user with 20 domains, each connected on the
# tunnel stand-in) under wrk, against the statements behind it (the user's read, then the
# count and the page of the list in one transaction) run by pgbench on the same database at
# the same concurrency. Prints both rates and their ratio (API / SQL), the medians of the rounds.
# Needs the shared servers' environment (TC_PG_URL, TC_REDIS_ADDR, TC_NATS_URL, ...).
# Usage: local-tarvocloud/handler/v3/bench/domains_bench.sh [duration=10] [connections=8] [threads=2] [rounds=1]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
# TC_DOMAINS_BENCH_SERVER and TC_DOMAINS_BENCH_PATH measure another server of the same list,
# TC_DOMAINS_BENCH_SQL (a pgbench script using :uid) the statements that server sends.
bin=${TC_DOMAINS_BENCH_SERVER:-${TC_BUILD_DIR:-$root/build}/local-tarvocloud/handler/v3/local_tarvocloud_handler_v3_domains_bench}
path=${TC_DOMAINS_BENCH_PATH:-/api/v3/tvc-backend/domains}
dur=${1:-10}; conns=${2:-8}; threads=${3:-2}; rounds=${4:-1}
[ -x "$bin" ] || { echo "build $(basename "$bin") first" >&2; exit 1; }
work=$(mktemp -d /tmp/domains-bench.XXXXXX)
mkfifo "$work/in"
"$bin" <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"  # the server runs while this stays open
cleanup() { exec 3>&-; wait "$pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 300); do [ -s "$work/out" ] && break; sleep 0.1; done
read -r url token dburl uid <"$work/out" || { cat "$work/err" >&2; exit 1; }

code=$(curl -s -o "$work/body" -w '%{http_code}' -H "Authorization: Bearer $token" "$url$path")
[ "$code" = 200 ] || { echo "GET $path answered $code: $(cat "$work/body")" >&2; exit 1; }
grep -q '"countInPage":20' "$work/body" || { echo "unexpected page: $(cat "$work/body")" >&2; exit 1; }

cat >"$work/wrk.lua" <<LUA
wrk.headers["Authorization"] = "Bearer $token"
LUA
cols="d.id, d.create_user_id, d.create_time, d.name, d.description, COALESCE(d.secret, ''::bytea) AS secret, d.mm_size, d.email_limit_per_day, COALESCE(d.event_limit, 10000) AS event_limit, d.history_time, d.history_user_id, d.type, d.node_name, d.run_data_loader, d.run_proxy, d.is_service, d.is_visible, d.private_key, d.public_key, d.vms_version::text AS vms_version"
sub="SELECT r.id AS \"role.id\", r.name AS \"role.name\", $cols, EXISTS (SELECT 1 FROM tvn_sync_armed_mode am WHERE am.domain_id = d.id AND am.turned_off_time IS NULL) AS armed_mode, EXISTS (SELECT 1 FROM tvn_sync_security s WHERE s.domain_id = d.id AND s.domain_version >= s.sync_version) AS security_synced FROM domain d JOIN role r ON r.domain_id = d.id JOIN user_role ur ON ur.role_id = r.id WHERE ur.user_id = :uid AND d.history_time IS NULL AND ur.to_time IS NULL"
cat >"$work/list.sql" <<SQL
\set uid $uid
SELECT id, create_time, title, password, old_passwords, COALESCE(salt, '') AS salt, email, local_user_info, locale, history_time, avatar_key, is_demo, phone_number, vk_id, fb_id, google_id, apple_id, tvn_password, tvn_change_time, user_specified_password, reports, dashboards, is_admin, is_blocked, last_activity_time, indices_limit FROM users WHERE id = :uid AND history_time IS NULL;
BEGIN;
SELECT count(*) FROM ($sub) sub;
SELECT * FROM ($sub) sub ORDER BY id LIMIT 20 OFFSET 0;
COMMIT;
SQL
if [ -n "${TC_DOMAINS_BENCH_SQL:-}" ]; then
  { echo "\\set uid $uid"; cat "$TC_DOMAINS_BENCH_SQL"; } >"$work/list.sql"
fi

wrk -t"$threads" -c"$conns" -d2s -s "$work/wrk.lua" "$url$path" >/dev/null  # warm-up
# Rounds take turns, so a machine whose speed drifts slows both sides alike; the medians
# are what to quote.
for round in $(seq "$rounds"); do
  wrk -t"$threads" -c"$conns" -d"${dur}s" -s "$work/wrk.lua" "$url$path" >"$work/wrk.out"
  # A refused request is cheap: a run that had any measured something else.
  if grep -q 'Non-2xx' "$work/wrk.out"; then cat "$work/wrk.out" >&2; exit 1; fi
  api=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
  pgbench -n -M extended -c "$conns" -j "$threads" -T "$dur" -f "$work/list.sql" "$dburl" >"$work/pgbench.out" 2>&1 ||
    { cat "$work/pgbench.out" >&2; exit 1; }
  sql=$(awk '/^tps/ {print $3; exit}' "$work/pgbench.out")
  echo "$api $sql" >>"$work/rounds"
  [ "$rounds" = 1 ] || awk -v r="$round" -v a="$api" -v b="$sql" \
    'BEGIN { printf "round %d: api %.0f req/s, sql %.0f tx/s, ratio %.2f\n", r, a, b, a/b }'
done
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
api=$(awk '{print $1}' "$work/rounds" | median)
sql=$(awk '{print $2}' "$work/rounds" | median)
ratio=$(awk '{print $1 / $2}' "$work/rounds" | median)
printf "api (wrk):      %10.0f req/s\nsql (pgbench):  %10.0f tx/s\n" "$api" "$sql"
awk -v r="$ratio" 'BEGIN { printf "ratio (api/sql): %.2f\n", r }'
