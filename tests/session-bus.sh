# Sourced by the X11 test scripts. start_session_bus <folder>: a session bus of the test's own
# (session-bus.conf: no service files), so nothing of the caller's session (a panel's tray, a
# portal) takes part and a call to a missing service fails at once. With no bus at all Qt 6.8 keeps
# its question for the portal's settings open until the end, and leaks it.
# Uses the script's wait_for and `started` list; exports DBUS_SESSION_BUS_ADDRESS.
session_bus_config=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/session-bus.conf
start_session_bus() {
  dbus-daemon --config-file="$session_bus_config" --nofork --print-address=1 >"$1/bus-address" 2>"$1/bus.log" &
  started+=($!)
  wait_for 10 "the session bus" test -s "$1/bus-address"
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$1/bus-address")
  export DBUS_SESSION_BUS_ADDRESS
}
