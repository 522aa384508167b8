#!/usr/bin/env bash
# Runs the cloud back end on the local servers of scripts/services, laid out as it is
# deployed: the executable with its "nginx" folder and the upload service "uploader" beside
# it in $TC_RUN_DIR/local-tarvocloud. The back end answers on :8000, the tunnel server on
# :8080 (agents), :8888, :8889 and :8890, nginx on $TARVOCLOUD_NGINX_PORT (8081), the
# upload service on $UPLOADER_PORT (8001); logs below
# $TC_RUN_DIR. Settings go through an environment file (option -pathToEnv) that the upload
# service inherits; secrets and the start-up passwords are made once per run folder.
# Argument: the build folder.
set -euo pipefail
build=${1:?build folder}
: "${TC_RUN_DIR:?scripts/services must be started}" "${TC_PG_URL:?scripts/services must be started}"
src="$build/local-tarvocloud/main/local-tarvocloud"
prog="$TC_RUN_DIR/local-tarvocloud"
mkdir -p "$prog" "$TC_RUN_DIR/uploader-files"
# The program finds its children beside its own executable, so it runs from a copy.
cp -f "$src/local-tarvocloud" "$prog/local-tarvocloud"
rm -rf "$prog/nginx"
cp -r "$src/nginx" "$prog/nginx"
if [ -x "$build/uploader/cmd/uploader/uploader" ]; then
  cp -f "$build/uploader/cmd/uploader/uploader" "$prog/uploader"
else
  rm -f "$prog/uploader"
fi

secrets="$TC_RUN_DIR/local-tarvocloud.secrets"
if [ ! -s "$secrets" ]; then
  (
    umask 077
    for k in TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET \
      TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET \
      TARVOCLOUD_ADMIN1_PASSWORD TARVOCLOUD_ADMIN2_PASSWORD; do
      printf '%s=%s\n' "$k" "$(head -c 24 /dev/urandom | base64 | tr '+/' '-_')"
    done >"$secrets"
  )
fi
# The key that seals clear passwords at rest; a run folder made before it gets one now.
if ! grep -q '^TARVOCLOUD_AUTH_PASSWORDS_AT_REST_KEY=' "$secrets"; then
  (
    umask 077
    printf 'TARVOCLOUD_AUTH_PASSWORDS_AT_REST_KEY=%s\n' "$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')" >>"$secrets"
  )
fi
access=$(sed -n 's/^TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET=//p' "$secrets")
# The domains' signing key, made once per run folder in OpenSSL's traditional DSA form.
dsa_key="$TC_RUN_DIR/local-tarvocloud.dsa.pem"
if [ ! -s "$dsa_key" ]; then
  (
    umask 077
    openssl dsaparam -genkey -noout 1024 2>/dev/null | openssl pkey -traditional -out "$dsa_key"
  )
fi

env_file="$TC_RUN_DIR/local-tarvocloud.env"
(
  umask 077
  cat "$secrets"
  # A variable the operator exported wins over the defaults below.
  def() { printf '%s=%s\n' "$1" "${!1:-$2}"; }
  def TARVOCLOUD_DB_URL "$TC_PG_URL"
  def TARVOCLOUD_QUEUE_URL "${TC_NATS_URL:-}"
  def TARVOCLOUD_STAN_CLUSTER_ID "${TC_STAN_CLUSTER:-test-cluster}"
  def TARVOCLOUD_RATE_LIMIT_REDIS_ADDR "${TC_REDIS_ADDR:-}"
  def TARVOCLOUD_NGINX_PORT 8081
  def TARVOCLOUD_DSA_KEY_FILE "$dsa_key"
  def BASE_PATH "http://localhost:${TARVOCLOUD_NGINX_PORT:-8081}"
  def HOSTNAME "$(hostname)"
  def ALLUSERSPROFILE "$TC_RUN_DIR"
  def TARVOCLOUD_LOG_DIR local-tarvocloud-log
  def UPLOADER_LOG_DIR uploader-log
  def UPLOADER_ADDR "127.0.0.1:${UPLOADER_PORT:-8001}"
  def UPLOADER_REQUESTS_SIGN_SECRET "$access"
  def UPLOADER_DB_URL "$TC_PG_URL"
  def UPLOADER_STORAGE_TYPE local
  def UPLOADER_LOCAL_STORAGE_DIR "$TC_RUN_DIR/uploader-files"
  def UPLOADER_AUTHORIZER_URL http://127.0.0.1:8000/api/v1
  def UPLOADER_NATS_URL "${TC_NATS_URL:-}"
  def UPLOADER_NATS_CLUSTER_ID "${TC_STAN_CLUSTER:-test-cluster}"
  # The tunnel server inside: agents on :8080, its public relay on :8888, internal API on
  # :8889, gRPC on :8890; connections recorded in the local Redis.
  def TARVORP_PUBLIC_ADDR "localhost:8888"
  def TARVORP_TARVOCLOUD_ADDR 127.0.0.1:8000
  def TARVORP_DOMAIN_CONN_REDIS_ADDR "${TC_REDIS_ADDR:-}"
  def TARVOCLOUD_TVR_SERVER_ADDR 127.0.0.1:8889
  def TVRSERVER_LOG_DIR tvrserver-log
  # The configuration synchronizer inside, on :9006; its tables live in the cloud's
  # database and its tokens are checked by the back end on :8000.
  def CONFIG_SYNC_PORT 9006
  def CONFIG_SYNC_QUEUE_URL "${TC_NATS_URL:-}"
  def CONFIG_SYNC_STAN_CLUSTER_ID "${TC_STAN_CLUSTER:-test-cluster}"
  def CONFIG_SYNC_BACKEND_ADDR 127.0.0.1:8000
  def CONFIG_SYNC_TVR_SERVER_ADDR 127.0.0.1:8889
  def CONFIG_SYNC_DB_URL "$TC_PG_URL"
  def TARVOCLOUD_CONFIG_SYNC_ADDR "127.0.0.1:${CONFIG_SYNC_PORT:-9006}"
) >"$env_file"
echo "run: local-tarvocloud on :8000 (tunnel agents :8080, relay :8888, internal :8889, gRPC :8890, configuration synchronizer :${CONFIG_SYNC_PORT:-9006}), nginx on :${TARVOCLOUD_NGINX_PORT:-8081}, uploader on :${UPLOADER_PORT:-8001};" \
  "settings in $env_file, start-up passwords in $secrets, logs in $TC_RUN_DIR/local-tarvocloud-log"
exec "$prog/local-tarvocloud" -pathToEnv "$env_file"
