#!/usr/bin/env bash
# GET /api/v1/domains of the whole web API (a signed-in user with 20 domains) under wrk,
# against the statements this route sends (bench/domains.sql) run by pgbench at the same
# concurrency: the backend API's benchmark script pointed at this server.
# Usage: local-tarvocloud/handler/cloud/bench/domains_bench.sh [duration=10] [connections=8] [threads=2] [rounds=1]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
export TC_DOMAINS_BENCH_SERVER=${TC_BUILD_DIR:-$root/build}/local-tarvocloud/handler/cloud/local_tarvocloud_handler_cloud_domains_bench
export TC_DOMAINS_BENCH_PATH=/api/v1/domains
export TC_DOMAINS_BENCH_SQL=$root/local-tarvocloud/handler/cloud/bench/domains.sql
exec "$root/local-tarvocloud/handler/v3/bench/domains_bench.sh" "$@"
