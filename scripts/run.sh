#!/usr/bin/env bash
# Installs what is missing, builds Tidemark and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target tidemark

# A desktop program needs a desktop: say so plainly instead of letting the
# toolkit abort with its own message. QT_QPA_PLATFORM set by hand (offscreen,
# vnc...) counts as a display.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "Tidemark needs a graphical desktop, but no display was found (DISPLAY and WAYLAND_DISPLAY are not set)." >&2
  exit 1
fi
exec build/release/app/tidemark "$@"
