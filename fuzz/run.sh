#!/usr/bin/env bash
# Builds the fuzz targets (preset `fuzz`, clang) and runs each for N seconds
# (default 20) against its seed corpus. Fails on any crash, sanitizer report
# or hang.
#   fuzz/run.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
jobs=${TREVLO_JOBS:-$(nproc)}
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target trevlo_fuzz_targets -j "$jobs"

shopt -s nullglob
targets=(build/fuzz/fuzz/*_fuzz)
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "fuzz: no targets built"
  exit 1
fi

for target in "${targets[@]}"; do
  name=$(basename "$target" _fuzz)
  seeds="$root/fuzz/corpus/$name"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  echo "== fuzz $name for ${seconds}s"
  # New inputs go to the scratch corpus; the seeds stay untouched.
  "$target" -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 "$work" "$seeds"
  rm -rf "$work"
  trap - EXIT
done
