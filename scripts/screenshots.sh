#!/usr/bin/env bash
# Makes the pictures that the README and the AppStream metainfo show, from this tree's Linux build:
# builds the release preset's Trevlo and the tray demo, runs the real-display test
# (trevlo_ui_real_display: Xvfb, openbox and a tray host) and copies three of its screenshots into
# docs/:
#   docs/menu.png         the English tray menu, with the hot key's hint "Shortcut: Ctrl+Alt+T"
#   docs/settings.png     the English settings window
#   docs/settings-ru.png  the settings window in Russian
# Installs what is missing first, as the test command does. Look at the pictures before committing
# them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps"

build=$root/build/release
artifacts=$build/artifacts
cmake --preset release >/dev/null
cmake --build --preset release -j "${TREVLO_JOBS:-$(nproc)}" --target Trevlo trevlo_ui_demo
rm -rf "$artifacts"
ctest --test-dir "$build" -R '^trevlo_ui_real_display$' --output-on-failure

copy() { # <artefact> <picture in docs/>
  [[ -s $artifacts/$1 ]] || { echo "screenshots: the test left no $1 in $artifacts" >&2; exit 1; }
  cp "$artifacts/$1" "$root/docs/$2"
  echo "screenshots: docs/$2 ($(identify -format '%wx%h' "$root/docs/$2"), from $1)"
}
copy menu-en.png menu.png
copy settings-en.png settings.png
copy settings-ru.png settings-ru.png
