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
