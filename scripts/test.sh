#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   1. everything under AddressSanitizer + UndefinedBehaviorSanitizer,
#   2. the helper side (dispatcher, stream link, helper, service) under ThreadSanitizer,
#   3. every fuzz target for a short bounded time (12 s each; fuzz/run.sh 600 for the long run),
#   4. the real-kernel checks under qemu, when present,
#   5. the Debian package: lintian, then installed on a booted Debian 12 with systemd under qemu.
# The Debian 13 build of the package (scripts/debian-release.sh trixie) is a command of its own: a
# fresh machine needs about half an hour for it, more than this command's time allows.
# Each stage prints how long it took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps"

jobs=${TREVLO_JOBS:-$(nproc)}
timed() { # <stage name> <command...>
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "== $name took $((SECONDS - start)) s"
}
run_preset() {
  local preset=$1
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests"
  ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" --timeout 300
}

timed asan run_preset asan
timed tsan run_preset tsan

if [[ -x "$root/fuzz/run.sh" ]]; then
  echo "== fuzz"
  timed fuzz "$root/fuzz/run.sh" "${TREVLO_FUZZ_SECONDS:-12}"
fi
if [[ -x "$root/tests/vm/run.sh" ]]; then
  echo "== real kernel under qemu"
  timed "real kernel" "$root/tests/vm/run.sh"
fi
echo "== Debian package on a booted systemd under qemu"
timed "package and system" "$root/tests/system/run.sh"
echo "== all tests passed"
