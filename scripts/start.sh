#!/usr/bin/env bash
# Installs what is missing, builds (Release) and starts Trevlo in the foreground.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps"
cmake --preset release >/dev/null
cmake --build --preset release -j "${TREVLO_JOBS:-$(nproc)}"
app="$root/build/release/app/Trevlo"
if [[ ! -x "$app" ]]; then
  echo "start: the application is not built yet; so far only the libraries and their tests exist." >&2
  exit 0
fi
exec "$app" "$@"
