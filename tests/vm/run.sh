#!/usr/bin/env bash
# Real-kernel checks: boots Debian's own kernel under qemu with an initramfs holding busybox, the HID
# and input modules, Trevlo's programs and their shared libraries, udevd with the input rules and
# libinput's quirks (for the touchpad check), and runs tests/vm/guest.sh inside.
# The build machines have no input devices, no /dev/uhid and no /dev/uinput; the guest has both.
#
#   tests/vm/run.sh            installs what is missing, builds (release preset), boots, reports
#
# Exit status 0 only when every check passed. Until the application, the helper and the service all
# exist as build targets, the checks that need a missing one are skipped with a message; once all
# three exist, a skipped check is a failure.
set -euo pipefail
trap 'echo "vm: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
"$root/scripts/install-deps"

preset=release
stage=vm
. "$root/tests/lib.sh" # now, took, die
t_start=$(now)
build=$root/build/$preset
vmdir=$root/build/vm
mkdir -p "$vmdir"

# --- the kernel: the newest installed one whose modules are present, uncompressed once and cached.
. "$root/tests/vm/kernel.sh"
find_kernel kernel/drivers/hid
vmlinux=$vmdir/vmlinux-$kver

is_elf() { [[ $(head -c 4 "$1" | od -An -c | tr -d ' ') == '177ELF' ]]; }

# bzImage holds the kernel as a compressed payload: find its stream (XZ on Debian 12, zstd on
# Debian 13, gzip elsewhere) and unpack it. What follows the stream makes the tools complain; the
# kernel is there all the same.
extract_vmlinux() {
  local tmp=$vmlinux.tmp magic off
  for magic in '\xFD7zXZ\x00' '\x28\xB5\x2F\xFD' '\x1F\x8B\x08'; do
    for off in $(LC_ALL=C grep -obUaP "$magic" "$vmlinuz" | cut -d: -f1); do
      case $magic in
        *7zXZ*) tail -c +$((off + 1)) "$vmlinuz" | xz -dc --single-stream >"$tmp" 2>/dev/null || true ;;
        *B5*) tail -c +$((off + 1)) "$vmlinuz" | zstd -dcq >"$tmp" 2>/dev/null || true ;;
        *) tail -c +$((off + 1)) "$vmlinuz" | gzip -dc >"$tmp" 2>/dev/null || true ;;
      esac
      if [[ -s $tmp ]] && is_elf "$tmp"; then
        mv "$tmp" "$vmlinux"
        return 0
      fi
    done
  done
  rm -f "$tmp"
  return 1
}
if [[ ! -s $vmlinux || $vmlinuz -nt $vmlinux ]]; then
  echo "vm: extracting vmlinux from $vmlinuz"
  extract_vmlinux || die "no XZ, zstd or gzip payload with an ELF kernel found in $vmlinuz"
fi

# --- the programs: build what exists as a target.
cmake --preset "$preset" >/dev/null
targets=$(cmake --build "$build" --target help | sed -n 's/^\([^/ ]*\): phony$/\1/p')
has_target() { grep -qx -- "$1" <<<"$targets"; }

want=(trevlo-vm-tool)
have_app=0 have_helper=0 have_service=0 have_probe=0 have_libinput=0
has_target Trevlo && have_app=1 && want+=(Trevlo)
has_target trevlo-helper && have_helper=1 && want+=(trevlo-helper)
has_target trevlo-vhid-service && have_service=1 && want+=(trevlo-vhid-service)
has_target trevlo-vm-device-probe && have_probe=1 && want+=(trevlo-vm-device-probe)
has_target trevlo-vm-libinput && have_libinput=1 && want+=(trevlo-vm-libinput)
have_guard=0
has_target service_touchpad_guard_test && have_guard=1 && want+=(service_touchpad_guard_test)
have_activity=0
has_target trevlo-activity && have_activity=1 && want+=(trevlo-activity)
strict=$((have_app && have_helper && have_service))
cmake --build "$build" --target "${want[@]}" -j "${TREVLO_JOBS:-$(nproc)}" >"$vmdir/build.log" 2>&1 ||
  { cat "$vmdir/build.log"; die "build failed"; }

echo "vm: kernel and build ready after $(took "$t_start")"
t_image=$(now)

binary() { # the built executable of a target
  find "$build" -path '*/CMakeFiles' -prune -o -type f -name "$1" -perm -u+x -print | head -n1
}

