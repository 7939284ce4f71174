#!/bin/bash
# The checks inside the booted guest: Debian with systemd as PID 1 (the build machine's own root file
# system, or another release's made by debootstrap, under a writable overlay). Run by trevlo-system-test.service; every check prints
#   SYSTEM-CHECK <name> PASS|FAIL|SKIP <what>
# and the last line is "SYSTEM-RESULT PASS" or "SYSTEM-RESULT FAIL"; run.sh reads them.
set -u
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export DEBIAN_FRONTEND=noninteractive
here=/usr/local/lib/trevlo-system-test
logs=/var/log/trevlo-system-test
mkdir -p "$logs"
cd "$here" || exit 1
units=(trevlo-vhid-service.service trevlo-helper.service)
failed=0
# Upper bound of every wait, in seconds: the guest runs under TCG on a shared machine. Passing
# checks never wait this long.
T=60

say() { echo "system: [$(cut -d' ' -f1 /proc/uptime)] $*"; }
result() { # <check> PASS|FAIL|SKIP <what...>
  local name=$1 status=$2
  shift 2
  echo "SYSTEM-CHECK $name $status $*"
  [[ $status == FAIL ]] && failed=1
  return 0
}

. "$here/lib.sh" # wait_until, quietly

# A check is a list of steps; the first step that fails names the fault and the rest are skipped.
begin() { ok=1 began=$SECONDS; }
expect() { # <what failed> <command...>
  ((ok)) || return 0
  local what=$1
  shift
  "$@" >>"$logs/steps.log" 2>&1 || { say "FAILED: $what"; ok=0; }
}
eventually() { # <what failed> <command...>
  ((ok)) || return 0
  local what=$1
  shift
  wait_until $T quietly "$@" || { say "FAILED: $what (waited $T s)"; ok=0; }
}
conclude() { # <check> <what it verified> <logs...>
  local name=$1 verified=$2
  shift 2
  if ((ok)); then
    result "$name" PASS "$verified [$((SECONDS - began)) s]"
    return
  fi
  result "$name" FAIL "see the FAILED line above"
  for f in "$@"; do
    [[ -f $f ]] || continue
    echo "---- $f"
    tail -n 40 "$f"
    echo "----"
  done
  journalctl -b --no-pager -n 40 -u trevlo-vhid-service -u trevlo-helper 2>/dev/null | sed 's/^/journal: /'
}

apt_get() { # <log> <arguments...>: apt-get with its output in the log
  local log=$1 start=$SECONDS status=0
  shift
  apt-get -y --no-install-recommends "$@" >>"$log" 2>&1 || status=$?
  say "apt-get $* took $((SECONDS - start)) s"
  return $status
}
installed() { [[ $(dpkg-query -W -f='${Status}' trevlo 2>/dev/null) == "install ok installed" ]]; }
enabled_is() { [[ $(systemctl is-enabled "$1" 2>/dev/null) == "$2" ]]; }
active_is() { [[ $(systemctl is-active "$1" 2>/dev/null) == "$2" ]]; }
both_enabled() { enabled_is "${units[0]}" enabled && enabled_is "${units[1]}" enabled; }
both_active() { active_is "${units[0]}" active && active_is "${units[1]}" active; }
helper_stopped() { ! pgrep -x trevlo-helper; }
neither_runs() { ! pgrep -x trevlo-helper && ! pgrep -x trevlo-vhid-ser; }
mode_owner() { [[ $(stat -c '%a %U %G' "$1") == "$2" ]]; }
exec_start_is() { systemctl show -p ExecStart --value "$1" | grep -q "path=$2 "; }
flag_is() { [[ $(cat /run/trevlo/state 2>/dev/null) == "$1" ]]; }
virtual_mouse() { grep -q '^N: Name="Trevlo virtual mouse"$' /proc/bus/input/devices; }
no_virtual_mouse() { ! virtual_mouse; }
no_trevlo_unit_files() {
  local left
  left=$(find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
    /var/lib/systemd/deb-systemd-helper-masked \( -name 'trevlo-helper.*' -o -name 'trevlo-vhid-service.*' -o -name 'trevlo-seat-access.*' -o -name 'trevlo-activity.*' -o -name 'run-trevlo.*' \) 2>/dev/null)
  [[ -z $left ]] || say "left: $(echo $left)" >/dev/console
  [[ -z $left ]]
}
enable_links() {
  [[ -L /etc/systemd/system/multi-user.target.wants/trevlo-vhid-service.service &&
    -L /etc/systemd/system/multi-user.target.wants/trevlo-helper.service ]]
}

