#!/usr/bin/env bash
# Renders each page of the main window offscreen into docs/screenshots/, for
# the README: on page 1 a video as the real check finds it on a loopback
# stand-in of Vimeo, on page 2 its download under way, on page 3 its summary
# (all served on this machine; nothing leaves it).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target gui_tests
QT_QPA_PLATFORM=offscreen TIDEMARK_SCREENSHOT_DIR="$PWD/docs/screenshots" \
  build/release/tests/gui_tests --gtest_also_run_disabled_tests --gtest_filter='Screenshots.*'
