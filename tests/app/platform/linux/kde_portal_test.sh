#!/usr/bin/env bash
# The hot key on a real KDE desktop without a screen: KWin's virtual backend (with its built-in
# global-shortcut service), KDE's portal backend and Debian's portal frontend, each in a private
# session bus and runtime directory, with the accessibility bus, and the Trevlo program itself as a
# Wayland client of that KWin. The portal finds Trevlo's desktop entry, the one given (the build's,
# or the package's), as a user's portal does.
#
#   kde_portal_test.sh <Trevlo> <desktop entry>
#
# Checks: where KDE asks the user to approve the shortcut (Plasma 6.7), Trevlo keeps answering and
# logs no failure while the dialog is open; a Cancel leaves the key unavailable and the settings
# window says so; at the next start the dialog's OK, pressed through the accessibility bus as
# assistive technology presses it, gives Trevlo the key. Trevlo's shortcut is bound at Ctrl+Alt+T;
# triggered through KDE's own global-shortcut service it flips the flag once; after `Trevlo --quit`
# and a second launch, nothing is asked, the shortcut that holds Ctrl+Alt+T still reaches Trevlo,
# and KDE holds one group for Trevlo, not two.
# Exits 77 (skipped) with one line saying why where the desktop cannot run here.
set -u

trevlo=${1:?Trevlo program}
entry=${2:?desktop entry}
app_id=$(basename "$entry" .desktop)
frontend=/usr/libexec/xdg-desktop-portal
backend=/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
atspi_bus=/usr/libexec/at-spi-bus-launcher
atspi="python3 $(dirname "$0")/atspi.py"
# KDE's approval dialog, as the accessibility bus names it.
dialog_app=xdg-desktop-portal-kde dialog_title="Global Shortcuts Requested"

