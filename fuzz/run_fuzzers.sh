#!/usr/bin/env bash
# Builds the fuzz targets with clang++ and libFuzzer into their own build
# folder and runs each one for a bounded time, up to eight at once (one a
# core at most), starting from the seed inputs in fuzz/corpus, each of
# which first runs once whole. Exits non-zero when a build fails or a
# target finds a crash, a sanitizer report, a failed check or a slow input.
#
#   fuzz/run_fuzzers.sh [BUILD_DIR [SECONDS]]
#
# BUILD_DIR defaults to build/fuzz, SECONDS (per target) to 20. Inputs the
# fuzzers find go to BUILD_DIR/corpus, never into the repository; a failing
# input is saved as BUILD_DIR/artifacts/<target>-crash-... and its log is
# printed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/fuzz}
seconds=${2:-20}
targets=(reply_head_fuzzer chunked_body_fuzzer header_helpers_fuzzer url_parts_fuzzer youtube_page_fuzzer captions_fuzzer
  services_fuzzer ffmpeg_grammars_fuzzer file_names_fuzzer gif_walk_fuzzer)
slots=$(nproc)
if (( slots > 8 )); then slots=8; fi

echo "=== fuzz build (${build})"
cmake -S fuzz -B "${build}" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "${build}" -j "$(nproc)"

mkdir -p "${build}/artifacts" "${build}/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The picture control's target draws on Qt's offscreen platform.
export QT_QPA_PLATFORM=offscreen

echo "=== fuzz run (${seconds} s per target, ${slots} at once)"
# run_target T: runs T and leaves its exit status in BUILD/logs/T.status.
run_target() {
  local t=$1 status=0
  mkdir -p "${build}/corpus/${t}"
  # Each seed first runs once whole: the fuzz run reads seeds only up to
  # its input length, and some need all of theirs (an answer nested
  # deeper than a few kilobytes can hold). An input that takes over 10 s
  # counts as a failure (a reader stuck in a loop or a pattern gone
  # exponential).
  "${build}/${t}" -timeout=10 -artifact_prefix="${build}/artifacts/${t}-" \
    fuzz/corpus/"${t}"/* >"${build}/logs/${t}.log" 2>&1 || status=$?
  # New inputs go to the first folder; the seeds are only read.
  if (( status == 0 )); then
    "${build}/${t}" -max_total_time="${seconds}" -timeout=10 -max_len=8192 -print_final_stats=1 \
      -artifact_prefix="${build}/artifacts/${t}-" \
      "${build}/corpus/${t}" "fuzz/corpus/${t}" >>"${build}/logs/${t}.log" 2>&1 || status=$?
  fi
  echo "${status}" >"${build}/logs/${t}.status"
}

running=0
for t in "${targets[@]}"; do
  if (( running == slots )); then
    wait -n || true
    running=$(( running - 1 ))
  fi
  run_target "${t}" &
  running=$(( running + 1 ))
done
wait

failed=0
for t in "${targets[@]}"; do
  if [ "$(cat "${build}/logs/${t}.status")" = 0 ]; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "${build}/logs/${t}.log" | grep -o '[0-9]*$' || true)
    cov=$(grep -o 'cov: [0-9]*' "${build}/logs/${t}.log" | tail -n 1 || true)
    echo "${t}: ok, ${runs:-?} inputs, ${cov:-cov: ?}"
  else
    failed=1
    echo "${t}: FAILED; log follows"
    tail -n 60 "${build}/logs/${t}.log"
  fi
done
exit "${failed}"
