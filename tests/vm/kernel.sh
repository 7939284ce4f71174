# Sourced by the qemu test stages (tests/vm/run.sh, tests/booted_package/run.sh): Debian's
# installed kernel and its modules for an initramfs, and the verdict on the guest's console. The
# caller sources tests/lib.sh (die).

# find_kernel <a folder under the modules' tree the stage needs, e.g. kernel/drivers/hid> [root]: the
# newest kernel installed in root (default /, this machine) with that folder; sets kver, vmlinuz and
# moddir.
find_kernel() {
  local f v sysroot=${2:-/}
  sysroot=${sysroot%/}
  kver=""
  for f in "$sysroot"/boot/vmlinuz-*; do
    [[ -e $f ]] || continue
    v=${f##*/vmlinuz-}
    [[ -d $sysroot/lib/modules/$v/$1 ]] || continue
    if [[ -z $kver ]] || [[ $(printf '%s\n%s\n' "$kver" "$v" | sort -V | tail -n1) == "$v" ]]; then kver=$v; fi
  done
  [[ -n $kver ]] || die "no kernel with modules under ${sysroot:-}/boot and ${sysroot:-}/lib/modules (package linux-image-amd64)"
  vmlinuz=$sysroot/boot/vmlinuz-$kver
  moddir=$sysroot/lib/modules/$kver
}

# add_module <path relative to $moddir, without .ko*>: the module, each after the modules it needs
# (modules.dep lists those; modprobe loads them last to first), into `modules`. A driver built into
# the kernel needs no file.
modules=()
add_module() {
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

# list_modules: the files of `modules` into `module_files`, their names in load order into
# `load_order` (for insmod).
list_modules() {
  local rel
  module_files=()
  load_order=""
  for rel in "${modules[@]}"; do
    module_files+=("$(ls "$moddir/$rel".ko* | head -n1)")
    load_order+="$(basename "$rel") "
  done
}

# copy_module <module file> <folder>: the module, uncompressed, as <folder>/<name>.ko.
copy_module() {
  local src=$1 dst=$2/$(basename "${1%.ko*}").ko
  case $src in
    *.ko) cp "$src" "$dst" ;;
    *.ko.xz) xz -dc "$src" >"$dst" ;;
    *.ko.gz) gzip -dc "$src" >"$dst" ;;
    *.ko.zst) zstd -qdc "$src" >"$dst" ;;
    *) die "unknown module format $src" ;;
  esac
}

# console_verdict <tag> <stage>: the verdict on the guest's console log $console once qemu ended with
# $qemu_status. Sets status to 1 unless qemu ended normally, the guest printed "<tag>-RESULT PASS"
# and no "<tag>-CHECK <name> FAIL"; lists the checks' lines under "== <stage> checks".
console_verdict() {
  local tag=$1 stage=$2
  [[ $qemu_status == 0 ]] || {
    echo "$stage: qemu ended with status $qemu_status$([[ $qemu_status == 124 ]] && echo ' (timed out)')"
    status=1
  }
  grep -aqx "$tag-RESULT PASS" "$console" || status=1
  grep -aq "^$tag-CHECK [^ ]* FAIL" "$console" && status=1
  echo "== $stage checks"
  grep -a "^$tag-CHECK " "$console" | cut -d' ' -f2- || echo "(no check ran)"
}
