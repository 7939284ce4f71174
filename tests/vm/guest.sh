#!/bin/busybox sh
# /init of the test guest: Debian's kernel, busybox, the HID and input modules, Trevlo's programs and
# the tools of trevlo-vm-tool. No udev daemon runs until the last check (touchpad) starts the real
# systemd-udevd. Every check prints one line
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

# HAVE_PROBE, HAVE_SERVICE, HAVE_HELPER, HAVE_APP, HAVE_LIBINPUT, HAVE_GUARD, HAVE_ACTIVITY (1 or 0), QT_PLUGIN_DIR and
# MODULES (in load order), written by run.sh.
. /etc/trevlo-vm.conf

failed=0
# Upper bound of every wait. The guest runs under TCG on a shared machine and its clock follows the
# host's, so a starved guest needs far longer than usual. Passing checks never wait this long.
T=30000

say() { echo "vm: [$(cut -d" " -f1 /proc/uptime)] $*"; }
progress() { [ "$ok" = 1 ] && say "$@"; return 0; }
now_ms() { awk '{ printf "%d", $1 * 1000 }' /proc/uptime; }

result() { # <check> PASS|FAIL|SKIP <what...>
  name=$1 status=$2
  shift 2
  echo "VM-CHECK $name $status $*"
  [ "$status" = FAIL ] && failed=1
  return 0
}
built() { # <check> <FLAG=program>...: whether every program was built (HAVE_<FLAG> is 1); else skips the check
  check=$1
  shift
  missing=""
  for pair in "$@"; do
    eval "have=\$HAVE_${pair%%=*}"
    [ "$have" = 1 ] || missing="$missing ${pair#*=}"
  done
  [ -z "$missing" ] && return 0
  result "$check" SKIP "not built:$missing"
  return 1
}
finish() {
  if [ "$failed" = 0 ]; then echo "VM-RESULT PASS"; else echo "VM-RESULT FAIL"; fi
  sync
  poweroff -f
}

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

# A check is a list of steps; the first step that fails names the fault and the rest are skipped
# (the cleanup still runs). begin starts a check, expect runs a step once, eventually waits for one.
begin() { ok=1 began=$(now_ms); }
expect() { # <what failed> <command...>
  [ $ok = 1 ] || return 0
  what=$1
  shift
  "$@" >/dev/null 2>&1 || { say "FAILED: $what"; ok=0; }
}
eventually() { # <what failed> <command...>
  [ $ok = 1 ] || return 0
  what=$1
  shift
  wait_for $T "$@" || { say "FAILED: $what (waited $((T / 1000)) s)"; ok=0; }
}
# Ends a check with its result; on failure the end of each given log goes to the console.
conclude() { # <check> <what it verified> <logs...>
  name=$1 verified=$2
  shift 2
  took=$(($(now_ms) - began))
  if [ $ok = 1 ]; then
    result "$name" PASS "$verified [$((took / 1000)).$((took % 1000 / 100)) s]"
    return
  fi
  result "$name" FAIL "see the FAILED line above"
  for f in "$@"; do
    [ -f "$f" ] || continue
    echo "---- $f"
    tail -n 40 "$f"
    echo "----"
  done
}

# Stops a background process: SIGTERM, then SIGKILL if it is still there after 10 s. Leaves its exit
# status in $stopped.
stop() {
  kill -TERM "$1" 2>/dev/null
  (usleep 10000000 && kill -KILL "$1") 2>/dev/null &
  killer=$!
  wait "$1"
  stopped=$?
  kill "$killer" 2>/dev/null
}

has_line() { grep -q -- "$2" "$1"; }
count_at_least() { [ "$(grep -c -- "$2" "$1")" -ge "$3" ]; }
flag_is() { [ "$(cat /run/trevlo/state 2>/dev/null)" = "$1" ]; }

# The uhid mouse of every check: a USB mouse, vendor 0x1234 (4660), product 0x5678 (22136).
MOUSE_NAME="Trevlo VM Mouse"
MOUSE_ID="0003:00001234:00005678"
MOUSE_KEY="Trevlo VM Mouse#4660:22136"

# plug <log> [interfaces]: starts the uhid mouse and waits until the kernel has started every
# interface; sets $mouse.
plug() {
  trevlo-vm-tool uhid-mouse --name "$MOUSE_NAME" --vendor 0x1234 --product 0x5678 --interfaces "${2:-1}" >"$1" 2>&1 &
  mouse=$!
  wait_for $T has_line "$1" READY
}
unplug() { stop "$mouse"; has_line "$1" GONE; }

# Input devices made through uinput (sysfs under /devices/virtual/input/): the virtual mouse.
uinput_devices() { trevlo-vm-tool input-devices | grep ' sysfs=/devices/virtual/input/'; }
uinput_mouse_present() { uinput_devices | grep -q '^bus=0003 .* rel_xy=1 buttons=lrm '; }
no_uinput_device() { ! uinput_devices | grep -q .; }
one_uinput_device() { [ "$(uinput_devices | wc -l)" = 1 ]; }

