# trevlo-activity's checks in the test guest, sourced by guest.sh (whose helpers they use: begin,
# expect, eventually, conclude, built, cost_snapshot, stop, start_tool, event_of, flag_is).
#
# A USB mouse and a keyboard with a pointer in the same node, both through uinput (no HID parent:
# the daemon names them by their input ids). With /run/trevlo missing at start:
#  - the keyboard's node is never opened: the daemon's log and its --list say so, and none of its
#    descriptors is that node;
#  - nothing moving: no wake-up at all over ACT_IDLE seconds;
#  - the mouse's first movement is in the file with the second the kernel stamped on it;
#  - 30 s at 1000 reports a second: a few wake-ups (idle.sh's count: every thread's voluntary and
#    involuntary context switches), and the file's time moved on after the node's rest;
#  - the keyboard's motion and keys never reach the file; a clean stop removes it.

ACT_FILE=/run/trevlo/activity
ACT_MOUSE_NAME="Trevlo VM USB Mouse"
ACT_MOUSE_ID="0003:00001234:0000567A"
ACT_KBD_NAME="Trevlo VM Keyboard Pointer"
ACT_KBD_ID="0003:00001234:0000567B"
ACT_IDLE=10
ACT_RATE=1000
ACT_SECONDS=30
# More than this many wake-ups in the 1000 Hz window is a fault: waking per event would be tens of
# thousands; the design wakes once per 20 s rest, and the guest's one CPU, busy with the mouse,
# may preempt it a few times more while it works (idle.sh counts involuntary switches too).
ACT_MAX_WAKEUPS=10

answers() { [ "$(grep -c "^$2" "$1")" -ge "$3" ]; }
ask() { # <fd> <log> <answer> <command...>: sends the command, waits for one more answer
  afd=$1 alog=$2 answer=$3
  shift 3
  n=$(($(grep -c "^$answer" "$alog") + 1))
  echo "$*" >&$afd
  wait_for $((T * 3)) answers "$alog" "$answer" $n
}
activity_line() { grep " $ACT_MOUSE_ID $ACT_MOUSE_NAME\$" $ACT_FILE; }
activity_seconds() { activity_line | cut -d' ' -f1; }
listed_as() { trevlo-activity --list | grep -q "^/dev/input/$1 $2 "; }
holds_node() { ls -l /proc/$act/fd 2>/dev/null | grep -q "/dev/input/$1\$"; }
mode_and_group() { [ "$(stat -c '%a %G' $ACT_FILE)" = "640 trevlo" ]; }
switches() { cost_snapshot $act | cut -d' ' -f2; }

