#!/usr/bin/env bash
# System test of the Debian package: builds it (scripts/package.sh), judges it (lintian, appstreamcli,
# desktop-file-validate), then boots Debian's own kernel under qemu (TCG) with this machine's own
# Debian userspace and systemd as PID 1, installs the package with apt-get and runs
# tests/booted_package/guest.sh there.
#
# The guest's root file system is the build machine's own, shared read-only over virtio 9p under a
# writable overlay in memory: systemd, udev, dbus, apt and every library the package needs are
# already there, so nothing is downloaded. A busybox initramfs mounts it and switches to systemd,
# which boots into trevlo-system-test.target (the test as a oneshot service, then power-off).
#
# On another Debian release the same checks run in a root file system of that release instead
# (debootstrap, kept in build/debian/<suite>-system), booted with that release's kernel and
# systemd; the package is the one scripts/debian-release.sh builds and judges there.
#
#   tests/booted_package/run.sh          installs what is missing, builds, judges, boots, reports
#   tests/booted_package/run.sh trixie   the same on Debian 13; TREVLO_SYSTEM_DEB=<trevlo_*.deb> takes a
#                                package built there already instead of building it again
#
# Exit status 0 only when lintian and every check passed.
set -euo pipefail
trap 'echo "system: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
"$root/scripts/install-deps"

stage=system
. "$root/tests/lib.sh" # now, took, die
t_start=$(now)
release=${1:-}
dir=$root/build/system${release:+-$release}
mkdir -p "$dir"
status=0