# The sandbox as the kernel applies it to a running daemon: no capability at all, no new
# privileges, a system call filter.
sandboxed() { # <unit>
  local pid status
  pid=$(systemctl show -p MainPID --value "$1")
  [[ $pid =~ ^[1-9][0-9]*$ ]] || return 1
  status=$(cat "/proc/$pid/status") || return 1
  grep -qx $'CapEff:\t0000000000000000' <<<"$status" &&
    grep -qx $'CapBnd:\t0000000000000000' <<<"$status" &&
    grep -qx $'NoNewPrivs:\t1' <<<"$status" &&
    grep -qx $'Seccomp:\t2' <<<"$status"
}
# The overall exposure that systemd-analyze gives the unit, at most 1.0.
exposure_ok() { # <unit>
  local line score
  line=$(systemd-analyze security --no-pager "$1" | tail -n1) || return 1
  score=$(grep -oE 'level for [^:]*: [0-9.]+' <<<"$line" | awk '{ print $NF }')
  echo "SYSTEM-SCORE $1 $score ${line##* }"
  [[ -n $score ]] && awk -v s="$score" 'BEGIN { exit !(s <= 1.0) }'
}

# --- users and their settings: mode always, switch on, no mouse chosen.
for user in alice bob; do
  useradd --create-home --groups trevlo "$user" 2>/dev/null || useradd --create-home "$user"
  mkdir -p "/home/$user/.config/Trevlo"
  printf '{"isEnabled": true, "blockMode": "always", "selectedDeviceIDs": []}\n' >"/home/$user/.config/Trevlo/Trevlo.conf"
  chown -R "$user:" "/home/$user/.config"
done
# The group exists only once the package made it: the users join it after the first install.
join_group() { for user in alice bob; do adduser --quiet "$user" trevlo; done; }

# Starts Trevlo headless for a user, as a login session would (umask 022, the user's groups); sets
# $app to its process id.
start_app() { # <user>
  setpriv --reuid="$1" --regid="$1" --init-groups \
    env -i HOME="/home/$1" USER="$1" LOGNAME="$1" PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen \
    /usr/bin/Trevlo >>"$logs/app-$1.log" 2>&1 &
  app=$!
}
stop_app() { kill -TERM "$app" 2>/dev/null && wait "$app"; }

# Writes a man-db's index only on demand: its trigger would rebuild it after every install.
rm -f /var/lib/man-db/auto-update
# A build machine might have had the package installed by hand.
installed && dpkg --purge trevlo >/dev/null 2>&1

say "systemd $(systemctl --version | head -n1 | cut -d' ' -f2) as PID 1 ($(cat /proc/1/comm)), kernel $(uname -r)"

# 1. Installation where systemd runs: both daemons enabled and running under their sandbox, the
#    group and the runtime directories.
begin
expect "apt-get install ./trevlo.deb failed" apt_get "$logs/apt.log" install ./trevlo.deb
expect "package not installed" installed
expect "units not both enabled" both_enabled
eventually "units not both active" both_active
expect "helper's unit does not start /usr/bin/trevlo-helper" exec_start_is trevlo-helper.service /usr/bin/trevlo-helper
expect "service's unit does not start /usr/bin/trevlo-vhid-service" exec_start_is trevlo-vhid-service.service /usr/bin/trevlo-vhid-service
expect "no group trevlo" getent group trevlo
expect "/run/trevlo is not 3775 root:trevlo" mode_owner /run/trevlo "3775 root trevlo"
expect "/run/trevlo-vhid/rootonly is not 700 root:root" mode_owner /run/trevlo-vhid/rootonly "700 root root"
eventually "no service socket" test -S /run/trevlo-vhid/rootonly/vhid.sock
conclude install "apt-get install enables and starts both units; group trevlo, /run/trevlo 3775 root:trevlo, socket directory 0700 root" "$logs/apt.log"