check_activity() {
  built activity ACTIVITY=trevlo-activity || return
  begin
  rm -rf /run/trevlo
  expect "the mouse did not start" start_tool 7 /tmp/act-mouse.log pointer --name "$ACT_MOUSE_NAME" --product 0x567a
  expect "the keyboard did not start" start_tool 8 /tmp/act-kbd.log pointer --name "$ACT_KBD_NAME" --product 0x567b --typing-keys
  MOUSE_EV=$(event_of /tmp/act-mouse.log event)
  KBD_EV=$(event_of /tmp/act-kbd.log event)
  trevlo-activity >/tmp/activity.log 2>&1 &
  act=$!
  eventually "the daemon does not read the mouse $MOUSE_EV" has_line /tmp/activity.log "^trevlo-activity: reading /dev/input/$MOUSE_EV ($ACT_MOUSE_ID $ACT_MOUSE_NAME)\$"
  expect "the daemon's log does not say it leaves the keyboard $KBD_EV out" \
    has_line /tmp/activity.log "^trevlo-activity: not reading /dev/input/$KBD_EV ($ACT_KBD_ID $ACT_KBD_NAME): typing-keys\$"
  expect "--list does not say the mouse is read" listed_as $MOUSE_EV "read $ACT_MOUSE_ID"
  expect "--list does not say the keyboard has typing keys" listed_as $KBD_EV "typing-keys $ACT_KBD_ID"
  expect "the daemon holds no descriptor of the mouse" holds_node $MOUSE_EV
  expect "the daemon holds a descriptor of the keyboard" eval "! holds_node $KBD_EV"
  eventually "$ACT_FILE did not appear in the missing /run/trevlo" test -f $ACT_FILE
  expect "$ACT_FILE is $(stat -c '%a %G' $ACT_FILE 2>&1), not 640 trevlo" mode_and_group
  expect "$ACT_FILE is not empty before any input" eval "[ ! -s $ACT_FILE ]"
  progress "activity: $(grep -e "reading /dev/input/$MOUSE_EV " -e "reading /dev/input/$KBD_EV " /tmp/activity.log | tr '\n' ';')"
  progress "activity: --list: $(trevlo-activity --list | grep -e "^/dev/input/$MOUSE_EV " -e "^/dev/input/$KBD_EV " | tr '\n' ';')"

  # Nothing moves: not one wake-up.
  s0=$(switches)
  usleep $((ACT_IDLE * 1000000))
  idle_wakeups=$(($(switches) - s0))
  expect "$idle_wakeups wake-ups in $ACT_IDLE s with nothing moving" [ "$idle_wakeups" = 0 ]

  # The first movement, to the second the kernel stamped it with.
  expect "the mouse did not move" ask 7 /tmp/act-mouse.log MOVED move
  moved=$(grep '^MOVED' /tmp/act-mouse.log | tail -n 1)
  before=$(echo "$moved" | cut -d' ' -f2)
  after=$(echo "$moved" | cut -d' ' -f3)
  eventually "the movement never reached $ACT_FILE" activity_line
  first=$(activity_seconds)
  expect "recorded second $first is not the movement's [$before, $after]" eval "[ '$first' -ge '$before' ] && [ '$first' -le '$after' ]"
  progress "activity: moved within [$before, $after], recorded $first"

  # The keyboard moves and types; its node is not read.
  expect "the keyboard did not move" ask 8 /tmp/act-kbd.log MOVED move
  expect "the keyboard did not type" ask 8 /tmp/act-kbd.log KEYED key

  # 1000 reports a second for 30 s; the mouse rests from its first movement on, so the window
  # holds the end of that rest, which takes the newest queued time.
  s0=$(switches)
  expect "the mouse did not run" ask 7 /tmp/act-mouse.log RAN run $ACT_RATE $ACT_SECONDS
  busy_wakeups=$(($(switches) - s0))
  ran=$(grep '^RAN' /tmp/act-mouse.log | tail -n 1)
  reports=$(echo "$ran" | cut -d' ' -f2)
  ms=$(echo "$ran" | cut -d' ' -f3)
  expect "$busy_wakeups wake-ups in ${ms} ms with the mouse at $ACT_RATE reports/s (at most $ACT_MAX_WAKEUPS)" \
    [ "$busy_wakeups" -le $ACT_MAX_WAKEUPS ]
  expect "the time in $ACT_FILE did not move on after the rest ($(activity_seconds) after $first)" \
    [ "$(activity_seconds)" -gt "$first" ]
  expect "the keyboard reached $ACT_FILE" eval "! grep -q '$ACT_KBD_ID' $ACT_FILE"
  expect "$ACT_FILE does not hold exactly the mouse's line" [ "$(wc -l <$ACT_FILE)" = 1 ]

  exec 7>&- 8>&-
  stop $act
  expect "trevlo-activity exit status $stopped after SIGTERM" [ "$stopped" = 0 ]
  expect "$ACT_FILE left after a clean stop" eval "[ ! -e $ACT_FILE ]"
  conclude activity "keyboard node not read; $idle_wakeups wake-ups in $ACT_IDLE s idle; first movement recorded at its second ($first in [$before, $after]); $busy_wakeups wake-ups with $reports reports in $ms ms" \
    /tmp/activity.log /tmp/act-mouse.log /tmp/act-kbd.log
}

