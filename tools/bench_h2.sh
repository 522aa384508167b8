#!/usr/bin/env bash
# Drives GET /ping over cleartext HTTP/2 (prior knowledge) on our server+engine, on
# nghttpd serving a file and on nginx answering `return 200` on an `http2` port with h2load,
# and prints requests per second, the mean time of a request, each server's CPU time per
# request and the ratios (ours / theirs). Rounds alternate between the three and the medians are compared;
# servers and h2load run on separate CPUs (nghttpd and nginx get one worker per CPU of the
# server side).
# Usage: tools/bench_h2.sh [duration=10s] [connections=64] [streams per connection=10]
#                          [threads=4] [rounds=3]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${TC_BUILD_DIR:-$root/build}/platform/http/platform_http_bench
dur=${1:-10s}; conns=${2:-64}; streams=${3:-10}; threads=${4:-4}; rounds=${5:-3}
port=${TC_BENCH_PORT:-63021}
[ -x "$bin" ] || { echo "build platform_http_bench first" >&2; exit 1; }
command -v h2load >/dev/null || { echo "h2load is needed (scripts/deps installs it)" >&2; exit 1; }
nghttpd_bin=$(command -v nghttpd || echo /usr/sbin/nghttpd)
[ -x "$nghttpd_bin" ] || { echo "nghttpd is needed (scripts/deps installs it)" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is needed (scripts/deps installs it)" >&2; exit 1; }
. "$root/tools/bench_common.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/htdocs" && printf pong >"$tmp/htdocs/ping"


run() {  # mode port -> "rps mean_ms cpu_us_per_request"
  case $1 in
    nginx)
      nginx_conf "$2" http2 >"$tmp/nginx.conf"
      "${pin_srv[@]}" "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" >/dev/null 2>&1 & ;;
    nghttpd)
      "${pin_srv[@]}" "$nghttpd_bin" --no-tls -a 127.0.0.1 -n "$threads" -d "$tmp/htdocs" "$2" >/dev/null 2>&1 & ;;
    *) "${pin_srv[@]}" "$bin" h2 "$2" & ;;
  esac
  local pid=$! url="http://127.0.0.1:$2/ping"
  for _ in $(seq 50); do curl -s --http2-prior-knowledge "$url" >/dev/null && break; sleep 0.1; done
  "${pin_load[@]}" h2load -t"$threads" -c"$conns" -m"$streams" -D2s "$url" >/dev/null  # warm-up
  local t0; t0=$(cpu_ticks $pid)
  local out
  # No --log-file: writing a line per request costs h2load a third of a fast server's rate.
  out=$("${pin_load[@]}" h2load -t"$threads" -c"$conns" -m"$streams" -D"$dur" "$url")
  local t1; t1=$(cpu_ticks $pid)
  kill $pid; wait $pid 2>/dev/null || true
  # Every request must have had its 200: a server that refuses streams is not faster.
  # (A request still open as the time ends may count its status and not its end.)
  awk '/^requests:/ {n=$8; if ($6 != n) bad=1} /^status codes:/ {if ($3 < n) bad=1} END {exit bad || !n}' <<<"$out" || {
    echo "$1: not every request succeeded:" >&2; grep -E '^(requests|status codes):' <<<"$out" >&2; exit 1; }
  local rps mean cpu
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  mean=$(to_ms "$(awk '/^time for request:/ {print $6}' <<<"$out")")
  # The server's CPU time per request: what a busy machine changes least.
  cpu=$(awk -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" '/^requests:/ {printf "%.3f", d / hz * 1e6 / $2}' <<<"$out")
  echo "$rps $mean $cpu"
}

play_rounds engine nghttpd nginx
echo "median of $rounds rounds ($conns connections x $streams streams):"
report mean engine nghttpd nginx
