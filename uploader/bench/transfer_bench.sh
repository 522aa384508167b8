#!/usr/bin/env bash
# 256 MiB through the upload service against the same bytes moved without it: with the
# local store against nginx (WebDAV PUT into, and GET from, the same folder: what one would
# pick for HTTP file storage on one disk) and dd (the disk's limit), with the object store
# against a direct signed PUT/GET to the same S3 server (curl --aws-sigv4). Prints seconds,
# ratios and the service's peak memory. Needs scripts/services running (TC_PG_URL, TC_S3_*),
# nginx and a build. The local figures are the best of TC_BENCH_ROUNDS (3) interleaved
# rounds; TC_BENCH_LOCAL_ONLY=1 leaves the object store out.
#   uploader/bench/transfer_bench.sh [size_mib]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${TC_BUILD_DIR:-$root/build}/uploader/cmd/uploader/uploader
mib=${1:-256}
work=$(mktemp -d /tmp/upl-bench.XXXXXX)
ngpid=
trap 'kill $upid $ngpid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
src=$work/src.bin
head -c $((mib << 20)) /dev/urandom >"$src"
size=$(stat -c %s "$src")
secret=bench-$RANDOM$RANDOM
port=$((20000 + RANDOM % 20000))
sign() { printf '%s' "$1" | openssl dgst -sha256 -hmac "$secret" -binary | base64 | tr '+/' '-_'; }
now() { date +%s.%N; }
secs() { echo "$2 - $1" | bc; }
dbname=uplbench$RANDOM
psql "$TC_PG_URL" -qc "CREATE DATABASE $dbname" >/dev/null
dburl=${TC_PG_URL/\/postgres\?/\/$dbname?}

start_uploader() {  # extra env lines on stdin
  { cat; echo "UPLOADER_DB_URL=$dburl"; echo "UPLOADER_REQUESTS_SIGN_SECRET=$secret"
    echo "UPLOADER_AUTHORIZER_TYPE=noop"; echo "UPLOADER_NATS_THUMBS_WORKERS_COUNT=0"
    echo "UPLOADER_ISTEST=true"; echo "UPLOADER_PORT=$port"; echo "UPLOADER_LOG_DIR=$work/log"; } >"$work/env"
  "$bin" -env-file "$work/env" >"$work/stdout" 2>&1 &
  upid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$port/api/v1/uploader/heartbeat?hostname=$HOSTNAME" && return; sleep 0.1; done
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/api/v1/uploader/quota?entityId=x&entityType=y" && return; sleep 0.1; done
}
through_uploader() {  # prints upload and download seconds
  local daily=$((size * 4)) q t0 t1 t2 key
  q="entityType=domain&entityId=bench&dailySize=$daily&monthlySize=$daily"
  t0=$(now)
  local s
  s=$(sign "domain,bench,$daily,$daily")
  t0=$(now)
  curl -sf -X POST -H 'Content-Type: application/octet-stream' -H "X-Uploader-Sign: $s" -o "$work/reply" \
    -T "$src" "http://127.0.0.1:$port/api/v1/uploader/file?name=b.bin&type=bench&mimeType=application/octet-stream&fileSize=$size&$q"
  t1=$(now)
  key=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["key"])' "$work/reply")
  s=$(sign "$key")
  t1=$(now)
  curl -sf -o "$work/down.bin" "http://127.0.0.1:$port/api/v1/uploader/file/$key?uploaderSign=$s"
  t2=$(now)
  cmp -s "$src" "$work/down.bin" || { echo "download differs" >&2; exit 1; }
  rm -f "$work/down.bin"
  # Deleted again: the next round is charged the same, and the folder does not fill.
  curl -sf -X DELETE -o /dev/null "http://127.0.0.1:$port/api/v1/uploader/file/$key?uploaderSign=$s"
  echo "$(secs "$t0" "$t1") $(secs "$t1" "$t2")"
}
peak() { awk '/VmHWM/ {print $2 / 1024 " MiB"}' "/proc/$upid/status"; }
stop_uploader() { kill "$upid"; wait "$upid" 2>/dev/null || true; }
ratio() { echo "scale=2; $1 / $2" | bc; }

min() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
rounds=${TC_BENCH_ROUNDS:-3}

