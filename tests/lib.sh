# shellcheck shell=bash
# Sourced by the test scripts (bash): waiting, failing, skipping, the processes a script started,
# its private session bus, and the stage scripts' timing. Defines functions, `started` and
# `session_bus_config` only; sets no shell option, so it serves scripts with and without `set -e`.
#
# A script may define on_fail, which `fail` runs after its message to show the script's logs.

# The processes the script started in the background, for stop_started.
started=()

# wait_until <seconds> <command...>: runs the command every $wait_poll seconds (0.1 unless the
# script sets it) until it succeeds; returns 1 once <seconds> have passed without success.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep "${wait_poll:-0.1}"
  done
}

# wait_for <seconds> <what> <command...>: wait_until, failing with "timed out waiting for <what>".
wait_for() {
  local limit=$1 what=$2
  shift 2
  wait_until "$limit" "$@" || fail "timed out waiting for $what"
}

# Checks for the waits: the command prints something, or nothing; runs it with no output at all.
shows() { [[ -n $("$@") ]]; }
shows_nothing() { [[ -z $("$@") ]]; }
quietly() { "$@" >/dev/null 2>&1; }

# fail <message>: "FAIL: <message>" on standard error, then the script's on_fail; exits 1.
fail() {
  echo "FAIL: $*" >&2
  if declare -F on_fail >/dev/null; then on_fail || true; fi
  exit 1
}

# skip <reason>: one line saying why, and exit status 77, which ctest counts as skipped.
skip() {
  echo "SKIP: $*"
  exit 77
}

# stop_started [signal]: sends the signal (TERM unless given) to every process in `started`, the
# last started first, and waits for each.
stop_started() {
  local signal=${1:-TERM} i pid
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do kill "-$signal" "${started[i]}" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
}

# start_session_bus <address file> <log file> [command prefix...]: a session bus of the test's own,
# run through the prefix where one is given (another user, a cleared environment). Its
# configuration is $session_bus_config: by default session-bus.conf, with no service files, so
# nothing of the caller's session (a panel's tray, a portal) takes part and a call to a missing
# service fails at once (with no bus at all Qt 6.8 keeps its question for the portal's settings open
# until the end, and leaks it). A test whose bus must start services sets session_bus_config to
# empty, for the standard session configuration.
# Adds the bus to `started` and sets session_bus to its address; without a prefix it also exports
# DBUS_SESSION_BUS_ADDRESS. Returns 1 when the bus gave no address within 10 s.
session_bus_config=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/session-bus.conf
start_session_bus() {
  local address=$1 log=$2
  shift 2
  local config=--session
  [[ -n $session_bus_config ]] && config=--config-file=$session_bus_config
  "$@" dbus-daemon "$config" --nofork --print-address=1 >"$address" 2>"$log" &
  started+=($!)
  wait_until 10 test -s "$address" || return 1
  session_bus=$(head -n1 "$address")
  (($#)) || export DBUS_SESSION_BUS_ADDRESS=$session_bus
}

# The stage scripts' clock and exit: now, took <start> ("12.3 s" since then), die <message> (with
# the stage's name, $stage, before it).
now() { date +%s.%N; }
took() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f s", b - a }'; }
die() {
  echo "${stage:-test}: $*" >&2
  exit 1
}
