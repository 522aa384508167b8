#!/usr/bin/env bash
# Heap allocations per small request through relay, tunnel and agent in two processes (the
# rig of relay_vs_nginx.sh two), each process counted apart by malloc_count.so.
#   relay_allocs.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bench=${TC_BUILD_DIR:-$root/build}/local-tarvocloud/tarvorp/agent/local_tarvocloud_tarvorp_relay_bench
secs=${1:-3}
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$dir"' EXIT
gcc -O2 -shared -fPIC -o "$dir/mc.so" "$root/tools/malloc_count/malloc_count.c" -ldl -lpthread
# shellcheck source=../../local-tarvocloud/tarvorp/agent/bench/relay_rig.sh
. "$root/local-tarvocloud/tarvorp/agent/bench/relay_rig.sh"
tunnel_wrap=(env LD_PRELOAD="$dir/mc.so" MALLOC_COUNT_FILE="$dir/tunnel")
inst_wrap=(env LD_PRELOAD="$dir/mc.so" MALLOC_COUNT_FILE="$dir/inst")
rig_start
sleep 0.3
t0=$(cat "$dir/tunnel.$tp"); i0=$(cat "$dir/inst.$ip")
n=$(wrk -t2 -c32 -d${secs}s -H "X-Cloud-Auth: $token" "$url" | awk '/requests in/ {print $1}')
sleep 0.3
t1=$(cat "$dir/tunnel.$tp"); i1=$(cat "$dir/inst.$ip")
# The site alone, in the same process, for the agent's own share.
read -r _ site <"$dir/i.out"
s0=$(cat "$dir/inst.$ip")
m=$(wrk -t2 -c32 -d${secs}s "http://$site/small" | awk '/requests in/ {print $1}')
sleep 0.3
s1=$(cat "$dir/inst.$ip")
python3 -c "
t=($t1-$t0)/$n; i=($i1-$i0)/$n; s=($s1-$s0)/$m
print('allocations per request over $n relayed requests: tunnel process %.1f, installation process %.1f (site alone %.1f: agent %.1f)' % (t, i, s, i-s))"
exec 7>&- 8>&-
wait || true
