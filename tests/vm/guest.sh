#!/bin/busybox sh
# /init of the test guest: Debian's kernel, busybox, the HID and input modules, Trevlo's programs and
# the tools of trevlo-vm-tool. No udev daemon runs. Every check prints one line
#   VM-CHECK <name> PASS|FAIL|SKIP <what>
# and the last line on the console is "VM-RESULT PASS" or "VM-RESULT FAIL"; run.sh reads them.

/bin/busybox --install -s /bin
export PATH=/bin:/opt/trevlo/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs run /run
mount -t tmpfs tmp /tmp
exec </dev/null >/dev/console 2>&1

# HAVE_PROBE, HAVE_SERVICE, HAVE_HELPER, HAVE_APP (1 or 0), written by run.sh.
. /etc/trevlo-vm.conf

failed=0
# Upper bound of every wait. The guest runs under TCG on a shared machine: its clock follows the
# host, so a starved guest needs far longer than usual. Passing checks never wait this long.
T=30000
say() { echo "vm: [$(cut -d" " -f1 /proc/uptime)] $*"; }
result() { # name status what...
  name=$1 status=$2
  shift 2
  echo "VM-CHECK $name $status $*"
  [ "$status" = FAIL ] && failed=1
  return 0
}
finish() {
  if [ "$failed" = 0 ]; then echo "VM-RESULT PASS"; else echo "VM-RESULT FAIL"; fi
  sync
  poweroff -f
}

now_ms() { awk '{ printf "%d", $1 * 1000 }' /proc/uptime; }

# wait_for <milliseconds> <command...>: runs the command every 20 ms until it succeeds.
wait_for() {
  end=$(($(now_ms) + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$(now_ms)" -ge "$end" ] && return 1
    usleep 20000
  done
  return 0
}

# Shows the end of a log on the console, for a check that failed.
show_log() {
  [ -f "$1" ] || return 0
  echo "---- $1"
  tail -n 40 "$1"
  echo "----"
}

# Stops a background process: SIGTERM, then SIGKILL after 5 s. Leaves its exit status in $stopped.
stop() {
  kill -TERM "$1" 2>/dev/null
  i=0
  while kill -0 "$1" 2>/dev/null && [ $i -lt 250 ]; do usleep 20000; i=$((i + 1)); done
  kill -KILL "$1" 2>/dev/null
  wait "$1"
  stopped=$?
}

has_line() { grep -q -- "$2" "$1"; }
flag_is() { [ "$(cat /run/trevlo/state 2>/dev/null)" = "$1" ]; }

# The uhid mouse of every check: a USB mouse, vendor 0x1234 (4660), product 0x5678 (22136).
MOUSE_NAME="Trevlo VM Mouse"
MOUSE_ID="0003:00001234:00005678"
MOUSE_KEY="Trevlo VM Mouse#4660:22136"

# plug <log> [interfaces]: starts the uhid mouse and waits until the kernel has started it; sets $mouse.
plug() {
  trevlo-vm-tool uhid-mouse --name "$MOUSE_NAME" --vendor 0x1234 --product 0x5678 --interfaces "${2:-1}" >"$1" 2>&1 &
  mouse=$!
  wait_for $T has_line "$1" READY
}
unplug() { stop "$mouse"; has_line "$1" GONE; }

# Lines of input-devices for uinput devices (the virtual mouse) and for the uhid mouse.
uinput_devices() { trevlo-vm-tool input-devices | grep ' sysfs=/devices/virtual/input/'; }
uinput_mouse_present() { uinput_devices | grep -q 'bus=0003 .* rel_xy=1 buttons=lrm '; }
no_uinput_device() { ! uinput_devices | grep -q .; }

for m in hid uhid hid-generic evdev uinput; do
  if ! insmod "/lib/modules/$m.ko"; then
    result boot FAIL "insmod $m"
    finish
  fi
done
[ -c /dev/uhid ] && [ -c /dev/uinput ] || { result boot FAIL "/dev/uhid or /dev/uinput missing"; finish; }
say "kernel $(uname -r), modules loaded"

# 0. The kernel itself: a uhid mouse arrives and leaves, the kernel announces it with HID_ID and
#    HID_NAME on its own uevent socket, and lists it as an input device with X, Y and three buttons.
check_kernel() {
  log=/tmp/uevents.log
  trevlo-vm-tool uevents --seconds 300 >$log 2>&1 &
  listener=$!
  wait_for $T has_line $log LISTENING || { result kernel FAIL "uevent listener did not start"; stop $listener; return; }
  if ! plug /tmp/mouse0.log; then
    result kernel FAIL "uhid mouse not started"
    show_log /tmp/mouse0.log
    stop $listener
    return
  fi
  ok=1
  wait_for $T has_line $log "ACTION=bind|.*|HID_ID=$MOUSE_ID|HID_NAME=$MOUSE_NAME\$" || { say "no bind uevent"; ok=0; }
  wait_for $T sh -c "trevlo-vm-tool input-devices | grep -q 'bus=0003 vendor=1234 product=5678 rel_xy=1 buttons=lrm sysfs=/devices/virtual/misc/uhid/.* name=$MOUSE_NAME\$'" ||
    { say "uhid mouse not listed as an input device"; trevlo-vm-tool input-devices; ok=0; }
  unplug /tmp/mouse0.log || { say "uhid mouse did not go"; ok=0; }
  wait_for $T has_line $log "ACTION=remove|.*|HID_ID=$MOUSE_ID|HID_NAME=$MOUSE_NAME\$" || { say "no remove uevent"; ok=0; }
  has_line $log "ACTION=unbind|.*|HID_ID=$MOUSE_ID" || { say "no unbind uevent"; ok=0; }
  stop $listener
  if [ $ok = 1 ]; then
    result kernel PASS "uhid mouse: add/bind/unbind/remove uevents with HID_ID and HID_NAME, listed with bus 0003, REL X/Y, 3 buttons"
  else
    result kernel FAIL "uhid mouse through the kernel"
    show_log $log
  fi
}

say "start"; check_kernel; say "done"
finish
