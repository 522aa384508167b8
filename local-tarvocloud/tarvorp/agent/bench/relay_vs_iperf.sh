#!/usr/bin/env bash
# Bytes per second of downloads through relay, tunnel and agent (1 and 8 at once) beside
# iperf3 -P 1 and -P 8 on the same loopback, interleaved, best of three rounds each.
# With RELAY_BENCH_BEFORE naming another build of the benchmark (the code before a change),
# its figures run in the same rounds and print alongside.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
bench=${TC_BUILD_DIR:-$root/build}/local-tarvocloud/tarvorp/agent/local_tarvocloud_tarvorp_relay_bench
before=${RELAY_BENCH_BEFORE:-}
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
iperf() {
  iperf3 -s -1 -p "$port" -B 127.0.0.1 >/dev/null 2>&1 &
  sleep 0.3
  iperf3 -c 127.0.0.1 -p "$port" -P "$1" -t 3 -J | python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/8)'
  wait
}
relay() {  # binary downloads -> "bytes/s cpu-seconds-per-GB" (the whole process's CPU)
  "$1" --benchmark_filter="BM_Relay/$2/" --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["bytes_per_second"], b["cpu_time"]/1e3/(b["bytes_per_iteration"]/1e9))'
}
echo "load: $(uptime)"
for n in 1 8; do
  best_r=0; best_i=0; best_b=0; cpu_r=1e9; cpu_b=1e9
  for round in 1 2 3; do
    if [ -n "$before" ]; then
      read -r b c < <(relay "$before" "$n")
      best_b=$(python3 -c "print(max($best_b,$b))"); cpu_b=$(python3 -c "print(min($cpu_b,$c))")
    fi
    read -r r c < <(relay "$bench" "$n"); i=$(iperf "$n")
    best_r=$(python3 -c "print(max($best_r,$r))"); best_i=$(python3 -c "print(max($best_i,$i))")
    cpu_r=$(python3 -c "print(min($cpu_r,$c))")
  done
  python3 -c "print('downloads $n: relay %.2f GB/s, iperf3 %.2f GB/s, ratio %.2f, %.2f CPU s/GB' % ($best_r/1e9, $best_i/1e9, $best_r/$best_i, $cpu_r))"
  if [ -n "$before" ]; then
    python3 -c "print('downloads $n: before %.2f GB/s, ratio %.2f, %.2f CPU s/GB' % ($best_b/1e9, $best_b/$best_i, $cpu_b))"
  fi
done
echo "load: $(uptime)"