# "Count the mouse only while I use it", through the real kernel. The uhid mouse of the other checks
# (a USB HID mouse, which stays connected as a receiver left in the laptop does) is selected in
# Trevlo (offscreen, mode onDevice); trevlo-activity reads its node and names it by its HID device,
# which is the identity Trevlo keys its choice by. The flag's changes are stamped by flag-watch
# (inotify) and the mouse's reports by the mouse tool, both on the wall clock in milliseconds.
#  - choice on, minutes set small in the settings file: "on" while the mouse moves, for longer than
#    the minutes (the daemon looks at a used node again every 20 s); "off" once the minutes and the
#    grace have passed without input, never sooner (less the second the file's times are rounded
#    down by); "on" at the first movement after that, and the time from the report to the flag is
#    reported;
#    then the wall clock jumps 10 minutes ahead (a resume): "off" after the grace;
#  - choice off: "on" throughout, with the mouse at rest for longer than the minutes and the grace.
INUSE_MINUTES=0.5 # 30 s: longer than the daemon's 20 s rest, so a used node is looked at in time
INUSE_MS=30000
INUSE_GRACE_MS=2000
INUSE_MOVING=35 # seconds of movement, one report a second
# After the last input a node rests at most twice (the rest it came in, and one that finds it) before
# it is armed again; the movement after the rest waits until then, so it wakes the daemon at once.
INUSE_ARMED_MS=41000
# After a jump of the wall clock past the minutes: the grace and a margin, well under the 30 s a
# timer on the awake clock would still wait.
INUSE_JUMP_MS=$((INUSE_GRACE_MS + 8000))
FLAG_LOG=/tmp/flag-watch.log
# flag_at <word> <ms>: the time of the first change of the flag to <word> at or after <ms>
flag_at() { awk -v w="$1" -v t="$2" '$1 == "FLAG" && $2 == w && $3 >= t { print $3; exit }' $FLAG_LOG; }
flag_after() { [ -n "$(flag_at "$1" "$2")" ]; }
moved_at() { grep '^MOVED' /tmp/inuse-mouse.log | tail -n 1 | cut -d' ' -f2; }
move() { ask 7 /tmp/inuse-mouse.log MOVED move; }
wall_ms() { echo $(($(date +%s) * 1000)); }
start_app() { # <onlyWhileInUse: true|false>
  echo "{ \"selectedDeviceIDs\": [\"$MOUSE_KEY\"], \"isEnabled\": true, \"blockMode\": \"onDevice\"," \
    "\"onlyWhileInUse\": $1, \"inUseMinutes\": $INUSE_MINUTES }" >/root/.config/Trevlo/Trevlo.conf
  QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH=$QT_PLUGIN_DIR Trevlo >>/tmp/app-inuse.log 2>&1 &
  app=$!
}

