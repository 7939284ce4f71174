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


# 1. The application's device source (libudev on the kernel's uevents, as no udev daemon runs) and
#    its monitor: a two-interface USB mouse arrives as two interfaces under one key, formed from
#    HID_NAME and the decimal vendor and product; the monitor lists one device; both interfaces
#    leave, and after the grace the device is listed as not connected.
match_count() { [ "$(grep -c -- "$2" "$1")" -ge "$3" ]; }
last_list_has() { grep '^LIST ' "$1" | tail -n 1 | grep -q -- "$2"; }
identities() { grep -- "$2" "$1" | sed 's/^[A-Z]* identity=\([0-9]*\) .*/\1/' | sort -u; }
check_source() {
  if [ "$HAVE_PROBE" != 1 ]; then
    result source SKIP "trevlo-vm-device-probe is not built (the application's device source is missing)"
    return
  fi
  log=/tmp/probe.log
  trevlo-vm-device-probe 0.3 >$log 2>&1 &
  probe=$!
  ok=1
  wait_for $T has_line $log '^STARTED kernel_events=1$' || { say "device source did not start on kernel events"; ok=0; }
  plug /tmp/mouse1.log 2 || { say "uhid mouse not started"; ok=0; }
  matched="^MATCHED identity=[0-9]* key=$MOUSE_KEY\$"
  wait_for $T match_count $log "$matched" 2 || { say "two interfaces not both seen under the key $MOUSE_KEY"; ok=0; }
  [ "$(identities $log "$matched" | wc -l)" = 2 ] || { say "the two interfaces do not have two identities"; ok=0; }
  wait_for $T last_list_has $log "$MOUSE_KEY=1" || { say "monitor does not list the mouse as connected"; ok=0; }
  [ "$(grep '^LIST ' $log | tail -n 1 | grep -o "$MOUSE_KEY=" | wc -l)" = 1 ] || { say "not exactly one record for the mouse"; ok=0; }
  unplug /tmp/mouse1.log || { say "uhid mouse did not go"; ok=0; }
  removed="^REMOVED identity=[0-9]* key=$MOUSE_KEY\$"
  wait_for $T match_count $log "$removed" 2 || { say "the removal of both interfaces was not seen"; ok=0; }
  [ "$(identities $log "$removed")" = "$(identities $log "$matched")" ] || { say "removed identities differ from the arrived ones"; ok=0; }
  wait_for $T last_list_has $log "$MOUSE_KEY=0" || { say "monitor never lists the mouse as not connected"; ok=0; }
  stop $probe
  if [ $ok = 1 ]; then
    result source PASS "device source on kernel uevents: 2 interfaces arrived and left under key '$MOUSE_KEY', the monitor listed one device, connected then not"
  else
    result source FAIL "device source"
    show_log $log
  fi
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
check_service() {
  if [ "$HAVE_SERVICE" != 1 ]; then
    result service SKIP "trevlo-vhid-service is not built"
    return
  fi
  ok=1
  start_service || { say "service socket $SOCKET did not appear"; ok=0; }
  rm -f /tmp/client.in /tmp/client.log
  mkfifo /tmp/client.in
  trevlo-vm-tool vhid-client $SOCKET </tmp/client.in >/tmp/client.log 2>&1 &
  client=$!
  exec 3>/tmp/client.in
  echo status >&3
  wait_for $T client_says '^RESPONSE status ready=[0?] ' || { say "status before initialize is not 'not ready'"; ok=0; }
  no_uinput_device || { say "a uinput device exists before initialize"; ok=0; }
  echo init >&3
  echo wait-ready 1 $T >&3
  wait_for $T client_says '^WAITED ready=1$' || { say "initialize did not make the pointing device ready"; ok=0; }
  wait_for $T uinput_mouse_present || { say "no uinput mouse with bus 0003, REL X/Y and 3 buttons"; ok=0; }
  [ "$(uinput_devices | wc -l)" = 1 ] || { say "not exactly one uinput device"; ok=0; }
  say "virtual mouse: $(uinput_devices)"
  echo report >&3
  wait_for $T client_says '^RESPONSE report ' || { say "no answer to a pointing report"; ok=0; }
  echo term >&3
  echo wait-ready 0 $T >&3
  wait_for $T client_says '^WAITED ready=0$' || { say "terminate did not end the pointing device"; ok=0; }
  wait_for $T no_uinput_device || { say "virtual mouse still listed after terminate"; ok=0; }
  echo init >&3
  echo wait-ready 1 $T >&3
  wait_for $T match_count /tmp/client.log '^WAITED ready=1$' 2 || { say "second initialize failed"; ok=0; }
  wait_for $T uinput_mouse_present || { say "no uinput mouse after the second initialize"; ok=0; }
  exec 3>&-
  wait_for $T client_says '^CLOSED$' || { say "client did not close"; ok=0; }
  wait $client
  wait_for $T no_uinput_device || { say "virtual mouse still listed after its client went away"; ok=0; }
  grep -q '^ERROR\|^TIMEOUT' /tmp/client.log && { say "client reported an error"; ok=0; }
  kill -0 $service 2>/dev/null || { say "service died"; ok=0; }
  stop $service
  [ "$stopped" = 0 ] || { say "service exit status $stopped after SIGTERM"; ok=0; }
  if [ $ok = 1 ]; then
    result service PASS "uinput mouse (bus 0003, REL X/Y, BTN left/right/middle) listed on initialize, removed on terminate and when its client went away"
  else
    result service FAIL "service uinput path"
    show_log /tmp/client.log
    show_log /tmp/service.log
  fi
}

# 3. The whole chain, with no udev daemon: Trevlo (offscreen, mode onDevice, the uhid mouse
#    selected) writes "on" when the mouse is plugged; the helper asks the service, the virtual
#    mouse appears; the mouse is unplugged, after the 2-second grace Trevlo writes "off" and the
#    virtual mouse disappears.
helper_says() { has_line /tmp/helper.log "$1"; }
check_chain() {
  missing=""
  [ "$HAVE_APP" = 1 ] || missing="$missing Trevlo"
  [ "$HAVE_HELPER" = 1 ] || missing="$missing trevlo-helper"
  [ "$HAVE_SERVICE" = 1 ] || missing="$missing trevlo-vhid-service"
  if [ -n "$missing" ]; then
    result chain SKIP "not built:$missing"
    return
  fi
  ok=1
  mkdir -p /run/trevlo /root/.config/Trevlo /run/user/0
  chmod 0700 /run/user/0
  rm -f /run/trevlo/state
  echo "{ \"selectedDeviceIDs\": [\"$MOUSE_KEY\"], \"isEnabled\": true, \"blockMode\": \"onDevice\" }" \
    >/root/.config/Trevlo/Trevlo.conf
  export HOME=/root XDG_CONFIG_HOME=/root/.config XDG_RUNTIME_DIR=/run/user/0 LANG=C.UTF-8
  start_service || { say "service socket did not appear"; ok=0; }
  trevlo-helper >/tmp/helper.log 2>&1 &
  helper=$!
  wait_for $T helper_says 'connected to daemon' || { say "helper did not connect"; ok=0; }
  QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH=$QT_PLUGIN_DIR Trevlo >/tmp/app.log 2>&1 &
  app=$!
  wait_for $T flag_is off || { say "Trevlo did not write off at launch"; ok=0; }
  no_uinput_device || { say "a virtual mouse exists before the mouse is plugged"; ok=0; }

  plug /tmp/mouse2.log || { say "uhid mouse not started"; ok=0; }
  wait_for $T flag_is on || { say "Trevlo did not write on for the selected mouse"; ok=0; }
  wait_for $T uinput_mouse_present || { say "the virtual mouse did not appear"; ok=0; }
  wait_for $T helper_says 'virtual mouse READY' || { say "helper did not report the virtual mouse ready"; ok=0; }

  t0=$(now_ms)
  unplug /tmp/mouse2.log || { say "uhid mouse did not go"; ok=0; }
  wait_for $T flag_is off || { say "Trevlo did not write off after the mouse left"; ok=0; }
  t1=$(now_ms)
  # The grace is a lower bound: "off" can never come sooner, whatever the load.
  [ $((t1 - t0)) -ge 1990 ] || { say "off came $((t1 - t0)) ms after the unplug, before the 2 s grace"; ok=0; }
  wait_for $T no_uinput_device || { say "the virtual mouse did not go"; ok=0; }
  wait_for $T helper_says 'virtual mouse down' || { say "helper did not report the virtual mouse down"; ok=0; }

  stop $app
  [ "$stopped" = 0 ] || { say "Trevlo exit status $stopped after SIGTERM"; ok=0; }
  flag_is off || { say "flag is not off after Trevlo quit"; ok=0; }
  stop $helper
  [ "$stopped" = 0 ] || { say "helper exit status $stopped after SIGTERM"; ok=0; }
  stop $service
  if [ $ok = 1 ]; then
    result chain PASS "Trevlo wrote on for the plugged uhid mouse, the helper had the service create the uinput mouse; unplugged: off after $((t1 - t0)) ms (grace 2 s), virtual mouse gone"
  else
    result chain FAIL "whole chain"
    show_log /tmp/app.log
    show_log /tmp/helper.log
    show_log /tmp/service.log
  fi
}

say "checks start"
check_kernel
check_source
check_service
check_chain
say "checks done"
finish
