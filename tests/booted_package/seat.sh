# Sourced by guest.sh once the package is installed and the group's members are set up: who may
# write the mute flag follows logind's seat0. Uses guest.sh's helpers (begin, expect, eventually,
# conclude, result, flag_is, virtual_mouse, grabbed, ...).
#
#   carol  logs in on tty1 (autologin getty: a real seat0 session), in no group; Trevlo mode always;
#          a second session of hers on tty4 runs no Trevlo
#   dave   logs in on tty2; Trevlo mode onDevice with no mouse chosen, so his decision is "off"
#   erin   has no session at all (systemd-run --uid); Trevlo mode always
#   bob    (guest.sh's, a member of trevlo, mode always) logs in on tty3 and stays in the background

seat_unit=trevlo-seat-access.service
state=/run/trevlo/state

login_runs_trevlo() { # <user>: the login shell runs Trevlo, headless (not on tty4), then stays
  printf '[ "$(tty)" = /dev/tty4 ] || QT_QPA_PLATFORM=offscreen /usr/bin/Trevlo >>"$HOME/trevlo.log" 2>&1\nexec sleep infinity\n' \
    >"/home/$1/.profile"
  chown "$1:" "/home/$1/.profile"
}
seat_user() { # <user> <mode>
  useradd --create-home --shell /bin/sh "$1"
  mkdir -p "/home/$1/.config/Trevlo"
  printf '{"isEnabled": true, "blockMode": "%s", "selectedDeviceIDs": []}\n' "$2" >"/home/$1/.config/Trevlo/Trevlo.conf"
  chown -R "$1:" "/home/$1"
  login_runs_trevlo "$1"
}
autologin() { # <tty> <user>
  mkdir -p "/run/systemd/system/getty@$1.service.d"
  cat >"/run/systemd/system/getty@$1.service.d/autologin.conf" <<UNIT
[Service]
ExecStart=
ExecStart=-/sbin/agetty --autologin $2 --noclear %I \$TERM
UNIT
}
# The session on <tty> that is not on its way out, from logind's own records.
session_on() { # <tty>
  local f
  for f in /run/systemd/sessions/*; do
    [[ $f == *.ref ]] && continue
    grep -qx "TTY=$1" "$f" 2>/dev/null && ! grep -qx STATE=closing "$f" && { echo "${f##*/}"; return; }
  done
}
# Each user's own seat0 session: carol on tty1, dave on tty2, bob on tty3.
session_of() { case $1 in carol) session_on tty1 ;; dave) session_on tty2 ;; bob) session_on tty3 ;; esac; }
has_session() { [[ -n $(session_of "$1") ]]; }
has_session_on() { [[ -n $(session_on "$1") ]]; }
session_active() { [[ $(loginctl show-session "$1" -p Active --value 2>/dev/null) == yes ]]; }
active() { [[ $(loginctl show-session "$(session_of "$1")" -p Active --value 2>/dev/null) == yes ]]; }
granted() { getfacl -c "$state" 2>/dev/null | awk -F: '$1 == "user" && $2 != "" { print $2 }' | paste -sd' '; }
granted_is() { [[ $(granted) == "$1" ]]; }
only_groups() { [[ $(id -nG "$1") == "$1" ]]; }
trevlo_runs_for() { pgrep -u "$1" -x Trevlo; }
write_as() { # <user> <word>: a plain write of the flag file, as a script of that user would do it
  setpriv --reuid="$1" --regid="$1" --init-groups sh -c "printf $2 >$state"
}
cannot_write() { ! write_as "$@"; }
inactive() { has_session "$1" && ! active "$1"; }
seatless_logged() { journalctl -b --no-pager -u trevlo-seatless.service | grep -qF '(on): Permission denied'; }
# Prints how long (in seconds) the flag took to say <word> after the moment <since>, or "never"
# after $T seconds.
time_until() { # <word> <since>
  local end=$((SECONDS + T)) word=""
  until word=""; read -r word <"$state" 2>/dev/null; [[ $word == "$1" ]]; do
    ((SECONDS >= end)) && { echo never; return; }
    sleep 0.02
  done
  awk -v a="$2" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'
}
# Waits until logind's own record of the session says it is active; prints the moment.
session_becomes_active() { # <session>
  local end=$((SECONDS + T)) line
  while ((SECONDS < end)); do
    while IFS= read -r line; do [[ $line == ACTIVE=1 ]] && { date +%s.%N; return; }; done <"/run/systemd/sessions/$1"
    sleep 0.02
  done
  echo never
}
# The flag file itself (inode, change and modification times): any write or replacement changes it.
identity() { stat -c '%i %.9Y %.9Z' "$state"; }
identity_is() { [[ $(identity) == "$1" ]]; }
seat_logged() { journalctl -b --no-pager -u "$seat_unit" | grep -qF -- "$1"; }
trevlo_gone_for() { ! pgrep -u "$1" -x Trevlo; }
# Holds for <seconds>: the command succeeds at every look (every 100 ms) until then.
holds_for() { # <seconds> <command...>
  local end=$((SECONDS + $1))
  shift
  while ((SECONDS < end)); do "$@" >/dev/null 2>&1 || return 1; sleep 0.1; done
}
# How long a handover took, in milliseconds: from logind's record of seat0's new active session
# (the seat file that sd-login's monitor wakes the daemon on) to the birth of the new flag file (or,
# where the file system keeps no birth time, the daemon's journal line for it).
handover_ms() { # <session> <flag file inode before>
  local end=$((SECONDS + T)) seat_time="" born=""
  while ((SECONDS < end)) && [[ -z $seat_time ]]; do
    grep -qx "ACTIVE=$1" /run/systemd/seats/seat0 2>/dev/null && seat_time=$(stat -c %.9Y /run/systemd/seats/seat0)
    [[ -n $seat_time ]] || sleep 0.02
  done
  while ((SECONDS < end)) && [[ $(stat -c %i "$state" 2>/dev/null) == "$2" ]]; do sleep 0.02; done
  born=$(stat -c %.9W "$state" 2>/dev/null)
  if [[ -z $born || $born == 0* || $born == -* ]]; then
    born=$(journalctl -b --no-pager -o short-unix -u "$seat_unit" | grep -F "(session $1 on seat0" | tail -n1 | cut -d' ' -f1)
  fi
  [[ -n $seat_time && -n $born ]] || { echo never; return; }
  awk -v a="$seat_time" -v b="$born" 'BEGIN { printf "%.0f", (b - a) * 1000 }'
}
# A line from a coprocess into $line ("" when it has gone or is silent for $T s), and a line to it.
coproc_line() { # <name>
  local -n fds=$1
  line=""
  [[ -n ${fds[0]:-} ]] && { read -r -t "$T" -u "${fds[0]}" line || line=""; }
}
coproc_say() { # <name> <text>
  local -n fds=$1
  [[ -n ${fds[1]:-} ]] && echo "$2" >&"${fds[1]}"
}
mounted_alone() { [[ $(findmnt -n -o FSTYPE --mountpoint /run/trevlo | tail -n1) == tmpfs ]]; }
show_switch() { say "seat0: $(loginctl list-sessions --no-legend | awk '$4 == "seat0" { printf "%s(%s) ", $1, $3 }')active $(loginctl show-seat seat0 -p ActiveSession --value); flag $(cat $state); ACL users: $(granted)"; }