for m in $MODULES; do
  if ! insmod "/lib/modules/$m.ko"; then
    result boot FAIL "insmod $m"
    finish
  fi
done
if [ ! -c /dev/uhid ] || [ ! -c /dev/uinput ]; then
  result boot FAIL "/dev/uhid or /dev/uinput missing"
  finish
fi
say "kernel $(uname -r), modules loaded: $MODULES"

# 0. The kernel itself: a uhid mouse arrives and leaves, the kernel announces it with HID_ID and
#    HID_NAME on its own uevent socket, and lists it as an input device with X, Y and three buttons.
uhid_mouse_listed() {
  trevlo-vm-tool input-devices |
    grep -q "^bus=0003 vendor=1234 product=5678 rel_xy=1 buttons=lrm sysfs=/devices/virtual/misc/uhid/.* name=$MOUSE_NAME\$"
}
check_kernel() {
  begin
  log=/tmp/uevents.log
  trevlo-vm-tool uevents --seconds 300 >$log 2>&1 &
  listener=$!
  eventually "uevent listener did not start" has_line $log '^LISTENING$'
  expect "uhid mouse not started" plug /tmp/mouse0.log
  eventually "no bind uevent with HID_ID and HID_NAME" has_line $log "^ACTION=bind|.*|HID_ID=$MOUSE_ID|HID_NAME=$MOUSE_NAME\$"
  expect "no add uevent before the bind" has_line $log "^ACTION=add|.*|HID_ID=$MOUSE_ID|HID_NAME=$MOUSE_NAME\$"
  eventually "uhid mouse not listed as an input device with REL X/Y and 3 buttons" uhid_mouse_listed
  expect "uhid mouse did not go" unplug /tmp/mouse0.log
  eventually "no remove uevent" has_line $log "^ACTION=remove|.*|HID_ID=$MOUSE_ID|HID_NAME=$MOUSE_NAME\$"
  expect "no unbind uevent" has_line $log "^ACTION=unbind|.*|HID_ID=$MOUSE_ID"
  stop $listener
  kill "$mouse" 2>/dev/null
  conclude kernel "uhid mouse: add/bind/unbind/remove uevents with HID_ID and HID_NAME, listed with bus 0003, REL X/Y, 3 buttons" \
    $log /tmp/mouse0.log
}

# 1. The application's device source (libudev on the kernel's uevents, as no udev daemon runs) and
#    its monitor: a two-interface USB mouse arrives as two interfaces under one key, formed from
#    HID_NAME and the decimal vendor and product; the monitor lists one device; both interfaces
#    leave, and after the grace the device is listed as not connected. A mouse present before the
#    source starts is found by its enumeration.
last_list_has() { grep '^LIST ' "$1" | tail -n 1 | grep -q -- "$2"; }
last_list_once() { [ "$(grep '^LIST ' "$1" | tail -n 1 | grep -o -- "$2" | wc -l)" = 1 ]; }
identities() { grep -- "$2" "$1" | sed 's/^[A-Z]* identity=\([0-9]*\) .*/\1/' | sort -u; }
two_identities() { [ "$(identities "$1" "$2" | wc -l)" = 2 ]; }
same_identities() { [ "$(identities "$1" "$2")" = "$(identities "$1" "$3")" ]; }
before_start() { sed -n '1,/^STARTED /p' "$1" | grep -q -- "$2"; }
check_source() {
  if [ "$HAVE_PROBE" != 1 ]; then
    result source SKIP "trevlo-vm-device-probe is not built (the application's device source is missing)"
    return
  fi
  begin
  log=/tmp/probe.log
  matched="^MATCHED identity=[0-9]* key=$MOUSE_KEY\$"
  removed="^REMOVED identity=[0-9]* key=$MOUSE_KEY\$"
  trevlo-vm-device-probe 0.3 >$log 2>&1 &
  probe=$!
  eventually "device source did not start on the kernel's uevents" has_line $log '^STARTED kernel_events=1$'
  expect "uhid mouse with two interfaces not started" plug /tmp/mouse1.log 2
  eventually "the two interfaces were not both seen under the key '$MOUSE_KEY'" count_at_least $log "$matched" 2
  expect "the two interfaces do not have two identities" two_identities $log "$matched"
  eventually "the monitor does not list the mouse as connected" last_list_has $log "$MOUSE_KEY=1"
  expect "the monitor lists the mouse more than once" last_list_once $log "$MOUSE_KEY="
  expect "uhid mouse did not go" unplug /tmp/mouse1.log
  eventually "the removal of both interfaces was not seen" count_at_least $log "$removed" 2
  expect "the removed identities are not the arrived ones" same_identities $log "$matched" "$removed"
  eventually "the monitor never lists the mouse as not connected" last_list_has $log "$MOUSE_KEY=0"
  stop $probe
  kill "$mouse" 2>/dev/null
  expect "uhid mouse not started before the second probe" plug /tmp/mouse1b.log
  trevlo-vm-device-probe 0.3 >/tmp/probe2.log 2>&1 &
  probe=$!
  eventually "second device source did not start" has_line /tmp/probe2.log '^STARTED '
  expect "the mouse present at start was not enumerated" before_start /tmp/probe2.log "$matched"
  stop $probe
  kill "$mouse" 2>/dev/null
  wait "$mouse"
  conclude source "device source on kernel uevents: 2 interfaces arrived and left under key '$MOUSE_KEY', the monitor listed one device, connected then not; a mouse present at start enumerated" \
    $log /tmp/mouse1.log /tmp/probe2.log
}

