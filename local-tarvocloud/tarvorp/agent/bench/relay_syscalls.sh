#!/usr/bin/env bash
# System calls per small request through relay, tunnel and agent in two processes (the rig of
# relay_vs_nginx.sh two), each process counted apart by perf's system call tracepoints, split
# by call and by thread name (the agent's I/O threads apart from the site's).
#   relay_syscalls.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
bench=${TC_BUILD_DIR:-$root/build}/local-tarvocloud/tarvorp/agent/local_tarvocloud_tarvorp_relay_bench
secs=${1:-5}
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$dir"' EXIT
# shellcheck source=relay_rig.sh
. "$root/local-tarvocloud/tarvorp/agent/bench/relay_rig.sh"
tunnel_wrap=() inst_wrap=()
rig_start
calls=raw_syscalls:sys_enter
for c in epoll_ctl epoll_wait epoll_pwait recvfrom recvmsg read readv sendmsg sendto write writev futex; do
  calls+=",syscalls:sys_enter_$c"
done
perf stat --per-thread -x, -e "$calls" -p "$tp" -o "$dir/t.perf" -- sleep $((secs + 1)) 2>/dev/null &
p1=$!
perf stat --per-thread -x, -e "$calls" -p "$ip" -o "$dir/i.perf" -- sleep $((secs + 1)) 2>/dev/null &
p2=$!
sleep 0.3
n=$(wrk -t2 -c32 -d"${secs}s" -H "X-Cloud-Auth: $token" "$url" | awk '/requests in/ {print $1}')
wait $p1 $p2
python3 - "$n" "$dir/t.perf" "$dir/i.perf" <<'PY'
import collections, re, sys
n = int(sys.argv[1])
for name, f in (("tunnel", sys.argv[2]), ("installation", sys.argv[3])):
    per = collections.defaultdict(collections.Counter)
    for line in open(f):
        p = line.strip().split(",")
        if len(p) < 4 or not p[1].strip().isdigit():
            continue
        per[re.sub(r"-\d+$", "", p[0])][p[3].split(":")[1].replace("sys_enter_", "")] += int(p[1])
    def fmt(c):
        rest = " ".join("%s %.2f" % (k, v / n) for k, v in sorted(c.items()) if k != "sys_enter" and v / n >= 0.01)
        return "%.2f (%s)" % (c["sys_enter"] / n, rest)
    total = collections.Counter()
    for c in per.values():
        total.update(c)
    print("%s process: %s" % (name, fmt(total)))
    for th, c in sorted(per.items(), key=lambda x: -x[1]["sys_enter"]):
        if c["sys_enter"] / n >= 0.05:
            print("  %s threads: %s" % (th, fmt(c)))
print("system calls per request over %d relayed requests" % n)
PY
exec 7>&- 8>&-
wait || true