. "$(dirname "${BASH_SOURCE[0]}")/../../../lib.sh"
on_fail() {
  for f in "$work"/*.log; do echo "--- $f"; tail -n 20 "$f"; done
  local component
  for component in $(call --dest=org.kde.kglobalaccel /kglobalaccel org.kde.KGlobalAccel.allComponents | grep -o "/component/[^ ]*"); do
    echo "--- $component: $(call --dest=org.kde.kglobalaccel "$component" org.kde.kglobalaccel.Component.shortcutNames string:default | tr -s ' \n' ' ')"
  done
}

command -v kwin_wayland >/dev/null || skip "kwin_wayland is not installed (package kwin-wayland)"
[ -x "$backend" ] || skip "KDE's portal backend is not installed (package xdg-desktop-portal-kde)"
[ -x "$frontend" ] || skip "the portal frontend is not installed (package xdg-desktop-portal)"
command -v dbus-daemon >/dev/null || skip "dbus-daemon is not installed"
[ -f "$entry" ] || skip "no desktop entry at $entry"
# Plasma 6.7 asks the user before it binds a new shortcut.
kde_version=$(dpkg-query -W -f '${Version}' xdg-desktop-portal-kde 2>/dev/null | sed 's/^[0-9]*://')
asks=0
dpkg --compare-versions "${kde_version:-0}" ge 6.7 && asks=1
if ((asks)); then
  [ -x "$atspi_bus" ] || skip "KDE asks for approval, and the accessibility bus is not installed (package at-spi2-core)"
  python3 -c 'import pyatspi' 2>/dev/null ||
    skip "KDE asks for approval, and the accessibility client is not installed (package python3-pyatspi)"
fi

work=$(mktemp -d)
cleanup() {
  stop_started
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -m 700 "$work/run"
mkdir -p "$work/home" "$work/config/Trevlo" "$work/share/applications"
export XDG_RUNTIME_DIR=$work/run HOME=$work/home XDG_CONFIG_HOME=$work/config
export XDG_DATA_DIRS=$work/share:/usr/local/share:/usr/share XDG_CURRENT_DESKTOP=KDE
export PATH=$(dirname "$trevlo"):$PATH
export TREVLO_STATE_FILE=$work/state ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
# English texts, whatever this machine's language; every Qt program on the accessibility bus.
export LANGUAGE=en LC_ALL=C.UTF-8 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
unset DISPLAY WAYLAND_DISPLAY
# Muting always, switch off: each press turns the flag over.
echo '{"isEnabled": false, "blockMode": "always", "selectedDeviceIDs": []}' >"$work/config/Trevlo/Trevlo.conf"
cp "$entry" "$work/share/applications/$app_id.desktop"

# The standard session configuration: this bus starts the desktop's services on demand.
session_bus_config=
start_session_bus "$work/bus" "$work/dbus.log" || skip "the session bus did not start"

call() { dbus-send --session --print-reply=literal --reply-timeout=5000 "$@" 2>&1; }

if ((asks)); then
  "$atspi_bus" --launch-immediately >"$work/atspi.log" 2>&1 &
  started+=($!)
  atspi_up() { call --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress | grep -q unix; }
  wait_until 30 atspi_up || skip "the accessibility bus does not start here: $(tail -n 1 "$work/atspi.log")"
fi

# A plain copy: a container may refuse to run the installed binary for its file capability.
cp "$(command -v kwin_wayland)" "$work/kwin_wayland"
"$work/kwin_wayland" --virtual --socket wayland-trevlo --width 800 --height 600 >"$work/kwin.log" 2>&1 &
started+=($!)
kglobalaccel_up() { call --dest=org.kde.kglobalaccel /kglobalaccel org.kde.KGlobalAccel.allComponents | grep -q component; }
wait_until 30 test -S "$work/run/wayland-trevlo" || skip "KWin's virtual backend does not start here: $(tail -n 1 "$work/kwin.log")"
wait_until 30 kglobalaccel_up || skip "KWin runs without its global-shortcut service here"

# Whatever the bus starts on demand (KDE's backend itself, if the frontend asks before ours has its
# name; its helpers) comes up on KWin too, not on an X display that is not there.
call --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.UpdateActivationEnvironment \
  dict:string:string:WAYLAND_DISPLAY,wayland-trevlo,QT_QPA_PLATFORM,wayland,QT_LINUX_ACCESSIBILITY_ALWAYS_ON,1 >/dev/null
WAYLAND_DISPLAY=wayland-trevlo QT_QPA_PLATFORM=wayland "$backend" >"$work/kde-portal.log" 2>&1 &
started+=($!)
backend_up() { call --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
  string:org.freedesktop.impl.portal.desktop.kde | grep -q true; }
wait_until 30 backend_up || skip "KDE's portal backend does not start here: $(tail -n 1 "$work/kde-portal.log")"
"$frontend" >"$work/portal.log" 2>&1 &
started+=($!)
portal_up() { call --dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
  org.freedesktop.DBus.Properties.Get string:org.freedesktop.portal.GlobalShortcuts string:version | grep -q uint32; }
wait_until 30 portal_up || skip "the portal offers no GlobalShortcuts with KDE's backend here"
# What passes between Trevlo and the portal: its GlobalShortcuts calls and the answers to them.
portal_calls=$work/portal-calls.log
dbus-monitor --session "type='method_call',interface='org.freedesktop.portal.GlobalShortcuts'" \
  "type='signal',interface='org.freedesktop.portal.Request',member='Response'" >>"$portal_calls" 2>&1 &
started+=($!)
wait_until 10 test -s "$portal_calls" || skip "dbus-monitor does not watch this bus"

# Ctrl+Alt+T as KDE keeps it: Qt's key code with its modifier bits.
readonly ctrl_alt_t=$((0x04000000 | 0x08000000 | 0x54))

# The components that hold our shortcut.
our_components() {
  local component
  for component in $(call --dest=org.kde.kglobalaccel /kglobalaccel org.kde.KGlobalAccel.allComponents | grep -o "/component/[^ ]*"); do
    if call --dest=org.kde.kglobalaccel "$component" org.kde.kglobalaccel.Component.shortcutNames string:default |
      grep -qw toggle-mute; then
      echo "${component#/component/}"
    fi
  done
}
# The keys KDE holds for our shortcut in `component` (its active keys, then its default keys).
keys_of() {
  call --dest=org.kde.kglobalaccel "/component/$1" org.kde.kglobalaccel.Component.allShortcutInfos string:default |
    tr -s ' \n' ' '
}
flag() { cat "$work/state" 2>/dev/null; }
flag_is() { [ "$(flag)" = "$1" ]; }
bound_once() { [ "$(our_components | wc -l)" -ge 1 ]; }
# KDE keeps the group after Trevlo quits; a press reaches Trevlo only once its new portal session
# holds it. Plasma 5.27 marks the group active then. Plasma 6.7 does so after a bind, but not when
# the portal answers a restarted Trevlo's ListShortcuts with the shortcut it already holds (Trevlo
# then binds nothing), though that session gets the presses: that answer, seen on the bus since
# the last start and before any further call, counts too.
held() {
  local component
  component=$(our_components | head -n 1)
  [ -n "$component" ] || return 1
  call --dest=org.kde.kglobalaccel "/component/$component" org.kde.kglobalaccel.Component.isActive | grep -qw true ||
    awk '/member=ListShortcuts/ { listed = 1; answered = 0; next }
         listed && /member=Response/ { answered = 1; next }
         answered && /^method call/ { exit }
         answered && /"Ctrl\+Alt\+T"/ { held = 1 }
         END { exit !held }' "$portal_calls"
}

# Starts Trevlo on KWin, as a user's session does.
start() {
  : >"$portal_calls"
  WAYLAND_DISPLAY=wayland-trevlo QT_QPA_PLATFORM=wayland "$trevlo" >>"$work/trevlo.log" 2>&1 &
  trevlo_pid=$!
  started+=("$trevlo_pid")
  wait_until 20 test -s "$work/state" || fail "Trevlo did not start"
}
launch() {
  start
  wait_until 30 bound_once || fail "Trevlo's shortcut never reached KDE"
  wait_until 30 held || fail "Trevlo's session never took hold of its shortcut in KDE"
}
quit() {
  "$trevlo" --quit >>"$work/trevlo.log" 2>&1 || fail "Trevlo --quit failed"
  wait_until 20 bash -c "! kill -0 $trevlo_pid 2>/dev/null" || fail "Trevlo did not quit"
}
# What Trevlo logged about its hot key.
hotkey_lines() { grep -E 'portal|портал|горячая клавиша|Ctrl\+Alt\+T' "$work/trevlo.log"; }

if ((asks)); then
  # First start: KDE asks. Meanwhile Trevlo keeps answering, and reports nothing.
  rm -f "$work/state"
  start
  $atspi window "$dialog_app" "$dialog_title" 30 || fail "KDE did not ask to approve Trevlo's shortcut"
  echo "KDE asks: '$dialog_title'"
  "$trevlo" --toggle >>"$work/trevlo.log" 2>&1 || fail "Trevlo does not answer while KDE asks"
  wait_until 10 flag_is on || fail "Trevlo --toggle did not mute while KDE asks (flag: $(flag))"
  "$trevlo" --toggle >>"$work/trevlo.log" 2>&1 && wait_until 10 flag_is off || fail "the second toggle did not unmute"
  [ -z "$(hotkey_lines)" ] || fail "Trevlo logged while KDE asks: $(hotkey_lines)"
  # The user cancels: no key, one line says so, and the settings window tells what to do instead.
  $atspi press "$dialog_app" "$dialog_title" Cancel 10 || fail "the dialog's Cancel could not be pressed"
  wait_until 10 grep -q "BindShortcuts: cancelled by the user" "$work/trevlo.log" ||
    fail "Trevlo did not log the cancelled approval"
  echo "after Cancel: $(hotkey_lines | head -n 1)"
  "$trevlo" --settings >>"$work/trevlo.log" 2>&1 || fail "Trevlo --settings failed"
  $atspi text Trevlo "The shortcut is not available here" 20 ||
    fail "after a Cancel the settings window does not say that the key is unavailable"
  echo "after Cancel the settings window says: The shortcut is not available here"
  quit
  # KDE keeps the declined shortcut, without a key: the next start is not asked again and stays
  # without the key.
  : >"$work/trevlo.log"
  start
  wait_until 20 grep -q "the shortcut toggle-mute has no trigger" "$work/trevlo.log" ||
    fail "after a Cancel the next start did not report the key missing: $(hotkey_lines)"
  $atspi window "$dialog_app" "$dialog_title" 0 && fail "KDE asked again after a Cancel"
  echo "next start after Cancel: nothing asked, no key"
  quit
  # The user removes the declined shortcut in KDE's shortcut settings (kglobalaccel forgets it).
  call --dest=org.kde.kglobalaccel /kglobalaccel org.kde.KGlobalAccel.unregister string:"$app_id" \
    string:toggle-mute | grep -q true || fail "KDE did not forget the declined shortcut"
  rm -f "$work/state"
  : >"$work/trevlo.log"
  # Started again, KDE asks again; the user approves with OK.
  start
  $atspi press "$dialog_app" "$dialog_title" OK 30 || fail "the dialog's OK could not be pressed"
  echo "OK pressed through the accessibility bus"
  wait_until 30 bound_once || fail "Trevlo's shortcut never reached KDE after OK"
  wait_until 30 held || fail "Trevlo's session never took hold of its shortcut after OK"
  [ -z "$(hotkey_lines)" ] || fail "Trevlo logged after OK: $(hotkey_lines)"
else
  # First run: bound at Ctrl+Alt+T, and one press through KDE's service flips the flag once.
  rm -f "$work/state"
  launch
fi
component=$(our_components)
[ "$(echo "$component" | wc -l)" -eq 1 ] || fail "more than one component: $component"
keys=$(keys_of "$component")
echo "component '$component', keys: $keys"
[[ " $keys " == *" $ctrl_alt_t "* ]] || fail "the shortcut is not at Ctrl+Alt+T: $keys"
call --dest=org.kde.kglobalaccel "/component/$component" org.kde.kglobalaccel.Component.invokeShortcut \
  string:toggle-mute string:default >/dev/null
wait_until 10 flag_is on || fail "a press through KDE did not turn muting on (flag: $(flag))"

# Quit, start again: the same group, still at Ctrl+Alt+T, still reaching Trevlo, nothing asked.
quit
flag_is off || fail "the flag is not off after quitting"
rm -f "$work/state"
launch
components=$(our_components)
echo "after a second launch: $(echo "$components" | tr '\n' ' ')"
[ "$(echo "$components" | wc -l)" -eq 1 ] || fail "KDE holds more than one group for Trevlo: $components"
[ "$components" = "$component" ] || fail "the second run got a new group: $components"
keys=$(keys_of "$components")
[[ " $keys " == *" $ctrl_alt_t "* ]] || fail "after a restart the shortcut is not at Ctrl+Alt+T: $keys"
# The switch was left on: muting again at launch, and the press turns it off.
wait_until 10 flag_is on || fail "the second launch does not mute as left (flag: $(flag))"
call --dest=org.kde.kglobalaccel "/component/$components" org.kde.kglobalaccel.Component.invokeShortcut \
  string:toggle-mute string:default >/dev/null
wait_until 10 flag_is off || fail "after a restart a press through KDE did not reach Trevlo (flag: $(flag))"
if ((asks)); then
  $atspi window "$dialog_app" "$dialog_title" 0 && fail "KDE asked again at the second start"
  echo "second start: nothing asked, the key reaches Trevlo"
fi
quit
echo "PASS: KWin $(dpkg-query -W -f '${Version}' kwin-wayland 2>/dev/null)," \
  "xdg-desktop-portal-kde $(dpkg-query -W -f '${Version}' xdg-desktop-portal-kde 2>/dev/null)," \
  "xdg-desktop-portal $(dpkg-query -W -f '${Version}' xdg-desktop-portal 2>/dev/null)"
