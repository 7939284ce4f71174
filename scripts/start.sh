#!/usr/bin/env bash
# Installs what is missing, builds (Release) and runs Trevlo in the foreground: the virtual HID
# device service, the helper and the application together, each with its own log lines, until
# Ctrl+C. Then it stops them in order (application, helper, service), so that the flag file says
# "off" and no virtual mouse is left.
#
# Nothing is installed into the system: the flag file and the service socket live in a runtime
# directory of their own (TREVLO_STATE_FILE, TREVLO_VHID_SOCKET), removed at the end.
# Arguments are passed to the application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps"
cmake --preset release >/dev/null
# Only the three programs: the tests are built by scripts/test.sh.
cmake --build --preset release -j "${TREVLO_JOBS:-$(nproc)}" --target Trevlo trevlo-helper trevlo-vhid-service

say() { echo "start: $*" >&2; }

build="$root/build/release"
service="$build/service/trevlo-vhid-service"
helper="$build/helper/trevlo-helper"
app="$build/app/Trevlo"
missing=()
for b in "$service" "$helper" "$app"; do
  [[ -x "$b" ]] || missing+=("${b#"$root"/}")
done
if ((${#missing[@]} == 3)); then
  say "none of the three programs is built yet (${missing[*]}); nothing to start."
  exit 0
fi
if ((${#missing[@]})); then
  say "not built yet, so not started: ${missing[*]}"
fi
if [[ $(id -u) -ne 0 ]]; then
  say "not running as root: the helper trusts only a service run by root, so it will not connect."
fi

# The runtime directory: in /run when we may write there, else in the temporary directory.
if [[ -w /run ]]; then
  runtime=$(mktemp -d /run/trevlo-start.XXXXXX)
else
  runtime=$(mktemp -d "${TMPDIR:-/tmp}/trevlo-start.XXXXXX")
fi
chmod 0755 "$runtime"
export TREVLO_STATE_FILE="$runtime/state"
export TREVLO_VHID_SOCKET="$runtime/rootonly/vhid.sock"
say "runtime directory $runtime (flag file $TREVLO_STATE_FILE, service socket $TREVLO_VHID_SOCKET)"

service_args=()
if [[ ! -e /dev/uinput && $(id -u) -eq 0 ]] && command -v modprobe >/dev/null; then
  modprobe uinput 2>/dev/null || true
fi
if [[ ! -r /dev/uinput || ! -w /dev/uinput ]]; then
  service_args+=(--simulate)
  say "/dev/uinput is not available here: the service keeps the virtual mouse in memory (--simulate), so the touchpad is not really muted."
fi

app_env=()
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
  app_env+=(QT_QPA_PLATFORM=offscreen)
  say "no display: the application runs offscreen (no tray icon)."
fi

names=()
pids=()
# Each program gets a session of its own, so Ctrl+C reaches only this script, which then stops
# them in order.
launch() {
  local name=$1
  shift
  setsid "$@" &
  names+=("$name")
  pids+=($!)
}
if [[ -x "$service" ]]; then
  launch trevlo-vhid-service "$service" "${service_args[@]}"
  # The helper would cope without it (it retries every second), but starts more quietly this way.
  for _ in $(seq 50); do
    [[ -S "$TREVLO_VHID_SOCKET" ]] || ! kill -0 "${pids[-1]}" 2>/dev/null && break
    sleep 0.1
  done
fi
[[ -x "$helper" ]] && launch trevlo-helper "$helper"
[[ -x "$app" ]] && launch Trevlo env "${app_env[@]}" "$app" "$@"
say "running ${names[*]}; press Ctrl+C to stop."

stopping=0
trap 'stopping=1' INT TERM
status=0
if wait -n "${pids[@]}"; then rc=0; else rc=$?; fi
if ((stopping == 0)); then
  # Not a signal to us: one of the programs ended by itself.
  for i in "${!pids[@]}"; do
    if ! kill -0 "${pids[$i]}" 2>/dev/null; then
      say "${names[$i]} ended by itself (exit status $rc); stopping the others."
    fi
  done
  status=1
fi
trap '' INT TERM

stop() {
  local name=$1 pid=$2
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    say "$name did not stop within 5 s; killing it."
    kill -KILL "$pid" 2>/dev/null || true
  fi
  local rc=0
  wait "$pid" 2>/dev/null || rc=$?
  say "$name stopped (exit status $rc)."
  last_rc=$rc
}
service_rc=none
# Application first (it writes "off"), then the helper (it asks the service to remove the device),
# then the service (it removes whatever device is left).
for wanted in Trevlo trevlo-helper trevlo-vhid-service; do
  for i in "${!names[@]}"; do
    if [[ "${names[$i]}" == "$wanted" ]]; then
      stop "$wanted" "${pids[$i]}"
      [[ "$wanted" == trevlo-vhid-service ]] && service_rc=$last_rc
    fi
  done
done

flag=$(cat "$TREVLO_STATE_FILE" 2>/dev/null || true)
if [[ "$flag" != "off" ]]; then
  printf off >"$TREVLO_STATE_FILE"
  say "the flag file said \"${flag:-nothing}\"; wrote \"off\"."
fi
say "flag file: $(cat "$TREVLO_STATE_FILE")"
case $service_rc in
  0) say "no virtual mouse is left: the service removed it as it stopped." ;;
  none) ;;
  *) say "the service did not stop cleanly (exit status $service_rc); the kernel removes its uinput device with the process." ;;
esac
rm -rf "$runtime"
exit $status
