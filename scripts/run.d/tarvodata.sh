#!/usr/bin/env bash
# Runs tarvodata on the local servers of scripts/services: its database "tarvodata" on the
# local PostgreSQL (made when missing), NATS Streaming through the stand-in, logs below
# $TC_RUN_DIR/tarvodata, the front nginx on $NGINX_PORT (scripts/run: 8082, beside the cloud's
# tunnel on 8080). Argument: the build folder.
set -euo pipefail
build=${1:?build folder}
bin="$build/tarvodata/cmd/tarvodata/tarvodata"
: "${TC_PG_URL:?scripts/services must be started}"
pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n1)
if ! PGPASSWORD=postgres "$pg_bin/psql" -h "${TC_PG_HOST:-127.0.0.1}" -p "$TC_PG_PORT" -U postgres -tAc \
  "SELECT 1 FROM pg_database WHERE datname = 'tarvodata'" | grep -q 1; then
  PGPASSWORD=postgres "$pg_bin/psql" -h "${TC_PG_HOST:-127.0.0.1}" -p "$TC_PG_PORT" -U postgres -qc "CREATE DATABASE tarvodata"
fi
export TARVODATA_DB_URL=${TARVODATA_DB_URL:-${TC_PG_URL%%/postgres\?*}/tarvodata?sslmode=disable}
# The local ClickHouse, through its HTTP interface.
if [ -n "${TC_CLICKHOUSE_URL:-}" ]; then export TARVODATA_CLICKHOUSE_URL=${TARVODATA_CLICKHOUSE_URL:-$TC_CLICKHOUSE_URL}; fi
export TARVODATA_NATS_URL=${TARVODATA_NATS_URL:-$TC_NATS_URL}
export TARVODATA_NATS_CLUSTER_ID=${TARVODATA_NATS_CLUSTER_ID:-${TC_STAN_CLUSTER:-test-cluster}}
export ALLUSERSPROFILE=${ALLUSERSPROFILE:-$TC_RUN_DIR}
export TARVODATA_LOG_DIR=${TARVODATA_LOG_DIR:-tarvodata}
echo "run: tarvodata (profiling on ${TARVODATA_PROFILER_ADDRESS:-127.0.0.1:8999}, nginx on 127.0.0.1:${NGINX_PORT:-8080}, log $ALLUSERSPROFILE/$TARVODATA_LOG_DIR/data.log)"
exec "$bin"
