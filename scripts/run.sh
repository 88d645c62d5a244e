#!/usr/bin/env bash
# Installs what is missing, builds Tidemark and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

# A desktop program needs a desktop: say so plainly, before spending a minute
# on building, instead of letting the toolkit abort with its own message. A
# platform plugin that needs no display server (offscreen, vnc, eglfs...)
# set by hand in QT_QPA_PLATFORM counts as a display.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  case "${QT_QPA_PLATFORM:-}" in
    "" | xcb* | wayland*)
      echo "Tidemark needs a graphical desktop, but no display was found (DISPLAY and WAYLAND_DISPLAY are not set)." >&2
      exit 1
      ;;
  esac
fi

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target tidemark

exec build/release/app/tidemark "$@"
