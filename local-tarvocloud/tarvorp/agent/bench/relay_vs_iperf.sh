#!/usr/bin/env bash
# Bytes per second of downloads through relay, tunnel and agent (1 and 8 at once), plain and
# with the agent's connection over TLS, beside iperf3 -P 1 (and -P 8 for reference) on the
# same loopback and beside a reverse SSH tunnel (ssh -R, aes128-gcm, Debian's OpenSSH with an
# sshd of its own on a loopback port and keys made here) carrying the same downloads from the
# same site: interleaved, best of three rounds each.
# With RELAY_BENCH_BEFORE naming another build of the benchmark (the code before a change),
# its figures (plain and over TLS) run in the same rounds and print alongside.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../../.." && pwd)
bench=${TC_BUILD_DIR:-$root/build}/local-tarvocloud/tarvorp/agent/local_tarvocloud_tarvorp_relay_bench
before=${RELAY_BENCH_BEFORE:-}
dir=$(mktemp -d)
# Each step may find nothing to stop; under set -e a failed one would skip the clean-up after it.
trap 'kill $(jobs -p) 2>/dev/null || true; [ -f "$dir/sshd.pid" ] && kill "$(cat "$dir/sshd.pid")" 2>/dev/null || true; rm -rf "$dir"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
iperf() {
  iperf3 -s -1 -p "$port" -B 127.0.0.1 >/dev/null 2>&1 &
  sleep 0.3
  iperf3 -c 127.0.0.1 -p "$port" -P "$1" -t 3 -J | python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/8)'
  wait
}
run() {  # binary benchmark downloads -> "bytes/s cpu-seconds-per-GB" (the whole process's CPU)
  "$1" --benchmark_filter="$2/$3/" --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["bytes_per_second"], b["cpu_time"]/1e3/(b["bytes_per_iteration"]/1e9))'
}
max() { python3 -c "print(max($1,$2))"; }
min() { python3 -c "print(min($1,$2))"; }

# The reverse SSH tunnel: the site alone in one process; ssh -R from the "installation" makes
# sshd listen on a loopback port of the "cloud" and carry what comes there to the site.
mkdir -p /run/sshd 2>/dev/null || true  # sshd run as root wants its privilege separation folder
ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key"
cp "$dir/user_key.pub" "$dir/authorized_keys"
chmod 600 "$dir/authorized_keys"
sshd_port=$(free_port)
fwd_port=$(free_port)
cat >"$dir/sshd_config" <<CONF
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile $dir/sshd.pid
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AllowTcpForwarding yes
Ciphers aes128-gcm@openssh.com
Compression no
LogLevel ERROR
CONF
/usr/sbin/sshd -f "$dir/sshd_config" -E "$dir/sshd.log"
mkfifo "$dir/site.in"
"$bench" serve site <"$dir/site.in" >"$dir/site.out" &
exec {site_fd}>"$dir/site.in"
for _ in $(seq 100); do [ -s "$dir/site.out" ] && break; sleep 0.1; done
read -r _ site <"$dir/site.out"
ssh -N -q -o Ciphers=aes128-gcm@openssh.com -o Compression=no -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o ExitOnForwardFailure=yes -o BatchMode=yes -i "$dir/user_key" \
  -p "$sshd_port" -R "127.0.0.1:$fwd_port:$site" "$(id -un)@127.0.0.1" &
for _ in $(seq 100); do python3 -c "import socket; socket.create_connection(('127.0.0.1',$fwd_port),1)" 2>/dev/null && break; sleep 0.1; done
export RELAY_BENCH_PEER=127.0.0.1:$fwd_port

echo "load: $(uptime)"
for n in 1 8; do
  best_r=0 best_t=0 best_s=0 best_b=0 best_bt=0 best_i1=0 best_in=0 cpu_r=1e9 cpu_t=1e9 cpu_b=1e9 cpu_bt=1e9
  for round in 1 2 3; do
    if [ -n "$before" ]; then
      read -r b c < <(run "$before" BM_Relay "$n")
      best_b=$(max "$best_b" "$b"); cpu_b=$(min "$cpu_b" "$c")
      read -r b c < <(run "$before" BM_RelayTLS "$n")
      best_bt=$(max "$best_bt" "$b"); cpu_bt=$(min "$cpu_bt" "$c")
    fi
    read -r r c < <(run "$bench" BM_Relay "$n"); best_r=$(max "$best_r" "$r"); cpu_r=$(min "$cpu_r" "$c")
    read -r t c < <(run "$bench" BM_RelayTLS "$n"); best_t=$(max "$best_t" "$t"); cpu_t=$(min "$cpu_t" "$c")
    read -r s _ < <(run "$bench" BM_Peer "$n"); best_s=$(max "$best_s" "$s")
    best_i1=$(max "$best_i1" "$(iperf 1)")
    if [ "$n" != 1 ]; then best_in=$(max "$best_in" "$(iperf "$n")"); fi
  done
  python3 - "$n" "$best_r" "$best_t" "$best_s" "$best_b" "$best_i1" "$best_in" "$cpu_r" "$cpu_t" "$cpu_b" "$best_bt" "$cpu_bt" <<'PY'
import sys
n, r, t, s, b, i1, i_n, cr, ct, cb, bt, cbt = sys.argv[1], *map(float, sys.argv[2:])
ref = f", iperf3 -P {n} {i_n/1e9:.2f} GB/s" if n != "1" else ""
print(f"downloads {n}: relay {r/1e9:.2f} GB/s ({cr:.2f} CPU s/GB), iperf3 -P 1 {i1/1e9:.2f} GB/s, ratio {r/i1:.2f}{ref}")
print(f"downloads {n}: relay, agent over TLS {t/1e9:.2f} GB/s ({ct:.2f} CPU s/GB), ratio {t/i1:.2f}; "
      f"ssh -R {s/1e9:.2f} GB/s; TLS relay / ssh -R {t/s:.2f}")
if b:
    print(f"downloads {n}: before {b/1e9:.2f} GB/s ({cb:.2f} CPU s/GB), ratio {b/i1:.2f}")
    print(f"downloads {n}: before, agent over TLS {bt/1e9:.2f} GB/s ({cbt:.2f} CPU s/GB), ratio {bt/i1:.2f}; "
          f"TLS relay / ssh -R {bt/s:.2f}")
PY
done
echo "load: $(uptime)"
exec {site_fd}>&-
