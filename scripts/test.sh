#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   1. everything under AddressSanitizer + UndefinedBehaviorSanitizer,
#   2. the helper side (dispatcher, stream link, helper, service) under ThreadSanitizer,
#   3. every fuzz target for a short bounded time (12 s each; fuzz/run.sh 600 for the long run),
#   4. the real-kernel checks under qemu, when present,
#   5. the Debian package: lintian, then installed on a booted Debian 12 with systemd under qemu,
#   6. the Debian 13 package: built with dpkg-buildpackage (and its unit tests) in a clean Debian 13
#      environment, judged by Debian 13's lintian, appstreamcli and desktop-file-validate, then
#      installed, upgraded and purged there (scripts/debian-release.sh trixie), then installed on a
#      booted Debian 13 (its kernel and systemd under qemu) with the checks of stage 5.
# Each stage prints how long it took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps"

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
# The Debian 13 environment (debootstrap and the build dependencies, kept in build/debian/trixie)
# is made in the background while the stages before it build: it mostly waits on the network and
# the disk. A second run finds it ready.
mkdir -p build
prepare_log=$root/build/debian-trixie-prepare.log
"${as_root[@]}" "$root/scripts/debian-release.sh" trixie --prepare >"$prepare_log" 2>&1 &
prepare=$!
trap 'kill "$prepare" 2>/dev/null || true' EXIT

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
echo "== Debian 13 package"
debian13() {
  local made=0
  wait "$prepare" || made=$?
  cat "$prepare_log"
  ((made == 0)) || { echo "the Debian 13 environment could not be made"; return 1; }
  "${as_root[@]}" "$root/scripts/debian-release.sh" trixie
}
timed "Debian 13 package" debian13
echo "== Debian 13 package on a booted Debian 13 under qemu"
deb13=$(ls -t "$root"/build/debian/trixie/result/trevlo_*.deb | head -n1)
timed "Debian 13 system" "${as_root[@]}" env TREVLO_SYSTEM_DEB="$deb13" "$root/tests/system/run.sh" trixie
echo "== all tests passed"
