#!/usr/bin/env bash
# The tray icon, its menu, the settings window and the about panel on a real X server: Xvfb on a
# free display, openbox as window manager, wmsystemtray as XEmbed tray host, and the demo application
# driven with the mouse and keyboard through xdotool. Runs once in English and once in Russian and
# leaves screenshots in the artefacts folder:
#   tray-<lang>.png, tray-muted-<lang>.png, menu-<lang>.png, settings-<lang>.png,
#   settings-live-<lang>.png, about-<lang>.png
# With the Trevlo program as third argument it then runs the real application too: its icon docks,
# the driver explanation that each launch shows is dismissed, the menu opens, and it quits with
# "off" in the flag file:
#   tray-app-light.png, tray-app-dark.png, icon-{light,dark}-{muted,active}.png, driver-app.png,
#   menu-app.png, about-app.png, menu-over-about-app.png
# with quits by Ctrl+Q in the menu, SIGTERM and the menu's Quit while the about panel is open, and
# Trevlo --quit; and the icon's contrast against a light and a dark panel measured.
# Usage: tray_x11_test.sh <trevlo_ui_demo> <artefacts folder> [<Trevlo>]
set -euo pipefail

demo=$1
out=$2
app=${3:-}
mkdir -p "$out"
work=$(mktemp -d)
. "$(dirname "${BASH_SOURCE[0]}")/../../lib.sh"

