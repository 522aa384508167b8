# Runs the upload service on the local store, in the cloud's database, with the thumbnail
# queue on the streaming stand-in. Until the cloud back end starts it itself.
# shellcheck shell=bash
set -euo pipefail
build=$1
files=$TC_RUN_DIR/uploader-files
mkdir -p "$files" "$TC_RUN_DIR/uploader-log"
# The shared sign secret: the operator's, else one made for this run.
secret_file=$TC_RUN_DIR/uploader.secret
if [ -z "${UPLOADER_REQUESTS_SIGN_SECRET:-}" ]; then
  [ -s "$secret_file" ] || (umask 077; head -c 32 /dev/urandom | base64 >"$secret_file")
  UPLOADER_REQUESTS_SIGN_SECRET=$(cat "$secret_file")
fi
export UPLOADER_REQUESTS_SIGN_SECRET
export UPLOADER_DB_URL=${UPLOADER_DB_URL:-$TC_PG_URL}
export UPLOADER_STORAGE_TYPE=${UPLOADER_STORAGE_TYPE:-local}
export UPLOADER_LOCAL_STORAGE_DIR=${UPLOADER_LOCAL_STORAGE_DIR:-$files}
export UPLOADER_LOG_DIR=${UPLOADER_LOG_DIR:-$TC_RUN_DIR/uploader-log}
export UPLOADER_AUTHORIZER_URL=${UPLOADER_AUTHORIZER_URL:-http://127.0.0.1:8000/api/v1}
export UPLOADER_NATS_URL=${UPLOADER_NATS_URL:-$TC_NATS_URL}
export UPLOADER_NATS_CLUSTER_ID=${UPLOADER_NATS_CLUSTER_ID:-$TC_STAN_CLUSTER}
echo "run: uploader on :${UPLOADER_PORT:-8001}, files in $UPLOADER_LOCAL_STORAGE_DIR, sign secret in $secret_file"
exec "$build/uploader/cmd/uploader/uploader"
