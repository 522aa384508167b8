#!/usr/bin/env bash
# Requests per second and latency of a small reply through the relay (device token, tunnel,
# agent) beside Debian nginx proxying to the same backend with kept-alive upstream
# connections; wrk with the same settings against both, best of three interleaved rounds.
#   relay_vs_nginx.sh [one|two]   (default: both rigs, one line each)
# one: relay, tunnel, agent and site in one process, sharing its I/O loops;
# two: the tunnel and relay in one process, the agent and site in another, as deployed; the
# line also gives the installation process's CPU time per request through the relay (agent and
# site) and through nginx (the site alone), and the tunnel process's through the relay, from the
# best rounds.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
bench=${TC_BUILD_DIR:-$root/build}/local-tarvocloud/tarvorp/agent/local_tarvocloud_tarvorp_relay_bench
rigs=${1:-one two}
dir=$(mktemp -d)
# Each step may find nothing to stop; under set -e a failed one would skip the clean-up after it.
trap 'kill $(jobs -p) 2>/dev/null || true; [ -f "$dir/nginx.pid" ] && kill "$(cat "$dir/nginx.pid")" 2>/dev/null || true; rm -rf "$dir"' EXIT

declare -A pids fds
# name role...: starts a rig; its first line lands in $dir/name.out. It runs until its
# standard input ends (stop name).
start() {
  local name=$1 fd
  shift
  mkfifo "$dir/$name.in"
  "$bench" serve "$@" <"$dir/$name.in" >"$dir/$name.out" &
  pids[$name]=$!
  exec {fd}>"$dir/$name.in"
  fds[$name]=$fd
  for _ in $(seq 100); do [ -s "$dir/$name.out" ] && break; sleep 0.1; done
}
stop() {
  local fd=${fds[$1]}
  exec {fd}>&-
  wait "${pids[$1]}" || true
}

cpu_us() {  # pid... -> their user and system CPU time so far, in microseconds, summed
  [ -n "${1:-}" ] || { echo 0; return; }
  python3 -c "
import os,sys
t=0
for p in sys.argv[1:]:
    f=open('/proc/%s/stat' % p).read().rsplit(')',1)[1].split(); t+=int(f[11])+int(f[12])
print(int(t*1e6/os.sysconf('SC_CLK_TCK')))" "$@"
}

run() {  # url [header] -> "rps p99_ms requests"
  wrk -t2 -c32 -d5s --latency ${2:+-H "$2"} "$1" | python3 -c '
import re,sys
t=sys.stdin.read()
# Error replies come fast: a round with any counts for nothing.
bad=re.search(r"Non-2xx or 3xx responses:\s+(\d+)",t)
if bad: print("round with %s error replies left out" % bad.group(1), file=sys.stderr); print(0, 0, 0); sys.exit()
rps=float(re.search(r"Requests/sec:\s+([\d.]+)",t).group(1))
m=re.search(r"99%\s+([\d.]+)(us|ms|s)",t); f={"us":0.001,"ms":1,"s":1000}[m.group(2)]
n=int(re.search(r"(\d+) requests in",t).group(1))
print(rps, float(m.group(1))*f, n)'
}