# --- the initramfs: two cpio archives, one after the other (the kernel unpacks both). The base
# holds busybox, the modules and the shared libraries and is rebuilt only when one of them changed;
# the top holds the programs under test, /init and the check settings and is made on every run.
base=$vmdir/base
top=$vmdir/top
rm -rf "$top"
mkdir -p "$top"/{etc,opt/trevlo/bin}

{ ldd /bin/busybox 2>&1 || true; } | grep -q "not a dynamic" ||
  die "/bin/busybox is not static (package busybox-static)"

for m in hid/hid hid/uhid hid/hid-generic input/evdev input/misc/uinput; do add_module "kernel/drivers/$m"; done
list_modules

# The programs under test, to /opt/trevlo/bin; their shared libraries and the dynamic loader go to
# the base at the paths where the host's loader found them.
libs=()
add_libs() {
  local lib
  while read -r lib; do libs+=("$lib"); done < <(
    { ldd "$1" 2>/dev/null || true; } | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
}
for t in trevlo-vm-tool Trevlo trevlo-helper trevlo-vhid-service trevlo-vm-device-probe trevlo-vm-libinput \
  service_touchpad_guard_test trevlo-activity; do
  has_target "$t" || continue
  exe=$(binary "$t")
  [[ -n $exe ]] || die "target $t built but its executable was not found under $build"
  cp "$exe" "$top/opt/trevlo/bin/$t"
  add_libs "$exe"
done
qt_plugins=""
if ((have_app || have_probe)); then
  offscreen=$(ls /usr/lib/*/qt6/plugins/platforms/libqoffscreen.so 2>/dev/null | head -n1)
  [[ -n $offscreen ]] || die "Qt's offscreen platform plugin not found (package qt6-base-dev)"
  libs+=("$offscreen")
  add_libs "$offscreen"
  qt_plugins=$(dirname "$(dirname "$offscreen")")
fi
# The touchpad check's observer: the real udevd (one binary, udevadm, started under the name
# systemd-udevd) with the rules that tag input devices and touchpads, a hwdb of the touchpad and
# input entries only, and libinput's udev helpers and quirks.
udev_rules=(60-input-id.rules 60-persistent-input.rules 70-touchpad.rules 80-libinput-device-groups.rules
  90-libinput-fuzz-override.rules)
udev_programs=(/lib/udev/libinput-device-group /lib/udev/libinput-fuzz-extract)
udev_files=()
if ((have_libinput)); then
  [[ -x /bin/udevadm ]] || die "/bin/udevadm missing (package udev)"
  [[ -d /usr/share/libinput ]] || die "/usr/share/libinput missing (package libinput-bin)"
  for f in /bin/udevadm "${udev_programs[@]}"; do
    [[ -x $f ]] || die "$f missing (packages udev, libinput-bin)"
    add_libs "$f"
  done
  for r in "${udev_rules[@]}"; do
    [[ -f /lib/udev/rules.d/$r ]] || die "/lib/udev/rules.d/$r missing (packages udev, libinput-bin)"
  done
  udev_files=(/bin/udevadm "${udev_programs[@]}" "${udev_rules[@]/#//lib/udev/rules.d/}"
    /lib/udev/hwdb.d/70-touchpad.hwdb /lib/udev/hwdb.d/60-input-id.hwdb /usr/share/libinput/*.quirks)
fi
mapfile -t libs < <(printf '%s\n' "${libs[@]}" | awk NF | LC_ALL=C sort -u)

# initrd.cpio is the base archive followed by the top one: the base part stays in place from run to
# run and only the top part behind it is cut off and written again.
initrd=$vmdir/initrd.cpio
# It is made again when one of its files or this script (which lays it out) changed.
manifest=$(stat -L -c '%n %s %Y' /bin/busybox "${module_files[@]}" "${libs[@]}" "${udev_files[@]}"
  sha256sum "${BASH_SOURCE[0]}")
base_size=$(cat "$vmdir/base.size" 2>/dev/null || echo 0)
if [[ $(cat "$vmdir/base.manifest" 2>/dev/null) != "$manifest" || ! -s $initrd ||
  $(stat -c %s "$initrd") -lt $base_size || $base_size == 0 ]]; then
  rm -rf "$base"
  mkdir -p "$base"/{bin,dev,proc,sys,run,tmp,etc,root,lib/modules}
  cp /bin/busybox "$base/bin/busybox"
  for src in "${module_files[@]}"; do copy_module "$src" "$base/lib/modules"; done
  for lib in "${libs[@]}"; do
    mkdir -p "$base$(dirname "$lib")"
    cp -L "$lib" "$base$lib"
  done
  if ((have_libinput)); then
    # udev's files live in /usr/lib/udev, which systemd 255 and later read alone; /lib/udev leads
    # there for the older ones.
    mkdir -p "$base"/usr/bin "$base"/lib/systemd "$base"/usr/lib/udev/rules.d "$base"/etc/udev/hwdb.d "$base"/usr/share/libinput
    ln -s ../usr/lib/udev "$base/lib/udev"
    cp /bin/udevadm "$base/usr/bin/udevadm"
    ln -s /usr/bin/udevadm "$base/lib/systemd/systemd-udevd"
    ln -s /usr/bin/udevadm "$base/bin/udevadm"
    cp "${udev_programs[@]}" "$base/usr/lib/udev/"
    for r in "${udev_rules[@]}"; do cp "/lib/udev/rules.d/$r" "$base/usr/lib/udev/rules.d/"; done
    cp /lib/udev/hwdb.d/70-touchpad.hwdb /lib/udev/hwdb.d/60-input-id.hwdb "$base/etc/udev/hwdb.d/"
    systemd-hwdb update --root="$base" || die "systemd-hwdb could not build the guest's hwdb"
    rm -rf "$base/etc/udev/hwdb.d"
    cp /usr/share/libinput/*.quirks "$base/usr/share/libinput/"
  fi
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$base/etc/passwd"
  printf 'root:x:0:\ntrevlo:x:990:root\n' >"$base/etc/group"
  (cd "$base" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) >"$initrd"
  rm -rf "$base"
  base_size=$(stat -c %s "$initrd")
  echo "$base_size" >"$vmdir/base.size"
  printf '%s' "$manifest" >"$vmdir/base.manifest"
fi

cat >"$top/etc/trevlo-vm.conf" <<EOF
HAVE_APP=$have_app
HAVE_HELPER=$have_helper
HAVE_SERVICE=$have_service
HAVE_PROBE=$have_probe
HAVE_LIBINPUT=$have_libinput
HAVE_GUARD=$have_guard
HAVE_ACTIVITY=$have_activity
QT_PLUGIN_DIR=$qt_plugins
MODULES="$load_order"
EOF
install -m 0755 "$root/tests/vm/guest.sh" "$top/init"
install -m 0644 "$root/tests/vm/activity_checks.sh" "$top/opt/trevlo/activity_checks.sh"
truncate -s "$base_size" "$initrd"
(cd "$top" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) >>"$initrd"

# --- boot. The guest prints its results on the serial console; qemu's own exit status says nothing
# about them (poweroff -f exits 0), and a guest that hangs is cut off by timeout (8 minutes: the checks
# take about 5, of which the in-use check waits 2 on purpose).
# The microvm guest cannot calibrate its TSC and, left alone, hangs about every other boot; under
# TCG its TSC is the host's, so it is given the host's measured frequency, which also keeps the
# guest's clock (its timers, grace periods and deadlines) in step with real time. tsc=reliable keeps
# the kernel's clocksource watchdog, which a starved TCG guest trips, from falling back to jiffies,
# which lag behind real time whenever the host is busy.
tsc_khz=$("$(binary trevlo-vm-tool)" tsc-khz 2>/dev/null || true)
[[ $tsc_khz =~ ^[0-9]+$ ]] && ((tsc_khz > 500000 && tsc_khz < 10000000)) || tsc_khz=2600000

console=$vmdir/console.log
echo "vm: initramfs built in $(took "$t_image"); booting $kver ($(du -h "$initrd" | cut -f1) initramfs)"
t_boot=$(now)
set +e
timeout --kill-after=5 "${TREVLO_VM_TIMEOUT:-480}" \
  qemu-system-x86_64 -M microvm -accel tcg -m 512 -nographic -no-reboot -nic none \
  -kernel "$vmlinux" -initrd "$initrd" \
  -append "console=ttyS0 quiet panic=-1 tsc_early_khz=$tsc_khz tsc=reliable rdinit=/init" </dev/null |
  tr -d '\r' | tee "$console"
qemu_status=${PIPESTATUS[0]}
set -e
echo "vm: guest ran $(took "$t_boot") (boot, checks, power-off); whole stage $(took "$t_start")"

status=0
console_verdict VM vm
if grep -q '^VM-CHECK [^ ]* SKIP' "$console"; then
  if ((strict)); then
    echo "vm: the application, the helper and the service all exist, so no check may be skipped"
    status=1
  else
    echo "vm: some checks were skipped until Trevlo, trevlo-helper and trevlo-vhid-service all exist"
  fi
fi
if ((status == 0)); then echo "vm: all checks passed"; else echo "vm: FAILED (console log: $console)"; fi
exit $status
