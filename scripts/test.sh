#!/usr/bin/env bash
# Installs what is missing, builds Tidemark in its test flavours and runs
# every test suite in each. Exits non-zero when any build or test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

# run_flavour NAME SANITIZE [LABEL TARGET...]: builds into build/NAME and
# runs its tests; with a label, builds only the given targets and runs only
# the tests carrying that label.
run_flavour() {
  local name=$1 sanitize=$2 label=${3:-}
  shift $(( $# < 3 ? $# : 3 ))
  echo "=== ${name} build"
  local extra=()
  # GCC warns on every atomic fence in the Boost headers under TSan; noise.
  if [ "${sanitize}" = thread ]; then extra=(-DCMAKE_CXX_FLAGS=-Wno-tsan); fi
  cmake -S . -B "build/${name}" -G Ninja -DTIDEMARK_SANITIZE="${sanitize}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
  if [ -n "${label}" ]; then
    cmake --build "build/${name}" -j "${jobs}" --target "$@"
    echo "=== ${name} tests (label ${label})"
    ctest --test-dir "build/${name}" -j "${jobs}" --output-on-failure --timeout 300 -L "${label}"
  else
    cmake --build "build/${name}" -j "${jobs}"
    echo "=== ${name} tests"
    ctest --test-dir "build/${name}" -j "${jobs}" --output-on-failure --timeout 300
  fi
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# A data race or lock-order problem found by ThreadSanitizer fails the test;
# the suppressions cover only what uninstrumented libraries hide from it.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/scripts/tsan-suppressions.txt"

run_flavour release ""
run_flavour asan address
# The HTTP library's name lookups, the transfers, the download queue, the
# media downloader, the connects by name in a private network, the page
# analyses, the caption reader's stand-in, the windows that worker threads
# post to, the application's workers and the dialogs run threads of their
# own: their suites also run under ThreadSanitizer.
run_flavour tsan thread concurrency urdl_tests http_tests transfer_tests media_tests network_tests parser_tests \
  subtitles_tests platform_tests app_tests gui_tests

# The readers of replies, headers, URLs, pages, captions, ffmpeg's output,
# titles and pictures take bytes from strangers: each fuzz target runs a
# short while on every test run (a finding fails it).
bash fuzz/run_fuzzers.sh build/fuzz "${FUZZ_SECONDS:-20}"