# 2. The service's uinput path, driven by a bare protocol client: initialize creates a USB mouse
#    (bus 0003, REL X/Y, left, right and middle buttons) that the kernel lists, terminate removes
#    it, and a client that goes away without terminating leaves no device behind.
SOCKET=/run/trevlo-vhid/rootonly/vhid.sock
start_service() {
  trevlo-vhid-service >/tmp/service.log 2>&1 &
  service=$!
  wait_for $T test -S $SOCKET
}
client_says() { has_line /tmp/client.log "$1"; }
client_clean() { ! grep -q '^ERROR\|^TIMEOUT' /tmp/client.log; }
check_service() {
  if [ "$HAVE_SERVICE" != 1 ]; then
    result service SKIP "trevlo-vhid-service is not built"
    return
  fi
  begin
  expect "service socket $SOCKET did not appear" start_service
  rm -f /tmp/client.in /tmp/client.log
  mkfifo /tmp/client.in
  trevlo-vm-tool vhid-client $SOCKET </tmp/client.in >/tmp/client.log 2>&1 &
  client=$!
  exec 3>/tmp/client.in
  echo status >&3
  eventually "status before initialize does not say 'not ready'" client_says '^RESPONSE status ready=[0?] '
  expect "a uinput device exists before initialize" no_uinput_device
  printf 'init\nwait-ready 1 %s\n' $T >&3
  eventually "initialize did not make the pointing device ready" client_says '^WAITED ready=1$'
  eventually "no uinput mouse with bus 0003, REL X/Y and 3 buttons" uinput_mouse_present
  expect "not exactly one uinput device" one_uinput_device
  progress "virtual mouse: $(uinput_devices)"
  echo report >&3
  eventually "no answer to an all-zero pointing report" client_says '^RESPONSE report '
  printf 'term\nwait-ready 0 %s\n' $T >&3
  eventually "terminate did not end the pointing device" client_says '^WAITED ready=0$'
  eventually "virtual mouse still listed after terminate" no_uinput_device
  printf 'init\nwait-ready 1 %s\n' $T >&3
  eventually "second initialize did not make the pointing device ready" count_at_least /tmp/client.log '^WAITED ready=1$' 2
  eventually "no uinput mouse after the second initialize" uinput_mouse_present
  exec 3>&-
  eventually "client did not close" client_says '^CLOSED$'
  eventually "virtual mouse still listed after its client went away" no_uinput_device
  expect "the client reported an error" client_clean
  expect "the service died" kill -0 $service
  kill $client 2>/dev/null
  wait $client
  stop $service
  expect "service exit status $stopped after SIGTERM" [ "$stopped" = 0 ]
  conclude service "uinput mouse (bus 0003, REL X/Y, BTN left/right/middle) listed on initialize, removed on terminate and when its client went away" \
    /tmp/client.log /tmp/service.log
}