begin
for unit in "${units[@]}"; do
  expect "$unit: a capability, new privileges or no system call filter" sandboxed "$unit"
  ((ok)) && { exposure_ok "$unit" || { say "FAILED: $unit: exposure above 1.0"; ok=0; }; }
done
conclude sandbox "both daemons run with no capability, no new privileges, a system call filter; exposure at most 1.0"

. "$here/activity.sh" # trevlo-activity: its unit, sandbox and file, also when /run/trevlo is missing

join_group

# The built-in touchpad, when the service takes touchpads.
grab=0
touchpad=""
if /usr/bin/trevlo-vhid-service --help 2>&1 | grep -q -- --touchpad; then
  grab=1
  # (It keeps the touchpad until its standard input ends.)
  sleep infinity | "$here/trevlo-test-vm-tool" touchpad --name "Trevlo Test Touchpad" --bus i8042 >"$logs/touchpad.log" 2>&1 &
  touchpad_pid=$!
  wait_until $T quietly grep -q '^READY ' "$logs/touchpad.log" &&
    touchpad=/dev/input/$(sed -n 's/^READY touchpad=\(event[0-9]*\).*/\1/p' "$logs/touchpad.log")
fi
grabbed() { [[ -n $touchpad ]] && "$here/trevlo-test-vm-tool" grabbed "$touchpad"; }
free() { [[ -n $touchpad ]] && ! grabbed; }

. "$here/seat.sh" # seat0's active user may write the flag: logins on tty1/tty2, a switch, seatless, purge

# 2. A member of the group runs Trevlo in mode always: the flag says on, the service makes the
#    virtual mouse (and holds the touchpad); quitting writes off and the mouse goes.
begin
start_app alice
eventually "flag file does not say on" flag_is on
eventually "no virtual mouse in /proc/bus/input/devices" virtual_mouse
((grab)) && eventually "built-in touchpad not grabbed" grabbed
expect "Trevlo did not quit on SIGTERM" stop_app
expect "flag file does not say off after quitting" flag_is off
eventually "virtual mouse still there after off" no_virtual_mouse
((grab)) && eventually "touchpad still grabbed after off" free
conclude mute "user alice's Trevlo (mode always) turns the virtual mouse on$( ((grab)) && echo ' and grabs the touchpad'), and off again on quit" "$logs/app-alice.log"
if ((grab)); then
  result touchpad-grab "$( ((ok)) && echo PASS || echo FAIL)" "the service grabs the built-in touchpad while it holds the virtual mouse"
else
  result touchpad-grab SKIP "trevlo-vhid-service has no --touchpad option yet"
fi

# 3. A second member writes the flag after the first, whose file it is.
begin
start_app bob
eventually "flag file does not say on for the second user ($(stat -c '%a %U:%G' /run/trevlo/state 2>&1))" flag_is on
eventually "no virtual mouse for the second user" virtual_mouse
expect "Trevlo did not quit on SIGTERM" stop_app
expect "flag file does not say off after the second user quits" flag_is off
eventually "virtual mouse still there" no_virtual_mouse
conclude second-user "user bob writes the flag file that alice's Trevlo made" "$logs/app-bob.log"