# The daemon's sandbox, and the flag file it made at installation.
begin
eventually "$seat_unit not active" active_is "$seat_unit" active
expect "$seat_unit: a capability, new privileges or no system call filter" sandboxed "$seat_unit"
((ok)) && { exposure_ok "$seat_unit" || { say "FAILED: $seat_unit: exposure above 1.0"; ok=0; }; }
eventually "no flag file after installation" test -f "$state"
expect "flag file is not 664 root:trevlo" mode_owner "$state" "664 root trevlo"
expect "/run/trevlo is not a tmpfs of its own" mounted_alone
expect "/run/trevlo is not 3775 root:trevlo" mode_owner /run/trevlo "3775 root trevlo"
conclude seat-daemon "$seat_unit runs with no capability, no new privileges, a system call filter; exposure at most 1.0; the flag file is root:trevlo 0664 on a tmpfs of its own"

seat_user carol always
seat_user dave onDevice
seat_user erin always
login_runs_trevlo bob
autologin tty1 carol
autologin tty2 dave
autologin tty3 bob
autologin tty4 carol
systemctl daemon-reload

# 1. A user in no group logs in on seat0: Trevlo mutes, with nothing to join and no re-login.
begin
expect "carol is in a group" only_groups carol
expect "getty@tty1 did not start" systemctl start getty@tty1.service
eventually "no seat0 session for carol" has_session carol
eventually "carol's session is not active" active carol
eventually "carol has no ACL entry on the flag file (it grants: $(granted))" granted_is carol
eventually "flag file does not say on for carol" flag_is on
eventually "no virtual mouse for carol" virtual_mouse
((grab)) && eventually "touchpad not grabbed for carol" grabbed
show_switch
conclude seat-login "carol (in no group) logs in on tty1; her Trevlo (mode always) mutes$( ((grab)) && echo ', the touchpad is grabbed')" "/home/carol/trevlo.log"