cleanup() {
  exec 7>&- 2>/dev/null || true
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT

on_fail() {
  [[ -n ${DISPLAY:-} ]] && xwininfo -root -tree 2>/dev/null | grep -i -e trevlo -e wmsystemtray >&2
  local f
  for f in "$work"/demo-*.log "$work"/demo-*.err; do
    [[ -s $f ]] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
}

# ImageMagick 7 names its tool magick (its convert still works but prints a deprecation notice);
# ImageMagick 6 has only convert.
if command -v magick >/dev/null; then convert() { magick "$@"; }; fi
for tool in Xvfb openbox wmsystemtray xdotool xwininfo xprop xsetroot import convert dbus-daemon; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (see packages.txt)"
done

# --- the display -------------------------------------------------------------------------------
Xvfb -displayfd 5 -screen 0 1024x640x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
started+=($!)
wait_for 20 "Xvfb" test -s "$work/display"
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
start_session_bus "$work/bus-address" "$work/bus.log" || fail "timed out waiting for the session bus"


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

# The tray host's window, which holds the icons it embeds: wmsystemtray as a normal managed window
# (not a Window Maker dock app) in the screen's top right corner, as a panel's tray would be.
host_window() { xwininfo -root -tree | awk '/\("wmsystemtray0" "wmsystemtray"\)/ && !found {print $1; found = 1}'; }
# Like a panel it keeps its strip of the screen (a strut): windows are placed below it. The strip
# leaves room for the title bar of a window placed right below it, since Qt puts the window itself,
# not its frame, inside the work area.
tray_host=""
start_tray_host() {  # <name> <background colour> <text colour>
  wmsystemtray --non-wmaker --bgcolor "$2" --fgcolor "$3" -geometry -0+0 >"$work/tray-host-$1.log" 2>&1 &
  tray_host=$!
  started+=("$tray_host")
  host_managed() {
    local host
    host=$(host_window)
    [[ -n $host ]] && xwininfo -id "$host" | grep -q 'Map State: IsViewable' &&
      xprop -id "$host" _NET_FRAME_EXTENTS | grep -q =
  }
  wait_for 20 "the $1 tray host" host_managed
  local X Y WIDTH HEIGHT SCREEN WINDOW top
  eval "$(xdotool getwindowgeometry --shell "$(host_window)")"
  top=$((Y + HEIGHT + 24))
  xprop -id "$(host_window)" -f _NET_WM_STRUT_PARTIAL 32c \
    -set _NET_WM_STRUT_PARTIAL "0, 0, $top, 0, 0, 0, 0, 0, $((X - 8)), $((X + WIDTH + 8)), 0, 0"
  work_area_below() { [[ $(xprop -root _NET_WORKAREA) == *"= 0, $top, "* ]]; }
  wait_for 10 "the work area below the $1 tray host" work_area_below
}
start_tray_host light '#e8e8e8' black
xsetroot -solid '#4f6d8f'

# --- helpers on the demo's windows -------------------------------------------------------------
# The program whose windows the helpers look at (its X class).
class=trevlo_ui_demo
# Its window embedded in the tray host (the icon).
icon_window() {
  local host
  host=$(host_window)
  [[ -n $host ]] && xwininfo -tree -id "$host" | awk -v c="(\"$class\" \"$class\")" 'index($0, c) && !found {print $1; found = 1}'
  return 0
}
# Its visible windows other than the icon: override-redirect ones (an open menu) or managed ones.
class_windows() {  # <yes|no>: override-redirect or not
  local id icon
  icon=$(($(icon_window)))
  for id in $(xdotool search --onlyvisible --classname "^$class\$" 2>/dev/null); do
    ((id != icon)) && [[ $(xwininfo -id "$id") == *"Override Redirect State: $1"* ]] && echo "$id"
  done
  return 0
}
popup_windows() { class_windows yes; }
managed_windows() { class_windows no; }
titled_windows() { xdotool search --onlyvisible --name '^Trevlo$' 2>/dev/null || true; }
count_lines() { grep -c -x -- "$2" "$1" || true; }
has_at_least() { (($(count_lines "$1" "$2") >= $3)); }
# Darkest-pixel count of an image (the icon is drawn in black on a light tray).
dark_pixels() { convert "$1" -colorspace gray -threshold 40% -negate -format '%[fx:round(mean*w*h)]' info:; }
geometry() { xdotool getwindowgeometry --shell "$1"; }

click_icon() {
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(geometry "$(icon_window)")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
}

open_menu() {  # <log> <menus opened so far>
  click_icon
  wait_for 10 "the menu to open" has_at_least "$1" menu-shown $(($2 + 1))
  wait_for 10 "the menu window" shows popup_windows
}

dump() {  # <log>: asks for a dump and prints it once complete
  local before
  before=$(count_lines "$1" 'dump end')
  echo dump >&7
  wait_for 10 "a dump" has_at_least "$1" 'dump end' $((before + 1))
  awk -v n=$((before + 1)) '/^dump menu/ {k++} k == n && /^dump /' "$1"
}

# --- one session per language ------------------------------------------------------------------
run_session() {
  local tag=$1 language=$2 menu_expected=$3 disconnected=$4 active=$5 muted=$6
  local log="$work/demo-$tag.log" fifo="$work/in-$tag"
  local X Y WIDTH HEIGHT SCREEN WINDOW
  echo "== $tag"
  rm -f "$fifo" && mkfifo "$fifo"
  LANGUAGE=$language "$demo" <"$fifo" >"$log" 2>"$work/demo-$tag.err" &
  local pid=$!
  started+=("$pid")
  exec 7>"$fifo"
  wait_for 60 "the demo to start" grep -q -x ready "$log"

  # The icon sits in the tray, drawn.
  wait_for 20 "the tray icon in the tray host" shows icon_window
  local icon host
  icon=$(icon_window)
  host=$(host_window)
  icon_drawn() { (($(import -window "$icon" png:- | dark_pixels -) > 10)); }
  wait_for 10 "the icon to be painted" icon_drawn
  import -window "$host" "$out/tray-$tag.png"
  import -window "$icon" "$work/icon-plain.png"

  # A click opens the menu with the eight items.
  open_menu "$log" 0
  local menu left bottom
  eval "$(geometry "$host")"
  left=$X bottom=$((Y + HEIGHT))
  menu=$(popup_windows | sed -n 1p)
  eval "$(geometry "$menu")"
  ((HEIGHT > 8 * 12 && WIDTH > 100)) || fail "the menu window is ${WIDTH}x${HEIGHT}"
  local d
  d=$(dump "$log")
  grep -q -x -F -- "dump menu $menu_expected" <<<"$d" || fail "menu shows: $(grep '^dump menu' <<<"$d")"
  # The picture: the screen's top right corner with the tray host and the menu beside it.
  import -window root "$work/root.png"
  left=$(((X < left ? X : left) - 24)) bottom=$(((Y + HEIGHT > bottom ? Y + HEIGHT : bottom) + 24))
  left=$((left < 0 ? 0 : left)) bottom=$((bottom > 640 ? 640 : bottom))
  convert "$work/root.png" -crop "$((1024 - left))x$bottom+$left+0" +repage "$out/menu-$tag.png"

  # Ctrl+, while the menu is open opens the settings window.
  xdotool key ctrl+comma
  wait_for 10 "the settings window" shows titled_windows
  local settings
  settings=$(titled_windows | sed -n 1p)
  wait_for 10 "the menu to close" shows_nothing popup_windows
  d=$(dump "$log")
  grep -q -x -F "dump settings 440x480 title=Trevlo" <<<"$d" || fail "settings: $(grep '^dump settings' <<<"$d")"
  grep -q -x -F "dump row Travel Mouse checked=1 remark=$disconnected" <<<"$d" || fail "rows: $d"
  grep -q -x -F "dump row USB Optical Mouse checked=0 remark=-" <<<"$d" || fail "rows: $d"
  grep -q -x -F "dump status $active" <<<"$d" || fail "status: $d"
  [[ $(grep -c '^dump row' <<<"$d") == 3 ]] || fail "rows: $d"
  local object
  object=$(grep '^dump settings-object' <<<"$d" | cut -d' ' -f3)
  sleep 0.3  # only for the picture: the window manager draws the frame a moment after mapping
  import -frame -window "$settings" "$out/settings-$tag.png"

  # Live: the selected mouse comes back and another one appears; the window and icon follow.
  echo "connect Travel Mouse" >&7
  echo "connect Gaming Mouse" >&7
  d=$(dump "$log")
  grep -q -x -F "dump row Travel Mouse checked=1 remark=-" <<<"$d" || fail "rows after connect: $d"
  grep -q -x -F "dump row Gaming Mouse checked=0 remark=-" <<<"$d" || fail "rows after connect: $d"
  grep -q -x -F "dump status $muted" <<<"$d" || fail "status after connect: $d"
  sleep 0.2
  import -frame -window "$settings" "$out/settings-live-$tag.png"
  import -window "$host" "$out/tray-muted-$tag.png"
  import -window "$icon" "$work/icon-muted.png"
  (($(dark_pixels "$work/icon-muted.png") > $(dark_pixels "$work/icon-plain.png"))) ||
    fail "the icon is not crossed out while muted"

  # Closing the window hides it and the application keeps running; it comes back where it was.
  local before_x before_y
  eval "$(geometry "$settings")"
  before_x=$X before_y=$Y
  xdotool windowactivate --sync "$settings"
  xdotool key alt+F4
  wait_for 10 "the settings window to close" shows_nothing titled_windows
  kill -0 "$pid" 2>/dev/null || fail "closing the settings window ended the application"
  open_menu "$log" 1
  xdotool key ctrl+comma
  wait_for 10 "the settings window again" shows titled_windows
  # A click while the menu is still closing would only close it: the next click waits for that.
  wait_for 10 "the menu to close again" shows_nothing popup_windows
  # The same window object (Qt may give it a new native window).
  d=$(dump "$log")
  [[ $(grep '^dump settings-object' <<<"$d" | cut -d' ' -f3) == "$object" ]] || fail "a new settings window was made"
  settings=$(titled_windows | sed -n 1p)
  eval "$(geometry "$settings")"
  [[ $X == "$before_x" && $Y == "$before_y" ]] || fail "the window moved from $before_x,$before_y to $X,$Y"

  # The about panel from the menu, by keyboard: the hint item is skipped, About is the fifth stop.
  open_menu "$log" 2
  xdotool key Down Down Down Down Down Return
  wait_for 10 "the about panel" grep -q -x about-shown "$log"
  local about=""
  find_about() {
    about=$(titled_windows | grep -v -x "$settings" | sed -n 1p)
    [[ -n $about ]]
  }
  wait_for 10 "the about panel's window" find_about
  sleep 0.3
  import -frame -window "$about" "$out/about-$tag.png"
  xdotool windowactivate --sync "$about" key Return
  wait_for 10 "the about panel's answer" grep -q -x 'about-answer 1000' "$log"
  kill -0 "$pid" 2>/dev/null || fail "closing the about panel ended the application"

  # Ctrl+Q in the open menu quits through the application's normal termination.
  open_menu "$log" 3
  xdotool key ctrl+q
  local deadline=$((SECONDS + 30))
  while kill -0 "$pid" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "the application did not quit"
    sleep 0.1
  done
  local status=0
  wait "$pid" || status=$?
  exec 7>&-
  ((status == 0)) || fail "the application exited with status $status"
  grep -q -x about-to-quit "$log" || fail "the application ended without its normal termination"
}

run_session en en \
  'Mute trackpad [x] | Shortcut: Ctrl+Alt+T | Settings… | Launch at login | Activate driver… | About… | --- | Quit' \
  disconnected 'Trackpad active' 'Trackpad muted'
run_session ru ru \
  'Глушить трекпад [x] | Горячая клавиша: Ctrl+Alt+T | Настройки… | Запускать при входе | Активировать драйвер… | О программе… | --- | Завершить' \
  отключено 'Трекпад активен' 'Трекпад заглушён'

# --- the real application ----------------------------------------------------------------------
app_home="$work/home" app_state="$work/state" app_pid=""
app_runs=0

# Trevlo with the test's home, runtime directory and flag file, and no system bus: the driver check
# finds the service inactive, so every launch shows the driver explanation.
app_env=(HOME="$app_home" XDG_CONFIG_HOME="$app_home/.config" XDG_RUNTIME_DIR="$work/run" TREVLO_STATE_FILE="$app_state"
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-system-bus")
app_cmd() { env "${app_env[@]}" "$app" "$@"; }

# Starts Trevlo in mode "always" (so its launch writes "on") and waits for its icon and the word.
# The launch ends with the driver check, whose explanation is then dismissed with Escape ("Later"),
# so that each step after it finds only the windows it opens itself.
start_app() {
  app_runs=$((app_runs + 1))
  mkdir -p "$app_home/.config/Trevlo" "$work/run"
  chmod 700 "$work/run"
  printf '{"blockMode": "always"}' >"$app_home/.config/Trevlo/Trevlo.conf"
  env "${app_env[@]}" "$app" >"$work/demo-app-$app_runs.log" 2>&1 &  # env execs: $! is Trevlo
  app_pid=$!
  started+=("$app_pid")
  wait_for 60 "Trevlo's icon in the tray host" shows icon_window
  wait_for 20 "Trevlo to write on" grep -q -x on "$app_state"
  wait_for 20 "the driver explanation" shows managed_windows
  local dialog
  dialog=$(managed_windows | sed -n 1p)
  if [[ ! -e $out/driver-app.png ]]; then
    sleep 0.3  # only for the picture: the window manager draws the frame a moment after mapping
    import -window root "$out/driver-app.png"
  fi
  xdotool windowactivate --sync "$dialog" key Escape
  wait_for 10 "the explanation to close" shows_nothing managed_windows
}

open_app_menu() {
  click_icon
  wait_for 10 "the menu" shows popup_windows
}

# The about panel from the menu (the fifth stop by keyboard), left open.
open_app_about() {
  open_app_menu
  xdotool key Down Down Down Down Down Return
  wait_for 10 "the about panel" shows managed_windows
  # Settled once the window manager has given it the focus: a click that lands while the focus
  # is still moving can be taken by the move instead of reaching the icon.
  wait_for 10 "the about panel to have the focus" about_has_focus
}
about_has_focus() {
  local panel
  panel=$(managed_windows | sed -n 1p)
  [[ -n $panel && $(xdotool getactivewindow 2>/dev/null) == "$panel" ]]
}

# Waits for Trevlo to end and checks it quit normally: status 0 and "off" in the flag file.
app_quits() {  # <how>
  local deadline=$((SECONDS + 30))
  while kill -0 "$app_pid" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "Trevlo did not quit ($1)"
    sleep 0.1
  done
  local status=0
  wait "$app_pid" || status=$?
  ((status == 0)) || { cat "$work/demo-app-$app_runs.log" >&2; fail "Trevlo exited with status $status ($1)"; }
  [[ $(cat "$app_state") == off ]] || fail "the flag file says '$(cat "$app_state")' after $1"
  echo "quit: $1"
}

# How much of the icon stands out from the panel: the number of pixels whose grey level differs
# from the panel's (the icon window's corner, where the panel shows through) by more than 40 %.
icon_contrast() {  # <icon screenshot>
  local panel
  panel=$(convert "$1" -colorspace gray -format '%[fx:p{0,0}]' info:)
  convert "$1" -colorspace gray -fx "abs(u-$panel)>0.4" -format '%[fx:round(mean*w*h)]' info:
}

# A hash of an image's pixels (not of the file, which also holds the time it was taken).
pixels_hash() { convert "$1" -format '%#' info:; }

# The icon on the current panel, muted (as launched) and not muted (after Trevlo --toggle): both
# stand out from the panel, and the muted one is crossed out. The icon is redrawn a moment after the
# flag changes, so the picture is taken again until it shows a new state that stands out; one that
# never does fails at the bound. Screenshots icon-<panel>-muted.png and icon-<panel>-active.png.
check_icon_contrast() {  # <panel name>
  local panel=$1 contrast muted_contrast
  icon_picture() {  # <state> [<the state before>]: the picture, once it stands out; its contrast
    local picture=$out/icon-$panel-$1.png before=${2:+$out/icon-$panel-$2.png}
    local deadline=$((SECONDS + 10)) seen="it stays as it was"
    while :; do
      import -window "$(icon_window)" "$picture"
      if [[ -z $before || $(pixels_hash "$picture") != "$(pixels_hash "$before")" ]]; then
        contrast=$(icon_contrast "$picture")
        ((contrast >= 20)) && break
        seen="$contrast pixels"
      fi
      ((SECONDS < deadline)) || fail "the $1 icon does not stand out from the $panel panel ($seen)"
      sleep 0.1
    done
    echo "icon contrast on the $panel panel, $1: $contrast pixels"
  }
  wait_for 10 "the flag to say on" grep -q -x on "$app_state"
  icon_picture muted
  muted_contrast=$contrast
  app_cmd --toggle || fail "Trevlo --toggle: status $?"
  wait_for 10 "the flag to say off" grep -q -x off "$app_state"
  icon_picture active muted
  ((muted_contrast > contrast)) || fail "the muted icon is not crossed out on the $panel panel"
  import -window "$(host_window)" "$out/tray-app-$panel.png"
}

run_application() {
  echo "== Trevlo"
  class=Trevlo

  # The icon on the light panel; then the menu and Ctrl+Q.
  start_app
  check_icon_contrast light
  open_app_menu
  import -window root "$out/menu-app.png"
  xdotool key ctrl+q
  app_quits "Ctrl+Q in the menu"

  # A quit request while the about panel (a dialog that waits for its answer) is open is not
  # refused: SIGTERM (the session's logout, a service stop) ...
  start_app
  open_app_about
  sleep 0.3  # only for the picture
  import -window root "$out/about-app.png"
  kill -TERM "$app_pid"
  app_quits "SIGTERM with the about panel open"

  # ... and the menu's Quit: the icon still opens its menu while the panel is open.
  start_app
  open_app_about
  click_icon
  wait_for 10 "the menu over the about panel" shows popup_windows
  import -window root "$out/menu-over-about-app.png"
  xdotool key ctrl+q
  app_quits "Quit in the menu with the about panel open"

  # The icon on a dark panel; then Trevlo --quit.
  kill "$tray_host"
  wait "$tray_host" 2>/dev/null || true
  wait_for 10 "the light tray host's window to go" shows_nothing host_window
  start_tray_host dark '#202020' '#e0e0e0'
  start_app
  check_icon_contrast dark
  app_cmd --quit || fail "Trevlo --quit: status $?"
  app_quits "Trevlo --quit"
}
[[ -n $app ]] && run_application

echo "screenshots in $out:"
ls "$out"