compare() {  # label relay site token [pid of the site's process] [pid of the tunnel's process]
  local label=$1 relay=$2 site=$3 token=$4 sitepid=${5:-} tunnelpid=${6:-}
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  rm -rf "$dir/logs" && mkdir -p "$dir/logs"
  cat >"$dir/nginx.conf" <<CONF
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/logs/error.log crit;
events { worker_connections 1024; }
http {
  access_log off;
  upstream site { server $site; keepalive 64; }
  server {
    listen 127.0.0.1:$port;
    location / { proxy_pass http://site; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf"
  # The agent's registration may trail its connection by a moment.
  local ready=""
  for _ in $(seq 100); do
    python3 -c "import sys,urllib.request as u; sys.exit(0 if u.urlopen(u.Request('http://$relay/tvr1/1_0/small', headers={'X-Cloud-Auth': '$token'})).status == 200 else 1)" 2>/dev/null && ready=1 && break
    sleep 0.1
  done
  [ -n "$ready" ] || echo "$label: the relay does not reach the site" >&2
  sleep 0.3
  # nginx's own processes (the master and its workers), for its CPU per request beside the
  # tunnel's and the agent's.
  local ngx
  ngx="$(cat "$dir/nginx.pid") $(pgrep -P "$(cat "$dir/nginx.pid")" | tr '\n' ' ')"
  local best_r=0 best_n=0 p99_r=0 p99_n=0 cpu_r=0 cpu_n=0 cpu_t=0 cpu_x=0 r pr rn n pn nn c0 c1 t0 t1 x0 x1
  for round in 1 2 3; do
    c0=$(cpu_us "$sitepid")
    t0=$(cpu_us "$tunnelpid")
    read -r r pr rn < <(run "http://$relay/tvr1/1_0/small" "X-Cloud-Auth: $token")
    c1=$(cpu_us "$sitepid")
    t1=$(cpu_us "$tunnelpid")
    if python3 -c "import sys; sys.exit(0 if $r>$best_r else 1)"; then
      best_r=$r; p99_r=$pr; cpu_r=$(( rn > 0 ? (c1 - c0) / rn : 0 )); cpu_t=$(( rn > 0 ? (t1 - t0) / rn : 0 ))
    fi
    c0=$(cpu_us "$sitepid")
    # shellcheck disable=SC2086  # one pid a word
    x0=$(cpu_us $ngx)
    read -r n pn nn < <(run "http://127.0.0.1:$port/small")
    c1=$(cpu_us "$sitepid")
    # shellcheck disable=SC2086
    x1=$(cpu_us $ngx)
    if python3 -c "import sys; sys.exit(0 if $n>$best_n else 1)"; then
      best_n=$n; p99_n=$pn; cpu_n=$(( nn > 0 ? (c1 - c0) / nn : 0 )); cpu_x=$(( nn > 0 ? (x1 - x0) / nn : 0 ))
    fi
  done
  kill "$(cat "$dir/nginx.pid")" && rm -f "$dir/nginx.pid"
  local cpu=""
  [ -n "$sitepid" ] && cpu=", site process CPU per request: relay $cpu_r us, nginx $cpu_n us"
  [ -n "$tunnelpid" ] && cpu="$cpu, tunnel process $cpu_t us"
  # The relay's own cost (tunnel, and the agent without the site) against nginx's own.
  [ -n "$sitepid" ] && [ -n "$tunnelpid" ] && [ "$cpu_x" -gt 0 ] &&
    cpu="$cpu, nginx processes $cpu_x us; tunnel + agent $(( cpu_t + cpu_r - cpu_n )) us = $(python3 -c "print('%.2f' % (($cpu_t + $cpu_r - $cpu_n) / $cpu_x))") x nginx"
  python3 -c "print('$label: relay %.0f req/s p99 %.2f ms, nginx %.0f req/s p99 %.2f ms, ratio %.2f$cpu' % ($best_r, $p99_r, $best_n, $p99_n, $best_r/$best_n))"
}

for rig in $rigs; do
  case $rig in
    one)
      start all
      read -r _ relay _ site _ token <"$dir/all.out"
      compare "one process" "$relay" "$site" "$token"
      stop all
      ;;
    two)
      start tunnel tunnel
      read -r _ relay _ cloud _ token <"$dir/tunnel.out"
      start installation installation "$cloud"
      read -r _ site <"$dir/installation.out"
      compare "two processes" "$relay" "$site" "$token" "${pids[installation]}" "${pids[tunnel]}"
      stop installation
      stop tunnel
      ;;
    *) echo "unknown rig $rig (one, two)" >&2; exit 2 ;;
  esac
done
