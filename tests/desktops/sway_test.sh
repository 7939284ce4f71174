#!/usr/bin/env bash
# Trevlo as a Wayland client of a real compositor: sway (headless wlroots backend, pixman
# renderer), with waybar as the panel. Every session gets its own compositor, a private session
# bus (no activatable services, so no portal) and a private runtime directory, and runs as an
# unprivileged user (sway refuses root; as root the test uses "nobody").
#   1. a panel that starts two seconds after Trevlo gets the item, and no settings window opens;
#      kill -9 of Trevlo, then an abort of the next copy (panel already up), each leave "off"
#      within a second;
#   2. no panel: the settings window opens, the driver explanation above it; kill -9 of the
#      compositor (Qt's Wayland plugin then ends the process with _exit) leaves "off";
#   3. Trevlo on X11 (XWayland) inside the Wayland session writes one log line saying its hot key
#      is not global;
#   4. `Trevlo --settings` while another window has the focus: without an activation token the
#      settings window stays behind; with the token a launcher got from sway (XDG_ACTIVATION_TOKEN)
#      it is focused.
# Exits 77 (skipped) with one line when sway cannot run here.
# Usage: sway_test.sh <Trevlo> <artefacts folder> <activation client> <application id>
set -euo pipefail

app=$1
out=$2
activation_client=$3
app_id=$4 # Trevlo's windows carry it as their Wayland app_id
mkdir -p "$out"
work=$(mktemp -d /tmp/trevlo-sway.XXXXXX)
chmod 755 "$work"
. "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
wait_poll=0.05

cleanup() {
  stop_started KILL
  cp "$work"/*.log "$out/" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

on_fail() {
  local log
  for log in "$work"/*.log; do
    [[ -s $log ]] && { echo "--- ${log##*/}" >&2; tail -n 20 "$log" >&2; }
  done
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

for tool in sway swaymsg waybar dbus-daemon dbus-send jq; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (see packages.txt)"
done
# libqwayland-generic.so up to Qt 6.7, libqwayland.so since.
compgen -G "/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqwayland*.so" >/dev/null ||
  skip "Qt's Wayland platform plugin is not installed (qt6-wayland)"

# wlroots shares its buffers through /dev/shm (sway 1.10 cannot allocate them without it).
[[ -d /dev/shm && -w /dev/shm ]] || skip "/dev/shm is not a writable tmpfs, wlroots cannot allocate its buffers"

# Who runs the session: sway refuses to run as root.
if ((EUID == 0)); then
  id nobody >/dev/null 2>&1 || skip "no unprivileged user 'nobody' to run sway as"
  user=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
  owner=nobody
else
  user=()
  owner=$(id -un)
