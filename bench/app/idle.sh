#!/usr/bin/env bash
# Idle cost of a headless Trevlo: resident memory, CPU time, threads and context switches over a
# quiet period (nothing plugged or changed). Builds nothing: pass the binary, or it takes the
# release build.
#
#   bench/app/idle.sh [path/to/Trevlo] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/release/app/Trevlo}
seconds=${2:-30}
[[ -x $bin ]] || { echo "idle: $bin is not built" >&2; exit 1; }

d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
mkdir -p "$d/home" "$d/run"
chmod 700 "$d/run"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$d/home" XDG_RUNTIME_DIR="$d/run" \
  TREVLO_STATE_FILE="$d/state" "$bin" &
pid=$!
for _ in $(seq 100); do [[ -s $d/state ]] && break; sleep 0.1; done
sleep 1

switches() { awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print s}' /proc/$pid/task/*/status; }
cpu() { awk '{print $14 + $15}' /proc/$pid/stat; }
s0=$(switches) c0=$(cpu)
sleep "$seconds"
s1=$(switches) c1=$(cpu)
echo "threads:           $(ls /proc/$pid/task | wc -l)"
echo "resident memory:   $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
echo "CPU in ${seconds} s:      $((c1 - c0)) ticks of 1/$(getconf CLK_TCK) s"
echo "context switches:  $((s1 - s0)) in ${seconds} s (all threads, voluntary and not)"
ps -o rss=,time= -p "$pid" | awk '{print "ps rss,time:       " $1 " kB, " $2}'
kill -TERM "$pid"
wait "$pid" && rc=0 || rc=$?
echo "quit:              exit status $rc, flag \"$(cat "$d/state")\""
