#!/usr/bin/env bash
# Idle cost of a headless Trevlo: resident memory, CPU time, threads and context switches over a
# quiet period (nothing plugged or changed); the same for its flag guardian, with its private
# memory (USS: the pages no other process shares). Builds nothing: pass the binary, or it takes the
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

guardian=$(awk -v parent="$pid" '$2 == "(trevlo-guardian)" && $4 == parent {print $1}' /proc/[0-9]*/stat 2>/dev/null || true)
[[ -n $guardian ]] || { echo "idle: Trevlo ($pid) has no flag guardian" >&2; kill -TERM "$pid"; exit 1; }

switches() { awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print s}' /proc/${1:-$pid}/task/*/status; }
cpu() { awk '{print $14 + $15}' /proc/${1:-$pid}/stat; }
s0=$(switches) c0=$(cpu) g0=$(switches "$guardian") gc0=$(cpu "$guardian")
sleep "$seconds"
s1=$(switches) c1=$(cpu) g1=$(switches "$guardian") gc1=$(cpu "$guardian")
echo "threads:           $(ls /proc/$pid/task | wc -l)"
echo "resident memory:   $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
echo "CPU in ${seconds} s:      $((c1 - c0)) ticks of 1/$(getconf CLK_TCK) s"
echo "context switches:  $((s1 - s0)) in ${seconds} s (all threads, voluntary and not)"
ps -o rss=,time= -p "$pid" | awk '{print "ps rss,time:       " $1 " kB, " $2}'
echo "guardian ($guardian):"
echo "  threads:         $(ls /proc/$guardian/task | wc -l)"
echo "  wake-ups:        $((g1 - g0)) context switches in ${seconds} s"
echo "  CPU in ${seconds} s:    $((gc1 - gc0)) ticks"
echo "  private (USS):   $(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s, "kB"}' /proc/$guardian/smaps_rollup)"
echo "  resident (RSS):  $(awk '/^Rss:/ {print $2, "kB"}' /proc/$guardian/smaps_rollup)"
echo "  proportional:    $(awk '/^Pss:/ {print $2, "kB"}' /proc/$guardian/smaps_rollup) (PSS)"
kill -TERM "$pid"
wait "$pid" && rc=0 || rc=$?
echo "quit:              exit status $rc, flag \"$(cat "$d/state")\""
