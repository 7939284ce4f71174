# trevlo-activity's checks in the test guest, sourced by guest.sh (whose helpers they use: begin,
# expect, eventually, conclude, built, cost_snapshot, stop).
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

# start_pointer <fd> <log> <args...>: a pointer tool reading commands from the fifo on <fd>
start_pointer() {
  pfd=$1 plog=$2
  shift 2
  rm -f $plog.in
  mkfifo $plog.in
  trevlo-vm-tool pointer "$@" <$plog.in >$plog 2>&1 &
  eval "exec $pfd>$plog.in"
  wait_for $T has_line $plog '^READY event=event'
}
pointer_event() { sed -n 's/^READY event=\(event[0-9]*\)$/\1/p' "$1"; }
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
  expect "the mouse did not start" start_pointer 7 /tmp/act-mouse.log --name "$ACT_MOUSE_NAME" --product 0x567a
  expect "the keyboard did not start" start_pointer 8 /tmp/act-kbd.log --name "$ACT_KBD_NAME" --product 0x567b --typing-keys
  MOUSE_EV=$(pointer_event /tmp/act-mouse.log)
  KBD_EV=$(pointer_event /tmp/act-kbd.log)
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