# --- local store against nginx and dd in the same folder, best of $rounds interleaved rounds ---
mkdir -p "$work/store"
start_uploader <<<"UPLOADER_STORAGE_TYPE=local
UPLOADER_LOCAL_STORAGE_DIR=$work/store"
# nginx as Debian ships it: WebDAV PUT with its body buffer in the same folder (a rename at
# the end, like the service's single write), GET with sendfile. Its workers run as the user
# that runs the benchmark, so they can write the folder.
ngport=$((port + 1))
mkdir -p "$work/nginx" "$work/store/.tmp"
cat >"$work/nginx/nginx.conf" <<NGINX
$([ "$(id -u)" = 0 ] && echo "user root;")
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_max_body_size 0;
  client_body_temp_path $work/store/.tmp;
  server {
    listen 127.0.0.1:$ngport;
    root $work/store;
    location / { dav_methods PUT; create_full_put_path on; }
  }
}
NGINX
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
ngpid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$ngport/" && break; sleep 0.1; done
up= down= ngw= ngr= ddw= ddr=
for _ in $(seq "$rounds"); do
  read -r u d < <(through_uploader)
  up=$(min "$up" "$u"); down=$(min "$down" "$d")
  t0=$(now)
  curl -sf -T "$src" -o /dev/null "http://127.0.0.1:$ngport/ng.bin" || { cat "$work/nginx/error.log" >&2; exit 1; }
  t1=$(now); curl -sf -o "$work/ng.out" "http://127.0.0.1:$ngport/ng.bin"; t2=$(now)
  cmp -s "$src" "$work/ng.out" || { echo "nginx download differs" >&2; exit 1; }
  rm -f "$work/ng.out" "$work/store/ng.bin"
  ngw=$(min "$ngw" "$(secs "$t0" "$t1")"); ngr=$(min "$ngr" "$(secs "$t1" "$t2")")
  t0=$(now); dd if="$src" of="$work/store/dd.bin" bs=256k status=none; t1=$(now)
  dd if="$work/store/dd.bin" of="$work/dd.out" bs=256k status=none; t2=$(now)
  rm -f "$work/dd.out" "$work/store/dd.bin"
  ddw=$(min "$ddw" "$(secs "$t0" "$t1")"); ddr=$(min "$ddr" "$(secs "$t1" "$t2")")
done
mem=$(peak); stop_uploader
kill "$ngpid"; wait "$ngpid" 2>/dev/null || true; ngpid=
echo "local: upload ${up}s vs nginx ${ngw}s (ratio $(ratio "$ngw" "$up")) vs dd ${ddw}s (ratio $(ratio "$ddw" "$up"));" \
  "download ${down}s vs nginx ${ngr}s (ratio $(ratio "$ngr" "$down")) vs dd ${ddr}s (ratio $(ratio "$ddr" "$down"));" \
  "peak memory $mem for $mib MiB"
if [ -n "${TC_BENCH_LOCAL_ONLY:-}" ]; then
  psql "$TC_PG_URL" -qc "DROP DATABASE $dbname" >/dev/null || true
  exit 0
fi

# --- object store against a direct signed PUT/GET ---
bucket=bench-$RANDOM
start_uploader <<<"UPLOADER_STORAGE_TYPE=aws
UPLOADER_MINIO_ENDPOINT=$TC_S3_ENDPOINT
UPLOADER_MINIO_ACCESS_KEY=$TC_S3_ACCESS_KEY
UPLOADER_MINIO_SECRET_KEY=$TC_S3_SECRET_KEY
UPLOADER_MINIO_BUCKET=$bucket
UPLOADER_MINIO_REGION=us-east-1"
port_s3=$port
read -r up down < <(through_uploader)
mem=$(peak); stop_uploader
aws=(--aws-sigv4 "aws:amz:us-east-1:s3" --user "$TC_S3_ACCESS_KEY:$TC_S3_SECRET_KEY" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")
t0=$(now); curl -sf "${aws[@]}" -T "$src" "http://$TC_S3_ENDPOINT/$bucket/direct.bin" -o /dev/null; t1=$(now)
curl -sf "${aws[@]}" "http://$TC_S3_ENDPOINT/$bucket/direct.bin" -o "$work/direct.out"; t2=$(now)
cmp -s "$src" "$work/direct.out" || { echo "direct GET differs" >&2; exit 1; }
cw=$(secs "$t0" "$t1"); cr=$(secs "$t1" "$t2")
echo "s3: upload ${up}s vs curl ${cw}s (ratio $(ratio "$cw" "$up")); download ${down}s vs curl ${cr}s (ratio $(ratio "$cr" "$down")); peak memory $mem for $mib MiB"
: "$port_s3"
psql "$TC_PG_URL" -qc "DROP DATABASE $dbname" >/dev/null || true
