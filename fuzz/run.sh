#!/usr/bin/env bash
# Builds the fuzz targets (preset `fuzz`, clang) and runs each for N seconds against its seed
# corpus (corpus/<name>/) with its dictionary (dict/<name>.dict). Fails on any crash, sanitizer
# report, hang or failed check, and prints each target's inputs, inputs per second and CPU time.
#
#   fuzz/run.sh [seconds] [target...]      default: 12 seconds (as in CI), every target
#   fuzz/run.sh 600                        the long run: ten minutes per target, one after another
#   fuzz/run.sh 600 settings_loader        one target
#
# Each target runs as one process on one core. New inputs go to a scratch corpus that is removed
# afterwards; an input that finds a fault is written as crash-*/timeout-* in the current directory
# and belongs in the target's seed corpus once the fault is fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-12}
shift || true
jobs=${TREVLO_JOBS:-$(nproc)}
cd "$root"

cmake --preset fuzz >/dev/null
if [[ $# -gt 0 ]]; then
  cmake --build build/fuzz --target "${@/%/_fuzz}" -j "$jobs"
  targets=("${@/#/build/fuzz/fuzz/}")
  targets=("${targets[@]/%/_fuzz}")
else
  cmake --build build/fuzz --target trevlo_fuzz_targets -j "$jobs"
  shopt -s nullglob
  targets=(build/fuzz/fuzz/*_fuzz)
fi
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "fuzz: no targets built"
  exit 1
fi

# Largest input per target: a stream of a dozen frames (the targets' frame limit is 45 bytes), one
# request payload (the frame limit is 1024), a settings file, a plug and unplug of one device (four
# records as the kernel sends them; a record can be as short as 30 bytes). The time per input grows
# with its length, so a limit beyond what a case needs only slows the target down.
max_len() {
  case $1 in
    frame_reader) echo 512 ;;
    request_codec) echo 1100 ;;
    settings_loader) echo 2048 ;;
    device_properties) echo 512 ;;
    *) echo 4096 ;;
  esac
}

# Further options per target. The device records' target reaches all its code within seconds; the
# entropic schedule's bookkeeping of rare features then took over a third of its time and the rate
# kept falling, while the plain schedule finds as many features in the same time at twice the rate.
options() {
  case $1 in
    device_properties) echo -entropic=0 ;;
  esac
}

# Inputs are small and short-lived: a small quarantine keeps the allocator's memory hot, and no
# allocation stacks are recorded (most of the targets' time is in the allocator). A report then
# lacks the stacks of the allocation and the free; running the found input again with the
# defaults (`build/fuzz/fuzz/<name>_fuzz crash-...`) gives them.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:malloc_context_size=0:max_malloc_fill_size=0}

summary=()
for target in "${targets[@]}"; do
  name=$(basename "$target" _fuzz)
  seeds="$root/fuzz/corpus/$name"
  dict=()
  [[ -f "$root/fuzz/dict/$name.dict" ]] && dict=(-dict="$root/fuzz/dict/$name.dict")
  work=$(mktemp -d)
  log=$(mktemp)
  trap 'rm -rf "$work" "$log"' EXIT
  echo "== fuzz $name for ${seconds}s"
  status=0
  TIMEFORMAT='%U %S'
  read -r -a extra <<<"$(options "$name")"
  { time "$target" -max_total_time="$seconds" -max_len="$(max_len "$name")" -timeout=20 -rss_limit_mb=4096 \
      -print_final_stats=1 "${extra[@]}" "${dict[@]}" "$work" "$seeds" 2>"$log" || status=$?; } 2>"$log.cpu"
  if [[ $status -ne 0 ]]; then
    # The whole report: its stacks come before the shadow memory's map and the statistics.
    grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' "$log" | tail -n 150
    echo "fuzz: $name failed (status $status)"
    exit "$status"
  fi
  grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)' "$log" | tail -n 40
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cpu=$(awk '{printf "%.1f", $1 + $2}' "$log.cpu")
  per_cpu=$(awk -v r="$runs" -v c="$cpu" 'BEGIN { if (c > 0) printf "%d", r / c; else print "-" }')
  summary+=("$(printf '%-26s %12s inputs  %8s/s wall  %8s/s per CPU second (%ss CPU)' "$name" "$runs" "$rate" "$per_cpu" "$cpu")")
  rm -rf "$work" "$log" "$log.cpu"
  trap - EXIT
done

echo "== fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