# --- the package, and Debian's judgement of it (scripts/judge-package.sh).
judge_package() {
  # The tests were run by the earlier stages on this machine: the package is built without them here.
  deb=$(DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" "$root/scripts/package.sh" | tail -n1)
  [[ -f $deb ]] || die "scripts/package.sh made no package"
  echo "system: package $(basename "$deb") built after $(took "$t_start")"
  "$root/scripts/judge-package.sh" "$deb" || status=1
}

# What the boot and the checks need in a root of another release (this machine has them, from
# packages.txt): the kernel, systemd as init, udev, the system bus, logins on the consoles that
# become logind sessions, and the tools guest.sh and seat.sh use.
guest_packages="linux-image-amd64 systemd-sysv udev dbus libpam-systemd login passwd adduser acl procps util-linux"
# depends_of <deb>: the packages it depends on, the first of each choice, without versions.
depends_of() {
  dpkg-deb -f "$1" Pre-Depends Depends | sed -e 's/^[A-Za-z-]*://' | tr ',' '\n' |
    sed -e 's/|.*//' -e 's/([^)]*)//g' -e 's/:any//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u
}

if [[ -z $release ]]; then
  guest_root=/
  judge_package
else
  # Built and judged (lintian, appstreamcli, desktop-file-validate) by that release's own tools.
  deb=${TREVLO_SYSTEM_DEB:-}
  if [[ -z $deb ]]; then
    "$root/scripts/debian-release.sh" "$release" || status=1
    deb=$(ls -t "$root/build/debian/$release/result"/trevlo_*.deb 2>/dev/null | head -n1 || true)
  else
    echo "system: package $deb, built and judged on $release already"
  fi
  [[ -f $deb ]] || die "no package built on $release"
  # The guest's root: that release with what the boot and the checks need and whatever the package
  # depends on preinstalled, so that installing it stays offline as on this machine.
  t_root=$(now)
  guest_root=$("$root/scripts/debian-release.sh" --system "$release" $guest_packages $(depends_of "$deb") | tail -n1)
  [[ -d $guest_root/usr/lib/systemd ]] || die "no $release root to boot"
  echo "system: $release root $guest_root ready after $(took "$t_root")"
fi

# --- the kernel: the newest one installed in the guest's root with the 9p modules.
. "$root/tests/vm/kernel.sh"
find_kernel kernel/fs/9p "$guest_root"

# --- the initramfs: busybox, the modules for virtio 9p and overlay, /init, and the payload that
# /init copies into the guest's root: the package, the checks, their unit and target, the masks.
work=$dir/initramfs
rm -rf "$work"
mkdir -p "$work"/{bin,dev,proc,sys,lib/modules,payload}
{ ldd /bin/busybox 2>&1 || true; } | grep -q "not a dynamic" || die "/bin/busybox is not static (package busybox-static)"
cp /bin/busybox "$work/bin/busybox"

for m in drivers/virtio/virtio_pci net/9p/9pnet_virtio fs/9p/9p fs/overlayfs/overlay; do add_module "kernel/$m"; done
list_modules
for src in "${module_files[@]}"; do copy_module "$src" "$work/lib/modules"; done

payload=$work/payload
lib=$payload/usr/local/lib/trevlo-system-test
units=$payload/etc/systemd/system
mkdir -p "$lib" "$units"
cp "$deb" "$lib/trevlo.deb"
# The same programs in release 1.0.0's layout, to upgrade from.
"$root/tests/booted_package/old-layout-deb.sh" "$deb" "$lib/trevlo-1.0.0.deb"
install -m 0755 "$root/tests/booted_package/guest.sh" "$lib/guest.sh"
install -m 0644 "$root/tests/lib.sh" "$lib/lib.sh"
install -m 0644 "$root/tests/booted_package/seat.sh" "$lib/seat.sh"
install -m 0644 "$root/tests/booted_package/activity.sh" "$lib/activity.sh"
# The real-kernel test's tools (its sources as its CMakeLists.txt names them), for its USB mouse
# (uhid-mouse), its built-in touchpad (touchpad) and the probe of a grab (grabbed).
# (The call may wrap over several lines: everything up to its closing parenthesis.)
vm_tool_sources=$(sed -n '/^add_executable(trevlo-vm-tool /,/)/p' "$root/tests/vm/CMakeLists.txt" |
  tr '\n' ' ' | sed 's/^add_executable(trevlo-vm-tool \([^)]*\)).*$/\1/')
[[ -n $vm_tool_sources ]] || die "no sources of trevlo-vm-tool in tests/vm/CMakeLists.txt"
(cd "$root/tests/vm" && g++ -std=c++20 -O2 -Wall -I"$root/common/virtual_hid_device_service/include" \
  -I"$root/common/contracts/include" -o "$lib/trevlo-test-vm-tool" $vm_tool_sources)
install -m 0644 "$root/tests/booted_package/trevlo-system-test.target" "$root/tests/booted_package/trevlo-system-test.service" "$units/"
# No file system to mount but the root, and none of the boot's work that the test does not need.
: >"$payload/etc/fstab"
for unit in systemd-binfmt.service proc-sys-fs-binfmt_misc.automount systemd-firstboot.service \
  systemd-machine-id-commit.service systemd-pcrphase-sysinit.service systemd-pcrphase.service \
  systemd-repart.service systemd-random-seed.service systemd-update-utmp.service \
  systemd-journal-flush.service systemd-hwdb-update.service ldconfig.service \
  systemd-journal-catalog-update.service systemd-update-done.service systemd-pstore.service \
  systemd-timesyncd.service systemd-sysusers.service sys-kernel-debug.mount sys-kernel-tracing.mount \
  sys-kernel-config.mount sys-fs-fuse-connections.mount dev-hugepages.mount; do
  ln -s /dev/null "$units/$unit"
done
# (tmpfiles-setup would empty the build machine's /tmp through the overlay; the guest's /tmp is
# a fresh tmpfs instead.)
ln -s /dev/null "$units/systemd-tmpfiles-setup.service"
ln -s trevlo-system-test.target "$units/default.target"
mkdir -p "$payload/etc/systemd/system.conf.d"
printf '[Manager]\nShowStatus=error\n' >"$payload/etc/systemd/system.conf.d/trevlo-system-test.conf"

cat >"$work/init" <<INIT
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
exec </dev/null >/dev/console 2>&1
fail() { echo "SYSTEM-CHECK boot FAIL \$*"; echo "SYSTEM-RESULT FAIL"; poweroff -f; }
for m in $load_order; do insmod /lib/modules/\$m.ko || fail "insmod \$m"; done
mkdir -p /lower /upper /new
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 hostroot /lower || fail "mount 9p"
mount -t tmpfs -o mode=0755 upper /upper || fail "mount tmpfs"
mkdir -p /upper/data /upper/work
mount -t overlay -o lowerdir=/lower,upperdir=/upper/data,workdir=/upper/work overlay /new || fail "mount overlay"
cp -a /payload/. /new/ || fail "copy the payload"
# The build machine may itself be a container image; the guest is a machine, and systemd must
# not take it for a container (which ignores the kernel command line and much of the boot).
rm -f /new/.dockerenv /new/run/.containerenv
# Nor for an image being built, where starting services is forbidden.
rm -f /new/usr/sbin/policy-rc.d
# An offline machine: apt resolves the package's dependencies from what is installed, without
# reading (or wanting) any package list.
rm -rf /new/etc/apt/sources.list /new/etc/apt/sources.list.d /new/var/lib/apt/lists
mkdir -p /new/var/lib/apt/lists/partial
# systemd finds its API file systems mounted (the overlay's own /proc, /sys, /dev and /run are
# the build machine's, seen through 9p).
mount -t devtmpfs dev /new/dev || fail "mount /dev"
mount -t proc proc /new/proc || fail "mount /proc"
mount -t sysfs sys /new/sys || fail "mount /sys"
mount -t tmpfs -o mode=0755,nosuid,nodev run /new/run || fail "mount /run"
mount -t tmpfs -o mode=1777,nosuid,nodev tmp /new/tmp || fail "mount /tmp"

exec switch_root /new /lib/systemd/systemd
INIT
chmod 0755 "$work/init"
initrd=$dir/initrd.cpio
(cd "$work" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) >"$initrd"

# --- boot. The guest prints its results on the serial console; qemu's exit status says nothing
# about them, and a guest that hangs is cut off by timeout.
console=$dir/console.log
echo "system: initramfs ready after $(took "$t_start"); booting $kver with systemd${release:+ of $release}"
t_boot=$(now)
set +e
trap - ERR
timeout --kill-after=5 "${TREVLO_SYSTEM_TIMEOUT:-1800}" \
  qemu-system-x86_64 -M pc -accel tcg -m 1536 -smp 1 -nographic -no-reboot -nic none \
  -fsdev local,id=hostroot,path="$guest_root",security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
  -kernel "$vmlinuz" -initrd "$initrd" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init" \
  </dev/null | stdbuf -oL tr -d '\r' | tee "$console"
qemu_status=${PIPESTATUS[0]}
set -e
trap 'echo "system: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
echo "system: guest ran $(took "$t_boot") (boot, checks, power-off)"

console_verdict SYSTEM system
echo "== systemd-analyze security (overall exposure, at most 1.0)"
grep -a '^SYSTEM-SCORE ' "$console" | cut -d' ' -f2- || echo "(not measured)"
echo "system: whole stage $(took "$t_start")"
if ((status == 0)); then echo "system: all checks passed"; else echo "system: FAILED (console log: $console)"; fi
exit $status
