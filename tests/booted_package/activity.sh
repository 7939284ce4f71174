# Sourced by guest.sh once the package is installed: trevlo-activity as systemd runs it. Uses
# guest.sh's helpers (begin, expect, eventually, conclude, active_is, sandboxed, exposure_ok,
# mode_owner).
#
# Its unit starts with the package, in its sandbox, and makes its file; stopped, it removes the
# file; started while /run/trevlo is missing, it has the directory made as tmpfiles makes it.

activity_unit=trevlo-activity.service
activity=/run/trevlo/activity
activity_says() { journalctl -b --no-pager -u "$activity_unit" | grep -qF "$1"; }

begin
eventually "$activity_unit not active" active_is "$activity_unit" active
expect "$activity_unit: a capability, new privileges or no system call filter" sandboxed "$activity_unit"
((ok)) && { exposure_ok "$activity_unit" || { say "FAILED: $activity_unit: exposure above 1.0"; ok=0; }; }
eventually "$activity not made" test -f "$activity"
expect "$activity is not 640 root:trevlo" mode_owner "$activity" "640 root trevlo"
expect "the daemon does not follow udev's events" activity_says "following udev's events"
expect "stopping $activity_unit failed" systemctl stop "$activity_unit"
expect "$activity left after a clean stop" test ! -e "$activity"
# (/run/trevlo is a file system of its own: unmounted first, which stops the units that need it.)
expect "stopping run-trevlo.mount failed" systemctl stop run-trevlo.mount
expect "moving /run/trevlo aside failed" mv /run/trevlo /run/trevlo.aside
expect "starting $activity_unit without /run/trevlo failed" systemctl start "$activity_unit"
eventually "$activity not made when /run/trevlo was missing" test -f "$activity"
expect "/run/trevlo made otherwise than tmpfiles.d says (3775 root:trevlo)" mode_owner /run/trevlo "3775 root trevlo"
expect "$activity in the new /run/trevlo is not 640 root:trevlo" mode_owner "$activity" "640 root trevlo"
# The directory the other checks use is put back, whatever happened above.
if [[ -d /run/trevlo.aside ]]; then
  systemctl stop "$activity_unit" run-trevlo.mount
  rm -rf /run/trevlo
  mv /run/trevlo.aside /run/trevlo
  systemctl start "$activity_unit"
fi
systemctl start trevlo-seat-access.service
eventually "$activity_unit not active again" active_is "$activity_unit" active
((ok)) || { systemctl status --no-pager "$activity_unit"; journalctl -b --no-pager -n 40 -u "$activity_unit"; } >"$logs/activity.log" 2>&1
conclude activity-daemon "$activity_unit active in its sandbox (exposure at most 1.0), $activity 640 root:trevlo, removed at a stop, made with its directory when /run/trevlo was missing" \
  "$logs/activity.log"
