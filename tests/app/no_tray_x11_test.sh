#!/usr/bin/env bash
# The Trevlo program on an X server without a tray host (a bare window manager, or GNOME without
# its tray extension), with openbox as window manager:
#   - the settings window opens at launch, since there is no icon to reach it by, and the driver
#     explanation stays above it;
#   - minimised, it comes back with `Trevlo --settings` from a second start, raised and active;
#   - the display going away under a running Trevlo that wrote "on" still leaves "off".
# Leaves screenshots in the artefacts folder: no-tray-settings.png, no-tray-settings-back.png.
# Usage: no_tray_x11_test.sh <Trevlo> <artefacts folder>
set -euo pipefail

app=$1
out=$2
mkdir -p "$out"
work=$(mktemp -d)
. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

cleanup() {
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT

on_fail() {
  [[ -s $work/trevlo.log ]] && { echo "--- Trevlo's output" >&2; tail -n 40 "$work/trevlo.log" >&2; }
}

for tool in Xvfb openbox xdotool xwininfo xprop import dbus-daemon; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (see packages.txt)"
done

# --- the display, a window manager and no tray ---------------------------------------------------
Xvfb -displayfd 5 -screen 0 1024x640x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
started+=("$xvfb")
wait_for 20 "Xvfb" test -s "$work/display"
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
openbox --sm-disable >"$work/openbox.log" 2>&1 &
started+=($!)
# A window mapped while the window manager is still starting can be lost (never mapped), even
# after it has announced itself. It is ready once it answers a request: here, to keep one desktop
# (it starts with four).
wm_ready() {
  xdotool set_num_desktops 1 2>/dev/null
  [[ $(xdotool get_num_desktops 2>/dev/null) == 1 ]]
}
wait_for 20 "the window manager" wm_ready

start_session_bus "$work/bus-address" "$work/bus.log" || fail "timed out waiting for the session bus"

# --- Trevlo, in mode "always": its launch writes "on" -------------------------------------------
state=$work/state
mkdir -p "$work/home/.config/Trevlo" "$work/run"
chmod 700 "$work/run"
printf '{"blockMode": "always"}' >"$work/home/.config/Trevlo/Trevlo.conf"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run TREVLO_STATE_FILE=$state
# No system bus: the driver check finds the service inactive and the launch shows its explanation.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus
"$app" >"$work/trevlo.log" 2>&1 &
trevlo=$!
started+=("$trevlo")
wait_for 60 "Trevlo to write on" grep -s -q -x on "$state"

# --- the settings window at launch ----------------------------------------------------------------
# Trevlo's settings window: mapped, 440 x 480, titled Trevlo (the driver explanation may show too).
settings_window() {
  local id WIDTH HEIGHT X Y SCREEN WINDOW
  for id in $(xdotool search --onlyvisible --classname '^Trevlo$' 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$id")"
    [[ $WIDTH == 440 && $HEIGHT == 480 && $(xdotool getwindowname "$id") == Trevlo ]] && { echo "$id"; return 0; }
  done
  return 0
}
wait_for 30 "the settings window at launch" shows settings_window
settings=$(settings_window)
sleep 0.3  # only for the picture: the window manager draws the frame a moment after mapping
import -window root "$out/no-tray-settings.png"

other_windows() {
  local id
  for id in $(xdotool search --onlyvisible --classname '^Trevlo$' 2>/dev/null); do
    [[ $id != "$settings" ]] && echo "$id"
  done
  return 0
}
# The driver explanation that the launch shows (the driver service is not active here) is above
# the settings window, whichever came first. Where the explanation came first, the settings
# window's arrival unmaps it and maps it again as the window's dialog; meanwhile it may be seen
# above the window, or not at all, for a moment. So the test waits for the explanation to be mapped
# after the settings window (the window manager's client list is in mapping order) and above it in
# the stacking order (bottom to top), and only then answers it.
dialog=""
later_in() {  # <list of window ids> <window> <other window>: both listed, the window after the other
  local id i=0 at=-1 at_other=-1
  for id in $1; do
    (( $(printf '%d' "$id") == $2 )) && at=$i
    (( $(printf '%d' "$id") == $3 )) && at_other=$i
    i=$((i + 1))
  done
  ((at_other >= 0 && at > at_other))
}
explanation_above() {
  dialog=$(other_windows | head -n1)
  [[ -n $dialog ]] || return 1
  later_in "$(xprop -root _NET_CLIENT_LIST | sed 's/^.*# //; s/,//g')" "$dialog" "$settings" &&
    later_in "$(xprop -root _NET_CLIENT_LIST_STACKING | sed 's/^.*# //; s/,//g')" "$dialog" "$settings"
}
wait_for 10 "the driver explanation above the settings window" explanation_above
# It is answered "Later" (Escape).
xdotool windowactivate --sync "$dialog" key Escape
wait_for 10 "the explanation to close" shows_nothing other_windows

# --- minimised, then back with Trevlo --settings --------------------------------------------------
viewable() { xwininfo -id "$settings" | grep -q 'Map State: IsViewable'; }
not_viewable() { ! viewable; }
xdotool windowminimize "$settings"
wait_for 10 "the window to be minimised" not_viewable
"$app" --settings >"$work/client.log" 2>&1 || fail "Trevlo --settings: status $? ($(cat "$work/client.log"))"
wait_for 10 "the settings window to come back" viewable
active() { [[ $(xdotool getactivewindow 2>/dev/null) == "$settings" ]]; }
wait_for 10 "the settings window to be the active window" active
xprop -id "$settings" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN && fail "the window is still marked hidden"
sleep 0.3  # only for the picture
import -window root "$out/no-tray-settings-back.png"

# --- the display goes away ------------------------------------------------------------------------
# The X server dies under Trevlo: Qt ends the process without the application's quit, and the flag
# must say "off" all the same.
kill -KILL "$xvfb"
deadline=$((SECONDS + 30))
while kill -0 "$trevlo" 2>/dev/null; do
  ((SECONDS < deadline)) || fail "Trevlo kept running without its display"
  sleep 0.1
done
wait "$trevlo" || true
# The guardian writes it once Trevlo is gone: a moment after the process has ended.
says_off() { [[ $(cat "$state") == off ]]; }
wait_for 10 "the flag file to say off after the display went away" says_off
echo "display gone: the flag says off"