# 3. The whole chain, with no udev daemon: Trevlo (offscreen, mode onDevice, the uhid mouse
#    selected) writes "on" when the mouse is plugged; the helper asks the service, the virtual
#    mouse appears; the mouse is unplugged, after the 2-second grace Trevlo writes "off" and the
#    virtual mouse disappears.
helper_says() { has_line /tmp/helper.log "$1"; }
check_chain() {
  built chain APP=Trevlo HELPER=trevlo-helper SERVICE=trevlo-vhid-service || return
  begin
  mkdir -p /run/trevlo /root/.config/Trevlo /run/user/0
  chmod 0700 /run/user/0
  rm -f /run/trevlo/state
  echo "{ \"selectedDeviceIDs\": [\"$MOUSE_KEY\"], \"isEnabled\": true, \"blockMode\": \"onDevice\" }" \
    >/root/.config/Trevlo/Trevlo.conf
  export HOME=/root XDG_CONFIG_HOME=/root/.config XDG_RUNTIME_DIR=/run/user/0 LANG=C.UTF-8
  expect "service socket did not appear" start_service
  trevlo-helper >/tmp/helper.log 2>&1 &
  helper=$!
  eventually "helper did not connect to the service" helper_says 'connected to daemon'
  QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH=$QT_PLUGIN_DIR Trevlo >/tmp/app.log 2>&1 &
  app=$!
  eventually "Trevlo did not write off at launch" flag_is off
  progress "chain: Trevlo wrote off at launch"
  expect "a virtual mouse exists before the mouse is plugged" no_uinput_device

  expect "uhid mouse not started" plug /tmp/mouse2.log
  eventually "Trevlo did not write on for the selected mouse" flag_is on
  progress "chain: Trevlo wrote on"
  eventually "the virtual mouse did not appear" uinput_mouse_present
  eventually "the helper did not report the virtual mouse ready" helper_says 'virtual mouse READY'
  progress "chain: virtual mouse present"

  t0=$(now_ms)
  expect "uhid mouse did not go" unplug /tmp/mouse2.log
  eventually "Trevlo did not write off after the mouse left" flag_is off
  t1=$(now_ms)
  # The grace is a lower bound: "off" can never come sooner, however loaded the machine is.
  expect "off came $((t1 - t0)) ms after the unplug, within the 2 s grace" [ $((t1 - t0)) -ge 1990 ]
  eventually "the virtual mouse did not go" no_uinput_device
  eventually "the helper did not report the virtual mouse down" helper_says 'virtual mouse down'
  progress "chain: virtual mouse gone"

  stop $app
  expect "Trevlo exit status $stopped after SIGTERM" [ "$stopped" = 0 ]
  expect "flag is not off after Trevlo quit" flag_is off
  stop $helper
  expect "helper exit status $stopped after SIGTERM" [ "$stopped" = 0 ]
  stop $service
  kill "$mouse" 2>/dev/null
  conclude chain "Trevlo wrote on for the plugged uhid mouse, the helper had the service create the uinput mouse; unplugged: off after $((t1 - t0)) ms (grace 2 s), virtual mouse gone" \
    /tmp/app.log /tmp/helper.log /tmp/service.log /tmp/mouse2.log
}

