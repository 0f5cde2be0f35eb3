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
exec build/vexlor "$@"
