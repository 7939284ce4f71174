#!/usr/bin/env bash
# Measures what trevlo-helper costs while connected with the flag on: CPU time, resident memory and
# wake-ups (context switches of all its threads) over a window, against the stand-in service.
#
#   tests/helper/measure_helper_cost.sh [build dir, default build/release] [seconds, default 60]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
seconds=${2:-60}
helper=$build/helper/trevlo-helper
service=$build/tests/helper/vhid-test-service

dir=$(mktemp -d /tmp/trevlo-helper-cost-XXXXXX)
cleanup() {
  [[ -n ${helper_pid:-} ]] && kill -TERM "$helper_pid" 2>/dev/null || true
  [[ -n ${service_pid:-} ]] && kill -TERM "$service_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

"$service" "$dir/vhid.sock" > "$dir/service.log" &
service_pid=$!
until grep -q '^listening' "$dir/service.log" 2>/dev/null; do sleep 0.1; done

printf on > "$dir/state"
TREVLO_VHID_SOCKET=$dir/vhid.sock TREVLO_STATE_FILE=$dir/state "$helper" > "$dir/helper.log" &
helper_pid=$!
until grep -q 'virtual mouse READY' "$dir/helper.log" 2>/dev/null; do sleep 0.1; done

# On-CPU time of all threads in ns (schedstat), finer than the 10 ms ticks of /proc/<pid>/stat.
cpu_ns() { cat /proc/"$helper_pid"/task/*/schedstat | awk '{s += $1} END {printf "%d", s}'; }
switches() { cat /proc/"$helper_pid"/task/*/status | awk '/ctxt_switches/ {s += $2} END {print s}'; }
involuntary() { cat /proc/"$helper_pid"/task/*/status | awk '/^nonvoluntary_ctxt_switches/ {s += $2} END {print s}'; }
reports() { grep -c ' 06 00 0c' "$dir/service.log" || true; }

cpu0=$(cpu_ns); switches0=$(switches); involuntary0=$(involuntary); reports0=$(reports); t0=$(date +%s.%N)
sleep "$seconds"
cpu1=$(cpu_ns); switches1=$(switches); involuntary1=$(involuntary); reports1=$(reports); t1=$(date +%s.%N)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$helper_pid/status")
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$helper_pid/status")
threads=$(ls "/proc/$helper_pid/task" | wc -l)

awk -v t0="$t0" -v t1="$t1" -v dc="$((cpu1 - cpu0))" -v ds="$((switches1 - switches0))" -v di="$((involuntary1 - involuntary0))" \
    -v dr="$((reports1 - reports0))" -v rss="$rss" -v hwm="$hwm" -v threads="$threads" 'BEGIN {
  w = t1 - t0; cpu = dc / 1e9
  printf "window            %.1f s\n", w
  printf "CPU time          %.3f s (%.4f%% of one core)\n", cpu, 100 * cpu / w
  printf "resident memory   %.1f MB now, %.1f MB peak\n", rss / 1024, hwm / 1024
  printf "wake-ups          %.1f /s (context switches of its %d threads, %.1f /s of them involuntary)\n", ds / w, threads, di / w
  printf "reports sent      %d (%.2f /s)\n", dr, dr / w
}'
