#!/usr/bin/env bash
# Renders each page of the main window offscreen into docs/screenshots/, for
# the README: a sample video on page 1, a download under way on page 2, its
# summary on page 3 (served from a loopback server; nothing leaves the
# machine).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target gui_tests
QT_QPA_PLATFORM=offscreen TIDEMARK_SCREENSHOT_DIR="$PWD/docs/screenshots" \
  build/release/tests/gui_tests --gtest_also_run_disabled_tests --gtest_filter='Screenshots.*'
