# shellcheck shell=bash disable=SC2034,SC2154  # sourced: $threads comes from, and pin_* go to, the caller
# Helpers the benchmark scripts share; sourced, with $threads set: the server side gets the
# first $threads CPUs and the load generator the next $threads, so neither steals the
# other's time (when the machine has that many and taskset is there).
ncpu=$(nproc)
if command -v taskset >/dev/null && ((ncpu >= 2 * threads)); then
  srv_cpus="0-$((threads - 1))"; load_cpus="$threads-$((2 * threads - 1))"
  pin_srv=(taskset -c "$srv_cpus"); pin_load=(taskset -c "$load_cpus")
else
  pin_srv=(); pin_load=()
fi

# CPU time (user and system, clock ticks) of a server and its worker processes so far.
cpu_ticks() {
  local t=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    [ -r "/proc/$p/stat" ] && t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$t"
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# The medians and ratios of ours against two others, from their rounds:
#   report LATENCY ours:NAME other:NAME other:NAME
# where a server's rounds are in the arrays <name>_rps, <name>_lat and <name>_cpu (requests per
# second, LATENCY in ms, server CPU µs per request) and LATENCY names the latency figure.
report() {
  local lat=$1; shift
  local names=("$@") n i
  local -a med_rps med_lat med_cpu
  for n in "${names[@]}"; do
    local -n r="${n}_rps" l="${n}_lat" c="${n}_cpu"
    med_rps+=("$(printf '%s\n' "${r[@]}" | median)")
    med_lat+=("$(printf '%s\n' "${l[@]}" | median)")
    med_cpu+=("$(printf '%s\n' "${c[@]}" | median)")
    unset -n r l c
  done
  for i in 0 1 2; do
    printf "%-8s %10.0f req/s  %s %7.3f ms\n" "${names[i]}:" "${med_rps[i]}" "$lat" "${med_lat[i]}"
  done
  local line="rounds, req/s:" ratios="rounds," med="median of the rounds' ratios:"
  for n in "${names[@]}"; do
    local -n r="${n}_rps"
    line+=" $n ${r[*]};"
    unset -n r
  done
  echo "${line%;}"
  local -n ours="${names[0]}_rps"
  for i in 1 2; do
    local -n theirs="${names[i]}_rps"
    local -a per=()
    local k
    for ((k = 0; k < ${#ours[@]}; k++)); do
      per+=("$(awk -v e="${ours[k]}" -v t="${theirs[k]}" 'BEGIN {printf "%.2f", e / t}')")
    done
    ratios+=" ${names[0]}/${names[i]}: ${per[*]};"
    med+=" ${names[0]}/${names[i]} $(printf '%s\n' "${per[@]}" | median),"
    unset -n theirs
  done
  unset -n ours
  # A round's runs follow each other closely: on a machine whose load moves, the ratio
  # within each round says more than the ratio of the medians.
  echo "${ratios%;}"
  echo "${med%,}"
  for i in 1 2; do
    awk -v o="${med_rps[0]}" -v t="${med_rps[i]}" -v ol="${med_lat[0]}" -v tl="${med_lat[i]}" \
      -v oc="${med_cpu[0]}" -v tc="${med_cpu[i]}" -v a="${names[0]}" -v b="${names[i]}" -v lat="$lat" 'BEGIN {
      printf "ratio req/s (%s/%s): %.2f\n", a, b, o / t
      printf "ratio %s (%s/%s, higher is better): %.2f\n", lat, b, a, tl / ol
      printf "median CPU us/request: %s %.2f, %s %.2f (ratio %s/%s %.2f)\n", a, oc, b, tc, b, a, tc / oc
    }'
  done
}

# A latency as the load generators print it (850us, 1.20ms, 2s) in ms.
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) } else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 }
    print v
  }'
}

# Each server in turn, rounds times: run NAME PORT (the k-th named on $port + k) prints
# "rps latency_ms cpu_us_per_request", kept in the arrays <name>_rps, <name>_lat, <name>_cpu.
play_rounds() {
  local s i k r l c
  for s in "$@"; do declare -ga "${s}_rps=()" "${s}_lat=()" "${s}_cpu=()"; done
  for ((i = 0; i < rounds; i++)); do
    k=0
    for s in "$@"; do
      read -r r l c < <(run "$s" "$((port + k))")
      declare -n a="${s}_rps" b="${s}_lat" d="${s}_cpu"
      a+=("$r"); b+=("$l"); d+=("$c")
      unset -n a b d
      k=$((k + 1))
    done
  done
}

# nginx answering GET /ping with "pong" on 127.0.0.1:PORT, its files under $tmp:
#   nginx_conf PORT [LISTEN_FLAGS] (http2, say)
nginx_conf() {
  cat <<CONF
worker_processes $threads;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$1${2:+ $2};
    location /ping { default_type text/plain; return 200 "pong"; }
  }
}
CONF
}
