# Sourced by guest.sh once the package is installed and the group's members are set up: who may
# write the mute flag follows logind's seat0. Uses guest.sh's helpers (begin, expect, eventually,
# conclude, result, flag_is, virtual_mouse, grabbed, ...).
#
#   carol  logs in on tty1 (autologin getty: a real seat0 session), in no group; Trevlo mode always
#   dave   logs in on tty2; Trevlo mode onDevice with no mouse chosen, so his decision is "off"
#   erin   has no session at all (systemd-run --uid); Trevlo mode always

seat_unit=trevlo-seat-access.service
state=/run/trevlo/state

seat_user() { # <user> <mode>
  useradd --create-home --shell /bin/sh "$1"
  mkdir -p "/home/$1/.config/Trevlo"
  printf '{"isEnabled": true, "blockMode": "%s", "selectedDeviceIDs": []}\n' "$2" >"/home/$1/.config/Trevlo/Trevlo.conf"
  # The login shell becomes Trevlo, headless: the session lasts as long as it runs.
  printf 'QT_QPA_PLATFORM=offscreen exec /usr/bin/Trevlo >>"$HOME/trevlo.log" 2>&1\n' >"/home/$1/.profile"
  chown -R "$1:" "/home/$1"
}
autologin() { # <tty> <user>
  mkdir -p "/run/systemd/system/getty@$1.service.d"
  cat >"/run/systemd/system/getty@$1.service.d/autologin.conf" <<UNIT
[Service]
ExecStart=
ExecStart=-/sbin/agetty --autologin $2 --noclear %I \$TERM
UNIT
}
session_of() { loginctl list-sessions --no-legend | awk -v u="$1" '$3 == u && $4 == "seat0" { print $1; exit }'; }
has_session() { [[ -n $(session_of "$1") ]]; }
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
show_switch() { say "seat0: $(loginctl list-sessions --no-legend | awk '$4 == "seat0" { printf "%s(%s) ", $1, $3 }')active $(loginctl show-seat seat0 -p ActiveSession --value); flag $(cat $state); ACL users: $(granted)"; }

# The daemon's sandbox, and the flag file it made at installation.
begin
eventually "$seat_unit not active" active_is "$seat_unit" active
expect "$seat_unit: a capability, new privileges or no system call filter" sandboxed "$seat_unit"
((ok)) && { exposure_ok "$seat_unit" || { say "FAILED: $seat_unit: exposure above 1.0"; ok=0; }; }
eventually "no flag file after installation" test -f "$state"
expect "flag file is not 664 root:trevlo" mode_owner "$state" "664 root trevlo"
conclude seat-daemon "$seat_unit runs with no capability, no new privileges, a system call filter; exposure at most 1.0; the flag file is root:trevlo 0664"

seat_user carol always
seat_user dave onDevice
seat_user erin always
autologin tty1 carol
autologin tty2 dave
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

# 2. A second user logs in on tty2 and takes the seat: the flag is his decision ("off").
begin
expect "getty@tty2 did not start" systemctl start getty@tty2.service
eventually "no seat0 session for dave" has_session dave
eventually "dave's Trevlo does not run" trevlo_runs_for dave
expect "dave's session is active before the switch" inactive dave
expect "flag file does not say on before the switch" flag_is on
expect "loginctl activate (dave) failed" loginctl activate "$(session_of dave)"
# The switch is asked for and accepted once loginctl returns (starting loginctl alone takes a
# good part of a second under emulation): the handover is timed from there.
took_off=never
((ok)) && since=$(date +%s.%N) && took_off=$(time_until off "$since")
say "switch to dave: the flag said off ${took_off} s after loginctl activate returned"
expect "flag file does not say off after the switch to dave" flag_is off
eventually "dave's session did not become active" active dave
eventually "the flag file does not grant dave alone (it grants: $(granted))" granted_is dave
eventually "virtual mouse still there after the switch" no_virtual_mouse
((grab)) && eventually "touchpad still grabbed after the switch" free
show_switch
conclude seat-switch "loginctl activate hands the seat to dave: flag off (his decision), ACL entry for dave alone, no virtual mouse" "/home/dave/trevlo.log"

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
systemctl stop getty@tty1.service getty@tty2.service
loginctl terminate-user carol dave 2>/dev/null
rm -rf /run/systemd/system/getty@tty1.service.d /run/systemd/system/getty@tty2.service.d
systemctl daemon-reload
wait_for $T granted_is ""
wait_for $T flag_is off
wait_for $T no_virtual_mouse
