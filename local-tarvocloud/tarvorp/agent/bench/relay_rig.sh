# The two-process rig of relay_vs_nginx.sh two, for the scripts that count what one request
# costs in each process. Sourced with bench and dir set; the arrays tunnel_wrap and inst_wrap,
# when set, prefix each process's command. rig_start sets tp and ip (the two processes), url,
# token, and warms the path: connections, kept streams and per-thread buffers are made once.
rig_start() {
  local relay cloud
  mkfifo "$dir/t.in" "$dir/i.in"
  "${tunnel_wrap[@]}" "$bench" serve tunnel <"$dir/t.in" >"$dir/t.out" &
  tp=$!
  exec 7>"$dir/t.in"
  for _ in $(seq 100); do [ -s "$dir/t.out" ] && break; sleep 0.1; done
  read -r _ relay _ cloud _ token <"$dir/t.out"
  "${inst_wrap[@]}" "$bench" serve installation "$cloud" <"$dir/i.in" >"$dir/i.out" &
  ip=$!
  exec 8>"$dir/i.in"
  for _ in $(seq 100); do [ -s "$dir/i.out" ] && break; sleep 0.1; done
  url="http://$relay/tvr1/1_0/small"
  for _ in $(seq 100); do curl -sf -o /dev/null -H "X-Cloud-Auth: $token" "$url" && break; sleep 0.1; done
  wrk -t2 -c32 -d1s -H "X-Cloud-Auth: $token" "$url" >/dev/null
}
