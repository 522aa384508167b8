#!/usr/bin/env bash
# Bytes per second of downloads through relay, tunnel and agent (1 and 8 at once) beside
# iperf3 -P 1 and -P 8 on the same loopback, interleaved, best of three rounds each.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
bench=${TC_BUILD_DIR:-$root/build}/local-tarvocloud/tarvorp/agent/local_tarvocloud_tarvorp_relay_bench
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
iperf() {
  iperf3 -s -1 -p "$port" -B 127.0.0.1 >/dev/null 2>&1 &
  sleep 0.3
  iperf3 -c 127.0.0.1 -p "$port" -P "$1" -t 3 -J | python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/8)'
  wait
}
relay() {
  "$bench" --benchmark_filter="BM_Relay/$1/" --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["bytes_per_second"])'
}
for n in 1 8; do
  best_r=0; best_i=0
  for round in 1 2 3; do
    r=$(relay "$n"); i=$(iperf "$n")
    best_r=$(python3 -c "print(max($best_r,$r))"); best_i=$(python3 -c "print(max($best_i,$i))")
  done
  python3 -c "print('downloads $n: relay %.2f GB/s, iperf3 %.2f GB/s, ratio %.2f' % ($best_r/1e9, $best_i/1e9, $best_r/$best_i))"
done