fi
# A build under a private folder (root's home, say) is out of that user's reach: the session then
# runs copies of the two programs.
if ! "${user[@]}" test -x "$app" || ! "${user[@]}" test -x "$activation_client"; then
  mkdir -p "$work/bin"
  cp "$app" "$activation_client" "$work/bin/"
  app=$work/bin/${app##*/}
  activation_client=$work/bin/${activation_client##*/}
fi

# The bus: a session bus with no service files, so nothing (no portal) is activated behind the
# test's back. A copy, which the session's user can read.
cp "$session_bus_config" "$work/bus.conf"
session_bus_config=$work/bus.conf

session=0
# Starts a fresh session: runtime directory, bus, sway. Sets run, bus, display, swaysock.
start_session() {
  session=$((session + 1))
  local s=$work/s$session
  run=$s/run
  home=$s/home
  mkdir -p "$run" "$home/.config/Trevlo" "$home/.config/waybar" "$s/flag"
  # Mode "always" with the switch on: each launch writes "on".
  printf '{"blockMode": "always"}' >"$home/.config/Trevlo/Trevlo.conf"
  cat >"$home/.config/waybar/config" <<'EOF'
{"layer": "top", "position": "top", "height": 26, "modules-left": [], "modules-right": ["tray"], "tray": {"spacing": 4}}
EOF
  cat >"$s/sway.conf" <<EOF
output HEADLESS-1 resolution 1280x800
xwayland ${1:-disable}
# A window that asks for activation with a valid token comes forward (sway's default only marks it
# urgent).
focus_on_window_activation smart
exec printenv DISPLAY >$s/display
EOF
  chown -R "$owner" "$s"
  chmod 700 "$run"
  flag=$s/flag/state

  session_env=(env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$run" XDG_CONFIG_HOME="$home/.config"
    LANG=C.UTF-8 NO_AT_BRIDGE=1)
  start_session_bus "$s/bus-address" "$work/bus-$session.log" "${user[@]}" "${session_env[@]}" ||
    fail "timed out waiting for the session bus"
  session_env+=(DBUS_SESSION_BUS_ADDRESS="$session_bus")

  "${user[@]}" "${session_env[@]}" WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    sway -c "$s/sway.conf" >"$work/sway-$session.log" 2>&1 &
  sway_pid=$!
  started+=("$sway_pid")
  local deadline=$((SECONDS + 20))
  until [[ -S $run/wayland-1 ]] && compgen -G "$run/sway-ipc.*.sock" >/dev/null; do
    if ! kill -0 "$sway_pid" 2>/dev/null; then
      wait "$sway_pid" || true
      skip "sway does not start here: $(tail -n1 "$work/sway-$session.log")"
    fi
    ((SECONDS < deadline)) || skip "sway did not open its Wayland socket within 20 s"
    sleep 0.05
  done
  swaysock=$(compgen -G "$run/sway-ipc.*.sock" | head -n1)
  session_env+=(WAYLAND_DISPLAY=wayland-1 SWAYSOCK="$swaysock" XDG_SESSION_TYPE=wayland)
  sway_answers() { as_user swaymsg -t get_version >/dev/null 2>&1; }
  wait_for 10 "sway's IPC" sway_answers
}

# Runs a command in the session as its user. Background processes are started by writing the two
# arrays out, so that $! is the program itself (setpriv and env exec it) rather than a subshell.
as_user() { "${user[@]}" "${session_env[@]}" "$@"; }

# Trevlo in the session; extra NAME=value arguments go into its environment. Sets trevlo.
start_trevlo() {
  local log=$work/trevlo-$session-$((${#started[@]})).log
  trevlo_log=$log
  # No system bus: the driver check finds the service inactive and the launch shows its
  # explanation, as on a machine without the package's daemons.
  "${user[@]}" "${session_env[@]}" QT_QPA_PLATFORM=wayland LANGUAGE=en TREVLO_STATE_FILE="$flag" \
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-system-bus" \
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} \
    ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} "$@" "$app" >"$log" 2>&1 &
  trevlo=$!
  started+=("$trevlo")
  trevlo_started=$SECONDS
  wait_for 60 "Trevlo to write on" grep -s -q -x on "$flag"
}

start_waybar() {
  "${user[@]}" "${session_env[@]}" waybar >"$work/waybar-$session.log" 2>&1 &
  started+=($!)
}

items() {
  as_user dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
    org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher \
    string:RegisteredStatusNotifierItems 2>/dev/null | grep -c 'string ":' || true
}
has_item() { (($(items) > 0)); }

# Trevlo's windows in sway's tree, in stacking order within each layer (tiled first, then the
# floating ones bottom to top): "<con id> <width>x<height> <floating?>".
windows() {
  as_user swaymsg -r -t get_tree | jq -r --arg id "$app_id" '
    def walk_cons: (.nodes[]? | walk_cons), (.floating_nodes[]? | walk_cons), (select(.app_id? == $id));
    [.. | objects | select(.type? == "workspace")][] | walk_cons
    | "\(.id) \(.window_rect.width)x\(.window_rect.height) \(.type == "floating_con")"'
}
settings_window() { windows | awk '$2 == "440x480"'; }

# Ends the process with a signal and checks that the flag says "off" within a second of its end.
ended_leaves_off() {
  local what=$1 pid=$2 sig=$3
  kill "-$sig" "$pid"
  wait "$pid" 2>/dev/null || true
  local ended waited
  ended=$(now_ms)
  until [[ $(cat "$flag") == off ]]; do
    (($(now_ms) - ended < 1000)) || fail "$what: the flag still says '$(cat "$flag")' a second after the end"
    sleep 0.01
  done
  waited=$(($(now_ms) - ended))
  echo "$what: \"off\" ${waited} ms after the end"
}

echo "sway $(sway --version | awk '{print $3}'), waybar $(waybar --version | awk '{print $2}')"

# --- 1. a panel two seconds late; kill -9 and abort of Trevlo -------------------------------------
start_session
start_trevlo
sleep 2  # the panel starts two seconds after Trevlo, as at login
start_waybar
wait_for 20 "Trevlo's item in waybar" has_item
# The "no tray" decision waits 5 s for a panel; 2 s more, and still no settings window.
grace_passed() { ((SECONDS - trevlo_started >= 7)); }
wait_for 30 "the tray grace to pass" grace_passed
[[ -z $(settings_window) ]] || fail "the settings window opened although the panel came within the grace"
echo "late panel: the item registered, no settings window"
ended_leaves_off "kill -9 of Trevlo" "$trevlo" KILL

start_trevlo  # the panel is up now: the item registers again
wait_for 20 "the next copy's item" has_item
ended_leaves_off "abort of Trevlo" "$trevlo" ABRT

# --- 2. no panel: settings window, explanation above it; the compositor dies ----------------------
start_session
start_trevlo
wait_for 30 "the settings window (no panel)" shows settings_window
explanation_above() {
  # The explanation (any other Trevlo window) floats above the settings window: later in the
  # floating stack, or floating over a tiled settings window.
  windows | awk '
    $2 == "440x480" { settings = NR; settings_floating = ($3 == "true") }
    $2 != "440x480" && $3 == "true" { dialog = NR }
    END { exit !(settings && dialog && (!settings_floating || dialog > settings)) }'
}
wait_for 10 "the driver explanation above the settings window" explanation_above
as_user swaymsg -t get_tree >"$work/tree-no-panel.log"
echo "no panel: the settings window is mapped, the explanation above it"
ended_leaves_off "kill -9 of sway" "$sway_pid" KILL
wait_for 10 "Trevlo to end with its compositor" eval '! kill -0 '"$trevlo"' 2>/dev/null'
grep -q "Wayland" "$trevlo_log" || fail "Trevlo did not report the lost Wayland connection"
echo "compositor gone: Trevlo ended, the flag says off"

# --- 3. X11 inside the Wayland session ------------------------------------------------------------
if command -v Xwayland >/dev/null; then
  start_session enable
  wait_for 10 "sway's DISPLAY" test -s "$work/s$session/display"
  start_trevlo QT_QPA_PLATFORM=xcb DISPLAY="$(cat "$work/s$session/display")"
  wait_for 30 "the XWayland hot key line" grep -q "works only while a Trevlo window has focus" "$trevlo_log"
  echo "XWayland: $(grep -m1 'works only while' "$trevlo_log")"
else
  echo "XWayland: not checked, Xwayland is not installed (package xwayland)"
fi
# --- 4. --settings raises the window with the launcher's activation token ------------------------
start_session
start_trevlo
wait_for 30 "the settings window (no panel)" shows settings_window
# Another window takes the focus and gets a token from sway, as a launcher does.
"${user[@]}" "${session_env[@]}" "$activation_client" trevlo-test-launcher >"$work/token" 2>"$work/client.log" &
started+=($!)
wait_for 10 "an activation token from sway" test -s "$work/token"
token=$(head -n1 "$work/token")
focused() { as_user swaymsg -r -t get_tree | jq -r '.. | objects | select(.focused? == true) | "\(.app_id) \(.window_rect.width)x\(.window_rect.height)"'; }
client_focused() { [[ $(focused) == "trevlo-test-launcher "* ]]; }
settings_focused() { [[ $(focused) == "$app_id 440x480" ]]; }
wait_for 10 "the launcher window to have the focus" client_focused
# A second start in the session; NAME=value arguments before the options go into its environment.
second() { as_user TREVLO_STATE_FILE="$flag" "$@" >>"$work/second-$session.log" 2>&1; }
# Without a token: the command runs, the focus stays. The two toggles after it run after it in the
# running copy, so by the second flag change the settings command has been handled.
second "$app" --settings || fail "Trevlo --settings without a token failed"
second "$app" --toggle && wait_for 10 "the toggle to write off" grep -s -q -x off "$flag"
second "$app" --toggle && wait_for 10 "the toggle to write on" grep -s -q -x on "$flag"
client_focused || fail "without a token the focus moved to '$(focused)'"
echo "--settings without a token: the launcher window keeps the focus"
second XDG_ACTIVATION_TOKEN="$token" "$app" --settings || fail "Trevlo --settings with a token failed"
wait_for 10 "the settings window to be focused" settings_focused
echo "--settings with sway's token: the settings window is focused"
echo "sway: all cases passed"