# 4. An administrator's disable survives reinstalling the package.
begin
expect "systemctl disable --now trevlo-helper failed" systemctl disable --now trevlo-helper.service
expect "reinstall failed" apt_get "$logs/apt.log" install --reinstall ./trevlo.deb
expect "helper enabled again by the reinstall" enabled_is trevlo-helper.service disabled
expect "helper started again by the reinstall" helper_stopped
expect "service no longer enabled" enabled_is trevlo-vhid-service.service enabled
eventually "service not active after the reinstall" active_is trevlo-vhid-service.service active
expect "systemctl enable --now trevlo-helper failed" systemctl enable --now trevlo-helper.service
eventually "helper not active again" active_is trevlo-helper.service active
conclude admin-disable "systemctl disable of the helper survives apt-get install --reinstall" "$logs/apt.log"

# 5. Removal stops both daemons while muting is on: no daemon, no virtual mouse, no grab.
begin
start_app alice
eventually "flag file does not say on" flag_is on
eventually "no virtual mouse before removal" virtual_mouse
((grab)) && eventually "touchpad not grabbed before removal" grabbed
expect "apt-get remove failed" apt_get "$logs/apt.log" remove trevlo
expect "a daemon still runs after removal" neither_runs
expect "virtual mouse left after removal" no_virtual_mouse
((grab)) && expect "touchpad still grabbed after removal" free
stop_app
conclude remove "apt-get remove stops both daemons; no virtual mouse$( ((grab)) && echo ', no grab') is left" "$logs/apt.log"

# 6. Purging forgets the units; the group stays.
begin
expect "apt-get purge failed" apt_get "$logs/apt.log" purge trevlo
expect "enable links, masks or deb-systemd-helper state left after purge" no_trevlo_unit_files
expect "group trevlo removed by purge" getent group trevlo
conclude purge "apt-get purge leaves no enable link, mask or state; the group stays" "$logs/apt.log"

# 6b. Upgrading from release 1.0.0, whose units were in /lib/systemd/system: both stay enabled and
#     running, the unit files are the new ones, and purging still leaves nothing behind.
units_in_usr() { [[ -f /usr/lib/systemd/system/${units[0]} && -f /usr/lib/systemd/system/${units[1]} ]]; }
begin
expect "installing release 1.0.0 failed" apt_get "$logs/apt.log" install ./trevlo-1.0.0.deb
expect "1.0.0: units not both enabled" both_enabled
eventually "1.0.0: units not both active" both_active
expect "upgrade failed" apt_get "$logs/apt.log" install ./trevlo.deb
expect "still version 1.0.0 after the upgrade" test "$(dpkg-query -W -f='${Version}' trevlo)" != 1.0.0
expect "unit files lost or not in /usr/lib/systemd/system after the upgrade" units_in_usr
expect "helper's unit does not start /usr/bin/trevlo-helper after the upgrade" exec_start_is trevlo-helper.service /usr/bin/trevlo-helper
expect "units not both enabled after the upgrade" both_enabled
eventually "units not both active after the upgrade" both_active
expect "apt-get purge after the upgrade failed" apt_get "$logs/apt.log" purge trevlo
expect "enable links, masks or state left after purging the upgrade" no_trevlo_unit_files
conclude upgrade "release 1.0.0 (units in /lib) upgrades with both units enabled and running; purge cleans up" "$logs/apt.log"

# 7. Installed where systemd is not running (image builds, chroots): enabled, not started.
begin
expect "install without systemd failed" unshare --mount --propagation private \
  sh -c 'mount -t tmpfs none /run/systemd && exec apt-get -y --no-install-recommends install ./trevlo.deb' \
  >>"$logs/apt.log" 2>&1
expect "no enable links in multi-user.target.wants" enable_links
expect "a daemon was started without systemd" neither_runs
expect "systemctl daemon-reload failed" systemctl daemon-reload
expect "units not both enabled" both_enabled
conclude offline-install "installed without a running systemd, both units are enabled and not started" "$logs/apt.log"

[[ -n ${touchpad_pid:-} ]] && kill "$touchpad_pid" 2>/dev/null
if ((failed)); then echo "SYSTEM-RESULT FAIL"; else echo "SYSTEM-RESULT PASS"; fi
exit 0