check_in_use() {
  built in-use APP=Trevlo ACTIVITY=trevlo-activity || return
  begin
  mkdir -p /run/trevlo /root/.config/Trevlo /run/user/0
  chmod 0700 /run/user/0
  rm -f /run/trevlo/state $ACT_FILE
  export HOME=/root XDG_CONFIG_HOME=/root/.config XDG_RUNTIME_DIR=/run/user/0 LANG=C.UTF-8
  expect "the uhid mouse did not start" start_tool 7 /tmp/inuse-mouse.log uhid-mouse --name "$MOUSE_NAME" \
    --vendor 0x1234 --product 0x5678 --commands
  mouse_tool=$tool
  trevlo-activity >/tmp/activity-inuse.log 2>&1 &
  act=$!
  eventually "trevlo-activity does not read the uhid mouse under its HID identity" \
    has_line /tmp/activity-inuse.log "^trevlo-activity: reading /dev/input/event[0-9]* ($MOUSE_ID $MOUSE_NAME)\$"
  eventually "$ACT_FILE did not appear" test -f $ACT_FILE
  trevlo-vm-tool flag-watch /run/trevlo/state >$FLAG_LOG 2>&1 &
  watcher=$!
  eventually "flag-watch did not start" has_line $FLAG_LOG '^READY'

  # The choice on, the mouse moving: "on", and "on" throughout.
  expect "the mouse did not move" move
  first=$(moved_at)
  eventually "the movement did not reach $ACT_FILE" has_line $ACT_FILE " $MOUSE_ID $MOUSE_NAME\$"
  start_app true
  eventually "Trevlo did not write on for the mouse in use" flag_after on "$first"
  # Trevlo's launch writes "off" first; what counts is what follows its first "on".
  on_at=$(flag_at on "$first")
  i=0
  while [ $ok = 1 ] && [ $i -lt $INUSE_MOVING ]; do
    usleep 1000000
    expect "the mouse did not move" move
    i=$((i + 1))
  done
  last=$(moved_at)
  expect "the flag went off while the mouse moved" eval "! flag_after off ${on_at:-0}"
  progress "in-use: on throughout ${INUSE_MOVING} s of movement"

  # At rest: off after the minutes and the grace.
  expect "Trevlo did not write off after $INUSE_MS ms at rest and the grace" \
    wait_for $((INUSE_MS + INUSE_GRACE_MS + 30000)) flag_after off "$last"
  rest=$(($(flag_at off "$last") - last))
  expect "off came $rest ms after the last movement, before the $INUSE_MS ms in use and the grace less a second" \
    [ "$rest" -ge $((INUSE_MS + INUSE_GRACE_MS - 1000)) ]
  progress "in-use: off ${rest} ms after the last movement"

  # The first movement after the rest.
  while [ $ok = 1 ] && [ "$(wall_ms)" -lt $((last + INUSE_ARMED_MS)) ]; do usleep 200000; done
  expect "the mouse did not move after its rest" move
  back=$(moved_at)
  eventually "Trevlo did not write on at the first movement after the rest" flag_after on "$back"
  on_back=$(($(flag_at on "$back") - back))
  # Well under the daemon's 20 s rest: the node was armed and woke at the report.
  expect "on came $on_back ms after the movement, as if the node was still resting" [ "$on_back" -lt 20000 ]
  progress "in-use: on ${on_back} ms after the first movement after the rest (report to flag)"

  # The machine sleeps with the mouse in use and wakes 10 minutes later, as the wall clock sees it:
  # the clock jumps past the minutes while the awake clock (monotonic) stands still. The mouse's
  # time is over at once: "off" after the grace, not after the minutes an awake-time timer would
  # still count.
  date -s "@$(($(date +%s) + 600))" >/dev/null
  jump=$(wall_ms)
  expect "Trevlo did not write off within $((INUSE_JUMP_MS / 1000)) s of the clock passing the mouse's minutes" \
    wait_for $INUSE_JUMP_MS flag_after off "$jump"
  after_jump=$(($(flag_at off "$jump") - jump))
  progress "in-use: off ${after_jump} ms after the clock jumped 10 min ahead (as at a resume)"

  # The choice off: on throughout, at rest for longer than the minutes and the grace.
  stop $app
  expect "Trevlo exit status $stopped after SIGTERM" [ "$stopped" = 0 ]
  quit=$(flag_at off "$back")
  start_app false
  eventually "Trevlo did not write on with the choice off" flag_after on "${quit:-$back}"
  on_again=$(flag_at on "${quit:-$back}")
  usleep $(((INUSE_MS + INUSE_GRACE_MS + 3000) * 1000))
  expect "the flag went off with the choice off and the mouse at rest" eval "! flag_after off ${on_again:-0}"
  progress "in-use: choice off: on throughout $((INUSE_MS + INUSE_GRACE_MS + 3000)) ms at rest"

  stop $app
  stop $watcher
  exec 7>&-
  stop $act
  stop $mouse_tool
  conclude in-use "choice on ($INUSE_MINUTES min): on throughout ${INUSE_MOVING} s of movement, off ${rest} ms after the last movement (minutes and grace: $((INUSE_MS + INUSE_GRACE_MS)) ms), on ${on_back} ms after the next (report to flag), off ${after_jump} ms after the clock jumped past its minutes; choice off: on throughout" \
    /tmp/app-inuse.log /tmp/activity-inuse.log /tmp/inuse-mouse.log $FLAG_LOG
}
