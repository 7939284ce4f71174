#!/usr/bin/env bash
# Real-kernel checks: boots Debian's own kernel under qemu with an initramfs holding busybox, the HID
# and input modules, Trevlo's programs and their shared libraries, and runs tests/vm/guest.sh inside.
# The build machines have no input devices, no /dev/uhid and no /dev/uinput; the guest has both.
#
#   tests/vm/run.sh            installs what is missing, builds (release preset), boots, reports
#
# Exit status 0 only when every check passed. Until the application, the helper and the service all
# exist as build targets, the checks that need a missing one are skipped with a message; once all
# three exist, a skipped check is a failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
"$root/scripts/install-deps"

preset=release
now() { date +%s.%N; }
took() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }'; }
t_start=$(now)
build=$root/build/$preset
vmdir=$root/build/vm
mkdir -p "$vmdir"

die() {
  echo "vm: $*" >&2
  exit 1
}

# --- the kernel: the newest installed one whose modules are present, uncompressed once and cached.
kver=""
for f in /boot/vmlinuz-*; do
  [[ -e $f ]] || continue
  v=${f#/boot/vmlinuz-}
  [[ -d /lib/modules/$v/kernel/drivers/hid ]] || continue
  if [[ -z $kver ]] || [[ $(printf '%s\n%s\n' "$kver" "$v" | sort -V | tail -n1) == "$v" ]]; then kver=$v; fi
done
[[ -n $kver ]] || die "no kernel with modules under /boot and /lib/modules (package linux-image-amd64)"
vmlinuz=/boot/vmlinuz-$kver
vmlinux=$vmdir/vmlinux-$kver

is_elf() { [[ $(head -c 4 "$1" | od -An -c | tr -d ' ') == '177ELF' ]]; }

# bzImage holds the kernel as a compressed payload: find the XZ (or gzip) stream and unpack it.
extract_vmlinux() {
  local tmp=$vmlinux.tmp magic off
  for magic in '\xFD7zXZ\x00' '\x1F\x8B\x08'; do
    for off in $(LC_ALL=C grep -obUaP "$magic" "$vmlinuz" | cut -d: -f1); do
      if [[ $magic == '\xFD7zXZ\x00' ]]; then
        tail -c +$((off + 1)) "$vmlinuz" | xz -dc --single-stream >"$tmp" 2>/dev/null || true
      else
        tail -c +$((off + 1)) "$vmlinuz" | gzip -dc >"$tmp" 2>/dev/null || true
      fi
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
  extract_vmlinux || die "no XZ or gzip payload with an ELF kernel found in $vmlinuz"
fi

# --- the programs: build what exists as a target.
cmake --preset "$preset" >/dev/null
targets=$(cmake --build "$build" --target help | sed -n 's/^\([^/ ]*\): phony$/\1/p')
has_target() { grep -qx -- "$1" <<<"$targets"; }

want=(trevlo-vm-tool)
have_app=0 have_helper=0 have_service=0 have_probe=0
has_target Trevlo && have_app=1 && want+=(Trevlo)
has_target trevlo-helper && have_helper=1 && want+=(trevlo-helper)
has_target trevlo-vhid-service && have_service=1 && want+=(trevlo-vhid-service)
has_target trevlo-vm-device-probe && have_probe=1 && want+=(trevlo-vm-device-probe)
strict=$((have_app && have_helper && have_service))
cmake --build "$build" --target "${want[@]}" -j "${TREVLO_JOBS:-$(nproc)}" >"$vmdir/build.log" 2>&1 ||
  { cat "$vmdir/build.log"; die "build failed"; }

echo "vm: kernel and build ready after $(took "$t_start")"
t_image=$(now)

binary() { # the built executable of a target
  find "$build" -path '*/CMakeFiles' -prune -o -type f -name "$1" -perm -u+x -print | head -n1
}

# --- the initramfs
stage=$vmdir/initramfs
rm -rf "$stage"
mkdir -p "$stage"/{bin,dev,proc,sys,run,tmp,etc,root,lib/modules,opt/trevlo/bin}

cp /bin/busybox "$stage/bin/busybox"
file -b /bin/busybox 2>/dev/null | grep -q 'statically linked' || ldd /bin/busybox 2>&1 | grep -q 'not a dynamic' ||
  die "/bin/busybox is not static (package busybox-static)"

# The modules, each after the modules it needs (modules.dep lists those; modprobe loads them last
# to first). A driver built into the kernel needs no file.
moddir=/lib/modules/$kver
modules=()
add_module() { # <path relative to $moddir, without .ko*>
  local rel=$1 line m i
  for m in "${modules[@]}"; do [[ $m == "$rel" ]] && return 0; done
  line=$(grep -E "^${rel}\.ko(\.[a-z]+)?:" "$moddir/modules.dep" || true)
  if [[ -z $line ]]; then
    grep -qE "^${rel}\.ko$" "$moddir/modules.builtin" 2>/dev/null && return 0
    die "module $rel missing for $kver"
  fi
  local deps=(${line#*:})
  for ((i = ${#deps[@]} - 1; i >= 0; i--)); do add_module "${deps[i]%.ko*}"; done
  modules+=("$rel")
}
for m in hid/hid hid/uhid hid/hid-generic input/evdev input/misc/uinput; do add_module "kernel/drivers/$m"; done
load_order=""
for rel in "${modules[@]}"; do
  src=$(ls "$moddir/$rel".ko* | head -n1)
  name=$(basename "$rel")
  dst=$stage/lib/modules/$name.ko
  case $src in
    *.ko) cp "$src" "$dst" ;;
    *.ko.xz) xz -dc "$src" >"$dst" ;;
    *.ko.gz) gzip -dc "$src" >"$dst" ;;
    *.ko.zst) zstd -qdc "$src" >"$dst" ;;
    *) die "unknown module format $src" ;;
  esac
  load_order+="$name "
done

# Copies a file to the same absolute path in the image, with every shared library it loads and the
# dynamic loader, each to the path the host's loader found it at.
copy_with_libs() {
  local file=$1 dst=$stage$2 lib
  mkdir -p "$(dirname "$dst")"
  cp -L "$file" "$dst"
  { ldd "$file" 2>/dev/null || true; } | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' |
    while read -r lib; do
      [[ -e $stage$lib ]] && continue
      mkdir -p "$stage$(dirname "$lib")"
      cp -L "$lib" "$stage$lib"
    done
}

copy_with_libs "$(binary trevlo-vm-tool)" /opt/trevlo/bin/trevlo-vm-tool
for t in Trevlo trevlo-helper trevlo-vhid-service trevlo-vm-device-probe; do
  has_target "$t" || continue
  exe=$(binary "$t")
  [[ -n $exe ]] || die "target $t built but its executable was not found under $build"
  copy_with_libs "$exe" "/opt/trevlo/bin/$t"
done
qt_plugins=""
if ((have_app || have_probe)); then
  offscreen=$(ls /usr/lib/*/qt6/plugins/platforms/libqoffscreen.so 2>/dev/null | head -n1)
  [[ -n $offscreen ]] || die "Qt's offscreen platform plugin not found (package qt6-base-dev)"
  copy_with_libs "$offscreen" "$offscreen"
  qt_plugins=$(dirname "$(dirname "$offscreen")")
fi

cat >"$stage/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
EOF
cat >"$stage/etc/group" <<'EOF'
root:x:0:
trevlo:x:990:root
EOF
cat >"$stage/etc/trevlo-vm.conf" <<EOF
HAVE_APP=$have_app
HAVE_HELPER=$have_helper
HAVE_SERVICE=$have_service
HAVE_PROBE=$have_probe
QT_PLUGIN_DIR=$qt_plugins
MODULES="$load_order"
EOF
install -m 0755 "$root/tests/vm/guest.sh" "$stage/init"

initrd=$vmdir/initrd.cpio
(cd "$stage" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) >"$initrd"

# --- boot. The guest prints its results on the serial console; qemu's own exit status says nothing
# about them (poweroff -f exits 0), and a guest that hangs is cut off by timeout.
# The microvm guest cannot calibrate its TSC and, left alone, hangs about every other boot; under
# TCG its TSC is the host's, so it is given the host's measured frequency, which also keeps the
# guest's clock (its timers, grace periods and deadlines) in step with real time.
tsc_khz=$("$(binary trevlo-vm-tool)" tsc-khz 2>/dev/null || true)
[[ $tsc_khz =~ ^[0-9]+$ ]] && ((tsc_khz > 500000 && tsc_khz < 10000000)) || tsc_khz=2600000

console=$vmdir/console.log
echo "vm: initramfs built in $(took "$t_image"); booting $kver ($(du -h "$initrd" | cut -f1) initramfs)"
t_boot=$(now)
set +e
timeout --kill-after=5 "${TREVLO_VM_TIMEOUT:-300}" \
  qemu-system-x86_64 -M microvm -accel tcg -m 512 -nographic -no-reboot -nic none \
  -kernel "$vmlinux" -initrd "$initrd" \
  -append "console=ttyS0 quiet panic=-1 tsc_early_khz=$tsc_khz rdinit=/init" </dev/null |
  tr -d '\r' | tee "$console"
qemu_status=${PIPESTATUS[0]}
set -e
echo "vm: guest ran $(took "$t_boot") (boot, checks, power-off); whole stage $(took "$t_start")"

status=0
[[ $qemu_status == 0 ]] || {
  echo "vm: qemu ended with status $qemu_status$([[ $qemu_status == 124 ]] && echo ' (timed out)')"
  status=1
}
grep -qx 'VM-RESULT PASS' "$console" || status=1
grep -q '^VM-CHECK [^ ]* FAIL' "$console" && status=1
echo "== vm checks"
grep '^VM-CHECK ' "$console" | cut -d' ' -f2- || echo "(no check ran)"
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