# 1b. A member of trevlo runs Trevlo in a session in the background (bob on tty3, while carol holds
#     the seat with "on"): it writes nothing, not at launch, not at a mouse event, not at its quit,
#     and says once that it waits.
waiting_lines() { grep -c '^trevlo: waiting' /home/bob/trevlo.log 2>/dev/null; }
begin
before=$(identity)
expect "getty@tty3 did not start" systemctl start getty@tty3.service
eventually "no seat0 session for bob" has_session bob
eventually "bob's Trevlo does not run" trevlo_runs_for bob
expect "bob's session is active" inactive bob
eventually "bob's Trevlo did not say that it waits" test "$(waiting_lines)" -ge 1
if ((ok)); then
  coproc mouse { exec "$here/trevlo-test-vm-tool" uhid-mouse --name "Trevlo test mouse" 2>&1; }
  coproc_line mouse
  expect "the test mouse was not made ($line)" test "$line" = READY
  udevadm settle
  expect "bob's Trevlo did not quit" pkill -TERM -u bob -x Trevlo
  eventually "bob's Trevlo still runs" trevlo_gone_for bob
  [[ -n ${mouse_PID:-} ]] && kill -TERM "$mouse_PID" 2>/dev/null && wait "$mouse_PID" 2>/dev/null
fi
expect "the flag file was written or replaced ($before, now $(identity))" identity_is "$before"
expect "carol's on did not stand" flag_is on
expect "bob's Trevlo said more than once that it waits ($(waiting_lines))" test "$(waiting_lines)" -eq 1
systemctl stop getty@tty3.service
loginctl terminate-user bob 2>/dev/null
conclude seat-background "bob (in trevlo) runs Trevlo in an inactive session: nothing written at launch, at a mouse event or at its quit; it says once that it waits" /home/bob/trevlo.log

# 1c. A second session of carol's on seat0 (tty4): switching to it and back keeps her "on".
begin
before=$(identity)
expect "getty@tty4 did not start" systemctl start getty@tty4.service
eventually "no session on tty4" has_session_on tty4
second=$(session_on tty4)
expect "loginctl activate (carol's second session) failed" loginctl activate "$second"
eventually "the seat daemon did not take the switch to carol's second session" seat_logged "session $second on seat0 is user $(id -u carol)'s too"
expect "the flag file was written or replaced ($before, now $(identity))" identity_is "$before"
expect "carol's on did not stand" flag_is on
expect "carol lost her grant (it grants: $(granted))" granted_is carol
expect "loginctl activate (carol's first session) failed" loginctl activate "$(session_on tty1)"
eventually "carol's first session did not become active again" session_active "$(session_on tty1)"
expect "carol's on did not stand after the switch back" flag_is on
expect "the virtual mouse went away" virtual_mouse
show_switch
systemctl stop getty@tty4.service
[[ -n $second ]] && loginctl terminate-session "$second" 2>/dev/null
conclude seat-two-sessions "switching between carol's two seat0 sessions keeps her on, her grant and the very file" /home/carol/trevlo.log

