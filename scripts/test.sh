#!/usr/bin/env bash
# Installs what is missing, builds Tidemark in its test flavours and runs
# every test suite in each. Exits non-zero when any build or test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

run_flavour() {
  local name=$1 sanitize=$2
  echo "=== ${name} build"
  cmake -S . -B "build/${name}" -G Ninja -DTIDEMARK_SANITIZE="${sanitize}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "build/${name}" -j "${jobs}"
  echo "=== ${name} tests"
  ctest --test-dir "build/${name}" -j "${jobs}" --output-on-failure --timeout 300
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_flavour release ""
run_flavour asan address