# 4. The touchpad obeys Trevlo alone. The real systemd-udevd tags the devices, and libinput on
#    seat0 (trevlo-vm-libinput, as every desktop reads input) is the observer, its send-events mode
#    left at "enabled". A built-in touchpad (uinput, bus i8042, a clickpad with multitouch axes)
#    swipes once per phase; each phase ends with a key from a USB keyboard, and libinput's motion
#    from the touchpad is counted per phase by its kernel time against the keys' times.
#    off: motion; on (through the real helper and service): none; off: motion; on and the service
#    killed with SIGKILL: motion (the kernel let go); service back: a USB touchpad is never taken, a
#    built-in one that appears while held is taken; --touchpad=leave with libinput's mode
#    "disabled-on-external-mouse": the virtual mouse still mutes, as it does without Trevlo's grab.
LI=/tmp/libinput.log
start_udevd() {
  /lib/systemd/systemd-udevd --daemon >/tmp/udevd.log 2>&1 || return 1
  wait_for $T test -S /run/udev/control || return 1
  udevadm trigger --action=add --subsystem-match=input && udevadm settle --timeout=30
}
start_observer() { # <log> [mode]
  trevlo-vm-libinput --sendevents "${2:-enabled}" >"$1" 2>/tmp/libinput.err &
  observer=$!
  wait_for $T has_line "$1" '^STARTED$'
}
# start_tool <fd> <log> <tool> <args...>: a trevlo-vm-tool reading commands from the fifo on file
# descriptor <fd>, once it says READY; sets $tool to its process id
start_tool() {
  pfd=$1 plog=$2
  shift 2
  rm -f $plog.in
  mkfifo $plog.in
  trevlo-vm-tool "$@" <$plog.in >$plog 2>&1 &
  tool=$!
  eval "exec $pfd>$plog.in"
  wait_for $T has_line $plog '^READY'
}
start_pad() { # <fd> <log> <args...>: the touchpad tool
  spfd=$1 splog=$2
  shift 2
  start_tool "$spfd" "$splog" touchpad "$@"
}
# event_of <log> <key>: the value of <key>=... on the tool's READY line
event_of() { sed -n "s/^READY .*$2=\([^ ]*\).*/\1/p" "$1"; }
swiped() { [ "$(grep -c '^SWIPED' "$1")" -ge "$2" ]; }
swipe() { # <fd> <log>
  n=$(($(grep -c '^SWIPED' "$2") + 1))
  echo swipe >&$1
  wait_for $T swiped "$2" $n
}
key_seen() { grep -q "^KEY $KEYS $(($2 + 1)) " "$1"; }   # KEY_1 is code 2
mark() { # <libinput log> <phase>: the key that ends the phase, seen by libinput
  echo "key $2" >&4
  wait_for $T key_seen "$1" "$2"
}
service_count() { [ "$(grep -c -- "$1" /tmp/service.log)" -ge "$2" ]; }
motion_count() { grep -c "^MOTION $2 " "$1"; }
more_motion() { [ "$(motion_count "$1" "$2")" -gt "$3" ]; }
# phase_motion <log> <device> <phase>: motion events whose time lies after the previous phase's
# key (or the start) and before this phase's key.
phase_motion() {
  awk -v dev="$2" -v keys="$KEYS" -v p="$3" '
    $1 == "KEY" && $2 == keys { t[$3 - 1] = $4 }
    $1 == "MOTION" && $2 == dev { m[++k] = $3 }
    END { lo = 0; for (q = p - 1; q >= 1; q--) if (q in t) { lo = t[q]; break }
          c = 0; for (i = 1; i <= k; i++) if (m[i] > lo && m[i] < t[p]) c++; print c }' "$1"
}
# cost <pid> <seconds>: the CPU time and the context switches (wake-ups) of all of a process's
# threads over a window; a measurement for the report, never a pass or fail.
cost_snapshot() {
  ticks=$(awk '{ print $14 + $15 }' /proc/$1/stat)
  switches=$(cat /proc/$1/task/*/status | awk '/ctxt_switches/ { s += $2 } END { print s }')
  echo "$ticks $switches"
}
cost() {
  a=$(cost_snapshot $1)
  usleep $(($2 * 1000000))
  b=$(cost_snapshot $1)
  echo "$a $b" | awk -v s=$2 '{ printf "cpu %d ms, %.1f wake-ups/s over %d s", ($3 - $1) * 10, ($4 - $2) / s, s }'
}
service_start_fresh() { # [options]: a new service on a socket that a killed one may have left
  rm -f $SOCKET
  trevlo-vhid-service "$@" >/tmp/service.log 2>&1 &
  service=$!
  wait_for $T test -S $SOCKET
}
check_touchpad() {
  built touchpad HELPER=trevlo-helper SERVICE=trevlo-vhid-service LIBINPUT=trevlo-vm-libinput || return
  begin
  expect "systemd-udevd did not start" start_udevd
  expect "the libinput observer did not start" start_observer $LI
  expect "the built-in touchpad did not start" start_pad 4 /tmp/pad.log --name "Trevlo VM Touchpad" --bus i8042 --keys
  PAD=$(event_of /tmp/pad.log touchpad)
  KEYS=$(event_of /tmp/pad.log keys)
  eventually "libinput did not add the touchpad $PAD as a touchpad in mode enabled" has_line $LI "^ADDED $PAD touchpad=1 sendevents=enabled "
  eventually "libinput did not add the keyboard $KEYS" has_line $LI "^ADDED $KEYS "
  mkdir -p /run/trevlo
  printf off >/run/trevlo/state
  expect "service socket did not appear" service_start_fresh
  trevlo-helper >/tmp/helper.log 2>&1 &
  helper=$!
  eventually "helper did not connect to the service" helper_says 'connected to daemon'

  # 1: off
  expect "swipe 1 failed" swipe 4 /tmp/pad.log
  expect "key 1 not seen by libinput" mark $LI 1
  # 2: on
  printf on >/run/trevlo/state
  eventually "the service did not take the touchpad" service_count 'touchpad taken: "Trevlo VM Touchpad" at' 1
  progress "touchpad: taken"
  held_cost=$(cost $service 2)
  progress "touchpad: service while holding the touchpad (grab): $held_cost"
  expect "swipe 2 failed" swipe 4 /tmp/pad.log
  expect "key 2 not seen by libinput" mark $LI 2
  # 3: off
  printf off >/run/trevlo/state
  eventually "the service did not release the touchpad" service_count 'touchpad released' 1
  expect "swipe 3 failed" swipe 4 /tmp/pad.log
  expect "key 3 not seen by libinput" mark $LI 3
  # 4: on, then the service dies
  printf on >/run/trevlo/state
  eventually "the service did not take the touchpad again" service_count 'touchpad taken: "Trevlo VM Touchpad" at' 2
  before=$(motion_count $LI $PAD)
  kill -KILL $service
  wait $service
  t_kill=$(now_ms)
  expect "swipe 4 failed" swipe 4 /tmp/pad.log
  eventually "no motion after the service was killed" more_motion $LI $PAD $before
  after_kill=$(($(now_ms) - t_kill))
  expect "key 4 not seen by libinput" mark $LI 4
  progress "touchpad: motion $after_kill ms after kill -9 (a 260 ms swipe included)"
  # 5: the service is back while the flag says on; a USB touchpad, and a second built-in one that
  #    appears while the first is held
  expect "service socket did not appear after the restart" service_start_fresh
  eventually "the restarted service did not take the touchpad" service_count 'touchpad taken: "Trevlo VM Touchpad" at' 1
  expect "the USB touchpad did not start" start_pad 5 /tmp/usbpad.log --name "Trevlo VM USB Touchpad" --bus usb
  expect "the second built-in touchpad did not start" start_pad 6 /tmp/pad2.log --name "Trevlo VM Touchpad 2" --bus i8042
  USBPAD=$(event_of /tmp/usbpad.log touchpad)
  PAD2=$(event_of /tmp/pad2.log touchpad)
  eventually "libinput did not add the USB touchpad" has_line $LI "^ADDED $USBPAD touchpad=1 "
  eventually "libinput did not add the second touchpad" has_line $LI "^ADDED $PAD2 touchpad=1 "
  eventually "the touchpad that appeared while held was not taken" service_count 'touchpad taken: "Trevlo VM Touchpad 2"' 1
  expect "the USB touchpad was taken" eval "! grep -q 'USB Touchpad' /tmp/service.log"
  expect "swipe 5 failed" swipe 4 /tmp/pad.log
  expect "swipe 5 on the USB touchpad failed" swipe 5 /tmp/usbpad.log
  expect "swipe 5 on the second touchpad failed" swipe 6 /tmp/pad2.log
  expect "key 5 not seen by libinput" mark $LI 5
  # 6 and 7: --touchpad=leave, libinput's mode disabled-on-external-mouse; on, then off
  printf off >/run/trevlo/state
  eventually "the service did not release the touchpads" service_count 'touchpad released' 2
  stop $observer
  stop $service
  expect "the libinput observer in mode disabled-on-external-mouse did not start" start_observer /tmp/libinput2.log disabled-on-external-mouse
  eventually "libinput did not put the touchpad in mode disabled-on-external-mouse" has_line /tmp/libinput2.log "^ADDED $PAD touchpad=1 sendevents=disabled-on-external-mouse "
  eventually "libinput did not add the keyboard" has_line /tmp/libinput2.log "^ADDED $KEYS "
  expect "service --touchpad=leave did not start" service_start_fresh --touchpad=leave
  eventually "helper did not reconnect" count_at_least /tmp/helper.log 'connected to daemon' 3
  printf on >/run/trevlo/state
  eventually "libinput did not see the virtual mouse" has_line /tmp/libinput2.log 'name=Trevlo virtual mouse$'
  leave_cost=$(cost $service 2)
  progress "touchpad: service with the virtual mouse, --touchpad=leave: $leave_cost"
  expect "swipe 6 failed" swipe 4 /tmp/pad.log
  expect "key 6 not seen by libinput" mark /tmp/libinput2.log 6
  printf off >/run/trevlo/state
  eventually "the virtual mouse did not go" no_uinput_mouse_left
  expect "swipe 7 failed" swipe 4 /tmp/pad.log
  expect "key 7 not seen by libinput" mark /tmp/libinput2.log 7
  expect "the service took a touchpad with --touchpad=leave" eval "! grep -q 'touchpad taken' /tmp/service.log"

  p1=$(phase_motion $LI $PAD 1) p2=$(phase_motion $LI $PAD 2) p3=$(phase_motion $LI $PAD 3)
  p4=$(phase_motion $LI $PAD 4) p5=$(phase_motion $LI $PAD 5) u5=$(phase_motion $LI $USBPAD 5)
  h5=$(phase_motion $LI $PAD2 5) p6=$(phase_motion /tmp/libinput2.log $PAD 6) p7=$(phase_motion /tmp/libinput2.log $PAD 7)
  counts="off=$p1 on=$p2 off=$p3 killed=$p4 | held again: built-in=$p5 usb=$u5 appeared-while-held=$h5 | leave+disabled-on-external-mouse: on=$p6 off=$p7"
  say "touchpad: libinput pointer motion per phase: $counts"
  expect "no motion before on ($counts)" [ "$p1" -gt 0 ]
  expect "motion while on ($counts)" [ "$p2" = 0 ]
  expect "no motion after off ($counts)" [ "$p3" -gt 0 ]
  expect "no motion after kill -9 ($counts)" [ "$p4" -gt 0 ]
  expect "motion from the held touchpad after the restart ($counts)" [ "$p5" = 0 ]
  expect "no motion from the USB touchpad ($counts)" [ "$u5" -gt 0 ]
  expect "motion from the touchpad that appeared while held ($counts)" [ "$h5" = 0 ]
  expect "motion with --touchpad=leave and the virtual mouse present ($counts)" [ "$p6" = 0 ]
  expect "no motion with --touchpad=leave once the virtual mouse went ($counts)" [ "$p7" -gt 0 ]

  exec 4>&- 5>&- 6>&-
  stop $helper
  stop $service
  stop $observer
  conclude touchpad "libinput motion per phase: $counts; first motion ${after_kill} ms after kill -9; service idle with the virtual mouse: grab $held_cost, leave $leave_cost" \
    $LI /tmp/libinput2.log /tmp/libinput.err /tmp/service.log /tmp/helper.log /tmp/pad.log /tmp/udevd.log
}
# 6. Clean edges and the pointing stick's buttons, with the real udevd and libinput, muted through
#    the helper and the flag. a) A finger down and the pad clicked when the mute comes: libinput
#    sees the button end at the grab; lifted while muted; after the unmute no button is left
#    pressed, one finger moves the pointer (the old touch is over) and a click is a plain click.
#    b) At rest when the mute comes; a finger down and the pad clicked while muted and still down at
#    the unmute: libinput sees no motion and no button from it, and the next click is a plain
#    click. c) A pad with INPUT_PROP_TOPBUTTONPAD held: clicks at the top left, middle and right are
#    BTN_LEFT, BTN_MIDDLE and BTN_RIGHT of the virtual mouse; a click in the middle of the pad is
#    nothing.
LE=/tmp/libinput-edges.log
pad_do() { # <fd> <log> <command> <answer>: one command of a touchpad tool, done
  n=$(($(grep -c "^$4\$" "$2") + 1))
  echo "$3" >&$1
  wait_for $T count_at_least "$2" "^$4\$" $n
}
pad_click() { # <fd> <log> <x mm> <y mm>: a finger down, the pad clicked and let go, the finger up
  pad_do $1 $2 "down $3 $4" DOWN && pad_do $1 $2 press PRESSED && pad_do $1 $2 release RELEASED && pad_do $1 $2 up UP
}
buttons_of() { grep "^BUTTON $2 " "$1" | awk '{ printf "%s%s ", $3, $4 }'; }
buttons_balanced() { [ "$(grep -c "^BUTTON $2 [0-9]* 1 " "$1")" = "$(grep -c "^BUTTON $2 [0-9]* 0 " "$1")" ]; }
buttons_after() { [ "$(buttons_of "$1" "$2" | cut -d" " -f"$(($3 + 1))"-)" = "$4" ]; } # <log> <dev> <skip> <what follows>
check_edges() {
  built edges HELPER=trevlo-helper SERVICE=trevlo-vhid-service LIBINPUT=trevlo-vm-libinput || return
  begin
  [ -S /run/udev/control ] || expect "systemd-udevd did not start" start_udevd
  expect "the libinput observer did not start" start_observer $LE
  expect "the touchpad did not start" start_pad 7 /tmp/edge.log --name "Trevlo VM Edge Touchpad" --bus i8042
  EP=$(event_of /tmp/edge.log touchpad)
  eventually "libinput did not add the touchpad $EP" has_line $LE "^ADDED $EP touchpad=1 "
  mkdir -p /run/trevlo
  printf off >/run/trevlo/state
  expect "service socket did not appear" service_start_fresh
  trevlo-helper >/tmp/helper.log 2>&1 &
  helper=$!
  eventually "helper did not connect to the service" helper_says 'connected to daemon'

  # a) in use when the mute comes
  expect "finger down failed" pad_do 7 /tmp/edge.log "down 50 35" DOWN
  expect "click failed" pad_do 7 /tmp/edge.log press PRESSED
  eventually "libinput did not see the click" has_line $LE "^BUTTON $EP 272 1 "
  printf on >/run/trevlo/state
  eventually "the pad in use was not taken with its touch ended" service_count 'touchpad taken: "Trevlo VM Edge Touchpad" at [^ ]* while in use; what was in progress was ended' 1
  eventually "libinput did not see the button end when the grab came" has_line $LE "^BUTTON $EP 272 0 "
  expect "letting go of the click failed" pad_do 7 /tmp/edge.log release RELEASED
  expect "lifting failed" pad_do 7 /tmp/edge.log up UP
  printf off >/run/trevlo/state
  eventually "the service did not release the touchpad" service_count 'touchpad released: "Trevlo VM Edge Touchpad"' 1
  before=$(motion_count $LE $EP)
  expect "swipe after the unmute failed" swipe 7 /tmp/edge.log
  eventually "one finger does not move the pointer after the unmute" more_motion $LE $EP $before
  expect "click after the unmute failed" pad_click 7 /tmp/edge.log 50 35
  eventually "the click after the unmute was not seen" count_at_least $LE "^BUTTON $EP 272 0 " 2
  expect "not a plain click after the unmute: $(buttons_of $LE $EP)" buttons_after $LE $EP 2 "2721 2720 "
  progress "edges: in use at the mute: $(buttons_of $LE $EP)"

  # b) at rest when the mute comes; in use when it goes
  printf on >/run/trevlo/state
  eventually "the pad at rest was not taken at once" has_line /tmp/service.log "touchpad taken: \"Trevlo VM Edge Touchpad\" at /dev/input/$EP\$"
  expect "finger down while muted failed" pad_do 7 /tmp/edge.log "down 50 35" DOWN
  expect "click while muted failed" pad_do 7 /tmp/edge.log press PRESSED
  printf off >/run/trevlo/state
  eventually "the service did not release the touchpad again" service_count 'touchpad released: "Trevlo VM Edge Touchpad"' 2
  seen=$(grep -c "^BUTTON $EP " $LE)
  before=$(motion_count $LE $EP)
  for x in 55 60 65 70; do expect "moving the finger down since the mute failed" pad_do 7 /tmp/edge.log "move $x 35" MOVED; done
  expect "letting go of the click failed" pad_do 7 /tmp/edge.log release RELEASED
  expect "lifting failed" pad_do 7 /tmp/edge.log up UP
  expect "click after the unmute failed" pad_click 7 /tmp/edge.log 50 35
  eventually "the click after the unmute was not seen" count_at_least $LE "^BUTTON $EP " $((seen + 2))
  expect "not a plain click after an unmute with a finger down: $(buttons_of $LE $EP)" buttons_after $LE $EP $seen "2721 2720 "
  moved=$(($(motion_count $LE $EP) - before))
  expect "a touch appeared out of nowhere: $moved motion events from the finger down since the mute" [ $moved = 0 ]
  expect "a button stays pressed: $(buttons_of $LE $EP)" buttons_balanced $LE $EP

  # c) the pointing stick's buttons
  expect "the top button touchpad did not start" start_pad 8 /tmp/top.log --name "Trevlo VM Top Button Touchpad" --bus i8042 --topbuttonpad
  TP=$(event_of /tmp/top.log touchpad)
  eventually "libinput did not add the top button touchpad $TP" has_line $LE "^ADDED $TP touchpad=1 "
  mice=$(grep -c 'name=Trevlo virtual mouse$' $LE)
  printf on >/run/trevlo/state
  eventually "the top button touchpad was not taken with its buttons" service_count 'touchpad taken: "Trevlo VM Top Button Touchpad" at [^ ]*; its top button area gives the pointing stick' 1
  eventually "libinput did not see the virtual mouse" count_at_least $LE 'name=Trevlo virtual mouse$' $((mice + 1))
  VM=$(sed -n 's/^ADDED \(event[0-9]*\) .*name=Trevlo virtual mouse$/\1/p' $LE | tail -n 1)
  for xy in "50 35" "10 5" "50 5" "90 5"; do expect "click at $xy mm failed" pad_click 8 /tmp/top.log $xy; done
  eventually "libinput did not see three buttons of the virtual mouse" count_at_least $LE "^BUTTON $VM [0-9]* 0 " 3
  stick=$(buttons_of $LE $VM)
  expect "the stick's buttons were not left, middle, right (and nothing for the middle of the pad): $stick" [ "$stick" = "2721 2720 2741 2740 2731 2730 " ]
  expect "the held touchpad's clicks reached libinput" eval "! grep -q '^BUTTON $TP ' $LE"
  printf off >/run/trevlo/state
  eventually "the virtual mouse did not go" no_uinput_mouse_left

  exec 7>&- 8>&-
  stop $helper
  stop $service
  stop $observer
  conclude edges "libinput: ended at the grab, none left pressed, plain clicks after: $(buttons_of $LE $EP)| unmuted with a finger down: $moved motion; stick buttons on the virtual mouse: $stick" \
    $LE /tmp/libinput.err /tmp/service.log /tmp/helper.log /tmp/edge.log /tmp/top.log
}
# 5. The touchpad guard's own tests on uinput touchpads under the real udevd: a touchpad another
#    program holds is taken once it lets go, one that udev stops calling built in is let go, and
#    udev events lost to a full socket are made up for by looking again. None may be skipped here.
guard_tests() {
  service_touchpad_guard_test >/tmp/guard.log 2>&1 && grep -q '^\[  PASSED  \]' /tmp/guard.log &&
    ! grep -q '^\[  SKIPPED \]' /tmp/guard.log
}
check_guard() {
  built touchpad-guard GUARD=service_touchpad_guard_test LIBINPUT=trevlo-vm-libinput || return
  begin
  [ -S /run/udev/control ] || expect "systemd-udevd did not start" start_udevd
  expect "the touchpad guard's tests failed or were skipped" guard_tests
  conclude touchpad-guard "busy grab retried, changed verdict let go, lost events made up for" /tmp/guard.log
}
no_uinput_mouse_left() { ! uinput_devices | grep -q '^bus=0003 .* rel_xy=1 buttons=lrm '; }
# 6. trevlo-activity: what it reads, what it costs, what it writes (tests/vm/activity_checks.sh).
. /opt/trevlo/activity_checks.sh

say "checks start"
check_kernel
check_source
check_service
check_chain
check_touchpad
check_edges
check_guard
check_activity
check_in_use
say "checks done"
finish