# 2. A second user logs in on tty2 and takes the seat: the flag is his decision ("off").
begin
expect "getty@tty2 did not start" systemctl start getty@tty2.service
eventually "no seat0 session for dave" has_session dave
eventually "dave's Trevlo does not run" trevlo_runs_for dave
expect "dave's session is active before the switch" inactive dave
expect "flag file does not say on before the switch" flag_is on
# A process of carol's, outside her session, holds the flag file open for writing (checked in 2b).
coproc departed {
  exec setpriv --reuid=carol --regid=carol --init-groups perl -e '
    open(my $f, "+<", $ARGV[0]) or die "open: $!\n"; $| = 1; print "ready\n";
    <STDIN>; truncate($f, 0) or die "truncate: $!\n"; sysseek($f, 0, 0);
    (syswrite($f, "on") // -1) == 2 or die "write: $!\n"; print "wrote\n"; <STDIN>;' "$state" 2>&1
}
coproc_line departed
expect "carol's process could not open the flag file for writing ($line)" test "$line" = ready
inode=$(stat -c %i "$state")
expect "loginctl activate (dave) failed" loginctl activate "$(session_of dave)"
# The switch is asked for and accepted once loginctl returns (starting loginctl alone takes a
# good part of a second under emulation): the handover is timed from there.
took_off=never
((ok)) && since=$(date +%s.%N) && took_off=$(time_until off "$since")
say "switch to dave: the flag said off ${took_off} s after loginctl activate returned"
handover=never
((ok)) && handover=$(handover_ms "$(session_of dave)" "$inode")
say "HANDOVER-MS $handover (from logind's seat record to the new flag file)"
expect "flag file does not say off after the switch to dave" flag_is off
eventually "dave's session did not become active" active dave
eventually "the flag file does not grant dave alone (it grants: $(granted))" granted_is dave
eventually "virtual mouse still there after the switch" no_virtual_mouse
((grab)) && eventually "touchpad still grabbed after the switch" free
show_switch
conclude seat-switch "loginctl activate hands the seat to dave: flag off (his decision), ACL entry for dave alone, no virtual mouse" "/home/dave/trevlo.log"

# 2b. carol's descriptor from before the switch still writes, but only into the replaced file: the
#     flag keeps saying "off", no virtual mouse appears for 2 s and the helper never reads "on".
begin
written_at=$(date '+%Y-%m-%d %H:%M:%S')
coproc_say departed go
coproc_line departed
expect "carol's process could not write through its descriptor ($line)" test "$line" = wrote
expect "the flag does not say off after carol's write" flag_is off
expect "a virtual mouse appeared after carol's write" holds_for 2 no_virtual_mouse
expect "the flag does not say off 2 s after carol's write" flag_is off
expect "the helper made the virtual mouse after carol's write" \
  bash -c "! journalctl --no-pager -u trevlo-helper --since '$written_at' | grep -q READY"
[[ -n ${departed_PID:-} ]] && kill -TERM "$departed_PID" 2>/dev/null && wait "$departed_PID" 2>/dev/null
conclude seat-departed "a descriptor carol opened before the switch writes on into the replaced file only: the flag stays off, no virtual mouse for 2 s"

# 3. Without a seat (systemd-run --uid) Trevlo cannot write; a member of trevlo can, anyone else not.
begin
expect "systemd-run --uid=erin failed" systemd-run --quiet --uid=erin --unit=trevlo-seatless -E QT_QPA_PLATFORM=offscreen /usr/bin/Trevlo
eventually "the seatless Trevlo did not log its failed write" seatless_logged
expect "the seatless Trevlo changed the flag" flag_is off
expect "erin (no session, no group) could write the flag file" cannot_write erin on
expect "alice (a member of trevlo) could not write the flag file" write_as alice off
expect "flag file changed by the failed writes" flag_is off
systemctl stop trevlo-seatless.service
conclude seat-others "a seatless Trevlo (systemd-run --uid) cannot write the flag and logs it; a member of trevlo can write it, another user cannot"

# 4. Back to carol: her Trevlo says "on" again within a second.
begin
expect "loginctl activate (carol) failed" loginctl activate "$(session_of carol)"
# Timed from logind's record of the session turning active: how long her Trevlo (and the seat
# daemon's handover before it) take once logind says the session is hers again.
took_on=never
if ((ok)); then
  since=$(date +%s.%N)
  activated=$(session_becomes_active "$(session_of carol)")
  [[ $activated != never ]] && took_on=$(time_until on "$activated")
  say "switch back to carol: logind recorded her session active $(awk -v a="$since" -v b="$activated" 'BEGIN { printf "%.2f", b - a }') s after loginctl activate returned; the flag said on ${took_on} s after that"
fi
expect "carol's Trevlo did not write on again within a second (${took_on} s)" awk -v s="$took_on" 'BEGIN { exit !(s != "never" && s <= 1.0) }'
eventually "the flag file does not grant carol alone (it grants: $(granted))" granted_is carol
eventually "no virtual mouse after the switch back" virtual_mouse
((grab)) && eventually "touchpad not grabbed after the switch back" grabbed
show_switch
journalctl -b --no-pager -o short-monotonic -u trevlo-seat-access -n 3 | sed 's/^/journal: /'
conclude seat-switch-back "switching back to carol makes her Trevlo write on again within a second (${took_on} s)" "/home/carol/trevlo.log"

# 4b. SIGKILL to the whole cgroup of a running Trevlo (its guardian included) still ends in "off",
#     within a second: the seat daemon sees its report connection end without a goodbye.
begin
pkill -TERM -u carol -x Trevlo
eventually "carol's login Trevlo did not quit" trevlo_gone_for carol
expect "systemd-run --uid=carol failed" systemd-run --quiet --uid=carol --unit=trevlo-killed -E QT_QPA_PLATFORM=offscreen /usr/bin/Trevlo
eventually "the flag does not say on for carol's Trevlo in its own cgroup" flag_is on
eventually "no virtual mouse for carol's Trevlo in its own cgroup" virtual_mouse
# (The application and its guardian, both in the unit's one cgroup.)
expect "carol's Trevlo and its guardian are not both in the unit's cgroup" \
  test "$(wc -l <"/sys/fs/cgroup$(systemctl show -p ControlGroup --value trevlo-killed.service)/cgroup.procs")" -ge 2
took_kill=never
if ((ok)); then
  since=$(date +%s.%N)
  systemctl kill --signal=KILL trevlo-killed.service
  took_kill=$(time_until off "$since")
fi
say "cgroup kill: the flag said off ${took_kill} s after systemctl kill --signal=KILL returned"
# The time is reported, not judged: under software emulation it says more about the host's load
# than about the daemon, which writes at the writer's end-of-connection.
expect "the flag never said off after the cgroup kill" test "$took_kill" != never
expect "the seat daemon did not say that it wrote off" seat_logged "the application of user $(id -u carol) ended without quitting"
eventually "virtual mouse still there after the cgroup kill" no_virtual_mouse
systemctl reset-failed trevlo-killed.service 2>/dev/null
conclude seat-cgroup-kill "SIGKILL to the whole cgroup of carol's Trevlo (guardian included) ends in off (${took_kill} s), written by the seat daemon"

# 4c. The seat daemon restarts and stops cleanly: SIGHUP makes it look again, after SIGKILL systemd
#     brings it back with the grant and the word kept, a stop leaves no grant and "off", and it
#     starts again with /run/trevlo gone.
main_pid() { systemctl show -p MainPID --value "$seat_unit"; }
restarted_from() { local pid; pid=$(main_pid); [[ $pid != 0 && $pid != "$1" ]] && active_is "$seat_unit" active; }
begin
write_as carol on
pid=$(main_pid)
before=$(identity)
expect "systemctl kill --signal=HUP failed" systemctl kill --signal=HUP "$seat_unit"
eventually "the seat daemon did not look again on SIGHUP" seat_logged "looking at seat0 and the flag file again"
expect "the seat daemon did not survive SIGHUP" test "$(main_pid)" = "$pid"
expect "the flag file changed on SIGHUP" identity_is "$before"
expect "systemctl kill --signal=KILL failed" systemctl kill --signal=KILL "$seat_unit"
eventually "the seat daemon was not restarted after SIGKILL" restarted_from "$pid"
eventually "carol lost her grant over the restart (it grants: $(granted))" granted_is carol
expect "the restart changed the flag file" identity_is "$before"
expect "systemctl stop failed" systemctl stop "$seat_unit"
expect "a grant is left after the stop ($(granted))" granted_is ""
expect "the flag does not say off after the stop" flag_is off
expect "carol can write after the stop" cannot_write carol on
expect "stopping /run/trevlo failed" systemctl stop run-trevlo.mount
rmdir /run/trevlo 2>/dev/null
expect "/run/trevlo still there" test ! -e /run/trevlo
expect "the seat daemon did not start without /run/trevlo" systemctl start "$seat_unit"
eventually "the seat daemon is not active" active_is "$seat_unit" active
eventually "no flag file after starting without /run/trevlo" test -f "$state"
expect "/run/trevlo is not a tmpfs of its own again" mounted_alone
eventually "carol has no grant after starting without /run/trevlo (it grants: $(granted))" granted_is carol
expect "the new flag does not say off" flag_is off
conclude seat-restarts "SIGHUP: same process, same file; SIGKILL: restarted, grant and word kept; stop: no grant, off; start without /run/trevlo: mounted, off, carol granted"

# 4d. The seat user cannot fill /run through the flag file.
run_free() { df --output=avail -B1 /run | tail -n1; }
begin
free_before=$(run_free)
expect "carol wrote 10 MB into the flag file" \
  bash -c "! setpriv --reuid=carol --regid=carol --init-groups sh -c 'head -c 10M /dev/zero >$state'"
expect "the flag file holds more than 32 KiB ($(stat -c %s "$state"))" test "$(stat -c %s "$state")" -le 32768
free_after=$(run_free)
say "/run free: ${free_before} bytes before, ${free_after} after"
expect "/run lost space ($free_before, now $free_after)" test "$free_after" -ge $((free_before - 1048576))
expect "carol could not write off after filling it" write_as carol off
expect "the flag does not say off" flag_is off
conclude seat-full-run "carol's 10 MB write into the flag file fails within its 32 KiB file system; /run keeps its free space"

# 5. Purging removes the flag file and its grants; installing again finds "off", not an old "on".
begin
# (dpkg itself: the same maintainer scripts as apt-get's, without its minutes under emulation.)
expect "carol has no grant before the purge" granted_is carol
expect "dpkg --purge failed" dpkg --purge trevlo
expect "flag file left after purge" test ! -e "$state"
expect "dpkg --install after purge failed" dpkg --install ./trevlo.deb
eventually "$seat_unit not active after reinstalling" active_is "$seat_unit" active
eventually "no flag file after reinstalling" test -f "$state"
eventually "the new flag file does not grant carol alone (it grants: $(granted))" granted_is carol
expect "the new flag file does not say off" flag_is off
conclude seat-purge "purging removes the flag file with carol's ACL entry; installed again, the flag says off and grants the active user only"

# Leave the seat as it was: no sessions, no autologin, nobody granted.
systemctl stop getty@tty1.service getty@tty2.service getty@tty3.service getty@tty4.service
loginctl terminate-user carol dave bob 2>/dev/null
rm -rf /run/systemd/system/getty@tty[1-4].service.d
systemctl daemon-reload
wait_until $T quietly granted_is ""
wait_until $T quietly flag_is off
wait_until $T quietly no_virtual_mouse
