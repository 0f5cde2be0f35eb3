#!/usr/bin/env bash
# Installs what is missing, builds Vexlor into build/ and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j 2

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  cat >&2 <<'MSG'
Vexlor is built (build/vexlor), but there is no display to show it on: neither
DISPLAY nor WAYLAND_DISPLAY is set. Start it from a desktop session, or under a
virtual X server:

    apt-get install xvfb openbox
    Xvfb :99 & DISPLAY=:99 openbox & DISPLAY=:99 build/vexlor
MSG
  exit 1
fi
# The locator goes to /etc/selvik, where the companion service looks for it. A user who
# may not write there (a first run without root) gets a folder of their own instead.
if [[ -z "${VEXLOR_SYSTEM_DIR:-}" ]]; then
  if ! { [[ -d /etc/selvik && -w /etc/selvik ]] || { [[ ! -e /etc/selvik ]] && [[ -w /etc ]]; }; }; then
    export VEXLOR_SYSTEM_DIR="${XDG_DATA_HOME:-$HOME/.local/share}/selvik"
    echo "Vexlor: /etc/selvik is not writable for you; the locator goes to $VEXLOR_SYSTEM_DIR" >&2
  else
    export VEXLOR_SYSTEM_DIR=/etc/selvik
  fi
fi
mkdir -p "$VEXLOR_SYSTEM_DIR"
exec build/vexlor "$@"
