#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   1. everything under AddressSanitizer + UndefinedBehaviorSanitizer,
#   2. the helper side (dispatcher, stream link, helper, service) under ThreadSanitizer,
#   3. every fuzz target for a short bounded time (12 s each; fuzz/run.sh 600 for the long run),
#   4. the real-kernel checks under qemu, when present,
#   5. the Debian package of this machine's release: lintian, then installed on this machine's
#      system booted under qemu (its kernel, systemd as PID 1),
#   6. the package of the other supported release (Debian 13 on Debian 12, Debian 12 on Debian 13):
#      built with dpkg-buildpackage (and its unit tests) in a clean environment of that release,
#      judged by its lintian, appstreamcli and desktop-file-validate, then installed, upgraded and
#      purged there (scripts/debian-release.sh <suite>), then installed on that release booted
#      under qemu (its kernel and systemd) with the checks of stage 5,
#   7. the next release: the tree configured and built (the release preset with its tests, none
#      run) on Debian testing, in a clean environment of it (scripts/debian-release.sh testing
#      --build), so that a failure only a newer CMake, compiler or Qt shows is seen before it ships;
#      made and built in the background from the start, at the lowest priority, so it takes only
#      what the other stages leave of the processors.
# Each stage prints how long it took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps"

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
# The other supported release: Debian 12 where this machine runs Debian 13, else Debian 13.
if [[ $(. /etc/os-release && echo "${VERSION_CODENAME:-}") == trixie ]]; then
  other=bookworm other_name="Debian 12"
else
  other=trixie other_name="Debian 13"
fi
# Its environment (debootstrap and the build dependencies, kept in build/debian/<suite>) is made in
# the background while the stages before it build: it mostly waits on the network and the disk.
# A second run finds it ready.
mkdir -p build
prepare_log=$root/build/debian-$other-prepare.log
"${as_root[@]}" "$root/scripts/debian-release.sh" "$other" --prepare >"$prepare_log" 2>&1 &
prepare=$!
# Debian testing's environment, and then the tree's build in it, the same way.
next_log=$root/build/debian-testing.log
{ "${as_root[@]}" "$root/scripts/debian-release.sh" testing --prepare &&
  "${as_root[@]}" nice -n 19 "$root/scripts/debian-release.sh" testing --build; } >"$next_log" 2>&1 &
next=$!
trap 'kill "$prepare" "$next" 2>/dev/null || true' EXIT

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

# The other release's package (stage 6) is built and judged in the background from here on: the
# stages before it run one process at a time (the fuzzers, qemu's single processor), so its
# compiler gets the other processor, in place of both after the booted system's hour of emulation.
# (Its environment is ready by now, as a rule: making it waits on the network, not the processors.)
other_log=$root/build/debian-$other-package.log
prepared=0
wait "$prepare" || prepared=$?
{ status=$prepared start=$SECONDS
  cat "$prepare_log"
  if ((status == 0)); then
    "${as_root[@]}" "$root/scripts/debian-release.sh" "$other" || status=$?
  else
    echo "the $other_name environment could not be made"
  fi
  echo "(built and judged in the background in $((SECONDS - start)) s)"
  exit "$status"; } >"$other_log" 2>&1 &
other_build=$!
trap 'kill "$prepare" "$next" "$other_build" 2>/dev/null || true' EXIT

if [[ -x "$root/fuzz/run.sh" ]]; then
  echo "== fuzz"
  timed fuzz "$root/fuzz/run.sh" "${TREVLO_FUZZ_SECONDS:-12}"
fi
if [[ -x "$root/tests/vm/run.sh" ]]; then
  echo "== real kernel under qemu"
  timed "real kernel" "$root/tests/vm/run.sh"
fi
echo "== Debian package on this machine's system booted under qemu"
timed "package and system" "$root/tests/booted_package/run.sh"
echo "== $other_name package"
other_release() {
  local status=0
  wait "$other_build" || status=$?
  cat "$other_log"
  return "$status"
}
timed "$other_name package" other_release
echo "== $other_name package on a booted $other_name under qemu"
other_deb=$(ls -t "$root/build/debian/$other/result"/trevlo_*.deb | head -n1)
timed "$other_name system" "${as_root[@]}" env TREVLO_SYSTEM_DEB="$other_deb" "$root/tests/booted_package/run.sh" "$other"
echo "== Debian testing: configure and build"
next_build() {
  local status=0
  wait "$next" || status=$?
  cat "$next_log"
  return "$status"
}
timed "Debian testing build" next_build
echo "== all tests passed"
