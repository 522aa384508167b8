#!/usr/bin/env bash
# Bytes per second through one multiplexed loopback connection (1 and 8 streams, plain and
# TLS) beside iperf3 -P 1 on the same loopback (one TCP connection is the physical path of
# both), with iperf3 -P 8 printed for reference; interleaved, best of three rounds each.
# With MUX_BENCH_BEFORE naming another build of the benchmark (the code before a change),
# its figures run in the same rounds and print alongside. The TLS lines also give the share
# of what `openssl speed` seals on one core that they reach, measured in the same rounds (on a
# shared machine one figure taken before them can be half or twice what the core does while
# they run).
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
bench=${TC_BUILD_DIR:-$root/build}/local-tarvocloud/lib/mux/local_tarvocloud_lib_mux_bench
before=${MUX_BENCH_BEFORE:-}
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
iperf() {  # streams -> bytes/s received
  iperf3 -s -1 -p "$port" -B 127.0.0.1 >/dev/null 2>&1 &
  sleep 0.3
  iperf3 -c 127.0.0.1 -p "$port" -P "$1" -t 3 -J | python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/8)'
  wait
}
muxbps() {  # binary streams [bench] -> bytes/s
  "$1" --benchmark_filter="${3:-BM_Streams}/$2/" --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["bytes_per_second"])'
}
# What one core seals with AES-128-GCM in 16 KiB records (the largest TLS record), for the
# TLS lines: a stream over TLS cannot pass what its sealing thread does alone.
sealbps() {
  openssl speed -evp aes-128-gcm -bytes 16384 -seconds 1 2>/dev/null |
    awk '$1 == "AES-128-GCM" {v=$2; sub(/k$/, "", v); print v * 1000}'
}
seal=$(sealbps)
python3 -c "print('openssl speed -evp aes-128-gcm -bytes 16384: %.2f GB/s' % ($seal/1e9))"
echo "load: $(uptime)"
for n in 1 8; do
  best_m=0; best_i=0; best_b=0; best_p=0
  for round in 1 2 3; do
    if [ -n "$before" ]; then b=$(muxbps "$before" "$n"); best_b=$(python3 -c "print(max($best_b,$b))"); fi
    m=$(muxbps "$bench" "$n"); i=$(iperf 1)
    best_m=$(python3 -c "print(max($best_m,$m))"); best_i=$(python3 -c "print(max($best_i,$i))")
    if [ "$n" != 1 ]; then p=$(iperf "$n"); best_p=$(python3 -c "print(max($best_p,$p))"); fi
  done
  python3 -c "print('streams $n: mux %.2f GB/s, iperf3 -P 1 %.2f GB/s, ratio %.2f' % ($best_m/1e9, $best_i/1e9, $best_m/$best_i))"
  if [ "$n" != 1 ]; then python3 -c "print('streams $n: iperf3 -P $n %.2f GB/s, ratio %.2f' % ($best_p/1e9, $best_m/$best_p))"; fi
  if [ -n "$before" ]; then
    python3 -c "print('streams $n: before %.2f GB/s, ratio %.2f' % ($best_b/1e9, $best_b/$best_i))"
  fi
  # The same over TLS (iperf3's figure is plain TCP: the ratio is what encryption leaves).
  best_t=0; best_tb=0
  for round in 1 2 3; do
    if [ -n "$before" ]; then b=$(muxbps "$before" "$n" BM_StreamsTLS); best_tb=$(python3 -c "print(max($best_tb,$b))"); fi
    t=$(muxbps "$bench" "$n" BM_StreamsTLS); best_t=$(python3 -c "print(max($best_t,$t))")
    s=$(sealbps); seal=$(python3 -c "print(max($seal,$s))")
  done
  python3 -c "print('streams $n: mux over TLS %.2f GB/s, ratio %.2f, of openssl speed %.2f (%.2f GB/s, best of its rounds)' % ($best_t/1e9, $best_t/$best_i, $best_t/$seal, $seal/1e9))"
  if [ -n "$before" ]; then
    python3 -c "print('streams $n: before over TLS %.2f GB/s, ratio %.2f, of openssl speed %.2f' % ($best_tb/1e9, $best_tb/$best_i, $best_tb/$seal))"
  fi
done
echo "load: $(uptime)"
